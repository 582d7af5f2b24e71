/*
 * Runs an external Real-ESRGAN program over one image and checks that the result has the promised
 * size. A run settles on a backend, a scale and a model, refuses oversized output, takes a memory
 * lease, and turns the input into a PNG in the work folder. From there the CPU path exchanges raw
 * RGBA pixels with its program, while the GPU path exchanges image files. Both paths trust only
 * model pairs found through one table of known models. Configuration writes the setting that
 * backend resolution later reads, and the two share the same installation check.
 */
#include "core/toolbox/toolbox_upscale.h"

#include <fstream>
#include <system_error>

#include "core/media/media_input.h"
#include "core/models/model_policy.h"
#include "core/runtime/db.h"
#include "core/runtime/settings_store.h"
#include "core/toolbox/tool_option_readers.h"
#include "core/toolbox/toolbox_images.h"
#include "core/toolbox/toolbox_process.h"
#include "shared/files.h"
#include "shared/hash.h"
#include "shared/model_pins.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"
#include "shared/platform_files.h"
#include "shared/platform_texts.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// The setting holds a JSON object with the texts "exe" and "models". configure_upscale writes it
// after its checks pass, and resolve_upscale_backend reads it only when the CPU program is absent.
constexpr const char* kInstallationKey = "toolbox.realesrgan.installation";
constexpr const char* kGpuProgram = "realesrgan-ncnn-vulkan";
constexpr const char* kCpuModelsMissing = "当前安装缺少随包 Real-ESRGAN 原版模型";
constexpr uintmax_t kMaxParamBytes = 8'388'608;
constexpr uintmax_t kMinBinBytes = 1024;
constexpr uintmax_t kMaxBinBytes = 536'870'912;
// Counts pixels after enlargement. A 2500×2000 input at scale 4 gives 10000×8000, exactly
// 80,000,000, and still passes; at scale 2 the input may have up to 20,000,000 pixels.
constexpr int64_t kMaxOutputPixels = 80'000'000;
// A limit per side that only the CPU path applies. An input of 10000×100 at scale 4 has just
// 4,000,000 output pixels, yet its width of 40000 is refused there.
constexpr int64_t kMaxCpuSide = 32768;
constexpr uint64_t kLeaseBase = 805'306'368;  // 768 MiB besides 12 bytes per output pixel
constexpr size_t kFfmpegCap = 65536;
constexpr size_t kManifestCap = 1 << 20;

// `model` is the name that options and answers use, and `stem` is the file name without .param or
// .bin. They differ only where one model has separate files per scale.
struct KnownModel {
  const char* model;
  uint32_t scale;
  const char* stem;
};
// The order matters: when the options name no model, run_realesrgan takes the first entry of the
// wanted scale whose files exist. Scale 2 has a single entry, so it depends entirely on the
// realesr-animevideov3-x2 pair.
constexpr KnownModel kKnownModels[] = {
    {"realesr-animevideov3", 2, "realesr-animevideov3-x2"}, {"realesr-animevideov3", 4, "realesr-animevideov3-x4"},
    {"realesrgan-x4plus", 4, "realesrgan-x4plus"},          {"realesrgan-x4plus-anime", 4, "realesrgan-x4plus-anime"},
    {"realesrnet-x4plus", 4, "realesrnet-x4plus"},
};

// Must give the same names as the `stem` column of kKnownModels, because discovery uses the table
// and a run uses this function. Scale 2 turns realesr-animevideov3 into realesr-animevideov3-x2,
// while the other models ignore the scale.
std::string upscale_stem(const std::string& model, uint32_t scale) {
  return model == "realesr-animevideov3" ? model + "-x" + std::to_string(scale) : model;
}

Json upscale_choice_json(const UpscaleChoice& choice) { return Json{{"model", choice.model}, {"scale", choice.scale}}; }

