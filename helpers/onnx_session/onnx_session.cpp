/*
 * Opens ONNX Runtime sessions, describes what a model takes and gives, runs it over the caller's
 * buffers and reads the results back. bind_ort_api has to succeed first, since nearly everything
 * here calls through the table it stores. Runtime calls that answer a status pass it to
 * check_ort_status, which turns a failure into this program's own error type. OrtSessionHandles
 * carries the state between calls: opening fills it, the describing, tensor and run functions read
 * it, and release_handles empties it.
 */
#include "helpers/onnx_session/onnx_session.h"

#include <unistd.h>

#include <cerrno>

namespace tovi::onnx {
namespace {

// The one process-wide pointer every runtime call goes through; set once by
// bind_ort_api before anything else is called.
const OrtApi* g_api = nullptr;

// Valid only once bind_ort_api has returned true; until then g_api is null and there is no table
// to refer to.
const OrtApi& api() { return *g_api; }

// A name the runtime allocated, copied and handed back to its allocator at
// once so that no runtime memory outlives the call.
using NameGetter = OrtStatus* (*)(const OrtSession*, size_t, OrtAllocator*, char**) noexcept;
// The input and output name entries of the table share one signature, so `get` picks the side and
// the copying and freeing are written once.
Result<std::string> copy_name(const OrtSessionHandles& handles, size_t index, NameGetter get) {
  OrtAllocator* allocator = nullptr;
  // This allocator belongs to the runtime and is shared, so it is borrowed here and not released.
  TOVI_TRY(check_ort_status(api().GetAllocatorWithDefaultOptions(&allocator)));
  char* raw = nullptr;
  TOVI_TRY(check_ort_status(get(handles.session, index, allocator, &raw)));
  std::string name(raw);
  // The copy into `name` has to come first, because `raw` is dangling after this call.
  allocator->Free(allocator, raw);
  return name;
}

}  // namespace

// The answer is stored even when it is null, so a caller that gets false must not go on to the
// functions that use the table.
bool bind_ort_api() {
  g_api = OrtGetApiBase()->GetApi(kOrtApiVersion);
  return g_api != nullptr;
}

// Asks the base object and not the bound table, so it works before bind_ort_api and also after it
// has returned false.
std::string runtime_version() { return OrtGetApiBase()->GetVersionString(); }

// Takes ownership of `status`, which the caller must not touch afterwards. The message lives
// inside the status, so it is copied into a string before the release; the other order would read
// freed memory.
Status check_ort_status(OrtStatus* status) {
  if (!status) return {};
  std::string text = api().GetErrorMessage(status);
  api().ReleaseStatus(status);
  return UserError(std::move(text));
}

namespace {

// The environment and the session options; `create` makes the session from
// them.
template <typename Create>
Status open_session_with(const SessionSettings& settings, OrtSessionHandles& handles, Create create) {
  // The environment comes first because both the telemetry switch and the session creation take it
  // as an argument.
  TOVI_TRY(check_ort_status(api().CreateEnv(ORT_LOGGING_LEVEL_ERROR, settings.log_id, &handles.env)));
  TOVI_TRY(check_ort_status(api().DisableTelemetryEvents(handles.env)));
  OrtSessionOptions* options = nullptr;
  TOVI_TRY(check_ort_status(api().CreateSessionOptions(&options)));
  TOVI_TRY(check_ort_status(api().SetIntraOpNumThreads(options, settings.intra_op_threads)));
  if (settings.inter_op_threads) {
    TOVI_TRY(check_ort_status(api().SetInterOpNumThreads(options, *settings.inter_op_threads)));
  }
  // The options are needed only while the session is made, whatever its
  // outcome.
  OrtStatus* created = create(options);
  api().ReleaseSessionOptions(options);
  // The status is checked only now because TOVI_TRY leaves the function on a failure, which would
  // skip the release of the options above.
  TOVI_TRY(check_ort_status(created));
  // Made last, so `handles.memory` is set only when the session opened too. make_input_tensor
  // needs it to tell the runtime that its buffers are in CPU memory.
  return check_ort_status(api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &handles.memory));
}

}  // namespace

