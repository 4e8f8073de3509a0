// Declarations of the LiteRT C functions Tamboril calls.
//
// The runtime comes as libLiteRt.so from the ai-edge-litert 2.3.0 wheel, which
// ships no headers and exports only the LiteRt* C API. These declarations are
// ours, written against that release's ABI (handle types are opaque pointers,
// enums are 32-bit ints, LiteRtLayout/LiteRtRankedTensorType are the runtime's
// fixed-layout structs). tests/style/litert_symbols_test.cpp resolves every
// function named in TAMBORIL_LITERT_FUNCTIONS from the installed library.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Handles -----------------------------------------------------------------
typedef struct LiteRtEnvironmentT* LiteRtEnvironment;
// Subgraph, signature and tensor handles are looked up from a model and have no destroy function
// here, so a caller does not release them. The model handle itself has one.
typedef struct LiteRtModelT* LiteRtModel;
typedef struct LiteRtSubgraphT* LiteRtSubgraph;
typedef struct LiteRtSignatureT* LiteRtSignature;
typedef struct LiteRtTensorT* LiteRtTensor;
typedef struct LiteRtOptionsT* LiteRtOptions;
typedef struct LiteRtOpaqueOptionsT* LiteRtOpaqueOptions;
typedef struct LiteRtCompiledModelT* LiteRtCompiledModel;
typedef struct LiteRtTensorBufferT* LiteRtTensorBuffer;
// Obtained from a compiled model for one input or output. No destroy function is declared for it:
// a caller reads its size or passes it on to buffer creation.
typedef struct LiteRtTensorBufferRequirementsT* LiteRtTensorBufferRequirements;
// Environment options are never passed (count 0, null array).
typedef struct LiteRtEnvOptionT LiteRtEnvOption;

// Serves for counts as well as positions. It is unsigned, so a loop that counts down past zero
// wraps to a huge index instead of ending.
typedef size_t LiteRtParamIndex;
// A plain int, because a combination of flags need not equal a single enumerator: Cpu | Gpu is 1 |
// 2 = 3, and C++ would need a cast to put 3 back into the enum type.
typedef int LiteRtHwAcceleratorSet;

// ---- Enumerations (values fixed by the runtime's ABI) -------------------------
typedef enum {
  // Success is zero, so a status used directly as a condition is true on failure.
  kLiteRtStatusOk = 0,
  kLiteRtStatusErrorInvalidArgument = 1,
  kLiteRtStatusErrorMemoryAllocationFailure = 2,
  kLiteRtStatusErrorRuntimeFailure = 3,
  kLiteRtStatusErrorMissingInputTensor = 4,
  kLiteRtStatusErrorUnsupported = 5,
  kLiteRtStatusErrorNotFound = 6,
  kLiteRtStatusErrorTimeoutExpired = 7,
  kLiteRtStatusErrorWrongVersion = 8,
  kLiteRtStatusErrorUnknown = 9,
  kLiteRtStatusErrorAlreadyExists = 10,
  // The numbers come in separate ranges (0 to 10, 100, 500 to 504, 1000 to 1003), so a status
  // cannot directly index a table of messages.
  kLiteRtStatusCancelled = 100,
  kLiteRtStatusErrorFileIO = 500,
  kLiteRtStatusErrorInvalidFlatbuffer = 501,
  kLiteRtStatusErrorDynamicLoading = 502,
  kLiteRtStatusErrorSerialization = 503,
  kLiteRtStatusErrorCompilation = 504,
  kLiteRtStatusErrorIndexOOB = 1000,
  kLiteRtStatusErrorInvalidIrType = 1001,
  kLiteRtStatusErrorInvalidGraphInvariant = 1002,
  kLiteRtStatusErrorGraphModification = 1003,
} LiteRtStatus;

// Each accelerator is one bit, so they combine with | and are tested with &. None is the empty
// set, and an & test against it gives zero for any set.
typedef enum {
  kLiteRtHwAcceleratorNone = 0,
  kLiteRtHwAcceleratorCpu = 1 << 0,
  kLiteRtHwAcceleratorGpu = 1 << 1,
  kLiteRtHwAcceleratorNpu = 1 << 2,
} LiteRtHwAccelerators;

