/*
 * Recovers the residual quantiser's codewords from a model's bytes and checks each against its
 * stored squared norm. The file loader passes its bytes to the extractor, which verifies the
 * container, walks the first subgraph's operators in order and appends one layer's codewords after
 * another to a local list. Operator order therefore decides level order. The list is moved to the
 * caller only once it is complete.
 */
#include "style/rvq_codebooks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "style/tflite_file.h"
#include "style/tflite_model_generated.h"

namespace quillon::core {

namespace {

namespace tfl = ::tamboril::tflite;
constexpr int32_t kFullyConnected = 9;

// The float data of tensor `index` of the first subgraph when it holds exactly
// `count` FLOAT32 values; null otherwise.
const uint8_t* tensor_floats(const tfl::Model& model, const tfl::SubGraph& subgraph, int32_t index, size_t count) {
  const auto* tensors = subgraph.tensors();
  if (index < 0 || static_cast<uint32_t>(index) >= tensors->size()) return nullptr;
  const tfl::Tensor* tensor = tensors->Get(static_cast<uint32_t>(index));
  if (!tensor || tensor->type() != tfl::TensorType_FLOAT32) return nullptr;
  const auto* buffers = model.buffers();
  if (tensor->buffer() >= buffers->size()) return nullptr;
  const tfl::Buffer* buffer = buffers->Get(tensor->buffer());
  // The exact size matters: the caller copies rows out of the returned pointer with no further
  // bounds check.
  if (!buffer || !buffer->data() || buffer->data()->size() != count * sizeof(float)) {
    return nullptr;
  }
  return buffer->data()->data();
}

}  // namespace

bool extract_rvq_codebooks(const uint8_t* data, size_t size, std::vector<float>* out) {
  out->clear();
  if (!verify_tflite(data, size)) return false;
  const tfl::Model* model = tfl::GetModel(data);
  if (!model->subgraphs() || model->subgraphs()->size() == 0 || !model->operator_codes() || !model->buffers()) {
    return false;
  }
  const tfl::SubGraph* subgraph = model->subgraphs()->Get(0);
  if (!subgraph || !subgraph->operators() || !subgraph->tensors()) return false;

  constexpr size_t kRowFloats = kStyleEmbeddingSize;
  constexpr size_t kLevelFloats = static_cast<size_t>(kRvqCodebookSize) * kRowFloats;
  std::vector<float> books;
  books.reserve(kRvqCodebookFloats);
  std::vector<float> row(kRowFloats);
  std::vector<float> bias(kRvqCodebookSize);

  const auto* codes = model->operator_codes();
  for (const tfl::Operator* op : *subgraph->operators()) {
    if (!op || op->opcode_index() >= codes->size()) return false;
    const tfl::OperatorCode* code = codes->Get(op->opcode_index());
    if (!code) return false;
    // The operator kind may sit in either field, as older files fill only the deprecated one.
    // Taking the larger covers both: 9 and 0 give 9.
    const int32_t builtin =
        std::max<int32_t>(static_cast<int32_t>(code->deprecated_builtin_code()), code->builtin_code());
    if (builtin != kFullyConnected) continue;

    // Input 0 is the layer's activation; the weights and biases follow as inputs 1 and 2.
    if (!op->inputs() || op->inputs()->size() < 3) return false;
    const uint8_t* weights = tensor_floats(*model, *subgraph, op->inputs()->Get(1), kLevelFloats);
    const uint8_t* biases = tensor_floats(*model, *subgraph, op->inputs()->Get(2), kRvqCodebookSize);
    if (!weights || !biases) return false;
    if (books.size() >= kRvqCodebookFloats) return false;  // a thirteenth level

    std::memcpy(bias.data(), biases, bias.size() * sizeof(float));
    for (size_t j = 0; j < static_cast<size_t>(kRvqCodebookSize); ++j) {
      std::memcpy(row.data(), weights + j * kRowFloats * sizeof(float), kRowFloats * sizeof(float));
      double s = 0.0;
      for (float& v : row) {
        // Undoes the factor -2: a stored weight of 0.5 becomes -0.25 and adds 0.0625 to the
        // squared norm.
        v *= -0.5f;
        s += static_cast<double>(v) * static_cast<double>(v);
      }
      const double diff = std::fabs(static_cast<double>(bias[j]) - s);
      // The tolerance is relative: for s = 1 a bias of 1.00005 passes and 1.0002 fails. The floor
      // of 1e-6 keeps it above zero for a null codeword, and the negated test also rejects NaN.
      if (!(diff <= std::max(s, 1e-6) * 1e-4)) return false;
      books.insert(books.end(), row.begin(), row.end());
    }
  }
  // Too few layers fail here; too many were refused inside the loop.
  if (books.size() != kRvqCodebookFloats) return false;
  *out = std::move(books);
  return true;
}

bool load_rvq_codebooks_file(const std::string& path, std::vector<float>* out) {
  out->clear();
  std::vector<uint8_t> bytes;
  if (!read_file_bytes(path, &bytes)) return false;
  return extract_rvq_codebooks(bytes.data(), bytes.size(), out);
}

}  // namespace quillon::core
