/*
 * Runs the helper program and ffmpeg as child processes to carry HEIC pictures into PNG and other
 * pictures into HEIC. heic_info, decode_heic and encode_heic each start with probe_heif_helper and
 * run the path it returns, so an unusable helper ends the call before any pixels move. Decoding
 * receives one frame with its size in front, checks it, and lets ffmpeg pack the bare pixels;
 * encoding has ffmpeg produce the pixels and gives them to the helper with the size as arguments.
 * Sizes reported by either program are compared with the byte counts before the pixels are used.
 */
#include "core/toolbox/toolbox_heif.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "core/media/media_input.h"
#include "core/toolbox/tool_option_readers.h"
#include "core/toolbox/toolbox_images.h"
#include "core/toolbox/toolbox_process.h"
#include "shared/files.h"
#include "shared/formats/byte_reader.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"
#include "shared/platform_texts.h"

#ifndef TOVI_LIBHEIF_VERSION
#error "the build passes the version of the libheif that tovi-heif links"
#endif

namespace tovi {
namespace fs = std::filesystem;

namespace {

// Every HEIC read or written here: a quarter of what ffmpeg may decode.
constexpr int64_t kMaxPixels = 20'000'000;
constexpr int64_t kMaxSide = 32768;
// 128 MiB, the largest HEIC that encode_heic accepts as a result.
constexpr uintmax_t kMaxHeicBytes = 134'217'728;
constexpr size_t kProbeCap = 65536;
// A decoded frame: the 8-byte header and at most 20,000,000 RGBA pixels.
constexpr size_t kDecodeCap = 80'000'008;

// The side limits are tested before the product, which therefore stays at or below 32768 × 32768
// and cannot overflow. 5000 × 4000 is exactly 20,000,000 and passes; 5001 × 4000 does not.
bool size_in_bounds(int64_t width, int64_t height) {
  return width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide && width * height <= kMaxPixels;
}

// A JSON integer that is not negative, as a signed 64-bit number.
std::optional<int64_t> non_negative(const Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  // Unsigned values take their own branch because one above INT64_MAX would turn negative in a
  // plain signed read and be misreported.
  if (value->is_number_unsigned()) {
    const uint64_t u = value->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  const int64_t v = value->get<int64_t>();
  if (v < 0) return std::nullopt;
  return v;
}

}  // namespace

Result<fs::path> probe_heif_helper(AppState& state) {
  // Only the installation's copy: a helper of another version elsewhere
  // would not speak the same protocol.
  const auto candidate = native_tool_path(state.resources_dir, "tovi-heif");
  if (!is_native_executable(candidate)) return UserError(kHeifHelperMissing);
  // The helper has 5 seconds to describe itself, and its answer may fill at most 64 KiB.
  auto info = run_tool_process(candidate, {"--runtime-info"}, 5, kProbeCap);
  if (!info) return std::move(info).error();
  auto parsed = parse_json(*info);
  if (!parsed) return std::move(parsed).error();
  const Json& doc = *parsed;
  // Only a JSON true counts: a missing member, 1 or "true" leaves the feature off.
  const auto flag = [&](const char* key) { return doc.is_object() && json_member(doc, key) == true; };
  // The version is the libheif the build linked the helper against.
  if (!doc.is_object() || json_int(json_member(doc, "protocolVersion")) != 1 ||
      json_member(doc, "version") != TOVI_LIBHEIF_VERSION || !flag("hevcEncoder") || !flag("hevcDecoder") ||
      !flag("cpu") || !flag("alpha"))
    return UserError("HEIC 编解码组件不完整或版本不兼容");
  return candidate;
}

Result<Json> heic_info(AppState& state, const fs::path& input) {
  auto helper = probe_heif_helper(state);
  if (!helper) return std::move(helper).error();
  auto out = run_tool_process(*helper, {"info", input.string()}, 15, kProbeCap);
  if (!out) return std::move(out).error();
  auto parsed = parse_json(*out);
  if (!parsed) return std::move(parsed).error();
  Json info = std::move(parsed).value();
  // find_member is given only an object here. Any other JSON ends with the width error, so the
  // later lookups in `info` can rely on it being an object.
  const Json* object = info.is_object() ? &info : nullptr;
  const auto width = non_negative(object ? find_member(*object, "width") : nullptr);
  if (!width) return UserError("HEIC 图片宽度无效");
  const auto height = non_negative(find_member(info, "height"));
  if (!height) return UserError("HEIC 图片高度无效");
  const Json* alpha = find_member(info, "alpha");
  const Json* bits = find_member(info, "bits");
  // A missing or non-integer depth becomes 0, which the 1 to 16 range below refuses.
  const int64_t depth = bits && bits->is_number_integer() ? json_int(*bits).value_or(0) : 0;
  // non_negative lets a zero side through; size_in_bounds is what refuses it.
  if (!size_in_bounds(*width, *height) || !alpha || !alpha->is_boolean() || depth < 1 || depth > 16)
    return UserError("HEIC 图片信息无效或超过2000万像素");
  return info;
}

Status decode_heic(AppState& state, const fs::path& input, const fs::path& output, const fs::path& work) {
  auto helper = probe_heif_helper(state);
  if (!helper) return std::move(helper).error();
  auto frame = run_tool_process(*helper, {"decode", input.string()}, 120, kDecodeCap);
  if (!frame) return std::move(frame).error();
  // The header is two 32-bit little-endian numbers, width then height, so anything under 8 bytes
  // cannot hold it.
  if (frame->size() <= 7) return UserError("HEIC 解码结果不完整");
  const int64_t width = le32_at(*frame, 0).value_or(0);
  const int64_t height = le32_at(*frame, 4).value_or(0);
  // The bounds come first so that the multiplication works on checked sides. The length must then
  // match exactly: a 100 × 50 frame is 100 × 50 × 4 + 8 = 20,008 bytes, and a truncated or longer
  // one is refused.
  if (!size_in_bounds(width, height) || frame->size() != static_cast<size_t>(width * height * 4 + 8))
    return UserError("HEIC 解码尺寸超过2000万像素或数据不完整");
  const fs::path raw = work / ("heic-" + unique_token() + ".rgba");
  // The view skips the header without copying the pixels, leaving a file that ffmpeg can read as
  // plain RGBA.
  TOVI_TRY(write_new_file(raw, std::string_view(*frame).substr(8)));
  // The frame can hold 80 MB, so its memory is given back before ffmpeg starts. The pixels are on
  // disk by now, and nothing below reads `frame`.
  frame->clear();
  frame->shrink_to_fit();
  std::vector<std::string> args{"-nostdin", "-v", "error"};
  // Raw pixels do not describe themselves, so format, width and height must be passed along with
  // the path.
  for (std::string& arg : media_raw_input_args(raw, "rgba", width, height)) args.push_back(std::move(arg));
  args.insert(args.end(), {"-frames:v", "1", "-threads:v", "1", "-c:v", "png", "-f", "image2", "-update", "1",
                           media_file_url(output)});
  auto ran = run_ffmpeg(state, args, 45, kProbeCap);
  if (!ran) return std::move(ran).error();
  return {};
}

Status decode_heic_preview(AppState& state, const fs::path& input, const fs::path& output) {
  const fs::path folder = state.data_dir / (".heic-decode-" + unique_token());
  // mkdir fails when the name already exists, so past this point the folder was made by this call
  // and remove_all cannot delete someone else's files. Mode 0700 keeps other users out of the
  // decoded pixels.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    // errno is saved first because building the message may change it.
    const int err = errno;
    return os_error(err, "无法创建文件夹：" + path_text(folder));
  }
  // The result is held rather than returned at once, so the folder is removed after a failed
  // decode too. An error in the removal is dropped and does not replace the decode's result.
  Status decoded = decode_heic(state, input, output, folder);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return decoded;
}

Status encode_heic(AppState& state, const fs::path& input, const fs::path& output, const Json& options,
                   const fs::path& work) {
  auto helper = probe_heif_helper(state);
  if (!helper) return std::move(helper).error();
  auto size = probe_image_size(state, input);
  if (!size) return std::move(size).error();
  // The product cannot wrap, since probe_image_size has already limited it to 80 million.
  if (size->width * size->height > kMaxPixels) return UserError("HEIC 转换最多处理2000万像素，请先缩小图片");

  // One RGBA PNG first, so that the raw pixels below have a known size.
  const fs::path normalized = work / "heic-normalized.png";
  std::vector<std::string> normalize = {"-nostdin", "-v", "error",       "-max_alloc", "268435456",
                                        "-threads", "1",  "-max_pixels", "20000000"};
  const auto reads = media_input_args(input);
  normalize.insert(normalize.end(), reads.begin(), reads.end());
  normalize.insert(normalize.end(),
                   {"-frames:v", "1", "-threads:v", "1", "-pix_fmt", "rgba", media_file_url(normalized)});
  auto ran = run_ffmpeg(state, normalize, 45, kProbeCap);
  if (!ran) return std::move(ran).error();
  // The size is measured again on the normalized PNG, because ffmpeg may turn a picture by its
  // orientation data and so swap the sides. Everything below uses this size, not the input's.
  auto normal_size = probe_image_size(state, normalized);
  if (!normal_size) return std::move(normal_size).error();
  std::vector<std::string> read_back{"-nostdin", "-v", "error"};
  for (std::string& arg : media_input_args(normalized)) read_back.push_back(std::move(arg));
  read_back.insert(read_back.end(),
                   {"-frames:v", "1", "-threads:v", "1", "-pix_fmt", "rgba", "-f", "rawvideo", "pipe:1"});
  // The output cap is the pixel limit times 4 bytes: 20,000,000 × 4.
  auto pixels = run_ffmpeg(state, read_back, 45, 80'000'000);
  if (!pixels) return std::move(pixels).error();
  if (pixels->size() != static_cast<size_t>(normal_size->width * normal_size->height * 4))
    return UserError("HEIC 输入尺寸不完整");
  const fs::path raw = work / "heic-input.rgba";
  // The file is only an intermediate, so it is written without forcing it to disk.
  TOVI_TRY(write_file_atomic(raw, *pixels, {.sync = false}));
  pixels->clear();
  pixels->shrink_to_fit();

  auto quality = read_number_option(options, "quality", 80, 1, 100);
  if (!quality) return std::move(quality).error();
  auto encoded = run_tool_process(*helper,
                                  {"encode", std::to_string(normal_size->width), std::to_string(normal_size->height),
                                   std::to_string(round_length(*quality)), output.string()},
                                  180, kProbeCap, raw);
  if (!encoded) return std::move(encoded).error();
  // A successful run does not prove that a usable file exists, so the output is checked itself: it
  // must be present, regular and no larger than kMaxHeicBytes.
  struct stat st {};
  if (::stat(output.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return UserError("HEIC 输出过大或未生成");
    return os_error(err, "无法读取文件：" + path_text(output));
  }
  if (!S_ISREG(st.st_mode) || static_cast<uintmax_t>(st.st_size) > kMaxHeicBytes)
    return UserError("HEIC 输出过大或未生成");
  return {};
}

}  // namespace tovi