// Element types share the numbers of the TensorFlow Lite type enumeration.
typedef enum {
  kLiteRtElementTypeNone = 0,
  kLiteRtElementTypeFloat32 = 1,
  kLiteRtElementTypeInt32 = 2,
  kLiteRtElementTypeUInt8 = 3,
  kLiteRtElementTypeInt64 = 4,
  kLiteRtElementTypeTfString = 5,
  kLiteRtElementTypeBool = 6,
  kLiteRtElementTypeInt16 = 7,
  // The numbering jumps from 7 to 9, so the explicit values must stay: counting on from Int16
  // would give Int8 the wrong number.
  kLiteRtElementTypeInt8 = 9,
  kLiteRtElementTypeFloat16 = 10,
  kLiteRtElementTypeFloat64 = 11,
} LiteRtElementType;

// Tells which getter fits a tensor: LiteRtGetRankedTensorType for 0, LiteRtGetUnrankedTensorType
// for 1.
typedef enum {
  kLiteRtRankedTensorType = 0,
  kLiteRtUnrankedTensorType = 1,
} LiteRtTensorTypeId;

typedef enum {
  kLiteRtTensorBufferTypeUnknown = 0,
  kLiteRtTensorBufferTypeHostMemory = 1,
} LiteRtTensorBufferType;

// These are alternatives and not bit flags: Read | Write gives 1, which is Write alone. Use
// ReadWrite to access a buffer in both directions.
typedef enum {
  kLiteRtTensorBufferLockModeRead = 0,
  kLiteRtTensorBufferLockModeWrite = 1,
  kLiteRtTensorBufferLockModeReadWrite = 2,
} LiteRtTensorBufferLockMode;

// ---- Plain structs ---------------------------------------------------------------
#define TAMBORIL_LITERT_MAX_RANK 8

// The arrays are inline and have room for eight axes whatever the rank is. The seven-bit rank can
// express values up to 127, so code that walks the axes must also keep its index below
// TAMBORIL_LITERT_MAX_RANK.
typedef struct {
  unsigned int rank : 7;
  bool has_strides : 1;
  // Entries from index rank onwards are not part of the shape. With rank 2 and dimensions {1, 768}
  // the element count is 1 * 768 = 768; multiplying all eight entries would bring in unrelated
  // values.
  int32_t dimensions[TAMBORIL_LITERT_MAX_RANK];
  uint32_t strides[TAMBORIL_LITERT_MAX_RANK];
} LiteRtLayout;

typedef struct {
  LiteRtElementType element_type;
  LiteRtLayout layout;
} LiteRtRankedTensorType;

typedef struct {
  LiteRtElementType element_type;
} LiteRtUnrankedTensorType;

#ifdef __cplusplus
// 4 bytes for the bit-fields, 8 * 4 for dimensions and 8 * 4 for strides make 68. A compiler that
// gave the bool bit-field a unit of its own would shift the arrays, and shapes would be misread
// without any link error; this stops the build instead.
static_assert(sizeof(LiteRtLayout) == 68, "LiteRtLayout must match the runtime's layout");
static_assert(offsetof(LiteRtLayout, dimensions) == 4, "LiteRtLayout dimensions offset");
static_assert(sizeof(LiteRtRankedTensorType) == 72, "LiteRtRankedTensorType size");
// The size of a C enum is up to the compiler. An option such as -fshort-enums would shrink these
// and break the struct offsets.
static_assert(sizeof(LiteRtStatus) == 4 && sizeof(LiteRtElementType) == 4, "32-bit enums");
#endif

// ---- Environment -------------------------------------------------------------------
LiteRtStatus LiteRtCreateEnvironment(int num_options, const LiteRtEnvOption* options, LiteRtEnvironment* environment);
// Takes the handle by value, so the caller's variable still holds the old pointer afterwards and
// must not be used again. The same goes for the other destroy functions; they return void, so they
// report no failure.
void LiteRtDestroyEnvironment(LiteRtEnvironment environment);

// ---- Model -------------------------------------------------------------------------
// In this release model creation takes the environment first.
LiteRtStatus LiteRtCreateModelFromFile(LiteRtEnvironment environment, const char* filename, LiteRtModel* model);
LiteRtStatus LiteRtCreateModelFromBuffer(LiteRtEnvironment environment, const void* buffer_addr, size_t buffer_size,
                                         LiteRtModel* model);
