/*
 * Runs an offline model on one still picture and brings its answer back to full size. Both entry
 * points begin with begin_vision_run, which yields the model, the helper, the memory lease and a
 * normalised PNG; later decodes of the picture read that PNG, so they agree on frame and size. A
 * square RGB copy goes to the helper through a request file, and the reply must have an exact byte
 * count. run_vision_tool then blends the reply into the full-size pixels and encodes them, while
 * subject_crop reduces it to a bounding box and leaves the cropping to transform_image.
 */
#include "core/toolbox/toolbox_vision_run.h"

#include <algorithm>
#include <cmath>

#include "core/media/media_input.h"
#include "core/models/model_policy.h"
#include "core/toolbox/tool_option_readers.h"
#include "core/toolbox/toolbox_images.h"
#include "core/toolbox/toolbox_process.h"
#include "core/toolbox/toolbox_vision.h"
#include "shared/files.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

constexpr int kDecodeSeconds = 45;
constexpr int kModelSeconds = 240;
// For ffmpeg runs that write their picture to a file: standard output then carries no pixels, so a
// small cap is enough.
constexpr size_t kEncodeOutputCap = 64 * 1024;
// The sides of the square planes exchanged with the models. Some filter strings below spell 1024
// and 512 out, and the 2048 in subject_crop is twice this side, so they have to change together.
constexpr int kCutoutSide = 1024;
constexpr int kEraseSide = 512;
constexpr size_t kEraseMaskBytes = size_t{kEraseSide} * kEraseSide;
// Counted on the 1024 × 1024 mask, not on the picture: as much as an 8 × 8 patch.
constexpr int kMinSubjectPixels = 64;

std::string num(int64_t value) { return std::to_string(value); }

// The cap itself passes: 5000 × 4000 is accepted, 5001 × 4000 is not.
bool above_cap(const ImageSize& size) { return size.width * size.height > kVisionMaxPixels; }

// The first video frame of `input` through `filter` as raw `pixel_format`
// bytes; more than `expected` bytes fails in the runner, fewer is for the
// caller to judge.
Result<std::string> ffmpeg_raw_frame(AppState& state, const fs::path& input, const std::string& filter,
                                     const std::string& pixel_format, size_t expected) {
  // ffmpeg applies per-file options to the next file named, so the thread and pixel limits must
  // stand before the input to bind its decoder.
  std::vector<std::string> args{"-nostdin", "-v", "error",       "-max_alloc", "268435456",
                                "-threads", "1",  "-max_pixels", "80000000"};
  for (std::string& arg : media_input_args(input)) args.push_back(std::move(arg));
  // One frame only, because an animated input would otherwise send more bytes than the caller
  // sized for.
  args.insert(args.end(), {"-vf", filter, "-frames:v", "1", "-threads:v", "1", "-pix_fmt", pixel_format, "-f",
                           "rawvideo", "pipe:1"});
  return run_ffmpeg(state, args, kDecodeSeconds, expected);
}

// The first frame of `input` as an RGBA PNG at `png`, replacing a file there.
// ffmpeg's decoders measure their padded buffers (a 5000-pixel row is
// 5056 wide inside), so a picture at the 20,000,000-pixel cap would fail
// there; the cap is ours, checked before and after, and ffmpeg gets the
// limit of every raw decode.
Result<ImageSize> normalise_input(AppState& state, const fs::path& input, const fs::path& png) {
  // ffmpeg does not overwrite a file unless told to, and -nostdin rules out its question. The
  // error code is ignored because a missing file is the usual case.
  std::error_code ec;
  fs::remove(png, ec);
  std::vector<std::string> args{"-nostdin", "-v", "error",       "-max_alloc", "268435456",
                                "-threads", "1",  "-max_pixels", "80000000"};
  for (std::string& arg : media_input_args(input)) args.push_back(std::move(arg));
  args.insert(args.end(), {"-frames:v", "1", "-threads:v", "1", "-pix_fmt", "rgba", png.string()});
  TOVI_TRY(run_ffmpeg(state, args, kDecodeSeconds, kEncodeOutputCap));
  // Measured on the PNG rather than the input, since decoding can change the size, for instance
  // when ffmpeg applies a stored rotation. Raw buffers are sized from this result.
  return probe_image_size(state, png);
}

