// The inference thread: one output frame per iteration, from the live or
// file input, through the audio encoder and the model step (or the manual
// delay line), into the output rings, the meters and the export store.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "processor/processor_streams.h"
#include "processor/tamboril_processor.h"

namespace tamboril {

namespace mx = mlx::core;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kN = TamborilProcessor::kFrameSamples;
constexpr uint64_t kHistorySize = 524288;
constexpr uint64_t kHistoryMask = kHistorySize - 1;
constexpr int kTokenHistorySlots = 64;
constexpr int kExportLagSamples = 6 * kN;
constexpr int kDelayMuteFrames = 100;
constexpr int kPipelineFrames = 6;
constexpr int kStatsWindow = 250;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

float peak_of(const float* x, int n) {
  float m = 0.0f;
  for (int i = 0; i < n; ++i) m = std::max(m, std::fabs(x[i]));
  return m;
}

// Eight block peaks of 240 samples per channel: left into wave[0..7], right
// into wave[8..15].
void wave_of(const float* left, const float* right, float* wave) {
  constexpr int kBlock = kN / 8;
  for (int b = 0; b < 8; ++b) {
    wave[b] = peak_of(left + b * kBlock, kBlock);
    wave[8 + b] = peak_of(right + b * kBlock, kBlock);
  }
}

void history_write(std::vector<float>& h, uint64_t pos, const float* src) {
  for (int i = 0; i < kN; ++i) h[(pos + i) & kHistoryMask] = src[i];
}

// Reads the frame that starts `back` samples before `pos`.
void history_read(const std::vector<float>& h, uint64_t pos, int64_t back, float* dst) {
  const uint64_t start = pos - static_cast<uint64_t>(back);
  for (int i = 0; i < kN; ++i) dst[i] = h[(start + i) & kHistoryMask];
}

// "avg .. p50 .. p95 .. max .." of a list of frame times.
std::string format_step_stats(const std::vector<float>& values) {
  if (values.empty()) return "avg 0.0 p50 0.0 p95 0.0 max 0.0";
  std::vector<float> sorted(values);
  std::sort(sorted.begin(), sorted.end());
  double sum = 0.0;
  for (float v : sorted) sum += v;
  const size_t n = sorted.size();
  const size_t p95 = std::min(n - 1, static_cast<size_t>(static_cast<double>(n) * 0.95));
  char buf[128];
  std::snprintf(buf, sizeof buf, "avg %.1f p50 %.1f p95 %.1f max %.1f", sum / static_cast<double>(n),
                static_cast<double>(sorted[n / 2]), static_cast<double>(sorted[p95]),
                static_cast<double>(sorted[n - 1]));
  return buf;
}

// The I/O offset in samples, truncated toward zero. The field is written
// directly by the calibration front end, so a NaN counts as 0 and the
// result stays inside the history.
int64_t play_offset_samples(float frames) {
  const double d = static_cast<double>(frames) * 1920.0;
  if (!(d > 0.0)) return 0;
  constexpr double kMax = static_cast<double>(kHistorySize - kN);
  return static_cast<int64_t>(std::min(d, kMax));
}

int clamp_code(int32_t v) { return std::clamp<int32_t>(v, 0, 1023); }

}  // namespace

void TamborilProcessor::run_inference() {
  try {
    run_inference_frames();
  } catch (const std::exception& e) {
    // Every function ran once with the real shapes during init, so this is
    // not ordinary operation: report it and leave the processor stopped.
    std::cerr << "[tamboril] ERROR: inference thread stopped: " << e.what() << std::endl;
    running_.store(false, std::memory_order_release);
  }
}