void LiteRtDestroyModel(LiteRtModel model);
LiteRtStatus LiteRtGetNumModelSubgraphs(LiteRtModel model, LiteRtParamIndex* num_subgraphs);
LiteRtStatus LiteRtGetModelSubgraph(LiteRtModel model, LiteRtParamIndex subgraph_index, LiteRtSubgraph* subgraph);
// Yields an index and not a handle: pass it to LiteRtGetModelSubgraph to reach the subgraph.
LiteRtStatus LiteRtGetMainModelSubgraphIndex(LiteRtModel model, LiteRtParamIndex* main_subgraph_index);
LiteRtStatus LiteRtGetNumModelSignatures(LiteRtModel model, LiteRtParamIndex* num_signatures);
// Valid indices run from 0 to the number of signatures minus one. The compiled model functions
// below name a signature by index too, so keep the index along with the handle.
LiteRtStatus LiteRtGetModelSignature(LiteRtModel model, LiteRtParamIndex signature_index, LiteRtSignature* signature);

// ---- Signature ---------------------------------------------------------------------
LiteRtStatus LiteRtGetSignatureKey(LiteRtSignature signature, const char** signature_key);
LiteRtStatus LiteRtGetSignatureSubgraph(LiteRtSignature signature, LiteRtSubgraph* subgraph);
LiteRtStatus LiteRtGetNumSignatureInputs(LiteRtSignature signature, LiteRtParamIndex* num_inputs);
// To find an input by name, walk the indices and compare the text with strcmp, since a C string
// pointer comes back. The matching index is what the requirements, layout and resize calls take.
LiteRtStatus LiteRtGetSignatureInputName(LiteRtSignature signature, LiteRtParamIndex input_idx,
                                         const char** input_name);
LiteRtStatus LiteRtGetSignatureInputTensorByIndex(LiteRtSignature signature, LiteRtParamIndex input_idx,
                                                  LiteRtTensor* tensor);
LiteRtStatus LiteRtGetNumSignatureOutputs(LiteRtSignature signature, LiteRtParamIndex* num_outputs);
LiteRtStatus LiteRtGetSignatureOutputName(LiteRtSignature signature, LiteRtParamIndex output_idx,
                                          const char** output_name);
LiteRtStatus LiteRtGetSignatureOutputTensorByIndex(LiteRtSignature signature, LiteRtParamIndex output_idx,
                                                   LiteRtTensor* tensor);

// ---- Subgraph and tensors ------------------------------------------------------------
LiteRtStatus LiteRtGetNumSubgraphInputs(LiteRtSubgraph subgraph, LiteRtParamIndex* num_inputs);
LiteRtStatus LiteRtGetSubgraphInput(LiteRtSubgraph subgraph, LiteRtParamIndex input_index, LiteRtTensor* input);
LiteRtStatus LiteRtGetNumSubgraphOutputs(LiteRtSubgraph subgraph, LiteRtParamIndex* num_outputs);
LiteRtStatus LiteRtGetSubgraphOutput(LiteRtSubgraph subgraph, LiteRtParamIndex output_index, LiteRtTensor* output);
LiteRtStatus LiteRtGetTensorName(LiteRtTensor tensor, const char** name);
LiteRtStatus LiteRtGetTensorTypeId(LiteRtTensor tensor, LiteRtTensorTypeId* type_id);
// Writes into the caller's struct, which is why its size is asserted above: a smaller struct would
// be written past its end.
LiteRtStatus LiteRtGetRankedTensorType(LiteRtTensor tensor, LiteRtRankedTensorType* ranked_tensor_type);
LiteRtStatus LiteRtGetUnrankedTensorType(LiteRtTensor tensor, LiteRtUnrankedTensorType* unranked_tensor_type);

// ---- Compilation options -------------------------------------------------------------
LiteRtStatus LiteRtCreateOptions(LiteRtOptions* options);
void LiteRtDestroyOptions(LiteRtOptions options);
LiteRtStatus LiteRtSetOptionsHardwareAccelerators(LiteRtOptions options, LiteRtHwAcceleratorSet hardware_accelerators);
// Takes ownership of `opaque_options`.
LiteRtStatus LiteRtAddOpaqueOptions(LiteRtOptions options, LiteRtOpaqueOptions opaque_options);
// The payload is an untyped pointer, so it travels with an identifier that tells what it is and a
// function that frees it. The destructor is needed because ownership can pass to an options
// object, which does not know the payload's type.
LiteRtStatus LiteRtCreateOpaqueOptions(const char* payload_identifier, void* payload_data,
                                       void (*payload_destructor)(void* payload_data), LiteRtOpaqueOptions* options);
