/*
 * Builds ffmpeg argument lists for image and video tools and runs them. Image work picks an
 * encoder from the output's extension, and a "compress" result is kept only if it beats the
 * selected file's size. Video work validates its options, probes the clip where a tool depends on
 * its length or sound, then assembles options in ffmpeg's order: those before the input govern
 * reading, those after it govern the output. The output path is appended last in both cases.
 */
#include "core/toolbox/toolbox_convert.h"

#include <cmath>
#include <optional>
#include <system_error>
#include <vector>

#include "core/media/media_input.h"
#include "core/media/media_probe.h"
#include "core/runtime/media_kinds.h"
#include "core/toolbox/tool_option_readers.h"
#include "core/toolbox/toolbox_heif.h"
#include "core/toolbox/toolbox_images.h"
#include "core/toolbox/toolbox_process.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// The extension without its dot, lower-cased; empty when there is none.
std::string extension_of(const fs::path& path) { return lower_extension(path).value_or(""); }

// Discards what ffmpeg prints on success; callers learn only whether it ran, and find the result
// at the path they passed.
Status run_command(AppState& state, const std::vector<std::string>& args) {
  auto ran = run_tool_output(state, resolve_tool(state, "ffmpeg"), args, kLongToolDeadline);
  if (!ran) return std::move(ran).error();
  return {};
}

// P: one frame of the image, read as that one file.
std::vector<std::string> image_prefix(const fs::path& input) {
  // With -nostdin and no -y, ffmpeg gives up when the output already exists, so callers must pass
  // a fresh path. The list ends in output options; more may be added, then the output itself.
  std::vector<std::string> args = {"-nostdin", "-v", "error"};
  const auto reads = media_input_args(input);
  args.insert(args.end(), reads.begin(), reads.end());
  args.insert(args.end(), {"-frames:v", "1"});
  return args;
}

// The image encoder the output extension chooses.
Status encode_by_extension(AppState& state, const fs::path& input, const fs::path& output, const Json& options,
                           const fs::path& work) {
  const std::string ext = extension_of(output);
  // HEIC and AVIF leave before the quality option is read here; their encoders receive the whole
  // options object instead.
  if (ext == "heic") return encode_heic(state, input, output, options, work);
  if (ext == "avif") return encode_avif(state, input, output, options);
  const bool jpeg = ext == "jpg" || ext == "jpeg";
  if (!jpeg && ext != "png" && ext != "tif" && ext != "tiff" && ext != "webp")
    return UserError("不支持此原格式压缩，请使用格式转换");
  auto quality = read_number_option(options, "quality", 80, 1, 100);
  if (!quality) return std::move(quality).error();
  const int64_t q = round_length(*quality);
  std::vector<std::string> args = image_prefix(input);
  // ffmpeg's JPEG scale runs backwards, from 31 (worst) to 2 (best). Quality 100 gives 31 - 29 =
  // 2; 80 gives 31 - 23 = 8 after integer division; 1 gives 31. WebP takes the number as it is.
  if (jpeg) args.insert(args.end(), {"-q:v", std::to_string(31 - 29 * q / 100)});
  if (ext == "webp") args.insert(args.end(), {"-c:v", "libwebp", "-quality", std::to_string(q)});
  args.push_back(media_file_url(output));
  return run_command(state, args);
}

Result<uintmax_t> file_size_of(const fs::path& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return os_error(ec.value(), "无法读取文件大小");
  return size;
}

// What the video tools need to know of a clip before cutting it: its
// length in seconds (none when ffprobe cannot tell) and whether it has sound.
struct ClipFacts {
  // Empty means unknown, which check_clip treats as no reason to refuse.
  std::optional<double> seconds;
  bool has_audio = false;
};

// None when ffprobe cannot read the file: ffmpeg then says why.
std::optional<ClipFacts> probe_clip(AppState& state, const fs::path& input) {
  // Asks for just the container's duration and each stream's type, so the JSON stays small.
  std::vector<std::string> args = {"-v", "error", "-show_entries", "format=duration:stream=codec_type", "-of", "json"};
  const auto reads = media_input_args(input);
  args.insert(args.end(), reads.begin(), reads.end());
  auto out = run_tool_process(resolve_tool(state, "ffprobe"), args, 30, 1 << 20);
  if (!out) return std::nullopt;
  auto doc = parse_json(*out);
  if (!doc) return std::nullopt;
  ClipFacts facts;
  const Json& streams = json_member(*doc, "streams");
  for (size_t i = 0; streams.is_array() && i < streams.size(); ++i)
    facts.has_audio = facts.has_audio || json_member(streams[i], "codec_type") == "audio";
  // The duration is read as text. Only a finite number above zero is kept, so an absent or zero
  // length is not mistaken for a real one.
  if (auto seconds = parse_decimal(text_or_empty(json_member(json_member(*doc, "format"), "duration")));
      seconds && std::isfinite(*seconds) && *seconds > 0)
    facts.seconds = seconds;
  return facts;
}

