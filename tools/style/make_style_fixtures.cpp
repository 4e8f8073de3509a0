// make_style_fixtures <dir> [--required-only] [--seed N] [--corrupt-bias] [--dynamic-batch]
// Writes the style engine's tensor models into <dir>, and the quantizer's
// codebooks as raw little-endian floats (12 x 1024 x 768) to <dir>/codebooks.f32.
// --dynamic-batch declares every model's batch dimension free, as a converter
// does unless told otherwise.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "style/style_fixtures.h"

int main(int argc, char** argv) {
  using namespace tamboril::fixtures;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <dir> [--required-only] [--seed N] [--corrupt-bias] [--dynamic-batch]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  bool optional = true, corrupt = false;
  Batch batch = Batch::Static;
  uint32_t seed = 1;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--required-only") {
      optional = false;
    } else if (a == "--dynamic-batch") {
      batch = Batch::Dynamic;
    } else if (a == "--corrupt-bias") {
      corrupt = true;
    } else if (a == "--seed" && i + 1 < argc) {
      seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", a.c_str());
      return 2;
    }
  }
  try {
    write_style_models(dir, optional, seed, batch);
    if (corrupt) {
      QuantizerOptions q;
      q.seed = seed;
      q.bad_bias_level = 3;
      q.batch = batch;
      write_file(dir + "/pretrained_vector_quantizer.tflite", make_quantizer(q));
    }
    write_floats(dir + "/codebooks.f32", make_codebooks(seed));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
