#pragma once
// Synthetic stand-ins (not trained models) for the style engine's generation
// path: an "echo" generation model whose audio output reproduces its inputs
// cell by cell, a codec encoder for prefill, and PCA files. All are written
// through the array framework's own export path and safetensors writer.

#include <mlx/mlx.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace tamboril::fixtures {

inline constexpr int kGenFrame = 1920;
inline constexpr int kCondCells = 141;

// Offsets of the echo model's left channel (the right channel is its negation).
namespace echo {
inline constexpr int kCond = 0;         // 141 condition cells
inline constexpr int kNegative1 = 141;  // 141 cells, or -1 when the model has no negative 1
inline constexpr int kNegative2 = 282;  // 141 cells, or -1 when the model has no negative 2
inline constexpr int kForced = 423;     // 12 forced-token cells
inline constexpr int kTemperature = 435;
inline constexpr int kTopK = 436;
inline constexpr int kCfgStyle = 437;
inline constexpr int kCfgNotes = 438;
inline constexpr int kCfgDrums = 439;
inline constexpr int kCounter = 440;  // the frame counter state as it came in
inline constexpr int kKeys = 441;     // the key arrays' values, flattened, 32 places
inline constexpr int kKeyPlaces = 32;
inline constexpr int kPrevious = 473;  // the previous_frame state as it came in, 48 places
inline constexpr int kPreviousPlaces = 48;
}  // namespace echo

enum class EchoAudio { Float32, Int16, Int32 };

struct EchoParams {
  int num_negatives = 2;
  // Rows B of the previous_frame state [1,B,1,12]; 0 gives the [1,1,12] form.
  int previous_rows = 1;
  bool has_previous_frame = true;
  // One uint32 array per entry, each of this shape (last dimension 2).
  std::vector<std::vector<int>> key_shapes = {{3, 2}};
  EchoAudio audio = EchoAudio::Float32;
  // Values per channel of the audio output; anything but 1920 is a broken model.
  int audio_samples = kGenFrame;
  // A row of the new previous_frame whose level 5 is one higher than row 0's.
  int diverging_row = -1;
  // Drop the last state output (a broken model).
  bool missing_state_output = false;
};

// The echo model. State, in order: state_0 a frame counter (1,1) float32,
// then the key arrays, then previous_frame (int32). Audio (1,2,n): the left
// channel holds the inputs at the offsets above, the right channel their
// negation; Int16 rounds the values, Int32 casts them. New state: counter + 1,
// keys unchanged, and previous_frame := the forced row (broadcast to every
// row) when its first cell is not -1, else the flat tokens of the codes
// (counter + k) mod 1024, level k = 0..11.
std::vector<mlx::core::array> echo_model(const EchoParams& params, const std::vector<mlx::core::array>& in);
std::vector<mlx::core::array> echo_initial_state(const EchoParams& params);
std::vector<mlx::core::array> echo_example_inputs(const EchoParams& params);
void export_echo(const EchoParams& params, const std::string& mlxfn_path);

// The codec encoder: input (1,1344000,2) float32, output int32 (1,frames,14):
// per 1,920-pair frame f, level 0 = round(1000 x mean of the left samples)
// and level 1 the same of the right, clipped to 0..1023; level 2 = f mod
// 1024; level k >= 3 = (level 0 + k) mod 1024. `frames` below 700 gives the
// first frames only (a broken encoder for silence).
void export_codec_encoder(const std::string& mlxfn_path, int frames = 700);

using Metadata = std::unordered_map<std::string, std::string>;
using NamedArrays = std::unordered_map<std::string, mlx::core::array>;

// Writes the arrays as "state_<name>" (names default to 0, 1, ...).
void save_states(const std::string& path, const std::vector<mlx::core::array>& state, const Metadata& metadata,
                 const std::vector<int>& names = {});

// The PCA test file: component_0 (768 values, 1 at index 0), component_1
// (800 values, 1 at index 1), component_3, explained_variance, a 768-value
// centroid "Jazz" (cos ramp), a 512-value "lofi" and a zero "Silence".
NamedArrays pca_basic_arrays();

}  // namespace tamboril::fixtures
