// tonalis_probe load <resources> <sub>      init_assets, print the result and the log
// tonalis_probe quantize <resources> <sub> <embeddings.f32>
//                                           print 12 tokens per 768-float embedding
// A developer tool over the style engine; also the program the memory checks run.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "style/mlx_engine.h"

namespace {

int usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s load <resources> <sub>\n"
               "       %s quantize <resources> <sub> <embeddings.f32>\n",
               argv0, argv0);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage(argv[0]);
  const std::string command = argv[1];
  quillon::core::MLXEngine engine;
  const bool loaded = engine.init_assets(argv[2], argv[3]);
  if (command == "load") {
    std::printf("init_assets=%s codebooks=%s\n", loaded ? "true" : "false",
                engine.has_tonalis_codebooks() ? "true" : "false");
    for (const auto& line : engine.get_logs()) std::printf("%s\n", line.c_str());
    if (loaded) {
      // One quantise/dequantise round trip so the check covers the model runs.
      std::vector<float> e(768);
      for (size_t k = 0; k < e.size(); ++k) e[k] = static_cast<float>(k % 17) - 8.0f;
      std::vector<int> tokens;
      std::vector<float> back(768);
      if (!engine.quantize_tonalis_embedding(e.data(), tokens) ||
          (engine.has_tonalis_codebooks() &&
           !engine.dequantize_tonalis_tokens(tokens.data(), tokens.size(), back.data()))) {
        std::fprintf(stderr, "quantisation round trip failed\n");
        return 1;
      }
    }
    return loaded ? 0 : 1;
  }
  if (command == "quantize" && argc >= 5) {
    if (!loaded) return 1;
    std::ifstream f(argv[4], std::ios::binary);
    std::vector<float> e(768);
    while (f.read(reinterpret_cast<char*>(e.data()), 768 * sizeof(float))) {
      std::vector<int> tokens;
      if (!engine.quantize_tonalis_embedding(e.data(), tokens)) return 1;
      for (int t : tokens) std::printf("%d ", t);
      std::printf("\n");
    }
    return 0;
  }
  return usage(argv[0]);
}
