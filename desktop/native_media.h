// Clipboard images, the Downloads folder and copying the original files of
// chosen assets into a folder the user picked. Not in this build yet: each
// answers that it is not available, and nothing is written.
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

// Puts the PNG given as Base64 text on the clipboard.
Status copy_png_to_clipboard(const std::string& base64);

// Puts the image of an asset's file on the clipboard.
Status copy_asset_image_to_clipboard(const std::filesystem::path& resource_root, const std::filesystem::path& file);

// The files on the clipboard, else its image stored through the core.
Result<Json> paste_clipboard_files(const std::shared_ptr<DesktopState>& state);

// The user's Downloads folder.
Result<std::filesystem::path> downloads_dir();

// The export's own thread: answers the page with the number of files
// written (0 when cancelled) or the error.
void run_export_originals(const LoopProxy& proxy, const ExportTask& task);

}  // namespace tovi
