#include "desktop/native_media.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "desktop/clipboard.h"
#include "desktop/desktop_state.h"
#include "desktop/page_reply.h"
#include "shared/base64.h"
#include "shared/json.h"
#include "shared/media_input.h"
#include "shared/platform_desktop.h"
#include "shared/platform_files.h"
#include "shared/platform_texts.h"
#include "shared/process.h"
#include "shared/text.h"

namespace tovi {

namespace {

namespace fs = std::filesystem;

// The Base64 length of 16 MiB.
constexpr size_t kMaxClipboardBase64 = 22'369'624;

// Reads a PNG file of at most kMaxClipboardPng bytes whole; one byte more
// is never read.
Result<std::string> read_small_png(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno, "无法读取素材文件");
  std::string bytes;
  const int err = read_all_capped(fd, kMaxClipboardPng, bytes);
  ::close(fd);
  if (err != 0) return os_error(err, "无法读取素材文件");
  return bytes;
}

// The first frame of the file's first video stream (or its still picture),
// fitted within 4096 × 4096, as one PNG from ffmpeg.
Status convert_to_clipboard_png(const fs::path& resource_root, const fs::path& file) {
  Command command;
  command.program = native_tool_path(resource_root, "ffmpeg").string();
  command.args = {"-nostdin", "-v", "error", "-threads", "1"};
  for (std::string& arg : media_input_args(file)) command.args.push_back(std::move(arg));
  command.args.insert(command.args.end(),
                      {"-map", "0:v:0", "-frames:v", "1", "-vf",
                       "scale=w='min(iw,4096)':h='min(ih,4096)':force_original_aspect_ratio=decrease", "-threads", "1",
                       "-c:v", "png", "-f", "image2pipe", "pipe:1"});
  auto run = run_child(command, std::chrono::seconds(15), kMaxClipboardPng);
  if (!run) return UserError::wrap("无法启动随包图片转换组件", run.error());
  if (run->timed_out) return UserError("生成剪贴板图片超时");
  if (run->wait_error) return *run->wait_error;
  if (!run->out) return UserError("无法读取转换组件输出");
  if (!*run->out) return UserError::wrap("无法读取转换组件输出", run->out->error());
  const std::string& png = **run->out;
  if (run->exit_code != 0 || png.size() > kMaxClipboardPng) return UserError("无法将素材转换为剪贴板图片");
  return set_clipboard_png(png);
}

// The core stores the clipboard's image and answers a list holding its path.
Result<Json> save_clipboard_blob(const std::shared_ptr<DesktopState>& state, const std::optional<std::string>& base64) {
  if (!base64) return Json::array();
  return core_call(state->core, "nativeSaveBlob", {"clipboard", "image/png", *base64}, std::chrono::seconds(30));
}

// ---- export ----

// Files this export created so far, in the destination folder; all are
// removed again when the export fails, and nothing else ever is.
struct ExportWritten {
  int folder_fd = -1;
  std::vector<std::string> names;

