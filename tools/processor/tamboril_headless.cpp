// Developer tool for the real-time processor, without audio devices.
//
//   tamboril_headless inspect <model_dir> [--steps N] [--encoder enc.mlxfn]
//   tamboril_headless export-demo --frames N [--out take.wav] [--tokens t.bin] [--dry]
//   tamboril_headless delay-demo --delay D [--frames N]
//   tamboril_headless init --model DIR --encoder ENC [--resources DIR] [--input_file F]
//                          [--virtual_capacity N] [--role_conditioning] [--then-init DIR]
//   tamboril_headless style --preset "t0 ... t11" [--variant V] [--sub S] [--subsub SS]
//                           [--resolution R] [--live G] [--repeat N]
//   tamboril_headless prompt --model DIR --encoder ENC --resources DIR [--text T | --audio F]...
//   tamboril_headless run --model DIR --encoder ENC [options]   (headless_run.cpp)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_prompt_reader.h"
#include "headless_run.h"
#include "processor/exporters.h"
#include "processor/tamboril_processor.h"

namespace mx = mlx::core;
using namespace tamboril;

namespace {

constexpr int kN = 1920;

// --name value lookups over argv[from..].
struct Args {
  std::vector<std::string> v;
  const char* get(const char* name) const {
    for (size_t i = 0; i + 1 < v.size(); ++i) {
      if (v[i] == name) return v[i + 1].c_str();
    }
    return nullptr;
  }
  bool has(const char* name) const {
    for (const auto& s : v) {
      if (s == name) return true;
    }
    return false;
  }
};

int fail(const std::string& text) {
  std::cerr << text << std::endl;
  return 1;
}

// Loads a model folder (and an audio encoder) with the processor's own
// loading and warm-up steps, then runs the uncompiled model `steps` times in
// each mode it offers, carrying the state, and the encoder once on silence.
int inspect(const std::string& dir, int steps, const char* encoder) {
  TamborilProcessor p;
  mx::set_default_stream(p.cpu_stream_);
  TamborilProcessor::ArrayFn fn;
  bool signature_parsed = false;
  if (!p.load_model_function(dir, fn, &signature_parsed).empty()) return 1;
  if (!signature_parsed) {
    ModelSignature in_effect;
    in_effect.num_float_scales = p.signature_num_float_scales_;
    in_effect.num_negative_inputs = p.signature_num_negative_inputs_;
    in_effect.has_dad_alpha = p.signature_has_dad_alpha_;
    in_effect.logit_guidance = p.signature_logit_guidance_;
    in_effect.supports_batch1 = p.signature_supports_batch1_;
    in_effect.cond_size = p.cond_token_size_;
    std::cout << "defaults in effect: " << signature_line(in_effect).substr(23) << std::endl;
  }
  if (encoder && !p.load_audio_encoder(encoder).empty()) return 1;
  p.reset_style_and_conditioning();
  if (!p.warm_up(fn).empty()) return 1;

  const int n = p.num_tonalis_;
  const int role = p.role_number();
  const std::vector<int> style(n, -1);
  const std::vector<int> audio(kSilenceCodecTokens.begin(), kSilenceCodecTokens.begin() + 8);
  try {
    if (encoder) {
      std::vector<mx::array> in{mx::zeros({1, kN, 2}, mx::float32)};
      in.insert(in.end(), p.initial_audio_encoder_state_.begin(), p.initial_audio_encoder_state_.end());
      const auto out = p.compiled_audio_encoder_(in);
      std::printf("encoder: outputs=%zu tokens=", out.size());
      for (int t : read_tokens(out[0])) std::printf(" %d", t);
      std::printf("\n");
    }
    const auto neg = make_neg_inputs(style, audio, p.signature_num_negative_inputs_, n, p.cond_token_size_, role);
    for (int guided = 0; guided < 2; ++guided) {
      if (!guided && !p.signature_supports_batch1_) continue;
      if (guided && !p.signature_logit_guidance_) continue;
      std::vector<mx::array> state = guided ? p.initial_state_b2_ : p.initial_state_b1_;
      const mx::array cond = guided ? make_guided_cond_input(style, style, audio, n, p.cond_token_size_, role, false)
                                    : make_cond_input(style, audio, n, p.cond_token_size_, role);
      const StepParams sp = p.current_step_params(guided, false);
      for (int s = 0; s < steps; ++s) {
        StepResult r = run_step(fn, cond, sp, neg, state);
        std::vector<float> l(kN), rr(kN);
        read_audio_output(r.audio, l.data(), rr.data());
        float peak_l = 0, peak_r = 0;
        for (int i = 0; i < kN; ++i) {
          peak_l = std::max(peak_l, std::fabs(l[i]));
          peak_r = std::max(peak_r, std::fabs(rr[i]));
        }
        std::printf("step %d (%s): inputs=%zu audio peak L=%.4f R=%.4f first L=%.6f tokens=%zu", s,
                    guided ? "batch=2" : "batch=1", build_step_inputs(cond, sp, neg, state).size(), peak_l, peak_r,
                    l[0], r.tokens.size());
        if (r.tokens.size() > 0) {
          for (int t : read_tokens(r.tokens)) std::printf(" %d", t);
        }
        std::printf("\n");
        mx::eval(r.new_state);
        state = r.new_state;
      }
    }
  } catch (const std::exception& e) {
    return fail(std::string("Model step failed after warm-up: ") + e.what());
  }
  return 0;
}

int export_demo(const Args& a) {
  const char* frames_arg = a.get("--frames");
  const long frames = frames_arg ? std::atol(frames_arg) : 376;
  if (frames < 0) return fail("--frames must not be negative");
  const bool dry = a.has("--dry");
  TamborilProcessor p;
  // The output is a constant +1.5 on both channels: it must export as full
  // scale, not wrap around.
  std::vector<float> in_L(kN), in_R(kN), out_L(kN, 1.5f), out_R(kN, 1.5f);
  // 450 Hz and 675 Hz repeat exactly every 40 ms frame: one frame serves all.
  for (int i = 0; i < kN; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    in_L[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 450.0 * t));
    in_R[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 675.0 * t));
  }
  for (long f = 0; f < frames; ++f) {
    int tokens[8];
    for (int k = 0; k < 8; ++k) tokens[k] = static_cast<int>((f * 8 + k) % 1024);
    p.export_store_.append_tokens(tokens, 8);
    p.append_export(in_L.data(), in_R.data(), out_L.data(), out_R.data());
  }
  std::printf("samples=%llu blocks=%zu tokens=%zu seconds=%d\n",
              static_cast<unsigned long long>(p.export_store_.samples()), p.export_store_.block_count(),
              p.encoded_tokens_snapshot().size(), p.export_seconds());
  if (dry) return 0;
  bool ok = true;
  if (const char* out = a.get("--out")) ok = TamborilSaveAudio(p, out) && ok;
  if (const char* tok = a.get("--tokens")) ok = TamborilSaveTokens(p, tok) && ok;
  return ok ? 0 : 1;
}