// The installation's copy of the GPU program, else one on PATH.
std::optional<fs::path> detect_gpu_program(const AppState& state) {
  const fs::path bundled = native_tool_path(state.resources_dir, kGpuProgram);
  // A bare name without a folder would be tested against the working directory, so it is left to
  // the PATH search.
  if (bundled.has_parent_path() && is_native_executable(bundled)) return bundled;
  return find_in_path(kGpuProgram);
}

// Turns a program and a folder into a GPU backend, or says which of the two is unusable. Both
// paths are made canonical first, and at least one known pair must be present. Saved, detected and
// freshly picked installations all pass through here, so a saved one that was moved is noticed at
// its next use.
Result<UpscaleBackend> check_upscale_installation(const fs::path& program, const fs::path& folder) {
  auto exe = canonical_path(program);
  if (!exe) return UserError::wrap("找不到所选 Real-ESRGAN 程序，请重新选择", exe.error());
  if (!is_native_executable(*exe)) return UserError(kEsrganProgramNotNative);
  auto models = canonical_path(folder);
  if (!models) return UserError::wrap("模型目录已移动，请重新选择", models.error());
  std::vector<UpscaleChoice> choices = list_upscale_models(*models);
  if (choices.empty()) {
    return UserError(
        "此目录缺少可用的 NCNN 模型文件对（同名 .param 和 .bin）。支持 realesr-animevideov3-x2/x4、realesrgan-x4plus、"
        "realesrgan-x4plus-anime、realesrnet-x4plus");
  }
  return UpscaleBackend{.program = *exe, .models = *models, .choices = std::move(choices), .cpu = false};
}

// The saved program and model folder, or none when nothing was saved.
Result<std::optional<std::pair<fs::path, fs::path>>> read_upscale_installation(AppState& state) {
  using Saved = std::optional<std::pair<fs::path, fs::path>>;
  auto text = read_setting_text(state.db, kInstallationKey);
  if (!text) return std::move(text).error();
  // Nothing saved is a normal answer, not an error. A saved value that is damaged or lacks a text
  // is an error, which stops the caller from silently going on to detection.
  if (!*text) return Saved();
  auto value = parse_json(**text);
  if (!value) return std::move(value).error();
  const Json& exe = json_member(*value, "exe");
  if (!exe.is_string()) return UserError("工具路径无效");
  const Json& models = json_member(*value, "models");
  if (!models.is_string()) return UserError("模型路径无效");
  return Saved(std::pair(fs::path(exe.get<std::string>()), fs::path(models.get<std::string>())));
}

// The folder beside or above the program that holds model pairs.
std::optional<fs::path> find_upscale_model_dir(const fs::path& program) {
  if (!program.has_parent_path()) return std::nullopt;
  const fs::path folder = program.parent_path();
  // For /opt/esr/bin/program the candidates are /opt/esr/bin/models, /opt/esr/bin, and then the
  // two share folders under /opt/esr. At the root the parent equals the folder itself, so the
  // folder serves as its own base.
  const fs::path base = folder.has_parent_path() && folder.parent_path() != folder ? folder.parent_path() : folder;
  for (const fs::path& candidate : {folder / "models", folder, base / "share/realesrgan-ncnn-vulkan/models",
                                    base / "share/realesrgan-ncnn-vulkan"}) {
    if (!list_upscale_models(candidate).empty()) return candidate;
  }
  return std::nullopt;
}

