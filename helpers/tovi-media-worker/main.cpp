// tovi-media-worker: a resident helper that learns the facts of media files
// and makes their pictures, one request at a time, so that the ingest
// threads need not start ffprobe and three ffmpeg runs for every file (each
// start costs more CPU loading the libraries than the work itself). Each
// ingest thread starts one worker and keeps it running.
//
// Standard input: one request a line, a JSON object (lines over 1 MiB are
// refused):
//   {"id": <any JSON, echoed>, "path": "/abs/file", "kind": "image"|"video"|"audio",
//    "poster": "/abs/out" or "" (optional), "deadline_ms": <int> (optional, default 45000),
//    "orientation": 1..8 (optional, default 1: how an image is turned to show upright)}
// Standard output: one answer a line, a JSON object, in request order:
//   {"id": ..., "probe": <ffprobe's -show_format -show_streams JSON> or null,
//    "poster": {"bytes": <size>, "format": "jpeg"|"png"} or null,
//    "colour": "#rrggbb" or null, "print": <1536 hex digits: 16x16 rgb24> or null,
//    "errors": {"open"|"probe"|"poster"|"write": "<why>"}}
//   or, for a request that cannot be read: {"id": ..., "error": "<why>"}
// A print request, {"id": ..., "print": "/abs/thumbnail.jpg"}, decodes a
// JPEG thumbnail the core made before and answers only its 16x16 print:
//   {"id": ..., "print": <1536 hex digits> or null, "errors": {"print": "<why>"}}
// The poster is a JPEG for images and videos (a frame 15 % into a video,
// fitted into 480x480) and a 480x128 PNG waveform for audio; when "poster"
// names a path the bytes are written there (created or replaced, never
// through a link). Colour and print are taken from the JPEG poster decoded
// again, whether or not it was written. One file's failure is that line's
// answer; the end of standard input ends the program with status 0.
//
// A name is never an option, a protocol or a sequence pattern: the worker
// opens the file itself, refuses anything but a regular file (so never its
// own standard input), and reads that one file only: readers that follow
// names inside a file (playlists, lists) are refused, and so is every
// further open a reader asks for. The deadline interrupts reading between packets; the
// parent still owns the hard limits (a kill at its own deadline, memory).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "helpers/tovi-media-worker/media_input.h"
#include "helpers/tovi-media-worker/pictures.h"
#include "helpers/tovi-media-worker/probe_facts.h"
#include "shared/json.h"

