// A small writer of .tflite model files: tensors, constant buffers, builtin
// operators and signatures, serialised with the project's own schema.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <flatbuffers/flatbuffers.h>

namespace tamboril::fixtures {

// Builtin operator codes and options-union tags of the .tflite format.
enum class Op : int32_t {
  Add = 0,
  Concatenation = 2,
  FullyConnected = 9,
  Mul = 18,
  Reshape = 22,
  Gather = 36,
  Sub = 41,
  Cast = 53,
  ArgMin = 79,
};

enum class DType : int8_t { Float32 = 0, Int32 = 2 };

class TfliteBuilder {
 public:
  // Builds one options table in the final builder; returns its offset.
  using OptionsFn = std::function<flatbuffers::uoffset_t(flatbuffers::FlatBufferBuilder&)>;

  TfliteBuilder();

  // Returns the buffer index holding a copy of `bytes` (index 0 is the empty buffer).
  uint32_t add_buffer(const void* data, size_t bytes);
  // Tensor without data (activations, graph inputs); returns the tensor index.
  int add_tensor(std::vector<int32_t> shape, DType type, std::string name);
  int add_const(std::vector<int32_t> shape, DType type, std::string name, const void* data, size_t bytes);
  int add_const_f32(std::vector<int32_t> shape, std::string name, const std::vector<float>& v);
  int add_const_i32(std::vector<int32_t> shape, std::string name, const std::vector<int32_t>& v);

  // Adds an operator; the operator code entry is created on first use of `op`.
  void add_op(Op op, std::vector<int32_t> inputs, std::vector<int32_t> outputs, uint8_t options_type = 0,
              OptionsFn options = nullptr);
  // Adds an operator with an explicit operator-code index (may be out of range).
  void add_op_with_opcode_index(uint32_t opcode_index, std::vector<int32_t> inputs, std::vector<int32_t> outputs);
  // Adds an operator code entry; `deprecated_only` sets only the old byte field.
  uint32_t add_opcode(Op op, bool deprecated_only = false);

  void set_inputs(std::vector<int32_t> inputs) { inputs_ = std::move(inputs); }
  void set_outputs(std::vector<int32_t> outputs) { outputs_ = std::move(outputs); }
  // Writes the batch dimension as free (-1 in each activation's shape
  // signature, the static shape keeping 1), as converters do by default.
  void set_dynamic_batch(bool dynamic) { dynamic_batch_ = dynamic; }
  // Adds a signature whose inputs/outputs are (name, tensor index) in the given order.
  void add_signature(std::string key, std::vector<std::pair<std::string, int>> inputs,
                     std::vector<std::pair<std::string, int>> outputs);

  std::vector<uint8_t> finish();

  // Convenience options.
  static uint8_t options_tag(Op op);
  static OptionsFn argmin_options(DType output_type);
  static OptionsFn gather_options(int axis);
  static OptionsFn concat_options(int axis);
  static OptionsFn reshape_options(std::vector<int32_t> new_shape);
  static OptionsFn cast_options(DType in, DType out);
  static OptionsFn fc_options();
  static OptionsFn arithmetic_options();

 private:
  struct TensorDef {
    std::vector<int32_t> shape;
    DType type;
    uint32_t buffer;
    std::string name;
  };
  struct OpDef {
    uint32_t opcode_index;
    std::vector<int32_t> inputs, outputs;
    uint8_t options_type;
    OptionsFn options;
  };
  struct OpcodeDef {
    int32_t code;
    bool deprecated_only;
  };
  struct SignatureDef {
    std::string key;
    std::vector<std::pair<std::string, int>> inputs, outputs;
  };

  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<TensorDef> tensors_;
  std::vector<OpDef> ops_;
  std::vector<OpcodeDef> opcodes_;
  std::vector<SignatureDef> signatures_;
  std::vector<int32_t> inputs_, outputs_;
  bool dynamic_batch_ = false;
};

}  // namespace tamboril::fixtures
