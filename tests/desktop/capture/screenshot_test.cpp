/*
 * Tests the steps that turn a grabbed X11 frame into a PNG, along with the request and channel
 * plumbing around them. Size and buffer checks come first, then whole frames built by frame_of go
 * through read_staging_frame and encode_snapshot_png. The request tests race completion against
 * cancellation and collect what arrives in a shared Delivered. The last tests cover the picker's
 * thread rule, displays that can't be opened, the bounded frame event channel and monitor lookup.
 * Refusals are matched on their exact Chinese message, so rewording one in the capture code breaks
 * tests here.
 */
#include "desktop/capture/screenshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/capture/capture_display.h"
#include "tests/desktop/capture/paint_window.h"

namespace tovi {
namespace {

using Clock = std::chrono::steady_clock;

TEST(ScreenshotTest, SizeLimitsAllowUpToSixteenKiBSidesAndThirtyTwoMegapixels) {
  struct Case {
    uint64_t width, height;
    bool ok;
  };
  // The pixel limit is inclusive: 16'384 × 2'048 and 8'192 × 4'096 are both exactly 33'554'432
  // pixels and pass, while 8'192 × 4'097 is one row too many. 16'385 × 1 has few pixels but breaks
  // the separate limit on a side.
  const Case cases[] = {
      {1, 1, true},   {16'384, 2'048, true}, {2'048, 16'384, true}, {16'384, 1, true},     {0, 10, false},
      {10, 0, false}, {16'385, 1, false},    {1, 16'385, false},    {8'192, 4'097, false}, {8'192, 4'096, true},
  };
  for (const Case& c : cases) {
    Status checked = check_snapshot_size(c.width, c.height);
    EXPECT_EQ(checked.ok(), c.ok) << c.width << "x" << c.height;
    // The message is read only when the size was refused as expected; a wrong verdict has already
    // been reported by the line above.
    if (!c.ok && !checked.ok()) {
      EXPECT_EQ(checked.error().message, "截图尺寸为空或超过32兆像素上限");
    }
  }
}

TEST(ScreenshotTest, RowPaddingIsDroppedAndBgrxBecomesOpaqueRgba) {
  // 3 × 2 pixels, rows 20 bytes apart (8 bytes of padding each).
  const uint32_t width = 3, height = 2, pitch = 20;
  // Padding bytes keep the 0xee fill, so a conversion that copied them would show up as wrong
  // pixels.
  std::vector<uint8_t> data(pitch * height, 0xee);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* px = data.data() + y * pitch + x * 4;
      px[0] = static_cast<uint8_t>(10 + x);  // B
      px[1] = static_cast<uint8_t>(20 + y);  // G
      px[2] = 30;                            // R
      px[3] = 0;                             // X: padding of a 24-bit visual
    }
  }
  // Output rows are packed. Pixel (2, 1) starts at source byte 1 × 20 + 2 × 4 = 28 and must land
  // at output byte (1 × 3 + 2) × 4 = 20.
  Result<std::vector<uint8_t>> rgba = check_snapshot_buffer(data.data(), data.size(), pitch, width, height);
  ASSERT_TRUE(rgba.ok()) << rgba.error().joined();
  ASSERT_EQ(rgba->size(), width * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* px = rgba->data() + (y * width + x) * 4;
      // Red and blue trade places, and alpha is 255 although the source byte was 0.
      EXPECT_EQ(px[0], 30);
      EXPECT_EQ(px[1], 20 + y);
      EXPECT_EQ(px[2], 10 + x);
      EXPECT_EQ(px[3], 255);
    }
  }
  // The pixel the capture tests paint: (B, G, R) = (10, 20, 30).
  const uint8_t one[4] = {10, 20, 30, 0};
  Result<std::vector<uint8_t>> single = check_snapshot_buffer(one, 4, 4, 1, 1);
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(*single, (std::vector<uint8_t>{30, 20, 10, 255}));
}