void TamborilProcessor::run_inference_frames() {
  // Our streams are this thread's defaults before any array work.
  OnProcessorStreams streams(gpu_stream_, cpu_stream_);
  // The keep-warm operation only matters on a GPU; on a CPU-only build there
  // is nothing to keep warm.
  const bool keep_warm_enabled = gpu_stream_.has_value();
  auto keep_warm = [&] {
    if (keep_warm_enabled) mx::eval(mx::add(mx::array(0.0f), mx::array(0.0f)));
  };

  // A file input starts from its first frame.
  if (input_file_ && input_file_->is_open()) input_file_->seek_to_start();

  // The batch mode and the model state it starts from.
  const bool both_modes =
      signature_logit_guidance_ && signature_supports_batch1_ && !logit_guidance_batch_state_indices_.empty();
  bool guided;
  if (!signature_logit_guidance_) {
    guided = false;
  } else if (!both_modes) {
    guided = true;
  } else {
    guided = logit_guidance_enabled_.load(std::memory_order_acquire);
  }
  std::vector<mx::array> state = guided ? initial_state_b2_ : initial_state_b1_;
  active_logit_guidance_mode_ = guided;


  // The compiled-function cache is per thread, so every mode this thread
  // may run is traced here, not on the thread that ran init: the current
  // one and, when the model runs at both batch sizes, the other one.
  auto warm_mode = [&](bool mode) {
    const int role = role_number();
    mx::array cond =
        mode ? make_guided_cond_input(style_tokens_, live_input_style_tokens_, last_audio_tokens_, num_tonalis_,
                                      cond_token_size_, role, mirror_obeys_role_.load(std::memory_order_acquire))
             : make_cond_input(style_tokens_, last_audio_tokens_, num_tonalis_, cond_token_size_, role);
    StepResult warm = run_step(compiled_fn_, cond, current_step_params(mode, false), neg_arrays_,
                               mode ? initial_state_b2_ : initial_state_b1_);
    std::vector<mx::array> outs = warm.new_state;
    outs.push_back(warm.audio);
    outs.push_back(warm.tokens);
    mx::eval(outs);
  };
  warm_mode(guided);
  if (both_modes) warm_mode(!guided);

  std::vector<mx::array> encoder_state = initial_audio_encoder_state_;

  // Output history and the manual delay line start empty.
  std::vector<float> hist_L(kHistorySize, 0.0f), hist_R(kHistorySize, 0.0f);
  manual_delay_module_.clear();
  bool prev_manual = manual_delay_mode_.load(std::memory_order_acquire);
  int prev_manual_frames = manual_delay_frames_.load(std::memory_order_acquire);

  // Token history: silence everywhere.
  std::array<std::array<int, 12>, kTokenHistorySlots> token_history;
  for (auto& slot : token_history) slot = kSilenceCodecTokens;
  int token_index = 0;

  const bool step_stats = std::getenv("ZENTRA_LOG_STEP_STATS") != nullptr;
  bool had_input = false;
  int budget_counter = 0;
  bool resume = true;
  std::vector<float> frame_times, busy_times;
  if (step_stats) {
    frame_times.reserve(kStatsWindow);
    busy_times.reserve(kStatsWindow);
  }

  std::vector<float> file_L(kN), file_R(kN), file_mono(kN);
  std::vector<float> in_L(kN), in_R(kN), model_in(2 * kN), model_in_L(kN), model_in_R(kN);
  std::vector<float> out_L(kN), out_R(kN), play_L(kN), play_R(kN), exp_L(kN), exp_R(kN);
  std::vector<float> style_mono(kN), ring_R_mono(kN);
  float in_wave[16], out_wave[16];
  std::vector<int> audio_tokens(kAudioTokensPerFrame, 0);
  std::vector<int> silence_tokens(kSilenceCodecTokens.begin(), kSilenceCodecTokens.end());
  std::vector<mx::array> to_eval;
  to_eval.reserve(state.size() + encoder_state.size() + 8);

  // Drops microphone backlog beyond what the output cushion leaves room for.
  auto drop_mic_backlog = [&](uint64_t avail) -> uint64_t {
    const int64_t cap = static_cast<int64_t>(ring_L_.virtual_capacity());
    const int64_t fill = static_cast<int64_t>(ring_L_.used());
    const uint64_t keep = static_cast<uint64_t>(kN) + static_cast<uint64_t>(std::max<int64_t>(0, cap - kN - fill));
    if (avail <= keep) return 0;
    const uint64_t drop = avail - keep;
    ring_mic_L_.discard(drop);
    ring_mic_R_.discard(drop);
    return drop;
  };
  auto mic_avail = [&] { return std::min(ring_mic_L_.used(), ring_mic_R_.used()); };

  uint64_t pos = 0;
  for (;;) {
    // Stopped, or idle while paused.
    if (!running_.load(std::memory_order_acquire)) return;
    if (paused_.load(std::memory_order_acquire)) {
      do {
        update_tonalis_tokens();
        keep_warm();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!running_.load(std::memory_order_acquire)) return;
      } while (paused_.load(std::memory_order_acquire));
      resume = true;
    }

    // Resume actions and manual delay mode changes.
    const bool manual = manual_delay_mode_.load(std::memory_order_acquire);
    const int manual_frames = manual_delay_frames_.load(std::memory_order_acquire);
    if (resume) {
      if (is_delay_model()) delay_model_mute_countdown_frames_.store(kDelayMuteFrames, std::memory_order_release);
      if (manual) {
        manual_delay_module_.clear();
        std::fill(hist_L.begin(), hist_L.end(), 0.0f);
        std::fill(hist_R.begin(), hist_R.end(), 0.0f);
      }
    }
    if (manual != prev_manual || (manual && manual_frames != prev_manual_frames)) {
      manual_delay_module_.clear();
      std::fill(hist_L.begin(), hist_L.end(), 0.0f);
      std::fill(hist_R.begin(), hist_R.end(), 0.0f);
      prev_manual = manual;
      prev_manual_frames = manual_frames;
    }

    // Style tokens first.
    const Clock::time_point frame_start = Clock::now();
    double waiting_ms = 0.0;
    update_tonalis_tokens();

    // Room for one frame in the left output ring.
    {
      const Clock::time_point wait_start = Clock::now();
      bool waited = false;
      while (ring_L_.free() < static_cast<uint64_t>(kN)) {
        waited = true;
        if (!running_.load(std::memory_order_acquire)) break;
        if (paused_.load(std::memory_order_acquire)) update_tonalis_tokens();
        keep_warm();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (waited) waiting_ms += ms_since(wait_start);
    }

    if (!running_.load(std::memory_order_acquire)) return;
    const bool priming = priming_.load(std::memory_order_acquire);
    std::fill(in_L.begin(), in_L.end(), 0.0f);
    std::fill(in_R.begin(), in_R.end(), 0.0f);
    std::fill(model_in.begin(), model_in.end(), 0.0f);
    std::fill(model_in_L.begin(), model_in_L.end(), 0.0f);
    std::fill(model_in_R.begin(), model_in_R.end(), 0.0f);

    const bool from_file = input_file_ && input_file_->is_open();
    bool has_input = false;
    if (from_file) {
      // Input file: a full frame, looping at the end of the file.
      int got = 0;
      bool rewound = false;
      while (got < kN) {
        int n = 0;
        const int status = input_file_->read(file_L.data() + got, file_R.data() + got, kN - got, n);
        if (status != 0) {
          std::cerr << "Error reading file (OSStatus " << status << ")" << std::endl;
          running_.store(false, std::memory_order_release);
          return;
        }
        if (n > 0) {
          got += n;
          rewound = false;
        } else {
          if (rewound) {
            std::cout << "[tamboril] Audio file is empty." << std::endl;
            running_.store(false, std::memory_order_release);
            return;
          }
          input_file_->seek_to_start();
          rewound = true;
        }
      }
      std::copy(file_L.begin(), file_L.end(), in_L.begin());
      std::copy(file_R.begin(), file_R.end(), in_R.begin());
      has_input = true;
    } else {
      // Live input from the microphone rings.
      uint64_t avail = mic_avail();
      bool take = false;
      if (!had_input) {
        if (avail >= static_cast<uint64_t>(kN)) {
          drop_mic_backlog(avail);
          take = true;
        }
      } else {
        const Clock::time_point wait_start = Clock::now();
        bool timed_out = false;
        while (avail < static_cast<uint64_t>(kN)) {
          if (!running_.load(std::memory_order_acquire)) return;
          if (std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - wait_start).count() > 60000000) {
            timed_out = true;
            break;
          }
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          avail = mic_avail();
        }
        waiting_ms += ms_since(wait_start);
        if (timed_out) {
          metrics_.stale_steps.fetch_add(1, std::memory_order_release);
          metrics_.mic_backlog_ms.store(0.0f, std::memory_order_release);
        } else {
          if (avail >= static_cast<uint64_t>(3 * kN) && drop_mic_backlog(avail) != 0) {
            metrics_.resync_events.fetch_add(1, std::memory_order_release);
          }
          take = true;
        }
      }
      if (take) {
        avail = mic_avail();
        metrics_.mic_backlog_ms.store(avail > static_cast<uint64_t>(kN) ? static_cast<float>(avail - kN) / 48.0f : 0.0f,
                                      std::memory_order_release);
        ring_mic_L_.pop(in_L.data(), kN);
        ring_mic_R_.pop(in_R.data(), kN);
        has_input = true;
      }
      had_input = has_input;
    }

    // Gain, clipping, loopback mix.
    float raw_peak_L = 0.0f, raw_peak_R = 0.0f, model_peak_L = 0.0f, model_peak_R = 0.0f;
    const bool token_loopback = config_.loopback_tokens && supports_token_output_.load(std::memory_order_acquire);
    const bool loopback = loopback_.load(std::memory_order_acquire);
    if (has_input) {
      const float g = std::pow(10.0f, input_gain_db_.load(std::memory_order_acquire) / 20.0f);
      for (int i = 0; i < kN; ++i) {
        in_L[i] = std::clamp(g * in_L[i], -1.0f, 1.0f);
        in_R[i] = std::clamp(g * in_R[i], -1.0f, 1.0f);
      }
      raw_peak_L = peak_of(in_L.data(), kN);
      raw_peak_R = peak_of(in_R.data(), kN);
      if (from_file) {
        for (int i = 0; i < kN; ++i) file_mono[i] = 0.5f * (in_L[i] + in_R[i]);
      }
      if (loopback && !token_loopback) {
        const float mg = loopback_model_gain_.load(std::memory_order_acquire);
        const float ig = loopback_input_gain_.load(std::memory_order_acquire);
        const uint64_t start = pos - static_cast<uint64_t>(kExportLagSamples);
        for (int i = 0; i < kN; ++i) {
          model_in_L[i] = mg * hist_L[(start + i) & kHistoryMask] + ig * in_L[i];
          model_in_R[i] = mg * hist_R[(start + i) & kHistoryMask] + ig * in_R[i];
        }
        model_peak_L = peak_of(model_in_L.data(), kN);
        model_peak_R = peak_of(model_in_R.data(), kN);
      } else {
        std::copy(in_L.begin(), in_L.end(), model_in_L.begin());
        std::copy(in_R.begin(), in_R.end(), model_in_R.begin());
        model_peak_L = raw_peak_L;
        model_peak_R = raw_peak_R;
      }
      for (int i = 0; i < kN; ++i) {
        model_in[2 * i] = model_in_L[i];
        model_in[2 * i + 1] = model_in_R[i];
      }
    }

    // The frame: manual delay line or model.
    const Clock::time_point process_start = Clock::now();
    const bool force = force_silence_.load(std::memory_order_acquire);
    std::fill(out_L.begin(), out_L.end(), 0.0f);
    std::fill(out_R.begin(), out_R.end(), 0.0f);
    if (manual) {
      keep_warm();
      manual_delay_module_.process_frame(has_input ? in_L.data() : nullptr, has_input ? in_R.data() : nullptr,
                                         out_L.data(), out_R.data(), manual_frames, kPipelineFrames, has_input, force);
    } else {
      // Switch between batch 1 and batch 2, carrying the state.
      if (both_modes && logit_guidance_enabled_.load(std::memory_order_acquire) != guided) {
        const Clock::time_point switch_start = Clock::now();
        const bool to_guided = !guided;
        if (to_guided) {
          state = expand_state_to_b2(state, logit_guidance_batch_state_indices_);
        } else {
          for (int idx : logit_guidance_batch_state_indices_) {
            if (idx < 0 || idx >= static_cast<int>(state.size())) continue;
            mx::array& a = state[static_cast<size_t>(idx)];
            mx::Shape first(a.ndim(), 0);
            mx::Shape stop = a.shape();
            if (!stop.empty()) stop[0] = 1;
            a = mx::slice(a, std::move(first), std::move(stop));
          }
        }
        mx::eval(state);
        guided = to_guided;
        active_logit_guidance_mode_ = guided;
        std::cout << "[tamboril] Switched live to "
                  << (guided ? "batch=2 (CFG-style logit guidance)" : "batch=1 (standard)") << " in "
                  << static_cast<float>(ms_since(switch_start)) << " ms." << std::endl;
      }

      // Audio tokens: own tokens looped back, the encoder's, or silence.
      bool append_after_step = false;
      bool encoder_ran = false;
      if (token_loopback && loopback && (has_input || from_file)) {
        const auto& slot = token_history[(token_index + kTokenHistorySlots - 8) % kTokenHistorySlots];
        std::copy(slot.begin(), slot.begin() + kAudioTokensPerFrame, audio_tokens.begin());
        // The token log takes every frame with input, primed frames too
        // (unlike the audio blocks).
        export_store_.append_tokens(audio_tokens.data(), kAudioTokensPerFrame);
      } else if (has_input) {
        to_eval.clear();
        to_eval.push_back(mx::array(model_in.data(), {1, kN, 2}, mx::float32));
        to_eval.insert(to_eval.end(), encoder_state.begin(), encoder_state.end());
        std::vector<mx::array> enc_out = compiled_audio_encoder_(to_eval);
        mx::array toks = mx::contiguous(mx::astype(mx::flatten(enc_out.at(0)), mx::int32));
        mx::eval(toks);
        const int32_t* tp = toks.data<int32_t>();
        const size_t nt = std::min<size_t>(kAudioTokensPerFrame, toks.size());
        for (size_t i = 0; i < kAudioTokensPerFrame; ++i) audio_tokens[i] = i < nt ? clamp_code(tp[i]) : 0;
        if (enc_out.size() > 1) encoder_state.assign(enc_out.begin() + 1, enc_out.end());
        append_after_step = true;
        encoder_ran = true;
      } else {
        std::copy(silence_tokens.begin(), silence_tokens.begin() + kAudioTokensPerFrame, audio_tokens.begin());
      }
      const int role = role_number();
      rebuild_cond(audio_tokens, role);
      if (signature_num_negative_inputs_ >= 1) {
        neg_arrays_ = make_neg_inputs(style_tokens_, audio_tokens, signature_num_negative_inputs_, num_tonalis_,
                                      cond_token_size_, role);
      }

      // The model step, then one evaluation of everything it produced.
      StepResult res = run_step(compiled_fn_, *cond_, current_step_params(guided, force), neg_arrays_, state);
      const bool int16_audio = res.audio.dtype() == mx::int16;
      mx::array audio = mx::contiguous(mx::astype(mx::flatten(res.audio), mx::float32));
      mx::array out_tokens = mx::contiguous(mx::astype(mx::flatten(res.tokens), mx::int32));
      to_eval.clear();
      to_eval.push_back(audio);
      to_eval.push_back(out_tokens);
      if (encoder_ran) to_eval.insert(to_eval.end(), encoder_state.begin(), encoder_state.end());
      to_eval.insert(to_eval.end(), res.new_state.begin(), res.new_state.end());
      mx::eval(to_eval);
      to_eval.clear();

      // Left channel first, then right; 16-bit output is scaled to [-1, 1).
      if (audio.size() < static_cast<size_t>(2 * kN)) {
        throw std::runtime_error("Model audio output holds fewer than 3840 samples");
      }
      const float* ap = audio.data<float>();
      const float scale = int16_audio ? 1.0f / 32768.0f : 1.0f;
      for (int i = 0; i < kN; ++i) {
        out_L[i] = ap[i] * scale;
        out_R[i] = ap[kN + i] * scale;
      }

      // The model's own tokens, for token loopback.
      if (supports_token_output_.load(std::memory_order_acquire)) {
        auto& slot = token_history[token_index];
        std::fill(slot.begin(), slot.begin() + kAudioTokensPerFrame, 0);
        if (out_tokens.size() > 0) {
          const int32_t* p = out_tokens.data<int32_t>();
          const size_t n = std::min<size_t>(kAudioTokensPerFrame, out_tokens.size());
          for (size_t i = 0; i < n; ++i) slot[i] = clamp_code(p[i]);
        }
        token_index = (token_index + 1) % kTokenHistorySlots;
      }

      state = std::move(res.new_state);
      if (append_after_step) export_store_.append_tokens(audio_tokens.data(), kAudioTokensPerFrame);
    }

    const float frame_ms = static_cast<float>(ms_since(process_start));
    metrics_.frame_ms.store(frame_ms, std::memory_order_release);

    // Output history, play and export read-outs, meters, buffering check.
    history_write(hist_L, pos, out_L.data());
    history_write(hist_R, pos, out_R.data());
    const int64_t d = play_offset_samples(io_offset_frames_.load(std::memory_order_acquire));
    history_read(hist_L, pos, d, play_L.data());
    history_read(hist_R, pos, d, play_R.data());
    history_read(hist_L, pos, kExportLagSamples, exp_L.data());
    history_read(hist_R, pos, kExportLagSamples, exp_R.data());
    wave_of(model_in_L.data(), model_in_R.data(), in_wave);
    wave_of(exp_L.data(), exp_R.data(), out_wave);
    float out_peak_L = peak_of(exp_L.data(), kN);
    float out_peak_R = peak_of(exp_R.data(), kN);
    const float og = std::pow(10.0f, output_gain_db_.load(std::memory_order_acquire) / 20.0f);
    for (float& w : out_wave) w = std::min(1.0f, w * og);
    out_peak_L = std::min(1.0f, out_peak_L * og);
    out_peak_R = std::min(1.0f, out_peak_R * og);
    const float out_queue_ms = static_cast<float>(ring_L_.used()) / 48.0f;
    metrics_.out_queue_ms.store(out_queue_ms, std::memory_order_release);
    if (budget_counter < kStatsWindow - 1) {
      ++budget_counter;
    } else {
      budget_counter = 0;
      const double budget = (static_cast<double>(ring_L_.virtual_capacity()) - kN) / 48.0;
      const double backlog = metrics_.mic_backlog_ms.load(std::memory_order_acquire);
      const double total = backlog + static_cast<double>(frame_ms) + static_cast<double>(out_queue_ms);
      if (std::fabs(total - budget) > 5.0) {
        std::cerr << "[tamboril] WARNING: pipeline buffering is " << total << " ms but the calibrated offset assumes "
                  << budget << " ms (mic_backlog=" << backlog << ", step=" << frame_ms << ", out_queue=" << out_queue_ms
                  << "). Timing will be off by the difference." << std::endl;
      }
    }

    // Delay models start muted.
    if (is_delay_model()) {
      const int left = delay_model_mute_countdown_frames_.load(std::memory_order_acquire);
      if (left >= 1) {
        delay_model_mute_countdown_frames_.store(left - 1, std::memory_order_release);
        std::fill(play_L.begin(), play_L.end(), 0.0f);
        std::fill(play_R.begin(), play_R.end(), 0.0f);
        std::fill(std::begin(out_wave), std::end(out_wave), 0.0f);
        out_peak_L = out_peak_R = 0.0f;
      }
    }

    // Output rings; a ring without room misses this frame.
    if (from_file) {
      for (int i = 0; i < kN; ++i) ring_R_mono[i] = 0.5f * (play_L[i] + play_R[i]);
      ring_L_.push(file_mono.data(), kN);
      ring_R_.push(ring_R_mono.data(), kN);
    } else {
      ring_L_.push(play_L.data(), kN);
      ring_R_.push(play_R.data(), kN);
    }

    if (ui_update_cb_) {
      ui_update_cb_(raw_peak_L, raw_peak_R, model_peak_L, model_peak_R, out_peak_L, out_peak_R, frame_ms, in_wave,
                    out_wave);
    }

    // Live style and export.
    if (has_input) {
      const bool pre_mix = !from_file && loopback;
      const float* sl = pre_mix ? in_L.data() : model_in_L.data();
      const float* sr = pre_mix ? in_R.data() : model_in_R.data();
      for (int i = 0; i < kN; ++i) style_mono[i] = 0.5f * (sl[i] + sr[i]);
      if (live_input_style_source_.push_frame(style_mono.data())) style_mixer_.wake();
    }
    metrics_.live_style_age_frames.store(live_input_style_source_.age_frames(), std::memory_order_release);
    if (!priming) append_export(in_L.data(), in_R.data(), exp_L.data(), exp_R.data());

    const float busy_ms = static_cast<float>(ms_since(frame_start) - waiting_ms);
    metrics_.busy_ms.store(busy_ms, std::memory_order_release);

    if (step_stats) {
      frame_times.push_back(frame_ms);
      busy_times.push_back(busy_ms);
      if (static_cast<int>(frame_times.size()) == kStatsWindow) {
        std::cout << "[tamboril] step stats (" << kStatsWindow << " steps) frame_ms: " << format_step_stats(frame_times)
                  << " | busy_ms: " << format_step_stats(busy_times) << std::endl;
        frame_times.clear();
        busy_times.clear();
      }
    }

    pos += kN;
    resume = false;
  }
}

}  // namespace tamboril
