// The inference thread: one output frame per iteration, from the live or
// file input, through the audio encoder and the model step (or the manual
// delay line), into the output rings, the meters and the export store.
//
// InferenceLoop holds what the thread owns (model and encoder states, the
// output history, the token history, the frame buffers) and runs a frame as
// a sequence of named steps, in the order of the frame's life.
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
constexpr int64_t kMicWaitLimitNs = 60000000;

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

class InferenceLoop {
 public:
  explicit InferenceLoop(TamborilProcessor& p) : p_(p) {}

  void run() {
    start_thread();
    while (run_frame()) {
    }
  }

 private:
  // What one frame knows, from its start to its end.
  struct Frame {
    Clock::time_point start;
    double waiting_ms = 0.0;
    bool manual = false;
    int manual_frames = 0;
    bool priming = false;
    bool from_file = false;
    bool has_input = false;
    bool loopback = false;
    bool token_loopback = false;
    float raw_peak_L = 0.0f, raw_peak_R = 0.0f;
    float model_peak_L = 0.0f, model_peak_R = 0.0f;
    float out_peak_L = 0.0f, out_peak_R = 0.0f;
    float frame_ms = 0.0f;
    float in_wave[16] = {};
    float out_wave[16] = {};
  };

  // --- Thread start ---

  void start_thread() {
    // A file input starts from its first frame.
    if (p_.input_file_ && p_.input_file_->is_open()) p_.input_file_->seek_to_start();
    choose_mode_and_state();
    // The compiled-function cache is per thread, so every mode this thread
    // may run is traced here, not on the thread that ran init: the current
    // one and, when the model runs at both batch sizes, the other one.
    warm_mode(guided_);
    if (both_modes_) warm_mode(!guided_);
    encoder_state_ = p_.initial_audio_encoder_state_;
    reset_thread_state();
  }

  // The batch mode and the model state it starts from.
  void choose_mode_and_state() {
    both_modes_ = p_.signature_logit_guidance_ && p_.signature_supports_batch1_ &&
                  !p_.logit_guidance_batch_state_indices_.empty();
    if (!p_.signature_logit_guidance_) {
      guided_ = false;
    } else if (!both_modes_) {
      guided_ = true;
    } else {
      guided_ = p_.logit_guidance_enabled_.load(std::memory_order_acquire);
    }
    state_ = guided_ ? p_.initial_state_b2_ : p_.initial_state_b1_;
    p_.active_logit_guidance_mode_ = guided_;
  }

  void warm_mode(bool mode) {
    const int role = p_.role_number();
    mx::array cond =
        mode ? make_guided_cond_input(p_.style_tokens_, p_.live_input_style_tokens_, p_.last_audio_tokens_,
                                      p_.num_tonalis_, p_.cond_token_size_, role,
                                      p_.mirror_obeys_role_.load(std::memory_order_acquire))
             : make_cond_input(p_.style_tokens_, p_.last_audio_tokens_, p_.num_tonalis_, p_.cond_token_size_, role);
    StepResult warm = run_step(p_.compiled_fn_, cond, p_.current_step_params(mode, false), p_.neg_arrays_,
                               mode ? p_.initial_state_b2_ : p_.initial_state_b1_);
    std::vector<mx::array> outs = warm.new_state;
    outs.push_back(warm.audio);
    outs.push_back(warm.tokens);
    mx::eval(outs);
  }