TEST(ScreenshotTest, CraftedBuffersAreRefusedWithTheirReason) {
  std::vector<uint8_t> small(64, 0);
  struct Case {
    const char* name;
    const uint8_t* data;
    size_t available;
    uint64_t pitch;
    uint32_t width, height;
    const char* message;
  };
  // Each message also pins the order of the checks. The 256 MiB case has an allowed size of
  // 16'793'600 pixels, but 262'148 × 1'025 bytes is over the limit; its data is also far too
  // short, so the mapping check has to come before the completeness check. In the last two cases a
  // row needs 4 × 4 = 16 bytes but the pitch is 12, and 5 rows of 16 need 80 bytes where 64 exist.
  const Case cases[] = {
      {"no data", nullptr, 0, 16, 4, 4, "截图返回空缓冲区"},
      {"mapping over 256 MiB", small.data(), small.size(), 65'537 * 4, 16'384, 1'025, "截图读取缓冲区过大"},
      {"empty size", small.data(), small.size(), 16, 0, 4, "截图尺寸为空或超过32兆像素上限"},
      {"too many pixels", small.data(), small.size(), 16'384 * 4, 16'384, 2'049, "截图尺寸为空或超过32兆像素上限"},
      {"pitch below a row", small.data(), small.size(), 12, 4, 1, "截图像素缓冲区不完整"},
      {"rows past the data", small.data(), small.size(), 16, 4, 5, "截图像素缓冲区不完整"},
  };
  for (const Case& c : cases) {
    Result<std::vector<uint8_t>> rgba = check_snapshot_buffer(c.data, c.available, c.pitch, c.width, c.height);
    ASSERT_FALSE(rgba.ok()) << c.name;
    EXPECT_EQ(rgba.error().message, c.message) << c.name;
  }
}

// Builds a tightly packed frame filled with 0x40. The first pair is the size of the image that
// holds the pixels, the second the size of the target inside it, so tests can make the two
// disagree.
GrabbedFrame frame_of(uint32_t width, uint32_t height, uint32_t content_width, uint32_t content_height) {
  GrabbedFrame frame;
  frame.width = width;
  frame.height = height;
  frame.content_width = content_width;
  frame.content_height = content_height;
  frame.row_pitch = width * 4;
  // Widening before the multiplication keeps the byte count from wrapping in 32 bits.
  frame.data.assign(static_cast<size_t>(width) * height * 4, 0x40);
  return frame;
}

TEST(ScreenshotTest, FramesThatNoLongerFitTheTargetOrItsFormatAreRefused) {
  // A deadline well ahead leaves the frame itself as the only reason for a refusal.
  const auto later = Clock::now() + std::chrono::minutes(1);
  GrabbedFrame grown = frame_of(8, 8, 10, 8);  // the target grew past the pool
  GrabbedFrame refused = frame_of(8, 8, 8, 8);
  refused.size_changed = true;  // the server refused the read: it shrank
  GrabbedFrame palette = frame_of(8, 8, 8, 8);
  palette.bgrx = false;
  GrabbedFrame empty = frame_of(8, 8, 0, 8);
  struct Case {
    const char* name;
    const GrabbedFrame* frame;
    const char* message;
  };
  const Case cases[] = {
      {"grown", &grown, "截图期间目标尺寸改变，请重新选择"},
      {"refused", &refused, "截图期间目标尺寸改变，请重新选择"},
      {"other visual", &palette, "系统截图像素格式不受支持"},
      {"empty target", &empty, "截图尺寸为空或超过32兆像素上限"},
  };
  for (const Case& c : cases) {
    Result<RgbaImage> image = read_staging_frame(*c.frame, nullptr, later);
    ASSERT_FALSE(image.ok()) << c.name;
    EXPECT_EQ(image.error().message, c.message) << c.name;
  }
  // A target that shrank is read at its new size from the bigger image.
  GrabbedFrame shrunk = frame_of(8, 8, 5, 3);
  // Only the top-level content size counts for the result: 5 × 3 × 4 = 60 bytes come out, although
  // the source rows are still 32 bytes apart.
  Result<RgbaImage> image = read_staging_frame(shrunk, nullptr, later);
  ASSERT_TRUE(image.ok()) << image.error().joined();
  EXPECT_EQ(image->width, 5u);
  EXPECT_EQ(image->height, 3u);
  EXPECT_EQ(image->rgba.size(), 5u * 3 * 4);

  std::atomic<bool> cancelled{true};
  // The same frame was just read successfully, so the refusal can only come from the flag here,
  // and from the expired deadline below.
  Result<RgbaImage> gone = read_staging_frame(shrunk, &cancelled, later);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, "截图读取已取消或超时");
  Result<RgbaImage> late = read_staging_frame(shrunk, nullptr, Clock::now() - std::chrono::seconds(1));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "截图读取已取消或超时");
}