// Asks the program to describe itself and accepts only protocol 1 on the ncnn CPU backend without
// a GPU. The models always come from the resources folder, never from the user's setting.
Result<UpscaleBackend> resolve_cpu_backend(AppState& state, const fs::path& program) {
  if (!is_native_executable(program)) return UserError(kEsrganCpuMissing);
  auto info = run_tool_process(program, {"--runtime-info"}, 5, 4096);
  if (!info) return std::move(info).error();
  auto doc = parse_json(*info);
  if (!doc) return std::move(doc).error();
  if (json_int(json_member(*doc, "protocolVersion")) != 1 || json_member(*doc, "backend") != "ncnn-cpu" ||
      json_member(*doc, "gpuRequired") != false) {
    return UserError("Real-ESRGAN CPU 组件协议不兼容");
  }
  const fs::path folder = state.resources_dir / "native/models/realesrgan";
  std::vector<UpscaleChoice> choices = list_upscale_models(folder);
  auto manifest = load_upscale_manifest(state);
  if (!manifest) return UserError(kCpuModelsMissing);
  const Json& models = json_member(*manifest, "models");
  // Every pair the manifest lists has to be present: with five entries and four usable pairs the
  // backend is refused as a whole. Only the counts are compared here; the digests are checked when
  // a model is about to run.
  if (!models.is_array() || choices.size() != models.size()) return UserError(kCpuModelsMissing);
  return UpscaleBackend{.program = program, .models = folder, .choices = std::move(choices), .cpu = true};
}

// The image's size as ffprobe reports it, with the same deadline and cap
// as every image probe so that a stuck or chatty ffprobe cannot hold the run.
Result<ImageSize> probe_upscale_image_size(AppState& state, const fs::path& image) {
  return probe_stream_size(state, image, "无法读取图像宽度", "无法读取图像高度");
}

// A hard link where the volume allows one, else a copy.
Status link_or_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // The error_code form keeps a refused link, for example across volumes, from throwing, so that
  // the copy below gets its turn.
  fs::create_hard_link(from, to, ec);
  if (!ec) return {};
  auto copied = copy_into_new_file(from, to);
  if (!copied) return std::move(copied).error();
  return {};
}

// Hashes both files of the pair and compares them with the digests under "param" and "bin" in the
// manifest entry. It runs before each CPU inference, so a file changed since the backend was
// resolved is still caught.
Status check_model_digests(const UpscaleBackend& backend, const std::string& stem, const Json& entry) {
  for (const char* kind : {"param", "bin"}) {
    auto digest = sha256_file(backend.models / (stem + "." + kind));
    if (!digest) return std::move(digest).error();
    if (json_member(entry, kind) != *digest) return UserError("Real-ESRGAN 模型完整性校验失败，请重新安装完整应用");
  }
  return {};
}

