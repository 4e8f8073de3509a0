// The application's log as the process tests read it: a line of the
// application's own is found after a piece that a library left on the same
// line of the file, and a line still being written is not read.

#include "app_log.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tamboril::app::testing {
namespace {

using Lines = std::vector<std::string>;

TEST(AppLog, LinesOfTheApplicationAreReadFromTheirHead) {
  struct Case {
    const char* name;
    std::string text;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"plain lines",
       "[tamboril] Bound input device 2: ok\nTamboril UI: state isPlaying false\n",
       {"[tamboril] Bound input device 2: ok", "Tamboril UI: state isPlaying false"}},
      // As seen in a run: LiteRT's severity, the page's line, then the rest of
      // LiteRT's line.
      {"after LiteRT's first piece",
       "Tamboril UI: state presetSaveable false\n"
       "INFO: Tamboril UI: state previewingPreset null\n"
       "[compiled_model.cc:829] Flatbuffer model initialized directly from incoming litert model.\n",
       {"Tamboril UI: state presetSaveable false", "INFO: ", "Tamboril UI: state previewingPreset null",
        "[compiled_model.cc:829] Flatbuffer model initialized directly from incoming litert model."}},
      {"after a piece of the processor's stream output",
       "[tamboril] Tamboril test driver: reading /tmp/x/driver\nloaded\n",
       {"[tamboril] ", "Tamboril test driver: reading /tmp/x/driver", "loaded"}},
      {"two in one line",
       "WARNING: [tamboril] Exported 96000 samplesTamboril UI: e2e done 3\n",
       {"WARNING: ", "[tamboril] Exported 96000 samples", "Tamboril UI: e2e done 3"}},
      {"a line still being written",
       "Tamboril UI: state inputDevices []\nTamboril UI: state outputDev",
       {"Tamboril UI: state inputDevices []"}},
      {"nothing whole yet", "Tamboril UI: state outputDev", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logLines(c.text), c.lines);
  }
}

TEST(AppLog, ReadsFromAnOffsetAndTellsWhereEachLineEnds) {
  const std::string first = "INFO: Tamboril UI: state a 1\n";
  const std::string text = first + "Tamboril UI: state b 2\nTamboril UI: sta";
  std::vector<std::pair<std::string, size_t>> seen;
  forEachLogLine(text, 0, [&](std::string_view line, size_t end) { seen.emplace_back(line, end); });
  const std::vector<std::pair<std::string, size_t>> expected = {{"INFO: ", first.size()},
                                                                {"Tamboril UI: state a 1", first.size()},
                                                                {"Tamboril UI: state b 2", text.rfind('\n') + 1}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(logLines(text, first.size()), Lines{"Tamboril UI: state b 2"});
  EXPECT_EQ(logLines(text, text.size() + 10), Lines{});
  EXPECT_EQ(wholeLines(text), text.substr(0, text.rfind('\n') + 1));
}

}  // namespace
}  // namespace tamboril::app::testing
