// One tensor model run on the LiteRT runtime's CPU accelerator (XNNPACK) with
// one thread: load from a file, describe inputs and outputs in the model's own
// subgraph order, copy data in, run, copy data out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "style/litert_c_api.h"

namespace quillon::core {

// The runtime environment shared by every tensor model of one engine; it must
// outlive the models created with it.
class TensorEnvironment {
 public:
  TensorEnvironment() = default;
  ~TensorEnvironment();
  TensorEnvironment(const TensorEnvironment&) = delete;
  TensorEnvironment& operator=(const TensorEnvironment&) = delete;

  // Creates the runtime environment on first use; null when it cannot be created.
  LiteRtEnvironment get();

 private:
  LiteRtEnvironment env_ = nullptr;
};

struct TensorInfo {
  int type = 0;               // element type, numbered as the TFLite type enumeration
  std::vector<int32_t> dims;  // the dimensions the model runs at (static)
  size_t bytes = 0;           // size of the tensor's data
};

class TensorModel {
 public:
  // Loads and compiles `path`. Returns null (and sets `error`) when the file
  // cannot be read as a model or cannot be compiled for the CPU. A model whose
  // file declares a dimension free (-1 in a shape signature, as converters
  // write the batch dimension) runs at the file's static shape (batch 1).
  static std::unique_ptr<TensorModel> load(TensorEnvironment& env, const std::string& path,
                                           std::string* error = nullptr);
  // Same, with a CPU options payload of the caller's (for tests).
  static std::unique_ptr<TensorModel> load_with_cpu_options(TensorEnvironment& env, const std::string& path,
                                                            const std::string& cpu_options,
                                                            std::string* error = nullptr);
  ~TensorModel();
  TensorModel(const TensorModel&) = delete;
  TensorModel& operator=(const TensorModel&) = delete;

  size_t input_count() const { return inputs_.size(); }
  size_t output_count() const { return outputs_.size(); }
  const TensorInfo& input(size_t i) const { return inputs_[i].info; }
  const TensorInfo& output(size_t i) const { return outputs_[i].info; }

  // Copies exactly the input's size from `data` (which holds `bytes`); false
  // when the index is out of range or `bytes` differs from the input's size.
  bool write_input(size_t i, const void* data, size_t bytes);
  bool run();
  // Copies the output's first `bytes` bytes into `data`; false when out of
  // range or `bytes` exceeds the output's size.
  bool read_output(size_t i, void* data, size_t bytes) const;

  // The runtime handles, for measuring this class against direct runtime calls.
  LiteRtCompiledModel compiled_handle() const { return compiled_; }
  LiteRtTensorBuffer input_buffer(size_t i) const { return inputs_[i].buffer; }
  LiteRtTensorBuffer output_buffer(size_t i) const { return outputs_[i].buffer; }

 private:
  struct Port {
    TensorInfo info;
    LiteRtTensorBuffer buffer = nullptr;
  };
  TensorModel() = default;

  std::vector<uint8_t> bytes_;  // the model file; the runtime reads it in place
  LiteRtModel model_ = nullptr;
  LiteRtOptions options_ = nullptr;
  LiteRtCompiledModel compiled_ = nullptr;
  // In subgraph order; `*_order_` maps subgraph index -> signature index.
  std::vector<Port> inputs_, outputs_;
  std::vector<LiteRtTensorBuffer> run_inputs_, run_outputs_;  // in signature order
};

// The error text of a load that failed because the CPU options could not be
// created (a runtime failure, not a problem of the file).
inline constexpr const char* kCpuOptionsError = "CPU options cannot be created";

// The CPU options payload used for every engine model: one thread.
inline constexpr const char* kCpuOptionsOneThread = "num_threads = 1\n";

}  // namespace quillon::core