int delay_demo(const Args& a) {
  const char* delay_arg = a.get("--delay");
  const int delay = delay_arg ? std::atoi(delay_arg) : 100;
  const char* frames_arg = a.get("--frames");
  const int frames = frames_arg ? std::atoi(frames_arg) : 400;
  ManualDelayModule m;
  std::vector<float> in_L(kN), in_R(kN), out_L(kN), out_R(kN);
  int first_audible = 0, first_source = 0;
  for (int f = 1; f <= frames; ++f) {
    // Input frame f carries the value f / 1000 (both channels active).
    std::fill(in_L.begin(), in_L.end(), static_cast<float>(f) / 1000.0f);
    std::fill(in_R.begin(), in_R.end(), -static_cast<float>(f) / 1000.0f);
    m.process_frame(in_L.data(), in_R.data(), out_L.data(), out_R.data(), delay, 6, true, false);
    if (!first_audible && out_L[0] != 0.0f) {
      first_audible = f;
      first_source = static_cast<int>(std::lround(out_L[0] * 1000.0f));
    }
  }
  std::printf("delay=%d s=%d ", delay, m.last_module_delay_frames_);
  if (first_audible) {
    std::printf("first audible output frame: %d (frames 1-%d silent), playing input frame %d\n", first_audible,
                first_audible - 1, first_source);
  } else {
    std::printf("no audible output within %d frames\n", frames);
  }
  return 0;
}

// Initialises a processor with a model folder as the controller's restart
// does, on a thread of its own; with --then-init, initialises it again with
// a second model folder.
int init_command(const Args& a) {
  TamborilProcessor p;
  const char* model = a.get("--model");
  const char* encoder = a.get("--encoder");
  if (!model || !encoder) return fail("init needs --model and --encoder");
  TamborilProcessor::Config config;
  config.model_dir = model;
  config.audio_encoder_path = encoder;
  if (const char* r = a.get("--resources")) config.resources_dir = r;
  if (const char* f = a.get("--input_file")) config.input_file_path = f;
  if (const char* c = a.get("--virtual_capacity")) config.virtual_capacity = std::atoi(c);
  config.role_conditioning = a.has("--role_conditioning");
  auto run_init = [&p](const TamborilProcessor::Config& c) {
    std::string error;
    std::thread worker([&] { error = p.init(c); });
    worker.join();
    return error;
  };
  if (!run_init(config).empty()) return 1;
  if (const char* second = a.get("--then-init")) {
    config.model_dir = second;
    if (!run_init(config).empty()) return 1;
  }
  return 0;
}

