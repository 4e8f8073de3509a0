#pragma once
// Round-trip latency measurement. The output and input audio threads drive
// it through render_playback and capture_input; a worker thread of its own
// waits for a silent baseline, plays the test signal while recording, then
// deconvolves the recording and reports through two callbacks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/calibration_result.h"
#include "audio/matched_filter.h"

namespace tamboril::calibration {

enum class EngineState : int {
  Idle = 0,
  MeasuringSilence = 1,
  PlayingSweep = 2,
  RecordingTail = 3,
  Analyzing = 4,
  Complete = 5,
  Failed = 6,
};

enum class CalibrationMode : int { Sweep = 0, Pulse = 1 };

// Idle, Complete and Failed: the audio threads leave the engine alone and a
// new run may start.
inline bool is_resting(EngineState s) {
  return s == EngineState::Idle || s == EngineState::Complete || s == EngineState::Failed;
}

class CalibrationEngine {
 public:
  using ProgressCallback = std::function<void(float progress, const std::string& text)>;
  using CompletionCallback = std::function<void(const CalibrationResult& result)>;

  static constexpr double kSampleRate = 48000.0;
  static constexpr std::uint64_t kSilenceSamples = 12000;  // 250 ms of baseline
  // Recording after the signal: as long as the matched filter's search
  // window (1.5 s), so every round trip it can find is fully recorded.
  static constexpr std::uint64_t kTailSamples = 72000;
  // The signal level of the energy ratio is measured over the signal and
  // this much after it (600 ms); the longer tail serves the peak search only.
  static constexpr std::uint64_t kLevelTailSamples = 28800;

  CalibrationEngine();
  virtual ~CalibrationEngine();
  CalibrationEngine(const CalibrationEngine&) = delete;
  CalibrationEngine& operator=(const CalibrationEngine&) = delete;

  // Starts a run unless one is under way (false then, and nothing changes).
  // True means the callbacks carry the run from here: even a run whose
  // worker cannot be created ends as Failed through them.
  bool start(CalibrationMode mode, double lead_frames, float min_sharpness, double buffering_ms, double skew_limit_ms);

  // Ends the run at once: Idle, and no callback of this run is called any
  // more (a call under way is finished first). Waits for the worker.
  void cancel();

  // Output audio thread. True when the engine filled the buffers this cycle
  // (the caller must then leave its rings alone).
  bool render_playback(float* left, float* right, std::uint32_t frames, std::uint64_t uptime_ns);

  // Input audio thread: 48 kHz samples, `frame_offset` frames after the
  // start of the callback stamped `uptime_ns`.
  void capture_input(const float* left, const float* right, std::uint32_t frames, std::uint64_t uptime_ns,
                     std::uint64_t frame_offset);

  CalibrationResult last_result() const;

  // The mutex the audio threads take while a run plays or records (for the
  // tests' real-time checker, which allows exactly this lock).
  std::mutex* audio_mutex() const { return &mutex_; }

  // Finishing arithmetic of a successful measurement.
  // Corrects the lag by the difference between the moments playback and
  // recording started, within `skew_limit_ms`; warns on standard error.
  // `aligned_ms` is the part of that difference already taken out of the
  // recording before the analysis (see align_to_playback).
  static void apply_start_skew(CalibrationResult& result, bool play_start_valid, double play_start_ms,
                               bool record_start_valid, double record_start_ms, double skew_limit_ms,
                               double aligned_ms = 0.0);
  // Lines a recording up with the playback start: drops the samples recorded
  // before the first played sample (a positive skew, in ms), or puts silence
  // in front for a recording that began after it (a negative skew), to the
  // nearest sample. Returns the shift in ms. The search window of the
  // analysis then counts from the first played sample.
  static double align_to_playback(std::vector<float>& recorded, double skew_ms);
  // Offset in model frames, rounded to 0.01 frame.
  static double suggested_offset_frames(double lead_frames, double rtl_ms, double buffering_ms);
  // How late (ms) an output callback may run while the signal plays before
  // the measurement counts as broken by a dropout: one device buffer, a
  // third of the skew limit of three buffers.
  static double dropout_limit_ms(double skew_limit_ms) { return skew_limit_ms / 3.0; }

  std::atomic<EngineState> state_{EngineState::Idle};
  // Set before start while no worker runs; called on the worker thread. A
  // callback must not wait for the thread that calls cancel() (cancel waits
  // for a callback under way), nor call start() or cancel() itself.
  ProgressCallback progress_cb_;
  CompletionCallback completion_cb_;

 protected:
  // Seams for tests: how the worker is started and how a recording is
  // analysed.
  virtual std::thread launch_worker(std::function<void()> body);
  virtual CalibrationResult analyze(std::span<const float> recorded, std::span<const float> silence,
                                    float min_sharpness, std::size_t level_samples);

 private:
  void run_worker(std::uint64_t run, double lead_frames, float min_sharpness, double buffering_ms,
                  double skew_limit_ms);
  void measure(std::uint64_t run, double lead_frames, float min_sharpness, double buffering_ms, double skew_limit_ms);
  void finish_failed(std::uint64_t run, CalibrationResult result);
  bool advance(EngineState from, EngineState to);
  void report_progress(std::uint64_t run, float progress, const std::string& text);
  void report_completion(std::uint64_t run, const CalibrationResult& result);
  bool cancelled(std::uint64_t run) const;
  void note_output_cycle(std::uint32_t frames, std::uint64_t uptime_ns, bool continues_signal);

  std::atomic<bool> cancel_requested_{false};
  std::thread worker_thread_;
  mutable std::mutex mutex_;  // test_signal_, the recordings, last_result_, phase changes
  std::vector<float> test_signal_;
  std::atomic<std::uint64_t> play_head_{0};
  std::vector<float> recorded_silence_;
  std::vector<float> recorded_sweep_;
  std::atomic<std::uint64_t> record_head_{0};
  std::uint64_t silence_samples_target_ = 0;
  std::uint64_t sweep_samples_target_ = 0;
  // The moments playback and recording of the signal began, on each
  // stream's own sample clock: over the stream's callbacks since the signal
  // began, the earliest of (callback time - frames before it / 48 kHz). A
  // callback that runs late leaves them where the stream's regular cycle
  // puts them (a single callback's time could be late by the scheduler's
  // whim, and the whole lateness would go into the result).
  std::atomic<double> play_start_ms_{0.0};
  std::atomic<double> record_start_ms_{0.0};
  std::atomic<bool> play_start_valid_{false};
  std::atomic<bool> record_start_valid_{false};
  // Output frames handed out since the signal began.
  std::atomic<std::uint64_t> output_frames_{0};
  // The latest output callback that continued the signal, in the same
  // terms as play_start_ms_: a callback later than the output keeps
  // buffered means the output ran dry while the signal played, and the
  // recording no longer holds it as it was handed out.
  std::atomic<double> signal_output_phase_max_ms_{0.0};
  std::atomic<bool> signal_output_phase_valid_{false};
  MatchedFilter matched_filter_{17};
  CalibrationResult last_result_;

  // Runs are numbered; a callback is delivered only while its run is the
  // current one. cancel() and start() move the number on under
  // callback_mutex_, which every delivery holds.
  std::atomic<std::uint64_t> run_id_{0};
  std::mutex callback_mutex_;
};

}  // namespace tamboril::calibration
