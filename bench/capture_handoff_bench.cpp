// From the stop of a screen recording to its asset in the library, the way
// the desktop program hands a recording over: a real tovi-core reserves the
// session, the engine records the 1920×1080 paint window (repainting every
// frame) into the reserved folder at 30 fps, and after the recording time
// the stop is requested. Per round it times the finishing (stop to the
// engine's result: the encoder's drain and the publish of the final file),
// then captureRecordingFinalize [id, path] (the core's hash, ffprobe and
// import), and the whole of it, stop to the finalize's answer; then the
// hash and the ffprobe run of that finalize apart on the same file (warm
// in the page cache, as the finalize found it). Prints each round, min and
// median per length, the file's size and frames and the machine's load;
// asserts nothing.
//
//   TOVI_DISPLAY_SCREEN=1920x1080x24 tests/desktop/with_display.sh \
//     build/bench/capture_handoff_bench [--quick | --rounds N --seconds S]
//
// Without options: 3 rounds of 60 s, then 1 round of 600 s. `--rounds` and
// `--seconds` run one length instead (1 round, 60 s unless given);
// `--quick` is 2 rounds of 5 s, for a smoke run.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "desktop/capture/recording_control.h"
#include "desktop/capture/video_session.h"
#include "desktop/capture/x11_capture.h"
#include "shared/hash.h"
#include "shared/platform_desktop.h"
#include "tests/desktop/capture/paint_window.h"
#include "tests/support/library_service.h"

using namespace tovi;
using Clock = std::chrono::steady_clock;
using tovi::bench::fail;
using tovi::bench::ms_since;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint32_t kFps = 30;
// The hand-off's own time limit for the finalize.
constexpr int kFinalizeLimitMs = 1800 * 1000;

struct Length {
  int rounds = 0;
  int seconds = 0;
};

