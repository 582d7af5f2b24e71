// tovi-clip: turns images and texts into 512-dimensional unit vectors with
// one image-text model, for visual search. The core keeps one run going
// while it indexes or queries: it writes request frames to standard input
// and reads one answer per frame, flushed at once, until it closes the
// input.
//
//   tovi-clip --runtime-info
//   tovi-clip --check-model <model>
//   tovi-clip <model>
//
// A request is a tag byte, "T" with 52 little-endian int64 token ids or
// "I" with 224×224 RGB bytes; an answer is 512 little-endian float32.
// Exit 0 at the end of input; 1 with one line on standard error.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/onnx_session/onnx_session.h"
#include "shared/error.h"
#include "shared/files.h"
#include "shared/formats/byte_reader.h"
#include "shared/helper_main.h"

namespace tovi {
namespace {

constexpr size_t kTokens = 52;
constexpr int64_t kSide = 224;
constexpr size_t kPixels = kSide * kSide;
constexpr size_t kImageBytes = 3 * kPixels;
constexpr size_t kDimensions = 512;

// The text that goes with an image request: the tokenizer's start and
// separator ids alone.
constexpr int64_t kStartId = 101;
constexpr int64_t kSeparatorId = 102;

// The image tower's normalisation, R, G, B.
constexpr float kMean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
constexpr float kDeviation[3] = {0.26862954f, 0.26130258f, 0.27577711f};

enum class Mode { probe, check, worker };

struct Command {
  Mode mode = Mode::worker;
  std::string model;
};

Result<Command> read_command(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--runtime-info") return Command{Mode::probe, {}};
  if (args.size() == 2 && args[0] == "--check-model") return Command{Mode::check, std::string(args[1])};
  if (args.size() == 1) return Command{Mode::worker, std::string(args[0])};
  return UserError("缺少 ONNX 模型文件");
}

// The session's input names in session order, checked against the four
// this program can feed.
Result<std::vector<std::string>> check_model(const onnx::OrtSessionHandles& handles) {
  auto inputs = onnx::input_count(handles);
  if (!inputs) return std::move(inputs).error();
  std::vector<std::string> names;
  for (size_t i = 0; i < *inputs; ++i) {
    auto name = onnx::input_name(handles, i);
    if (!name) return std::move(name).error();
    if (*name != "pixel_values" && *name != "input_ids" && *name != "attention_mask" && *name != "token_type_ids") {
      return UserError("未知模型输入：" + *name);
    }
    names.push_back(std::move(*name));
  }
  const auto has = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); };
  if (!has("pixel_values") || !has("input_ids")) return UserError("模型缺少图像或文本输入");

  auto outputs = onnx::output_count(handles);
  if (!outputs) return std::move(outputs).error();
  bool text = false;
  bool image = false;
  for (size_t i = 0; i < *outputs; ++i) {
    auto name = onnx::output_name(handles, i);
    if (!name) return std::move(name).error();
    text = text || *name == "text_embeds";
    image = image || *name == "image_embeds";
  }
  if (!text || !image) return UserError("模型缺少图像或文本特征输出");
  return names;
}

// Buffers made once and reused by every request.
struct Buffers {
  std::string payload = std::string(kImageBytes, '\0');
  std::vector<float> planes = std::vector<float>(3 * kPixels, 0.0f);
  std::array<int64_t, kTokens> ids{};
  std::array<int64_t, kTokens> mask{};
  std::array<int64_t, kTokens> types{};
  size_t fed = 0;  // token positions fed this request
};

// The text ends just after its last non-zero id but is never shorter than
// two tokens; zeros before that id stay part of it.
Status read_text(Buffers& buffers) {
  char bytes[kTokens * 8];
  if (onnx::read_fully(STDIN_FILENO, bytes, sizeof bytes) != sizeof bytes) return UserError("文本输入截断");
  const std::string_view input(bytes, sizeof bytes);
  for (size_t i = 0; i < kTokens; ++i) buffers.ids[i] = static_cast<int64_t>(le64_at(input, 8 * i).value_or(0));
  size_t n = kTokens;
  while (n > 2 && buffers.ids[n - 1] == 0) --n;
  std::fill_n(buffers.mask.begin(), n, 1);
  buffers.fed = n;
  std::fill(buffers.planes.begin(), buffers.planes.end(), 0.0f);
  return {};
}

Status read_image(Buffers& buffers) {
  if (onnx::read_fully(STDIN_FILENO, buffers.payload.data(), kImageBytes) != kImageBytes) {
    return UserError("图像输入截断");
  }
  buffers.ids[0] = kStartId;
  buffers.ids[1] = kSeparatorId;
  buffers.mask[0] = buffers.mask[1] = 1;
  buffers.fed = 2;
  for (size_t c = 0; c < 3; ++c) {
    float* plane = buffers.planes.data() + c * kPixels;
    for (size_t p = 0; p < kPixels; ++p) {
      const float byte = static_cast<unsigned char>(buffers.payload[3 * p + c]);
      plane[p] = (byte / 255.0f - kMean[c]) / kDeviation[c];
    }
  }
  return {};
}

