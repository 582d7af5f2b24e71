#include "core/media/media_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/media/formats/jpeg_segments.h"
#include "core/media/media_input.h"
#include "shared/formats/byte_reader.h"
#include "shared/formats/png_chunks.h"
#include "shared/platform_desktop.h"
#include "shared/process.h"
#include "shared/upright_filters.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

constexpr size_t kHeaderReadBytes = 65536;

// Fixed-offset fields of headers whose length the callers check first; a
// field past the end reads as 0 rather than out of bounds.
uint32_t byte_at(std::string_view b, size_t at) { return u8_at(b, at).value_or(0); }
uint32_t be16(std::string_view b, size_t at) { return be16_at(b, at).value_or(0); }
uint32_t be32(std::string_view b, size_t at) { return be32_at(b, at).value_or(0); }
uint32_t le16(std::string_view b, size_t at) { return le16_at(b, at).value_or(0); }
uint32_t le24(std::string_view b, size_t at) { return le24_at(b, at).value_or(0); }
uint32_t le32(std::string_view b, size_t at) { return le32_at(b, at).value_or(0); }

bool starts_with_at(std::string_view b, size_t at, std::string_view text) {
  return b.size() >= at + text.size() && b.substr(at, text.size()) == text;
}

// The IHDR chunk must come first, whole, with its CRC right.
std::optional<std::pair<int32_t, int32_t>> png_dimensions(std::string_view b) {
  PngWalk walk{b};
  const auto first = walk.next();
  if (!first || first->length != 13 || first->type != "IHDR" || !png_crc_matches(*first)) return std::nullopt;
  return std::pair{static_cast<int32_t>(be32(first->data, 0)), static_cast<int32_t>(be32(first->data, 4))};
}

