#include "core/media/media_measure.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "core/runtime/diagnostics.h"
#include "shared/json.h"
#include "shared/platform_desktop.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The worker's own deadline stops its reading between packets; the kill a
// little later is the hard limit for a decode that never returns.
constexpr int64_t kRequestDeadlineMs = 45000;
constexpr auto kKillDeadline = std::chrono::milliseconds(kRequestDeadlineMs + 5000);
// A worker that could not be started is tried again after this long.
constexpr auto kRetryStart = std::chrono::minutes(1);
// The programs' road keeps posters up to the same size.
const size_t kPosterCap = ProbeLimits{}.poster_cap;

std::once_flag g_fallback_reported;
std::atomic<uint64_t> g_request_ids{0};

// Once per process: the worker road is closed and the programs' road taken.
void report_fallback(const std::string& why) {
  std::call_once(g_fallback_reported, [&why] {
    std::fprintf(stderr, "媒体处理组件无法启动，改用 ffprobe 与 ffmpeg：%s\n", why.c_str());
    record_diagnostic_event(DiagnosticCode::kImportFailed);
  });
}

MediaMeasure measure_with_programs(const fs::path& resources, const fs::path& input, std::string_view asked_kind) {
  MediaMeasure out;
  out.probe = probe_media(resources, input, asked_kind, std::nullopt);
  const std::string_view kind = out.probe.kind;
  if (out.probe.poster) {
    if (kind != "audio") {
      auto colour = poster_colour(resources, *out.probe.poster);
      if (colour)
        out.colour = *colour;
      else
        out.error = std::move(colour).error();
    }
    if (kind == "image") out.print = poster_print_pixels(resources, *out.probe.poster);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly `size` bytes written as hexadecimal text, else none.
std::optional<std::string> hex_bytes(const Json& value, size_t size) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() != size * 2) return std::nullopt;
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<char>(high << 4 | low);
  }
  return bytes;
}

std::optional<Rgb> colour_of(const Json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().size() != 7 ||
      value.get_ref<const std::string&>()[0] != '#') {
    return std::nullopt;
  }
  const auto bytes = hex_bytes(Json(value.get_ref<const std::string&>().substr(1)), 3);
  if (!bytes) return std::nullopt;
  return Rgb{static_cast<uint8_t>((*bytes)[0]), static_cast<uint8_t>((*bytes)[1]), static_cast<uint8_t>((*bytes)[2])};
}

// The whole file when it holds at most `cap` bytes.
std::optional<std::string> read_small_file(const fs::path& path, size_t cap) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || bytes.size() + static_cast<size_t>(n) > cap) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return bytes;
}

