/*
 * Derives processor switches from a model's metadata without loading its tensors.
 * stateFileForFunction names the state file, readStateFileMetadata reads just its JSON header, and
 * applySignatureSwitches turns the metadata into config fields.
 */
#include "app/signature_preread.h"

#include <fstream>
#include <string>

#include "app/message_fields.h"

namespace tamboril::app {

using nlohmann::json;

std::string stateFileForFunction(const std::string& mlxfn_path) {
  // Cuts six characters, the length of ".mlxfn", without checking what they are; shorter paths are
  // kept whole.
  const std::string stem = mlxfn_path.size() >= 6 ? mlxfn_path.substr(0, mlxfn_path.size() - 6) : mlxfn_path;
  return stem + "_state.safetensors";
}

std::optional<json> readStateFileMetadata(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  unsigned char size_bytes[8];
  if (!file.read(reinterpret_cast<char*>(size_bytes), sizeof size_bytes)) return std::nullopt;
  std::uint64_t n = 0;
  // Starts from the last byte, the most significant: bytes 10 01 (hex) followed by zeros give 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | size_bytes[i];
  // Checked before the allocation, so a corrupt length cannot request a huge buffer.
  if (n < 1 || n > kMaxStateHeaderBytes) return std::nullopt;
  std::string header(static_cast<size_t>(n), '\0');
  if (!file.read(header.data(), static_cast<std::streamsize>(n))) return std::nullopt;
  // With exceptions turned off, malformed JSON comes back as a discarded value, which fails the
  // object test below.
  json parsed = json::parse(header, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  auto metadata = parsed.find("__metadata__");
  if (metadata == parsed.end() || !metadata->is_object()) return std::nullopt;
  return *metadata;
}

namespace {

// Safetensors metadata values are strings; a number is taken too.
long long integerValue(const json& value) {
  if (value.is_number()) return fields::toInt64(value.get<double>());
  if (value.is_string()) {
    // Text without a leading number counts as 0.
    return fields::toInt64(fields::leadingDecimalNumber(value.get_ref<const std::string&>()).value_or(0.0));
  }
  return 0;
}

bool isTrue(const json& metadata, const char* key) {
  auto it = metadata.find(key);
  if (it == metadata.end()) return false;
  return (it->is_string() && it->get_ref<const std::string&>() == "true") || (it->is_boolean() && it->get<bool>());
}

}  // namespace

bool applySignatureSwitches(const json& metadata, ProcessorConfig& config) {
  if (!metadata.is_object()) return false;
  auto negatives = metadata.find("signature_num_negative_inputs");
  auto scales = metadata.find("signature_num_float_scales");
  if (negatives == metadata.end() || scales == metadata.end()) return false;
  const long long m = integerValue(*negatives);
  const long long o = integerValue(*scales);
  config.has_cfg = m > 0;
  // Negative inputs take precedence: m = 1, o = 2 sets only has_cfg, m = 0, o = 2 sets only
  // distilled, and two zeros set neither.
  config.distilled = m == 0 && o > 0;
  config.dad_alpha = isTrue(metadata, "signature_has_dad_alpha");
  auto cond = metadata.find("signature_cond_size");
  // A missing size counts as 0; 20 leaves this off and 21 turns it on.
  config.role_conditioning = (cond == metadata.end() ? 0 : integerValue(*cond)) > 20;
  // A missing key also switches it off, while "true" keeps the value config already had.
  if (!isTrue(metadata, "output_tokens")) config.loopback_tokens = false;
  return true;
}

}  // namespace tamboril::app
