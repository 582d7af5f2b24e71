// Screen recording of the whole screen while a window as large as the
// screen repaints every frame (tovi-test-paint-window): for each frame
// rate, the recording's frames from the grabber against the clock's ticks
// and the time finishing takes after the limit; then, on a grabber and an
// encoder of its own driven as the session drives them, the time from a
// grab to its hand-over, the conversion to RGBA, the letterbox (to the
// same size, and scaled into a frame one sixteenth taller), the frames the
// encoder's queue refused, and how fast the writer and ffmpeg took frames.
// Run it on the display size to measure, and on fewer cores with taskset:
//
//   TOVI_DISPLAY_SCREEN=1920x1080x24 tests/desktop/with_display.sh \
//     build/bench/screen_recording_bench [seconds] [fps,...]   (default 20 30,60)
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "desktop/capture/frame_geometry.h"
#include "desktop/capture/screenshot.h"
#include "desktop/capture/video_encoder.h"
#include "desktop/capture/video_session.h"
#include "desktop/capture/x11_capture.h"
#include "tests/desktop/capture/paint_window.h"

using namespace tovi;
using Clock = std::chrono::steady_clock;
using tovi::bench::fail;
using tovi::bench::ms_since;

namespace {

// Gathers timings in milliseconds. text() sorts the samples in place, so their order of arrival is
// lost after the first call. The figures are picked by index without interpolation: 20 samples
// give ms[10] as the median and ms[19], the largest, as the p95. With no samples it answers "-",
// which also keeps the indexing off an empty vector.
struct Spread {
  std::vector<double> ms;
  void add(double v) { ms.push_back(v); }
  std::string text() {
    if (ms.empty()) return "-";
    std::sort(ms.begin(), ms.end());
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "median %.2f ms, p95 %.2f ms", ms[ms.size() / 2], ms[ms.size() * 95 / 100]);
    return buffer;
  }
};

// Records once through run_video_session and holds the counts against the clock: 30 fps over 20 s
// is 600 ticks, so 540 frames from the grabber print as 90.0%.
void run_session(const CaptureItem& item, const test::TempDir& dir, uint32_t fps, int seconds) {
  RecordingOptions options;
  options.ffmpeg = "/usr/bin/ffmpeg";
  options.output_dir = dir.path() / ("session-" + std::to_string(fps));
  options.fps = fps;
  options.max_duration = std::chrono::seconds(seconds);
  auto control = std::make_shared<RecordingControl>();
  const auto began = Clock::now();
  Result<RecordingResult> r = run_video_session(item, options, control, true);
  const auto ended = Clock::now();
  if (!r) fail("recording", r.error().joined());
  // Counted from the session's own start plus the limit, not from `began`, so that start-up shows
  // in the whole run's time but not in the finishing time.
  const double finishing =
      std::chrono::duration<double, std::milli>(ended - (r->started + options.max_duration)).count();
  std::printf(
      "  session: %llu frames in the video for %llu ticks; %llu frames from the grabber (%.1f%% of ticks); "
      "finishing %.0f ms after the limit; whole run %.1f s\n",
      static_cast<unsigned long long>(r->frames), static_cast<unsigned long long>(uint64_t{fps} * seconds),
      static_cast<unsigned long long>(r->source_frames),
      100.0 * static_cast<double>(r->source_frames) / (static_cast<double>(fps) * seconds), finishing,
      std::chrono::duration<double>(ended - began).count());
  std::filesystem::remove(r->path);
}