// Proves the model files, decodes the PNG to raw RGBA, lets the program enlarge those bytes, and
// encodes the result to `output`. Raw pixels carry no header, so sizes are checked after each
// step: the decoded length, the returned length and finally the dimensions of the written image.
Status run_esrgan_cpu(AppState& state, const UpscaleBackend& backend, const std::string& stem, uint32_t scale,
                      const fs::path& input_png, const fs::path& output, const fs::path& work) {
  auto manifest = load_upscale_manifest(state);
  if (!manifest) return std::move(manifest).error();
  // Points into `manifest`, which therefore has to stay alive and unchanged until the digest check
  // is done. The loop stops at the first entry whose stem and scale both match.
  const Json* entry = nullptr;
  const Json& models = json_member(*manifest, "models");
  for (size_t i = 0; models.is_array() && i < models.size() && !entry; ++i) {
    if (json_member(models[i], "stem") == stem && json_int(json_member(models[i], "scale")) == int64_t(scale)) {
      entry = &models[i];
    }
  }
  if (!entry) return UserError("未找到随包模型");
  TOVI_TRY(check_model_digests(backend, stem, *entry));

  auto size = probe_image_size(state, input_png);
  if (!size) return std::move(size).error();
  const int64_t w = size->width, h = size->height, W = w * scale, H = h * scale;
  // The sides are tested before the product, so W * H is at most 32768 × 32768 when it is computed
  // and cannot overflow 64 bits.
  if (W < 1 || H < 1 || W > kMaxCpuSide || H > kMaxCpuSide || W * H > kMaxOutputPixels) {
    return UserError("放大后的图像超出本机处理上限");
  }

  const fs::path input_rgba = work / "input.rgba";
  std::vector<std::string> decode = {"-nostdin", "-v", "error"};
  const auto reads = media_input_args(input_png);
  decode.insert(decode.end(), reads.begin(), reads.end());
  decode.insert(decode.end(), {"-frames:v", "1", "-threads:v", "1", "-pix_fmt", "rgba", "-f", "rawvideo",
                               media_file_url(input_rgba)});
  auto decoded = run_ffmpeg(state, decode, 45, kFfmpegCap);
  if (!decoded) return std::move(decoded).error();
  std::error_code ec;
  const uintmax_t frame_bytes = fs::file_size(input_rgba, ec);
  if (ec) return os_error(ec.value());
  // Four bytes per pixel: a 100×50 image must decode to 20,000 bytes. The program learns the size
  // only from its arguments, so a file of another length would not fit the w and h it is told.
  if (frame_bytes != uintmax_t(w * h * 4)) return UserError("Real-ESRGAN 图像解码大小不匹配");

  const std::string param = path_text(backend.models / (stem + ".param"));
  const std::string bin = path_text(backend.models / (stem + ".bin"));
  // The output cap is exactly the expected byte count. An input of 640×480 at scale 2 allows
  // 1280×960×4 = 4,915,200 bytes, and the next check also refuses anything shorter.
  auto upscaled = run_tool_process(
      backend.program,
      {"--model", param, bin, std::to_string(w), std::to_string(h), std::to_string(scale), "--channels", "4"}, 600,
      size_t(W * H * 4), input_rgba);
  if (!upscaled) return std::move(upscaled).error();
  if (upscaled->size() != size_t(W * H * 4)) return UserError("Real-ESRGAN 输出大小不匹配");
  const fs::path output_rgba = work / "output.rgba";
  TOVI_TRY(write_file_atomic(output_rgba, *upscaled));
  // The buffer can reach 320,000,000 bytes and is already on disk. clear() alone would keep the
  // capacity, so shrink_to_fit asks for it back before ffmpeg starts.
  upscaled->clear();
  upscaled->shrink_to_fit();

  std::vector<std::string> encode{"-nostdin", "-v", "error"};
  // A headerless file cannot tell ffmpeg its layout, so the pixel format and both sides go along
  // as input arguments.
  for (std::string& arg : media_raw_input_args(output_rgba, "rgba", W, H)) encode.push_back(std::move(arg));
  encode.insert(encode.end(), {"-frames:v", "1", "-threads:v", "1", media_file_url(output)});
  auto encoded = run_ffmpeg(state, encode, 45, kFfmpegCap);
  if (!encoded) return std::move(encoded).error();
  auto written = probe_image_size(state, output);
  if (!written) return std::move(written).error();
  if (written->width != W || written->height != H) return UserError("Real-ESRGAN 输出文件尺寸不匹配");
  return {};
}

