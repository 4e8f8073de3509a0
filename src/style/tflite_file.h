// Reading and checking .tflite files before anything trusts their contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillon::core {

// Reads the whole file as raw bytes; false when it cannot be opened or read.
bool read_file_bytes(const std::string& path, std::vector<uint8_t>* out);

// The model header and FlatBuffers verification: more than 11 bytes, "TFL3" at
// bytes 4..7, a root offset in [1, size-1], then the verifier with a nesting
// limit of 64, at most 1,000,000 tables, alignment checks and a size limit of
// 2,147,483,647 bytes.
bool verify_tflite(const uint8_t* data, size_t size);

// verify_tflite, then the cross references the runtime follows without
// checking: operator-code, tensor and buffer indices in range, constant data
// exactly as large as its tensor's shape and type say, signature entries that
// name existing tensors.
bool check_tflite_for_runtime(const uint8_t* data, size_t size);

}  // namespace quillon::core
