// Starting, priming and stopping the inference thread in-process: priming
// fills three frames at the default capacity and ends paused, a second
// start makes no second thread, start_and_prime on a running processor is
// refused, start before a successful init is refused, and stop empties the
// export store.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "processor_test_support.h"

namespace tamboril {
namespace {

using testing::shared_processor;
using testing::TempDir;

TEST(ProcessorLifecycleTest, PrimesStartsOnceAndStops) {
  TamborilProcessor& p = shared_processor();
  TempDir dir;
  testing::make_fixtures(dir.path(), "sine,enc");
  std::filesystem::create_directories(dir / "res");

  // Not initialised yet: refused, nothing starts.
  ::testing::internal::CaptureStderr();
  p.start();
  p.start_and_prime(100);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(p.running_.load());
  EXPECT_FALSE(p.thread_.joinable());
  EXPECT_NE(err.find("start() called before a successful init()"), std::string::npos) << err;

  TamborilProcessor::Config c;
  c.model_dir = dir / "sine";
  c.audio_encoder_path = dir / "enc/enc.mlxfn";
  c.resources_dir = dir / "res";
  ASSERT_EQ(testing::init_quietly(p, c), "");
  p.force_silence_.store(false);

  // Priming ends as soon as three frames are in the rings; the time-out only
  // bounds a loop that never gets there, so it is generous: whatever the
  // speed, priming here ends full.
  ::testing::internal::CaptureStdout();
  p.start_and_prime(20000);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("[tamboril] Priming ring buffers..."), std::string::npos);
  EXPECT_TRUE(p.running_.load());
  EXPECT_TRUE(p.paused_.load());
  EXPECT_FALSE(p.priming_.load());
  // More than 6,144 - 1,920 samples: three frames.
  EXPECT_EQ(p.ring_L_.used(), 3u * 1920);
  EXPECT_EQ(p.ring_R_.used(), 3u * 1920);
  EXPECT_FALSE(p.has_export());  // primed frames are not exported

  // A second start keeps the one inference thread (other threads of the
  // process come and go, so the thread itself is compared, not a count).
  ASSERT_TRUE(p.thread_.joinable());
  const std::thread::id inference_thread = p.thread_.get_id();
  p.start();
  EXPECT_EQ(p.thread_.get_id(), inference_thread);

  ::testing::internal::CaptureStderr();
  p.start_and_prime(3000);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[tamboril] WARNING: start_and_prime() called on a running processor; ignoring. Call stop() "
                     "first."),
            std::string::npos)
      << err;
  EXPECT_TRUE(p.paused_.load());

  // Play a few frames into the export store, then stop.
  float sink[1920];
  p.paused_.store(false);
  for (int i = 0; i < 4; ++i) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (p.ring_L_.used() < 1920 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    p.ring_L_.pop(sink, 1920);
    p.ring_R_.pop(sink, 1920);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!p.has_export() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(p.has_export());
  p.stop();
  EXPECT_FALSE(p.running_.load());
  EXPECT_FALSE(p.thread_.joinable());
  EXPECT_FALSE(p.has_export());
  EXPECT_TRUE(p.encoded_tokens_snapshot().empty());
}

}  // namespace
}  // namespace tamboril
