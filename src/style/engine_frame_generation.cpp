// One frame of the generation model: the condition frame from the style
// tokens and the MIDI notes, the tuning values and guidance negatives written
// into the prepared inputs, the model call, the audio, the new state and the
// tokens of the frame.
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>

#include "style/generation_arrays.h"
#include "style/mlx_engine_impl.h"

namespace quillon::core {

namespace mx = mlx::core;

namespace {

constexpr int kNotes = 128;
constexpr int kStyleCells = 12;
// Of the 12 style cells only the first 6 can carry a token; the other 6 stay masked.
constexpr int kCodedStyleCells = 6;

}  // namespace

// Off is 0 in both modes. In onset mode 1 a held note gives 1 and any other sounding state gives
// 2; in other modes every sounding note gives 3, so an onset cannot be told from a held note.
int MLXEngine::Impl::calculate_token(NoteState state, int onset_mode) {
  if (state == NoteState::Off) return 0;
  if (onset_mode == 1) return state == NoteState::Held ? 1 : 2;
  return 3;
}

void MLXEngine::Impl::write_style_cells(const std::vector<int>& tokens, bool mask_style, int32_t* cells) {
  // Masking all cells first covers a short token list, negative codes and the cells past the
  // sixth. A code of 0 is then written as 7 and a code of 100 as 107.
  for (int k = 0; k < kStyleCells; ++k) cells[k] = kMaskedCell;
  if (mask_style) return;
  for (int k = 0; k < kCodedStyleCells && k < static_cast<int>(tokens.size()); ++k) {
    const int code = tokens[static_cast<size_t>(k)];
    if (code >= 0) cells[k] = code + 7;
  }
}

// Fills the note cells and the drum cell, leaving the style cells alone. Masked means that the
// model is told nothing about a note, which differs from telling it that the note is off. With a
// width of 2 and only note 60 sounding, notes 58 to 62 are told and the rest stay masked; a
// negative width tells just the sounding notes.
void MLXEngine::Impl::populate_condition_tokens(int32_t* cells) {
  const int w = unmask_width_.load();
  const int onset_mode = onset_mode_.load();
  int32_t* notes = cells + kConditionNoteCell;
  // Two notes are at most 127 apart, so from that width on nothing is masked. The other branch
  // then tells every note, even when none is sounding.
  if (w < 127) {
    std::array<NoteState, kNotes> state{};
    std::array<int, kNotes> active{};
    int count = 0;
    for (int n = 0; n < kNotes; ++n) {
      notes[n] = kMaskedCell;
      // The call also updates the tracker, so each note is asked once per frame and its state kept
      // for the later pass.
      state[static_cast<size_t>(n)] = note_tracker_->evaluateAndUpdate(n);
      if (state[static_cast<size_t>(n)] != NoteState::Off) active[static_cast<size_t>(count++)] = n;
    }
    // The notes within the width of a sounding note are told as off (a
    // negative width has no window)...
    for (int a = 0; a < count && w >= 0; ++a) {
      const int e = active[static_cast<size_t>(a)];
      const int from = std::max(e - w, 0);
      const int to = std::min(e + w, kNotes - 1);
      for (int n = from; n <= to; ++n) notes[n] = kCellOffset;
    }
    // ...and the sounding notes themselves as what they are.
    for (int a = 0; a < count; ++a) {
      // This needs its own pass after all windows are written. With notes 60 and 61 and a width of
      // 2, the window of 61 covers 59 to 63 and would turn 60 back to off.
      const int e = active[static_cast<size_t>(a)];
      notes[e] = kCellOffset + calculate_token(state[static_cast<size_t>(e)], onset_mode);
    }
  } else {
    for (int n = 0; n < kNotes; ++n) {
      notes[n] = kCellOffset + calculate_token(note_tracker_->evaluateAndUpdate(n), onset_mode);
    }
  }
  cells[kConditionDrumCell] = drumless_.load() ? kCellOffset : kMaskedCell;
}

void MLXEngine::Impl::write_tuning_args() {
  const float temperature = gen_temperature_.load();
  const int32_t top_k = gen_top_k_.load();
  const float cfg_style = gen_cfg_tonalis_.load();
  const float cfg_notes = gen_cfg_notes_.load();
  const float cfg_drums = gen_cfg_drums_.load();
  // The argument positions are fixed: 0 is the condition, 1 to 5 are these values, and 6 and 7 are
  // the negatives when present. The &= does not short-circuit, so each value is written even after
  // an earlier write was not in place.
  bool in_place = write_into(persistent_args_[1], &temperature, 1);
  in_place &= write_into(persistent_args_[2], &top_k, 1);
  in_place &= write_into(persistent_args_[3], &cfg_style, 1);
  in_place &= write_into(persistent_args_[4], &cfg_notes, 1);
  in_place &= write_into(persistent_args_[5], &cfg_drums, 1);
  if (!in_place) ++rebuilt_input_frames_;
}

// Returns false, with nothing written, when the model or its inputs are not ready or an audio
// pointer is null. tokens may be null when the caller does not want them. The new state replaces
// current_state_, so each call continues from the frame before.
bool MLXEngine::Impl::generate_frame(float* left, float* right, int* tokens) {
  OnEngineStream on_stream(*this);
  if (!model_fn_ || !compiled_fn_) return false;
  const auto t0 = std::chrono::steady_clock::now();
  if (!args_ready_ || persistent_args_.empty()) return false;
  if (!left || !right) return false;

  std::vector<int> style;
  {
    std::lock_guard<std::mutex> lock(prompt_mutex_);
    // Copied so that the mutex is not held during the model call.
    style = tonalis_tokens_;
  }
  std::array<int32_t, kConditionCells> cond{};
  write_style_cells(style, false, cond.data());
  populate_condition_tokens(cond.data());
  bool in_place = write_into(persistent_args_[0], cond.data(), cond.size());
  write_tuning_args();

  const int negatives = cfg_negative_inputs_;
  if (negatives >= 1) {
    std::array<int32_t, kConditionCells> no_style = cond;
    // Same notes and drum cell as the condition, with only the style masked, so the two inputs
    // differ in nothing but the style.
    std::fill(no_style.begin(), no_style.begin() + kStyleCells, kMaskedCell);
    in_place &= write_into(persistent_args_[6], no_style.data(), no_style.size());
  }
  if (negatives >= 2) {
    std::array<int32_t, kConditionCells> no_notes = cond;
    // The end of the range is exclusive, so the drum cell keeps its value, as do the style cells.
    std::fill(no_notes.begin() + kConditionNoteCell, no_notes.begin() + kConditionDrumCell, kMaskedCell);
    in_place &= write_into(persistent_args_[7], no_notes.data(), no_notes.size());
  }
  if (!in_place) ++rebuilt_input_frames_;

  const size_t offset = state_arg_offset();
  // The state arrays follow the fixed inputs and must keep the order in which the model returned
  // them.
  for (size_t i = 0; i < current_state_.size(); ++i) persistent_args_[offset + i] = current_state_[i];
  mx::eval(persistent_args_);
  ArrayList outs = compiled_fn_(persistent_args_);
  // MLX is lazy: this is where the model's work is completed, so it falls inside the measured
  // time.
  mx::eval(outs);
  // Output 0 is the audio and the rest is the state, one array for each one passed in. The check
  // comes before current_state_ is replaced, so a wrong count throws with the previous state
  // intact.
  if (outs.size() != 1 + current_state_.size()) {
    throw std::runtime_error("the model function returned " + std::to_string(outs.size()) + " outputs; expected " +
                             std::to_string(1 + current_state_.size()));
  }
  // Unreadable audio becomes a silent frame; the state still advances and the call still returns
  // true.
  if (!read_frame_audio(outs[0], left, right)) {
    std::fill(left, left + kGenerationFrameSamples, 0.0f);
    std::fill(right, right + kGenerationFrameSamples, 0.0f);
  }
  current_state_.assign(outs.begin() + 1, outs.end());

  if (tokens && previous_frame_slot_ >= 0 && static_cast<size_t>(previous_frame_slot_) < current_state_.size()) {
    const mx::array prev =
        host_readable(mx::astype(current_state_[static_cast<size_t>(previous_frame_slot_)], mx::int32));
    // v points into the buffer of prev, which must outlive the reads below.
    const int32_t* v = prev.data<int32_t>();
    const int rows = prev.ndim() == 4 ? prev.shape(1) : 1;
    // Ensures that the row comparison and the token loop stay within the buffer. If it fails,
    // tokens is left untouched.
    if (prev.size() >= static_cast<size_t>(kRvqDepth) * static_cast<size_t>(rows)) {
      bool warned = false;
      for (int b = 1; b < rows && !warned; ++b) {
        for (int k = 0; k < kRvqDepth; ++k) {
          const int32_t got = v[b * kRvqDepth + k];
          if (got == v[k]) continue;
          std::cerr << "[MLXEngine] WARNING: CFG-broadcast assumption violated in tokens_out — CFG "
                       "slice "
                    << b << " codebook " << k << " differs from slice 0 (got " << got << " vs " << v[k] << ")."
                    << std::endl;
          // Ends both loops, so a frame gives at most one warning; the tokens are taken from row 0
          // regardless.
          warned = true;
          break;
        }
      }
      // Undoes an offset of 6 plus one codebook size per level: at k = 0 a stored 106 gives 100,
      // while at k = 2 two codebook sizes are taken off as well.
      for (int k = 0; k < kRvqDepth; ++k) tokens[k] = v[k] - 6 - kRvqCodebookSize * k;
    }
  }

  const auto elapsed = std::chrono::steady_clock::now() - t0;
  const float ms = static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e6f;
  last_metrics_.total_ms = ms;
  last_metrics_.model_ms = ms;
  return true;
}

// ---- Public operations ----------------------------------------------------------------------

bool MLXEngine::generate_frame(float* left, float* right, int* tokens) {
  return impl_->generate_frame(left, right, tokens);
}

}  // namespace quillon::core
