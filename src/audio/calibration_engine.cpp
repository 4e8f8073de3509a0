/*
 * Measures the delay from audio output to audio input: a worker thread records a silent baseline,
 * has a test signal played while the response is recorded, and runs a matched filter over the two
 * recordings. The output and input callbacks do the playing and recording, steered by the atomic
 * state, which goes from MeasuringSilence through PlayingSweep and usually RecordingTail to
 * Analyzing, and ends in Complete or Failed. A cancel stores Idle, which makes the worker's next
 * state change fail. mutex_ guards the buffers and the last result; callback_mutex_ together with
 * the run number keeps a cancelled run from reporting.
 */
#include "audio/calibration_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <new>
#include <sstream>
#include <utility>

#include "audio/sweep_generator.h"

namespace tamboril::calibration {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(10);
constexpr long long kBaselineTimeoutMs = 3000;
constexpr long long kResponseTimeoutMs = 5000;
// These three must stay in step: 40 ms at 48 samples per ms is 1920 samples. The callback clocks
// below are also converted with the fixed 48.
constexpr double kFrameMs = 40.0;
constexpr double kSamplesPerMs = 48.0;
constexpr double kModelFrameSamples = 1920.0;

const char kInputStopped[] = "Audio input stopped. Check your mic connection and try again.";
const char kPlaybackDropout[] =
    "Audio playback was interrupted during the measurement. Close busy programs and try again (Output %.1f ms late "
    "> %.1f ms)";
const char kNoInput[] =
    "No audio input detected from microphone. Please ensure microphone permissions and input device are active.";

// One whole line per write, so lines from several threads do not interleave.
void write_line(std::FILE* stream, const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

long long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// The states in which input is stored. Analyzing is left out, so once the worker has moved there
// it can take the buffers away.
bool is_recording(EngineState s) {
  return s == EngineState::MeasuringSilence || s == EngineState::PlayingSweep || s == EngineState::RecordingTail;
}

void fill_zeros(float* left, float* right, std::uint32_t frames) {
  std::fill_n(left, frames, 0.0f);
  if (right != nullptr && right != left) std::fill_n(right, frames, 0.0f);
}

void skew_warning(const char* reason, double skew, double limit) {
  std::ostringstream line;
  line << "[CalibrationEngine] WARNING: start skew not corrected (" << reason << ", skew=" << skew
       << " ms, limit=" << limit << " ms); RTL may be off by up to one I/O buffer.";
  write_line(stderr, line.str());
}

}  // namespace

CalibrationEngine::CalibrationEngine() = default;

// Must not run inside a progress or completion callback: those are called with callback_mutex_
// held, on the worker thread or the one in start(), and this takes the same mutex and then joins
// the worker.
CalibrationEngine::~CalibrationEngine() {
  cancel_requested_.store(true);
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    run_id_.fetch_add(1);
  }
  state_.store(EngineState::Idle);
  if (worker_thread_.joinable()) worker_thread_.join();
}

