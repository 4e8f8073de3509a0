#pragma once
// Audio prompts picked one after another are decoded side by side on the
// worker pool, but take effect in the order they were picked: when a decode
// ends, the picks settled so far in an unbroken run from the oldest open
// one are taken together, and only the latest of them that decoded is
// applied. A pick that cannot be decoded counts as never made; an older
// pick that ends after a newer one was applied is dropped.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tamboril::app {

class PromptPicks {
 public:
  struct Decoded {
    std::string label;    // the file name, handed to the processor
    std::string name;     // the prompt's name for the page
    bool preset = false;  // named after a preset rather than the file
    std::vector<float> samples;
  };
  // Runs under the picks' lock: applications never overlap and keep the
  // order of the picks.
  using Apply = std::function<void(std::uint64_t pick, const Decoded& decoded)>;

  // The number of a new pick (increasing).
  std::uint64_t pick();
  // The decode of `pick` ended, with its clip or without one; may apply.
  // Every pick must be settled exactly once.
  void settle(std::uint64_t pick, std::optional<Decoded> decoded, const Apply& apply);

 private:
  std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::uint64_t oldest_open_ = 1;
  std::map<std::uint64_t, std::optional<Decoded>> settled_;
};

}  // namespace tamboril::app