  // Output history and manual delay line empty, token history silent,
  // frame buffers made once for the thread's life.
  void reset_thread_state() {
    hist_L_.assign(kHistorySize, 0.0f);
    hist_R_.assign(kHistorySize, 0.0f);
    p_.manual_delay_module_.clear();
    prev_manual_ = p_.manual_delay_mode_.load(std::memory_order_acquire);
    prev_manual_frames_ = p_.manual_delay_frames_.load(std::memory_order_acquire);
    for (auto& slot : token_history_) slot = kSilenceCodecTokens;
    token_index_ = 0;

    step_stats_ = std::getenv("ZENTRA_LOG_STEP_STATS") != nullptr;
    had_input_ = false;
    budget_counter_ = 0;
    resume_ = true;
    if (step_stats_) {
      frame_times_.reserve(kStatsWindow);
      busy_times_.reserve(kStatsWindow);
    }
    for (auto* v : {&file_L_, &file_R_, &file_mono_, &in_L_, &in_R_, &model_in_L_, &model_in_R_, &out_L_, &out_R_,
                    &play_L_, &play_R_, &exp_L_, &exp_R_, &style_mono_, &ring_R_mono_}) {
      v->assign(kN, 0.0f);
    }
    model_in_.assign(2 * kN, 0.0f);
    audio_tokens_.assign(kAudioTokensPerFrame, 0);
    silence_tokens_.assign(kSilenceCodecTokens.begin(), kSilenceCodecTokens.end());
    to_eval_.reserve(state_.size() + encoder_state_.size() + 8);
    pos_ = 0;
  }

  // --- One frame; false when the thread ends ---

  bool run_frame() {
    if (!idle_while_paused()) return false;
    apply_resume_and_manual_mode();
    refresh_style();
    wait_for_output_room();
    if (!begin_frame()) return false;
    if (f_.from_file) {
      if (!read_file_frame()) return false;
    } else if (!read_live_frame()) {
      return false;
    }
    condition_input();
    generate_frame();
    update_history_and_meters();
    mute_delay_model();
    write_output_rings();
    report_frame();
    feed_live_style_and_export();
    finish_frame();
    return true;
  }

  // Keeps the GPU's kernels warm while nothing runs; on a CPU-only build
  // there is nothing to keep warm.
  void keep_warm() {
    if (p_.gpu_stream_.has_value()) mx::eval(mx::add(mx::array(0.0f), mx::array(0.0f)));
  }