// Returns false when a run is active or memory runs out. A thread that cannot be launched still
// gives true, because that failure is reported through the callbacks like a failed measurement.
bool CalibrationEngine::start(CalibrationMode mode, double lead_frames, float min_sharpness, double buffering_ms,
                              double skew_limit_ms) {
  if (!is_resting(state_.load())) return false;
  // The last worker may have ended its run without being joined, and assigning to a std::thread
  // that is still joinable terminates the program.
  if (worker_thread_.joinable()) worker_thread_.join();

  try {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mode == CalibrationMode::Pulse) {
      test_signal_ = SweepGenerator::generate_click_train(kSampleRate, 120.0, 1.0, 0.6f);
    } else {
      SweepConfig config;
      config.sample_rate = kSampleRate;
      config.start_hz = 100.0;
      config.end_hz = 12000.0;
      config.duration_s = 1.0;
      config.fade_in_s = 0.005;
      config.fade_out_s = 0.005;
      config.amplitude = 0.6f;
      test_signal_ = SweepGenerator::generate_log_sweep(config);
    }
    matched_filter_.set_reference_sweep(test_signal_);
    silence_samples_target_ = kSilenceSamples;
    recorded_silence_.assign(kSilenceSamples, 0.0f);
    // The recording is longer than the signal, so the delayed end of the signal still fits in it.
    sweep_samples_target_ = test_signal_.size() + kTailSamples;
    recorded_sweep_.assign(sweep_samples_target_, 0.0f);
    play_head_.store(0);
    record_head_.store(0);
  } catch (const std::bad_alloc&) {
    return false;
  }

  std::uint64_t run = 0;
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    // fetch_add returns the old number, so one is added to get this run's: if 4 was stored, both
    // the counter and run are 5.
    run = run_id_.fetch_add(1) + 1;
  }
  cancel_requested_.store(false);
  // Stored after the buffers and heads are ready, since this is what lets the audio callbacks
  // start using them.
  state_.store(EngineState::MeasuringSilence);
  try {
    worker_thread_ = launch_worker([this, run, lead_frames, min_sharpness, buffering_ms, skew_limit_ms] {
      run_worker(run, lead_frames, min_sharpness, buffering_ms, skew_limit_ms);
    });
  } catch (const std::exception& e) {
    CalibrationResult result;
    result.error_message = std::string("Calibration could not start its worker thread (") + e.what() + ").";
    write_line(stderr, "[CalibrationEngine] FAILED: " + result.error_message);
    // The state is already MeasuringSilence here; without this call the engine would stay busy and
    // refuse the next start.
    finish_failed(run, std::move(result));
  }
  return true;
}

// Taking callback_mutex_ for the new number waits for a callback in progress, and later reports of
// the old run find a different number. Idle must be stored before the join, so that the audio
// callbacks let go while the worker winds down. An analysis under way is waited for, not
// interrupted.
void CalibrationEngine::cancel() {
  cancel_requested_.store(true);
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    run_id_.fetch_add(1);
  }
  state_.store(EngineState::Idle);
  if (worker_thread_.joinable()) worker_thread_.join();
}

std::thread CalibrationEngine::launch_worker(std::function<void()> body) { return std::thread(std::move(body)); }

CalibrationResult CalibrationEngine::analyze(std::span<const float> recorded, std::span<const float> silence,
                                             float min_sharpness, std::size_t level_samples) {
  return matched_filter_.process(recorded, silence, kSampleRate, min_sharpness, level_samples);
}

CalibrationResult CalibrationEngine::last_result() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_result_;
}

bool CalibrationEngine::cancelled(std::uint64_t run) const { return cancel_requested_.load() || run_id_.load() != run; }

// Changes the state if it is still `from`; a false result leaves it as it was. This keeps the
// worker from overwriting the Idle of a cancel.
bool CalibrationEngine::advance(EngineState from, EngineState to) { return state_.compare_exchange_strong(from, to); }

// The callback runs under callback_mutex_, so it must not call cancel(), which would lock the same
// mutex again.
void CalibrationEngine::report_progress(std::uint64_t run, float progress, const std::string& text) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  if (run_id_.load() == run && progress_cb_) progress_cb_(progress, text);
}

void CalibrationEngine::report_completion(std::uint64_t run, const CalibrationResult& result) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  if (run_id_.load() == run && completion_cb_) completion_cb_(result);
}

void CalibrationEngine::finish_failed(std::uint64_t run, CalibrationResult result) {
  // Only an active run of this number ends here; a cancel has already
  // stored Idle and silenced the callbacks.
  EngineState s = state_.load();
  // A failed exchange reloads s, so the loop ends as soon as the state is Failed or another thread
  // has put it to rest.
  while (!is_resting(s)) {
    if (state_.compare_exchange_weak(s, EngineState::Failed)) break;
  }
  if (cancelled(run)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the completion report, so a callback that asks for last_result() gets this
    // failure.
    last_result_ = result;
  }
  report_progress(run, 1.0f, "Calibration Failed: " + result.error_message);
  report_completion(run, result);
}