Status make_scratch(MeasureSlot& slot) {
  if (!slot.scratch.empty()) return {};
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return os_error(ec.value(), "无法找到临时文件夹");
  // The stamp and pid let the next start's sweep tell the scratch of a
  // killed core from one in use.
  std::string name =
      (base / ("tovi-media-" + std::to_string(now_ms()) + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (!mkdtemp(name.data())) return os_error(errno, "无法创建临时文件夹：" + name);
  slot.scratch = name;
  return {};
}

// A running worker of the bundled program, started here when none runs and
// seen to answer a request line: an error when that fails.
Status ready_worker(MeasureSlot& slot, const fs::path& resources) {
  const fs::path program = native_tool_path(resources, "tovi-media-worker");
  if (slot.worker.pid > 0 && slot.worker.options.program == program) return {};
  media_worker_close(slot.worker);
  // A bare name means it is not bundled; the programs are never looked up
  // on the search path.
  if (!program.has_parent_path()) return UserError("找不到媒体处理组件 tovi-media-worker");
  TOVI_TRY(make_scratch(slot));
  slot.worker.options.program = program;
  slot.worker.options.deadline = kKillDeadline;
  // A line without a path is answered at once with an error: the answer
  // shows the program runs and reads requests.
  auto hello = media_worker_call(slot.worker, Json{{"id", "hello"}});
  if (!hello) return std::move(hello).error();
  return {};
}

// The worker's answer to one file's request and the poster it wrote, when
// it is whole.
struct WorkerMeasure {
  Json answer;
  std::optional<std::string> poster;
};

// None when the worker timed out, died or answered nonsense.
std::optional<WorkerMeasure> request_measure(MeasureSlot& slot, const std::string& path, std::string_view kind,
                                             int orientation) {
  const bool audio = kind == "audio";
  const fs::path poster_file = slot.scratch / (audio ? "poster.png" : "poster.jpg");
  // A poster the worker could not make must not be read from the last file.
  std::error_code ec;
  fs::remove(poster_file, ec);
  Json request{{"id", g_request_ids.fetch_add(1) + 1},
               {"path", path},
               {"kind", std::string(kind)},
               {"poster", poster_file.string()},
               {"deadline_ms", kRequestDeadlineMs}};
  if (kind == "image") request["orientation"] = orientation;
  auto answer = media_worker_call(slot.worker, request);
  if (!answer || answer->contains("error")) {
    fs::remove(poster_file, ec);
    return std::nullopt;
  }
  WorkerMeasure out{std::move(answer).value(), std::nullopt};
  const Json* poster = find_member(out.answer, "poster");
  const Json* errors = find_member(out.answer, "errors");
  const bool written = !(errors && find_member(*errors, "write"));
  if (poster && poster->is_object() && written) {
    auto bytes = read_small_file(poster_file, kPosterCap);
    if (bytes && whole_poster(*bytes, audio)) out.poster = std::move(bytes);
  }
  fs::remove(poster_file, ec);
  return out;
}

}  // namespace

MediaMeasure measure_media(MeasureSlot* slot, const fs::path& resources, const fs::path& input,
                           std::string_view asked_kind) {
  if (!slot) return measure_with_programs(resources, input, asked_kind);
  const auto now = Clock::now();
  if (slot->worker.pid <= 0 && now < slot->retry_after) return measure_with_programs(resources, input, asked_kind);
  // The request is JSON text: a name that is not UTF-8 goes the other road.
  const std::string path = input.string();
  if (!input.is_absolute() || !is_valid_utf8(path)) return measure_with_programs(resources, input, asked_kind);
  if (auto ready = ready_worker(*slot, resources); !ready) {
    slot->retry_after = now + kRetryStart;
    report_fallback(ready.error().message);
    return measure_with_programs(resources, input, asked_kind);
  }

  MediaMeasure out;
  out.probe.facts = nullptr;
  out.probe.kind = std::string(asked_kind);
  // The worker turns a still upright by the orientation read here, as the
  // programs' road does.
  if (asked_kind == "image") out.probe.orientation = image_orientation(input);
  auto answer = request_measure(*slot, path, asked_kind, out.probe.orientation);
  // Timed out, died or answered nonsense: this file's probe failed.
  if (!answer) return out;
  // A video container that holds only sound is asked for again as sound.
  if (asked_kind == "video") {
    const Json* facts = find_member(answer->answer, "probe");
    if (facts && only_audio(*facts)) {
      out.probe.kind = "audio";
      answer = request_measure(*slot, path, "audio", 1);
      if (!answer) return out;
    }
  }
  const std::string_view kind = out.probe.kind;
  const bool audio = kind == "audio";
  if (const Json* facts = find_member(answer->answer, "probe"); facts && facts->is_object()) out.probe.facts = *facts;
  out.probe.poster = std::move(answer->poster);
  if (!out.probe.poster) return out;
  if (kind == "image") fill_dimensions_from_header(input, out.probe.facts);
  if (!audio) out.colour = colour_of(answer->answer.value("colour", Json()));
  if (kind == "image") out.print = hex_bytes(answer->answer.value("print", Json()), kVisualPrintBytes);
  return out;
}

std::optional<std::string> measure_thumbnail_print(MeasureSlot* slot, const fs::path& resources,
                                                   const fs::path& thumbnail) {
  const std::string path = thumbnail.string();
  if (slot && thumbnail.is_absolute() && is_valid_utf8(path) &&
      (slot->worker.pid > 0 || Clock::now() >= slot->retry_after)) {
    if (auto ready = ready_worker(*slot, resources); !ready) {
      slot->retry_after = Clock::now() + kRetryStart;
      report_fallback(ready.error().message);
    } else {
      auto answer = media_worker_call(slot->worker, Json{{"id", g_request_ids.fetch_add(1) + 1}, {"print", path}});
      if (answer) {
        if (auto print = hex_bytes(answer->value("print", Json()), kVisualPrintBytes)) return print;
      }
    }
  }
  return thumbnail_print_pixels(resources, thumbnail);
}

void close_measure_slot(MeasureSlot& slot) {
  media_worker_close(slot.worker);
  if (!slot.scratch.empty()) {
    std::error_code ec;
    fs::remove_all(slot.scratch, ec);
    slot.scratch.clear();
  }
}

void close_measure_slot_if_idle(MeasureSlot& slot, Clock::time_point now) {
  if (slot.worker.pid > 0 && now - slot.worker.last_used >= slot.worker.options.idle) close_measure_slot(slot);
}

}  // namespace tovi
