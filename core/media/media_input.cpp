/*
 * Builds ffmpeg input arguments that name a local file and bar other protocols.
 */
#include "core/media/media_input.h"

#include <system_error>

namespace tovi {
namespace fs = std::filesystem;

std::string media_file_url(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  return "file:" + absolute.string();
}

std::vector<std::string> media_input_args(const fs::path& path) {
  // ffmpeg applies options to the next input, so the whitelist must precede "-i".
  return {"-protocol_whitelist", "file", "-i", media_file_url(path)};
}

}  // namespace tovi
