/*
 * Takes one frame of a screen or window and turns it into PNG bytes. The capture starts a grabber,
 * waits on its channel for the first frame, stops it, then checks the frame, copies it to tightly
 * packed RGBA and encodes it through libpng. One deadline covers the wait and the start of the
 * pixel copy, and a shared atomic flag cancels along the way. Separately, a snapshot request holds
 * the completion callback, which is taken out under a lock so that whichever of result and cancel
 * comes first is the one delivered.
 */
#include "desktop/capture/screenshot.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "shared/test_hooks.h"

namespace tovi {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kMaxSide = 16'384;
// Equal to 8192 x 4096: that size passes and 8192 x 4097 does not. At 4 bytes a pixel this is 128
// MiB, so the limit on mapped bytes leaves room for rows padded to twice their width.
constexpr uint64_t kMaxPixels = 33'554'432;
constexpr uint64_t kMaxMappedBytes = 268'435'456;  // 256 MiB
constexpr size_t kMaxPngBytes = 67'108'864;        // 64 MiB
constexpr auto kFirstFrameWait = std::chrono::seconds(10);
constexpr auto kEventWait = std::chrono::milliseconds(50);

// libpng reports through these; the error text is kept for the caller and
// the encoder unwinds with longjmp, so nothing between setjmp and the
// failing call owns memory of its own.
struct PngSink {
  std::vector<uint8_t> bytes;
  std::string error;
};

// libpng hands over the file in pieces, and they are appended in order. The sink is the pointer
// given to png_set_write_fn.
void png_write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->bytes.insert(sink->bytes.end(), data, data + length);
}

void png_flush(png_structp) {}

// libpng requires that an error handler does not return. The text is copied into the sink first,
// because the jump goes straight back to the setjmp in write_png_rows.
void png_fail(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  sink->error = message ? message : "";
  png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp) {}

// The body of the encoder, apart from any C++ object with a destructor.
bool write_png_rows(png_structp png, png_infop info, const RgbaImage& image) {
  // setjmp returns 0 on the direct call and 1 when png_fail jumps back, so a failure in any libpng
  // call below ends here as false.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // PNG is lossless, so the level and the filters change only the time taken and the size of the
  // file, not the pixels.
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  // The rows must lie back to back, width * 4 bytes each; encode_snapshot_png checks the buffer's
  // size before this walk.
  const size_t stride = static_cast<size_t>(image.width) * 4;
  for (uint32_t y = 0; y < image.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(image.rgba.data() + y * stride));
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

Status check_snapshot_size(uint64_t width, uint64_t height) {
  // The sides are tested before the product. With both at most 16384 the product is at most 2^28,
  // so the multiplication cannot overflow by the time it is reached.
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide || width * height > kMaxPixels) {
    return UserError("截图尺寸为空或超过32兆像素上限");
  }
  return {};
}

Result<std::vector<uint8_t>> check_snapshot_buffer(const uint8_t* data, size_t available, uint64_t row_pitch,
                                                   uint32_t width, uint32_t height) {
  if (!data) return UserError("截图返回空缓冲区");
  // A 64-bit pitch times a 32-bit height can exceed 64 bits, so the product is taken in 128 bits
  // and a huge pitch cannot wrap to a small size.
  const unsigned __int128 mapped = static_cast<unsigned __int128>(row_pitch) * height;
  if (mapped > kMaxMappedBytes) return UserError("截图读取缓冲区过大");
  TOVI_TRY(check_snapshot_size(width, height));
  const uint64_t row_bytes = static_cast<uint64_t>(width) * 4;
  if (row_pitch < row_bytes) return UserError("截图像素缓冲区不完整");
  uint64_t needed = 0;
  // The last row needs only its pixels, not its padding. For 100 x 10 pixels with a pitch of 512,
  // 9 * 512 + 400 = 5008 bytes are enough, though 5120 are spanned. The height is at least 1 after
  // the size check, so height - 1 cannot wrap.
  if (__builtin_mul_overflow(row_pitch, static_cast<uint64_t>(height - 1), &needed) ||
      __builtin_add_overflow(needed, row_bytes, &needed)) {
    return UserError("截图行距溢出");
  }
  if (needed > mapped || needed > available) return UserError("截图像素缓冲区不完整");
  std::vector<uint8_t> out(static_cast<size_t>(row_bytes) * height);
  // The source advances by the pitch and the output by the bare row, which drops the padding. Red
  // and blue change places: bytes 10, 20, 30, 0 become 30, 20, 10, 255.
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* src = data + static_cast<size_t>(y) * row_pitch;
    uint8_t* dst = out.data() + static_cast<size_t>(y) * row_bytes;
    for (uint32_t x = 0; x < width; ++x, src += 4, dst += 4) {
      // The fourth byte of an X pixel is padding (or a window's own alpha,
      // which a screenshot of what the screen shows does not keep).
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      dst[3] = 255;
    }
  }
  return out;
}

