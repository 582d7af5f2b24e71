#include "desktop/capture/video_session.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include "desktop/capture/frame_geometry.h"
#include "desktop/capture/media_time.h"
#include "desktop/capture/screenshot.h"
#include "desktop/capture/video_encoder.h"
#include "shared/test_hooks.h"

namespace tovi {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kFirstFrameWait{10'000};
constexpr milliseconds kLongestWait{50};
constexpr milliseconds kLastFrameStall{5'000};
constexpr milliseconds kLastFrameRetry{10};
constexpr auto kFrameReadDeadline = std::chrono::seconds(5);

// The loop's working state between ticks.
struct SessionState {
  ItemSize capture;    // the size the frame pool is made for
  uint32_t width = 0;  // the encoder's frame size
  uint32_t height = 0;
  std::shared_ptr<GrabbedFrame> pending;   // newest frame since the last tick
  std::optional<FramePixels> latest;       // sent at every tick
  std::optional<MonoInstant> first_frame;  // the first frame's grab instant
  std::optional<MonoInstant> zero;         // time zero of the video
  std::optional<uint64_t> last_queued;     // index last accepted by the encoder
  uint64_t max_index = 0;
};

// Turns the pending frame into the latest frame, or remakes the pool for a
// target that changed size (that frame is not used).
Status take_pending_frame(SessionState& s, CaptureGrabber& grabber, FrameEventChannel& channel,
                          RecordingControl& control) {
  std::shared_ptr<GrabbedFrame> frame = std::exchange(s.pending, nullptr);
  if (!frame) return {};
  TOVI_TRY(check_recording_size(frame->content_width, frame->content_height));
  if (frame->content_width != s.capture.width || frame->content_height != s.capture.height) {
    channel.drain();
    s.capture = ItemSize{frame->content_width, frame->content_height};
    recreate_frame_pool(grabber, s.capture);
    return {};
  }
  // Read into the pool before it was remade: frames of the new size that
  // were grabbed before the grabber took up the new pool do not fit it.
  if (frame->pool.width != s.capture.width || frame->pool.height != s.capture.height) return {};
  if (!s.first_frame) {
    if (frame->time_100ns < 0) return UserError("录屏呈现时戳无效");
    TOVI_ASSIGN_OR_RETURN(MonoInstant at, media_time_to_qpc(frame->time_100ns));
    s.first_frame = at;
  }
  TOVI_ASSIGN_OR_RETURN(RgbaImage image,
                        read_staging_frame(*frame, &control.cancelled, Clock::now() + kFrameReadDeadline));
  FramePixels pixels{image.width, image.height, std::make_shared<const std::vector<uint8_t>>(std::move(image.rgba))};
  TOVI_ASSIGN_OR_RETURN(FramePixels fitted, letterbox_frame(pixels, s.width, s.height));
  s.latest = std::move(fitted);
  control.source_frames.fetch_add(1);
  return {};
}

// At a tick: the latest frame goes to the encoder for the output index of
// this moment, unless that index was already given.
Status send_at_tick(SessionState& s, RecordingEncoder& encoder, RecordingControl& control, uint32_t fps) {
  if (!s.latest) return {};
  if (!s.first_frame) return UserError("录屏呈现时戳不存在");
  if (!s.zero) s.zero = s.first_frame;
  {
    std::lock_guard lock(control.state_lock);
    control.phase = "recording";
    control.started = s.zero;
  }
  const uint64_t index = frame_index_at(Clock::now() - *s.zero, fps, s.max_index);
  if (s.last_queued == index) return {};
  TOVI_ASSIGN_OR_RETURN(bool queued, send_frame(encoder, index, *s.latest));
  if (queued) s.last_queued = index;
  return {};
}

// The last frame stretches the video to the moment of the stop: it is
// offered until the encoder takes it, for as long as the writer keeps
// writing.
Status send_last_frame(SessionState& s, RecordingEncoder& encoder, RecordingControl& control, uint32_t fps) {
  if (!s.zero) return {};
  const uint64_t index = frame_index_at(Clock::now() - *s.zero, fps, s.max_index);
  if (s.last_queued == index) return {};
  StallWatch watch(capture_stall_limit(kLastFrameStall));
  const auto cap = Clock::now() + kEncoderFinishCap;
  for (;;) {
    TOVI_ASSIGN_OR_RETURN(bool queued, send_frame(encoder, index, *s.latest));
    if (queued) {
      s.last_queued = index;
      return {};
    }
    if (control.cancelled.load()) return UserError("录屏已取消");
    const auto now = Clock::now();
    if (watch.stalled({control.encoded_frames.load(), 0}, now) || now >= cap) {
      return UserError("录屏末帧编码等待超时");
    }
    std::this_thread::sleep_for(kLastFrameRetry);
  }
}

Result<RecordingResult> record(const CaptureItem& item, const RecordingOptions& options,
                               const std::shared_ptr<RecordingControl>& control, bool publish) {
  RecordingControl& c = *control;
  TOVI_TRY(check_recording_options(options));
  const uint32_t fps = options.fps;
  SessionState s;
  s.max_index = max_index(options.max_duration, fps);
  if (c.cancelled.load()) return UserError("录屏已取消");

  // The connection is the capture's device, its extensions its context.
  TOVI_ASSIGN_OR_RETURN(X11Connection x, open_capture_connection(item.display, CapturePurpose::kRecording));
  TOVI_ASSIGN_OR_RETURN(s.capture, capture_item_size(x, item, CapturePurpose::kRecording));
  TOVI_TRY(check_recording_size(s.capture.width, s.capture.height));

  auto channel = std::make_shared<FrameEventChannel>();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  std::tie(s.width, s.height) = encoder_frame_size(s.capture.width, s.capture.height);
  TOVI_ASSIGN_OR_RETURN(RecordingEncoder encoder, start_encoder(options, s.width, s.height, control));

  GrabberOptions grabbing;
  grabbing.interval = std::chrono::nanoseconds(1'000'000'000 / fps);
  grabbing.purpose = CapturePurpose::kRecording;
  grabbing.cancel = std::shared_ptr<std::atomic<bool>>(control, &c.cancelled);
  TOVI_ASSIGN_OR_RETURN(std::unique_ptr<CaptureGrabber> grabber,
                        start_capture(std::move(x), item, s.capture, grabbing, channel, closed));

  const auto t0 = Clock::now();
  auto next_tick = t0;
  const auto tick = std::chrono::nanoseconds(1'000'000'000) / fps;
  const auto first_frame_wait = limit_lowered_by("TOVI_TEST_CAPTURE_FIRST_FRAME_MS", kFirstFrameWait);
  {
    std::lock_guard lock(c.state_lock);
    c.phase = "starting";
    c.width = s.width;
    c.height = s.height;
  }

  const char* reason = nullptr;
  while (!reason) {
    if (c.cancelled.load()) return UserError("录屏已取消");
    if (closed->load()) {
      reason = "target_closed";
      break;
    }
    if (c.stop_requested.load()) {
      reason = "stopped";
      break;
    }
    auto now = Clock::now();
    if (!s.zero) {
      if (now - t0 >= first_frame_wait) return UserError("10秒内未能取得录屏首帧");
    } else if (now - *s.zero >= options.max_duration) {
      reason = "duration_limit";
      break;
    }
    if (now < next_tick) {
      const auto wait = std::min<std::chrono::nanoseconds>(next_tick - now, kLongestWait);
      FrameEvent event;
      const auto received = channel->receive_for(event, wait);
      if (received == FrameEventChannel::Received::kClosed) return UserError("系统录屏会话已结束");
      if (received == FrameEventChannel::Received::kEvent) {
        if (event.kind == FrameEvent::Kind::kClosed) {
          reason = "target_closed";
          break;
        }
        if (event.kind == FrameEvent::Kind::kError) return UserError("系统录屏失败：" + event.error);
        s.pending = std::move(event.frame);
      }
      if (Clock::now() < next_tick) continue;
    }
    TOVI_TRY(take_pending_frame(s, *grabber, *channel, c));
    TOVI_TRY(send_at_tick(s, encoder, c, fps));
    next_tick = Clock::now() + tick;
  }

  if (!s.latest) return UserError("录屏在取得首帧前结束");
  stop_capture(*grabber);
  channel->close_receiver();
  s.pending.reset();
  TOVI_TRY(send_last_frame(s, encoder, c, fps));
  {
    std::lock_guard lock(c.state_lock);
    c.phase = "finalizing";
    c.message = reason;
  }
  TOVI_ASSIGN_OR_RETURN(EncodedVideo video, finish_encoder(std::move(encoder), c.cancelled, publish));
  if (!s.zero) return UserError("录屏未取得单调时钟起点");
  RecordingResult result;
  result.path = video.path;
  result.stop_reason = reason;
  result.started = *s.zero;
  result.frames = video.frames;
  result.source_frames = c.source_frames.load();
  result.duration_ms = video.frames * 1000 / fps;
  result.audio_offset_ms = 0;
  result.width = s.width;
  result.height = s.height;
  result.fps = fps;
  result.audio = false;
  return result;
}

}  // namespace

Result<RecordingResult> run_video_session(const CaptureItem& item, const RecordingOptions& options,
                                          const std::shared_ptr<RecordingControl>& control, bool publish) {
  Result<RecordingResult> recorded = record(item, options, control, publish);
  // A cancel can reach a step first (a read that gives up, a send to a
  // writer that has left): whatever that step says, the recording was
  // cancelled. The encoder has been dropped by now, so its files are gone.
  if (!recorded && control->cancelled.load()) return UserError("录屏已取消");
  return recorded;
}

Result<RecordingResult> run_video_only_recording(const CaptureItem& item, const RecordingOptions& options,
                                                 const std::shared_ptr<RecordingControl>& control) {
  return run_video_session(item, options, control, true);
}

}  // namespace tovi