TEST(ScreenshotTest, PngHoldsTheFramePixels) {
  GrabbedFrame frame = frame_of(7, 5, 7, 5);
  // Here i is a byte offset that steps one pixel at a time up to 136, so none of the three values
  // wraps. The pixel at i = 40 gets B 40, G 13 and R 215; blue and red never match, which exposes
  // a missed swap.
  for (size_t i = 0; i < frame.data.size(); i += 4) {
    frame.data[i] = static_cast<uint8_t>(i);
    frame.data[i + 1] = static_cast<uint8_t>(i / 3);
    frame.data[i + 2] = static_cast<uint8_t>(255 - i);
  }
  Result<SnapshotPng> png = encode_snapshot_png(frame, nullptr, Clock::now() + std::chrono::minutes(1));
  ASSERT_TRUE(png.ok()) << png.error().joined();
  EXPECT_EQ(png->width, 7u);
  EXPECT_EQ(png->height, 5u);
  // Comparing decoded pixels instead of file bytes keeps the test independent of how the PNG was
  // compressed.
  test::DecodedPng decoded = test::decode_png(png->png);
  ASSERT_EQ(decoded.width, 7u);
  ASSERT_EQ(decoded.height, 5u);
  for (size_t i = 0; i < frame.data.size(); i += 4) {
    EXPECT_EQ(decoded.rgba[i], frame.data[i + 2]);
    EXPECT_EQ(decoded.rgba[i + 1], frame.data[i + 1]);
    EXPECT_EQ(decoded.rgba[i + 2], frame.data[i]);
    // The fourth source byte is still 0x40, so opaque alpha can't have been copied from the frame.
    EXPECT_EQ(decoded.rgba[i + 3], 255);
  }
}

// The completions a request delivered, and on which threads.
struct Delivered {
  // Guards the fields below, which the callbacks write from another thread while the test waits.
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<SnapshotResult> results;
  std::vector<std::thread::id> threads;
  int monitor_stops = 0;
};

TEST(ScreenshotTest, ARequestCompletesOnceOnAThreadOfItsOwn) {
  // The callbacks hold their own reference, so one that runs after the test has returned still
  // writes to live memory.
  auto delivered = std::make_shared<Delivered>();
  auto request = make_snapshot_request(
      [delivered](SnapshotResult result) {
        std::lock_guard lock(delivered->lock);
        delivered->results.push_back(std::move(result));
        delivered->threads.push_back(std::this_thread::get_id());
        delivered->arrived.notify_all();
      },
      [delivered] {
        std::lock_guard lock(delivered->lock);
        ++delivered->monitor_stops;
      });
  // The capture's own result first, then a late cancel and a picker time-out.
  complete_snapshot_request(request, SnapshotPng{{1, 2, 3}, 4, 5});
  cancel_snapshot([] {}, request);
  complete_snapshot_request(request, UserError("截图选择器超时"));

  std::unique_lock lock(delivered->lock);
  // The predicate is tested before waiting, so a result delivered before this line isn't missed.
  ASSERT_TRUE(delivered->arrived.wait_for(lock, std::chrono::minutes(1), [&] { return !delivered->results.empty(); }));
  // The mutex must be free during the sleep; otherwise a second callback would block on it and its
  // result wouldn't be counted.
  lock.unlock();
  // Whatever a second delivery would have done, it would have been started
  // by now: the three calls above have returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  lock.lock();
  ASSERT_EQ(delivered->results.size(), 1u);
  // The first completion wins: width 4 identifies the PNG, not the cancel or the time-out that
  // followed.
  ASSERT_TRUE(std::holds_alternative<SnapshotPng>(delivered->results[0]));
  EXPECT_EQ(std::get<SnapshotPng>(delivered->results[0]).width, 4u);
  EXPECT_NE(delivered->threads[0], std::this_thread::get_id());
  EXPECT_EQ(delivered->monitor_stops, 1);
  EXPECT_TRUE(request->cancel->load());
}

TEST(ScreenshotTest, CancelBeforeTheCaptureEndsCompletesAsCancelled) {
  auto delivered = std::make_shared<Delivered>();
  auto request = make_snapshot_request(
      [delivered](SnapshotResult result) {
        std::lock_guard lock(delivered->lock);
        delivered->results.push_back(std::move(result));
        delivered->arrived.notify_all();
      },
      nullptr);
  bool picker_cancelled = false;
  cancel_snapshot([&] { picker_cancelled = true; }, request);
  // The cancel has already settled the request, so this PNG comes too late to be the first result.
  complete_snapshot_request(request, SnapshotPng{{1}, 1, 1});
  std::unique_lock lock(delivered->lock);
  ASSERT_TRUE(delivered->arrived.wait_for(lock, std::chrono::minutes(1), [&] { return !delivered->results.empty(); }));
  EXPECT_TRUE(picker_cancelled);
  EXPECT_TRUE(std::holds_alternative<SnapshotCancelled>(delivered->results[0]));
}

