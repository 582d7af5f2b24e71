#include "core/toolbox/toolbox_jxl.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/toolbox/toolbox_process.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

constexpr int64_t kMaxInputBytes = 134'217'728;
constexpr int64_t kMaxOutputBytes = 20'971'520;
constexpr uint64_t kMaxSide = 32768;
constexpr uint64_t kMaxPixels = 20'000'000;
constexpr uint64_t kMaxFrames = 64;
constexpr size_t kOutputCap = 65536;

// The installation's copy when it is a program of this machine, else the
// first one on PATH, else none.
std::optional<fs::path> locate(const AppState& state, const std::string& name) {
  const fs::path bundled = native_tool_path(state.resources_dir, name);
  if (bundled.has_parent_path() && is_native_executable(bundled)) return bundled;
  return find_in_path(name);
}

Result<int64_t> size_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    return os_error(err, "无法读取文件：" + path_text(path));
  }
  return static_cast<int64_t>(st.st_size);
}

// The lines of the text, split at line feeds, each without one trailing
// carriage return.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

Result<uint64_t> parse_u64(std::string_view digits) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return UserError("数值超出范围：" + std::string(digits));
  if (ec != std::errc() || end != digits.data() + digits.size()) return UserError("数值无效：" + std::string(digits));
  return value;
}

struct JxlInfo {
  bool animation = false;
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t frames = 0;
};

// What `jxlinfo -v` printed: the first line names the kind and size; each
// frame has a line of its own, which older releases begin in lower case.
Result<JxlInfo> read_info(std::string_view text) {
  if (!is_valid_utf8(text)) return UserError("jxlinfo 输出不是有效的 UTF-8 文本");
  if (text.empty()) return UserError("无法读取 JPEG XL 图片信息");
  const std::vector<std::string_view> lines = lines_of(text);
  static const RE2 kFirstLine(R"(^JPEG XL (image|animation), (\d+)x(\d+),)");
  std::string kind;
  std::string width;
  std::string height;
  if (!RE2::PartialMatch(lines.front(), kFirstLine, &kind, &width, &height))
    return UserError("JPEG XL 组件未返回已知的图片信息");
  JxlInfo info;
  info.animation = kind == "animation";
  auto w = parse_u64(width);
  if (!w) return std::move(w).error();
  auto h = parse_u64(height);
  if (!h) return std::move(h).error();
  info.width = *w;
  info.height = *h;
  for (std::string_view line : lines) {
    if (line.starts_with("Frame:") || line.starts_with("frame:")) ++info.frames;
  }
  return info;
}

Status check_limits(const JxlInfo& info) {
  if (info.width == 0 || info.height == 0 || info.width > kMaxSide || info.height > kMaxSide ||
      info.width * info.height > kMaxPixels)
    return UserError("JPEG XL 预览画面最多2000万像素，请先缩小图片");
  if (info.animation && info.frames == 0) return UserError("JPEG XL 动画帧信息不完整");
  // A still image whose output lists no frame is one frame. The side limit
  // above keeps the products below far from overflowing.
  const uint64_t frames = info.frames > 0 ? info.frames : 1;
  if (info.frames > kMaxFrames || info.width * info.height * frames > kMaxPixels)
    return UserError("JPEG XL 动画最多64帧，合计预览画面最多2000万像素");
  return {};
}

}  // namespace

Status jxl_preview(AppState& state, const fs::path& input, const fs::path& output) {
  auto input_size = size_of(input);
  if (!input_size) return std::move(input_size).error();
  if (*input_size > kMaxInputBytes) return UserError("JPEG XL 文件超过128 MiB预览上限");

  const auto jxlinfo = locate(state, "jxlinfo");
  if (!jxlinfo) return UserError("JPEG XL 预览需要 jxlinfo 图片信息组件");
  auto text = run_tool_process(*jxlinfo, {"-v", input.string()}, 15, kOutputCap);
  if (!text) return std::move(text).error();
  auto info = read_info(*text);
  if (!info) return std::move(info).error();
  TOVI_TRY(check_limits(*info));

  const auto djxl = locate(state, "djxl");
  if (!djxl) return UserError("需要 JPEG XL 的 djxl 解码组件");
  std::vector<std::string> args = {input.string(), output.string(), "--num_threads=2", "--bits_per_sample=8"};
  // Releases that know the option are told PNG; older ones refuse unknown
  // options and choose PNG from the output's ".png" extension.
  auto help = run_tool_process(*djxl, {"--help"}, 5, kOutputCap);
  if (help && help->find("--output_format") != std::string::npos) args.push_back("--output_format=png");
  args.push_back("--quiet");
  auto decoded = run_tool_process(*djxl, args, 120, kOutputCap);
  if (!decoded) return std::move(decoded).error();

  auto output_size = size_of(output);
  if (!output_size) return std::move(output_size).error();
  if (*output_size > kMaxOutputBytes) return UserError("JPEG XL 预览超过20 MiB上限");
  return {};
}

}  // namespace tovi
