#include "desktop/native_media.h"

#include "desktop/page_bridge.h"

namespace tovi {

namespace {

constexpr const char kNoClipboardImages[] = "此版本尚未提供剪贴板图片";

}  // namespace

Status copy_png_to_clipboard(const std::string&) { return UserError(kNoClipboardImages); }

Status copy_asset_image_to_clipboard(const std::filesystem::path&, const std::filesystem::path&) {
  return UserError(kNoClipboardImages);
}

Result<Json> paste_clipboard_files(const std::shared_ptr<DesktopState>&) { return UserError(kNoClipboardImages); }

Result<std::filesystem::path> downloads_dir() { return UserError("此版本尚未提供下载文件夹"); }

void run_export_originals(const LoopProxy& proxy, const ExportTask& task) {
  if (!task.folder) {
    post_reply(proxy, task.reply, 0, std::nullopt);
    return;
  }
  post_reply_result(proxy, task.reply, UserError("此版本尚未提供导出原文件"));
}

}  // namespace tovi
