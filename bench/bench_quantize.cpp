// Quantisation through the engine against a bare LiteRT run of the same
// compiled quantizer on the same input, in alternating pairs, and codebook
// extraction from the 38 MB quantizer. Target: median engine / bare <= 1.10.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "paired_runs.h"
#include "style/litert_c_api.h"
#include "style/mlx_engine_impl.h"
#include "style/rvq_codebooks.h"
#include "style/style_fixtures.h"

namespace {

using quillon::core::MLXEngine;
namespace fx = tamboril::fixtures;

// The quantizer file, written once per process into a private folder.
struct QuantizerFile {
  QuantizerFile() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/tamboril_bench_XXXXXX";
    if (!mkdtemp(templ.data())) std::abort();
    dir = templ;
    path = dir + "/pretrained_vector_quantizer.tflite";
    fx::write_file(path, fx::make_quantizer(fx::QuantizerOptions{}));
  }
  ~QuantizerFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir, path;
};

const QuantizerFile& quantizer_file() {
  static QuantizerFile file;
  return file;
}

// The engine's own compiled quantizer driven directly through the LiteRT C
// API: lock, copy, unlock, run, lock, copy, unlock, with no checks.
void bare_run(const quillon::core::TensorModel& model, const float* input, int32_t* codes) {
  LiteRtTensorBuffer in = model.input_buffer(0);
  LiteRtTensorBuffer out = model.output_buffer(0);
  void* p = nullptr;
  LiteRtLockTensorBuffer(in, &p, kLiteRtTensorBufferLockModeWrite);
  std::memcpy(p, input, 768 * sizeof(float));
  LiteRtUnlockTensorBuffer(in);
  LiteRtRunCompiledModel(model.compiled_handle(), 0, 1, &in, 1, &out);
  LiteRtLockTensorBuffer(out, &p, kLiteRtTensorBufferLockModeRead);
  std::memcpy(codes, p, 12 * sizeof(int32_t));
  LiteRtUnlockTensorBuffer(out);
}

std::vector<float> unit_input() {
  std::mt19937 gen(3);
  std::normal_distribution<float> normal;
  std::vector<float> e(768);
  double s = 0;
  for (auto& v : e) {
    v = normal(gen);
    s += static_cast<double>(v) * v;
  }
  for (auto& v : e) v = static_cast<float>(v / std::sqrt(s));
  return e;
}

// The two paths on the same input in alternating pairs; the verdict is the
// median of the per-pair ratios.
void BM_QuantizeVsBare(benchmark::State& state) {
  const std::string& path = quantizer_file().path;
  MLXEngine::Impl impl;
  impl.quantizer_ = impl.create_model(path);
  if (!impl.quantizer_) {
    state.SkipWithError("quantizer did not load");
    return;
  }
  const std::vector<float> input = unit_input();
  std::vector<int> tokens;
  int32_t codes[12];
  for (int i = 0; i < 20; ++i) {  // warm both paths outside the pairs
    impl.quantize_embedding(input.data(), tokens);
    bare_run(*impl.quantizer_, input.data(), codes);
  }
  tamboril::bench::PairedRuns pairs;
  for (auto _ : state) {
    pairs.run([&] { impl.quantize_embedding(input.data(), tokens); },
              [&] { bare_run(*impl.quantizer_, input.data(), codes); });
    benchmark::DoNotOptimize(tokens.data());
    benchmark::DoNotOptimize(codes);
  }
  if (tokens.size() != 12 || std::memcmp(codes, tokens.data(), sizeof(codes)) != 0) {
    state.SkipWithError("engine and bare run disagree");
    return;
  }
  pairs.report(state, {"quantize_embedding / bare LiteRT run", "engine", "bare", 1.10});
}
BENCHMARK(BM_QuantizeVsBare)->Iterations(400)->Unit(benchmark::kMicrosecond);

void BM_ExtractCodebooks(benchmark::State& state) {
  const std::string& path = quantizer_file().path;
  std::vector<float> books;
  for (auto _ : state) {
    if (!quillon::core::load_rvq_codebooks_file(path, &books)) {
      state.SkipWithError("extraction failed");
      return;
    }
    benchmark::DoNotOptimize(books.data());
  }
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ExtractCodebooks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