// An exception that left a thread's function would terminate the program, so it is turned into a
// failed result here.
void CalibrationEngine::run_worker(std::uint64_t run, double lead_frames, float min_sharpness, double buffering_ms,
                                   double skew_limit_ms) {
  try {
    measure(run, lead_frames, min_sharpness, buffering_ms, skew_limit_ms);
  } catch (const std::exception& e) {
    CalibrationResult result;
    result.error_message = std::string("Calibration analysis failed: ") + e.what();
    write_line(stderr, "[CalibrationEngine] FAILED: " + result.error_message);
    finish_failed(run, std::move(result));
  } catch (...) {
    CalibrationResult result;
    result.error_message = "Calibration analysis failed: unknown error";
    write_line(stderr, "[CalibrationEngine] FAILED: " + result.error_message);
    finish_failed(run, std::move(result));
  }
}

// Runs on the worker thread. It polls the heads that the audio callbacks move forward, and checks
// for a cancel between phases, so an ended run leaves without a report.
void CalibrationEngine::measure(std::uint64_t run, double lead_frames, float min_sharpness, double buffering_ms,
                                double skew_limit_ms) {
  {
    std::ostringstream line;
    line << "[CalibrationEngine] Starting auto-calibration routine (min_sharpness=" << min_sharpness << ")...";
    write_line(stdout, line.str());
  }
  report_progress(run, 0.05f, "Measuring baseline silence...");

  // 1. Silent baseline.
  const Clock::time_point baseline_start = Clock::now();
  while (!cancelled(run)) {
    if (record_head_.load() >= silence_samples_target_) break;
    std::this_thread::sleep_for(kPollInterval);
    if (elapsed_ms(baseline_start) > kBaselineTimeoutMs) {
      const std::uint64_t received = record_head_.load();
      std::ostringstream line;
      line << "[CalibrationEngine] ERROR: Timeout waiting for microphone input (received " << received << " of "
           << silence_samples_target_ << " samples after 3s).";
      write_line(stderr, line.str());
      CalibrationResult result;
      // Some samples but too few mean that the input worked and then stopped; none at all points
      // to the device or its permission.
      result.error_message = received > 0 ? kInputStopped : kNoInput;
      finish_failed(run, std::move(result));
      return;
    }
  }
  if (cancelled(run)) return;

  // 2. Test signal and response.
  {
    // The heads are reset and the state changed under one lock. capture_input() reads the state
    // again under that lock, so it sees either the baseline with its old head or the response with
    // head 0, not a mix.
    std::lock_guard<std::mutex> lock(mutex_);
    record_head_.store(0);
    play_head_.store(0);
    play_start_valid_.store(false);
    record_start_valid_.store(false);
    play_start_ms_.store(0.0);
    record_start_ms_.store(0.0);
    output_frames_.store(0);
    signal_output_phase_valid_.store(false);
    signal_output_phase_max_ms_.store(0.0);
    if (!advance(EngineState::MeasuringSilence, EngineState::PlayingSweep)) return;
  }
  report_progress(run, 0.3f, "Playing test signal & capturing response...");

  const Clock::time_point response_start = Clock::now();
  while (!cancelled(run)) {
    const std::uint64_t h = record_head_.load();
    const std::uint64_t played = play_head_.load();
    std::size_t signal_length = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      signal_length = test_signal_.size();
    }
    // Runs from 0.3 to 0.75 with the samples recorded: half of the target gives 0.525.
    report_progress(
        run,
        static_cast<float>(0.3 + 0.45 * static_cast<double>(h) /
                                     static_cast<double>(std::max<std::uint64_t>(sweep_samples_target_, 1))),
        "Capturing acoustic response...");
    // On later passes the state is already RecordingTail and this does nothing.
    if (played >= signal_length) advance(EngineState::PlayingSweep, EngineState::RecordingTail);
    if (h >= sweep_samples_target_) break;
    std::this_thread::sleep_for(kPollInterval);
    if (elapsed_ms(response_start) > kResponseTimeoutMs) {
      // Not a failure in itself: the part of the recording that was not reached is still zero from
      // start(), and the analysis decides whether a peak can be found.
      write_line(stderr,
                 "[CalibrationEngine] WARNING: Sweep recording loop reached 5s timeout, proceeding to analysis.");
      break;
    }
  }
  if (cancelled(run)) return;

  // 3. Analysis, on copies taken out from under the audio threads.
  if (!advance(EngineState::RecordingTail, EngineState::Analyzing) &&
      !advance(EngineState::PlayingSweep, EngineState::Analyzing)) {
    // Both starting states are tried because the timeout can strike before the signal has played
    // out. If neither held, a cancel has stored Idle.
    return;
  }
  report_progress(run, 0.85f, "Computing FFT matched filter & deconvolution...");
  std::vector<float> recorded;
  std::vector<float> silence;
  std::size_t signal_length = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping hands over the storage without copying samples while the audio threads wait. The
    // members are left empty, which capture_input() allows for by checking the size, and start()
    // fills them again.
    recorded.swap(recorded_sweep_);
    silence.swap(recorded_silence_);
    signal_length = test_signal_.size();
  }
  // The recording starts a little before or after the playback (the two
  // devices call back at their own moments). With a plausible skew, line the
  // two up first, so the search window counts from the first played sample
  // and a round trip near its end is not lost.
  const bool play_valid = play_start_valid_.load();
  const bool record_valid = record_start_valid_.load();
  const double play_ms = play_start_ms_.load();
  const double record_ms = record_start_ms_.load();
  double aligned_ms = 0.0;
  if (play_valid && record_valid && std::fabs(play_ms - record_ms) <= skew_limit_ms) {
    aligned_ms = align_to_playback(recorded, play_ms - record_ms);
  }
  CalibrationResult result = analyze(recorded, silence, min_sharpness, signal_length + kLevelTailSamples);

  // A found peak is not a measurement when the output ran dry while the
  // signal played: the rest of the signal came out late, and the peak with
  // it.
  if (result.success && play_start_valid_.load() && signal_output_phase_valid_.load()) {
    // The smallest start estimate is compared with the largest one seen during the signal. If the
    // first cycle puts the start at 1000 ms and one after a gap puts it at 1030 ms, the output was
    // 30 ms late.
    const double late_ms = signal_output_phase_max_ms_.load() - play_start_ms_.load();
    const double limit_ms = dropout_limit_ms(skew_limit_ms);
    if (late_ms > limit_ms) {
      char text[256];
      std::snprintf(text, sizeof text, kPlaybackDropout, late_ms, limit_ms);
      result.success = false;
      result.error_message = text;
    }
  }

  if (result.success) {
    // Comes after the dropout test, so a rejected peak is not corrected, and before the offset is
    // worked out from the corrected delay.
    apply_start_skew(result, play_valid, play_ms, record_valid, record_ms, skew_limit_ms, aligned_ms);
  }
  if (cancelled(run)) return;

  EngineState final_state = EngineState::Failed;
  if (result.success) {
    result.suggested_offset_frames = suggested_offset_frames(lead_frames, result.hardware_rtl_ms, buffering_ms);
    std::ostringstream line;
    line << "[CalibrationEngine] SUCCESS: RTL=" << result.hardware_rtl_ms << " ms (" << result.hardware_rtl_frames
         << " frames), PeakRatio=" << result.quality.peak_ratio << ", EnergyRatio=" << result.quality.energy_ratio
         << ", Sharpness=" << result.quality.peak_sharpness << ", Buffering=" << buffering_ms << " ms"
         << " -> Golden Offset=" << result.suggested_offset_frames << " frames";
    write_line(stdout, line.str());
    final_state = EngineState::Complete;
  } else {
    write_line(stderr, "[CalibrationEngine] FAILED: " + result.error_message);
  }
  if (!advance(EngineState::Analyzing, final_state)) return;  // cancelled meanwhile
  report_progress(run, 1.0f,
                  result.success ? std::string("Calibration Complete") : "Calibration Failed: " + result.error_message);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last_result_ = result;
  }
  report_completion(run, result);
}

