// Prefill: drives the generation model's state through known material (audio
// encoded by the codec encoder, a caller's token frames, or silence), one
// forced step per token frame, and checkpoints the result.
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "style/generation_arrays.h"
#include "style/mlx_engine_impl.h"

namespace quillon::core {

namespace mx = mlx::core;

namespace {

// Three entries lead to one loop: audio is encoded to tokens and trimmed, silence is a repeated
// token frame passed on as caller tokens, and caller tokens are wrapped in an array.
// prefill_with_token_array then feeds each step's frame both as the previous frame in the state
// and as the forced row, and takes the returned state as input for the next step. The finished
// state becomes the checkpoint, so reset_state returns to the end of the prefill. A model with a
// known previous_frame slot must be loaded first, and the audio and silence entries also need the
// encoder unless silent tokens are cached.
constexpr int kFrame = 1920;
constexpr int kEncoderFrames = 700;
// 700 * 1920 = 1,344,000 sample pairs, which at 48000 per second is the 28 s below. The product is
// formed as long long to match the pair counts it is compared with.
constexpr long long kEncoderPairs = static_cast<long long>(kEncoderFrames) * kFrame;
constexpr double kEncoderSeconds = 28.0;
// Lowest frame index from which the silent tokens may be taken, see ensure_silent_tokens.
constexpr int kSilentFrameFloor = 25;
constexpr const char* kOptionAVariable = "QUILLON_PREFILL_OPTION_A";

// Lines for standard output or standard error, and the progress function.
void say(const MLXEngine::ProgressFn& progress, const std::string& line) {
  std::cout << line << std::endl;
  if (progress) progress(line);
}

// Returns false so that a failing caller can report and leave in one statement. An empty progress
// function is allowed.
bool fail(const MLXEngine::ProgressFn& progress, const std::string& line) {
  std::cerr << line << std::endl;
  if (progress) progress(line);
  return false;
}

// The first 12 levels of the encoder's codec tokens, [1, T, 12].
mx::array encoder_tokens(const ArrayList& outputs) {
  if (outputs.empty()) throw std::runtime_error("the Sondrel encoder returned no output");
  const mx::array& tokens = outputs[0];
  // The shape is tested before slicing, so an unexpected encoder fails with a clear message. Extra
  // levels are accepted and cut off: [1, 700, 32] becomes [1, 700, 12].
  if (tokens.ndim() != 3 || tokens.shape(0) < 1 || tokens.shape(2) < kRvqDepth) {
    throw std::runtime_error("the Sondrel encoder returned tokens of shape [" + shape_text(tokens.shape()) +
                             "]; expected [1, frames, levels] with at least 12 levels");
  }
  return mx::slice(tokens, {0, 0, 0}, {1, tokens.shape(1), kRvqDepth});
}

// The encoder's input: 28 s of interleaved stereo, the first `pairs` sample
// pairs from the audio, zeros after them.
mx::array encoder_input(const float* audio, long long pairs) {
  // The buffer has full length for any input, so the encoder sees the same shape on each call.
  // Callers must keep pairs at or below kEncoderPairs, as the copy does not check it; a null
  // pointer with 0 pairs gives pure silence.
  std::vector<float> host(static_cast<size_t>(kEncoderPairs) * 2, 0.0f);
  if (audio && pairs > 0) std::copy(audio, audio + pairs * 2, host.begin());
  // The array constructor copies the values, so the host buffer may be destroyed on return.
  return mx::array(host.data(), {1, static_cast<int>(kEncoderPairs), 2}, mx::float32);
}

// Fixed notation with six decimals, so 28.0 reads "28.000000".
std::string seconds_text(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", seconds);
  return buf;
}

}  // namespace

// Replaces the previous-frame array in current_state_ with one frame of kRvqDepth values that
// already carry their level offsets. The slot index must be valid, which prefill_with_token_array
// checks first. Callers must copy the slot into persistent_args_ afterwards, since only the state
// list changes here.
void MLXEngine::Impl::set_previous_frame(const mx::array& flat) {
  mx::array& slot = current_state_[static_cast<size_t>(previous_frame_slot_)];
  // Casting to the slot's own dtype keeps the state in the type the model function was traced
  // with.
  mx::array value = mx::astype(flat, slot.dtype());
  if (slot.ndim() == 4) {
    // In the form [1, N, 1, kRvqDepth] the same frame is repeated in all N rows.
    value = mx::broadcast_to(mx::reshape(value, {1, 1, 1, kRvqDepth}), slot.shape());
  } else {
    value = mx::reshape(value, slot.shape());
  }
  // A buffer of its own: a broadcast view would hold one row for all rows.
  slot = mx::contiguous(value);
}

bool MLXEngine::Impl::load_prefill_model(const char* encoder_path, const char*) {
  OnEngineStream on_stream(*this);
  const std::string path = encoder_path ? encoder_path : "";
  const std::string line = "[MLXEngine] Loading sondrel encoder from: " + path;
  std::cout << line << std::endl;
  add_log(line);
  try {
    // Imported into a local first, so a failed import throws before encoder_fn_ is touched and an
    // encoder loaded earlier stays usable.
    mx::ImportedFunction imported = mx::import_function(path);
    encoder_fn_.emplace(std::move(imported));
    add_log("[MLXEngine] Successfully loaded sondrel encoder.");
    return true;
  } catch (const std::exception& e) {
    log_error(std::string("[MLXEngine] Failed to load prefill models: ") + e.what());
    return false;
  }
}

// count is in sample pairs, so audio holds 2 * count interleaved floats. The trims are in token
// frames of 1920 pairs and are applied to the encoder's output, not to the audio, so the encoder
// still hears the trimmed parts as context.
bool MLXEngine::Impl::prefill_state(const float* audio, int count, int trim_front_frames, int trim_back_frames,
                                    const ProgressFn& progress, std::vector<float>* left, std::vector<float>* right,
                                    bool mask_style) {
  OnEngineStream on_stream(*this);
  if (!encoder_fn_ || !compiled_fn_) {
    return fail(progress, "[MLXEngine] Prefill models or transformer not loaded");
  }
  if (trim_front_frames < 0 || trim_back_frames < 0) {
    return fail(progress, "[MLXEngine] trim_front_frames and trim_back_frames must be non-negative");
  }
  try {
    // Integer division drops an incomplete last frame: 5000 pairs give 2 frames, or 3840 pairs.
    // Audio beyond the encoder's capacity is then cut at the end, which keeps the first 700
    // frames.
    const long long usable = static_cast<long long>(count / kFrame) * kFrame;
    const long long capped = std::min(usable, kEncoderPairs);
    const long long frames = capped / kFrame;
    const long long trims = static_cast<long long>(trim_front_frames) + trim_back_frames;
    // Checked before the costly encoder call. At least one frame must remain, and a zero or
    // negative count is refused here too, before the null test below.
    if (frames <= trims) {
      return fail(progress,
                  "[MLXEngine] Prefill audio (" + std::to_string(frames) + " usable frames after the encoder's " +
                      std::to_string(kEncoderFrames) + "-frame cap) is too short for the requested trim (" +
                      std::to_string(trim_front_frames) + " front + " + std::to_string(trim_back_frames) + " back)");
    }
    if (!audio) return fail(progress, "[MLXEngine] Prefill audio buffer is null");
    if (usable > kEncoderPairs && progress) {
      progress("[MLXEngine] WARNING: input audio is " + seconds_text(static_cast<double>(usable) / 48000.0) +
               " s; truncating to the encoder's " + seconds_text(kEncoderSeconds) + " s capacity.");
    }
    const mx::array input = encoder_input(audio, capped);
    say(progress, "[MLXEngine] Invoking Sondrel encoder (" + std::to_string(frames) + " usable audio frames)...");
    mx::array tokens = encoder_tokens((*encoder_fn_)({input}));
    // The input is padded with silence to full length, so tokens past the real audio have to be
    // left out; the encoder may also return fewer frames than were asked for.
    const long long available = std::min<long long>(frames, tokens.shape(1));
    // With 98 frames available, 10 trimmed in front and 20 at the back, the end is 78 and frames
    // 10 to 77 remain, 68 in all. A back trim larger than what is available gives 0 instead of a
    // negative end, and the next test refuses it.
    const long long end = trim_back_frames > available ? 0 : available - trim_back_frames;
    if (trim_front_frames >= end) {
      return fail(progress, "[MLXEngine] After trimming, no prefill frames remain");
    }
    tokens = mx::slice(tokens, {0, trim_front_frames, 0}, {1, static_cast<int>(end), kRvqDepth});
    // Runs the lazy encoder call here, so its errors appear before the prefill changes any state.
    mx::eval(tokens);
    say(progress, "[MLXEngine] Sondrel encoder done. Trimmed tokens shape: [" + shape_text(tokens.shape()) + "]");
    return prefill_with_token_array(tokens, progress, left, right, mask_style);
  } catch (const std::exception& e) {
    return fail(progress, std::string("[MLXEngine] Failed to prefill state: ") + e.what());
  }
}

// Takes tokens of shape [1, n, kRvqDepth] without level offsets. It may throw, and both callers
// turn that into a reported failure. The checkpoint is replaced only after all steps, so
// reset_state after a failed prefill goes back to the earlier one.
bool MLXEngine::Impl::prefill_with_token_array(const mx::array& tokens, const ProgressFn& progress,
                                               std::vector<float>* left, std::vector<float>* right, bool mask_style) {
  OnEngineStream on_stream(*this);
  if (previous_frame_slot_ < 0 || static_cast<size_t>(previous_frame_slot_) >= current_state_.size()) {
    return fail(progress,
                "[MLXEngine] previous_frame state slot unknown; load_model probably did not find "
                "it.");
  }
  if (tokens.ndim() < 2) throw std::invalid_argument("prefill tokens need a frame dimension");
  const int n = tokens.shape(1);
  if (n < 1) return false;

  // The conditioning is written once and stays fixed for the whole prefill. The lock covers
  // reading tonalis_tokens_, which a re-blend may replace from another thread.
  std::array<int32_t, kConditionCells> cond{};
  {
    std::lock_guard<std::mutex> lock(prompt_mutex_);
    write_style_cells(tonalis_tokens_, mask_style, cond.data());
  }
  std::fill(cond.begin() + kConditionNoteCell, cond.end(), 6);
  // Set after the fill, so that the fill cannot overwrite the drum choice.
  cond[kConditionDrumCell] = drumless_.load() ? 7 : 6;
  write_into(persistent_args_[0], cond.data(), cond.size());
  write_tuning_args();

  std::vector<int32_t> offset_values(kRvqDepth);
  // Gives each level its own stretch of token numbers: level 0 adds 6, level 1 adds 6 +
  // kRvqCodebookSize, and so on. A code of 5 at level 0 becomes 11.
  for (int k = 0; k < kRvqDepth; ++k) offset_values[static_cast<size_t>(k)] = 6 + kRvqCodebookSize * k;
  const mx::array level_offsets = owned_array(offset_values.data(), {1, 1, kRvqDepth});
  auto flat_frame = [&](int t) {
    return mx::add(mx::astype(mx::slice(tokens, {0, t, 0}, {1, t + 1, kRvqDepth}), mx::int32), level_offsets);
  };

  say(progress, "[MLXEngine] Starting prefill loop for " + std::to_string(n) + " token frames");
  // Only the presence of the variable counts, so setting it to "0" also turns the option on.
  const bool option_a = std::getenv(kOptionAVariable) != nullptr;
  // Normally the last frame is not run through the model but only stored as the previous frame
  // after the loop. A single frame therefore means no model call, yet the state is still
  // checkpointed. With the option set the last frame is run as well.
  const int steps = option_a ? n : n - 1;
  const size_t offset = state_arg_offset();
  const size_t forced_position = offset - 1;
  // Audio is gathered only if both channel vectors are given, and it is appended to whatever they
  // already hold.
  const bool collect = left && right;
  std::vector<float> frame_left(kFrame), frame_right(kFrame);
  for (int t = 0; t < steps; ++t) {
    const mx::array flat = flat_frame(t);
    // Must come before the state is copied into the arguments, or the step would run with the
    // previous frame left by the last output.
    set_previous_frame(flat);
    for (size_t i = 0; i < current_state_.size(); ++i) persistent_args_[offset + i] = current_state_[i];
    // The forced row is placed in a copy of the list, so persistent_args_ keeps its resting -1 row
    // for calls outside the prefill.
    ArrayList call_args = persistent_args_;
    call_args[forced_position] = mx::reshape(flat, {1, kRvqDepth});
    ArrayList outs = compiled_fn_(call_args);
    mx::eval(outs);
    // Tested before outs[0] is read and before the state is replaced, so a wrong count cannot
    // change the length of current_state_.
    if (outs.size() != 1 + current_state_.size()) {
      throw std::runtime_error("the model function returned " + std::to_string(outs.size()) + " outputs; expected " +
                               std::to_string(1 + current_state_.size()));
    }
    if (collect && read_frame_audio(outs[0], frame_left.data(), frame_right.data())) {
      left->insert(left->end(), frame_left.begin(), frame_left.end());
      right->insert(right->end(), frame_right.begin(), frame_right.end());
    }
    // Reports on every tenth step and on the last. With 249 steps, step index 10 gives 11 * 100 /
    // 249 = 4 and index 248 gives 100.
    if (progress && (t % 10 == 0 || t == steps - 1)) {
      const unsigned percent = static_cast<unsigned>(t + 1) * 100u / static_cast<unsigned>(steps);
      progress("[PROGRESS] " + std::to_string(percent));
    }
    // Output 0 is audio; the rest are the new state arrays in input order, ready for the next
    // step.
    current_state_.assign(outs.begin() + 1, outs.end());
  }
  // The last frame becomes the previous frame that the next generated frame continues.
  set_previous_frame(flat_frame(n - 1));
  // The loop refreshed the arguments before its last call, so they still hold that call's input
  // state and need the final one.
  for (size_t i = 0; i < current_state_.size(); ++i) persistent_args_[offset + i] = current_state_[i];
  mx::eval(persistent_args_);
  // From here reset_state restarts right after the prefilled material. factory_state_ is
  // untouched, so reset_to_factory still leads back to the state loaded with the model.
  checkpoint_state_ = current_state_;
  mx::eval(checkpoint_state_);
  say(progress, "[MLXEngine] Prefill complete (checkpointed). Processed " + std::to_string(n) + " token frames.");
  return true;
}

// codes holds count * kRvqDepth values, frame after frame with the levels of a frame side by side,
// and without the level offsets, which are added later.
bool MLXEngine::Impl::prefill_state_from_tokens(const int* codes, int count, const ProgressFn& progress,
                                                std::vector<float>* left, std::vector<float>* right, bool mask_style) {
  OnEngineStream on_stream(*this);
  if (!compiled_fn_) return fail(progress, "[MLXEngine] Transformer not loaded");
  if (count < 1) return fail(progress, "[MLXEngine] num_frames must be positive");
  if (!codes) return fail(progress, "[MLXEngine] Prefill tokens buffer is null");
  try {
    const mx::array tokens = mx::array(codes, {1, count, kRvqDepth}, mx::int32);
    return prefill_with_token_array(tokens, progress, left, right, mask_style);
  } catch (const std::exception& e) {
    return fail(progress, std::string("[MLXEngine] Failed to prefill from tokens: ") + e.what());
  }
}

// Encodes a full buffer of silence once and keeps a single frame of it; later calls copy the
// cached frame and do not need the encoder.
bool MLXEngine::Impl::ensure_silent_tokens(std::vector<int>& out, const ProgressFn& progress) {
  OnEngineStream on_stream(*this);
  if (silent_tokens_cached_) {
    out = silent_tokens_;
    return true;
  }
  if (!encoder_fn_) {
    return fail(progress,
                "[MLXEngine] Cannot compute silent tokens: Sondrel encoder not loaded (call "
                "load_prefill_model first).");
  }
  try {
    const mx::array tokens = encoder_tokens((*encoder_fn_)({encoder_input(nullptr, 0)}));
    const int frames = tokens.shape(1);
    // Takes the middle frame, but not before index 25: 700 frames give 350, and 40 frames give 25
    // instead of 20. With 25 frames or fewer the index would lie past the end, so the call fails.
    const int index = std::max(frames / 2, kSilentFrameFloor);
    if (index >= frames) {
      throw std::runtime_error("the Sondrel encoder returned " + std::to_string(frames) +
                               " frames for silence; at least " + std::to_string(kSilentFrameFloor + 1) +
                               " are needed");
    }
    const mx::array frame =
        host_readable(mx::astype(mx::slice(tokens, {0, index, 0}, {1, index + 1, kRvqDepth}), mx::int32));
    const int32_t* v = frame.data<int32_t>();
    silent_tokens_.assign(v, v + kRvqDepth);
    // Set after the values have been stored, so an exception on the way leaves the cache unmarked
    // and the next call tries again.
    silent_tokens_cached_ = true;
    out = silent_tokens_;
    if (progress) {
      std::string line = "[MLXEngine] Cached silent tokens: [";
      for (int k = 0; k < kRvqDepth; ++k) {
        if (k > 0) line += ", ";
        line += std::to_string(silent_tokens_[static_cast<size_t>(k)]);
      }
      progress(line + "]");
    }
    return true;
  } catch (const std::exception& e) {
    return fail(progress, std::string("[MLXEngine] Failed to compute silent tokens: ") + e.what());
  }
}

// Repeats the cached silent frame and passes it on as caller tokens, so the result is checkpointed
// like any other prefill. With reset_first the prefill starts from the checkpoint, otherwise it
// continues from the running state.
bool MLXEngine::Impl::prefill_silence(int frames, bool reset_first, const ProgressFn& progress,
                                      std::vector<float>* left, std::vector<float>* right) {
  OnEngineStream on_stream(*this);
  if (!compiled_fn_) return fail(progress, "[MLXEngine] Transformer not loaded");
  if (frames < 1) return fail(progress, "[MLXEngine] duration_frames must be positive");
  // The published style tokens stay as they are: the prefill masks the style
  // cells itself, and a prompt result published meanwhile is not lost.
  if (reset_first) reset_state();
  std::vector<int> silent;
  // Runs after the optional reset, so if no silent tokens can be had the state has already been
  // reset.
  if (!ensure_silent_tokens(silent, progress)) return false;
  std::vector<int> codes;
  codes.reserve(static_cast<size_t>(frames) * kRvqDepth);
  // One copy of the 12 codes per frame, so 25 frames give 300 codes.
  for (int f = 0; f < frames; ++f) codes.insert(codes.end(), silent.begin(), silent.end());
  say(progress, "[MLXEngine] Silent prefill: feeding " + std::to_string(frames) + " frames of cached silent tokens.");
  return prefill_state_from_tokens(codes.data(), frames, progress, left, right, true);
}

// ---- Public operations ----------------------------------------------------------------------

bool MLXEngine::load_prefill_model(const char* encoder_path, const char* unused_path) {
  return impl_->load_prefill_model(encoder_path, unused_path);
}

// The call is synchronous: progress runs on the calling thread while the engine stream scope is
// still open, so a slow callback lengthens the prefill.
bool MLXEngine::prefill_state(const float* samples, int count, int trim_front, int trim_back, ProgressFn progress,
                              std::vector<float>* left, std::vector<float>* right, bool mask_style) {
  return impl_->prefill_state(samples, count, trim_front, trim_back, progress, left, right, mask_style);
}

bool MLXEngine::prefill_state_from_tokens(const int* tokens, int count, ProgressFn progress, std::vector<float>* left,
                                          std::vector<float>* right, bool mask_style) {
  return impl_->prefill_state_from_tokens(tokens, count, progress, left, right, mask_style);
}

bool MLXEngine::prefill_silence(int frames, bool reset_first, ProgressFn progress, std::vector<float>* left,
                                std::vector<float>* right) {
  return impl_->prefill_silence(frames, reset_first, progress, left, right);
}

}  // namespace quillon::core
