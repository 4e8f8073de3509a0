#pragma once
// The application's log (its standard error) read as it was written.
//
// The application writes each of its own lines in one write: the page's
// ("Tamboril UI: ..."), the test driver's and its "[tamboril] ..." lines.
// Libraries in it do not: LiteRT writes "INFO: ", then its text, then the
// newline, and the processor's stream output goes out a piece at a time.
// When another thread writes a line of its own between two such pieces,
// that line follows the first piece on the same line of the file:
//
//   INFO: Tamboril UI: state previewingPreset null
//   [compiled_model.cc:829] Flatbuffer model initialized directly ...
//
// The line of the application is whole all the same, from its head to the
// newline. Readers here take it from its head on: read from the start of
// the file's line, the page's line would be lost (and a state pushed only
// once would seem never to have come).

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tamboril::app::testing {

// `text` up to and including its last newline. A log read while the
// program writes it may end inside a line (a write that spans pages of the
// file shows up a page at a time): whoever reads it looks at whole lines
// only.
inline std::string wholeLines(const std::string& text) {
  const size_t end = text.rfind('\n');
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// The heads of the lines the application writes in one write.
inline constexpr std::array<std::string_view, 3> kOneWriteHeads = {
    "Tamboril UI: ", "Tamboril test driver: ", "[tamboril] "};

// Calls `fn(line, end)` for each line of `text` from byte `from` on, whole
// lines only, `end` being the offset just past its newline. A line of the
// file that holds one of the heads above after its start is two lines:
// the piece before the head, then the application's line.
inline void forEachLogLine(std::string_view text, size_t from,
                           const std::function<void(std::string_view line, size_t end)>& fn) {
  size_t at = std::min(from, text.size());
  for (size_t newline = text.find('\n', at); newline != std::string_view::npos; newline = text.find('\n', at)) {
    std::string_view line = text.substr(at, newline - at);
    at = newline + 1;
    for (;;) {
      size_t head = std::string_view::npos;
      for (std::string_view h : kOneWriteHeads) head = std::min(head, line.find(h, 1));
      if (head == std::string_view::npos) break;
      fn(line.substr(0, head), at);
      line.remove_prefix(head);
    }
    fn(line, at);
  }
}

// The lines of `text` from byte `from` on, as forEachLogLine gives them.
inline std::vector<std::string> logLines(std::string_view text, size_t from = 0) {
  std::vector<std::string> lines;
  forEachLogLine(text, from, [&](std::string_view line, size_t) { lines.emplace_back(line); });
  return lines;
}

}  // namespace tamboril::app::testing
