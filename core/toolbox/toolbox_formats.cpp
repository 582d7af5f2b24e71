/*
 * Lists the format extensions, switches them on or off and shows a picked file in the way its
 * format calls for. preview_format checks the switch and the requirements before a file is picked,
 * then opens it in another application, reads it as a book or turns it into a PNG. png_preview
 * runs the converter in a work folder and moves the result into a cache, from which later calls
 * are served. file_fingerprint links a file to its cached image and its stored reading position,
 * so both depend on the path, size and modification time.
 */
#include "core/toolbox/toolbox_formats.h"

#include <sys/stat.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "core/media/media_input.h"
#include "core/toolbox/tool_state.h"
#include "core/toolbox/toolbox_capabilities.h"
#include "core/toolbox/toolbox_epub.h"
#include "core/toolbox/toolbox_jxl.h"
#include "core/toolbox/toolbox_process.h"
#include "shared/base64.h"
#include "shared/hash.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"
#include "shared/platform_texts.h"
#include "shared/process.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;
namespace {

// A movie's first frame scaled down to fit 1280 by 720, its aspect ratio
// kept; a smaller frame keeps its size (the bounds are the frame's own when
// it is smaller, so nothing is ever enlarged).
constexpr const char* kMovieFrameFilter = "scale=w='min(iw,1280)':h='min(ih,720)':force_original_aspect_ratio=decrease";

// One row of kFormats. The id is also what the functions below branch on and part of the key of
// the stored switch, so changing it means changing those places too.
struct FormatExtension {
  std::string_view id;
  std::string_view name;
  std::string_view extensions;  // lower case, one space apart
  std::string_view description;
};

// The `live` row's texts depend on the pair backend; see live_texts.
constexpr FormatExtension kFormats[] = {
    {"live", "", "heic jpg jpeg mov", ""},
    {"movie", "视频缩略图", "mov mp4 mkv webm m4v avi", "使用本机 FFmpeg 生成可查看的视频缩略图。"},
    {"epub", "ePub 电子书", "epub", "按目录阅读文本，保存章节和字号。"},
    {"jxl", "JXL 格式扩展", "jxl", "使用本机 ImageIO 或 djxl 解码预览。"},
    {"swf", "SWF 格式扩展", "swf", "在本机已安装的 Ruffle 桌面版中打开。"},
    {"eps", "EPS 格式扩展", "eps epsf ps", "由本机 Ghostscript 生成单页 PNG 预览。"},
    {"office", "Office 文档（外部打开）", "doc docx xls xlsx ppt pptx", kOfficeFormatDescription},
};

// Limits the PNG itself, 20,971,520 bytes. The base64 text in the answer is a third longer, so
// close to 27 MiB at most.
constexpr uintmax_t kMaxPreviewBytes = uintmax_t{20} << 20;
constexpr size_t kFfmpegOutputCap = size_t{64} << 10;
constexpr size_t kGhostscriptOutputCap = size_t{1} << 20;
constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Windows file times count from 1601-01-01; the Unix epoch lies this many
// seconds later.
constexpr int64_t kSecondsFrom1601To1970 = 11644473600;

// The pointer leads into the constant table and stays valid; an unknown id gives null.
const FormatExtension* find_format(std::string_view id) {
  for (const FormatExtension& format : kFormats)
    if (format.id == id) return &format;
  return nullptr;
}

std::vector<std::string> split_extensions(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < list.size()) {
    // The last word has no space after it, so find returns npos and the length of the list takes
    // its place. For "heic jpg" the words are cut at 0 to 4 and 5 to 8.
    const size_t end = std::min(list.find(' ', start), list.size());
    if (end > start) out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Only the JSON value true counts; a number or a string does not.
bool native_picker(const Json& options) { return json_member(options, "nativePicker") == true; }

// Opens the picked file with the desktop's default application for its type.
Result<Json> open_with_default_app(const fs::path& path, const std::string& format_id) {
  const std::string raw = path.extension().string();
  // ".JPG" becomes "jpg". A name without an extension, one ending in a dot or one whose extension
  // is not valid UTF-8 gives an empty text, so invalid bytes never reach the message below.
  const std::string extension = raw.size() > 1 && is_valid_utf8(raw) ? ascii_lower(raw.substr(1)) : std::string();
  if (!default_app_for_extension(extension)) {
    std::string message = kFormatDefaultAppMissing;
    // The message text must contain "{}" on every platform: without it find returns npos and
    // replace throws.
    message.replace(message.find("{}"), 2, extension);
    return UserError(std::move(message));
  }
  auto opened = open_external(path.string());
  if (!opened) return std::move(opened).error();
  if (!*opened) return UserError(kFormatDefaultAppLaunchFailed);
  const std::string message =
      format_id == "live" ? "已使用默认应用打开单张照片或视频文件；此操作不提供 Live Photo 组合播放" : kOfficeOpened;
  return Json{{"message", message}, {"mode", "external-open"}};
}

Result<Json> open_in_ruffle(AppState& state, const fs::path& path) {
  // Probed here to get the path of the program, which the requirement check in preview_format does
  // not hand over.
  const auto ruffle = probe_tool(state, "ruffle", {"--version"});
  if (!ruffle) return UserError("请先安装本机 Ruffle 桌面版");
  Command command;
  command.program = ruffle->string();
  command.args = {path.string()};
  // The user goes on watching after the library closes.
  command.die_with_parent = false;
  TOVI_TRY(start_detached(command));
  return Json{{"message", "已在 Ruffle 中打开"}};
}

// Ghostscript reads "%" in its output name as a page-number pattern.
std::string ghostscript_output(const fs::path& output) {
  std::string text;
  for (const char c : output.string()) {
    if (c == '%') text += '%';
    text += c;
  }
  return text;
}

// Success means only that the converter ran without an error. png_preview judges the size and the
// signature of what it wrote.
Status convert_to_png(AppState& state, const std::string& format_id, const fs::path& source, const fs::path& output) {
  if (format_id == "movie") {
    // FFmpeg applies options to the file that follows them, so these limits must come before the
    // input. They allow one thread, 256 MiB for a single allocation and 80 million pixels per
    // frame.
    std::vector<std::string> args = {"-nostdin", "-v", "error",       "-max_alloc", "268435456",
                                     "-threads", "1",  "-max_pixels", "80000000"};
    for (std::string& arg : media_input_args(source)) args.push_back(std::move(arg));
    // These options follow the input and so shape the output: one frame, scaled. A 1080 by 1920
    // frame gets a box of 1080 by 720 and comes out as 405 by 720, while 640 by 480 stays as it
    // is.
    for (const char* arg : {"-frames:v", "1", "-vf", kMovieFrameFilter, "-threads:v", "1"}) args.emplace_back(arg);
    args.push_back(media_file_url(output));
    auto ran = run_ffmpeg(state, args, 45, kFfmpegOutputCap);
    if (!ran) return std::move(ran).error();
    return {};
  }
  if (format_id == "eps") {
    const auto gs = find_ghostscript(state);
    if (!gs) return UserError("需要安装 Ghostscript");
    // The canvas is fixed at 1600 by 1600 pixels and the drawing is fitted to it, so the file
    // cannot ask for a larger page. Only page 1 is drawn, -dSAFER restricts the file access of the
    // PostScript program, and -f makes the next argument a file name even if it starts with a
    // dash.
    auto ran = run_tool_process(*gs,
                                {"-dSAFER", "-dNOPAUSE", "-dBATCH", "-dEPSCrop", "-dFIXEDMEDIA", "-dEPSFitPage",
                                 "-g1600x1600", "-dFirstPage=1", "-dLastPage=1", "-sDEVICE=pngalpha", "-r120",
                                 "-sOutputFile=" + ghostscript_output(output), "-f", source.string()},
                                120, kGhostscriptOutputCap);
    if (!ran) return std::move(ran).error();
    return {};
  }
  // jxl: the decoder passed its probe in the requirement check an instant
  // ago; should it vanish meanwhile, the other platforms' image converter
  // is tried, whose start fails here with the runner's own message.
  if (probe_tool(state, "djxl", {"--version"})) return jxl_preview(state, source, output);
  auto ran = run_tool_output(state, "/usr/bin/sips", {"-s", "format", "png", source.string(), "--out", output.string()},
                             std::chrono::seconds(45));
  if (!ran) return std::move(ran).error();
  return {};
}

bool preview_size_ok(const fs::path& file) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(file, ec);
  // A missing or unreadable file sets `ec` and fails as well, so callers need no separate check
  // that the file exists.
  return !ec && size >= 1 && size <= kMaxPreviewBytes;
}

// The cached PNG of the source, made first when there is none.
Result<Json> png_preview(AppState& state, const std::string& format_id, const fs::path& source,
                         const std::string& fingerprint) {
  const fs::path cache = state.data_dir / "tool-previews";
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) return os_error(ec.value(), "无法创建文件夹：" + path_text(cache));
  const fs::path preview = cache / (fingerprint + ".png");
  // The name comes from the fingerprint, so a source with a new size or modification time finds no
  // cached file and is converted again.
  if (!fs::exists(preview, ec)) {
    // Each conversion gets a folder of its own, so two running at once do not write to the same
    // file. It lies inside the cache folder so that the rename below stays on one file system.
    const fs::path work_path = cache / unique_token();
    if (::mkdir(work_path.c_str(), 0700) != 0) return os_error(errno, "无法创建文件夹：" + path_text(work_path));
    const WorkFolder work{work_path};
    const fs::path output = work.path / "view.png";
    TOVI_TRY(convert_to_png(state, format_id, source, output));
    if (!preview_size_ok(output)) return UserError("格式预览为空或超过20 MiB上限");
    // The image appears under its final name in one move and only after the size check, so another
    // call never reads a half-written preview.
    fs::rename(output, preview, ec);
    if (ec) return os_error(ec.value());
  }
  // Checked again because a preview found in the cache skipped the check above.
  if (!preview_size_ok(preview)) return UserError("预览图片为空或超过 20 MiB 上限");
  auto bytes = read_file_capped(preview, kMaxPreviewBytes);
  if (!bytes) return std::move(bytes).error();
  // The length is compared first so that memcmp never reads past the end of a shorter file.
  if (bytes->size() < sizeof kPngSignature || std::memcmp(bytes->data(), kPngSignature, sizeof kPngSignature) != 0)
    return UserError("格式组件未返回有效 PNG 图片");
  return Json{{"image", "data:image/png;base64," + base64_encode(*bytes)},
              {"message", format_id == "movie" ? "已生成视频缩略图" : "已生成格式预览"}};
}

}  // namespace