TEST(ScreenshotTest, PickerRunsOnlyOnTheMainThread) {
  const std::thread::id main_thread = std::this_thread::get_id();
  EXPECT_TRUE(ensure_ui_sta_for_picker(main_thread).ok());
  Status elsewhere;
  // Joining before the status is read makes the write from the other thread visible and keeps the
  // captured locals alive.
  std::thread([&] { elsewhere = ensure_ui_sta_for_picker(main_thread); }).join();
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error().message, "系统截图选择器需要应用 GTK 主线程");
}

TEST(ScreenshotTest, NoX11DisplayMeansNoCapture) {
  EXPECT_FALSE(check_capture_display("").available);
  EXPECT_FALSE(check_capture_display(":4095").available);
  // The same unreachable display gives a different message for each purpose, so a user learns
  // whether a screenshot or a recording failed.
  Result<X11Connection> x = open_capture_connection(":4095", CapturePurpose::kSnapshot);
  ASSERT_FALSE(x.ok());
  EXPECT_EQ(x.error().message, "无法创建截图图形设备");
  Result<X11Connection> recording = open_capture_connection(":4095", CapturePurpose::kRecording);
  ASSERT_FALSE(recording.ok());
  EXPECT_EQ(recording.error().message, "无法创建录屏图形设备");
}

TEST(FrameEventChannelTest, HoldsTwoEventsAndNeverWaitsToSend) {
  FrameEventChannel channel;
  for (int i = 0; i < 2; ++i) {
    auto frame = std::make_shared<GrabbedFrame>();
    // Widths 1 and 2 mark the frames so the receives below can prove first-in, first-out order.
    frame->width = static_cast<uint32_t>(i + 1);
    EXPECT_TRUE(channel.try_send(FrameEvent{FrameEvent::Kind::kFrame, frame, {}}));
  }
  // With two events queued the channel is full, and a send reports false instead of blocking or
  // pushing out an older event.
  EXPECT_FALSE(channel.try_send(FrameEvent{FrameEvent::Kind::kClosed, nullptr, {}}));
  FrameEvent event;
  ASSERT_EQ(channel.receive_for(event, std::chrono::milliseconds(0)), FrameEventChannel::Received::kEvent);
  EXPECT_EQ(event.frame->width, 1u);
  ASSERT_EQ(channel.receive_for(event, std::chrono::milliseconds(0)), FrameEventChannel::Received::kEvent);
  EXPECT_EQ(event.frame->width, 2u);
  // An empty channel whose sender is still open times out; kClosed is kept for the end of the
  // stream.
  EXPECT_EQ(channel.receive_for(event, std::chrono::milliseconds(1)), FrameEventChannel::Received::kTimedOut);
  // Receiving both frames freed the slots, so sending works again.
  EXPECT_TRUE(channel.try_send(FrameEvent{FrameEvent::Kind::kError, nullptr, "x"}));
  channel.close_sender();
  // What was sent before the end is still received, then the end.
  ASSERT_EQ(channel.receive_for(event, std::chrono::milliseconds(0)), FrameEventChannel::Received::kEvent);
  EXPECT_EQ(event.kind, FrameEvent::Kind::kError);
  EXPECT_EQ(channel.receive_for(event, std::chrono::milliseconds(0)), FrameEventChannel::Received::kClosed);
}

TEST(FrameEventChannelTest, MonitorsAreFoundByName) {
  const std::vector<MonitorInfo> monitors = {{"DP-1", 0, 0, 1920, 1080}, {"HDMI-1", 1920, 0, 1280, 1024}};
  ASSERT_TRUE(find_monitor(monitors, "HDMI-1").has_value());
  // The x offset shows which entry matched: 1920 belongs to the second monitor, which starts where
  // the first one's 1920 columns end.
  EXPECT_EQ(find_monitor(monitors, "HDMI-1")->x, 1920);
  EXPECT_FALSE(find_monitor(monitors, "DP-2").has_value());
  EXPECT_FALSE(find_monitor({}, "DP-1").has_value());
}

}  // namespace
}  // namespace tovi