// Gives the program a model folder of its own, runs it from PNG to `output`, and then compares
// sizes. The size check uses the original `input`, because success of the process alone does not
// show that the chosen scale was applied.
Status run_esrgan_gpu(AppState& state, const UpscaleBackend& backend, const std::string& model, const std::string& stem,
                      uint32_t scale, const fs::path& input, const fs::path& input_png, const fs::path& output,
                      const fs::path& work) {
  const fs::path models = work / "models";
  std::error_code ec;
  // create_directory returns false without an error when the folder already exists. That case is
  // reported as EEXIST, so a reused work folder cannot mix another run's models into this one.
  if (!fs::create_directory(models, ec)) return os_error(ec ? ec.value() : EEXIST);
  for (const char* ext : {".param", ".bin"})
    TOVI_TRY(link_or_copy(backend.models / (stem + ext), models / (stem + ext)));
  // The program receives the model name and the scale apart, not the stem. For
  // realesr-animevideov3 at scale 2 it gets "-n realesr-animevideov3 -s 2", while the linked files
  // are named realesr-animevideov3-x2.
  auto ran = run_tool_process(backend.program,
                              {"-i", path_text(input_png), "-o", path_text(output), "-m", path_text(models), "-n",
                               model, "-s", std::to_string(scale), "-t", "128"},
                              600, 1'048'576);
  if (!ran) return std::move(ran).error();
  auto before = probe_upscale_image_size(state, input);
  if (!before) return std::move(before).error();
  auto after = probe_upscale_image_size(state, output);
  if (!after) return std::move(after).error();
  const int64_t w0 = before->width, h0 = before->height, w1 = after->width, h1 = after->height;
  const bool upright = w1 == w0 * scale && h1 == h0 * scale;
  // Swapped sides are accepted too, because ffmpeg can apply a stored rotation when it writes the
  // PNG. A 300×200 input at scale 2 may give 600×400 or 400×600, but 600×800 is refused.
  const bool turned = w1 == h0 * scale && h1 == w0 * scale;
  if (!upright && !turned) return UserError("模型输出尺寸与所选倍率不符，未登记为新版本");
  return {};
}

// The output pixel count scale² × w × h, or none when it overflows.
std::optional<int64_t> output_pixels(int64_t w, int64_t h, int64_t scale) {
  int64_t n = 0;
  // The builtin returns true on overflow, so huge reported sides give no value instead of a
  // wrapped, harmless-looking count. For 1920×1080 at scale 4 the result is 2,073,600 × 16 =
  // 33,177,600.
  if (__builtin_mul_overflow(w, h, &n) || __builtin_mul_overflow(n, scale * scale, &n)) return std::nullopt;
  return n;
}

}  // namespace

// A cheap test on shape, not on content: the .param must be small enough and begin with the
// expected line, and the .bin must be a regular file of plausible size. Both size limits of the
// .bin are inclusive, so 1024 bytes pass and 1023 do not. Any failure simply means that the pair
// is not offered.
bool is_ncnn_model_pair(const fs::path& folder, const std::string& stem) {
  std::error_code ec;
  const fs::path param = folder / (stem + ".param");
  std::ifstream in(param, std::ios::binary);
  if (!in) return false;
  // The size is checked before the line is read, since a file without a line break would otherwise
  // be read to its end.
  const uintmax_t param_size = fs::file_size(param, ec);
  if (ec || param_size > kMaxParamBytes) return false;
  std::string first_line;
  std::getline(in, first_line);
  // Trimming lets a line that ends in a carriage return match. An empty file gives an empty line
  // and fails the comparison.
  if (in.bad() || !is_valid_utf8(first_line) || trim_unicode_space(first_line) != "7767517") return false;
  const fs::path bin = folder / (stem + ".bin");
  if (!fs::is_regular_file(bin, ec)) return false;
  const uintmax_t bin_size = fs::file_size(bin, ec);
  return !ec && bin_size >= kMinBinBytes && bin_size <= kMaxBinBytes;
}

std::vector<UpscaleChoice> list_upscale_models(const fs::path& folder) {
  std::vector<UpscaleChoice> choices;
  for (const KnownModel& known : kKnownModels) {
    if (is_ncnn_model_pair(folder, known.stem)) choices.push_back({known.model, known.scale});
  }
  return choices;
}

// Non-empty overrides replace the whole file rather than merging with it. A file that cannot be
// read is reported as missing models, while invalid JSON keeps the parser's own error.
Result<Json> load_upscale_manifest(const AppState& state) {
  if (Json pinned = model_pin_overrides("realesrgan"); !pinned.empty()) return pinned;
  auto bytes = read_file_capped(state.resources_dir / "native/models/realesrgan/manifest.json", kManifestCap);
  if (!bytes) return UserError::wrap(kCpuModelsMissing, bytes.error());
  return parse_json(*bytes);
}

