#include "shared/media_input.h"

#include <array>
#include <climits>
#include <string_view>
#include <system_error>

#include "shared/media_demuxers.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// The extensions of library images that ffmpeg's image-file reader
// ("image2") claims by name. GIF, AVIF, PSD, HEIC and the rest go to
// readers that look at the content, and "-f image2" would fail on them.
constexpr std::array<std::string_view, 10> kImageReaderExtensions = {"bmp", "exr", "jpeg", "jpg",  "jxl",
                                                                     "png", "tga", "tif",  "tiff", "webp"};

bool image_reader_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty()) return false;
  ext.erase(0, 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto known : kImageReaderExtensions)
    if (ext == known) return true;
  return false;
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Whether ffmpeg reads `url` as a frame-number pattern: exactly one "%d"
// (with an optional width, "%03d"), "%%" for a percent sign, and nothing
// else after a "%", all within ffmpeg's 1024-byte name buffer. The same
// test decides that the image-file reader outbids every content reader.
bool names_frame_sequence(std::string_view url) {
  constexpr size_t kBufferSize = 1024;
  size_t written = 0;  // bytes ffmpeg would have put in its buffer
  bool found = false;
  for (size_t i = 0; i < url.size();) {
    const char c = url[i++];
    if (c != '%') {
      if (written < kBufferSize - 1) ++written;
      continue;
    }
    long width = 0;
    while (i < url.size() && ascii_digit(url[i])) {
      if (width >= INT_MAX / 10 - 255) return false;
      width = width * 10 + (url[i++] - '0');
    }
    if (i == url.size()) return false;
    const char kind = url[i++];
    if (kind == '%') {
      if (written < kBufferSize - 1) ++written;
      continue;
    }
    if (kind != 'd' || found) return false;
    found = true;
    const size_t digits = static_cast<size_t>(width > 1 ? width : 1);  // frame 1 at that width
    if (written + digits > kBufferSize - 1) return false;
    written += digits;
  }
  return found;
}

// Whether the image-file reader would expand `url` as a glob: a "%" before
// one of "*?[]{}" (its "glob_sequence" mode), or those characters at all,
// which make it outbid the content readers for the name.
bool names_glob(std::string_view url) {
  for (size_t i = url.find('%'); i != std::string_view::npos && i + 1 < url.size(); i = url.find('%', i + 1)) {
    if (url[i + 1] == '%') {
      ++i;
      continue;
    }
    if (std::string_view("*?[]{}").find(url[i + 1]) != std::string_view::npos) return true;
  }
  return url.find_first_of("*?{") != std::string_view::npos;
}

}  // namespace

std::string media_file_url(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  return "file:" + absolute.string();
}

std::vector<std::string> media_input_args(const fs::path& path) {
  const std::string url = media_file_url(path);
  std::vector<std::string> args = {"-protocol_whitelist", "file", "-format_whitelist", kLocalMediaDemuxers};
  // By default the image-file reader takes such a name for a sequence or a
  // glob and reads a neighbour ("img001.png") or nothing. "-pattern_type" belongs to
  // that reader alone, and ffmpeg refuses it when another reader opens the
  // file, so the reader is named too; it is the one the name would get.
  if (image_reader_extension(path) && (names_frame_sequence(url) || names_glob(url)))
    args.insert(args.end(), {"-f", "image2", "-pattern_type", "none"});
  args.insert(args.end(), {"-i", url});
  return args;
}

std::vector<std::string> media_raw_input_args(const fs::path& path, const std::string& pixel_format, int64_t width,
                                              int64_t height) {
  return {"-protocol_whitelist",
          "file",
          "-f",
          "rawvideo",
          "-pixel_format",
          pixel_format,
          "-video_size",
          std::to_string(width) + "x" + std::to_string(height),
          "-i",
          media_file_url(path)};
}

std::vector<std::string> media_pipe_input_args() {
  return {"-protocol_whitelist", "pipe", "-format_whitelist", kLocalMediaDemuxers, "-i", "pipe:0"};
}

}  // namespace tovi