// A positive skew means recording began before playback, so the extra samples at the front are
// dropped; a negative one is padded with zeros. The shift is a whole number of samples and is
// returned in ms: at 48 kHz a skew of 10.01 ms is 480.48 samples, shifts by 480 and returns 10.0.
double CalibrationEngine::align_to_playback(std::vector<float>& recorded, double skew_ms) {
  const long long shift = std::llround(skew_ms * kSampleRate / 1000.0);
  if (shift > 0) {
    const long long dropped = std::min<long long>(shift, static_cast<long long>(recorded.size()));
    recorded.erase(recorded.begin(), recorded.begin() + dropped);
  } else if (shift < 0) {
    recorded.insert(recorded.begin(), static_cast<std::size_t>(-shift), 0.0f);
  }
  return static_cast<double>(shift) * 1000.0 / kSampleRate;
}

void CalibrationEngine::apply_start_skew(CalibrationResult& result, bool play_start_valid, double play_start_ms,
                                         bool record_start_valid, double record_start_ms, double skew_limit_ms,
                                         double aligned_ms) {
  if (!play_start_valid || !record_start_valid) {
    skew_warning("no callback timestamps", 0.0, skew_limit_ms);
    return;
  }
  const double skew = play_start_ms - record_start_ms;
  // The negated form also rejects a NaN skew.
  if (!(std::fabs(skew) <= skew_limit_ms)) {
    skew_warning("implausible value", skew, skew_limit_ms);
    return;
  }
  result.hardware_rtl_ms -= skew - aligned_ms;
  if (result.hardware_rtl_ms < 0.0) {
    std::ostringstream line;
    line << "[CalibrationEngine] WARNING: start skew correction drove RTL negative (skew=" << skew
         << " ms); clamping to 0.";
    write_line(stderr, line.str());
    result.hardware_rtl_ms = 0.0;
  }
  // The other two units are derived again from the corrected ms, so the three agree: 24 ms at 48
  // kHz is 1152 samples, or 0.6 of a frame.
  result.hardware_rtl_samples = result.hardware_rtl_ms * kSampleRate / 1000.0;
  result.hardware_rtl_frames = result.hardware_rtl_samples / kModelFrameSamples;
}