// Plays the session's part on one thread so that each stage can be timed alone: between ticks it
// takes grabs from the channel, and at a tick it converts and fits the newest one and offers it to
// the encoder.
void run_stages(const CaptureItem& item, ItemSize size, const test::TempDir& dir, uint32_t fps, int seconds) {
  Result<X11Connection> x = open_capture_connection(item.display, CapturePurpose::kRecording);
  if (!x) fail("connection", x.error().joined());
  auto channel = std::make_shared<FrameEventChannel>();
  GrabberOptions grabbing;
  // Whole nanoseconds, rounded down: 30 fps gives 33,333,333.
  grabbing.interval = std::chrono::nanoseconds(1'000'000'000 / fps);
  auto grabber = start_capture(std::move(x).value(), item, size, grabbing, channel, nullptr);
  if (!grabber) fail("grabber", grabber.error().joined());

  RecordingOptions options;
  options.ffmpeg = "/usr/bin/ffmpeg";
  options.output_dir = dir.path() / ("stages-" + std::to_string(fps));
  options.fps = fps;
  options.max_duration = std::chrono::seconds(seconds);
  auto control = std::make_shared<RecordingControl>();
  const auto [width, height] = encoder_frame_size(size.width, size.height);
  Result<RecordingEncoder> encoder = start_encoder(options, width, height, control);
  if (!encoder) fail("encoder", encoder.error().joined());

  Spread handover, convert, same, scaled;
  uint64_t ticks = 0, refused = 0, sent = 0, frames_in = 0;
  const auto start = Clock::now();
  const auto tick = std::chrono::nanoseconds(1'000'000'000) / fps;
  // Integer division: a height of 1080 gives 1080 + 67 = 1147. Frames of this size are only timed;
  // the encoder was started for `height` and gets those.
  const uint32_t taller = height + height / 16;
  // `pending` is the newest grab not yet converted, `latest` the last fitted picture, kept to be
  // sent again when no new grab came, and `last_queued` the last index the queue accepted.
  std::shared_ptr<GrabbedFrame> pending;
  std::optional<FramePixels> latest;
  std::optional<uint64_t> last_queued;
  auto next = start;
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    FrameEvent event;
    const auto now = Clock::now();
    // Until the tick is due, wait for events no longer than the time left. A newer grab replaces
    // the pending one, so at most one conversion is made a tick, while the hand-over is timed for
    // every grab received.
    if (now < next) {
      if (channel->receive_for(event, next - now) == FrameEventChannel::Received::kEvent &&
          event.kind == FrameEvent::Kind::kFrame) {
        // Both times are in units of 100 ns, so 25,000 of them are 2.5 ms.
        handover.add(static_cast<double>(media_clock_now_100ns() - event.frame->time_100ns) / 10'000.0);
        pending = event.frame;
        ++frames_in;
      }
      continue;
    }
    // Set from the present time, not from the previous `next`: a tick that comes late moves the
    // later ones back instead of setting off a burst to catch up. The ticks counted can therefore
    // be fewer than fps times seconds.
    next = Clock::now() + tick;
    ++ticks;
    if (pending) {
      auto t = Clock::now();
      Result<RgbaImage> image = read_staging_frame(*pending, nullptr, Clock::now() + std::chrono::seconds(5));
      if (!image) fail("conversion", image.error().joined());
      convert.add(ms_since(t));
      // Only the pixel bytes are moved out of the image; the shared buffer then serves both
      // letterbox timings without a copy here.
      FramePixels pixels{image->width, image->height,
                         std::make_shared<const std::vector<uint8_t>>(std::move(image->rgba))};
      t = Clock::now();
      Result<FramePixels> fitted = letterbox_frame(pixels, width, height);
      same.add(ms_since(t));
      if (!fitted) fail("letterbox", fitted.error().joined());
      t = Clock::now();
      Result<FramePixels> squeezed = letterbox_frame(pixels, width, taller);
      scaled.add(ms_since(t));
      latest = std::move(*fitted);
      // Cleared so that a tick without a new grab skips the conversion and goes on with `latest`.
      pending.reset();
    }
    if (!latest) continue;
    // The index follows the time elapsed, not the number of sends, so slow stages skip indexes
    // rather than stretch the video.
    const uint64_t index = frame_index_at(Clock::now() - start, fps, max_index(options.max_duration, fps));
    // An accepted index is not sent twice. A refused one is not remembered, so the next tick may
    // offer it again if the index has not moved on; the empty optional lets the first frame
    // through.
    if (last_queued == index) continue;
    Result<bool> queued = send_frame(*encoder, index, *latest);
    if (!queued) fail("send", queued.error().joined());
    // Counts attempts, refused ones included, so that `refused` is a share of it.
    ++sent;
    if (*queued)
      last_queued = index;
    else
      ++refused;
  }
  stop_capture(**grabber);
  const double capture_s = std::chrono::duration<double>(Clock::now() - start).count();
  // Read before finish_encoder, so that frames still queued at the limit count towards the final
  // total but not towards the speed during the recording.
  const uint64_t written_at_stop = control->encoded_frames.load();
  const auto finish_start = Clock::now();
  std::atomic<bool> cancelled{false};
  Result<EncodedVideo> video = finish_encoder(std::move(encoder).value(), cancelled, true);
  if (!video) fail("finish", video.error().joined());
  const double finish_ms = ms_since(finish_start);
  const double total_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("  stages: %llu grabs handed over for %llu ticks; grab to hand-over %s\n",
              static_cast<unsigned long long>(frames_in), static_cast<unsigned long long>(ticks),
              handover.text().c_str());
  std::printf("  stages: conversion to RGBA %s; letterbox same size %s, scaled to %ux%u %s\n", convert.text().c_str(),
              same.text().c_str(), width, taller, scaled.text().c_str());
  // The last ratio is video time over elapsed time, finishing included: 600 frames at 30 fps are
  // 20 s, and done in 25 s they give 0.80x. Below 1 the work took longer than the video plays.
  std::printf(
      "  stages: %llu of %llu sends refused by the full queue; %llu frames written by the limit "
      "(%.1f frames/s, %.2fx real time); finishing %.0f ms; %llu frames in all (%.2fx real time from the first grab to "
      "the published file)\n",
      static_cast<unsigned long long>(refused), static_cast<unsigned long long>(sent),
      static_cast<unsigned long long>(written_at_stop), static_cast<double>(written_at_stop) / capture_s,
      static_cast<double>(written_at_stop) / capture_s / fps, finish_ms, static_cast<unsigned long long>(video->frames),
      static_cast<double>(video->frames) / fps / total_s);
  std::filesystem::remove(video->path);
}

}  // namespace

int main(int argc, char** argv) {
  init_process_platform();
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  std::vector<uint32_t> rates = {30, 60};
  if (argc > 2) {
    rates.clear();
    std::string list = argv[2];
    // For "30,60" the first turn reads "30" and moves `at` to 3; the second finds no comma, reads
    // to the end and sets `at` to the size, which ends the loop.
    for (size_t at = 0; at < list.size();) {
      const size_t comma = list.find(',', at);
      rates.push_back(static_cast<uint32_t>(std::stoul(list.substr(at, comma - at))));
      at = comma == std::string::npos ? list.size() : comma + 1;
    }
  }
  const std::string display = test::display_name();
  if (display.empty()) fail("display", "run under tests/desktop/with_display.sh");
  Result<X11Connection> x = open_capture_connection(display, CapturePurpose::kRecording);
  if (!x) fail("connection", x.error().joined());
  Result<std::vector<MonitorInfo>> monitors = list_monitors(*x);
  if (!monitors || monitors->empty()) fail("monitors", "none");
  const MonitorInfo monitor = monitors->front();

  test::PaintWindow w;
  test::open_paint_window(w, static_cast<int>(monitor.width), static_cast<int>(monitor.height), 0, 0);
  if (!w.window) fail("paint window", "did not start");
  w.command("animate on");
  cpu_set_t cores;
  CPU_ZERO(&cores);
  // The affinity mask, not the machine's core count, so that a run under taskset reports the cores
  // it was given.
  sched_getaffinity(0, sizeof cores, &cores);
  std::printf("screen %ux%u, %d cores allowed, %d s a run\n", monitor.width, monitor.height, CPU_COUNT(&cores),
              seconds);
  test::TempDir dir;
  const CaptureItem item{display, 0, monitor.name};
  // The session has ended before the stages start, so the two never compete for the cores at one
  // rate.
  for (const uint32_t fps : rates) {
    std::printf("%u fps\n", fps);
    run_session(item, dir, fps, seconds);
    run_stages(item, ItemSize{monitor.width, monitor.height}, dir, fps, seconds);
  }
  w.command("close");
  return 0;
}