// Applies a preset with variants and a resolution to a stopped processor in
// one refresh, then sets the same variant again --repeat times.
int style_command(const Args& a) {
  TamborilProcessor p;
  const char* preset = a.get("--preset");
  if (!preset) return fail("style needs --preset");
  std::vector<int> tokens;
  std::istringstream in(preset);
  for (int t; in >> t;) tokens.push_back(t);
  auto int_arg = [&a](const char* name, int fallback) {
    const char* v = a.get(name);
    return v ? std::atoi(v) : fallback;
  };
  const int variant = int_arg("--variant", 0);
  p.set_style_tokens(tokens);
  // Stored without the setters' immediate refresh: the refresh below applies
  // them all at once.
  p.style_variant_.store(std::clamp(variant, 0, 1023));
  p.style_sub_variant_.store(std::clamp(int_arg("--sub", 0), 0, 1023));
  p.style_sub_sub_variant_.store(std::clamp(int_arg("--subsub", 0), 0, 1023));
  p.style_resolution_.store(std::clamp(int_arg("--resolution", 4), 0, 12));
  const char* live = a.get("--live");
  p.live_input_style_.store(live ? static_cast<float>(std::atof(live)) : 0.0f);
  p.update_tonalis_tokens();
  for (int i = int_arg("--repeat", 0); i > 0; --i) p.set_style_variant(variant);
  return 0;
}

// Initialises a processor as `init` does, then applies the prompts in the
// order given (--text, or --audio with a file read as an audio prompt) to
// the stopped processor. Prints the style tokens after init and after each
// prompt: "[headless] style tokens: t0 ... t11". Fails when a prompt does
// not finish within a minute or ends without tokens.
int prompt_command(const Args& a) {
  const char* model = a.get("--model");
  const char* encoder = a.get("--encoder");
  const char* resources = a.get("--resources");
  if (!model || !encoder || !resources) return fail("prompt needs --model, --encoder and --resources");
  TamborilProcessor p;
  std::mutex mutex;
  std::condition_variable finished;
  int completions = 0;
  int last_status = 0;
  p.set_prompt_completion_callback([&](int status) {
    std::lock_guard<std::mutex> lock(mutex);
    ++completions;
    last_status = status;
    finished.notify_all();
  });
  TamborilProcessor::Config config;
  config.model_dir = model;
  config.audio_encoder_path = encoder;
  config.resources_dir = resources;
  std::string error;
  std::thread worker([&] { error = p.init(config); });
  worker.join();
  if (!error.empty()) return 1;

  auto print_tokens = [&p] {
    std::vector<int> tokens, model_tokens;
    p.get_current_quarn_tokens(tokens, model_tokens);
    std::cout << "[headless] style tokens:";
    for (int t : tokens) std::cout << ' ' << t;
    std::cout << std::endl;
  };
  print_tokens();
  for (size_t i = 0; i + 1 < a.v.size(); ++i) {
    const std::string& flag = a.v[i];
    if (flag != "--text" && flag != "--audio") continue;
    const std::string value = a.v[++i];
    int before = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      before = completions;
    }
    if (flag == "--text") {
      p.set_text_prompt(value);
    } else {
      std::vector<float> samples;
      if (!VerdelReadAudioPromptSamples(value, samples)) return fail("cannot read audio prompt " + value);
      p.set_audio_prompt(value.substr(value.rfind('/') + 1), samples.data(), samples.size());
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (!finished.wait_for(lock, std::chrono::seconds(60), [&] { return completions > before; })) {
      return fail("prompt " + value + " did not finish");
    }
    if (last_status != 2) return fail("prompt " + value + " ended with status " + std::to_string(last_status));
    lock.unlock();
    p.update_tonalis_tokens();
    print_tokens();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: tamboril_headless inspect <model_dir> [--steps N] [--encoder enc.mlxfn]\n"
                 "       tamboril_headless export-demo --frames N [--out take.wav] [--tokens t.bin] [--dry]\n"
                 "       tamboril_headless delay-demo --delay D [--frames N]\n"
                 "       tamboril_headless init --model DIR --encoder ENC [--resources DIR] [--input_file F]\n"
                 "                              [--virtual_capacity N] [--role_conditioning] [--then-init DIR]\n"
                 "       tamboril_headless style --preset \"t0 ... t11\" [--variant V] [--sub S] [--subsub SS]\n"
                 "                               [--resolution R] [--live G] [--repeat N]\n"
                 "       tamboril_headless prompt --model DIR --encoder ENC --resources DIR [--text T | --audio F]...\n"
                 "       tamboril_headless run --model DIR --encoder ENC [options, see README.md]\n";
    return 2;
  }
  const std::string cmd = argv[1];
  Args a{std::vector<std::string>(argv + 2, argv + argc)};
  if (cmd == "inspect") {
    if (argc < 3) return fail("inspect needs a model folder");
    const char* steps = a.get("--steps");
    return inspect(argv[2], steps ? std::atoi(steps) : 2, a.get("--encoder"));
  }
  if (cmd == "export-demo") return export_demo(a);
  if (cmd == "delay-demo") return delay_demo(a);
  if (cmd == "init") return init_command(a);
  if (cmd == "style") return style_command(a);
  if (cmd == "prompt") return prompt_command(a);
  if (cmd == "run") return tamboril::headless::run_command(a.v);
  return fail("unknown command: " + cmd);
}