// For opaque options that were not handed to LiteRtAddOpaqueOptions. Once the options object owns
// them, destroying them here as well would free them twice.
void LiteRtDestroyOpaqueOptions(LiteRtOpaqueOptions options);

// ---- Compiled model --------------------------------------------------------------------
LiteRtStatus LiteRtCreateCompiledModel(LiteRtEnvironment environment, LiteRtModel model,
                                       LiteRtOptions compilation_options, LiteRtCompiledModel* compiled_model);
// The engine's models release the compiled model first, then the options, then the model, so
// nothing is destroyed while an object built from it remains.
void LiteRtDestroyCompiledModel(LiteRtCompiledModel compiled_model);
// Two indices choose the input: the signature within the model, then the input within that
// signature. A resize can change the size needed, so ask again afterwards instead of keeping an
// old answer.
LiteRtStatus LiteRtGetCompiledModelInputBufferRequirements(LiteRtCompiledModel compiled_model,
                                                           LiteRtParamIndex signature_index,
                                                           LiteRtParamIndex input_index,
                                                           LiteRtTensorBufferRequirements* buffer_requirements);
LiteRtStatus LiteRtGetCompiledModelOutputBufferRequirements(LiteRtCompiledModel compiled_model,
                                                            LiteRtParamIndex signature_index,
                                                            LiteRtParamIndex output_index,
                                                            LiteRtTensorBufferRequirements* buffer_requirements);
// The shape the compiled model currently gives a signature input, and its
// outputs' shapes (`update_allocation`: allocate for the current inputs first).
LiteRtStatus LiteRtGetCompiledModelInputTensorLayout(LiteRtCompiledModel compiled_model,
                                                     LiteRtParamIndex signature_index, LiteRtParamIndex input_index,
                                                     LiteRtLayout* layout);
// The caller supplies the array, with room for num_layouts entries, one per output. After an input
// resize, pass true so that the shapes belong to the new inputs.
LiteRtStatus LiteRtGetCompiledModelOutputTensorLayouts(LiteRtCompiledModel compiled_model,
                                                       LiteRtParamIndex signature_index, size_t num_layouts,
                                                       LiteRtLayout* layouts, bool update_allocation);
// Gives a signature input new dimensions; only dimensions the file declares
// free (-1 in its shape signature) may change.
LiteRtStatus LiteRtCompiledModelResizeInputTensor(LiteRtCompiledModel compiled_model, LiteRtParamIndex signature_index,
                                                  LiteRtParamIndex input_index, const int* dims, size_t dims_size);
// Position in each array stands for the index within the signature: input_buffers[2] feeds input
// 2. Write and unlock the inputs before the call, and lock the outputs for reading after it.
LiteRtStatus LiteRtRunCompiledModel(LiteRtCompiledModel compiled_model, LiteRtParamIndex signature_index,
                                    size_t num_input_buffers, LiteRtTensorBuffer* input_buffers,
                                    size_t num_output_buffers, LiteRtTensorBuffer* output_buffers);

// ---- Tensor buffers ----------------------------------------------------------------------
LiteRtStatus LiteRtGetTensorBufferRequirementsBufferSize(LiteRtTensorBufferRequirements requirements,
                                                         size_t* buffer_size);
// Here the caller picks the memory type and the size in bytes. The variant below takes them from a
// compiled model's requirements, which spares the caller from working out alignment or padding.
LiteRtStatus LiteRtCreateManagedTensorBuffer(LiteRtEnvironment env, LiteRtTensorBufferType buffer_type,
                                             const LiteRtRankedTensorType* tensor_type, size_t buffer_size,
                                             LiteRtTensorBuffer* buffer);
LiteRtStatus LiteRtCreateManagedTensorBufferFromRequirements(LiteRtEnvironment env,
                                                             const LiteRtRankedTensorType* tensor_type,
                                                             LiteRtTensorBufferRequirements requirements,
                                                             LiteRtTensorBuffer* buffer);
