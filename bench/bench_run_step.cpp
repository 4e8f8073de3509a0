// run_step (conditioning and every input built from host data, the compiled
// stand-in model called, its outputs checked and split) against a direct
// call of the same compiled function on prebuilt inputs, in alternating
// pairs. Prints the median of the per-pair ratios (target <= 1.10).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "library/paths.h"
#include "paired_runs.h"
#include "processor/model_files.h"
#include "processor/model_step.h"
#include "processor/tamboril_processor.h"

extern char** environ;

namespace mx = mlx::core;
using namespace tamboril;

namespace {

struct Setup {
  TamborilProcessor* processor = nullptr;
  ModelFn compiled;
  std::vector<mx::array> state;
  std::vector<int> style, audio;
  StepParams params;
  std::vector<mx::array> direct_inputs;
};

Setup* g = nullptr;

// One frame through run_step: conditioning rows and every input built from
// host data, the compiled model called, the outputs checked and split.
void run_step_frame(std::vector<mx::array>& state) {
  TamborilProcessor& p = *g->processor;
  const mx::array cond = make_cond_input(g->style, g->audio, p.num_tonalis_, p.cond_token_size_, -1);
  const auto neg =
      make_neg_inputs(g->style, g->audio, p.signature_num_negative_inputs_, p.num_tonalis_, p.cond_token_size_, -1);
  StepResult r = run_step(g->compiled, cond, g->params, neg, state);
  std::vector<mx::array> all{r.audio, r.tokens};
  all.insert(all.end(), r.new_state.begin(), r.new_state.end());
  mx::eval(all);
  state = r.new_state;
}

void direct_call() {
  std::vector<mx::array> out = g->compiled(g->direct_inputs);
  mx::eval(out);
}

void BM_RunStepVsDirectCall(benchmark::State& st) {
  std::vector<mx::array> state = g->state;
  for (int i = 0; i < 50; ++i) {  // warm both paths outside the pairs
    run_step_frame(state);
    direct_call();
  }
  tamboril::bench::PairedRuns pairs;
  for (auto _ : st) pairs.run([&] { run_step_frame(state); }, [] { direct_call(); });
  pairs.report(st, {"run_step / direct call", "run_step", "direct", 1.10});
}

// The host-side part of run_step alone: rows, inputs, no model call.
void BM_BuildInputsOnly(benchmark::State& st) {
  TamborilProcessor& p = *g->processor;
  for (auto _ : st) {
    const mx::array cond = make_cond_input(g->style, g->audio, p.num_tonalis_, p.cond_token_size_, -1);
    const auto neg =
        make_neg_inputs(g->style, g->audio, p.signature_num_negative_inputs_, p.num_tonalis_, p.cond_token_size_, -1);
    auto in = build_step_inputs(cond, g->params, neg, g->state);
    benchmark::DoNotOptimize(in.data());
  }
}

int run_fixture_tool(const std::string& dir) {
  std::vector<char*> args{const_cast<char*>(TAMBORIL_MAKE_FIXTURES), const_cast<char*>(dir.c_str()),
                          const_cast<char*>("--only"), const_cast<char*>("sine")};
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // The processor's CPU stream must be the first of the process.
  static TamborilProcessor processor;
  mx::set_default_stream(processor.cpu_stream_);

  char templ[] = "/tmp/bench_run_step_XXXXXX";
  if (!mkdtemp(templ)) return 1;
  const std::string dir = templ;
  if (run_fixture_tool(dir) != 0) {
    std::fprintf(stderr, "make_fixtures failed\n");
    return 1;
  }
  Setup setup;
  g = &setup;
  setup.processor = &processor;
  const std::string fn_path = quillon::paths::find_mlxfn_in_dir(dir + "/sine");
  Metadata meta;
  auto loaded = load_state_arrays(state_path_for(fn_path), &meta);
  processor.read_signature(meta);
  processor.fill_initial_states(loaded);
  auto imported = std::make_shared<mx::ImportedFunction>(mx::import_function(fn_path));
  setup.compiled = mx::compile([imported](const std::vector<mx::array>& in) { return (*imported)(in); });
  setup.state = processor.initial_state_b1_;
  setup.style = {325, 98, 979, 657, 802, 453, 475, 622, 729, 934, 567, 782};
  setup.audio.assign(kSilenceCodecTokens.begin(), kSilenceCodecTokens.begin() + 8);
  setup.params = processor.current_step_params(false, false);
  const mx::array cond = make_cond_input(setup.style, setup.audio, 12, processor.cond_token_size_, -1);
  const auto neg = make_neg_inputs(setup.style, setup.audio, processor.signature_num_negative_inputs_, 12,
                                   processor.cond_token_size_, -1);
  setup.direct_inputs = build_step_inputs(cond, setup.params, neg, setup.state);
  mx::eval(setup.direct_inputs);
  mx::eval(setup.compiled(setup.direct_inputs));  // warm the compile cache

  benchmark::RegisterBenchmark("BM_RunStepVsDirectCall", BM_RunStepVsDirectCall)
      ->Iterations(3000)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_BuildInputsOnly", BM_BuildInputsOnly)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
