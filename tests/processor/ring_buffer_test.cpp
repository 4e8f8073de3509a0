/*
 * Checks the single-producer, single-consumer sample ring through its public calls, first from one
 * thread and then from two. A push is taken whole or refused whole, and a pop returns what is
 * there and zeroes the rest of the caller's buffer. The tests feed ascending ramps, so a lost,
 * repeated or reordered sample shows up as a wrong value. Each test sets the virtual capacity
 * before it pushes, because that limit, not the storage size, decides what is admitted. Positions
 * count on past the end of the storage and are masked only to find a slot.
 */
#include "processor/ring_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace tamboril {
namespace {

// Consecutive whole numbers make each sample identify its own place in the stream.
std::vector<float> ramp(size_t n, float start) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

// One scripted scenario per row: pushes and pops with the expected outcome.
struct Step {
  enum Kind { kPush, kPop, kReset } kind;
  uint64_t n;
  uint64_t expect;  // push: 1 written / 0 dropped; pop: samples taken; reset: unused
  // Checked after each step, so a refused push must also leave the fill as it was.
  uint64_t used_after;
};

struct Scenario {
  const char* name;
  uint64_t capacity;
  std::vector<Step> steps;
};

TEST(RingBuffer, ScriptedScenarios) {
  const std::vector<Scenario> scenarios = {
      {"three frames fit a 6144 cushion, the fourth is dropped whole",
       6144,
       {{Step::kPush, 1920, 1, 1920},
        {Step::kPush, 1920, 1, 3840},
        {Step::kPush, 1920, 1, 5760},
        {Step::kPush, 1920, 0, 5760}}},
      {"short pop takes what is there", 8192, {{Step::kPush, 100, 1, 100}, {Step::kPop, 512, 100, 0}}},
      {"a capacity below the chunk admits nothing", 1000, {{Step::kPush, 1920, 0, 0}, {Step::kPush, 1920, 0, 0}}},
      {"a push that exactly fills the cushion is accepted",
       1920,
       {{Step::kPush, 1920, 1, 1920}, {Step::kPush, 1, 0, 1920}}},
      {"reset empties", 8192, {{Step::kPush, 3000, 1, 3000}, {Step::kReset, 0, 0, 0}, {Step::kPop, 10, 0, 0}}},
      // Each side keeps a copy of the other's position: a drop or a short
      // pop must look again rather than trust the copy.
      {"a dropped push fits once the consumer has made room",
       3840,
       {{Step::kPush, 1920, 1, 1920},
        {Step::kPush, 1920, 1, 3840},
        {Step::kPush, 1920, 0, 3840},
        {Step::kPop, 1920, 1920, 1920},
        {Step::kPush, 1920, 1, 3840}}},
      {"a pop after an empty one sees the new samples",
       8192,
       {{Step::kPop, 10, 0, 0}, {Step::kPush, 100, 1, 100}, {Step::kPop, 512, 100, 0}}},
      {"after a reset neither side trusts positions from before it",
       8192,
       {{Step::kPush, 3000, 1, 3000},
        {Step::kPop, 3000, 3000, 0},
        {Step::kReset, 0, 0, 0},
        {Step::kPush, 100, 1, 100},
        {Step::kPop, 512, 100, 0},
        {Step::kPush, 8192, 1, 8192}}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    auto ring = std::make_unique<RingBuffer>();
    ring->set_virtual_capacity(sc.capacity);
    float next = 0.0f;
    for (const auto& step : sc.steps) {
      switch (step.kind) {
        case Step::kPush: {
          auto data = ramp(step.n, next);
          bool ok = ring->push(data.data(), step.n);
          EXPECT_EQ(ok ? 1u : 0u, step.expect);
          // The ramp moves on only for accepted samples: after the refusal at a fill of 3840, the
          // later push starts at 3840.0 again.
          if (ok) next += static_cast<float>(step.n);
          break;
        }
        case Step::kPop: {
          // The -7 filler is a value pop must overwrite. With 100 samples stored and 512 asked
          // for, slots 100 to 511 have to turn from -7 to 0.
          std::vector<float> out(step.n, -7.0f);
          EXPECT_EQ(ring->pop(out.data(), step.n), step.expect);
          for (uint64_t i = step.expect; i < step.n; ++i) ASSERT_EQ(out[i], 0.0f) << "tail not zeroed at " << i;
          break;
        }
        case Step::kReset:
          ring->reset();
          // Both counters must return to zero; being equal would be enough for an empty ring but
          // not for this check.
          EXPECT_EQ(ring->write_position(), 0u);
          EXPECT_EQ(ring->read_position(), 0u);
          break;
      }
      EXPECT_EQ(ring->used(), step.used_after);
    }
  }
}

TEST(RingBuffer, FreeIsZeroWhenFillExceedsALoweredCapacity) {
  auto ring = std::make_unique<RingBuffer>();
  ring->set_virtual_capacity(8192);
  std::vector<float> data(5000, 1.0f);
  ASSERT_TRUE(ring->push(data.data(), 5000));
  // The fill of 5000 now exceeds the limit by 2952. An unsigned 2048 - 5000 would wrap to a huge
  // number, so free() has to stop at zero.
  ring->set_virtual_capacity(2048);
  EXPECT_EQ(ring->free(), 0u);
  EXPECT_FALSE(ring->push(data.data(), 1));
}

TEST(RingBuffer, PositionsWrapInStorageAndSamplesSurviveTheSeam) {
  auto ring = std::make_unique<RingBuffer>();
  ring->set_virtual_capacity(8192);
  std::vector<float> scratch(1000);
  // 10,000 samples through: the next write lands on slot 10,000 & 8191 = 1,808.
  for (int i = 0; i < 10; ++i) {
    // Each round pushes and drains 1000 samples, so the fill stays small while the positions pass
    // the 8192 slots once.
    auto data = ramp(1000, static_cast<float>(i * 1000));
    ASSERT_TRUE(ring->push(data.data(), 1000));
    ASSERT_EQ(ring->pop(scratch.data(), 1000), 1000u);
    ASSERT_EQ(scratch, data);
  }
  EXPECT_EQ(ring->write_position() & RingBuffer::kMask, 1808u);
  // A chunk crossing the end of the storage comes back intact.
  auto fill = ramp(8192 - 1808 - 100, 0.0f);
  // 6284 samples take the position from 10,000 to 16,284, which is slot 8092, leaving 100 slots
  // before the end of the storage.
  ASSERT_TRUE(ring->push(fill.data(), fill.size()));
  std::vector<float> out(fill.size());
  ASSERT_EQ(ring->pop(out.data(), out.size()), out.size());
  auto seam = ramp(1000, 5.0f);  // slots 8092..8191 and 0..899
  ASSERT_TRUE(ring->push(seam.data(), seam.size()));
  std::vector<float> back(1000);
  ASSERT_EQ(ring->pop(back.data(), 1000), 1000u);
  EXPECT_EQ(back, seam);
}

TEST(RingBuffer, DiscardDropsAtMostTheFill) {
  auto ring = std::make_unique<RingBuffer>();
  ring->set_virtual_capacity(8192);
  auto data = ramp(300, 0.0f);
  ASSERT_TRUE(ring->push(data.data(), 300));
  // Of 300 samples, 100 are discarded and one is popped, which must be sample 100. The next
  // discard asks for 1000 and gets the 199 that remain.
  EXPECT_EQ(ring->discard(100), 100u);
  float first = -1.0f;
  ASSERT_EQ(ring->pop(&first, 1), 1u);
  EXPECT_EQ(first, 100.0f);
  EXPECT_EQ(ring->discard(1000), 199u);
  EXPECT_EQ(ring->used(), 0u);
}

TEST(RingBuffer, CapacityIsCappedAtStorageSize) {
  auto ring = std::make_unique<RingBuffer>();
  // The cast turns -1 into the largest 64-bit value, as a negative setting would become when
  // passed on unsigned.
  ring->set_virtual_capacity(static_cast<uint64_t>(static_cast<int64_t>(-1)));
  EXPECT_EQ(ring->virtual_capacity(), RingBuffer::kSize);
  EXPECT_EQ(sizeof(RingBuffer) % 64, 0u);
}

// One producer and one consumer with odd chunk sizes: every sample arrives
// exactly once, in order. Run under ThreadSanitizer as well.
TEST(RingBuffer, TwoThreadStressKeepsSequence) {
  auto ring = std::make_unique<RingBuffer>();
  // The limit must stay above the largest chunk, 3000. A chunk larger than the capacity would be
  // refused each time and the producer would never finish.
  ring->set_virtual_capacity(6144);
  constexpr uint64_t kTotal = 3'000'000;
  std::atomic<bool> failed{false};
  std::thread producer([&] {
    std::vector<float> chunk(1920);
    uint64_t seq = 0;
    uint64_t sizes[] = {1920, 512, 37, 1024, 3000};
    int which = 0;
    while (seq < kTotal) {
      // The last chunk is cut to what is left, so exactly kTotal samples are sent.
      uint64_t n = std::min<uint64_t>(sizes[which], kTotal - seq);
      chunk.resize(n);
      // Floats hold whole numbers exactly up to 16,777,216, so the comparison in the consumer can
      // be exact.
      for (uint64_t i = 0; i < n; ++i) chunk[i] = static_cast<float>((seq + i) % 16777216);
      // The sequence and the chunk size advance only on success, so a refused chunk is built again
      // with the same values.
      if (ring->push(chunk.data(), n)) {
        seq += n;
        which = (which + 1) % 5;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::thread consumer([&] {
    std::vector<float> out(4096);
    uint64_t seq = 0;
    uint64_t sizes[] = {512, 480, 4096, 1};
    int which = 0;
    while (seq < kTotal && !failed.load()) {
      uint64_t want = sizes[which];
      which = (which + 1) % 4;
      uint64_t got = ring->pop(out.data(), want);
      for (uint64_t i = 0; i < got; ++i) {
        if (out[i] != static_cast<float>((seq + i) % 16777216)) {
          failed = true;
          break;
        }
      }
      // The buffer is reused between pops, so old samples would show here if the tail were not
      // zeroed.
      for (uint64_t i = got; i < want; ++i) {
        if (out[i] != 0.0f) failed = true;
      }
      seq += got;
      if (got == 0) std::this_thread::yield();
    }
  });
  producer.join();
  consumer.join();
  // Read after both joins, when the producer's total and the consumer's total must have cancelled
  // out to an empty ring.
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(ring->used(), 0u);
}

}  // namespace
}  // namespace tamboril