void LiteRtDestroyTensorBuffer(LiteRtTensorBuffer buffer);
LiteRtStatus LiteRtGetTensorBufferSize(LiteRtTensorBuffer tensor_buffer, size_t* size);
// The bytes of the elements laid end to end: a float32 tensor of 1 x 768 packs into 768 * 4 =
// 3072. The buffer itself may be larger because of padding.
LiteRtStatus LiteRtGetTensorBufferPackedSize(LiteRtTensorBuffer tensor_buffer, size_t* size);
// The host address is valid until the matching LiteRtUnlockTensorBuffer, so do not keep it beyond
// that call.
LiteRtStatus LiteRtLockTensorBuffer(LiteRtTensorBuffer tensor_buffer, void** host_mem_addr,
                                    LiteRtTensorBufferLockMode lock_mode);
LiteRtStatus LiteRtUnlockTensorBuffer(LiteRtTensorBuffer buffer);

#ifdef __cplusplus
}  // extern "C"
#endif

// Every function declared above, for the symbol check.
#define TAMBORIL_LITERT_FUNCTIONS(X)                 \
  X(LiteRtCreateEnvironment)                         \
  X(LiteRtDestroyEnvironment)                        \
  X(LiteRtCreateModelFromFile)                       \
  X(LiteRtCreateModelFromBuffer)                     \
  X(LiteRtDestroyModel)                              \
  X(LiteRtGetNumModelSubgraphs)                      \
  X(LiteRtGetModelSubgraph)                          \
  X(LiteRtGetMainModelSubgraphIndex)                 \
  X(LiteRtGetNumModelSignatures)                     \
  X(LiteRtGetModelSignature)                         \
  X(LiteRtGetSignatureKey)                           \
  X(LiteRtGetSignatureSubgraph)                      \
  X(LiteRtGetNumSignatureInputs)                     \
  X(LiteRtGetSignatureInputName)                     \
  X(LiteRtGetSignatureInputTensorByIndex)            \
  X(LiteRtGetNumSignatureOutputs)                    \
  X(LiteRtGetSignatureOutputName)                    \
  X(LiteRtGetSignatureOutputTensorByIndex)           \
  X(LiteRtGetNumSubgraphInputs)                      \
  X(LiteRtGetSubgraphInput)                          \
  X(LiteRtGetNumSubgraphOutputs)                     \
  X(LiteRtGetSubgraphOutput)                         \
  X(LiteRtGetTensorName)                             \
  X(LiteRtGetTensorTypeId)                           \
  X(LiteRtGetRankedTensorType)                       \
  X(LiteRtGetUnrankedTensorType)                     \
  X(LiteRtCreateOptions)                             \
  X(LiteRtDestroyOptions)                            \
  X(LiteRtSetOptionsHardwareAccelerators)            \
  X(LiteRtAddOpaqueOptions)                          \
  X(LiteRtCreateOpaqueOptions)                       \
  X(LiteRtDestroyOpaqueOptions)                      \
  X(LiteRtCreateCompiledModel)                       \
  X(LiteRtDestroyCompiledModel)                      \
  X(LiteRtGetCompiledModelInputBufferRequirements)   \
  X(LiteRtGetCompiledModelOutputBufferRequirements)  \
  X(LiteRtGetCompiledModelInputTensorLayout)         \
  X(LiteRtGetCompiledModelOutputTensorLayouts)       \
  X(LiteRtCompiledModelResizeInputTensor)            \
  X(LiteRtRunCompiledModel)                          \
  X(LiteRtGetTensorBufferRequirementsBufferSize)     \
  X(LiteRtCreateManagedTensorBuffer)                 \
  X(LiteRtCreateManagedTensorBufferFromRequirements) \
  X(LiteRtDestroyTensorBuffer)                       \
  X(LiteRtGetTensorBufferSize)                       \
  X(LiteRtGetTensorBufferPackedSize)                 \
  X(LiteRtLockTensorBuffer)                          \
  X(LiteRtUnlockTensorBuffer)

#ifdef __cplusplus
namespace tamboril::litert_api {
// The # operator turns the function name into a string literal. The comma left after the last
// entry is allowed in a braced initialiser.
#define TAMBORIL_LITERT_NAME(fn) #fn,
// The strings keep the order of the list, and the array length follows from it. A function
// declared above but left out of the list would go unchecked, so add new ones in both places.
inline constexpr const char* kFunctionNames[] = {TAMBORIL_LITERT_FUNCTIONS(TAMBORIL_LITERT_NAME)};
#undef TAMBORIL_LITERT_NAME
}  // namespace tamboril::litert_api
#endif
