#include "audio/device_names.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

namespace tamboril::audio {

namespace {

bool is_separator(char c) { return c == '.' || c == '_' || c == '-' || c == ':' || c == '/' || c == ' '; }

// A UID cut in front of each separator: "alsa_output.usb-X" gives "alsa",
// "_output", ".usb", "-X".
std::vector<std::string> pieces_of(const std::string& uid) {
  std::vector<std::string> pieces;
  for (char c : uid) {
    if (pieces.empty() || is_separator(c)) pieces.emplace_back();
    pieces.back().push_back(c);
  }
  return pieces;
}

// For devices that share a name: what is left of each UID once the pieces
// that all of them begin and end with are taken off (each keeps at least
// one piece), without its leading separators.
std::vector<std::string> telling_parts(const std::vector<std::string>& uids) {
  std::vector<std::vector<std::string>> cut;
  size_t shortest = SIZE_MAX;
  for (const std::string& uid : uids) {
    cut.push_back(pieces_of(uid));
    shortest = std::min(shortest, cut.back().size());
  }
  auto all_equal = [&](auto piece_at) {
    return std::all_of(cut.begin(), cut.end(), [&](const auto& p) { return piece_at(p) == piece_at(cut[0]); });
  };
  size_t lead = 0;
  while (lead < shortest && all_equal([&](const auto& p) { return p[lead]; })) ++lead;
  size_t tail = 0;
  while (lead + tail < shortest && all_equal([&](const auto& p) { return p[p.size() - 1 - tail]; })) ++tail;
  auto some_left_empty = [&] {
    return std::any_of(cut.begin(), cut.end(), [&](const auto& p) { return p.size() == lead + tail; });
  };
  while (lead > 0 && some_left_empty()) --lead;
  while (tail > 0 && some_left_empty()) --tail;

  std::vector<std::string> parts;
  for (const auto& p : cut) {
    std::string part;
    for (size_t i = lead; i + tail < p.size(); ++i) part += p[i];
    part.erase(0, part.find_first_not_of(".-_:/ "));
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

std::vector<std::string> distinct_device_names(const std::vector<DeviceInfo>& devices) {
  std::vector<std::string> names;
  std::map<std::string, std::vector<size_t>> by_name;
  for (size_t i = 0; i < devices.size(); ++i) {
    names.push_back(devices[i].name);
    by_name[devices[i].name].push_back(i);
  }
  for (const auto& [name, members] : by_name) {
    if (members.size() < 2) continue;
    std::vector<std::string> uids;
    for (size_t i : members) uids.push_back(devices[i].uid);
    std::vector<std::string> parts = telling_parts(uids);
    // UIDs that do not tell the devices apart (empty, or the same): numbers
    // in list order instead.
    const std::set<std::string> distinct(parts.begin(), parts.end());
    const bool usable = distinct.size() == parts.size() && distinct.count("") == 0;
    for (size_t k = 0; k < members.size(); ++k) {
      names[members[k]] = name + " (" + (usable ? parts[k] : std::to_string(k + 1)) + ")";
    }
  }
  return names;
}

}  // namespace tamboril::audio