Result<Json> list_formats(AppState& state, const Json& options) {
  const bool picker = native_picker(options);
  Json list = Json::array();
  for (const FormatExtension& format : kFormats) {
    Json pair_backend;
    bool pair_available = false;
    std::string name(format.name);
    std::string description(format.description);
    std::string mode = format.id == "office" ? "external-open" : "preview";
    if (format.id == "live") {
      pair_backend = live_preview_backend(state);
      pair_available = json_member(pair_backend, "available") == true;
      name = pair_available ? "Live Photo 配对预览（JPEG+MOV）" : "Live Photo 文件（外部打开）";
      description =
          pair_available
              ? "核对照片与短片的真实配对标识和照片时间点后组合播放；不生成 Apple 实况照片。HEIC 可单独外部打开。"
              : "打开单张照片或配对视频文件；不提供 Live Photo 组合播放。";
      mode = pair_available ? "live-pair" : "external-open";
    }
    const Json summary = format_requirements(state, std::string(format.id), picker);
    // A failed read ends the whole list rather than showing a format with a guessed switch.
    auto off = is_format_off(state, format.id);
    if (!off) return std::move(off).error();
    const bool external = (format.id == "live" || format.id == "office") && has_default_app(std::string(format.id));
    // `userEnabled` is the user's switch alone, while `enabled` also needs the requirements to be
    // met. A format switched on whose tool is missing shows true and false.
    Json row{{"id", format.id},
             {"name", name},
             {"description", description},
             {"mode", mode},
             {"pairAvailable", pair_available},
             {"pairReason", format.id == "live" ? json_member(pair_backend, "reason") : Json(nullptr)},
             {"externalAvailable", external},
             {"extensions", split_extensions(format.extensions)},
             {"userEnabled", !*off},
             {"enabled", !*off && json_member(summary, "available") == true},
             {"available", json_member(summary, "available")},
             {"reason", json_member(summary, "reason")},
             {"requirements", json_member(summary, "requirements")},
             {"required", json_member(summary, "reason")}};
    list.push_back(std::move(row));
  }
  return list;
}