  // While paused, refreshes the style every 10 ms and feeds no ring. False
  // when the processor stops.
  bool idle_while_paused() {
    if (!p_.running_.load(std::memory_order_acquire)) return false;
    if (p_.paused_.load(std::memory_order_acquire)) {
      do {
        p_.update_tonalis_tokens();
        keep_warm();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!p_.running_.load(std::memory_order_acquire)) return false;
      } while (p_.paused_.load(std::memory_order_acquire));
      resume_ = true;
    }
    return true;
  }

  // After a start or a pause a delay model begins muted and the manual
  // delay line begins empty; a change of the manual mode or its length
  // empties the line and the output history.
  void apply_resume_and_manual_mode() {
    f_ = Frame{};
    f_.manual = p_.manual_delay_mode_.load(std::memory_order_acquire);
    f_.manual_frames = p_.manual_delay_frames_.load(std::memory_order_acquire);
    if (resume_) {
      if (p_.is_delay_model()) {
        p_.delay_model_mute_countdown_frames_.store(kDelayMuteFrames, std::memory_order_release);
      }
      if (f_.manual) clear_manual_delay();
    }
    if (f_.manual != prev_manual_ || (f_.manual && f_.manual_frames != prev_manual_frames_)) {
      clear_manual_delay();
      prev_manual_ = f_.manual;
      prev_manual_frames_ = f_.manual_frames;
    }
  }

  void clear_manual_delay() {
    p_.manual_delay_module_.clear();
    std::fill(hist_L_.begin(), hist_L_.end(), 0.0f);
    std::fill(hist_R_.begin(), hist_R_.end(), 0.0f);
  }

  // The frame's clock starts with the style-token refresh.
  void refresh_style() {
    f_.start = Clock::now();
    p_.update_tonalis_tokens();
  }

  // Waits until the left output ring has room for a frame (the device
  // consumes a frame every 40 ms); the wait is not busy time.
  void wait_for_output_room() {
    const Clock::time_point wait_start = Clock::now();
    bool waited = false;
    while (p_.ring_L_.free() < static_cast<uint64_t>(kN)) {
      waited = true;
      if (!p_.running_.load(std::memory_order_acquire)) break;
      if (p_.paused_.load(std::memory_order_acquire)) p_.update_tonalis_tokens();
      keep_warm();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (waited) f_.waiting_ms += ms_since(wait_start);
  }

  // Reads the priming flag, which decides whether this frame is exported,
  // and clears the input buffers. False when the processor stopped.
  bool begin_frame() {
    if (!p_.running_.load(std::memory_order_acquire)) return false;
    f_.priming = p_.priming_.load(std::memory_order_acquire);
    for (auto* v : {&in_L_, &in_R_, &model_in_, &model_in_L_, &model_in_R_}) std::fill(v->begin(), v->end(), 0.0f);
    f_.from_file = p_.input_file_ && p_.input_file_->is_open();
    return true;
  }

  // A full frame from the input file, looping at its end. False (with the
  // processor stopped) when the file cannot be read or holds no frame.
  bool read_file_frame() {
    int got = 0;
    bool rewound = false;
    while (got < kN) {
      int n = 0;
      const int status = p_.input_file_->read(file_L_.data() + got, file_R_.data() + got, kN - got, n);
      if (status != 0) {
        std::cerr << "Error reading file (OSStatus " << status << ")" << std::endl;
        p_.running_.store(false, std::memory_order_release);
        return false;
      }
      if (n > 0) {
        got += n;
        rewound = false;
      } else {
        if (rewound) {
          std::cout << "[tamboril] Audio file is empty." << std::endl;
          p_.running_.store(false, std::memory_order_release);
          return false;
        }
        p_.input_file_->seek_to_start();
        rewound = true;
      }
    }
    std::copy(file_L_.begin(), file_L_.end(), in_L_.begin());
    std::copy(file_R_.begin(), file_R_.end(), in_R_.begin());
    f_.has_input = true;
    return true;
  }

  uint64_t mic_avail() const { return std::min(p_.ring_mic_L_.used(), p_.ring_mic_R_.used()); }

  // Drops microphone backlog beyond what the output cushion leaves room for.
  uint64_t drop_mic_backlog(uint64_t avail) {
    const int64_t cap = static_cast<int64_t>(p_.ring_L_.virtual_capacity());
    const int64_t fill = static_cast<int64_t>(p_.ring_L_.used());
    const uint64_t keep = static_cast<uint64_t>(kN) + static_cast<uint64_t>(std::max<int64_t>(0, cap - kN - fill));
    if (avail <= keep) return 0;
    const uint64_t drop = avail - keep;
    p_.ring_mic_L_.discard(drop);
    p_.ring_mic_R_.discard(drop);
    return drop;
  }

  // A frame from the microphone rings. After a frame without input, takes a
  // frame only if one is there (realigning the backlog); during steady
  // input, waits up to 60 ms for it and realigns only a backlog of three
  // frames or more. False when the processor stopped while waiting.
  bool read_live_frame() {
    uint64_t avail = mic_avail();
    bool take = false;
    if (!had_input_) {
      if (avail >= static_cast<uint64_t>(kN)) {
        drop_mic_backlog(avail);
        take = true;
      }
    } else {
      const Clock::time_point wait_start = Clock::now();
      bool timed_out = false;
      while (avail < static_cast<uint64_t>(kN)) {
        if (!p_.running_.load(std::memory_order_acquire)) return false;
        if (std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - wait_start).count() > kMicWaitLimitNs) {
          timed_out = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        avail = mic_avail();
      }
      f_.waiting_ms += ms_since(wait_start);
      if (timed_out) {
        p_.metrics_.stale_steps.fetch_add(1, std::memory_order_release);
        p_.metrics_.mic_backlog_ms.store(0.0f, std::memory_order_release);
      } else {
        if (avail >= static_cast<uint64_t>(3 * kN) && drop_mic_backlog(avail) != 0) {
          p_.metrics_.resync_events.fetch_add(1, std::memory_order_release);
        }
        take = true;
      }
    }
    if (take) {
      avail = mic_avail();
      p_.metrics_.mic_backlog_ms.store(
          avail > static_cast<uint64_t>(kN) ? static_cast<float>(avail - kN) / 48.0f : 0.0f, std::memory_order_release);
      p_.ring_mic_L_.pop(in_L_.data(), kN);
      p_.ring_mic_R_.pop(in_R_.data(), kN);
      f_.has_input = true;
    }
    had_input_ = f_.has_input;
    return true;
  }

  // Input gain and clipping, the raw input peaks, and the model input: the
  // input itself, or with audio loopback the input mixed with the output of
  // six frames ago.
  void condition_input() {
    f_.token_loopback = p_.config_.loopback_tokens && p_.supports_token_output_.load(std::memory_order_acquire);
    f_.loopback = p_.loopback_.load(std::memory_order_acquire);
    if (!f_.has_input) return;
    const float g = std::pow(10.0f, p_.input_gain_db_.load(std::memory_order_acquire) / 20.0f);
    for (int i = 0; i < kN; ++i) {
      in_L_[i] = std::clamp(g * in_L_[i], -1.0f, 1.0f);
      in_R_[i] = std::clamp(g * in_R_[i], -1.0f, 1.0f);
    }
    f_.raw_peak_L = peak_of(in_L_.data(), kN);
    f_.raw_peak_R = peak_of(in_R_.data(), kN);
    if (f_.from_file) {
      for (int i = 0; i < kN; ++i) file_mono_[i] = 0.5f * (in_L_[i] + in_R_[i]);
    }
    if (f_.loopback && !f_.token_loopback) {
      const float mg = p_.loopback_model_gain_.load(std::memory_order_acquire);
      const float ig = p_.loopback_input_gain_.load(std::memory_order_acquire);
      const uint64_t start = pos_ - static_cast<uint64_t>(kExportLagSamples);
      for (int i = 0; i < kN; ++i) {
        model_in_L_[i] = mg * hist_L_[(start + i) & kHistoryMask] + ig * in_L_[i];
        model_in_R_[i] = mg * hist_R_[(start + i) & kHistoryMask] + ig * in_R_[i];
      }
      f_.model_peak_L = peak_of(model_in_L_.data(), kN);
      f_.model_peak_R = peak_of(model_in_R_.data(), kN);
    } else {
      std::copy(in_L_.begin(), in_L_.end(), model_in_L_.begin());
      std::copy(in_R_.begin(), in_R_.end(), model_in_R_.begin());
      f_.model_peak_L = f_.raw_peak_L;
      f_.model_peak_R = f_.raw_peak_R;
    }
    for (int i = 0; i < kN; ++i) {
      model_in_[2 * i] = model_in_L_[i];
      model_in_[2 * i + 1] = model_in_R_[i];
    }
  }

  // The output frame, from the manual delay line or the model; its
  // processing time is the frame time.
  void generate_frame() {
    const Clock::time_point process_start = Clock::now();
    const bool force = p_.force_silence_.load(std::memory_order_acquire);
    std::fill(out_L_.begin(), out_L_.end(), 0.0f);
    std::fill(out_R_.begin(), out_R_.end(), 0.0f);
    if (f_.manual) {
      keep_warm();
      p_.manual_delay_module_.process_frame(f_.has_input ? in_L_.data() : nullptr,
                                            f_.has_input ? in_R_.data() : nullptr, out_L_.data(), out_R_.data(),
                                            f_.manual_frames, kPipelineFrames, f_.has_input, force);
    } else {
      switch_guidance_mode();
      const AudioTokenSource source = choose_audio_tokens();
      run_model(source, force);
    }
    f_.frame_ms = static_cast<float>(ms_since(process_start));
    p_.metrics_.frame_ms.store(f_.frame_ms, std::memory_order_release);
  }

  // Follows the guidance switch between batch 1 and batch 2 when the model
  // runs at both, carrying the state across.
  void switch_guidance_mode() {
    if (!both_modes_ || p_.logit_guidance_enabled_.load(std::memory_order_acquire) == guided_) return;
    const Clock::time_point switch_start = Clock::now();
    const bool to_guided = !guided_;
    if (to_guided) {
      state_ = expand_state_to_b2(state_, p_.logit_guidance_batch_state_indices_);
    } else {
      for (int idx : p_.logit_guidance_batch_state_indices_) {
        if (idx < 0 || idx >= static_cast<int>(state_.size())) continue;
        mx::array& a = state_[static_cast<size_t>(idx)];
        mx::Shape first(a.ndim(), 0);
        mx::Shape stop = a.shape();
        if (!stop.empty()) stop[0] = 1;
        a = mx::slice(a, std::move(first), std::move(stop));
      }
    }
    mx::eval(state_);
    guided_ = to_guided;
    p_.active_logit_guidance_mode_ = guided_;
    std::cout << "[tamboril] Switched live to "
              << (guided_ ? "batch=2 (CFG-style logit guidance)" : "batch=1 (standard)") << " in "
              << static_cast<float>(ms_since(switch_start)) << " ms." << std::endl;
  }

  enum class AudioTokenSource { Loopback, Encoder, Silence };

  // The frame's audio tokens: the model's own tokens of eight frames ago
  // (token loopback), the encoder's tokens of the input, or silence. Then
  // the conditioning rows are rebuilt with them.
  AudioTokenSource choose_audio_tokens() {
    AudioTokenSource source;
    if (f_.token_loopback && f_.loopback && (f_.has_input || f_.from_file)) {
      const auto& slot = token_history_[(token_index_ + kTokenHistorySlots - 8) % kTokenHistorySlots];
      std::copy(slot.begin(), slot.begin() + kAudioTokensPerFrame, audio_tokens_.begin());
      // The token log takes every frame with input, primed frames too
      // (unlike the audio blocks).
      p_.export_store_.append_tokens(audio_tokens_.data(), kAudioTokensPerFrame);
      source = AudioTokenSource::Loopback;
    } else if (f_.has_input) {
      to_eval_.clear();
      to_eval_.push_back(mx::array(model_in_.data(), {1, kN, 2}, mx::float32));
      to_eval_.insert(to_eval_.end(), encoder_state_.begin(), encoder_state_.end());
      std::vector<mx::array> enc_out = p_.compiled_audio_encoder_(to_eval_);
      copy_token_codes(enc_out.at(0), audio_tokens_.data(), kAudioTokensPerFrame);
      if (enc_out.size() > 1) encoder_state_.assign(enc_out.begin() + 1, enc_out.end());
      source = AudioTokenSource::Encoder;
    } else {
      std::copy(silence_tokens_.begin(), silence_tokens_.begin() + kAudioTokensPerFrame, audio_tokens_.begin());
      source = AudioTokenSource::Silence;
    }
    const int role = p_.role_number();
    p_.rebuild_cond(audio_tokens_, role);
    if (p_.signature_num_negative_inputs_ >= 1) {
      p_.neg_arrays_ = make_neg_inputs(p_.style_tokens_, audio_tokens_, p_.signature_num_negative_inputs_,
                                       p_.num_tonalis_, p_.cond_token_size_, role);
    }
    return source;
  }

  // One model step, then one evaluation of everything it produced: the
  // output frame, the model's own tokens (for token loopback) and the new
  // state. The step takes the state over, so that a model may write its new
  // state over the old one instead of copying it. The encoder's tokens go to
  // the token log after the step.
  void run_model(AudioTokenSource source, bool force) {
    StepResult res =
        run_step(p_.compiled_fn_, *p_.cond_, p_.current_step_params(guided_, force), p_.neg_arrays_, std::move(state_));
    to_eval_.clear();
    to_eval_.push_back(res.audio);
    if (res.tokens.size() > 0) to_eval_.push_back(res.tokens);
    if (source == AudioTokenSource::Encoder) {
      to_eval_.insert(to_eval_.end(), encoder_state_.begin(), encoder_state_.end());
    }
    to_eval_.insert(to_eval_.end(), res.new_state.begin(), res.new_state.end());
    eval_pending(to_eval_);
    to_eval_.clear();

    read_audio_output(res.audio, out_L_.data(), out_R_.data());
    if (p_.supports_token_output_.load(std::memory_order_acquire)) {
      copy_token_codes(res.tokens, token_history_[token_index_].data(), kAudioTokensPerFrame);
      token_index_ = (token_index_ + 1) % kTokenHistorySlots;
    }
    state_ = std::move(res.new_state);
    if (source == AudioTokenSource::Encoder) {
      p_.export_store_.append_tokens(audio_tokens_.data(), kAudioTokensPerFrame);
    }
  }

  // The output history takes the frame; the played frame lies the I/O
  // offset back in it, the exported output six frames back. Meters and
  // waves are taken from the exported output.
  void update_history_and_meters() {
    history_write(hist_L_, pos_, out_L_.data());
    history_write(hist_R_, pos_, out_R_.data());
    const int64_t d = play_offset_samples(p_.io_offset_frames_.load(std::memory_order_acquire));
    history_read(hist_L_, pos_, d, play_L_.data());
    history_read(hist_R_, pos_, d, play_R_.data());
    history_read(hist_L_, pos_, kExportLagSamples, exp_L_.data());
    history_read(hist_R_, pos_, kExportLagSamples, exp_R_.data());
    wave_of(model_in_L_.data(), model_in_R_.data(), f_.in_wave);
    wave_of(exp_L_.data(), exp_R_.data(), f_.out_wave);
    f_.out_peak_L = peak_of(exp_L_.data(), kN);
    f_.out_peak_R = peak_of(exp_R_.data(), kN);
    const float og = std::pow(10.0f, p_.output_gain_db_.load(std::memory_order_acquire) / 20.0f);
    for (float& w : f_.out_wave) w = std::min(1.0f, w * og);
    f_.out_peak_L = std::min(1.0f, f_.out_peak_L * og);
    f_.out_peak_R = std::min(1.0f, f_.out_peak_R * og);
    const float out_queue_ms = static_cast<float>(p_.ring_L_.used()) / 48.0f;
    p_.metrics_.out_queue_ms.store(out_queue_ms, std::memory_order_release);
    check_buffering(out_queue_ms);
  }

  // Every 250 frames: warns when microphone backlog, frame time and output
  // queue add up to more or less than the output cushion the calibrated
  // offset assumes.
  void check_buffering(float out_queue_ms) {
    if (budget_counter_ < kStatsWindow - 1) {
      ++budget_counter_;
      return;
    }
    budget_counter_ = 0;
    const double budget = (static_cast<double>(p_.ring_L_.virtual_capacity()) - kN) / 48.0;
    const double backlog = p_.metrics_.mic_backlog_ms.load(std::memory_order_acquire);
    const double total = backlog + static_cast<double>(f_.frame_ms) + static_cast<double>(out_queue_ms);
    if (std::fabs(total - budget) > 5.0) {
      std::cerr << "[tamboril] WARNING: pipeline buffering is " << total << " ms but the calibrated offset assumes "
                << budget << " ms (mic_backlog=" << backlog << ", step=" << f_.frame_ms
                << ", out_queue=" << out_queue_ms << "). Timing will be off by the difference." << std::endl;
    }
  }

  // A delay model plays silence (and shows nothing) while its start-up
  // mute runs; the history and the export keep its output.
  void mute_delay_model() {
    if (!p_.is_delay_model()) return;
    const int left = p_.delay_model_mute_countdown_frames_.load(std::memory_order_acquire);
    if (left < 1) return;
    p_.delay_model_mute_countdown_frames_.store(left - 1, std::memory_order_release);
    std::fill(play_L_.begin(), play_L_.end(), 0.0f);
    std::fill(play_R_.begin(), play_R_.end(), 0.0f);
    std::fill(std::begin(f_.out_wave), std::end(f_.out_wave), 0.0f);
    f_.out_peak_L = f_.out_peak_R = 0.0f;
  }

  // The played frame into the output rings (with an input file: its dry
  // mono mix left, the generated mono mix right); a ring without room
  // misses this frame.
  void write_output_rings() {
    if (f_.from_file) {
      for (int i = 0; i < kN; ++i) ring_R_mono_[i] = 0.5f * (play_L_[i] + play_R_[i]);
      p_.ring_L_.push(file_mono_.data(), kN);
      p_.ring_R_.push(ring_R_mono_.data(), kN);
    } else {
      p_.ring_L_.push(play_L_.data(), kN);
      p_.ring_R_.push(play_R_.data(), kN);
    }
  }

  void report_frame() {
    if (!p_.ui_update_cb_) return;
    p_.ui_update_cb_(f_.raw_peak_L, f_.raw_peak_R, f_.model_peak_L, f_.model_peak_R, f_.out_peak_L, f_.out_peak_R,
                     f_.frame_ms, f_.in_wave, f_.out_wave);
  }

  // The input's mono mix to the live style source (before the loopback mix
  // in live mode), and the frame pair to the export store unless it was
  // generated while priming.
  void feed_live_style_and_export() {
    if (f_.has_input) {
      const bool pre_mix = !f_.from_file && f_.loopback;
      const float* sl = pre_mix ? in_L_.data() : model_in_L_.data();
      const float* sr = pre_mix ? in_R_.data() : model_in_R_.data();
      for (int i = 0; i < kN; ++i) style_mono_[i] = 0.5f * (sl[i] + sr[i]);
      if (p_.live_input_style_source_.push_frame(style_mono_.data())) p_.style_mixer_.wake();
    }
    p_.metrics_.live_style_age_frames.store(p_.live_input_style_source_.age_frames(), std::memory_order_release);
    if (!f_.priming) p_.append_export(in_L_.data(), in_R_.data(), exp_L_.data(), exp_R_.data());
  }

  // Busy time (the frame without its waits), the step statistics, and the
  // history position moves on.
  void finish_frame() {
    const float busy_ms = static_cast<float>(ms_since(f_.start) - f_.waiting_ms);
    p_.metrics_.busy_ms.store(busy_ms, std::memory_order_release);
    if (step_stats_) {
      frame_times_.push_back(f_.frame_ms);
      busy_times_.push_back(busy_ms);
      if (static_cast<int>(frame_times_.size()) == kStatsWindow) {
        std::cout << "[tamboril] step stats (" << kStatsWindow
                  << " steps) frame_ms: " << format_step_stats(frame_times_)
                  << " | busy_ms: " << format_step_stats(busy_times_) << std::endl;
        frame_times_.clear();
        busy_times_.clear();
      }
    }
    pos_ += kN;
    resume_ = false;
  }

  TamborilProcessor& p_;

  // Model, guidance and encoder.
  std::vector<mx::array> state_;
  bool both_modes_ = false;
  bool guided_ = false;
  std::vector<mx::array> encoder_state_;
  std::vector<mx::array> to_eval_;

  // Output history and its position; token history.
  std::vector<float> hist_L_, hist_R_;
  uint64_t pos_ = 0;
  std::array<std::array<int, 12>, kTokenHistorySlots> token_history_{};
  int token_index_ = 0;

  // Carried from frame to frame.
  bool prev_manual_ = false;
  int prev_manual_frames_ = 0;
  bool had_input_ = false;
  bool resume_ = true;
  int budget_counter_ = 0;
  bool step_stats_ = false;
  std::vector<float> frame_times_, busy_times_;

  // Frame buffers.
  Frame f_;
  std::vector<float> file_L_, file_R_, file_mono_;
  std::vector<float> in_L_, in_R_, model_in_, model_in_L_, model_in_R_;
  std::vector<float> out_L_, out_R_, play_L_, play_R_, exp_L_, exp_R_;
  std::vector<float> style_mono_, ring_R_mono_;
  std::vector<int> audio_tokens_, silence_tokens_;
};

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
  InferenceLoop loop(*this);
  loop.run();
}

}  // namespace tamboril