// The delay in 40 ms frames is taken from the lead and rounded to hundredths. A lead of 4 with 25
// ms round trip and 8.3 ms buffering gives 4 - 0.8325 = 3.1675, so 3.17. The result may be
// negative.
double CalibrationEngine::suggested_offset_frames(double lead_frames, double rtl_ms, double buffering_ms) {
  return std::round((lead_frames - (rtl_ms + buffering_ms) / kFrameMs) * 100.0) / 100.0;
}

// Output audio thread, from the first cycle of the signal on.
void CalibrationEngine::note_output_cycle(std::uint32_t frames, std::uint64_t uptime_ns, bool continues_signal) {
  const std::uint64_t before = output_frames_.load();
  // Counted even when the cycle has no timestamp, since later cycles work back to the start from
  // this total.
  output_frames_.store(before + frames);
  if (uptime_ns == 0) return;
  // Where output frame 0 (the signal's first sample) lies on the output's
  // clock, as this cycle tells it.
  const double start_ms = static_cast<double>(uptime_ns) / 1e6 - static_cast<double>(before) / kSamplesPerMs;
  // A late cycle makes the start look later, so the smallest estimate is kept. A cycle at 1010.5
  // ms with 480 frames before it says 1000.5, and an earlier 1000.0 stands.
  if (!play_start_valid_.load() || start_ms < play_start_ms_.load()) play_start_ms_.store(start_ms);
  play_start_valid_.store(true);
  // The largest estimate is taken while the signal is still being handed out. A gap in the tail is
  // left out, as it can no longer delay the signal.
  if (continues_signal && (!signal_output_phase_valid_.load() || start_ms > signal_output_phase_max_ms_.load())) {
    signal_output_phase_max_ms_.store(start_ms);
    signal_output_phase_valid_.store(true);
  }
}

