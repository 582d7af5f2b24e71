#include "core/runtime/media_kinds.h"

#include <string_view>

#include "shared/json.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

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
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return ascii_lower(ext);
}

std::optional<std::string> asset_kind_for_extension(const fs::path& path) {
  const auto lower = lower_extension(path);
  if (!lower) return std::nullopt;
  // Type declaration files of a programming language, not camera video.
  if (*lower == "mts" && ascii_lower(path.filename().native()).ends_with(".d.mts")) return std::nullopt;
  if (list_contains(kImageExtensions, *lower)) return std::string("image");
  if (list_contains(kVideoExtensions, *lower)) return std::string("video");
  if (list_contains(kAudioExtensions, *lower)) return std::string("audio");
  return std::nullopt;
}

}  // namespace tovi