Result<UpscaleBackend> resolve_upscale_backend(AppState& state) {
  const fs::path cpu = state.resources_dir / "native/bin/tovi-esrgan-cpu";
  std::error_code ec;
  // The presence of the CPU program decides alone. If its check fails, the error is returned and
  // no GPU installation is tried in its place.
  if (fs::is_regular_file(cpu, ec)) return resolve_cpu_backend(state, cpu);

  auto saved = read_upscale_installation(state);
  if (!saved) return std::move(saved).error();
  // A saved choice wins over detection even when it no longer works; the user then sees what is
  // wrong with it instead of being moved to another program.
  if (*saved) return check_upscale_installation((*saved)->first, (*saved)->second);

  const auto program = detect_gpu_program(state);
  if (!program) return UserError("请先选择本机 Real-ESRGAN（需要兼容的 Vulkan 设备）");
  const auto folder = find_upscale_model_dir(*program);
  if (!folder) return UserError("请为 Real-ESRGAN 选择模型目录");
  return check_upscale_installation(*program, *folder);
}

Json describe_upscale_backend(const UpscaleBackend& backend) {
  Json choices = Json::array();
  for (const UpscaleChoice& choice : backend.choices) choices.push_back(upscale_choice_json(choice));
  return Json{{"backend", backend.cpu ? "ncnn-cpu" : "ncnn-vulkan"},
              {"runtimeRequirement", backend.cpu ? kEsrganCpuRequirement : "需要可用的 Vulkan 设备及驱动"},
              {"file", path_text(backend.program)},
              {"directory", path_text(backend.models)},
              {"choices", std::move(choices)}};
}

// Settles the program first and the model folder second, then checks the two together. The setting
// is replaced only at the end, so a cancelled or refused choice leaves the earlier installation in
// force. The answer is null, a request for a model folder, or the same record that
// describe_upscale_backend gives.
Result<Json> configure_upscale(AppState& state, bool models_only, const Json& options) {
  auto saved = read_upscale_installation(state);
  if (!saved) return std::move(saved).error();
  // Passes a text or an explicit null on to the picker and treats other types as if the member
  // were absent. An explicit null therefore stays distinct from a missing member.
  const auto host_text = [&](const char* key) -> const Json* {
    const Json* value = find_member(options, key);
    return value && (value->is_string() || value->is_null()) ? value : nullptr;
  };

  fs::path program;
  if (!models_only) {
    auto picked = pick_path("file", {}, host_text("exe"));
    if (!picked) return std::move(picked).error();
    if (!*picked) return Json(nullptr);
    const std::string name = (*picked)->filename().string();
    if (name != kGpuProgram && name != std::string(kGpuProgram) + ".exe") return UserError(kEsrganProgramName);
    if (!is_native_executable(**picked)) {
      return UserError("只接受当前平台的原生可执行程序，脚本或改名后的文本文件不能用于推理");
    }
    auto canonical = canonical_path(**picked);
    if (!canonical) return std::move(canonical).error();
    program = *canonical;
  } else if (*saved) {
    // The saved program is taken unchecked here; check_upscale_installation tests it below, before
    // anything is stored.
    program = (*saved)->first;
  } else if (auto detected = detect_gpu_program(state)) {
    program = *detected;
  } else {
    return UserError("请先选择本机 Real-ESRGAN 程序");
  }

  fs::path folder;
  const Json* models = find_member(options, "models");
  // The search beside the program happens only when a program was just chosen and the options
  // bring no "models" text. With `models_only` the folder is always asked for.
  if (!models_only && !(models && models->is_string())) {
    const auto found = find_upscale_model_dir(program);
    // Nothing has been saved at this point. The answer names the program so that the caller can go
    // on to ask for its folder.
    if (!found) return Json{{"needsModelDirectory", true}, {"exe", path_text(program)}};
    folder = *found;
  } else {
    auto picked = pick_path("folder", {}, host_text("models"));
    if (!picked) return std::move(picked).error();
    if (!*picked) return Json(nullptr);
    folder = **picked;
  }

  auto backend = check_upscale_installation(program, folder);
  if (!backend) return std::move(backend).error();
  // Stores the canonical paths from the checked backend, not the paths as they were picked.
  TOVI_TRY(replace_setting_json(state.db, std::string(kInstallationKey),
                                Json{{"exe", path_text(backend->program)}, {"models", path_text(backend->models)}}));
  return describe_upscale_backend(*backend);
}

