#pragma once
// The controller's look at a model before it restarts the processor: the
// "__metadata__" object of the model's state file header, and the
// configuration switches that the signature keys decide.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "processor/processor_config.h"

namespace tamboril::app {

// Largest header accepted: 2^26 - 1 bytes.
inline constexpr std::uint64_t kMaxStateHeaderBytes = 67108863;

// The state file beside a model function file: ".mlxfn" replaced by
// "_state.safetensors".
std::string stateFileForFunction(const std::string& mlxfn_path);

// The metadata object of a safetensors header: an 8-byte little-endian
// length n (1..kMaxStateHeaderBytes), then n bytes of JSON whose top level
// is an object with an object "__metadata__". nullopt for anything else.
std::optional<nlohmann::json> readStateFileMetadata(const std::string& path);

// Sets has_cfg, distilled, dad_alpha, role_conditioning and (off only)
// loopback_tokens from the metadata when it holds both
// "signature_num_negative_inputs" and "signature_num_float_scales"; false
// (nothing changed) otherwise.
bool applySignatureSwitches(const nlohmann::json& metadata, ProcessorConfig& config);

}  // namespace tamboril::app