namespace tovi::media_worker {
namespace {

using Json = nlohmann::json;

constexpr size_t kLineCap = 1024 * 1024;
constexpr int64_t kDefaultDeadlineMs = 45000;
constexpr int kPrintSide = 16;

// The libraries' log goes nowhere: standard error may be a pipe nobody
// drains. Errors show in the answers instead.
void quiet_log(void*, int, const char*, va_list) {}

// Reads one line without its newline. False at the end of input; a line
// over the cap is read to its end and reported as too long.
bool read_line(std::string& line, bool& too_long) {
  line.clear();
  too_long = false;
  int c = 0;
  bool any = false;
  while ((c = std::getchar()) != EOF) {
    any = true;
    if (c == '\n') return true;
    if (line.size() >= kLineCap) {
      too_long = true;
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  return any;
}

void write_answer(const Json& answer) {
  std::string text = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
  text += '\n';
  // A parent that went away ends us; SIGPIPE is ignored, so this is an error.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) std::exit(0);
}

std::string hex_text(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// Creates or replaces the file; O_NOFOLLOW refuses a link in its place.
std::string write_poster(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
  if (fd < 0) return std::string("无法写入海报：") + std::strerror(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      return std::string("无法写入海报：") + std::strerror(err);
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return std::string("无法写入海报：") + std::strerror(errno);
  return {};
}

bool absolute_path_text(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return !text.empty() && text.front() == '/' && text.find('\0') == std::string::npos;
}

// The print of a thumbnail file: a regular file (never a link) of at most
// the poster cap, decoded as the JPEG it was written as.
Json serve_print(const Json& request, Json answer) {
  answer["print"] = nullptr;
  if (!absolute_path_text(request["print"])) {
    answer["error"] = "请求的 print 必须是绝对路径";
    return answer;
  }
  const std::string& path = request["print"].get_ref<const std::string&>();
  std::string why;
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  struct stat st {};
  if (fd < 0) {
    why = std::string("无法打开缩略图：") + std::strerror(errno);
  } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kPosterCap) {
    why = "缩略图不是可读的普通文件";
  } else {
    char buf[65536];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || bytes.size() + static_cast<size_t>(n) > kPosterCap) {
        why = "无法读取缩略图";
        break;
      }
      if (n == 0) break;
      bytes.append(buf, static_cast<size_t>(n));
    }
  }
  if (fd >= 0) close(fd);
  if (why.empty()) {
    auto pixels = poster_rgb(bytes, {{kPrintSide, kPrintSide}});
    if (pixels[0])
      answer["print"] = hex_text(*pixels[0]);
    else
      why = "无法解码缩略图";
  }
  answer["errors"] = why.empty() ? Json::object() : Json{{"print", why}};
  return answer;
}

Json serve(const Json& request) {
  Json answer = Json::object();
  answer["id"] = request.is_object() && request.contains("id") ? request["id"] : Json();
  if (!request.is_object()) return answer["error"] = "请求必须是 JSON 对象", answer;
  if (request.contains("print")) return serve_print(request, std::move(answer));
  if (!request.contains("path") || !absolute_path_text(request["path"])) {
    answer["error"] = "请求缺少绝对路径 path";
    return answer;
  }
  const Json kind_value = request.value("kind", Json());
  const std::string kind = kind_value.is_string() ? kind_value.get<std::string>() : "";
  if (kind != "image" && kind != "video" && kind != "audio") {
    answer["error"] = "请求的 kind 必须是 image、video 或 audio";
    return answer;
  }
  const Json poster_value = request.value("poster", Json(""));
  if (!poster_value.is_string() ||
      (!poster_value.get_ref<const std::string&>().empty() && !absolute_path_text(poster_value))) {
    answer["error"] = "请求的 poster 必须是绝对路径或空文本";
    return answer;
  }
  int64_t deadline_ms = kDefaultDeadlineMs;
  if (request.contains("deadline_ms")) {
    const Json& d = request["deadline_ms"];
    if (!d.is_number_integer() || d.get<int64_t>() <= 0) {
      answer["error"] = "请求的 deadline_ms 必须是正整数";
      return answer;
    }
    deadline_ms = d.get<int64_t>();
  }
  int orientation = 1;
  if (request.contains("orientation")) {
    const Json& o = request["orientation"];
    if (!o.is_number_integer() || o.get<int64_t>() < 1 || o.get<int64_t>() > 8) {
      answer["error"] = "请求的 orientation 必须是 1 到 8 的整数";
      return answer;
    }
    orientation = static_cast<int>(o.get<int64_t>());
  }

  answer["probe"] = nullptr;
  answer["poster"] = nullptr;
  answer["colour"] = nullptr;
  answer["print"] = nullptr;
  Json errors = Json::object();
  MediaInput input;
  const std::string opened =
      open_input(request["path"].get<std::string>(), Clock::now() + std::chrono::milliseconds(deadline_ms), input);
  if (!opened.empty()) {
    errors["open"] = opened;
  } else {
    answer["probe"] = probe_facts(input);
    if (answer["probe"].is_null()) errors["probe"] = "无法读取媒体信息";
    Poster poster = make_poster(input, kind, answer["probe"], orientation);
    if (!poster.bytes) {
      errors["poster"] = poster.error;
    } else {
      const std::string& out = poster_value.get_ref<const std::string&>();
      const std::string written = out.empty() ? std::string() : write_poster(out, *poster.bytes);
      if (!written.empty()) errors["write"] = written;
      answer["poster"] = Json{{"bytes", poster.bytes->size()}, {"format", kind == "audio" ? "png" : "jpeg"}};
      if (kind != "audio") {
        auto pixels = poster_rgb(*poster.bytes, {{1, 1}, {kPrintSide, kPrintSide}});
        if (const auto& pixel = pixels[0]) {
          char text[8];
          std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<unsigned char>((*pixel)[0]),
                        static_cast<unsigned char>((*pixel)[1]), static_cast<unsigned char>((*pixel)[2]));
          answer["colour"] = text;
        }
        if (pixels[1]) answer["print"] = hex_text(*pixels[1]);
      }
    }
  }
  close_input(input);
  answer["errors"] = std::move(errors);
  return answer;
}

int run() {
  signal(SIGPIPE, SIG_IGN);
  // TOVI_MEDIA_WORKER_LOG keeps the libraries' own log on standard error,
  // for a developer looking at one file by hand.
  if (!std::getenv("TOVI_MEDIA_WORKER_LOG")) av_log_set_callback(quiet_log);
  std::string line;
  bool too_long = false;
  while (read_line(line, too_long)) {
    if (too_long) {
      write_answer(Json{{"id", nullptr}, {"error", "请求行超过 1 MiB"}});
      continue;
    }
    if (line.empty()) continue;
    // Copying and printing a value recurse once per level: a request nested
    // deeper than the core's own bound is refused before it is built.
    if (!json_nesting_within(line, kMaxJsonDepth)) {
      write_answer(Json{{"id", nullptr}, {"error", "请求的 JSON 嵌套过深"}});
      continue;
    }
    const Json request = Json::parse(line, nullptr, false);
    if (request.is_discarded()) {
      write_answer(Json{{"id", nullptr}, {"error", "请求不是合法的 JSON"}});
      continue;
    }
    write_answer(serve(request));
  }
  return 0;
}

}  // namespace
}  // namespace tovi::media_worker

int main() {
  try {
    return tovi::media_worker::run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tovi-media-worker: %s\n", e.what());
    return 1;
  }
}