// Does the checks that need no inference first, so a wrong option or an oversized image fails
// before any conversion starts. The CPU path works from the PNG alone, while the GPU path also
// gets the original for its size comparison.
Status run_realesrgan(AppState& state, const fs::path& input, const fs::path& output, const Json& options,
                      const fs::path& work) {
  auto backend = resolve_upscale_backend(state);
  if (!backend) return std::move(backend).error();
  auto scale_value = read_number_option(options, "scale", 2, 2, 4);
  if (!scale_value) return std::move(scale_value).error();
  // The numeric range alone would let 3 through, and no entry in kKnownModels has that scale.
  if (*scale_value != 2 && *scale_value != 4) return UserError("倍率请选 2 或 4");
  const uint32_t scale = uint32_t(*scale_value);

  std::string model;
  if (const Json& chosen = json_member(options, "model"); chosen.is_string()) {
    model = chosen.get<std::string>();
  } else {
    // Takes the first choice of this scale in table order. If only the realesrgan-x4plus and
    // realesrnet-x4plus pairs exist, scale 4 gives realesrgan-x4plus.
    for (const UpscaleChoice& choice : backend->choices) {
      if (choice.scale == scale) {
        model = choice.model;
        break;
      }
    }
    if (model.empty()) return UserError("此安装没有所选倍率的模型");
  }
  // Name and scale have to match in the same choice: realesrgan-x4plus with scale 2 is refused
  // although its files exist. This also keeps free text from the options out of the file names and
  // arguments built below.
  const bool offered = std::any_of(backend->choices.begin(), backend->choices.end(),
                                   [&](const UpscaleChoice& c) { return c.model == model && c.scale == scale; });
  if (!offered) return UserError("找不到所选倍率的模型文件");

  auto size = probe_image_size(state, input);
  if (!size) return std::move(size).error();
  const auto pixels = output_pixels(size->width, size->height, scale);
  if (!pixels || *pixels < 1 || *pixels > kMaxOutputPixels) return UserError("放大后超过8000万像素，请先缩小图片");
  // An output of 33,177,600 pixels asks for 398,131,200 + 805,306,368 = 1,203,437,568 bytes.
  // `lease` stays in scope until the function returns, so it spans the conversion and the
  // inference.
  auto lease = acquire_model_memory(state, 12 * uint64_t(*pixels) + kLeaseBase);
  if (!lease) return std::move(lease).error();

  const fs::path input_png = work / "input.png";
  // The size above was only probed, so ffmpeg gets a pixel limit of its own for the actual
  // decoding.
  std::vector<std::string> convert = {"-nostdin", "-v", "error", "-max_pixels", "80000000"};
  const auto reads = media_input_args(input);
  convert.insert(convert.end(), reads.begin(), reads.end());
  convert.insert(convert.end(), {"-frames:v", "1", "-threads:v", "1", "-c:v", "png", media_file_url(input_png)});
  auto converted = run_ffmpeg(state, convert, 45, kFfmpegCap);
  if (!converted) return std::move(converted).error();

  const std::string stem = upscale_stem(model, scale);
  if (backend->cpu) return run_esrgan_cpu(state, *backend, stem, scale, input_png, output, work);
  return run_esrgan_gpu(state, *backend, model, stem, scale, input, input_png, output, work);
}

}  // namespace tovi
