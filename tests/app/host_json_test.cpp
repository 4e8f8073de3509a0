// The JSON text pushed to the page when a value cannot be carried as it is:
// a number that is not finite goes as null, text that is not UTF-8 has its
// bad bytes replaced, the rest of the push is kept, and each kind of repair
// is logged the first time only. In a test binary of its own, since the
// first-time log is per process.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/verdel_web_host_controller.h"
#include "host_test_support.h"
#include "support/captured_output.h"

namespace tamboril::app::testing {
namespace {

using nlohmann::json;
using tamboril::testing::Captured;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(HostJSON, UnrepresentableValuesAreRepairedAndLoggedOnce) {
  const std::string non_finite_line = "Page host: a push held a number that is not finite; it is sent as null.\n";
  const std::string bad_text_line = "Page host: a push held text that is not valid UTF-8; bad bytes are replaced.\n";
  struct Case {
    json value;
    std::string text;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {{{"peak", 0.5}, {"ok", true}}, R"({"ok":true,"peak":0.5})", ""},
      {{{"peak", kNaN}, {"ok", true}}, R"({"ok":true,"peak":null})", non_finite_line},
      {{{"waves", {1.0, -kInf, {{"x", kInf}}}}}, R"({"waves":[1.0,null,{"x":null}]})", ""},
      {{{"file", "take \xff\xfe.wav"}, {"n", 1}},
       "{\"file\":\"take \xEF\xBF\xBD\xEF\xBF\xBD.wav\",\"n\":1}",
       bad_text_line},
      {{{"a", "\xc3"}, {"b", kNaN}}, "{\"a\":\"\xEF\xBF\xBD\",\"b\":null}", ""},
      {{{"name", "caf\xc3\xa9"}}, "{\"name\":\"caf\xc3\xa9\"}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Captured err(true);
    EXPECT_EQ(hostJSONText(c.value), c.text);
    EXPECT_EQ(err.take(), c.logged);
  }

  // Through the host: the repaired push reaches the page, nothing more is
  // logged.
  OwnQueue queue;
  auto record = std::make_shared<WebViewRecord>();
  RecordingHost host(queue.get());
  host.viewDidAppear(recordingFactory(record));
  Captured err(true);
  host.sendStateUpdate({{"inputLevels", {{"peakL", kNaN}, {"peakR", 0.25}}}});
  host.sendEvent("error", {{"kind", "preset"}, {"message", "bad \xff"}});
  EXPECT_EQ(record->scripts,
            (std::vector<std::string>{
                R"(if (window.updateState) { window.updateState({"inputLevels":{"peakL":null,"peakR":0.25}}); })",
                "if (window.handleNativeEvent) { window.handleNativeEvent({\"name\":\"error\",\"value\":"
                "{\"kind\":\"preset\",\"message\":\"bad \xEF\xBF\xBD\"}}); }",
            }));
  EXPECT_EQ(err.take(), "");
}

// Values whose keys the page gets in insertion order (the MIDI events) keep
// that order, nested objects too; the event's own keys stay "name", "value".
TEST(HostJSON, OrderedValuesKeepTheirKeyOrder) {
  nlohmann::ordered_json value = {{"type", "note"}, {"channel", 3}, {"number", 60}, {"value", 100}};
  EXPECT_EQ(hostJSONText(value), R"({"type":"note","channel":3,"number":60,"value":100})");
  value["extra"] = {{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}};
  EXPECT_EQ(hostJSONText(value),
            R"({"type":"note","channel":3,"number":60,"value":100,"extra":{"z":1,"a":{"y":true,"b":null}}})");

  OwnQueue queue;
  auto record = std::make_shared<WebViewRecord>();
  RecordingHost host(queue.get());
  host.sendEventInOrder("midiEvent", value);  // no page yet: nothing
  host.viewDidAppear(recordingFactory(record));
  host.sendEventInOrder("midiEvent", {{"type", "cc"}, {"channel", 0}, {"number", 7}, {"value", 127}});
  EXPECT_EQ(record->scripts, (std::vector<std::string>{R"(if (window.handleNativeEvent) { window.handleNativeEvent()"
                                                       R"({"name":"midiEvent","value":{"type":"cc","channel":0,)"
                                                       R"("number":7,"value":127}}); })"}));
}

}  // namespace
}  // namespace tamboril::app::testing
