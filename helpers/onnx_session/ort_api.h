// The part of ONNX Runtime's C interface that tovi-vision and tovi-clip use,
// declared here from the runtime's published documentation: the library
// exports one function, OrtGetApiBase, and everything else is reached
// through the OrtApi table of function pointers that GetApi hands out.
// The table's layout is fixed per API version, so every entry up to the
// last one we call must stand here in the published order; entries we never
// call keep their published names with a placeholder type.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Describes the runtime's binary interface closely enough to call it without its own header. The
// object types are left incomplete because the program only passes pointers to them and never
// looks inside. Control starts at OrtGetApiBase, goes through GetApi to the OrtApi table, and from
// there to calls that mostly write their result through an `out` pointer and return a status, null
// on success. What such a call creates is given back through the matching Release entry near the
// end of the table.
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
// Needed only until the session has been created from it.
struct OrtSessionOptions;
struct OrtMemoryInfo;
struct OrtValue;
// Only named in the signature of Run; the calls in onnx_session.cpp pass null for it.
struct OrtRunOptions;
struct OrtTypeInfo;
// Reached in two ways with different ownership: GetTensorTypeAndShape creates one that the caller
// releases, while CastTypeInfoToTensorInfo lends a const view that lives as long as its
// OrtTypeInfo.
struct OrtTensorTypeAndShapeInfo;

// The runtime's allocator: a versioned table whose first members are fixed.
struct OrtAllocator {
  uint32_t version;
  void* (*Alloc)(OrtAllocator* self, size_t size);
  // A plain function pointer knows no object, so the allocator is passed to itself as `self`.
  // Memory must go back through the allocator that handed it out.
  void (*Free)(OrtAllocator* self, void* p);
  const OrtMemoryInfo* (*Info)(const OrtAllocator* self);
};

// A threshold for the log: CreateEnv with level 3 lets errors and fatal messages through and drops
// the lower levels.
enum OrtLoggingLevel {
  ORT_LOGGING_LEVEL_VERBOSE = 0,
  ORT_LOGGING_LEVEL_INFO = 1,
  ORT_LOGGING_LEVEL_WARNING = 2,
  ORT_LOGGING_LEVEL_ERROR = 3,
  ORT_LOGGING_LEVEL_FATAL = 4,
};

// The numbers are fixed by the runtime and cross the library boundary as they are, so they must
// not be renumbered. They also decide the byte size of a buffer: 4 bytes per element for 1 and 8
// bytes for 7.
enum ONNXTensorElementDataType {
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT = 1,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 = 7,
};

// Its values, like those of OrtMemType below, are handed to CreateCpuMemoryInfo as plain numbers,
// so they have to match the runtime's own.
enum OrtAllocatorType { OrtInvalidAllocator = -1, OrtDeviceAllocator = 0, OrtArenaAllocator = 1 };
enum OrtMemType { OrtMemTypeCPUInput = -2, OrtMemTypeCPUOutput = -1, OrtMemTypeDefault = 0 };

// An entry of the table this project never calls: only its place counts.
using OrtUnusedEntry = void (*)();

