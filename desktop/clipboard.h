// The system clipboard as the page methods use it: text, images (checked
// PNG data in, PNG data out) and files as a file list a file manager pastes. The clipboard belongs to the UI thread:
// these functions may be called from any other thread, run their work
// there and wait for it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// The PNG data put on the clipboard: 8 bytes to 16 MiB. The same 16 MiB
// bounds a PNG made from a clipboard image.
inline constexpr size_t kMaxClipboardPng = size_t{16} << 20;

// Checks the PNG (signature and length, header, 1 to 8192 pixels a side
// and at most 20,000,000 in all), decodes it to 8-bit RGBA and puts that
// image on the clipboard.
Status set_clipboard_png(std::string_view png);

// The clipboard's image as Base64 text of an 8-bit RGBA PNG; none when the
// clipboard holds no image. The image must keep the size rule of
// set_clipboard_png and its PNG at most kMaxClipboardPng.
Result<std::optional<std::string>> read_clipboard_image();

// The local files the clipboard holds as a URI list, in clipboard order;
// empty when it holds none (other URIs are left out).
Result<std::vector<std::filesystem::path>> read_clipboard_files();

}  // namespace tovi