Status open_session(const SessionSettings& settings, const std::string& model_path, OrtSessionHandles& handles) {
  // The lambda reads `handles.env` when it is called, by which time open_session_with has filled
  // it in. Capturing by reference is enough, as the call ends before this function returns.
  return open_session_with(settings, handles, [&](const OrtSessionOptions* options) {
    return api().CreateSession(handles.env, model_path.c_str(), options, &handles.session);
  });
}

Status open_session_from_bytes(const SessionSettings& settings, const std::string& model, OrtSessionHandles& handles) {
  return open_session_with(settings, handles, [&](const OrtSessionOptions* options) {
    // The length is passed explicitly, so zero bytes inside the model do not cut it short.
    return api().CreateSessionFromArray(handles.env, model.data(), model.size(), options, &handles.session);
  });
}

// Indexes for input_name and read_tensor_info run from 0 to one less than this count.
Result<size_t> input_count(const OrtSessionHandles& handles) {
  size_t count = 0;
  TOVI_TRY(check_ort_status(api().SessionGetInputCount(handles.session, &count)));
  return count;
}

Result<size_t> output_count(const OrtSessionHandles& handles) {
  size_t count = 0;
  TOVI_TRY(check_ort_status(api().SessionGetOutputCount(handles.session, &count)));
  return count;
}

Result<std::string> input_name(const OrtSessionHandles& handles, size_t index) {
  return copy_name(handles, index, api().SessionGetInputName);
}

Result<std::string> output_name(const OrtSessionHandles& handles, size_t index) {
  return copy_name(handles, index, api().SessionGetOutputName);
}

// Gathers name, element type and shape into plain members, so the result stays usable after the
// runtime's descriptions are gone.
Result<TensorInfo> read_tensor_info(const OrtSessionHandles& handles, size_t index, Side side) {
  TensorInfo info;
  auto name = side == Side::input ? input_name(handles, index) : output_name(handles, index);
  if (!name) return std::move(name).error();
  info.name = std::move(*name);

  OrtTypeInfo* type_info = nullptr;
  TOVI_TRY(check_ort_status(side == Side::input ? api().SessionGetInputTypeInfo(handles.session, index, &type_info)
                                                : api().SessionGetOutputTypeInfo(handles.session, index, &type_info)));
  // The tensor description belongs to the type description and goes with it.
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  TOVI_TRY(check_ort_status(api().CastTypeInfoToTensorInfo(type_info, &tensor)));
  ONNXTensorElementDataType type{};
  TOVI_TRY(check_ort_status(api().GetTensorElementType(tensor, &type)));
  info.element_type = static_cast<int32_t>(type);
  size_t rank = 0;
  // The rank is asked first because GetDimensions fills a buffer the caller has sized. A model
  // input declared as [-1, 3, 224, 224] gives rank 4, and `info.shape` then receives those four
  // numbers.
  TOVI_TRY(check_ort_status(api().GetDimensionsCount(tensor, &rank)));
  info.shape.resize(rank, 0);
  TOVI_TRY(check_ort_status(api().GetDimensions(tensor, info.shape.data(), rank)));
  api().ReleaseTypeInfo(type_info);
  return info;
}

// No elements are copied: the value refers to `data` directly. For 32-bit floats of shape {1, 3,
// 224, 224}, `bytes` is 150528 elements times 4, which is 602112. The returned value is given back
// through release_value.
Result<OrtValue*> make_input_tensor(const OrtSessionHandles& handles, void* data, size_t bytes,
                                    const std::vector<int64_t>& shape, ONNXTensorElementDataType type) {
  OrtValue* value = nullptr;
  TOVI_TRY(check_ort_status(
      api().CreateTensorWithDataAsOrtValue(handles.memory, data, bytes, shape.data(), shape.size(), type, &value)));
  return value;
}