// What a model tool holds from its first check to its end: the model file,
// the memory lease, the helper and the normalised picture's size.
struct VisionRun {
  fs::path model;
  ModelMemoryLease lease;
  fs::path helper;
  ImageSize size;
};

// Finds the model, takes the lease, finds the helper, refuses a picture
// above the cap with `too_large` and normalises it to `png`.
Result<VisionRun> begin_vision_run(AppState& state, const std::string& kind, const fs::path& input, const fs::path& png,
                                   const char* too_large) {
  // A missing model is reported before any work on the picture, and the lease is obtained before
  // the decode. On a later failure the local lease goes out of scope with the return.
  auto model = active_vision_model(state, kind);
  TOVI_TRY(model);
  auto lease = acquire_model_memory(state, kVisionModelLease);
  TOVI_TRY(lease);
  auto helper = probe_vision_helper(state.resources_dir);
  TOVI_TRY(helper);
  auto measured = probe_image_size(state, input);
  TOVI_TRY(measured);
  // Refused from the measured size alone, before the costly full decode.
  if (above_cap(*measured)) return UserError(too_large);
  auto size = normalise_input(state, input, png);
  TOVI_TRY(size);
  return VisionRun{std::move(*model), std::move(*lease), std::move(*helper), *size};
}

// The model's answer to `request` (a file fed as standard input): exactly
// `expected` bytes.
Result<std::string> run_model(const fs::path& helper, const std::string& kind, const fs::path& model,
                              const fs::path& request, size_t expected, const char* wrong_size) {
  auto out = run_tool_process(helper, {kind, model.string()}, kModelSeconds, expected, request);
  TOVI_TRY(out);
  // The compositing and the mask scan index the answer without bounds checks of their own, so a
  // short reply must stop here.
  if (out->size() != expected) return UserError(wrong_size);
  return out;
}

// Unsigned bytes matter because a plain char may be signed, which would turn mask values from 128
// up negative. The pointer is valid only while the string lives unchanged.
const uint8_t* bytes_of(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// Exact floor(v / 255) for the sums of two byte products that compositing makes.
inline uint32_t div255(uint32_t v) { return v / 255; }

// The model plane position of pixel index `i` of `count`.
inline double plane_position(int side, int64_t i, int64_t count) {
  // Aligns pixel centres, not corners. With side 1024 and count 2048, index 0 gives -0.25, index 1
  // gives 0.25 and index 2047 gives 1023.25; sample_plane clamps the ends that fall outside.
  return side * (static_cast<double>(i) + 0.5) / static_cast<double>(count) - 0.5;
}

// Decodes the painted mask twice: at picture size into `full_mask`, which later selects the pixels
// to replace, and at model size for the request. Neighbour scaling keeps the original grey values
// instead of blending new ones at the edges. Both outputs are changed only after every check has
// passed.
Status erase_mask_input(AppState& state, const std::optional<fs::path>& mask, const ImageSize& size,
                        std::string& full_mask, std::string& request) {
  if (!mask) return UserError("请先涂抹擦除区域");
  const size_t pixels = static_cast<size_t>(size.width * size.height);
  auto full = ffmpeg_raw_frame(state, *mask, "scale=" + num(size.width) + ":" + num(size.height) + ":flags=neighbor",
                               "gray", pixels);
  TOVI_TRY(full);
  // A mask without a single byte of 128 or more counts as not painted, so it gets the same message
  // as a missing one.
  if (full->size() != pixels || pixels == 0 ||
      std::none_of(full->begin(), full->end(), [](char c) { return static_cast<uint8_t>(c) >= 128; }))
    return UserError("请先涂抹擦除区域");
  auto small = ffmpeg_raw_frame(state, *mask, "scale=512:512:flags=neighbor", "gray", kEraseMaskBytes);
  TOVI_TRY(small);
  if (small->size() != kEraseMaskBytes) return UserError("蒙版尺寸不匹配");
  full_mask = std::move(*full);
  // Appended, because the helper reads one stream: 786,432 RGB bytes followed by 262,144 mask
  // bytes.
  request += *small;
  return {};
}

}  // namespace

