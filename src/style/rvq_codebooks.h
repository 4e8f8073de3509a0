// Extraction of the residual quantiser's codebooks from the quantizer model:
// each of the 12 FULLY_CONNECTED layers holds -2 x the codewords as weights and
// their squared norms as biases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillon::core {

inline constexpr int kRvqDepth = 12;
inline constexpr int kRvqCodebookSize = 1024;
inline constexpr int kStyleEmbeddingSize = 768;
inline constexpr size_t kRvqCodebookFloats = static_cast<size_t>(kRvqDepth) * kRvqCodebookSize * kStyleEmbeddingSize;

// Extracts from a model held in memory. On success `out` holds exactly
// 12 x 1024 x 768 floats, level-major; on failure it is left empty.
bool extract_rvq_codebooks(const uint8_t* data, size_t size, std::vector<float>* out);

// Reads `path` whole and extracts from its bytes.
bool load_rvq_codebooks_file(const std::string& path, std::vector<float>* out);

}  // namespace quillon::core
