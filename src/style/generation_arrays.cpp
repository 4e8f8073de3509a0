/*
 * Copies values between plain buffers and MLX arrays. On the way in, write_values reuses the
 * array's memory when nothing else can see it and otherwise puts a new array in its place. On the
 * way out, host_readable evaluates the lazy array and makes it contiguous before read_frame_audio
 * touches its data pointer.
 */
#include "style/generation_arrays.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <cstring>
#include <stdexcept>

namespace quillon::core {

namespace mx = mlx::core;

namespace {

// Samples per channel in one frame; a model output holds twice as many.
constexpr size_t kFrameSamples = 1920;

template <typename T>
bool write_values(mx::array& slot, const T* values, size_t count, mx::Dtype dtype) {
  // The buffer may be written only when no other array can see it: the
  // array handle is ours alone, as is its buffer.
  if (slot.is_available() && slot.dtype() == dtype && slot.size() == count && slot.flags().row_contiguous &&
      slot.is_donatable()) {
    std::memcpy(slot.data<T>(), values, count * sizeof(T));
    return true;
  }
  if (slot.size() != count) throw std::logic_error("input array size changed");
  // Other holders of the old buffer keep their values, since only this handle moves to the new
  // array.
  slot = mx::array(values, slot.shape(), dtype);
  return false;
}

}  // namespace

mx::array owned_array(const int32_t* values, const mx::Shape& shape) { return mx::array(values, shape, mx::int32); }

mx::array owned_array(const float* values, const mx::Shape& shape) { return mx::array(values, shape, mx::float32); }

bool write_into(mx::array& slot, const int32_t* values, size_t count) {
  return write_values(slot, values, count, mx::int32);
}

bool write_into(mx::array& slot, const float* values, size_t count) {
  return write_values(slot, values, count, mx::float32);
}

mx::array host_readable(const mx::array& a) {
  mx::array r = a;
  mx::eval(r);
  // A transposed or sliced array can have gaps or another order in memory. The contiguous copy is
  // lazy too, hence the second eval.
  if (!r.flags().row_contiguous) {
    r = mx::contiguous(r);
    mx::eval(r);
  }
  return r;
}

bool read_frame_audio(const mx::array& audio, float* left, float* right) {
  if (audio.dtype() != mx::int16 && audio.dtype() != mx::float32) return false;
  if (audio.size() != 2 * kFrameSamples) {
    throw std::runtime_error("the model's audio output has " + std::to_string(audio.size()) + " values; expected " +
                             std::to_string(2 * kFrameSamples));
  }
  const mx::array a = host_readable(audio);
  if (a.dtype() == mx::int16) {
    const int16_t* v = a.data<int16_t>();
    for (size_t i = 0; i < kFrameSamples; ++i) {
      // Maps int16 to -1 up to just below 1: 16384 becomes 0.5 and -32768 becomes -1.
      left[i] = static_cast<float>(v[i]) / 32768.0f;
      right[i] = static_cast<float>(v[kFrameSamples + i]) / 32768.0f;
    }
  } else {
    const float* v = a.data<float>();
    std::memcpy(left, v, kFrameSamples * sizeof(float));
    std::memcpy(right, v + kFrameSamples, kFrameSamples * sizeof(float));
  }
  return true;
}

std::string shape_text(const mx::Shape& shape) {
  std::string out;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out;
}

}  // namespace quillon::core
