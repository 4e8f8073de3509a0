#pragma once
// The names the page lists devices by. A device keeps its own name; where
// several devices of one list share a name (two interfaces of one model,
// two null sinks), each gets the part of its UID that tells it apart from
// the others, in parentheses: "Scarlett 2i2 USB (Y8ABCD)",
// "Null Output (decoy)". UIDs are stable, so a device keeps its label
// from one run to the next while the same twins are connected.

#include <string>
#include <vector>

#include "audio/device_backend.h"

namespace tamboril::audio {

// One name per device, in the order given.
std::vector<std::string> distinct_device_names(const std::vector<DeviceInfo>& devices);

}  // namespace tamboril::audio
