// The thin layer over ONNX Runtime that tovi-vision, tovi-clip and
// tovi-speech-gate share: binding the interface table, turning a failing
// runtime status into an error carrying the runtime's own text, opening the
// environment and the session (from a file or from checked bytes),
// describing inputs and outputs, wrapping the program's buffers as input
// tensors, running for the outputs asked and releasing the runtime objects
// in a fixed order. The programs are single-threaded; the runtime's pools
// do the parallel work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helpers/onnx_session/ort_api.h"
#include "shared/error.h"

namespace tovi::onnx {

// The interface version both programs are written against.
inline constexpr uint32_t kOrtApiVersion = 20;

// Binds the runtime's interface table for version 20 once per process.
// False when the installed runtime does not offer that version; each
// program words that failure itself.
bool bind_ort_api();
// The linked runtime's version text, which the probes report.
std::string runtime_version();

// Nothing for a null status; otherwise frees it and fails with exactly the
// runtime's text.
Status check_ort_status(OrtStatus* status);

// The three runtime objects of one program run, each null until made.
struct OrtSessionHandles {
  OrtEnv* env = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;  // CPU description for input tensors
};

struct SessionSettings {
  const char* log_id;
  int intra_op_threads;
  std::optional<int> inter_op_threads;  // unset: the runtime's default
};

// The environment (errors only, no telemetry), the session over the model
// at `model_path` (bytes as given on the command line) and the memory
// description. On failure the handles made so far stay set; the program
// ends there.
Status open_session(const SessionSettings& settings, const std::string& model_path, OrtSessionHandles& handles);
// The same over model bytes already read (and checked) in memory, so the
// file is not read a second time; `model` must outlive the call only.
Status open_session_from_bytes(const SessionSettings& settings, const std::string& model, OrtSessionHandles& handles);

Result<size_t> input_count(const OrtSessionHandles& handles);
Result<size_t> output_count(const OrtSessionHandles& handles);
Result<std::string> input_name(const OrtSessionHandles& handles, size_t index);
Result<std::string> output_name(const OrtSessionHandles& handles, size_t index);

// One input or output of a session as the model declares it.
struct TensorInfo {
  std::string name;            // the runtime's UTF-8 name
  int32_t element_type = 0;    // 1: 32-bit float, 7: 64-bit signed integer
  std::vector<int64_t> shape;  // -1 for a dimension the model leaves open
};

enum class Side { input, output };
Result<TensorInfo> read_tensor_info(const OrtSessionHandles& handles, size_t index, Side side);

// A tensor value over `data` (row-major, owned by the caller and outliving
// the value); `bytes` is the element count times the element size.
Result<OrtValue*> make_input_tensor(const OrtSessionHandles& handles, void* data, size_t bytes,
                                    const std::vector<int64_t>& shape, ONNXTensorElementDataType type);

// Runs with one value per input name (same order) and exactly one
// requested output; the caller releases the returned value.
Result<OrtValue*> run_for_output(const OrtSessionHandles& handles, const std::vector<const char*>& input_names,
                                 const std::vector<OrtValue*>& inputs, const char* output_name);

// Runs with one value per input name and answers one value per requested
// output name, in that order; the caller releases them.
Result<std::vector<OrtValue*>> run_for_outputs(const OrtSessionHandles& handles,
                                               const std::vector<const char*>& input_names,
                                               const std::vector<OrtValue*>& inputs,
                                               const std::vector<const char*>& output_names);

// What a run produced: its element count and type, its shape, and its
// elements read as 32-bit floats (valid until the value is released).
struct TensorOutput {
  size_t element_count = 0;
  int32_t element_type = 0;
  std::vector<int64_t> shape;
  const float* data = nullptr;
};
Result<TensorOutput> read_output(OrtValue* value);

void release_value(OrtValue* value);
void release_values(std::vector<OrtValue*>& values);
// Memory description, then session, then environment, each only if set.
void release_handles(OrtSessionHandles& handles);

// Reads up to `size` bytes from `fd` into `buffer`, stopping only at the end
// of input (or a failing read, which the caller meets as a short request).
// The count read.
size_t read_fully(int fd, void* buffer, size_t size);

}  // namespace tovi::onnx