// Only the content rectangle is copied. The frame's buffer may be larger than it, but not smaller,
// and a frame marked as resized is refused rather than cropped. A null cancel flag means the read
// can end early only by the deadline.
Result<RgbaImage> read_staging_frame(const GrabbedFrame& frame, const std::atomic<bool>* cancel,
                                     Clock::time_point deadline) {
  TOVI_TRY(check_snapshot_size(frame.content_width, frame.content_height));
  if (frame.size_changed) return UserError("截图期间目标尺寸改变，请重新选择");
  TOVI_TRY(check_snapshot_size(frame.width, frame.height));
  if (frame.width < frame.content_width || frame.height < frame.content_height) {
    return UserError("截图期间目标尺寸改变，请重新选择");
  }
  if (!frame.bgrx) return UserError("系统截图像素格式不受支持");
  if ((cancel && cancel->load()) || Clock::now() >= deadline) return UserError("截图读取已取消或超时");
  // An empty vector's data pointer need not be null, so it is made null here to get the
  // empty-buffer error.
  TOVI_ASSIGN_OR_RETURN(auto rgba,
                        check_snapshot_buffer(frame.data.empty() ? nullptr : frame.data.data(), frame.data.size(),
                                              frame.row_pitch, frame.content_width, frame.content_height));
  // The copy may have taken a while, so a cancel that came meanwhile is honoured before the slower
  // encoding.
  if (cancel && cancel->load()) return UserError("截图已取消");
  return RgbaImage{std::move(rgba), frame.content_width, frame.content_height};
}

Result<std::vector<uint8_t>> encode_png(const RgbaImage& image) {
  // Lives in this frame, outside the function that longjmp returns to, so its bytes and error text
  // are intact after a failure.
  PngSink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_fail, png_warn);
  if (!png) return UserError("截图 PNG 编码失败");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return UserError("截图 PNG 编码失败");
  }
  png_set_write_fn(png, &sink, png_write, png_flush);
  const bool written = write_png_rows(png, info, image);
  // Runs for success and failure alike, before either return, so the libpng structures are freed
  // on both ways.
  png_destroy_write_struct(&png, &info);
  if (!written) return UserError("截图 PNG 编码失败", {sink.error});
  if (sink.bytes.size() > kMaxPngBytes) return UserError("截图 PNG 超过64 MiB上限");
  // A member of a local is not moved implicitly on return; without the move the whole PNG would be
  // copied.
  return std::move(sink.bytes);
}

Result<SnapshotPng> encode_snapshot_png(const GrabbedFrame& frame, const std::atomic<bool>* cancel,
                                        Clock::time_point deadline) {
  TOVI_ASSIGN_OR_RETURN(RgbaImage image, read_staging_frame(frame, cancel, deadline));
  TOVI_TRY(check_snapshot_size(image.width, image.height));
  if (image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return UserError("截图像素缓冲区尺寸不匹配");
  }
  TOVI_ASSIGN_OR_RETURN(auto png, encode_png(image));
  return SnapshotPng{std::move(png), image.width, image.height};
}