// The answer as 512 little-endian float32: the output over its Euclidean
// length, summed and divided in double.
Result<std::string> unit_vector(const float* values) {
  double sum = 0.0;
  for (size_t i = 0; i < kDimensions; ++i) {
    if (!std::isfinite(values[i])) return UserError("模型返回无效特征");
    sum += static_cast<double>(values[i]) * values[i];
  }
  const double length = std::sqrt(sum);
  if (!(length > 0.0)) return UserError("模型返回空向量");
  std::string answer(kDimensions * 4, '\0');
  for (size_t i = 0; i < kDimensions; ++i) {
    const float unit = static_cast<float>(values[i] / length);
    uint32_t bits = 0;
    std::memcpy(&bits, &unit, 4);
    for (size_t b = 0; b < 4; ++b) answer[4 * i + b] = static_cast<char>(bits >> (8 * b));
  }
  return answer;
}

// The value of one session input over this request's buffers: the whole
// pixel planes, or the first n entries of a token array.
Result<OrtValue*> input_value(const std::string& name, const onnx::OrtSessionHandles& handles, Buffers& buffers) {
  if (name == "pixel_values") {
    return onnx::make_input_tensor(handles, buffers.planes.data(), buffers.planes.size() * sizeof(float),
                                   {1, 3, kSide, kSide}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  }
  int64_t* data = name == "input_ids"        ? buffers.ids.data()
                  : name == "attention_mask" ? buffers.mask.data()
                                             : buffers.types.data();
  return onnx::make_input_tensor(handles, data, buffers.fed * sizeof(int64_t), {1, static_cast<int64_t>(buffers.fed)},
                                 ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

// One request after its tag: read, run for the tower the tag names, answer.
Status answer_request(char tag, const onnx::OrtSessionHandles& handles, const std::vector<std::string>& inputs,
                      Buffers& buffers) {
  buffers.ids.fill(0);
  buffers.mask.fill(0);
  buffers.types.fill(0);
  if (tag == 'T') {
    TOVI_TRY(read_text(buffers));
  } else if (tag == 'I') {
    TOVI_TRY(read_image(buffers));
  } else {
    return UserError("非法输入类型");
  }

  std::vector<const char*> names;
  std::vector<OrtValue*> values;
  for (const std::string& name : inputs) {
    auto value = input_value(name, handles, buffers);
    if (!value) return std::move(value).error();
    names.push_back(name.c_str());
    values.push_back(*value);
  }

  auto output = onnx::run_for_output(handles, names, values, tag == 'T' ? "text_embeds" : "image_embeds");
  if (!output) return std::move(output).error();
  auto result = onnx::read_output(*output);
  if (!result) return std::move(result).error();
  if (result->element_count != kDimensions) return UserError("模型输出维度非 512");
  auto answer = unit_vector(result->data);
  if (!answer) return std::move(answer).error();
  const int written = write_all(STDOUT_FILENO, *answer);
  onnx::release_value(*output);
  onnx::release_values(values);
  if (written != 0) return UserError("特征输出失败");
  return {};
}

Status clip_main(int argc, char** argv) {
  // Standard input and output carry bytes unchanged on Linux: there is no
  // text mode to switch off.
  auto command = read_command(argc, argv);
  if (!command) return std::move(command).error();
  if (!onnx::bind_ort_api()) return UserError("不兼容的 ONNX Runtime");
  if (command->mode == Mode::probe) {
    const std::string line = "{\"protocolVersion\":1,\"apiVersion\":20,\"runtimeVersion\":\"" +
                             onnx::runtime_version() + "\",\"provider\":\"CPU\"}\n";
    if (write_all(STDOUT_FILENO, line) != 0) return UserError("特征输出失败");
    return {};
  }

  onnx::OrtSessionHandles handles;
  TOVI_TRY(onnx::open_session({"ToviDesign", 3, std::nullopt}, command->model, handles));
  auto inputs = check_model(handles);
  if (!inputs) return std::move(inputs).error();
  if (command->mode == Mode::check) {
    const std::string_view line =
        "{\"protocolVersion\":1,\"sessionLoaded\":true,\"clipInputs\":true,\"clipOutputs\":true}\n";
    if (write_all(STDOUT_FILENO, line) != 0) return UserError("特征输出失败");
    onnx::release_handles(handles);
    return {};
  }

  Buffers buffers;
  char tag = 0;
  while (onnx::read_fully(STDIN_FILENO, &tag, 1) == 1) TOVI_TRY(answer_request(tag, handles, *inputs, buffers));
  onnx::release_handles(handles);
  return {};
}

}  // namespace
}  // namespace tovi

int main(int argc, char** argv) { return tovi::run_helper_main(argc, argv, tovi::clip_main); }