// `inputs.size()` stands for the length of both input arrays, so `input_names` must hold at least
// as many entries. `output` starts as null, which asks the runtime to allocate the result itself;
// the null run options mean its defaults.
Result<OrtValue*> run_for_output(const OrtSessionHandles& handles, const std::vector<const char*>& input_names,
                                 const std::vector<OrtValue*>& inputs, const char* output_name) {
  OrtValue* output = nullptr;
  TOVI_TRY(check_ort_status(
      api().Run(handles.session, nullptr, input_names.data(), inputs.data(), inputs.size(), &output_name, 1, &output)));
  return output;
}

Result<std::vector<OrtValue*>> run_for_outputs(const OrtSessionHandles& handles,
                                               const std::vector<const char*>& input_names,
                                               const std::vector<OrtValue*>& inputs,
                                               const std::vector<const char*>& output_names) {
  // One null slot per requested name, so the runtime allocates each result and puts it at the
  // index of its name.
  std::vector<OrtValue*> outputs(output_names.size(), nullptr);
  TOVI_TRY(check_ort_status(api().Run(handles.session, nullptr, input_names.data(), inputs.data(), inputs.size(),
                                      output_names.data(), output_names.size(), outputs.data())));
  return outputs;
}

Result<TensorOutput> read_output(OrtValue* value) {
  TensorOutput out;
  OrtTensorTypeAndShapeInfo* info = nullptr;
  // Unlike the borrowed description in read_tensor_info, this one is a separate object that the
  // caller owns, hence the guard.
  TOVI_TRY(check_ort_status(api().GetTensorTypeAndShape(value, &info)));
  // The info is released on every way out of the reads below.
  struct InfoGuard {
    OrtTensorTypeAndShapeInfo* info;
    ~InfoGuard() { api().ReleaseTensorTypeAndShapeInfo(info); }
  } guard{info};
  // The product of the dimensions: a shape of {2, 3} gives 6, and a scalar with no dimensions
  // gives 1.
  TOVI_TRY(check_ort_status(api().GetTensorShapeElementCount(info, &out.element_count)));
  ONNXTensorElementDataType type{};
  TOVI_TRY(check_ort_status(api().GetTensorElementType(info, &type)));
  out.element_type = static_cast<int32_t>(type);
  size_t rank = 0;
  TOVI_TRY(check_ort_status(api().GetDimensionsCount(info, &rank)));
  out.shape.resize(rank);
  TOVI_TRY(check_ort_status(api().GetDimensions(info, out.shape.data(), rank)));
  void* data = nullptr;
  TOVI_TRY(check_ort_status(api().GetTensorMutableData(value, &data)));
  // The cast converts nothing. The elements are floats only when `element_type` is 1, and the
  // pointer refers to storage inside `value`, not to a copy.
  out.data = static_cast<const float*>(data);
  return out;
}

// Null is accepted, so slots that a run never filled can be passed as they are.
void release_value(OrtValue* value) {
  if (value) api().ReleaseValue(value);
}

void release_values(std::vector<OrtValue*>& values) {
  for (OrtValue* value : values) release_value(value);
  // Emptying the vector drops the dangling pointers, so a second call finds nothing to release.
  values.clear();
}

// The session was created from the environment, so it is released before it. Null members are
// skipped, which lets this run after an opening that stopped halfway.
void release_handles(OrtSessionHandles& handles) {
  if (handles.memory) api().ReleaseMemoryInfo(handles.memory);
  if (handles.session) api().ReleaseSession(handles.session);
  if (handles.env) api().ReleaseEnv(handles.env);
  // Back to all null, so calling this again does nothing.
  handles = {};
}

// A pipe may hand over less than asked, so reading goes on from where the last piece ended. With
// `size` 10 and pieces of 4 and 6 bytes, `done` goes from 0 to 4 to 10.
size_t read_fully(int fd, void* buffer, size_t size) {
  auto* at = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, at + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // A signal arrived before any byte was read; nothing is lost, so the same request is made
    // again.
    if (n < 0 && errno == EINTR) continue;
    // Zero means the end of input and a negative count another error. Both end the loop, and the
    // caller sees only a count below `size`.
    break;
  }
  return done;
}

}  // namespace tovi::onnx