// Walks the marker segments up to the first baseline, extended, progressive
// or lossless Huffman frame header; the scan starting first means none. A
// frame header cut by the end of the bytes still counts when its sizes and
// component count are there.
std::optional<std::pair<int32_t, int32_t>> jpeg_dimensions(std::string_view b) {
  JpegWalk walk{b};
  while (const auto segment = walk.next()) {
    const uint8_t marker = segment->marker;
    if (marker == 0x00 || marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return std::nullopt;
    if (segment->standalone) continue;
    const std::string_view payload = segment->payload;
    if (marker >= 0xC0 && marker <= 0xC3 && segment->length > 7 && payload.size() >= 6 &&
        segment->length == 8 + 3 * byte_at(payload, 5)) {
      return std::pair{static_cast<int32_t>(be16(payload, 3)), static_cast<int32_t>(be16(payload, 1))};
    }
    if (segment->cut) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::pair<int32_t, int32_t>> bmp_dimensions(std::string_view b) {
  if (b.size() < 18) return std::nullopt;
  switch (le32(b, 14)) {
    case 40:
    case 52:
    case 56:
    case 64:
    case 108:
    case 124: {
      if (b.size() < 28 || le16(b, 26) != 1) return std::nullopt;
      const auto width = static_cast<int32_t>(le32(b, 18));
      const auto height = static_cast<int32_t>(le32(b, 22));
      // A negative height marks a top-down bitmap of the same size.
      if (width < 0 || height == INT32_MIN) return std::nullopt;
      return std::pair{width, height < 0 ? -height : height};
    }
    case 12:
      if (b.size() < 24 || le16(b, 22) != 1) return std::nullopt;
      return std::pair{static_cast<int32_t>(le16(b, 18)), static_cast<int32_t>(le16(b, 20))};
    default:
      return std::nullopt;
  }
}

// The first `limit` bytes of a regular file, or none when it cannot be read.
// O_NONBLOCK keeps a FIFO put in the file's place from holding us.
std::optional<std::string> read_head(const fs::path& path, size_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> head;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string bytes(limit, '\0');
    size_t got = 0;
    for (;;) {
      if (got == limit) break;
      const ssize_t n = read(fd, bytes.data() + got, limit - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        got = SIZE_MAX;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != SIZE_MAX) {
      bytes.resize(got);
      head = std::move(bytes);
    }
  }
  close(fd);
  return head;
}

bool is_video_stream(const Json& stream) {
  const Json* type = find_member(stream, "codec_type");
  return type && type->is_string() && type->get_ref<const std::string&>() == "video";
}

bool positive_int(const Json* value) {
  if (!value) return false;
  const auto n = json_int(*value);
  return n && *n > 0;
}

// The facts' duration when it is decimal text, finite and above 0.
std::optional<double> usable_duration(const Json& facts) {
  const Json* format = find_member(facts, "format");
  const Json* duration = format ? find_member(*format, "duration") : nullptr;
  if (!duration || !duration->is_string()) return std::nullopt;
  const auto value = parse_decimal(duration->get_ref<const std::string&>());
  if (!value || !std::isfinite(*value) || *value <= 0) return std::nullopt;
  return value;
}

Json run_ffprobe(const fs::path& resources, const fs::path& path, const ProbeLimits& limits) {
  // ffprobe has no -nostdin; its standard input is the null device instead.
  Command command;
  command.program = native_tool_path(resources, "ffprobe").string();
  command.args = {"-v", "error", "-show_streams", "-show_format", "-of", "json"};
  const auto input = media_input_args(path);
  command.args.insert(command.args.end(), input.begin(), input.end());
  auto out = run_with_timeout(command, limits.facts_time, limits.facts_cap);
  if (!out) return nullptr;
  // Tag texts of odd files may hold broken UTF-8; the facts are stored as JSON text.
  auto facts = parse_json(to_valid_utf8(*out));
  if (!facts) return nullptr;
  return std::move(facts).value();
}

std::string seek_argument(const Json& facts) {
  const double seconds = usable_duration(facts).value_or(0.0) * 0.15;
  char buf[64];
  // to_chars, unlike printf, never takes a decimal comma from the locale.
  const auto res = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 3);
  if (res.ec != std::errc()) return "0.000";
  return std::string(buf, res.ptr);
}

// A video is shown upright by ffmpeg itself, by its stream's display
// matrix. A still is turned by the orientation read from the file here
// (ffmpeg reads it only from a JPEG), with ffmpeg's own turning off so that
// a JPEG is not turned twice.
std::optional<std::string> make_poster(const fs::path& resources, const fs::path& path, std::string_view kind,
                                       const std::string& seek, int orientation, const ProbeLimits& limits) {
  const bool audio = kind == "audio";
  Command command;
  command.program = native_tool_path(resources, "ffmpeg").string();
  auto& a = command.args;
  a = {"-nostdin", "-v", "error", "-filter_threads", "1", "-filter_complex_threads", "1"};
  // Seeking before -i lets ffmpeg jump without decoding the first 15 %.
  if (kind == "video") a.insert(a.end(), {"-ss", seek});
  if (kind == "image") a.push_back("-noautorotate");
  a.insert(a.end(), {"-threads", "1"});
  const auto input = media_input_args(path);
  a.insert(a.end(), input.begin(), input.end());
  if (audio) {
    a.insert(a.end(), {"-filter_complex", "showwavespic=s=480x128:colors=white", "-c:v", "png"});
  } else {
    const std::string upright(kind == "image" ? orientation_filters(orientation) : "");
    a.insert(a.end(), {"-vf", upright + "scale=480:480:force_original_aspect_ratio=decrease", "-c:v", "mjpeg"});
  }
  a.insert(a.end(), {"-frames:v", "1", "-threads", "1", "-an", "-sn", "-dn", "-f", "image2pipe", "pipe:1"});
  auto out = run_with_timeout(command, limits.poster_time, limits.poster_cap);
  if (!out || !whole_poster(*out, audio)) return std::nullopt;
  return std::move(out).value();
}

}  // namespace

std::optional<double> probe_media_duration(const fs::path& resources, const fs::path& path, const ProbeLimits& limits) {
  return usable_duration(run_ffprobe(resources, path, limits));
}

bool whole_poster(std::string_view bytes, bool audio) {
  if (audio) return bytes.size() > 7 && bytes.substr(0, 8) == kPngSignature;
  return bytes.size() >= 2 && byte_at(bytes, 0) == 0xFF && byte_at(bytes, 1) == 0xD8 &&
         byte_at(bytes, bytes.size() - 2) == 0xFF && byte_at(bytes, bytes.size() - 1) == 0xD9;
}

// ffprobe leaves the dimensions out for some images it still decodes (a
// WebP with an animation chunk, odd JPEG markers): the header knows them.
void fill_dimensions_from_header(const fs::path& path, Json& facts) {
  Json* streams = nullptr;
  if (facts.is_object()) {
    const auto it = facts.find("streams");
    if (it != facts.end() && it->is_array()) streams = &*it;
  }
  if (streams) {
    for (const Json& s : *streams) {
      if (is_video_stream(s) && positive_int(find_member(s, "width")) && positive_int(find_member(s, "height"))) {
        return;
      }
    }
  }
  const auto head = read_head(path, kHeaderReadBytes);
  if (!head) return;
  const auto header = image_format_from_codec(*head);
  if (!header) return;
  if (streams) {
    for (Json& s : *streams) {
      if (!is_video_stream(s)) continue;
      s["width"] = header->width;
      s["height"] = header->height;
      return;
    }
  }
  if (!facts.is_null()) return;
  facts = Json{{"streams", Json::array({Json{{"codec_type", "video"},
                                             {"codec_name", header->codec_name},
                                             {"width", header->width},
                                             {"height", header->height}}})},
               {"format", Json{{"format_name", header->format_name}}}};
}

std::pair<int64_t, int64_t> displayed_size(const Json& facts, int orientation) {
  const Json* video = nullptr;
  if (const Json* streams = find_member(facts, "streams"); streams && streams->is_array()) {
    for (const Json& stream : *streams) {
      if (is_video_stream(stream)) {
        video = &stream;
        break;
      }
    }
  }
  if (!video) return {0, 0};
  const Json* w = find_member(*video, "width");
  const Json* h = find_member(*video, "height");
  const int64_t width = w ? json_int(*w).value_or(0) : 0;
  const int64_t height = h ? json_int(*h).value_or(0) : 0;
  bool sideways = orientation >= 5 && orientation <= 8;
  // ffprobe gives the display matrix's rotation in degrees, either sign.
  if (const Json* side = find_member(*video, "side_data_list"); side && side->is_array()) {
    for (const Json& data : *side) {
      const Json* rotation = find_member(data, "rotation");
      if (!rotation || !rotation->is_number()) continue;
      const double degrees = std::fmod(std::fabs(rotation->get<double>()), 180.0);
      if (std::fabs(degrees - 90.0) < 1.0) sideways = true;
    }
  }
  return sideways ? std::pair{height, width} : std::pair{width, height};
}

std::optional<double> parse_decimal(std::string_view text) {
  // One optional "+" and nothing else before the number: from_chars takes
  // a "-" itself but neither "+" nor a second sign ("+-1").
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  double value = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

bool only_audio(const Json& facts) {
  const Json* streams = find_member(facts, "streams");
  if (!streams || !streams->is_array()) return false;
  bool audio = false;
  for (const Json& stream : *streams) {
    const Json* type = find_member(stream, "codec_type");
    if (!type || !type->is_string()) continue;
    if (*type == "video") return false;
    if (*type == "audio") audio = true;
  }
  return audio;
}

ProbeResult probe_media(const fs::path& resources, const fs::path& path, std::string_view asked_kind,
                        const std::optional<Json>& preset, const ProbeLimits& limits) {
  ProbeResult result;
  result.facts = preset ? *preset : run_ffprobe(resources, path, limits);
  result.kind = asked_kind == "video" && only_audio(result.facts) ? "audio" : std::string(asked_kind);
  const std::string_view kind = result.kind;
  if (kind == "image") result.orientation = image_orientation(path);
  const std::string seek = kind == "video" ? seek_argument(result.facts) : "0.000";
  result.poster = make_poster(resources, path, kind, seek, result.orientation, limits);
  // A video of one frame, or whose picture ends before the seek point,
  // shows its first frame.
  if (!result.poster && kind == "video" && seek != "0.000")
    result.poster = make_poster(resources, path, kind, "0.000", 1, limits);
  if (kind == "image" && result.poster) fill_dimensions_from_header(path, result.facts);
  return result;
}

std::optional<std::pair<int32_t, int32_t>> webp_dimensions(std::string_view b) {
  if (b.size() < 20 || !starts_with_at(b, 12, "VP8")) return std::nullopt;
  const uint64_t chunk_size = le32(b, 16);
  if (chunk_size > 4294967283ull || le32(b, 4) < chunk_size + 12) return std::nullopt;
  const char variant = b[15];
  if (variant == ' ') {
    // Lossy: a key frame (tag bit 0 clear) with its start code, then 14-bit sizes.
    if (b.size() <= 29 || chunk_size <= 9 || (byte_at(b, 20) & 1) != 0) return std::nullopt;
    if (b.substr(23, 3) != std::string_view("\x9d\x01\x2a", 3)) return std::nullopt;
    return std::pair{static_cast<int32_t>(le16(b, 26) & 0x3FFF), static_cast<int32_t>(le16(b, 28) & 0x3FFF)};
  }
  if (variant == 'L') {
    // Lossless: signature byte, then two 14-bit sizes minus one; the top
    // three bits (version) must be zero.
    if (chunk_size < 5 || b.size() < 25 || byte_at(b, 20) != 0x2F) return std::nullopt;
    const uint32_t bits = le32(b, 21);
    if (bits >= (1u << 29)) return std::nullopt;
    return std::pair{static_cast<int32_t>((bits & 0x3FFF) + 1), static_cast<int32_t>(((bits >> 14) & 0x3FFF) + 1)};
  }
  if (variant == 'X') {
    // Extended: the canvas size as two 24-bit values minus one.
    if (chunk_size != 10 || b.size() < 30) return std::nullopt;
    return std::pair{static_cast<int32_t>(le24(b, 24) + 1), static_cast<int32_t>(le24(b, 27) + 1)};
  }
  return std::nullopt;
}

std::optional<ImageHeader> image_format_from_codec(std::string_view b) {
  std::optional<std::pair<int32_t, int32_t>> size;
  const char* codec = nullptr;
  const char* format = nullptr;
  if (starts_with_at(b, 0, kPngSignature)) {
    size = png_dimensions(b);
    codec = "png";
    format = "png_pipe";
  } else if (b.size() >= 2 && byte_at(b, 0) == 0xFF && byte_at(b, 1) == 0xD8) {
    size = jpeg_dimensions(b);
    codec = "mjpeg";
    format = "jpeg_pipe";
  } else if (starts_with_at(b, 0, "GIF87a") || starts_with_at(b, 0, "GIF89a")) {
    if (b.size() >= 13) size = std::pair{static_cast<int32_t>(le16(b, 6)), static_cast<int32_t>(le16(b, 8))};
    codec = "gif";
    format = "gif";
  } else if (starts_with_at(b, 0, "BM")) {
    size = bmp_dimensions(b);
    codec = "bmp";
    format = "bmp_pipe";
  } else if (starts_with_at(b, 0, "RIFF") && starts_with_at(b, 8, "WEBP")) {
    size = webp_dimensions(b);
    codec = "webp";
    format = "webp_pipe";
  }
  if (!size || size->first <= 0 || size->second <= 0) return std::nullopt;
  return ImageHeader{codec, format, size->first, size->second};
}

}  // namespace tovi
