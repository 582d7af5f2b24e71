// tovi-vision: runs one offline image model on the CPU for one picture and
// exits. `cutout` gives a foreground mask of a 1024² picture, `erase` fills
// the masked region of a 512² picture. The toolbox scales the picture,
// writes raw pixels to standard input, reads the raw result from standard
// output and composes the final image itself.
//
//   tovi-vision --runtime-info
//   tovi-vision --check-model cutout|erase <model>
//   tovi-vision cutout|erase <model>
//
// Exit 0 on success; 1 with one line on standard error.

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/onnx_session/onnx_session.h"
#include "shared/error.h"
#include "shared/files.h"
#include "shared/helper_main.h"

namespace tovi {
namespace {

using onnx::TensorInfo;

constexpr int32_t kFloat = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;

// What depends on the kind of model: its square side and what it declares.
struct Kind {
  bool erase = false;
  int64_t side = 0;
  const char* image_input = nullptr;
  size_t input_count = 0;
  int64_t output_channels = 0;

  size_t pixels() const { return static_cast<size_t>(side * side); }
  std::vector<int64_t> image_shape() const { return {1, 3, side, side}; }
  std::vector<int64_t> mask_shape() const { return {1, 1, side, side}; }
  std::vector<int64_t> output_shape() const { return {1, output_channels, side, side}; }
};

constexpr Kind kCutout{false, 1024, "input_image", 1, 1};
constexpr Kind kErase{true, 512, "image", 2, 3};

// The cut-out network's normalisation, R, G, B.
constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kDeviation[3] = {0.229f, 0.224f, 0.225f};

enum class Mode { probe, check, run };

struct Command {
  Mode mode = Mode::run;
  Kind kind;
  std::string model;
};

Result<Command> read_command(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--runtime-info") return Command{Mode::probe, {}, {}};
  Command command;
  size_t at = 0;
  if (args.size() == 3 && args[0] == "--check-model") {
    command.mode = Mode::check;
    at = 1;
  } else if (args.size() != 2) {
    return UserError("用法：tovi-vision [--check-model] cutout|erase <ONNX模型>");
  }
  if (args[at] == "cutout")
    command.kind = kCutout;
  else if (args[at] == "erase")
    command.kind = kErase;
  else
    return UserError("未知模型类型");
  command.model = std::string(args[at + 1]);
  return command;
}

// Equal rank and dimensions, except that the batch (first) dimension may be
// left open by the model.
bool shape_matches(const std::vector<int64_t>& declared, const std::vector<int64_t>& expected) {
  if (declared.size() != expected.size()) return false;
  for (size_t i = 0; i < declared.size(); ++i) {
    if (declared[i] == expected[i]) continue;
    if (i == 0 && declared[i] == -1) continue;
    return false;
  }
  return true;
}

// A session checked against the kind: its inputs in session order and its
// one output.
struct CheckedModel {
  std::vector<TensorInfo> inputs;
  TensorInfo output;
};

Result<CheckedModel> check_model(const Kind& kind, const onnx::OrtSessionHandles& handles) {
  auto inputs = onnx::input_count(handles);
  if (!inputs) return std::move(inputs).error();
  auto outputs = onnx::output_count(handles);
  if (!outputs) return std::move(outputs).error();
  if (*inputs != kind.input_count || *outputs != 1) return UserError("模型输入输出数量不匹配");

  CheckedModel model;
  for (size_t i = 0; i < *inputs; ++i) {
    auto info = onnx::read_tensor_info(handles, i, onnx::Side::input);
    if (!info) return std::move(info).error();
    model.inputs.push_back(std::move(*info));
  }
  auto output = onnx::read_tensor_info(handles, 0, onnx::Side::output);
  if (!output) return std::move(output).error();
  model.output = std::move(*output);

  for (const TensorInfo& input : model.inputs) {
    const bool is_mask = kind.erase && input.name == "mask";
    const bool fits = input.element_type == kFloat &&
                      (is_mask ? shape_matches(input.shape, kind.mask_shape())
                               : input.name == kind.image_input && shape_matches(input.shape, kind.image_shape()));
    if (!fits) return UserError("模型输入名称、类型或尺寸不匹配");
  }
  if (model.output.element_type != kFloat || !shape_matches(model.output.shape, kind.output_shape())) {
    return UserError("模型输出布局不匹配");
  }
  return model;
}

// A tensor name as a JSON string: only the quote and the backslash are
// escaped, bytes from 0x80 pass as they are, and a control byte refuses the
// whole model (a name the caller could not show).
Status quote_json_name(std::string_view name, std::string& out) {
  out += '"';
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return UserError("模型输入输出名称无效");
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return {};
}

Status write_tensor_info_json(const TensorInfo& info, std::string& out) {
  out += "{\"name\":";
  TOVI_TRY(quote_json_name(info.name, out));
  out += ",\"type\":" + std::to_string(info.element_type) + ",\"shape\":[";
  for (size_t i = 0; i < info.shape.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(info.shape[i]);
  }
  out += "]}";
  return {};
}

Status write_output(std::string_view bytes) {
  if (write_all(STDOUT_FILENO, bytes) != 0) return UserError("模型输出失败");
  return {};
}

Status write_check(const CheckedModel& model) {
  std::string line = "{\"protocolVersion\":1,\"sessionLoaded\":true,\"ioValidated\":true,\"inputs\":[";
  for (size_t i = 0; i < model.inputs.size(); ++i) {
    if (i > 0) line += ',';
    TOVI_TRY(write_tensor_info_json(model.inputs[i], line));
  }
  line += "],\"outputs\":[";
  TOVI_TRY(write_tensor_info_json(model.output, line));
  line += "]}\n";
  return write_output(line);
}

// The request, whole: the RGB pixels and for `erase` the mask bytes, with
// nothing after them.
Result<std::string> read_request(const Kind& kind) {
  const size_t size = 3 * kind.pixels() + (kind.erase ? kind.pixels() : 0);
  std::string request(size, '\0');
  if (onnx::read_fully(STDIN_FILENO, request.data(), size) != size) return UserError("模型输入不完整");
  char extra = 0;
  if (onnx::read_fully(STDIN_FILENO, &extra, 1) != 0) return UserError("模型输入包含多余数据");
  return request;
}

// Planes of floats, channel after channel, each in row-major pixel order.
std::vector<float> image_planes(const Kind& kind, std::string_view request) {
  const size_t pixels = kind.pixels();
  std::vector<float> planes(3 * pixels);
  for (size_t c = 0; c < 3; ++c) {
    float* plane = planes.data() + c * pixels;
    for (size_t p = 0; p < pixels; ++p) {
      float v = static_cast<float>(static_cast<unsigned char>(request[3 * p + c])) / 255.0f;
      if (!kind.erase) v = (v - kMean[c]) / kDeviation[c];
      plane[p] = v;
    }
  }
  return planes;
}

std::vector<float> mask_plane(const Kind& kind, std::string_view request) {
  const size_t pixels = kind.pixels();
  std::vector<float> plane(pixels);
  const std::string_view mask = request.substr(3 * pixels);
  for (size_t p = 0; p < pixels; ++p) plane[p] = static_cast<unsigned char>(mask[p]) > 127 ? 1.0f : 0.0f;
  return plane;
}

// The sigmoid in double, in the form that cannot overflow for either sign.
unsigned char mask_byte(float value) {
  const double v = value;
  const double s = v >= 0 ? 1.0 / (1.0 + std::exp(-v)) : std::exp(v) / (1.0 + std::exp(v));
  return static_cast<unsigned char>(std::round(255.0 * s));
}

// The erase network answers on the 0 to 255 scale already.
unsigned char colour_byte(float value) {
  const float v = value < 0.0f ? 0.0f : value > 255.0f ? 255.0f : value;
  return static_cast<unsigned char>(std::round(v));
}

std::string convert_output(const Kind& kind, const float* values) {
  const size_t pixels = kind.pixels();
  if (!kind.erase) {
    std::string mask(pixels, '\0');
    for (size_t p = 0; p < pixels; ++p) mask[p] = static_cast<char>(mask_byte(values[p]));
    return mask;
  }
  std::string rgb(3 * pixels, '\0');
  for (size_t c = 0; c < 3; ++c) {
    for (size_t p = 0; p < pixels; ++p) rgb[3 * p + c] = static_cast<char>(colour_byte(values[c * pixels + p]));
  }
  return rgb;
}

Status run_model(const Kind& kind, const onnx::OrtSessionHandles& handles, const CheckedModel& model) {
  auto request = read_request(kind);
  if (!request) return std::move(request).error();
  std::vector<float> planes = image_planes(kind, *request);
  std::vector<float> mask = kind.erase ? mask_plane(kind, *request) : std::vector<float>{};

  std::vector<const char*> names;
  std::vector<OrtValue*> values;
  for (const TensorInfo& input : model.inputs) {
    const bool is_mask = kind.erase && input.name == "mask";
    std::vector<float>& data = is_mask ? mask : planes;
    auto value =
        onnx::make_input_tensor(handles, data.data(), data.size() * sizeof(float),
                                is_mask ? kind.mask_shape() : kind.image_shape(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    if (!value) return std::move(value).error();
    names.push_back(input.name.c_str());
    values.push_back(*value);
  }
  auto output = onnx::run_for_output(handles, names, values, model.output.name.c_str());
  onnx::release_values(values);
  if (!output) return std::move(output).error();

  auto result = onnx::read_output(*output);
  if (!result) return std::move(result).error();
  const size_t expected = kind.erase ? 3 * kind.pixels() : kind.pixels();
  if (result->element_count != expected || result->element_type != kFloat) {
    return UserError("模型输出类型或尺寸不匹配");
  }
  for (size_t i = 0; i < expected; ++i) {
    if (!std::isfinite(result->data[i])) return UserError("模型输出包含无效数值");
  }
  const std::string bytes = convert_output(kind, result->data);
  onnx::release_value(*output);
  return write_output(bytes);
}

Status vision_main(int argc, char** argv) {
  // Standard input and output carry bytes unchanged on Linux: there is no
  // text mode to switch off.
  if (!onnx::bind_ort_api()) return UserError("ONNX Runtime 版本不兼容");
  auto command = read_command(argc, argv);
  if (!command) return std::move(command).error();
  if (command->mode == Mode::probe) {
    return write_output(
        "{\"protocolVersion\":1,\"kind\":\"tovi-vision\",\"provider\":\"CPU\",\"apiVersion\":20,"
        "\"runtimeVersion\":\"" +
        onnx::runtime_version() + "\"}\n");
  }

  onnx::OrtSessionHandles handles;
  TOVI_TRY(onnx::open_session({"ToviDesignVision", 2, 1}, command->model, handles));
  auto model = check_model(command->kind, handles);
  if (!model) return std::move(model).error();
  if (command->mode == Mode::check) {
    TOVI_TRY(write_check(*model));
  } else {
    TOVI_TRY(run_model(command->kind, handles, *model));
  }
  onnx::release_handles(handles);
  return {};
}

}  // namespace
}  // namespace tovi

int main(int argc, char** argv) { return tovi::run_helper_main(argc, argv, tovi::vision_main); }
