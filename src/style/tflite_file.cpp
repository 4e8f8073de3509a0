/*
 * Reads a model file into memory and decides whether its bytes may go to the runtime. The check
 * has two stages: the FlatBuffers verifier confirms that the tables and vectors lie within the
 * buffer, then a walk over the model confirms that the indices stored in them point at existing
 * tensors, buffers, operator codes and subgraphs. The walk uses the generated accessors, which
 * follow stored offsets, so it must not start before the first stage has passed.
 */
#include "style/tflite_file.h"

#include <cstring>
#include <fstream>

#include "style/tflite_model_generated.h"

namespace quillon::core {

bool read_file_bytes(const std::string& path, std::vector<uint8_t>* out) {
  out->clear();
  // Opening at the end lets tellg report the size, so the vector is sized once before the read. An
  // empty file succeeds with an empty vector and is turned down later by verify_tflite.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return false;
  const std::streamoff size = f.tellg();
  if (size < 0) return false;
  f.seekg(0);
  out->resize(static_cast<size_t>(size));
  if (size > 0 && !f.read(reinterpret_cast<char*>(out->data()), size)) {
    out->clear();
    return false;
  }
  return true;
}

bool verify_tflite(const uint8_t* data, size_t size) {
  constexpr size_t kMaxSize = 2147483647u;
  // The lower bound guarantees that the root offset in bytes 0 to 3 and the identifier in bytes 4
  // to 7 can be read.
  if (!data || size <= 11 || size >= kMaxSize) return false;
  if (std::memcmp(data + 4, "TFL3", 4) != 0) return false;
  int32_t root = 0;
  std::memcpy(&root, data, 4);  // little-endian host
  if (root < 1 || static_cast<size_t>(root) > size - 1) return false;
  flatbuffers::Verifier::Options options;
  options.max_depth = 64;
  options.max_tables = 1000000;
  options.check_alignment = true;
  flatbuffers::Verifier verifier(data, size, options);
  return tamboril::tflite::VerifyModelBuffer(verifier);
}

namespace {

namespace tfl = ::tamboril::tflite;

// Bytes per element of the tensor types the check knows; 0 for others.
size_t element_bytes(tfl::TensorType type) {
  switch (type) {
    case tfl::TensorType_FLOAT32:
    case tfl::TensorType_INT32:
      return 4;
    case tfl::TensorType_FLOAT16:
      return 2;
    case tfl::TensorType_UINT8:
      return 1;
    case tfl::TensorType_INT64:
      return 8;
    // An unlisted type such as INT8 can pass tensor_ok only when its buffer carries no data.
    default:
      return 0;
  }
}

bool index_ok(int32_t index, size_t count, bool optional) {
  // An operator marks an omitted optional input with -1.
  if (index == -1 && optional) return true;
  return index >= 0 && static_cast<size_t>(index) < count;
}

template <typename Vec>
bool indices_ok(const Vec* v, size_t count, bool optional) {
  if (!v) return true;
  for (int32_t index : *v) {
    if (!index_ok(index, count, optional)) return false;
  }
  return true;
}

bool tensor_ok(const tfl::Tensor* t, const tfl::Model& model) {
  if (!t) return false;
  const size_t buffers = model.buffers() ? model.buffers()->size() : 0;
  // Index 0 is accepted even without a buffer table; the lookup below is then skipped.
  if (t->buffer() != 0 && t->buffer() >= buffers) return false;
  uint64_t count = 1;
  if (t->shape()) {
    for (int32_t d : *t->shape()) {
      if (d < 0) return false;
      count *= static_cast<uint64_t>(d);
      if (count > (1ull << 40)) return false;
    }
  }
  if (t->buffer() < buffers) {
    const tfl::Buffer* b = model.buffers()->Get(t->buffer());
    if (!b) return false;
    const size_t data = b->data() ? b->data()->size() : 0;
    const size_t elem = element_bytes(t->type());
    // Stored data must fill the shape exactly: a FLOAT32 tensor of shape {2, 3} needs 24 bytes,
    // and 20 are refused.
    if (data > 0 && (elem == 0 || data != count * elem)) return false;
    if (data == 0 && (b->offset() != 0 || b->size() != 0)) return false;  // data outside the file
  }
  return true;
}

}  // namespace

bool check_tflite_for_runtime(const uint8_t* data, size_t size) {
  if (!verify_tflite(data, size)) return false;
  const tfl::Model* model = tfl::GetModel(data);
  if (!model->subgraphs() || model->subgraphs()->size() == 0) return false;
  const size_t codes = model->operator_codes() ? model->operator_codes()->size() : 0;
  for (const tfl::SubGraph* sg : *model->subgraphs()) {
    if (!sg) return false;
    const size_t tensors = sg->tensors() ? sg->tensors()->size() : 0;
    if (sg->tensors()) {
      for (const tfl::Tensor* t : *sg->tensors()) {
        if (!tensor_ok(t, *model)) return false;
      }
    }
    if (!indices_ok(sg->inputs(), tensors, false) || !indices_ok(sg->outputs(), tensors, false)) {
      return false;
    }
    if (sg->operators()) {
      for (const tfl::Operator* op : *sg->operators()) {
        if (!op || op->opcode_index() >= codes) return false;
        if (!indices_ok(op->inputs(), tensors, true) || !indices_ok(op->outputs(), tensors, false) ||
            !indices_ok(op->intermediates(), tensors, false)) {
          return false;
        }
      }
    }
  }
  // Signatures are optional here. The subgraph index is tested before the lookup, and the loop
  // above has already ruled out null subgraphs, so sg can be used directly.
  if (model->signature_defs()) {
    for (const tfl::SignatureDef* sig : *model->signature_defs()) {
      if (!sig || sig->subgraph_index() >= model->subgraphs()->size()) return false;
      const tfl::SubGraph* sg = model->subgraphs()->Get(sig->subgraph_index());
      const size_t tensors = sg->tensors() ? sg->tensors()->size() : 0;
      for (const auto* maps : {sig->inputs(), sig->outputs()}) {
        if (!maps) continue;
        for (const tfl::TensorMap* m : *maps) {
          if (!m || m->tensor_index() >= tensors) return false;
        }
      }
    }
  }
  return true;
}

}  // namespace quillon::core
