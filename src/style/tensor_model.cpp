/*
 * Loads a TFLite model through the LiteRT C API and runs it repeatedly on shapes and buffers fixed
 * at load time. Loading checks the file's bytes, describes the ports, compiles for the CPU,
 * settles free dimensions and then creates one buffer per port. Callers then use write_input, run
 * and read_output in that order, and the data passes through those buffers. Ports stay in subgraph
 * order for the caller while the runtime gets its arrays in signature order; index maps built
 * during loading join the two.
 */
#include "style/tensor_model.h"

#include "style/tflite_file.h"

#include <cstdlib>
#include <cstring>

namespace quillon::core {

namespace {

// Identifier under which the CPU accelerator looks up its options payload.
constexpr const char* kCpuOptionsIdentifier = "xnnpack";

// Returns the bytes per element, or 0 for a type not listed. That 0 makes the tensor's byte size
// 0, so write_input then accepts nothing but an empty write.
size_t element_size(int type) {
  switch (type) {
    case kLiteRtElementTypeFloat32:
    case kLiteRtElementTypeInt32:
      return 4;
    case kLiteRtElementTypeInt64:
    case kLiteRtElementTypeFloat64:
      return 8;
    case kLiteRtElementTypeInt16:
    case kLiteRtElementTypeFloat16:
      return 2;
    case kLiteRtElementTypeUInt8:
    case kLiteRtElementTypeInt8:
    case kLiteRtElementTypeBool:
      return 1;
    default:
      return 0;
  }
}

void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// Element type and dimensions of a model tensor; a dimension the file
// declares free stays negative until the compiled model fixes it.
bool describe(LiteRtTensor tensor, TensorInfo* info, LiteRtRankedTensorType* ranked) {
  if (LiteRtGetRankedTensorType(tensor, ranked) != kLiteRtStatusOk) return false;
  if (ranked->layout.rank > TAMBORIL_LITERT_MAX_RANK) return false;
  info->type = static_cast<int>(ranked->element_type);
  info->dims.assign(ranked->layout.dimensions, ranked->layout.dimensions + ranked->layout.rank);
  return true;
}

bool has_free_dimension(const TensorInfo& info) {
  for (int32_t d : info.dims) {
    if (d < 0) return true;
  }
  return false;
}

// Takes the dimensions the compiled model runs at (the file's static shape,
// batch 1 where a dimension is free) and sizes the tensor from them.
bool settle(const LiteRtLayout& layout, TensorInfo* info, LiteRtRankedTensorType* ranked) {
  if (layout.rank != info->dims.size()) return false;
  size_t count = 1;
  for (size_t k = 0; k < info->dims.size(); ++k) {
    // For a float32 layout of {-1, 96, 64} the dimensions become {1, 96, 64}, the count 6144 and
    // the size 24576 bytes.
    const int32_t d = layout.dimensions[k] < 0 ? 1 : layout.dimensions[k];
    info->dims[k] = d;
    // The ranked type is updated along with the info because the tensor's buffer is later created
    // from it.
    ranked->layout.dimensions[k] = d;
    count *= static_cast<size_t>(d);
  }
  info->bytes = count * element_size(info->type);
  return true;
}

// Sizes a tensor whose dimensions the file already fixes, without asking the compiled model. A
// scalar has no dimensions and counts as one element.
bool settle_static(TensorInfo* info) {
  if (has_free_dimension(*info)) return false;
  size_t count = 1;
  for (int32_t d : info->dims) count *= static_cast<size_t>(d);
  info->bytes = count * element_size(info->type);
  return true;
}

// Index of `tensor` among the signature's tensors, matched by handle, then by name.
bool find_in_signature(LiteRtTensor tensor, const std::vector<LiteRtTensor>& signature, size_t* index) {
  // The handles are all compared before any name, so an exact match wins over a tensor that merely
  // carries the same name.
  for (size_t j = 0; j < signature.size(); ++j) {
    if (signature[j] == tensor) {
      *index = j;
      return true;
    }
  }
  const char* name = nullptr;
  // An empty name is refused, because two unnamed tensors would otherwise count as the same one.
  if (LiteRtGetTensorName(tensor, &name) != kLiteRtStatusOk || !name || !*name) return false;
  for (size_t j = 0; j < signature.size(); ++j) {
    const char* other = nullptr;
    if (LiteRtGetTensorName(signature[j], &other) == kLiteRtStatusOk && other && std::strcmp(name, other) == 0) {
      *index = j;
      return true;
    }
  }
  return false;
}

}  // namespace

TensorEnvironment::~TensorEnvironment() {
  if (env_) LiteRtDestroyEnvironment(env_);
}

LiteRtEnvironment TensorEnvironment::get() {
  if (!env_ && LiteRtCreateEnvironment(0, nullptr, &env_) != kLiteRtStatusOk) env_ = nullptr;
  return env_;
}

std::unique_ptr<TensorModel> TensorModel::load(TensorEnvironment& env, const std::string& path, std::string* error) {
  return load_with_cpu_options(env, path, kCpuOptionsOneThread, error);
}

std::unique_ptr<TensorModel> TensorModel::load_with_cpu_options(TensorEnvironment& env, const std::string& path,
                                                                const std::string& cpu_options, std::string* error) {
  LiteRtEnvironment environment = env.get();
  if (!environment) {
    set_error(error, "runtime environment cannot be created");
    return nullptr;
  }
  // From here on each early return destroys this object, and the destructor releases the handles
  // that are not null. That is why the failure branches below reset a handle to null when its
  // creation did not succeed.
  std::unique_ptr<TensorModel> m(new TensorModel());
  // The runtime trusts the file's structure; verify it first so a truncated or
  // corrupt file is rejected instead of read out of bounds.
  if (!read_file_bytes(path, &m->bytes_)) {
    set_error(error, "model cannot be read");
    return nullptr;
  }
  if (!check_tflite_for_runtime(m->bytes_.data(), m->bytes_.size())) {
    set_error(error, "model file is corrupt");
    return nullptr;
  }
  // The model refers to bytes_ without copying it, so the vector must not be resized or replaced
  // while the model exists.
  if (LiteRtCreateModelFromBuffer(environment, m->bytes_.data(), m->bytes_.size(), &m->model_) != kLiteRtStatusOk ||
      !m->model_) {
    m->model_ = nullptr;
    set_error(error, "model cannot be read");
    return nullptr;
  }

  // The compiled model addresses tensors through signature 0; describe them in
  // the order of that signature's subgraph and remember where each one sits.
  LiteRtParamIndex signatures = 0;
  LiteRtSignature signature = nullptr;
  LiteRtSubgraph subgraph = nullptr;
  if (LiteRtGetNumModelSignatures(m->model_, &signatures) != kLiteRtStatusOk || signatures == 0 ||
      LiteRtGetModelSignature(m->model_, 0, &signature) != kLiteRtStatusOk ||
      LiteRtGetSignatureSubgraph(signature, &subgraph) != kLiteRtStatusOk) {
    set_error(error, "model has no usable signature");
    return nullptr;
  }
  LiteRtParamIndex sub_in = 0, sub_out = 0, sig_in = 0, sig_out = 0;
  // Equal counts are required because a port's signature index later addresses run arrays sized by
  // the subgraph's counts.
  if (LiteRtGetNumSubgraphInputs(subgraph, &sub_in) != kLiteRtStatusOk ||
      LiteRtGetNumSubgraphOutputs(subgraph, &sub_out) != kLiteRtStatusOk ||
      LiteRtGetNumSignatureInputs(signature, &sig_in) != kLiteRtStatusOk ||
      LiteRtGetNumSignatureOutputs(signature, &sig_out) != kLiteRtStatusOk || sub_in != sig_in || sub_out != sig_out) {
    set_error(error, "signature does not match the subgraph");
    return nullptr;
  }
  std::vector<LiteRtTensor> sig_inputs(sig_in), sig_outputs(sig_out);
  for (size_t j = 0; j < sig_in; ++j) {
    if (LiteRtGetSignatureInputTensorByIndex(signature, j, &sig_inputs[j]) != kLiteRtStatusOk) {
      set_error(error, "signature input cannot be read");
      return nullptr;
    }
  }
  for (size_t j = 0; j < sig_out; ++j) {
    if (LiteRtGetSignatureOutputTensorByIndex(signature, j, &sig_outputs[j]) != kLiteRtStatusOk) {
      set_error(error, "signature output cannot be read");
      return nullptr;
    }
  }

  std::vector<LiteRtRankedTensorType> in_types(sub_in), out_types(sub_out);
  // Entry i holds the signature index of subgraph port i. With subgraph inputs a, b and a
  // signature listing b, a, in_order is {1, 0}, and the buffer of a ends up in run_inputs_[1].
  std::vector<size_t> in_order(sub_in), out_order(sub_out);
  m->inputs_.resize(sub_in);
  m->outputs_.resize(sub_out);
  for (size_t i = 0; i < sub_in; ++i) {
    LiteRtTensor t = nullptr;
    if (LiteRtGetSubgraphInput(subgraph, i, &t) != kLiteRtStatusOk || !describe(t, &m->inputs_[i].info, &in_types[i]) ||
        !find_in_signature(t, sig_inputs, &in_order[i])) {
      set_error(error, "input " + std::to_string(i) + " cannot be described");
      return nullptr;
    }
  }
  for (size_t i = 0; i < sub_out; ++i) {
    LiteRtTensor t = nullptr;
    if (LiteRtGetSubgraphOutput(subgraph, i, &t) != kLiteRtStatusOk ||
        !describe(t, &m->outputs_[i].info, &out_types[i]) || !find_in_signature(t, sig_outputs, &out_order[i])) {
      set_error(error, "output " + std::to_string(i) + " cannot be described");
      return nullptr;
    }
  }

  // CPU accelerator (XNNPACK) on one thread.
  if (LiteRtCreateOptions(&m->options_) != kLiteRtStatusOk || !m->options_) {
    m->options_ = nullptr;
    set_error(error, kCpuOptionsError);
    return nullptr;
  }
  // The payload is a heap copy because the opaque options keep it beyond this call and release it
  // through the free callback below; strdup matches that callback.
  char* payload = strdup(cpu_options.c_str());
  LiteRtOpaqueOptions cpu = nullptr;
  if (!payload || LiteRtSetOptionsHardwareAccelerators(m->options_, kLiteRtHwAcceleratorCpu) != kLiteRtStatusOk ||
      LiteRtCreateOpaqueOptions(
          kCpuOptionsIdentifier, payload, [](void* p) { std::free(p); }, &cpu) != kLiteRtStatusOk) {
    // No opaque options took over the payload on this path, so it is freed here; free accepts the
    // null left by a failed strdup.
    std::free(payload);
    set_error(error, kCpuOptionsError);
    return nullptr;
  }
  if (LiteRtAddOpaqueOptions(m->options_, cpu) != kLiteRtStatusOk) {
    // Until the add succeeds, cpu is still owned here. Afterwards it belongs to options_ and is
    // released with it, so the success path has no destroy call.
    LiteRtDestroyOpaqueOptions(cpu);
    set_error(error, kCpuOptionsError);
    return nullptr;
  }
  if (LiteRtCreateCompiledModel(environment, m->model_, m->options_, &m->compiled_) != kLiteRtStatusOk ||
      !m->compiled_) {
    m->compiled_ = nullptr;
    set_error(error, "compiled model cannot be created");
    return nullptr;
  }

  // A converter declares the batch dimension free unless told otherwise.
  // Such a model runs at the shape the file gives (batch 1): each free input
  // is resized to it, which also fixes every output's shape.
  bool any_free = false;
  for (size_t i = 0; i < sub_in; ++i) {
    TensorInfo& info = m->inputs_[i].info;
    if (!has_free_dimension(info)) {
      settle_static(&info);
      continue;
    }
    any_free = true;
    LiteRtLayout layout{};
    if (LiteRtGetCompiledModelInputTensorLayout(m->compiled_, 0, in_order[i], &layout) != kLiteRtStatusOk ||
        !settle(layout, &info, &in_types[i])) {
      set_error(error, "input " + std::to_string(i) + " has no static shape");
      return nullptr;
    }
    // Resizing has to come before the output layouts and buffer requirements are queried, since
    // both depend on the input shapes.
    if (LiteRtCompiledModelResizeInputTensor(m->compiled_, 0, in_order[i], info.dims.data(), info.dims.size()) !=
        kLiteRtStatusOk) {
      set_error(error, "input " + std::to_string(i) + " cannot be resized to its static shape");
      return nullptr;
    }
  }
  bool outputs_free = false;
  for (size_t i = 0; i < sub_out; ++i) outputs_free = outputs_free || has_free_dimension(m->outputs_[i].info);
  if (any_free || outputs_free) {
    std::vector<LiteRtLayout> layouts(sub_out);
    // The final true asks the runtime to bring its allocation up to date first, so the layouts
    // reflect the resized inputs.
    if (LiteRtGetCompiledModelOutputTensorLayouts(m->compiled_, 0, sub_out, layouts.data(), true) != kLiteRtStatusOk) {
      set_error(error, "output shapes cannot be computed");
      return nullptr;
    }
    for (size_t i = 0; i < sub_out; ++i) {
      // The layouts are in signature order, hence the lookup through out_order. Outputs with
      // static file shapes are settled again too, because a resized input can change them.
      if (!settle(layouts[out_order[i]], &m->outputs_[i].info, &out_types[i])) {
        set_error(error, "output " + std::to_string(i) + " has no static shape");
        return nullptr;
      }
    }
  } else {
    for (size_t i = 0; i < sub_out; ++i) settle_static(&m->outputs_[i].info);
  }

  // These arrays only borrow the handles; the ports own the buffers, and the destructor releases
  // them through the ports alone.
  m->run_inputs_.assign(sub_in, nullptr);
  m->run_outputs_.assign(sub_out, nullptr);
  // Creates one port's buffer from its type and the compiled model's requirements for that
  // signature index. It must run after the shapes are settled, or the type could still hold a free
  // dimension.
  auto make_buffer = [&](bool is_input, size_t sig_index, const LiteRtRankedTensorType& type, LiteRtTensorBuffer* out) {
    LiteRtTensorBufferRequirements req = nullptr;
    const LiteRtStatus s = is_input ? LiteRtGetCompiledModelInputBufferRequirements(m->compiled_, 0, sig_index, &req)
                                    : LiteRtGetCompiledModelOutputBufferRequirements(m->compiled_, 0, sig_index, &req);
    if (s != kLiteRtStatusOk || !req) return false;
    if (LiteRtCreateManagedTensorBufferFromRequirements(environment, &type, req, out) != kLiteRtStatusOk || !*out) {
      *out = nullptr;
      return false;
    }
    return true;
  };
  for (size_t i = 0; i < sub_in; ++i) {
    if (!make_buffer(true, in_order[i], in_types[i], &m->inputs_[i].buffer)) {
      set_error(error, "input buffer cannot be created");
      return nullptr;
    }
    m->run_inputs_[in_order[i]] = m->inputs_[i].buffer;
  }
  for (size_t i = 0; i < sub_out; ++i) {
    if (!make_buffer(false, out_order[i], out_types[i], &m->outputs_[i].buffer)) {
      set_error(error, "output buffer cannot be created");
      return nullptr;
    }
    m->run_outputs_[out_order[i]] = m->outputs_[i].buffer;
  }
  return m;
}

// Releases in reverse order of creation. bytes_ is a member and goes after this body, so it
// outlives the model that reads it. The environment is not owned and stays.
TensorModel::~TensorModel() {
  for (auto& p : inputs_) {
    if (p.buffer) LiteRtDestroyTensorBuffer(p.buffer);
  }
  for (auto& p : outputs_) {
    if (p.buffer) LiteRtDestroyTensorBuffer(p.buffer);
  }
  if (compiled_) LiteRtDestroyCompiledModel(compiled_);
  if (options_) LiteRtDestroyOptions(options_);
  if (model_) LiteRtDestroyModel(model_);
}

bool TensorModel::write_input(size_t i, const void* data, size_t bytes) {
  if (i >= inputs_.size() || bytes != inputs_[i].info.bytes) return false;
  void* dst = nullptr;
  if (LiteRtLockTensorBuffer(inputs_[i].buffer, &dst, kLiteRtTensorBufferLockModeWrite) != kLiteRtStatusOk || !dst) {
    return false;
  }
  std::memcpy(dst, data, bytes);
  return LiteRtUnlockTensorBuffer(inputs_[i].buffer) == kLiteRtStatusOk;
}

// Runs on the buffers as they stand, so an input not written since the previous run is passed with
// what its buffer holds. Outputs must be read before the next run replaces them.
bool TensorModel::run() {
  return LiteRtRunCompiledModel(compiled_, 0, run_inputs_.size(), run_inputs_.data(), run_outputs_.size(),
                                run_outputs_.data()) == kLiteRtStatusOk;
}

bool TensorModel::read_output(size_t i, void* data, size_t bytes) const {
  // A shorter read is allowed and yields the start of the output: 4 bytes of a float32 output give
  // its first element.
  if (i >= outputs_.size() || bytes > outputs_[i].info.bytes) return false;
  void* src = nullptr;
  if (LiteRtLockTensorBuffer(outputs_[i].buffer, &src, kLiteRtTensorBufferLockModeRead) != kLiteRtStatusOk || !src) {
    return false;
  }
  std::memcpy(data, src, bytes);
  return LiteRtUnlockTensorBuffer(outputs_[i].buffer) == kLiteRtStatusOk;
}

}  // namespace quillon::core