// Blends the four surrounding pixels, first along x and then along y. At x = 0.25 between values
// 100 and 200 in one row the result is 125. Width and height must be at least 1, or the clamps get
// an upper bound below the lower one.
uint8_t sample_plane(const uint8_t* plane, int64_t width, int64_t height, double x, double y, int channel,
                     int channels) {
  x = std::clamp(x, 0.0, static_cast<double>(width - 1));
  y = std::clamp(y, 0.0, static_cast<double>(height - 1));
  const int64_t x0 = static_cast<int64_t>(std::floor(x));
  const int64_t y0 = static_cast<int64_t>(std::floor(y));
  // In the last column or row the neighbour is the pixel itself, so nothing past the edge is read.
  const int64_t x1 = std::min(x0 + 1, width - 1);
  const int64_t y1 = std::min(y0 + 1, height - 1);
  const double fx = x - static_cast<double>(x0);
  const double fy = y - static_cast<double>(y0);
  auto at = [&](int64_t c, int64_t r) { return static_cast<double>(plane[channel + channels * (c + width * r)]); };
  const double value =
      (at(x1, y1) * fx + at(x0, y1) * (1 - fx)) * fy + (at(x1, y0) * fx + at(x0, y0) * (1 - fx)) * (1 - fy);
  return static_cast<uint8_t>(std::clamp(std::round(value), 0.0, 255.0));
}

// Multiplies the mask into the alpha the picture already has, so areas that were transparent stay
// so unless a background is filled in.
void compose_cutout(uint8_t* rgba, int64_t width, int64_t height, const uint8_t* mask, int side,
                    CutoutBackground background) {
  const uint32_t fill = background == CutoutBackground::kWhite ? 255 : 0;
  for (int64_t y = 0; y < height; ++y) {
    const double sy = plane_position(side, y, height);
    uint8_t* pixel = rgba + 4 * width * y;
    for (int64_t x = 0; x < width; ++x, pixel += 4) {
      const uint32_t m = sample_plane(mask, side, side, plane_position(side, x, width), sy, 0, 1);
      // Adding 127 before the floor division rounds to the nearest value: alpha 128 with mask 128
      // gives 16511 / 255, so 64.
      const uint32_t alpha = div255(pixel[3] * m + 127);
      pixel[3] = static_cast<uint8_t>(alpha);
      if (background == CutoutBackground::kTransparent) continue;
      // Uses the combined alpha, not the mask alone. Red 200 at alpha 64 over white gives (12800 +
      // 48705 + 127) / 255 = 241.
      for (int c = 0; c < 3; ++c)
        pixel[c] = static_cast<uint8_t>(div255(pixel[c] * alpha + fill * (255 - alpha) + 127));
      // The colour now contains the background, so keeping the partial alpha would apply it twice.
      pixel[3] = 255;
    }
  }
}

// Pixels outside the painted area keep their exact bytes although the model returns a whole
// picture, and painted pixels keep their alpha.
void compose_erase(uint8_t* rgba, int64_t width, int64_t height, const uint8_t* full_mask, const uint8_t* rgb,
                   int side) {
  for (int64_t y = 0; y < height; ++y) {
    const double sy = plane_position(side, y, height);
    for (int64_t x = 0; x < width; ++x) {
      if (full_mask[width * y + x] < 128) continue;
      const double sx = plane_position(side, x, width);
      uint8_t* pixel = rgba + 4 * (width * y + x);
      for (int c = 0; c < 3; ++c) pixel[c] = sample_plane(rgb, side, side, sx, sy, c, 3);
    }
  }
}

