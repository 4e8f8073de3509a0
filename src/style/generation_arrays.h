// Moving values between host memory and the generation model's arrays: the
// input arrays the engine writes in place every frame, and the outputs it
// reads back (whatever their strides).
#pragma once

#include <mlx/array.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillon::core {

// A new int32 or float32 array of `shape` with its own copy of `values`.
mlx::core::array owned_array(const int32_t* values, const mlx::core::Shape& shape);
mlx::core::array owned_array(const float* values, const mlx::core::Shape& shape);

// Writes `count` values into the memory of `slot` when that array is
// evaluated, of the values' type and size, row-contiguous, and alone in
// holding its buffer; otherwise puts a new array of the same shape with the
// values in its place. True when written in place.
bool write_into(mlx::core::array& slot, const int32_t* values, size_t count);
bool write_into(mlx::core::array& slot, const float* values, size_t count);

// The array evaluated and row-contiguous, so that its data pointer covers
// all of its elements in order.
mlx::core::array host_readable(const mlx::core::array& a);

// One frame of model audio (1,920 left values, then 1,920 right) into the
// two buffers: int16 scaled by 1/32,768, float32 as it is. False, with
// nothing written, for any other dtype. Throws when the output is not
// 3,840 values.
bool read_frame_audio(const mlx::core::array& audio, float* left, float* right);

// "d0, d1, ..." of a shape.
std::string shape_text(const mlx::core::Shape& shape);

}  // namespace quillon::core
