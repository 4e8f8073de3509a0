#include "app/frame_mailbox.h"

namespace tamboril::app {

bool FrameMailbox::publish(const FrameValues& frame) {
  slots_[back_] = frame;
  const std::uint8_t previous = middle_.exchange(static_cast<std::uint8_t>(back_ | kFresh), std::memory_order_acq_rel);
  back_ = previous & 3;
  published_.fetch_add(1, std::memory_order_relaxed);
  if (hop_pending_.exchange(true, std::memory_order_acq_rel)) return false;
  hops_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void FrameMailbox::beginDelivery() {
  // A read-modify-write, so that a publish that found the hop still pending
  // (and posted none) is seen by the take that follows.
  hop_pending_.exchange(false, std::memory_order_acq_rel);
}

bool FrameMailbox::take(FrameValues& out) {
  if ((middle_.load(std::memory_order_acquire) & kFresh) == 0) return false;
  const std::uint8_t previous = middle_.exchange(front_, std::memory_order_acq_rel);
  front_ = previous & 3;
  out = slots_[front_];
  return true;
}

}  // namespace tamboril::app