  void remove_all() const {
    for (const auto& name : names) (void)::unlinkat(folder_fd, name.c_str(), 0);
  }
};

// Creates the first free name for `file_name` in the folder: the name
// itself, then "<stem> (k)<.ext>" for k = 1 to 10000. Each candidate is
// made with O_EXCL, so a file that is already there is never opened.
Result<int> create_export_file(ExportWritten& written, const std::string& stem, const std::string& extension,
                               const std::string& file_name) {
  for (int k = 0; k <= 10000; ++k) {
    const std::string name = k == 0 ? file_name : stem + " (" + std::to_string(k) + ")" + extension;
    const int fd =
        ::openat(written.folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      written.names.push_back(name);
      return fd;
    }
    if (errno != EEXIST) return os_error(errno, "无法创建导出的原件");
  }
  return os_error(EEXIST, "无法创建导出的原件");
}

Status export_one(ExportWritten& written, const fs::path& source) {
  const fs::path name_part = source.filename();
  const std::string file_name = name_part.string();
  const std::string stem = name_part.stem().string();
  if (file_name.empty() || file_name == "." || file_name == ".." || stem.empty()) return UserError("素材文件名无效");
  const std::string extension = name_part.has_extension() ? name_part.extension().string() : std::string();

  // A link is refused whatever it points to, like a folder: only a file of
  // the library itself is exported.
  struct stat info {};
  if (::lstat(source.c_str(), &info) != 0) return os_error(errno, "无法读取原文件");
  if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) return UserError("无法导出文件夹");
  const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return errno == ELOOP ? UserError("无法导出文件夹") : os_error(errno, "无法读取原文件");
  if (::fstat(in, &info) != 0) {
    const int err = errno;
    ::close(in);
    return os_error(err);
  }
  if (S_ISDIR(info.st_mode)) {
    ::close(in);
    return UserError("无法导出文件夹");
  }
  auto out = create_export_file(written, stem, extension, file_name);
  if (!out) {
    ::close(in);
    return std::move(out).error();
  }
  uint64_t copied = 0;
  Status status = copy_bytes(in, *out, copied);
  if (!status) status = UserError::wrap("写入导出的原件失败", status.error());
  if (status && ::fsync(*out) != 0) status = os_error(errno);
  if (::close(*out) != 0 && status) status = os_error(errno, "写入导出的原件失败");
  ::close(in);
  return status;
}

}  // namespace

Status copy_png_to_clipboard(const std::string& base64) {
  if (base64.size() > kMaxClipboardBase64) return UserError("剪贴板图片超过 16 MiB");
  auto png = base64_decode_strict(base64);
  if (!png) return UserError::wrap("剪贴板图片编码无效", png.error());
  return set_clipboard_png(*png);
}

Status copy_asset_image_to_clipboard(const fs::path& resource_root, const fs::path& file) {
  if (ascii_lower(file.extension().string()) == ".png") {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return os_error(errno, "无法读取素材文件");
    if (static_cast<uint64_t>(info.st_size) <= kMaxClipboardPng) {
      auto png = read_small_png(file);
      if (!png) return std::move(png).error();
      return set_clipboard_png(*png);
    }
  }
  if (!is_plain_file_nofollow(file)) return UserError("素材文件不可用");
  return convert_to_clipboard_png(resource_root, file);
}

Result<Json> paste_clipboard_files(const std::shared_ptr<DesktopState>& state) {
  // Files copied in a file manager come first; a clipboard that cannot be
  // read as a file list is taken as one without files.
  auto files = read_clipboard_files();
  if (files && !files->empty()) {
    Json list = Json::array();
    for (const auto& file : *files) list.push_back(file.string());
    return list;
  }
  auto image = read_clipboard_image();
  if (!image) return std::move(image).error();
  return save_clipboard_blob(state, *image);
}

Result<fs::path> downloads_dir() {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!folder) return UserError(kDownloadsUnreadable, {"XDG 用户目录未设置下载目录"});
  if (!is_valid_utf8(folder)) return UserError(kDownloadsNotText);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return UserError(kDownloadsInvalid);
  return fs::path(folder);
}

Result<size_t> export_originals(const std::vector<fs::path>& paths, const fs::path& folder) {
  if (paths.empty() || paths.size() > 1000) return UserError("请选择至多 1000 个素材");
  ExportWritten written;
  written.folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (written.folder_fd < 0) return os_error(errno, "无法创建导出的原件");
  Status status;
  for (const auto& path : paths) {
    status = export_one(written, path);
    if (!status) break;
  }
  if (status && ::fsync(written.folder_fd) != 0) status = os_error(errno, "写入导出的原件失败");
  if (!status) written.remove_all();
  ::close(written.folder_fd);
  if (!status) return std::move(status).error();
  return paths.size();
}

void run_export_originals(const LoopProxy& proxy, const ExportTask& task) {
  if (!task.folder) {
    post_reply(proxy, task.reply, 0, std::nullopt);
    return;
  }
  auto written = export_originals(task.paths, *task.folder);
  post_reply_result(proxy, task.reply,
                    written ? Result<Json>(Json(*written)) : Result<Json>(std::move(written).error()));
}

}  // namespace tovi