Result<SnapshotPng> capture_snapshot_png(const CaptureItem& item, std::shared_ptr<std::atomic<bool>> cancel) {
  // With no flag from the caller a private one is made, so the loop and the grabber can use it
  // without a null check.
  if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
  TOVI_ASSIGN_OR_RETURN(X11Connection x, open_capture_connection(item.display, CapturePurpose::kSnapshot));
  TOVI_ASSIGN_OR_RETURN(ItemSize size, capture_item_size(x, item, CapturePurpose::kSnapshot));
  TOVI_TRY(check_snapshot_size(size.width, size.height));

  // Shared with the grabber, which posts its events here while this thread receives them.
  auto channel = std::make_shared<FrameEventChannel>();
  GrabberOptions options;
  // Until the first frame: a window that is not shown yet is looked at
  // again soon.
  options.interval = kEventWait;
  options.purpose = CapturePurpose::kSnapshot;
  options.cancel = cancel;
  TOVI_ASSIGN_OR_RETURN(auto grabber, start_capture(std::move(x), item, size, options, channel, nullptr));

  const auto deadline =
      Clock::now() + limit_lowered_by("TOVI_TEST_CAPTURE_FIRST_FRAME_MS",
                                      std::chrono::duration_cast<std::chrono::milliseconds>(kFirstFrameWait));
  for (;;) {
    if (cancel->load()) return UserError("截图已取消");
    if (Clock::now() >= deadline) return UserError("未能在10秒内取得截图，请重新选择目标");
    FrameEvent event;
    const auto received = channel->receive_for(event, kEventWait);
    // A time-out is not an end: it leads back to the cancel and deadline checks, which thus run
    // about every 50 ms.
    if (received == FrameEventChannel::Received::kTimedOut) continue;
    if (received == FrameEventChannel::Received::kClosed) return UserError("系统截图会话已结束");
    if (event.kind == FrameEvent::Kind::kClosed) return UserError("截图目标已关闭");
    if (event.kind == FrameEvent::Kind::kError) return UserError("系统截图失败：" + event.error);
    // One frame is all a screenshot reads: the grabber ends before the
    // pixels are encoded.
    stop_capture(*grabber);
    channel->close_receiver();
    // The same deadline goes along, so a frame that arrives at the last moment can still be
    // refused as timed out.
    return encode_snapshot_png(*event.frame, cancel.get(), deadline);
  }
}

std::shared_ptr<SnapshotRequest> make_snapshot_request(std::function<void(SnapshotResult)> completion,
                                                       std::function<void()> monitor_stop) {
  auto request = std::make_shared<SnapshotRequest>();
  request->completion = std::move(completion);
  request->monitor_stop = std::move(monitor_stop);
  return request;
}

// May be called more than once for a request, also from different threads: the first call takes
// each callback and later ones find it empty. Both are called outside the locks, so a callback
// that comes back into this function does not deadlock. The monitor is stopped first, on the
// caller's thread.
void complete_snapshot_request(const std::shared_ptr<SnapshotRequest>& request, SnapshotResult result) {
  std::function<void()> stop;
  {
    std::lock_guard lock(request->stop_lock);
    stop = std::exchange(request->monitor_stop, nullptr);
  }
  if (stop) stop();
  std::function<void(SnapshotResult)> completion;
  {
    std::lock_guard lock(request->completion_lock);
    completion = std::exchange(request->completion, nullptr);
  }
  if (!completion) return;
  // The callback and the result are held by shared pointers so that they survive a failed thread
  // start. Had they been moved into the lambda, the fallback below would have nothing left to
  // call.
  auto shared = std::make_shared<std::function<void(SnapshotResult)>>(std::move(completion));
  auto value = std::make_shared<SnapshotResult>(std::move(result));
  try {
    std::thread([shared, value] { (*shared)(std::move(*value)); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the completion still runs, once, here.
    (*shared)(std::move(*value));
  }
}

// The flag is raised first, so a capture already running sees it at its next check. If a result
// was delivered before, the cancelled end is dropped; otherwise it takes the completion, and
// whatever the capture or picker reports afterwards is dropped.
void cancel_snapshot(const std::function<void()>& cancel_picker, const std::shared_ptr<SnapshotRequest>& request) {
  request->cancel->store(true);
  if (cancel_picker) cancel_picker();
  complete_snapshot_request(request, SnapshotCancelled{});
}

}  // namespace tovi