// `output` is first touched by the last ffmpeg run, so an earlier failure leaves it as it was.
Status run_vision_tool(AppState& state, const std::string& kind, const fs::path& input, const fs::path& output,
                       const Json& options, const fs::path& work, const std::optional<fs::path>& mask) {
  const bool erase = kind == "erase";
  const int side = kind == "cutout" ? kCutoutSide : kEraseSide;
  const fs::path normalized = work / "normalized.png";
  auto run = begin_vision_run(state, kind, input, normalized, "本机图片模型单次最多处理2000万像素，请先缩小图片");
  TOVI_TRY(run);
  const ImageSize& size = run->size;
  // Checked again on the normalised size, which bounds the RGBA buffer below to 80,000,000 bytes.
  if (above_cap(size)) return UserError("图片超过2000万像素");
  const size_t pixels = static_cast<size_t>(size.width * size.height);
  auto picture = ffmpeg_raw_frame(state, normalized, "null", "rgba", 4 * pixels);
  TOVI_TRY(picture);
  if (picture->size() != 4 * pixels) return UserError("图片解码尺寸不匹配");
  const size_t plane = size_t{3} * side * side;
  // Stretched to a square without regard to the aspect ratio. plane_position maps each axis back
  // on its own, which undoes the distortion.
  auto request =
      ffmpeg_raw_frame(state, normalized, "scale=" + num(side) + ":" + num(side) + ":flags=bilinear", "rgb24", plane);
  TOVI_TRY(request);
  if (request->size() != plane) return UserError("模型输入尺寸不匹配");

  std::string full_mask;
  if (erase) TOVI_TRY(erase_mask_input(state, mask, size, full_mask, *request));
  const fs::path request_file = work / "model-input.rgb";
  TOVI_TRY(write_file_atomic(request_file, *request));
  // Erase answers with three colour bytes per pixel, the cut-out with one mask byte.
  const size_t answer_size = erase ? plane : size_t{1} * side * side;
  auto answer = run_model(run->helper, kind, run->model, request_file, answer_size, "模型输出尺寸不匹配");
  TOVI_TRY(answer);
  // Both kinds check the option, though only the cut-out uses it.
  auto bg = read_text_option(options, "bg", "transparent", {"transparent", "black", "white"});
  TOVI_TRY(bg);

  uint8_t* rgba = reinterpret_cast<uint8_t*>(picture->data());
  if (erase) {
    compose_erase(rgba, size.width, size.height, bytes_of(full_mask), bytes_of(*answer), side);
  } else {
    const CutoutBackground background = *bg == "black"   ? CutoutBackground::kBlack
                                        : *bg == "white" ? CutoutBackground::kWhite
                                                         : CutoutBackground::kTransparent;
    compose_cutout(rgba, size.width, size.height, bytes_of(*answer), side, background);
  }
  const fs::path composed = work / "output.rgba";
  TOVI_TRY(write_file_atomic(composed, *picture));
  std::vector<std::string> args{"-nostdin", "-v", "error"};
  // Raw bytes have no header, so format and size must be passed along with the file.
  for (std::string& arg : media_raw_input_args(composed, "rgba", size.width, size.height))
    args.push_back(std::move(arg));
  args.insert(args.end(), {"-frames:v", "1", "-threads:v", "1", output.string()});
  TOVI_TRY(run_ffmpeg(state, args, kDecodeSeconds, kEncodeOutputCap));
  return {};
}