// A start at or past the clip's end would make an empty file that ffmpeg
// reports as written; the user is told the clip's length instead.
Status check_clip(AppState& state, const std::string& tool_id, const fs::path& input, double start) {
  // The "video" tool reads from the beginning and treats sound as optional, so it skips the probe
  // altogether.
  const bool seeks = tool_id == "trim" || tool_id == "gif" || tool_id == "frame";
  if (!seeks && tool_id != "audio") return {};
  const auto facts = probe_clip(state, input);
  if (!facts) return {};
  if (tool_id == "audio" && !facts->has_audio) return UserError("这段视频没有音轨，无法提取音频");
  // A start equal to the length is refused as well, since no frame follows it.
  if (seeks && facts->seconds && start >= *facts->seconds) {
    const double shown = std::round(*facts->seconds * 100) / 100;
    return UserError("开始时间 " + number_text(start) + " 秒不在视频之内：这段视频只有 " + number_text(shown) + " 秒");
  }
  return {};
}

}  // namespace

Result<bool> encode_image_copy(AppState& state, const std::string& tool_id, const fs::path& selected,
                               const fs::path& input, const fs::path& output, const Json& options,
                               const fs::path& work) {
  // Decided by the selected file, not by the decoded copy. PNG is lossless, so only the deflate
  // effort is raised and the quality option plays no part.
  if (tool_id == "compress" && extension_of(selected) == "png") {
    std::vector<std::string> args = image_prefix(input);
    args.insert(args.end(), {"-compression_level", "9", media_file_url(output)});
    TOVI_TRY(run_command(state, args));
  } else {
    TOVI_TRY(encode_by_extension(state, input, output, options, work));
  }
  if (tool_id != "compress") return true;
  auto made = file_size_of(output);
  if (!made) return std::move(made).error();
  // Compared with the selected file because `input` may be a decoded copy of quite another size.
  auto original = file_size_of(selected);
  if (!original) return std::move(original).error();
  // An equal size counts as no gain: the copy is removed and the answer is false, which is not an
  // error.
  if (*made < *original) return true;
  std::error_code ec;
  fs::remove(output, ec);
  return false;
}

Result<fs::path> run_video_tool(AppState& state, const std::string& tool_id, const fs::path& input,
                                const fs::path& work, const Json& options) {
  auto start = read_number_option(options, "start", 0, 0, 86400);
  if (!start) return std::move(start).error();
  auto end = read_number_option(options, "end", 3, 0, 86400);
  if (!end) return std::move(end).error();
  // Only these two tools use the end time; the others may carry any end that its range allows.
  if ((tool_id == "trim" || tool_id == "gif") && !(*start < *end)) return UserError("结束时间应晚于开始时间");
  TOVI_TRY(check_clip(state, tool_id, input, *start));
  const std::string from = number_text(*start);
  // -t takes a duration, not an end time: start 5 and end 12 become "-ss 5" and "-t 7".
  const std::string length = number_text(*end - *start);
  const Json& audio_option = json_member(options, "audio");
  const std::string audio = audio_option.is_string() ? audio_option.get<std::string>() : "m4a";

  std::string ext = "mp4";
  if (tool_id == "gif") ext = "gif";
  if (tool_id == "audio") ext = audio;
  if (tool_id == "frame") ext = "png";
  const fs::path output = work / ("output." + ext);

  // Here -y lets ffmpeg replace an output left in the work folder.
  std::vector<std::string> args = {"-nostdin", "-v", "error", "-y"};
  const auto reads = media_input_args(input);
  // Placing -ss before the input makes ffmpeg seek in the source instead of decoding and
  // discarding everything up to the start.
  auto read_from = [&](bool seek) {
    if (seek) args.insert(args.end(), {"-ss", from});
    args.insert(args.end(), reads.begin(), reads.end());
  };
  if (tool_id == "video" || tool_id == "trim") {
    auto crf = read_number_option(options, "crf", 24, 12, 44);
    if (!crf) return std::move(crf).error();
    const bool trim = tool_id == "trim";
    read_from(trim);
    if (trim) args.insert(args.end(), {"-t", length});
    // "0:a?" maps sound if there is any, so a silent clip still converts. H.264 in yuv420p needs
    // even dimensions, hence the scale filter: 853x481 becomes 852x480.
    args.insert(args.end(),
                {"-map", "0:v:0", "-map", "0:a?", "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-c:v", "libx264", "-crf",
                 std::to_string(round_length(*crf)), "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart"});
  } else if (tool_id == "gif") {
    read_from(true);
    // The scaled frames are split in two: one copy yields a palette fitted to this clip, the other
    // is drawn with it. The height of -1 keeps the aspect ratio, and "-loop 0" repeats forever.
    args.insert(args.end(),
                {"-t", length, "-an", "-filter_complex",
                 "fps=12,scale=640:-1:flags=lanczos,split[a][b];[a]palettegen[p];[b][p]paletteuse", "-loop", "0"});
  } else if (tool_id == "audio") {
    // Names the first audio track without "?", so ffmpeg would fail on a silent clip; check_clip
    // has normally refused it by then with a clearer message.
    read_from(false);
    args.insert(args.end(), {"-vn", "-map", "0:a:0", "-c:a", audio == "wav" ? "pcm_s16le" : "aac"});
  } else if (tool_id == "frame") {
    read_from(true);
    args.insert(args.end(), {"-frames:v", "1"});
  } else {
    return UserError("未知工具");
  }
  args.push_back(media_file_url(output));
  TOVI_TRY(run_command(state, args));
  return output;
}

}  // namespace tovi
