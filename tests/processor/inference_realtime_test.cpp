// The inference thread's frames under the real-time checker, outside the
// calls of the model function and the audio encoder (each evaluated inside
// its call). The loop is not an audio callback: it may take its short locks
// and the array framework allocates small buffers for every frame's
// conditioning rows and output reads. What it must not do is make big
// buffers per frame: no allocation of 64 KiB or more while it plays, across
// a new export block. The test prints what the checker saw, per frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <thread>
#include <vector>

#include "processor_test_support.h"
#include "realtime_guard.h"

namespace tamboril {
namespace {

using testing::RealtimeGuard;
using testing::RealtimePause;
using testing::RealtimeViolation;
using testing::TempDir;

TamborilProcessor::ArrayFn outside_the_checker(TamborilProcessor::ArrayFn fn) {
  return [fn = std::move(fn)](const std::vector<mlx::core::array>& in) {
    RealtimePause model_call;
    std::vector<mlx::core::array> out = fn(in);
    mlx::core::eval(out);
    return out;
  };
}

TEST(InferenceRealtime, FramesMakeNoBigAllocations) {
  TamborilProcessor& p = testing::shared_processor();
  TempDir dir;
  testing::make_fixtures(dir.path(), "sine,enc");
  std::filesystem::create_directories(dir / "res");
  TamborilProcessor::Config c;
  c.model_dir = dir / "sine";
  c.audio_encoder_path = dir / "enc/enc.mlxfn";
  c.resources_dir = dir / "res";
  ASSERT_EQ(testing::init_quietly(p, c), "");
  p.force_silence_.store(false);
  p.compiled_fn_ = outside_the_checker(p.compiled_fn_);
  p.compiled_audio_encoder_ = outside_the_checker(p.compiled_audio_encoder_);

  // The per-frame report runs on the inference thread once per frame: the
  // first one marks the thread for the rest of its life.
  std::atomic<long> frames{0};
  p.ui_update_cb_ = [&frames](float, float, float, float, float, float, float, const float*, const float*) {
    platform::t_realtime_depth = 1;
    frames.fetch_add(1);
  };
  auto play_until = [&](long target) {
    std::vector<float> tone(480), sink(8192);
    uint64_t n = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (frames.load() < target && std::chrono::steady_clock::now() < deadline) {
      // The audio threads' stand-in: input in, output out, as fast as the
      // loop goes.
      while (p.ring_mic_L_.free() >= tone.size() && p.ring_mic_R_.free() >= tone.size()) {
        for (float& s : tone) s = 0.3f * static_cast<float>(std::sin(static_cast<double>(n++) * 0.06));
        p.ring_mic_L_.push(tone.data(), tone.size());
        p.ring_mic_R_.push(tone.data(), tone.size());
      }
      p.ring_L_.pop(sink.data(), std::min<uint64_t>(p.ring_L_.used(), sink.size()));
      p.ring_R_.pop(sink.data(), std::min<uint64_t>(p.ring_R_.used(), sink.size()));
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return frames.load() >= target;
  };

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  p.start_and_prime(3000);
  p.paused_.store(false);
  ASSERT_TRUE(play_until(60));  // warm-up
  RealtimeGuard guard;
  const long first = frames.load();
  // The export store starts its second block at the 376th exported frame.
  const bool played = play_until(first + 420);
  guard.disarm();
  const long watched = frames.load() - first;
  p.stop();
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  p.ui_update_cb_ = nullptr;
  ASSERT_TRUE(played);

  EXPECT_LT(guard.largest_allocation(), 64u * 1024) << guard.report();
  std::size_t allocations = 0, locks = 0;
  for (int k = 0; k <= static_cast<int>(RealtimeViolation::SemWait); ++k) {
    const auto kind = static_cast<RealtimeViolation>(k);
    (testing::is_allocation(kind) ? allocations : locks) += guard.count(kind);
  }
  std::cout << "[inference frames under the checker] " << watched
            << " frames: " << static_cast<double>(allocations) / static_cast<double>(watched)
            << " allocations/frees and " << static_cast<double>(locks) / static_cast<double>(watched)
            << " locks per frame, largest allocation " << guard.largest_allocation() << " bytes\n"
            << guard.report(8);
}

}  // namespace
}  // namespace tamboril
