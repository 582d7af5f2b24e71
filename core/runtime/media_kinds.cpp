/*
 * Sorts file names into image, video and audio by looking the lower-cased extension up in
 * space-separated word lists. The path version takes the last path component and leaves the
 * decision to asset_kind_of_name, so both give the same answer.
 */
#include "core/runtime/media_kinds.h"

#include <string_view>

#include "shared/json.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// Compares whole words, so "mp" does not match the entry "mp4".
bool list_contains(std::string_view list, std::string_view word) {
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find(' ', pos);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(pos, end - pos) == word) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> lower_extension(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  // A dot at position 0 marks a hidden file: ".jpg" has no extension here.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return ascii_lower(ext);
}

const char* asset_kind_of_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return nullptr;
  // The longest media extension has five letters; longer ones need no copy.
  const std::string_view ext = name.substr(dot + 1);
  // This limit also keeps the loop below inside lower, so the two sizes must change together.
  if (ext.empty() || ext.size() > 8) return nullptr;
  char lower[8];
  for (size_t i = 0; i < ext.size(); ++i) {
    const char c = ext[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view word(lower, ext.size());
  // Type declaration files of a programming language, not camera video.
  if (word == "mts" && dot >= 2 && ascii_lower(name.substr(dot - 2, 2)) == ".d") return nullptr;
  if (list_contains(kImageExtensions, word)) return "image";
  if (list_contains(kVideoExtensions, word)) return "video";
  if (list_contains(kAudioExtensions, word)) return "audio";
  return nullptr;
}

std::optional<std::string> asset_kind_for_extension(const fs::path& path) {
  const char* kind = asset_kind_of_name(path.filename().native());
  if (!kind) return std::nullopt;
  return std::string(kind);
}

}  // namespace tovi