// Entries are found by position, not by name. With 8-byte pointers GetErrorMessage, the third
// entry, sits at byte 16; adding or removing a line above it would make the program call a
// different function. The signatures matter just as much, since nothing checks them against the
// library when it is linked.
struct OrtApi {
  OrtUnusedEntry CreateStatus;
  OrtUnusedEntry GetErrorCode;
  // The text belongs to the status and is gone once ReleaseStatus has run.
  const char* (*GetErrorMessage)(const OrtStatus* status) noexcept;
  OrtStatus* (*CreateEnv)(OrtLoggingLevel level, const char* logid, OrtEnv** out) noexcept;
  OrtUnusedEntry CreateEnvWithCustomLogger;
  OrtUnusedEntry EnableTelemetryEvents;
  OrtStatus* (*DisableTelemetryEvents)(const OrtEnv* env) noexcept;
  // The path is the platform's native character type: bytes on Linux.
  OrtStatus* (*CreateSession)(const OrtEnv* env, const char* model_path, const OrtSessionOptions* options,
                              OrtSession** out) noexcept;
  // `model_data_length` counts bytes.
  OrtStatus* (*CreateSessionFromArray)(const OrtEnv* env, const void* model_data, size_t model_data_length,
                                       const OrtSessionOptions* options, OrtSession** out) noexcept;
  // `input_len` covers both `input_names` and `inputs`, and `output_names_len` both `output_names`
  // and `outputs`. An output slot that is null on entry is filled with a value the runtime
  // allocates and the caller then owns.
  OrtStatus* (*Run)(OrtSession* session, const OrtRunOptions* run_options, const char* const* input_names,
                    const OrtValue* const* inputs, size_t input_len, const char* const* output_names,
                    size_t output_names_len, OrtValue** outputs) noexcept;
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out) noexcept;
  OrtUnusedEntry SetOptimizedModelFilePath;
  OrtUnusedEntry CloneSessionOptions;
  OrtUnusedEntry SetSessionExecutionMode;
  OrtUnusedEntry EnableProfiling;
  OrtUnusedEntry DisableProfiling;
  OrtUnusedEntry EnableMemPattern;
  OrtUnusedEntry DisableMemPattern;
  OrtUnusedEntry EnableCpuMemArena;
  OrtUnusedEntry DisableCpuMemArena;
  OrtUnusedEntry SetSessionLogId;
  OrtUnusedEntry SetSessionLogVerbosityLevel;
  OrtUnusedEntry SetSessionLogSeverityLevel;
  OrtUnusedEntry SetSessionGraphOptimizationLevel;
  // Threads used inside a single operator, whereas SetInterOpNumThreads governs how many are used
  // to run separate operators.
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions* options, int threads) noexcept;
  OrtStatus* (*SetInterOpNumThreads)(OrtSessionOptions* options, int threads) noexcept;
  OrtUnusedEntry CreateCustomOpDomain;
  OrtUnusedEntry CustomOpDomain_Add;
  OrtUnusedEntry AddCustomOpDomain;
  OrtUnusedEntry RegisterCustomOpsLibrary;
  OrtStatus* (*SessionGetInputCount)(const OrtSession* session, size_t* out) noexcept;
  OrtStatus* (*SessionGetOutputCount)(const OrtSession* session, size_t* out) noexcept;
  OrtUnusedEntry SessionGetOverridableInitializerCount;
  // The description written to `out` is the caller's and goes back through ReleaseTypeInfo.
  OrtStatus* (*SessionGetInputTypeInfo)(const OrtSession* session, size_t index, OrtTypeInfo** out) noexcept;
  OrtStatus* (*SessionGetOutputTypeInfo)(const OrtSession* session, size_t index, OrtTypeInfo** out) noexcept;
  OrtUnusedEntry SessionGetOverridableInitializerTypeInfo;
  // The name is allocated with the `allocator` passed in and must be freed with the same one.
  // SessionGetOutputName keeps the identical signature, which lets copy_name take either.
  OrtStatus* (*SessionGetInputName)(const OrtSession* session, size_t index, OrtAllocator* allocator,
                                    char** out) noexcept;
  OrtStatus* (*SessionGetOutputName)(const OrtSession* session, size_t index, OrtAllocator* allocator,
                                     char** out) noexcept;
  OrtUnusedEntry SessionGetOverridableInitializerName;
  OrtUnusedEntry CreateRunOptions;
  OrtUnusedEntry RunOptionsSetRunLogVerbosityLevel;
  OrtUnusedEntry RunOptionsSetRunLogSeverityLevel;
  OrtUnusedEntry RunOptionsSetRunTag;
  OrtUnusedEntry RunOptionsGetRunLogVerbosityLevel;
  OrtUnusedEntry RunOptionsGetRunLogSeverityLevel;
  OrtUnusedEntry RunOptionsGetRunTag;
  OrtUnusedEntry RunOptionsSetTerminate;
  OrtUnusedEntry RunOptionsUnsetTerminate;
  OrtUnusedEntry CreateTensorAsOrtValue;
  // `data_length` is in bytes and `shape_length` in dimensions. Six 64-bit integers of shape {2,
  // 3} make 48 and 2. The value does not own `data`, so releasing it leaves the buffer alone.
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* data, size_t data_length,
                                               const int64_t* shape, size_t shape_length,
                                               ONNXTensorElementDataType type, OrtValue** out) noexcept;
  OrtUnusedEntry IsTensor;
  // Gives a pointer into the value's own storage, so it is valid only until ReleaseValue.
  OrtStatus* (*GetTensorMutableData)(OrtValue* value, void** out) noexcept;
  OrtUnusedEntry FillStringTensor;
  OrtUnusedEntry GetStringTensorDataLength;
  OrtUnusedEntry GetStringTensorContent;
  // The const in `out` marks a borrowed object: it is not released by itself but goes when
  // `type_info` does.
  OrtStatus* (*CastTypeInfoToTensorInfo)(const OrtTypeInfo* type_info, const OrtTensorTypeAndShapeInfo** out) noexcept;
  OrtUnusedEntry GetOnnxTypeFromTypeInfo;
  OrtUnusedEntry CreateTensorTypeAndShapeInfo;
  OrtUnusedEntry SetTensorElementType;
  OrtUnusedEntry SetDimensions;
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info, ONNXTensorElementDataType* out) noexcept;
  OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info, size_t* out) noexcept;
  // `count` is the number of entries `values` has room for, so GetDimensionsCount is called first
  // to size the buffer.
  OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, int64_t* values, size_t count) noexcept;
  OrtUnusedEntry GetSymbolicDimensions;
  OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo* info, size_t* out) noexcept;
  // Creates a new description on each call, to be given back through
  // ReleaseTensorTypeAndShapeInfo.
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out) noexcept;
  OrtUnusedEntry GetTypeInfo;
  OrtUnusedEntry GetValueType;
  OrtUnusedEntry CreateMemoryInfo;
  OrtStatus* (*CreateCpuMemoryInfo)(OrtAllocatorType type, OrtMemType mem_type, OrtMemoryInfo** out) noexcept;
  OrtUnusedEntry CompareMemoryInfo;
  OrtUnusedEntry MemoryInfoGetName;
  OrtUnusedEntry MemoryInfoGetId;
  OrtUnusedEntry MemoryInfoGetMemType;
  OrtUnusedEntry MemoryInfoGetType;
  OrtUnusedEntry AllocatorAlloc;
  OrtUnusedEntry AllocatorFree;
  OrtUnusedEntry AllocatorGetInfo;
  // Answers the runtime's shared default allocator, which the caller uses but does not release.
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out) noexcept;
  OrtUnusedEntry AddFreeDimensionOverride;
  OrtUnusedEntry GetValue;
  OrtUnusedEntry GetValueCount;
  OrtUnusedEntry CreateValue;
  OrtUnusedEntry CreateOpaqueValue;
  OrtUnusedEntry GetOpaqueValue;
  OrtUnusedEntry KernelInfoGetAttribute_float;
  OrtUnusedEntry KernelInfoGetAttribute_int64;
  OrtUnusedEntry KernelInfoGetAttribute_string;
  OrtUnusedEntry KernelContext_GetInputCount;
  OrtUnusedEntry KernelContext_GetOutputCount;
  OrtUnusedEntry KernelContext_GetInput;
  OrtUnusedEntry KernelContext_GetOutput;
  // The release entries return nothing, so there is no status to check after them.
  void (*ReleaseEnv)(OrtEnv* env) noexcept;
  void (*ReleaseStatus)(OrtStatus* status) noexcept;
  void (*ReleaseMemoryInfo)(OrtMemoryInfo* info) noexcept;
  void (*ReleaseSession)(OrtSession* session) noexcept;
  void (*ReleaseValue)(OrtValue* value) noexcept;
  OrtUnusedEntry ReleaseRunOptions;
  void (*ReleaseTypeInfo)(OrtTypeInfo* type_info) noexcept;
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo* info) noexcept;
  // The table can stop here because the program only reads it through the pointer from GetApi. It
  // never copies the table or relies on its size, so the runtime's longer one does no harm.
  void (*ReleaseSessionOptions)(OrtSessionOptions* options) noexcept;
  // Later entries are never called and are left undeclared.
};

// Reached before any version is chosen, so GetVersionString can still be called when GetApi
// answers null for a version the library does not offer.
struct OrtApiBase {
  const OrtApi* (*GetApi)(uint32_t version) noexcept;
  const char* (*GetVersionString)() noexcept;
};

// The one symbol the linker has to find; C linkage keeps its name unmangled so that it matches the
// library's export.
const OrtApiBase* OrtGetApiBase() noexcept;

}  // extern "C"
