/*
 * Numbers picks and releases their results in order: settle() parks each result in settled_ until
 * all older picks have settled, then applies at most one.
 */
#include "app/prompt_picks.h"

namespace tamboril::app {

std::uint64_t PromptPicks::pick() {
  std::lock_guard<std::mutex> lock(mutex_);
  return next_++;
}

void PromptPicks::settle(std::uint64_t pick, std::optional<Decoded> decoded, const Apply& apply) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pick < oldest_open_ || pick >= next_) return;  // never handed out, or settled already
  settled_[pick] = std::move(decoded);
  std::optional<std::uint64_t> latest;
  Decoded chosen;
  // If 2 settles before 1, it waits; settling 1 then drains both.
  for (auto it = settled_.find(oldest_open_); it != settled_.end(); it = settled_.find(oldest_open_)) {
    if (it->second) {
      latest = it->first;
      chosen = std::move(*it->second);
    }
    settled_.erase(it);
    ++oldest_open_;
  }
  if (latest && apply) apply(*latest, chosen);
}

}  // namespace tamboril::app