struct Round {
  double finishing_ms = 0;  // stop to the engine's result
  double finalize_ms = 0;   // captureRecordingFinalize sent to answered
  double total_ms = 0;      // stop to the finalize's answer
  double hash_ms = 0;
  double probe_ms = 0;
  uint64_t bytes = 0;
  uint64_t frames = 0;
  uint64_t encoded_at_stop = 0;  // frames ffmpeg had taken when the stop was asked
  uint64_t source_frames = 0;
  uint64_t duration_ms = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line.empty() ? "unknown" : line;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Waits until the engine has set time zero of the video (the picker's
// task thread has started it and the first frame is in); its instant.
MonoInstant wait_for_time_zero(RecordingControl& control) {
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(control.state_lock);
      if (control.started && std::strcmp(control.phase, "recording") == 0) return *control.started;
      if (std::strcmp(control.phase, "error") == 0 || std::strcmp(control.phase, "cancelled") == 0)
        fail("recording", std::string("ended as ") + control.phase + ": " + control.message);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fail("recording", "no first frame within two minutes");
}

// The finalize's answer line, skipping lines that answer nothing of ours.
Json finalize(test::LibraryService& t, const Json& id, const fs::path& file) {
  const int call = t.next_id++;
  t.core.send_line(to_compact(
      Json{{"id", call}, {"method", "captureRecordingFinalize"}, {"args", Json::array({id, file.string()})}}));
  for (;;) {
    const std::string line = t.core.read_line(kFinalizeLimitMs);
    if (line.empty()) fail("captureRecordingFinalize", "no answer within 1800 s");
    auto reply = parse_json(line);
    if (!reply) fail("captureRecordingFinalize", line);
    if (reply->value("id", Json()) == call) return *reply;
  }
}

Round run_round(const CaptureItem& item, const fs::path& ffmpeg, int seconds) {
  test::TempDir dir;
  test::LibraryService t(dir.path() / "lib");
  const Json reserved = t.result("captureRecordingReserve", Json::array({{{"kind", "video"}}}));
  if (!reserved.is_object() || !reserved.contains("id") || !reserved.contains("dir"))
    fail("captureRecordingReserve", to_compact(reserved));
  const Json id = reserved["id"];

  RecordingOptions options;
  options.ffmpeg = ffmpeg;
  options.output_dir = fs::path(reserved["dir"].get<std::string>());
  options.fps = kFps;
  options.max_duration = std::chrono::seconds(3600);

  // The control as the picker leaves it when the user has picked: in phase
  // "selecting", its completion installed, the picker's signal sent.
  struct Ended {
    RecordingCompletion completion;
    Clock::time_point at;
  };
  auto ended = std::make_shared<std::promise<Ended>>();
  std::future<Ended> ended_future = ended->get_future();
  auto control = std::make_shared<RecordingControl>();
  control->completion = [ended](RecordingCompletion c) { ended->set_value(Ended{std::move(c), Clock::now()}); };
  std::promise<void> picker_signal;
  std::future<void> picker_settled = picker_signal.get_future();
  control->picker_signal.emplace(std::move(picker_signal));
  signal_picker_settled(*control);
  picker_settled.get();

  // The picker's task thread.
  Clock::time_point engine_returned;
  std::thread task([&, options] {
    Result<RecordingResult> r = run_video_only_recording(item, options, control);
    engine_returned = Clock::now();
    if (r)
      complete_recording(*control, RecordingDone{std::move(r).value()});
    else
      complete_recording(*control, RecordingFailed{r.error()});
  });

  const MonoInstant zero = wait_for_time_zero(*control);
  std::this_thread::sleep_until(zero + std::chrono::seconds(seconds));
  const auto stopped = Clock::now();
  control->stop_requested = true;
  const uint64_t encoded_at_stop = control->encoded_frames.load();

  Ended end = ended_future.get();
  task.join();
  if (auto* failed = std::get_if<RecordingFailed>(&end.completion)) fail("recording", failed->error.joined());
  if (!std::holds_alternative<RecordingDone>(end.completion)) fail("recording", "cancelled");
  const RecordingResult& result = std::get<RecordingDone>(end.completion).result;

  const auto sent = Clock::now();
  const Json reply = finalize(t, id, result.path);
  const auto answered = Clock::now();
  const Json answer = reply.value("result", Json());
  if (!answer.is_object() || !answer["assetIds"].is_array() || answer["assetIds"].empty())
    fail("captureRecordingFinalize", to_compact(reply));

  Round round;
  round.finishing_ms = ms_between(stopped, engine_returned);
  round.finalize_ms = ms_between(sent, answered);
  round.total_ms = ms_between(stopped, answered);
  round.bytes = fs::file_size(result.path);
  round.frames = result.frames;
  round.encoded_at_stop = encoded_at_stop;
  round.source_frames = result.source_frames;
  round.duration_ms = result.duration_ms;
  round.width = result.width;
  round.height = result.height;

  auto start = Clock::now();
  if (!sha256_file(result.path)) fail("sha256", result.path.string());
  round.hash_ms = ms_since(start);
  start = Clock::now();
  const auto probe = test::run_process({"ffprobe", "-v", "error", "-protocol_whitelist", "file", "-show_entries",
                                        "format=format_name,duration:stream=codec_type,width,height", "-of", "json",
                                        result.path.string()});
  round.probe_ms = ms_since(start);
  if (probe.exit_code != 0) fail("ffprobe", probe.err);
  return round;
}

void run_length(const CaptureItem& item, const fs::path& ffmpeg, const Length& length) {
  std::printf("%d round(s) of %d s\n", length.rounds, length.seconds);
  std::vector<double> finishing, finalizing, total;
  for (int n = 1; n <= length.rounds; ++n) {
    const Round r = run_round(item, ffmpeg, length.seconds);
    std::printf(
        "  round %d: finishing %8.1f ms  finalize %8.1f ms (hash %7.1f ms, ffprobe %6.1f ms apart)  "
        "stop to done %8.1f ms  |  %ux%u, %.1f MiB, %llu frames (%.1f s, %llu encoded at the stop), %llu grabs  |  "
        "load %s\n",
        n, r.finishing_ms, r.finalize_ms, r.hash_ms, r.probe_ms, r.total_ms, r.width, r.height,
        static_cast<double>(r.bytes) / (1024.0 * 1024.0), static_cast<unsigned long long>(r.frames),
        static_cast<double>(r.duration_ms) / 1000.0, static_cast<unsigned long long>(r.encoded_at_stop),
        static_cast<unsigned long long>(r.source_frames), loadavg().c_str());
    std::fflush(stdout);
    finishing.push_back(r.finishing_ms);
    finalizing.push_back(r.finalize_ms);
    total.push_back(r.total_ms);
  }
  std::printf(
      "  %d s: finishing min %.1f / median %.1f ms; finalize min %.1f / median %.1f ms; "
      "stop to done min %.1f / median %.1f ms\n",
      length.seconds, *std::min_element(finishing.begin(), finishing.end()), median(finishing),
      *std::min_element(finalizing.begin(), finalizing.end()), median(finalizing),
      *std::min_element(total.begin(), total.end()), median(total));
  std::fflush(stdout);
}

std::vector<Length> read_plan(int argc, char** argv) {
  std::vector<Length> plan = {{3, 60}, {1, 600}};
  Length own{1, 60};
  bool custom = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") return {{2, 5}};
    if ((arg == "--rounds" || arg == "--seconds") && i + 1 < argc) {
      const int value = std::atoi(argv[++i]);
      if (value <= 0) fail(arg, "must be a positive whole number");
      (arg == "--rounds" ? own.rounds : own.seconds) = value;
      custom = true;
      continue;
    }
    fail("usage", "capture_handoff_bench [--quick | --rounds N --seconds S]");
  }
  if (custom) plan = {own};
  return plan;
}

}  // namespace

int main(int argc, char** argv) {
  init_process_platform();
  const std::vector<Length> plan = read_plan(argc, argv);
  const std::string display = test::display_name();
  if (display.empty()) fail("display", "run under tests/desktop/with_display.sh");
  const std::optional<fs::path> found = find_in_path("ffmpeg");
  if (!found) fail("ffmpeg", "not found in PATH");
  const fs::path ffmpeg = fs::absolute(*found);

  test::PaintWindow w;
  test::open_paint_window(w, static_cast<int>(kWidth), static_cast<int>(kHeight), 0, 0);
  if (!w.window) fail("paint window", "did not start");
  w.command("animate on");
  const CaptureItem item{display, w.window, {}};

  cpu_set_t cores;
  CPU_ZERO(&cores);
  sched_getaffinity(0, sizeof cores, &cores);
  std::printf("paint window %ux%u at %u fps, %s, %d cores allowed\n", kWidth, kHeight, kFps, ffmpeg.c_str(),
              CPU_COUNT(&cores));
  std::printf("load at start: %s\n", loadavg().c_str());
  std::fflush(stdout);
  for (const Length& length : plan) run_length(item, ffmpeg, length);
  std::printf("load at end: %s\n", loadavg().c_str());
  w.command("close");
  return 0;
}
