// Device names for the page: devices that share a name are told apart by
// the part of their UIDs that differs, and keep their names otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/device_names.h"

namespace tamboril::audio {
namespace {

// One device list and the labels it must give. The wanted labels run parallel to the devices, one
// for each in the same order, including those whose name stays as it is.
struct Case {
  const char* what;
  std::vector<std::pair<std::string, std::string>> devices;  // UID, name
  std::vector<std::string> want;
};

TEST(DeviceNames, SharedNamesGetWhatTellsTheDevicesApart) {
  // Both UIDs built on this prefix also share the "Y8" that follows it, yet the labels wanted are
  // Y8ABCD and Y8EFGH: the differing part is widened back to the last separator, so a serial
  // number is not cut in the middle.
  const std::string scarlett = "alsa_output.usb-Focusrite_Scarlett_2i2_USB_";
  // The first UID is the whole start of the second, so the bare difference would be nothing
  // against ".2". Taking in the last word, "stereo", gives both devices a label.
  const std::string generic = "alsa_output.usb-Generic_USB_Audio-00.analog-stereo";
  const Case cases[] = {
      {"names of their own stay",
       {{"speakers", "Speakers"}, {"hdmi", "HDMI"}, {"", "No UID"}},
       {"Speakers", "HDMI", "No UID"}},
      {"two null sinks",
       {{"tamboril_null", "Null Output"}, {"hdmi", "HDMI"}, {"decoy", "Null Output"}},
       {"Null Output (tamboril_null)", "HDMI", "Null Output (decoy)"}},
      {"their monitors",
       {{"tamboril_null.monitor", "Monitor of Null Output"}, {"decoy.monitor", "Monitor of Null Output"}},
       {"Monitor of Null Output (tamboril_null)", "Monitor of Null Output (decoy)"}},
      {"two interfaces of one model: their serial numbers",
       {{scarlett + "Y8ABCD-00.analog-stereo", "Scarlett 2i2 USB"},
        {scarlett + "Y8EFGH-00.analog-stereo", "Scarlett 2i2 USB"}},
       {"Scarlett 2i2 USB (Y8ABCD)", "Scarlett 2i2 USB (Y8EFGH)"}},
      {"without serial numbers: the server's own suffix, and the part before it",
       {{generic, "USB Audio"}, {generic + ".2", "USB Audio"}},
       {"USB Audio (stereo)", "USB Audio (stereo.2)"}},
      {"three of a kind beside another pair",
       {{"sink_a", "Twin"}, {"x.monitor", "Mon"}, {"sink_b", "Twin"}, {"sink_c", "Twin"}, {"y.monitor", "Mon"}},
       {"Twin (a)", "Mon (x)", "Twin (b)", "Twin (c)", "Mon (y)"}},
      {"UIDs that tell nothing: numbers in list order",
       {{"", "Same"}, {"", "Same"}, {"other", "Other"}},
       {"Same (1)", "Same (2)", "Other"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<DeviceInfo> devices;
    std::uint32_t id = 1;
    for (const auto& [uid, name] : c.devices) devices.push_back({id++, uid, name, 2, 48000.0});
    // The vectors are compared element by element, so a label at the wrong place in the list fails
    // too.
    EXPECT_EQ(distinct_device_names(devices), c.want);
  }
}

}  // namespace
}  // namespace tamboril::audio