Status subject_crop(AppState& state, const fs::path& input, const fs::path& output, const Json& options,
                    const fs::path& work) {
  const Json& crop = json_member(options, "crop");
  // Width divided by height. An unknown crop is refused before the model is loaded or the picture
  // decoded.
  double ratio = 0;
  if (crop == "wide")
    ratio = 16.0 / 9.0;
  else if (crop == "portrait")
    ratio = 0.75;
  else if (crop == "square")
    ratio = 1.0;
  else
    return UserError("不支持的选项");

  const fs::path source = work / "subject-source.png";
  auto run = begin_vision_run(state, "cutout", input, source, "主体裁剪单次最多处理2000万像素");
  TOVI_TRY(run);
  const ImageSize& size = run->size;
  const size_t plane = size_t{3} * kCutoutSide * kCutoutSide;
  auto request = ffmpeg_raw_frame(state, source, "scale=1024:1024:flags=bilinear", "rgb24", plane);
  TOVI_TRY(request);
  if (request->size() != plane) return UserError("主体模型输入尺寸不匹配");
  const fs::path request_file = work / "subject-input.rgb";
  TOVI_TRY(write_file_atomic(request_file, *request));
  auto mask = run_model(run->helper, "cutout", run->model, request_file, size_t{kCutoutSide} * kCutoutSide,
                        "主体模型输出尺寸不匹配");
  TOVI_TRY(mask);

  int64_t count = 0;
  // Starts as an inverted box, so the first subject pixel sets all four edges. The count check
  // after the loop keeps an unset box from being used.
  int64_t min_x = kCutoutSide, max_x = -1, min_y = kCutoutSide, max_y = -1;
  for (int64_t y = 0; y < kCutoutSide; ++y) {
    for (int64_t x = 0; x < kCutoutSide; ++x) {
      if (static_cast<uint8_t>((*mask)[static_cast<size_t>(y * kCutoutSide + x)]) < 128) continue;
      ++count;
      min_x = std::min(min_x, x);
      max_x = std::max(max_x, x);
      min_y = std::min(min_y, y);
      max_y = std::max(max_y, y);
    }
  }
  if (count < kMinSubjectPixels) return UserError("未识别到明确主体，请尝试中心或自由坐标裁剪");

  const int64_t v = size.width;
  const int64_t s = size.height;
  auto rounded = [](double value) { return static_cast<int64_t>(std::round(value)); };
  // The largest rectangle of the ratio that fits: for 4000 × 3000, wide gives 4000 × 2250 and
  // square 3000 × 3000. The lower bound of 1 covers very thin pictures.
  const int64_t cw = std::max<int64_t>(1, std::min(v, rounded(ratio * static_cast<double>(s))));
  const int64_t ch = std::max<int64_t>(1, std::min(s, rounded(static_cast<double>(v) / ratio)));
  // The box middle is (min + max + 1) / 2 on a 1024 axis, hence 2048. With columns 600 to 855,
  // width 4000 and crop width 3000, the left edge is 2843.75 - 1500, rounded to 1344, then clamped
  // to 1000 to stay inside.
  const int64_t x = std::clamp<int64_t>(
      rounded(static_cast<double>(min_x + max_x + 1) * static_cast<double>(v) / 2048.0 - cw / 2.0), 0, v - cw);
  const int64_t y = std::clamp<int64_t>(
      rounded(static_cast<double>(min_y + max_y + 1) * static_cast<double>(s) / 2048.0 - ch / 2.0), 0, s - ch);

  // Works on a copy so that the other options still reach transform_image; the named ratio is
  // replaced by an explicit rectangle.
  Json cropped = options.is_object() ? options : Json::object();
  cropped["focus"] = "centre";
  cropped["crop"] = "custom";
  cropped["width"] = cw;
  cropped["height"] = ch;
  cropped["x"] = x;
  cropped["y"] = y;
  // Crops the normalised PNG, not `input`, because the rectangle is in that file's pixels.
  return transform_image(state, "crop", source, output, cropped);
}

}  // namespace tovi
