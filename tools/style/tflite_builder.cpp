/*
 * Collects a model's tensors, constant data, operators and signatures in plain vectors, and
 * serialises them into one FlatBuffer only in finish(). Buffers, tensors and operator codes are
 * known by their position in those vectors, which the add calls hand back and later calls pass in,
 * so entries are appended and never moved. Operator options are held as callbacks, because an
 * options table can only be created inside the builder that finish() owns. Indices and sizes are
 * written as given, so deliberately malformed models can be produced too.
 */
#include "style/tflite_builder.h"

#include <algorithm>
#include <cstring>

#include "style/tflite_model_generated.h"

namespace tamboril::fixtures {

namespace fb = ::flatbuffers;
namespace tfl = ::tamboril::tflite;

// Reserves index 0 for the empty buffer; add_tensor stores 0 to mean "no data", and finish() tests
// for it.
TfliteBuilder::TfliteBuilder() { buffers_.emplace_back(); }

uint32_t TfliteBuilder::add_buffer(const void* data, size_t bytes) {
  const auto* p = static_cast<const uint8_t*>(data);
  buffers_.emplace_back(p, p + bytes);
  return static_cast<uint32_t>(buffers_.size() - 1);
}

int TfliteBuilder::add_tensor(std::vector<int32_t> shape, DType type, std::string name) {
  tensors_.push_back({std::move(shape), type, 0, std::move(name)});
  return static_cast<int>(tensors_.size() - 1);
}

// Each call stores its own copy of the data, without sharing equal constants. The byte count is
// not compared with the shape: 1023 floats under shape [1024] are written as they are.
int TfliteBuilder::add_const(std::vector<int32_t> shape, DType type, std::string name, const void* data, size_t bytes) {
  const uint32_t buffer = add_buffer(data, bytes);
  tensors_.push_back({std::move(shape), type, buffer, std::move(name)});
  return static_cast<int>(tensors_.size() - 1);
}

int TfliteBuilder::add_const_f32(std::vector<int32_t> shape, std::string name, const std::vector<float>& v) {
  return add_const(std::move(shape), DType::Float32, std::move(name), v.data(), v.size() * sizeof(float));
}

int TfliteBuilder::add_const_i32(std::vector<int32_t> shape, std::string name, const std::vector<int32_t>& v) {
  return add_const(std::move(shape), DType::Int32, std::move(name), v.data(), v.size() * sizeof(int32_t));
}

uint32_t TfliteBuilder::add_opcode(Op op, bool deprecated_only) {
  opcodes_.push_back({static_cast<int32_t>(op), deprecated_only});
  return static_cast<uint32_t>(opcodes_.size() - 1);
}

// Entries added as deprecated-only are skipped in the search, so they are never reused here. After
// add_opcode(FullyConnected, true) has returned 0, add_op(FullyConnected) creates entry 1;
// reaching entry 0 takes add_op_with_opcode_index.
void TfliteBuilder::add_op(Op op, std::vector<int32_t> inputs, std::vector<int32_t> outputs, uint8_t options_type,
                           OptionsFn options) {
  uint32_t index = 0;
  auto it = std::find_if(opcodes_.begin(), opcodes_.end(),
                         [&](const OpcodeDef& d) { return d.code == static_cast<int32_t>(op) && !d.deprecated_only; });
  if (it == opcodes_.end()) {
    index = add_opcode(op);
  } else {
    index = static_cast<uint32_t>(it - opcodes_.begin());
  }
  ops_.push_back({index, std::move(inputs), std::move(outputs), options_type, std::move(options)});
}

void TfliteBuilder::add_op_with_opcode_index(uint32_t opcode_index, std::vector<int32_t> inputs,
                                             std::vector<int32_t> outputs) {
  ops_.push_back({opcode_index, std::move(inputs), std::move(outputs), 0, nullptr});
}

void TfliteBuilder::add_signature(std::string key, std::vector<std::pair<std::string, int>> inputs,
                                  std::vector<std::pair<std::string, int>> outputs) {
  signatures_.push_back({std::move(key), std::move(inputs), std::move(outputs)});
}

std::vector<uint8_t> TfliteBuilder::finish() {
  // Only an initial capacity, to spare regrowth while large constants are copied; the builder
  // still grows if it is too small. One 4096-byte constant gives 1024 + 64 + 4160 = 5248.
  size_t total = 1024;
  for (const auto& b : buffers_) total += b.size() + 64;
  fb::FlatBufferBuilder fbb(total);

  std::vector<fb::Offset<tfl::Buffer>> buffers;
  for (const auto& b : buffers_) {
    if (b.empty()) {
      buffers.push_back(tfl::CreateBuffer(fbb));
      continue;
    }
    // Must come directly before CreateVector with the same length, since it pads for the vector
    // written next. The runtime can then read the constants in place at 16-byte alignment.
    fbb.ForceVectorAlignment(b.size(), 1, 16);
    auto data = fbb.CreateVector(b.data(), b.size());
    buffers.push_back(tfl::CreateBuffer(fbb, data));
  }

  std::vector<fb::Offset<tfl::Tensor>> tensors;
  for (const auto& t : tensors_) {
    // As a converter writes a free batch dimension: every tensor ranked, and
    // -1 in the signature of each that carries a batch of one and no
    // constant data.
    fb::Offset<fb::Vector<int32_t>> signature;
    // With the flag set, [1,768] gets the signature [-1,768], while [12] gets none: the null
    // offset leaves the field out.
    if (dynamic_batch_ && t.buffer == 0 && !t.shape.empty() && t.shape[0] == 1) {
      std::vector<int32_t> dims = t.shape;
      dims[0] = -1;
      signature = fbb.CreateVector(dims);
    }
    tensors.push_back(tfl::CreateTensor(fbb, fbb.CreateVector(t.shape), static_cast<tfl::TensorType>(t.type), t.buffer,
                                        fbb.CreateString(t.name), 0, false, 0, signature, dynamic_batch_));
  }

  std::vector<fb::Offset<tfl::Operator>> ops;
  for (const auto& o : ops_) {
    fb::Offset<tfl::OperatorOptions> options;
    // Runs before CreateOperator because FlatBuffers tables cannot be nested while being built.
    // The returned offset is valid only within this fbb.
    if (o.options) options = fb::Offset<tfl::OperatorOptions>(o.options(fbb));
    auto in = fbb.CreateVector(o.inputs);
    auto out = fbb.CreateVector(o.outputs);
    ops.push_back(tfl::CreateOperator(fbb, o.opcode_index, in, out, o.options ? o.options_type : 0, options));
  }

  std::vector<fb::Offset<tfl::OperatorCode>> opcodes;
  for (const auto& c : opcodes_) {
    // The old field is one signed byte, so codes are capped at 127; ArgMin's 79 passes unchanged.
    // For a deprecated-only entry the newer field stays 0, and a reader that takes the larger of
    // the two fields still finds the code.
    const int8_t old_code = static_cast<int8_t>(std::min<int32_t>(c.code, 127));
    opcodes.push_back(tfl::CreateOperatorCode(fbb, old_code, 0, 1, c.deprecated_only ? 0 : c.code));
  }

  auto subgraph = tfl::CreateSubGraph(fbb, fbb.CreateVector(tensors), fbb.CreateVector(inputs_),
                                      fbb.CreateVector(outputs_), fbb.CreateVector(ops), fbb.CreateString("main"));
  std::vector<fb::Offset<tfl::SubGraph>> subgraphs{subgraph};

  std::vector<fb::Offset<tfl::SignatureDef>> signatures;
  for (const auto& s : signatures_) {
    // Keeps the caller's order, so a signature may list tensors in another order than the subgraph
    // does.
    auto maps = [&](const std::vector<std::pair<std::string, int>>& list) {
      std::vector<fb::Offset<tfl::TensorMap>> v;
      for (const auto& [name, index] : list) {
        v.push_back(tfl::CreateTensorMap(fbb, fbb.CreateString(name), static_cast<uint32_t>(index)));
      }
      return fbb.CreateVector(v);
    };
    auto in = maps(s.inputs);
    auto out = maps(s.outputs);
    signatures.push_back(tfl::CreateSignatureDef(fbb, in, out, fbb.CreateString(s.key), 0));
  }

  auto model = tfl::CreateModel(fbb, 3, fbb.CreateVector(opcodes), fbb.CreateVector(subgraphs),
                                fbb.CreateString("tamboril fixture"), fbb.CreateVector(buffers), 0, 0,
                                signatures.empty() ? 0 : fbb.CreateVector(signatures));
  tfl::FinishModelBuffer(fbb, model);
  return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// The tag names the table type in the options union, since an offset alone carries no type. add_op
// does not look it up, so callers pass it along with the matching callback.
uint8_t TfliteBuilder::options_tag(Op op) {
  switch (op) {
    case Op::FullyConnected:
      return 8;
    case Op::Concatenation:
      return 10;
    case Op::Add:
      return 11;
    case Op::Reshape:
      return 17;
    case Op::Mul:
      return 21;
    case Op::Gather:
      return 23;
    case Op::Sub:
      return 28;
    case Op::Cast:
      return 37;
    case Op::ArgMin:
      return 57;
  }
  return 0;
}

TfliteBuilder::OptionsFn TfliteBuilder::argmin_options(DType output_type) {
  // Captures by value, because the callback runs in finish(), long after the arguments are gone.
  return [=](fb::FlatBufferBuilder& b) {
    return tfl::CreateArgMinOptions(b, static_cast<tfl::TensorType>(output_type)).o;
  };
}

TfliteBuilder::OptionsFn TfliteBuilder::gather_options(int axis) {
  return [=](fb::FlatBufferBuilder& b) { return tfl::CreateGatherOptions(b, axis, 0).o; };
}

TfliteBuilder::OptionsFn TfliteBuilder::concat_options(int axis) {
  return [=](fb::FlatBufferBuilder& b) { return tfl::CreateConcatenationOptions(b, axis, 0).o; };
}

TfliteBuilder::OptionsFn TfliteBuilder::reshape_options(std::vector<int32_t> new_shape) {
  return [=](fb::FlatBufferBuilder& b) { return tfl::CreateReshapeOptions(b, b.CreateVector(new_shape)).o; };
}

TfliteBuilder::OptionsFn TfliteBuilder::cast_options(DType in, DType out) {
  return [=](fb::FlatBufferBuilder& b) {
    return tfl::CreateCastOptions(b, static_cast<tfl::TensorType>(in), static_cast<tfl::TensorType>(out)).o;
  };
}

TfliteBuilder::OptionsFn TfliteBuilder::fc_options() {
  return [](fb::FlatBufferBuilder& b) { return tfl::CreateFullyConnectedOptions(b).o; };
}

TfliteBuilder::OptionsFn TfliteBuilder::arithmetic_options() {
  return [](fb::FlatBufferBuilder& b) { return tfl::CreateArithmeticOptions(b).o; };
}

}  // namespace tamboril::fixtures
