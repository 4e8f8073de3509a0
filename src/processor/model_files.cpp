/*
 * Finds the state file that belongs to a model function, loads its numbered arrays and turns its
 * text metadata into a ModelSignature. The metadata that load_state_arrays copies out is what
 * parse_model_signature takes, and the indices parsed there have the form expand_state_to_b2
 * expects. Values derived from the config stand in for absent keys.
 */
#include "processor/model_files.h"

#include <string>

namespace tamboril {

namespace mx = mlx::core;

namespace {

constexpr char kFunctionExt[] = ".mlxfn";
constexpr char kStateSuffix[] = "_state.safetensors";

const std::string* find_key(const Metadata& metadata, const char* key) {
  auto it = metadata.find(key);
  return it == metadata.end() ? nullptr : &it->second;
}

bool is_true(const std::string* value) { return value && *value == "true"; }

}  // namespace

std::string strip_trailing_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

std::string state_path_for(const std::string& function_path) {
  const size_t at = function_path.rfind(kFunctionExt);
  if (at == std::string::npos) return function_path + kStateSuffix;
  std::string out = function_path;
  // sizeof counts the terminating zero, so one less gives the six characters of the extension;
  // text after the last match is kept.
  out.replace(at, sizeof kFunctionExt - 1, kStateSuffix);
  return out;
}

std::vector<mx::array> load_state_arrays(const std::string& path, Metadata* metadata) {
  auto [arrays, meta] = mx::load_safetensors(path);
  if (metadata) {
    metadata->clear();
    for (auto& [key, value] : meta) (*metadata)[key] = value;
  }
  std::vector<mx::array> state;
  for (size_t i = 0;; ++i) {
    auto it = arrays.find("state_" + std::to_string(i));
    if (it == arrays.end()) break;
    state.push_back(it->second);
  }
  // MLX loads lazily, so this one evaluation reads the arrays now instead of during the first step
  // that uses them.
  if (!state.empty()) mx::eval(state);
  return state;
}

std::vector<mx::array> expand_state_to_b2(const std::vector<mx::array>& state, const std::vector<int>& indices) {
  std::vector<mx::array> out = state;
  for (int i : indices) {
    if (i < 0 || static_cast<size_t>(i) >= out.size()) continue;
    // An index listed twice is doubled twice: a length of 1 on axis 0 becomes 2, then 4.
    out[i] = mx::concatenate({out[i], out[i]}, 0);
  }
  return out;
}

ModelSignature ModelSignature::defaults(const ProcessorConfig& config) {
  ModelSignature sig;
  sig.num_float_scales = (config.has_cfg || config.distilled) ? 2 : 0;
  sig.num_negative_inputs = (config.has_cfg && !config.distilled) ? 2 : 0;
  sig.has_dad_alpha = config.dad_alpha;
  sig.logit_guidance = false;
  sig.supports_batch1 = true;
  sig.cond_size = config.role_conditioning ? 21 : 20;
  return sig;
}

bool parse_model_signature(const Metadata& metadata, const ProcessorConfig& config, ModelSignature& out,
                           std::string& error) {
  // Saved first because the failure path overwrites `out` with defaults(), which would set
  // cond_size to 20 or 21.
  const int cond_size_before = out.cond_size;
  ModelSignature sig = ModelSignature::defaults(config);
  try {
    if (auto* v = find_key(metadata, "signature_num_float_scales")) sig.num_float_scales = std::stoi(*v);
    if (auto* v = find_key(metadata, "signature_num_negative_inputs")) sig.num_negative_inputs = std::stoi(*v);
    if (auto* v = find_key(metadata, "signature_has_dad_alpha")) sig.has_dad_alpha = is_true(v);
    sig.logit_guidance = is_true(find_key(metadata, "signature_logit_guidance"));
    if (!sig.logit_guidance) {
      sig.supports_batch1 = true;
    } else {
      if (is_true(find_key(metadata, "signature_supports_batch1"))) {
        const std::string* list = find_key(metadata, "signature_logit_guidance_batch_state_indices");
        if (list && !list->empty()) {
          size_t start = 0;
          // The end of the text counts as a last comma, and start then moves past size() to end
          // the loop. Empty items are skipped, so "3,,7" yields 3 and 7.
          while (start <= list->size()) {
            size_t comma = list->find(',', start);
            if (comma == std::string::npos) comma = list->size();
            const std::string item = list->substr(start, comma - start);
            if (!item.empty()) sig.batch_state_indices.push_back(std::stoi(item));
            start = comma + 1;
          }
        }
      }
      // Under logit guidance the flag alone is not enough: batch 1 counts as supported only when
      // the flag is "true" and at least one index was listed.
      sig.supports_batch1 = !sig.batch_state_indices.empty();
    }
    if (auto* v = find_key(metadata, "signature_cond_size")) sig.cond_size = std::stoi(*v);
  } catch (const std::exception& e) {
    error = e.what();
    out = ModelSignature::defaults(config);
    out.cond_size = cond_size_before;
    return false;
  }
  out = sig;
  return true;
}

std::string signature_line(const ModelSignature& sig) {
  const bool unified = sig.logit_guidance && sig.supports_batch1;
  return "[tamboril] Signature - Scales: " + std::to_string(sig.num_float_scales) +
         ", Negatives: " + std::to_string(sig.num_negative_inputs) +
         ", DAD Alpha: " + (sig.has_dad_alpha ? "Yes" : "No") +
         ", Logit Guidance: " + (sig.logit_guidance ? "Yes" : "No") +
         ", Unified batch=1+2: " + (unified ? "Yes" : "No") + ", Cond size: " + std::to_string(sig.cond_size);
}

}  // namespace tamboril
