// Clipboard images, the Downloads folder and copying the original files of
// chosen assets into a folder the user picked: the work behind the page
// methods copyImage, nativeCopyImageData, nativePasteFiles, downloadsDir
// and exportFiles. Everything here runs off the UI thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/user_event.h"

namespace tovi {

struct DesktopState;

struct ExportTask {
  std::vector<std::filesystem::path> paths;
  std::optional<std::filesystem::path> folder;  // none when the user cancelled the picker
  ReplyTarget reply;
};

// Puts the PNG given as Base64 text (at most 22,369,624 characters) on the
// clipboard.
Status copy_png_to_clipboard(const std::string& base64);

// Puts the image of an asset's file on the clipboard: a PNG file of at most
// 16 MiB as it is, anything else as the first frame ffmpeg makes of it
// (native_tool_path), fitted within 4096 pixels, killed after 15 s.
Status copy_asset_image_to_clipboard(const std::filesystem::path& resource_root, const std::filesystem::path& file);

// The local files on the clipboard, else its image stored through the
// core's nativeSaveBlob (its answer as it comes), else an empty list.
Result<Json> paste_clipboard_files(const std::shared_ptr<DesktopState>& state);

// The user's Downloads folder (the XDG user folder).
Result<std::filesystem::path> downloads_dir();

// Copies the files (1 to 1000) into `folder` without replacing anything:
// each goes to the first free name of "a.png", "a (1).png" ... "a (10000).png",
// is streamed and flushed, and the folder is flushed at the end. A folder or
// a link among the sources fails with "无法导出文件夹". On any failure the
// files this call created are removed again. Answers the number written.
Result<size_t> export_originals(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& folder);

// The export's own thread: answers the page with the number of files
// written (0 when cancelled) or the error.
void run_export_originals(const LoopProxy& proxy, const ExportTask& task);

}  // namespace tovi