// False means the buffers were not touched and the caller may use them; true means they hold the
// signal or silence. Outside PlayingSweep an active run gives silence, so nothing else sounds
// during the baseline or the tail.
bool CalibrationEngine::render_playback(float* left, float* right, std::uint32_t frames, std::uint64_t uptime_ns) {
  if (left == nullptr) return false;
  const EngineState s = state_.load();
  if (is_resting(s)) return false;
  if (s == EngineState::RecordingTail) note_output_cycle(frames, uptime_ns, false);
  if (s != EngineState::PlayingSweep) {
    fill_zeros(left, right, frames);
    return true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t length = test_signal_.size();
  const std::uint64_t head = play_head_.load();
  // A cycle after the first that still hands out the signal continues it.
  note_output_cycle(frames, uptime_ns, head > 0 && head < length);
  if (length == 0 || head >= length) {
    fill_zeros(left, right, frames);
    return true;
  }
  // The last cycle is usually partial: with 1000 samples in the signal, head at 960 and 480 frames
  // asked, 40 are copied and 440 are zeroed.
  const std::uint64_t n = std::min<std::uint64_t>(length - head, frames);
  const float* from = test_signal_.data() + head;
  std::copy_n(from, n, left);
  std::fill(left + n, left + frames, 0.0f);
  if (right != nullptr && right != left) {
    std::copy_n(from, n, right);
    std::fill(right + n, right + frames, 0.0f);
  }
  play_head_.store(head + n);
  return true;
}

void CalibrationEngine::capture_input(const float* left, const float* right, std::uint32_t frames,
                                      std::uint64_t uptime_ns, std::uint64_t frame_offset) {
  if (left == nullptr || frames == 0) return;
  const EngineState seen = state_.load();
  // A first look without the lock, so that input outside a measurement does not wait for the
  // mutex.
  if (!is_recording(seen)) return;

  std::lock_guard<std::mutex> lock(mutex_);
  // The worker may have moved on meanwhile (baseline done, signal played
  // out): keep recording into whatever the current state records, so no
  // chunk of the response is lost; stop only once recording is over.
  const EngineState now = state_.load();
  if (!is_recording(now)) return;
  const std::uint64_t h = record_head_.load();
  const bool baseline = now == EngineState::MeasuringSilence;
  std::vector<float>& target = baseline ? recorded_silence_ : recorded_sweep_;
  const std::uint64_t wanted = baseline ? silence_samples_target_ : sweep_samples_target_;
  // A full buffer drops further input until the worker moves on. What is left of a chunk after the
  // baseline fills is dropped too, so the response begins with a new chunk.
  if (h >= wanted || h >= target.size()) return;
  const std::uint64_t n = std::min<std::uint64_t>({wanted - h, frames, target.size() - h});
  float* to = target.data() + h;
  if (right != nullptr) {
    for (std::uint64_t i = 0; i < n; ++i) to[i] = (left[i] + right[i]) * 0.5f;
  } else {
    std::copy_n(left, n, to);
  }
  // The baseline needs no start time; the response does, to be lined up with the playback.
  if (!baseline && uptime_ns != 0 && n != 0) {
    // Where recording sample 0 lies on the input's clock, as this chunk
    // (recording sample h) tells it.
    const double start_ms = static_cast<double>(uptime_ns) / 1e6 + static_cast<double>(frame_offset) / kSamplesPerMs -
                            static_cast<double>(h) / kSamplesPerMs;
    // As on the output side, the smallest estimate wins. A buffer stamped 2000 ms, with a chunk 96
    // frames into it and 480 samples already stored, gives 2000 + 2 - 10 = 1992 ms.
    if (!record_start_valid_.load() || start_ms < record_start_ms_.load()) record_start_ms_.store(start_ms);
    record_start_valid_.store(true);
  }
  // Moved forward after the samples and the start time are in place, because the worker polls this
  // head without taking the lock.
  record_head_.store(h + n);
}

}  // namespace tamboril::calibration
