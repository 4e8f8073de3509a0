#pragma once
// Model folders and state files: where the function and its state live, how
// the state arrays are read and how the signature metadata is parsed.

#include <mlx/mlx.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "processor/processor_config.h"

namespace tamboril {

using Metadata = std::unordered_map<std::string, std::string>;

// Removes every trailing "/" (a path of only slashes becomes empty).
std::string strip_trailing_slashes(std::string path);

// dir/model.mlxfn -> dir/model_state.safetensors (last ".mlxfn" replaced);
// a path without ".mlxfn" gets "_state.safetensors" appended.
std::string state_path_for(const std::string& function_path);

// Loads the safetensors file at `path`; copies its metadata into `metadata`
// when given. Returns state_0, state_1, ... up to the first missing index,
// evaluated. Loader errors propagate as exceptions.
std::vector<mlx::core::array> load_state_arrays(const std::string& path, Metadata* metadata);

// Copy of `state` where each listed index i (in order) is replaced by its
// concatenation with itself on axis 0. Out-of-range indices are skipped.
std::vector<mlx::core::array> expand_state_to_b2(const std::vector<mlx::core::array>& state,
                                                 const std::vector<int>& indices);

// The model function's signature as read from the state file's metadata.
struct ModelSignature {
  int num_float_scales = 0;
  int num_negative_inputs = 0;
  bool has_dad_alpha = false;
  bool logit_guidance = false;
  bool supports_batch1 = true;
  std::vector<int> batch_state_indices;
  int cond_size = 20;

  // The signature a model without metadata gets under `config`; cond_size
  // is set from the config's role conditioning.
  static ModelSignature defaults(const ProcessorConfig& config);
};

// Parses the signature keys. On success returns true and fills `out`
// completely. On a parse failure returns false, sets `error` to the parser's
// message and fills `out` with the fallbacks: scales, negatives and DAD alpha
// from the config, no guidance, batch 1, no indices and `out.cond_size` left
// at the value it had on entry.
bool parse_model_signature(const Metadata& metadata, const ProcessorConfig& config, ModelSignature& out,
                           std::string& error);

// "[tamboril] Signature - Scales: ..." for a successfully parsed signature.
std::string signature_line(const ModelSignature& sig);

}  // namespace tamboril
