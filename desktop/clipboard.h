// The system clipboard as the page methods use it: text, and files as a
// file list a file manager pastes. The clipboard belongs to the UI thread:
// these functions may be called from any other thread, run their work
// there and wait for it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/error.h"

namespace tovi {

// The most clipboard text a page is given: 1 MiB.
inline constexpr size_t kMaxClipboardText = size_t{1} << 20;

// Puts the text on the clipboard.
Status set_clipboard_text(const std::string& text);

// The clipboard's text; the empty text when it holds none. Text longer than
// kMaxClipboardText fails with "剪贴板文字超过大小限制".
Result<std::string> read_clipboard_text();

// Puts the files on the clipboard as a copied file list.
Status set_clipboard_files(const std::vector<std::filesystem::path>& paths);

}  // namespace tovi