Result<Json> toggle_format(AppState& state, const JsonArgs& args) {
  const std::string id = text_or_empty(arg_at(args, 0));
  if (!find_format(id)) return UserError("未知格式");
  const bool on = arg_at(args, 1) == true;
  // Checked only when switching on, so a format whose tool has gone can still be switched off.
  if (on) TOVI_TRY(require_available(format_requirements(state, id, native_picker(arg_at(args, 2)))));
  // The stored value is the opposite of the argument: switching on writes false, switching off
  // writes true.
  TOVI_TRY(set_tool_state(state, "off:" + id, Json(!on)));
  return Json(true);
}

Result<Json> preview_format(AppState& state, const JsonArgs& args) {
  const std::string id = text_or_empty(arg_at(args, 0));
  const FormatExtension* format = find_format(id);
  if (!format) return UserError("未知格式");
  TOVI_TRY(require_format_on(state, id));
  const Json* choice = host_choice(args, 1);
  // An empty text counts as no choice, so the requirement check is told that no file was supplied.
  const bool given = choice && !(choice->is_string() && choice->get_ref<const std::string&>().empty());
  TOVI_TRY(require_available(format_requirements(state, id, given)));
  auto picked = pick_path("file", split_extensions(format->extensions), choice);
  if (!picked) return std::move(picked).error();
  if (!*picked) return Json(nullptr);  // the user cancelled the picker
  const fs::path& path = **picked;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return os_error(errno);
  // Handled before the fingerprint, which only the formats below need.
  if (id == "live" || id == "office") return open_with_default_app(path, id);
  auto fingerprint = file_fingerprint(path);
  if (!fingerprint) return std::move(fingerprint).error();
  if (id == "swf") return open_in_ruffle(state, path);
  if (id == "epub") {
    auto book = read_epub(path);
    if (!book) return std::move(book).error();
    // Looked up under the fingerprint that the answer also returns as bookId. A book file that was
    // moved or changed has a new id and does not find its old position.
    auto position = get_tool_state(state, "book:" + *fingerprint);
    if (!position) return std::move(position).error();
    (*book)["bookId"] = *fingerprint;
    (*book)["position"] = std::move(*position);
    return book;
  }
  // Movie, eps and jxl are left here. A new row in kFormats without a branch of its own would also
  // arrive here, and convert_to_png would treat it as JXL.
  return png_preview(state, id, path, *fingerprint);
}

// Built from the path, size and modification time without reading the content, so it stays quick
// for large files.
Result<std::string> file_fingerprint(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return os_error(errno);
  // Counts steps of 100 nanoseconds. A time of 1 second and 250 nanoseconds after the Unix epoch
  // gives (1 + 11644473600) * 10000000 + 2 = 116444736010000002.
  const int64_t intervals =
      (static_cast<int64_t>(info.st_mtim.tv_sec) + kSecondsFrom1601To1970) * 10000000 + info.st_mtim.tv_nsec / 100;
  // The exact wording is part of the hash. Changing a single character gives every file a new id,
  // and cached previews and reading positions stored under the old ids are no longer found.
  return sha256_hex(path.string() + "-" + std::to_string(info.st_size) +
                    "-SystemTime { intervals: " + std::to_string(intervals) + " }");
}

}  // namespace tovi
