// The generation model: loading the model function with its state file, the
// prepared input vector, the three state lists (current, checkpoint,
// factory), seed rotation, and state checkpoints on disk.
#include <mlx/compile.h>
#include <mlx/io.h>
#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "style/generation_arrays.h"
#include "style/mlx_engine_impl.h"

namespace quillon::core {

namespace mx = mlx::core;

namespace {

// Loading fills checkpoint_state_ from the state file and copies it to factory_state_; reset_state
// then copies the checkpoint into current_state_, the list that save_state writes out. A later
// load_state replaces the checkpoint alone, so its arrays reach current_state_ at the next
// reset_state, while reset_to_factory puts the factory list back into the checkpoint first. The
// model function takes one flat argument list, so the count of negative inputs read at load time
// decides where the state arrays begin in it. Public operations forward to Impl, whose methods
// open an OnEngineStream and may nest, as load_model does around reset_state.
constexpr const char* kNegativesKey = "signature_num_negative_inputs";
constexpr int kBaseSeed = 42;

// The companion state file: "x.mlxfn" reads "x_state.safetensors", any other
// path (also "X.MLXFN") reads the path followed by "_state.safetensors".
std::string state_file_path(const std::string& model_path) {
  // The comparison is case-sensitive and the ending is replaced, not extended: "a/b.mlxfn" gives
  // "a/b_state.safetensors", while "a/b" gives "a/b_state.safetensors" by plain appending.
  const std::string ending = ".mlxfn";
  const std::string suffix = "_state.safetensors";
  if (model_path.size() >= ending.size() &&
      model_path.compare(model_path.size() - ending.size(), ending.size(), ending) == 0) {
    return model_path.substr(0, model_path.size() - ending.size()) + suffix;
  }
  return model_path + suffix;
}

// "state_0", "state_1", ... up to the first missing index.
ArrayList state_arrays(const std::unordered_map<std::string, mx::array>& arrays) {
  // The index in the key fixes the position in the list, which is also the position among the
  // model's state arguments. With "state_0", "state_1" and "state_3" in the file the result has
  // two arrays, since the search ends at the gap. A file without "state_0" gives an empty list,
  // which callers treat as a failed load.
  ArrayList out;
  for (size_t i = 0;; ++i) {
    const auto found = arrays.find("state_" + std::to_string(i));
    if (found == arrays.end()) break;
    out.push_back(found->second);
  }
  return out;
}

// Matches the layout of MLX random keys, two uint32 words per key, so [2] and [4, 2] both pass.
// The ndim test comes first because back() on the shape of a scalar would be undefined.
bool is_rng_key(const mx::array& a) { return a.dtype() == mx::uint32 && a.ndim() >= 1 && a.shape().back() == 2; }

// Recognises the slot by shape alone: [1, N, 1, kRvqDepth] with any N, or [1, 1, kRvqDepth]. The
// dtype is not tested here; set_previous_frame casts to whatever dtype the slot has.
bool is_previous_frame(const mx::array& a) {
  const mx::Shape& s = a.shape();
  if (s.size() == 4) return s[0] == 1 && s[2] == 1 && s[3] == kRvqDepth;
  if (s.size() == 3) return s[0] == 1 && s[1] == 1 && s[2] == kRvqDepth;
  return false;
}

// Gives the dtype and shape as one text for the mismatch message in check_model_outputs.
std::string describe(const mx::array& a) {
  std::ostringstream out;
  out << a.dtype() << " [" << shape_text(a.shape()) << "]";
  return out.str();
}

}  // namespace

// Index of the first state array in the argument list, which must agree with the order in
// build_persistent_args: six leading inputs, the negative inputs, then one forced-token row. With
// 2 negative inputs the offset is 9 and the forced row sits at 8, which is why prefill finds that
// row at the offset minus one.
size_t MLXEngine::Impl::state_arg_offset() const { return static_cast<size_t>(7 + cfg_negative_inputs_); }

bool MLXEngine::Impl::load_model(const char* model_path) {
  OnEngineStream on_stream(*this);
  // Returns every model-related member to the unloaded state. It runs before loading and again on
  // each failure path, so a failed load leaves no model behind, not even the one loaded earlier.
  auto drop = [this] {
    compiled_fn_ = nullptr;
    model_fn_.reset();
    current_state_.clear();
    checkpoint_state_.clear();
    factory_state_.clear();
    persistent_args_.clear();
    args_ready_ = false;
    seed_state_index_ = -1;
    previous_frame_slot_ = -1;
  };
  drop();
  const std::string path = model_path ? model_path : "";
  try {
    std::cout << "[MLXEngine] Loading mlxfn from: " << path << std::endl;
    model_fn_.emplace(mx::import_function(path));
    // The closure given to compile shares ownership of this copy, so the function it calls stays
    // alive as long as compiled_fn_ does, independently of model_fn_.
    auto imported = std::make_shared<mx::ImportedFunction>(*model_fn_);
    compiled_fn_ = mx::compile([imported](const ArrayList& in) { return (*imported)(in); });

    const std::string state_path = state_file_path(path);
    std::cout << "[MLXEngine] Loading state from: " << state_path << std::endl;
    auto [arrays, metadata] = mx::load_safetensors(state_path);
    checkpoint_state_ = state_arrays(arrays);
    if (checkpoint_state_.empty()) {
      std::cerr << "[MLXEngine] Failed to load any state arrays" << std::endl;
      drop();
      return false;
    }

    // Files without the metadata entry get 2. The value has to be settled before
    // build_persistent_args and state_arg_offset use it. Text that is not a number makes stoi
    // throw, which ends in the catch below and refuses the model.
    cfg_negative_inputs_ = 2;
    const auto key = metadata.find(kNegativesKey);
    if (key != metadata.end()) {
      const int n = std::stoi(key->second);
      // A negative count would put the forced-token row over the tuning inputs.
      if (n < 0) {
        throw std::invalid_argument(std::string(kNegativesKey) + " must not be negative, got " + key->second);
      }
      cfg_negative_inputs_ = n;
    }
    std::cout << "[MLXEngine] CFG negative inputs: " << cfg_negative_inputs_ << std::endl;

    // Loaded arrays are lazy in MLX, so evaluating here reads the data now and lets a read error
    // surface inside the try block.
    mx::eval(checkpoint_state_);
    factory_state_ = checkpoint_state_;

    // Counts all candidates, because seed rotation overwrites the key tensor and a second match
    // would make the choice ambiguous. seed_state_index_ holds the last match during the loop and
    // is kept only if the count is exactly one.
    int keys = 0;
    for (size_t i = 0; i < checkpoint_state_.size(); ++i) {
      if (!is_rng_key(checkpoint_state_[i])) continue;
      ++keys;
      seed_state_index_ = static_cast<int>(i);
    }
    if (keys == 1) {
      const std::string line =
          "[MLXEngine] Seed tensor index identified dynamically: " + std::to_string(seed_state_index_);
      std::cout << line << std::endl;
      add_log(line);
    } else {
      seed_state_index_ = -1;
      log_error(
          "[MLXEngine] WARNING: Expected exactly one uint32 array of shape [..., 2] in model state "
          "(RNG key), but found " +
          std::to_string(keys) + ". Seed rotation will be disabled.");
    }

    previous_frame_slot_ = -1;
    // If several arrays have a fitting shape, the last one is used. Finding none is not an error
    // for the load; prefill_with_token_array refuses to run later when the index is still -1.
    for (size_t i = 0; i < checkpoint_state_.size(); ++i) {
      if (is_previous_frame(checkpoint_state_[i])) previous_frame_slot_ = static_cast<int>(i);
    }
    if (previous_frame_slot_ < 0) {
      std::cerr << "[MLXEngine] WARNING: could not locate a previous_frame state slot; prefill and "
                   "tokens_out will be unavailable."
                << std::endl;
    }

    // The order matters: reset_state fills current_state_, build_persistent_args lays out the
    // inputs, and check_model_outputs calls the function on those inputs and compares the results
    // with current_state_. An exception from any of them reaches the catch blocks, and drop()
    // clears what was set up.
    reset_state();
    build_persistent_args();
    check_model_outputs();
    std::cout << "[MLXEngine] Successfully loaded model and pre-allocated persistent args." << std::endl;
    return true;
  } catch (const std::exception& e) {
    std::cerr << "[MLXEngine] Failed to load model: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "[MLXEngine] Failed to load model: unknown exception" << std::endl;
  }
  drop();
  return false;
}

// Lays out the argument list in the fixed order the model function expects: the condition cells, a
// float, an int, three more floats, the negative condition inputs, the forced-token row and the
// state arrays. Other code addresses these by position, so a change here must be matched in
// state_arg_offset and in the writes by index. args_ready_ stays false until the list is
// evaluated, so an exception cannot leave it set.
void MLXEngine::Impl::build_persistent_args() {
  persistent_args_.clear();
  args_ready_ = false;
  // Every input that frames write in place gets a buffer of its own.
  const std::vector<int32_t> zero_cells(kConditionCells, 0);
  // A row of -1 is the resting value of the forced-token input. Prefill substitutes real tokens in
  // its own copy of the argument list, so this row survives it.
  const std::vector<int32_t> free_row(kRvqDepth, -1);
  const float zero_f = 0.0f;
  const int32_t zero_i = 0;
  const mx::Shape cond_shape{1, 1, kConditionCells};
  persistent_args_.push_back(owned_array(zero_cells.data(), cond_shape));
  persistent_args_.push_back(owned_array(&zero_f, {1}));
  persistent_args_.push_back(owned_array(&zero_i, {1}));
  for (int k = 0; k < 3; ++k) persistent_args_.push_back(owned_array(&zero_f, {1}));
  // With a count of 0 no negative inputs are added and the forced row follows directly at index 6.
  for (int k = 0; k < cfg_negative_inputs_; ++k) {
    persistent_args_.push_back(owned_array(zero_cells.data(), cond_shape));
  }
  persistent_args_.push_back(owned_array(free_row.data(), {1, kRvqDepth}));
  persistent_args_.insert(persistent_args_.end(), checkpoint_state_.begin(), checkpoint_state_.end());
  mx::eval(persistent_args_);
  args_ready_ = true;
}

void MLXEngine::Impl::check_model_outputs() {
  // One call on the prepared inputs (this also compiles the function), so a
  // model whose outputs do not fit its state is refused here rather than
  // misread by a frame.
  const size_t states = current_state_.size();
  ArrayList outs = compiled_fn_(persistent_args_);
  mx::eval(outs);
  // The count is tested before any output is indexed, since the code below reads outs[0] and
  // outs[1 + i]. The outputs are then discarded, so this trial call does not advance
  // current_state_.
  if (outs.size() != 1 + states) {
    throw std::runtime_error("the model function returned " + std::to_string(outs.size()) + " outputs; expected " +
                             std::to_string(1 + states) + " (audio and " + std::to_string(states) + " state arrays)");
  }
  // Two channels per frame, compared as a total number of values, so the arrangement of the audio
  // dimensions is not checked.
  const size_t samples = 2 * static_cast<size_t>(kGenerationFrameSamples);
  if (outs[0].size() != samples) {
    throw std::runtime_error("the model function's audio output has " + std::to_string(outs[0].size()) +
                             " values; expected " + std::to_string(samples));
  }
  for (size_t i = 0; i < states; ++i) {
    const mx::array& before = current_state_[i];
    const mx::array& after = outs[1 + i];
    if (after.shape() != before.shape() || after.dtype() != before.dtype()) {
      throw std::runtime_error("the model function's new state " + std::to_string(i) + " is " + describe(after) +
                               "; expected " + describe(before));
    }
  }
}

// Starts generation again from the checkpoint, which may be the loaded state, a load_state result
// or the end of a prefill. Without a compiled function or a checkpoint it returns at once and
// leaves the prompt statuses alone.
void MLXEngine::Impl::reset_state() {
  OnEngineStream on_stream(*this);
  if (!compiled_fn_ || checkpoint_state_.empty()) return;
  current_state_ = checkpoint_state_;
  // An offset of 0 keeps the key stored in the checkpoint. Any other offset replaces the key in
  // current_state_ alone, so the checkpoint keeps its own key and repeated resets do not
  // accumulate.
  const int m = seed_rotation_.load();
  if (m != 0) {
    if (seed_state_index_ >= 0 && static_cast<size_t>(seed_state_index_) < current_state_.size()) {
      mx::array& key = current_state_[static_cast<size_t>(seed_state_index_)];
      // Each key takes two words, so a tensor of shape [2, 2] has 2 pairs. With offset 3 they get
      // seeds 42 + 3 + 0 = 45 and 46, and the stacked keys are reshaped to the tensor's own shape.
      const size_t pairs = key.size() / 2;
      if (pairs > 0) {
        ArrayList keys;
        keys.reserve(pairs);
        for (size_t j = 0; j < pairs; ++j) {
          const int64_t seed = static_cast<int64_t>(kBaseSeed) + m + static_cast<int64_t>(j);
          keys.push_back(mx::random::key(static_cast<uint64_t>(seed)));
        }
        key = mx::reshape(mx::stack(keys), key.shape());
        mx::eval(key);
      }
      std::cout << "[MLXEngine] Applied seed rotation offset: " << m << std::endl;
    } else {
      log_error("[MLXEngine] ERROR: Seed rotation requested mx.random.key(" + std::to_string(m) +
                "), but no unique RNG key tensor was identified in the model state. Rotation "
                "was not applied.");
    }
  }
  // The status view follows the prompt slots; while a prompt worker runs,
  // the statuses are its own.
  std::lock_guard<std::mutex> lock(prompt_mutex_);
  // The lock is held across this test and the stores below, so the slots cannot be changed by
  // another holder of prompt_mutex_ in between.
  if (inference_running_.load()) return;
  bool any = false;
  for (size_t j = 0; j < kPromptSlots; ++j) {
    if (!slot_text_[j].empty() || slot_valid_[j]) any = true;
  }
  text_encoder_status_.store(any ? 2 : 0);
  quantizer_status_.store(any ? 2 : 0);
}

// Overwrites the checkpoint as well as the running state, so the results of an earlier prefill or
// load_state are no longer what reset_state returns to. Seed rotation is still applied, because
// the work goes through reset_state.
void MLXEngine::Impl::reset_to_factory() {
  OnEngineStream on_stream(*this);
  if (factory_state_.empty()) {
    std::cerr << "[MLXEngine] reset_to_factory called before load_model; ignoring." << std::endl;
    return;
  }
  checkpoint_state_ = factory_state_;
  reset_state();
}

// Saves the running state, not the checkpoint, under the same "state_N" names that state_arrays
// reads, so load_state can take the file back.
bool MLXEngine::Impl::save_state(const char* path_c) {
  OnEngineStream on_stream(*this);
  const std::string path = path_c ? path_c : "";
  try {
    std::unordered_map<std::string, mx::array> arrays;
    for (size_t i = 0; i < current_state_.size(); ++i) {
      arrays.insert({"state_" + std::to_string(i), current_state_[i]});
    }
    // Written to exactly this path (the file-name overload would add an ending).
    mx::save_safetensors(std::make_shared<mx::io::FileWriter>(path), std::move(arrays), {});
    return true;
  } catch (const std::exception& e) {
    std::cerr << "[MLXEngine] Failed to save state: " << e.what() << std::endl;
    return false;
  }
}

// Validates count, shapes and dtypes against current_state_ and replaces the checkpoint only after
// everything has passed, so a refused file leaves the old one in use. Before a model is loaded the
// expected count is 0, so a file with state arrays is refused as a mismatch. The running state
// does not change until reset_state.
bool MLXEngine::Impl::load_state(const char* path_c) {
  OnEngineStream on_stream(*this);
  const std::string path = path_c ? path_c : "";
  try {
    auto [arrays, metadata] = mx::load_safetensors(path);
    ArrayList loaded = state_arrays(arrays);
    if (loaded.empty()) {
      std::cerr << "[MLXEngine] Failed to load any state arrays from " << path << std::endl;
      return false;
    }
    if (loaded.size() != current_state_.size()) {
      std::cerr << "[MLXEngine] State count mismatch in " << path << ": file has " << loaded.size()
                << " arrays, model expects " << current_state_.size() << "." << std::endl;
      return false;
    }
    for (size_t i = 0; i < loaded.size(); ++i) {
      const mx::array& want = current_state_[i];
      if (loaded[i].shape() != want.shape()) {
        std::cerr << "[MLXEngine] State[" << i << "] shape mismatch in " << path << ": file has ["
                  << shape_text(loaded[i].shape()) << "], model expects [" << shape_text(want.shape()) << "]."
                  << std::endl;
        return false;
      }
      // The model function takes its inputs in exactly the traced dtypes.
      if (loaded[i].dtype() != want.dtype()) {
        std::ostringstream line;
        line << "[MLXEngine] State[" << i << "] dtype mismatch in " << path << ": file has " << loaded[i].dtype()
             << ", model expects " << want.dtype() << ".";
        std::cerr << line.str() << std::endl;
        return false;
      }
    }
    // Forces the lazy arrays to be read before the exchange, so a read error is caught while the
    // old checkpoint is still in place.
    mx::eval(loaded);
    checkpoint_state_ = std::move(loaded);
    return true;
  } catch (const std::exception& e) {
    std::cerr << "[MLXEngine] Failed to load state: " << e.what() << std::endl;
    return false;
  }
}

// ---- Public operations ----------------------------------------------------------------------

bool MLXEngine::load_model(const char* model_path) { return impl_->load_model(model_path); }

// Waits while another thread holds the engine mutex. The mutex is recursive, so a thread that
// already holds it may call this too.
bool MLXEngine::is_loaded() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->engine_mutex_);
  return impl_->model_fn_.has_value();
}

void MLXEngine::reset_state() { impl_->reset_state(); }

void MLXEngine::reset_to_factory() { impl_->reset_to_factory(); }

bool MLXEngine::save_state(const char* path) { return impl_->save_state(path); }

bool MLXEngine::load_state(const char* path) { return impl_->load_state(path); }

// Goes straight to the note tracker without taking the engine mutex here, unlike is_loaded.
void MLXEngine::set_note_on(int note) { impl_->note_tracker_->noteOn(note); }

void MLXEngine::set_note_off(int note) { impl_->note_tracker_->noteOff(note); }

}  // namespace quillon::core
