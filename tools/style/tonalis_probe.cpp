// tonalis_probe load <resources> <sub>      init_assets, print the result and the log
// tonalis_probe quantize <resources> <sub> <embeddings.f32>
//                                           print 12 tokens per 768-float embedding
// tonalis_probe prompt <resources> <sub> <text>...
//                                           one text request after another: tokens,
//                                           statuses and text-encoder runs of each
// tonalis_probe audio <resources> <sub> <samples.f32>
//                                           an audio prompt of raw 16 kHz mono floats
// tonalis_probe noise                       the mapper's 768 noise floats, raw, to stdout
// A developer tool over the style engine; also the program the memory checks run.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "style/mlx_engine.h"
#include "style/mlx_engine_impl.h"
#include "style/numpy_random_state.h"

namespace {

int usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s load <resources> <sub>\n"
               "       %s quantize <resources> <sub> <embeddings.f32>\n"
               "       %s prompt <resources> <sub> <text>...\n"
               "       %s audio <resources> <sub> <samples.f32>\n"
               "       %s noise\n",
               argv0, argv0, argv0, argv0, argv0);
  return 2;
}

// Counts finished prompt workers, so a request can be waited for.
class WorkerWaiter {
 public:
  explicit WorkerWaiter(quillon::core::MLXEngine& engine) {
    engine.set_prompt_completion_callback([this](int) {
      std::lock_guard<std::mutex> lock(m_);
      ++finished_;
      cv_.notify_all();
    });
  }
  int finished() {
    std::lock_guard<std::mutex> lock(m_);
    return finished_;
  }
  bool wait_beyond(int count) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return finished_ > count; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int finished_ = 0;
};

void print_result(quillon::core::MLXEngine& engine, int encoder_runs) {
  std::printf("tokens:");
  for (int t : engine.get_tonalis_tokens()) std::printf(" %d", t);
  std::printf(
      "\ntext_encoder_status=%d quantizer_status=%d slot0_status=%d slot0=\"%s\" "
      "encoder_runs=%d\n",
      engine.get_text_encoder_status(), engine.get_quantizer_status(), engine.get_prompt_status(0),
      engine.get_cached_text(0).c_str(), encoder_runs);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "noise") {
    quillon::core::detail::NumpyRandomState random(0);
    std::vector<float> noise(768);
    for (float& v : noise) v = static_cast<float>(random.next_gauss());
    return std::fwrite(noise.data(), sizeof(float), noise.size(), stdout) == noise.size() ? 0 : 1;
  }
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
  if ((command == "prompt" && argc >= 5) || (command == "audio" && argc == 5)) {
    if (!loaded) return 1;
    engine.set_use_tonalis_mapper(false);
    int encoder_runs = 0;  // only the worker touches it while a request runs
    quillon::core::MLXEngine::Impl::of(engine).before_slot_encode_ = [&](int) { ++encoder_runs; };
    WorkerWaiter waiter(engine);
    if (command == "audio") {
      std::ifstream f(argv[4], std::ios::binary);
      std::vector<float> samples;
      float v = 0.0f;
      while (f.read(reinterpret_cast<char*>(&v), sizeof(v))) samples.push_back(v);
      const int before = waiter.finished();
      engine.set_audio_prompt_samples(0, argv[4], samples.data(), samples.size());
      if (samples.empty() || !waiter.wait_beyond(before)) return 1;
      print_result(engine, encoder_runs);
      return 0;
    }
    for (int i = 4; i < argc; ++i) {
      const int before = waiter.finished();
      encoder_runs = 0;
      engine.set_text_prompt(argv[i]);
      if (!waiter.wait_beyond(before)) return 1;
      print_result(engine, encoder_runs);
    }
    return 0;
  }
  return usage(argv[0]);
}
