/*
 * Captures a live X display and compares the result with known pixels. A helper client paints a
 * window in four coloured quadrants and takes text commands to move the pointer or to unmap,
 * resize or close the window. Screenshots go through capture_snapshot_png in one call. Recordings
 * use a grabber, which owns its connection and sends frame events through a FrameEventChannel;
 * tests take them with next_event and turn them into pixels with read_staging_frame. Events queued
 * before a command can still arrive after it, so tests skip or date them before judging. Without a
 * test display every test in the fixture is skipped.
 */
#include "desktop/capture/x11_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "desktop/capture/capture_display.h"
#include "desktop/capture/media_time.h"
#include "desktop/capture/screenshot.h"
#include "shared/test_hooks.h"
#include "tests/desktop/capture/paint_window.h"
#include "tests/support/test_support.h"

namespace tovi::x11_capture_test {
namespace {

using Clock = std::chrono::steady_clock;
using test::PaintWindow;

// The position asked for. Tests that need the real one call origin_of, since the window may end up
// elsewhere.
constexpr int kWindowX = 100;
constexpr int kWindowY = 120;
// A corner of the 2560 × 1440 screen far from every test window.
constexpr const char* kPointerAway = "warp 2550 1430";

// Holds the steps that the tests share: describing a window as a capture target, finding it on the
// screen, starting a grabber and waiting for its events. Its helpers report failures with EXPECT
// and return a fallback value, because gtest's ASSERT macros work only in functions returning
// void.
class X11CaptureDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can rely on a display.
    if (!test::display_available()) GTEST_SKIP() << "needs TOVI_DISPLAY_TEST (tests/desktop/with_display.sh)";
  }

  // A window target has an id and no monitor name; monitor targets further down have id 0 and a
  // name.
  CaptureItem window_item(const PaintWindow& w) { return CaptureItem{test::display_name(), w.window, {}}; }

  // The window's top-left corner on the root window.
  std::pair<int, int> origin_of(uint32_t window) {
    Result<X11Connection> x = open_capture_connection(test::display_name(), CapturePurpose::kSnapshot);
    EXPECT_TRUE(x.ok());
    if (!x.ok()) return {0, 0};
    // Maps the window's own (0, 0) to root coordinates, which stays right if a window manager has
    // put the window inside a frame.
    auto* reply =
        xcb_translate_coordinates_reply(x->conn, xcb_translate_coordinates(x->conn, window, x->root, 0, 0), nullptr);
    std::pair<int, int> at{reply ? reply->dst_x : 0, reply ? reply->dst_y : 0};
    // XCB allocates replies with malloc and leaves them to the caller. A failed request gives
    // null, which free accepts and which yields (0, 0) above.
    std::free(reply);
    return at;
  }

  // Starts a grabber on the window at its present size.
  std::unique_ptr<CaptureGrabber> grab(const PaintWindow& w, std::shared_ptr<FrameEventChannel> channel,
                                       std::shared_ptr<std::atomic<bool>> closed, bool use_shm = true,
                                       ItemSize* size_out = nullptr) {
    Result<X11Connection> x = open_capture_connection(test::display_name(), CapturePurpose::kRecording);
    EXPECT_TRUE(x.ok()) << x.error().joined();
    if (!x.ok()) return nullptr;
    // Clearing the flag before the connection is handed over makes the grabber read without shared
    // memory.
    if (!use_shm) x->has_shm = false;
    // The size has to be asked for before start_capture, because the connection is moved into the
    // grabber and cannot be used here afterwards.
    Result<ItemSize> size = capture_item_size(*x, window_item(w), CapturePurpose::kRecording);
    EXPECT_TRUE(size.ok());
    if (!size.ok()) return nullptr;
    if (size_out) *size_out = *size;
    GrabberOptions options;
    options.interval = std::chrono::milliseconds(20);
    Result<std::unique_ptr<CaptureGrabber>> grabber =
        start_capture(std::move(x).value(), window_item(w), *size, options, channel, closed);
    EXPECT_TRUE(grabber.ok()) << grabber.error().joined();
    // Null tells the caller that the start failed, so each test asserts on the pointer before it
    // waits for events.
    return grabber.ok() ? std::move(grabber).value() : nullptr;
  }

  // The next frame event, skipping nothing; fails the test after a minute.
  FrameEvent next_event(FrameEventChannel& channel) {
    FrameEvent event;
    const auto deadline = Clock::now() + std::chrono::minutes(1);
    // Waits in slices of 50 ms. A timeout only goes round again, while a closed channel ends the
    // wait at once, since no event can follow.
    while (Clock::now() < deadline) {
      const auto received = channel.receive_for(event, std::chrono::milliseconds(50));
      if (received == FrameEventChannel::Received::kEvent) return event;
      if (received == FrameEventChannel::Received::kClosed) break;
    }
    ADD_FAILURE() << "no frame event";
    // The error kind makes the caller's own check of the kind fail, which also ends the loops that
    // would otherwise wait for another event.
    return FrameEvent{FrameEvent::Kind::kError, nullptr, "none"};
  }
};

// Every pixel of a width × height image of the client's quadrants.
void expect_quadrants(const uint8_t* rgba, uint32_t width, uint32_t height, uint32_t stride_pixels) {
  // Counts every wrong pixel but describes only the first five, so a wholly wrong image does not
  // flood the log.
  int wrong = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // The right half adds 1 and the lower half adds 2. In a 400 × 300 image (200, 0) is quadrant
      // 1, (0, 150) is 2 and (399, 299) is 3.
      const int q = (x >= width / 2 ? 1 : 0) + (y >= height / 2 ? 2 : 0);
      const test::Rgb want = test::kQuadrantColours[q];
      // The stride counts pixels, not bytes, and may exceed the width, so a window can be checked
      // inside a larger monitor image.
      const uint8_t* px = rgba + (static_cast<size_t>(y) * stride_pixels + x) * 4;
      if (px[0] != want.r || px[1] != want.g || px[2] != want.b || px[3] != 255) {
        if (++wrong <= 5) {
          ADD_FAILURE() << "pixel " << x << "," << y << " is " << int(px[0]) << "," << int(px[1]) << "," << int(px[2])
                        << "," << int(px[3]);
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(X11CaptureDisplayTest, WindowScreenshotHasEveryPixelOfTheWindow) {
  PaintWindow w;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(w, 400, 300, kWindowX, kWindowY));
  // Screenshots include the pointer, which would spoil the exact comparison if it lay over the
  // window.
  w.command(kPointerAway);
  Result<SnapshotPng> png = capture_snapshot_png(window_item(w), nullptr);
  ASSERT_TRUE(png.ok()) << png.error().joined();
  EXPECT_EQ(png->width, 400u);
  EXPECT_EQ(png->height, 300u);
  test::DecodedPng image = test::decode_png(png->png);
  ASSERT_EQ(image.width, 400u);
  ASSERT_EQ(image.height, 300u);
  // (B, G, R) = (10, 20, 30) on the server is (30, 20, 10, 255) here.
  const uint8_t* corner = image.at(0, 0);
  // Red and blue differ in this colour, so swapped channels would show.
  EXPECT_EQ(std::vector<int>(corner, corner + 4), (std::vector<int>{30, 20, 10, 255}));
  expect_quadrants(image.rgba.data(), 400, 300, 400);
}

TEST_F(X11CaptureDisplayTest, MonitorScreenshotShowsTheWindowWhereItIs) {
  PaintWindow w;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(w, 200, 160, kWindowX, kWindowY));
  w.command(kPointerAway);
  Result<X11Connection> x = open_capture_connection(test::display_name(), CapturePurpose::kSnapshot);
  ASSERT_TRUE(x.ok());
  Result<std::vector<MonitorInfo>> monitors = list_monitors(*x);
  ASSERT_TRUE(monitors.ok()) << monitors.error().joined();
  ASSERT_FALSE(monitors->empty());
  const MonitorInfo monitor = monitors->front();
  // The test expects the screen size that kPointerAway is also based on; a server started with
  // another size fails here.
  EXPECT_EQ(monitor.width, 2560u);
  EXPECT_EQ(monitor.height, 1440u);

  Result<SnapshotPng> png = capture_snapshot_png(CaptureItem{test::display_name(), 0, monitor.name}, nullptr);
  ASSERT_TRUE(png.ok()) << png.error().joined();
  test::DecodedPng image = test::decode_png(png->png);
  ASSERT_EQ(image.width, 2560u);
  ASSERT_EQ(image.height, 1440u);
  const auto [left, top] = origin_of(w.window);
  // The offsets are cast to unsigned below, where a negative one would wrap to a huge index
  // outside the image.
  ASSERT_GE(left - monitor.x, 0);
  ASSERT_GE(top - monitor.y, 0);
  // Starts at the window's corner but steps by the full row of the monitor image, 2560 pixels and
  // not 200.
  expect_quadrants(image.at(static_cast<uint32_t>(left - monitor.x), static_cast<uint32_t>(top - monitor.y)), 200, 160,
                   image.width);
}

TEST_F(X11CaptureDisplayTest, PointerOverTheWindowIsDrawnIn) {
  Result<X11Connection> x = open_capture_connection(test::display_name(), CapturePurpose::kSnapshot);
  ASSERT_TRUE(x.ok());
  if (!x->has_xfixes) GTEST_SKIP() << "the server has no XFIXES";
  PaintWindow w;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(w, 200, 160, kWindowX, kWindowY));
  const auto [left, top] = origin_of(w.window);
  // The warp takes root coordinates, so the window's real origin is added. (40, 40) lies well
  // inside the top left quadrant, which is 100 × 80.
  w.command("warp " + std::to_string(left + 40) + " " + std::to_string(top + 40));
  Result<SnapshotPng> png = capture_snapshot_png(window_item(w), nullptr);
  ASSERT_TRUE(png.ok()) << png.error().joined();
  test::DecodedPng image = test::decode_png(png->png);
  ASSERT_EQ(image.width, 200u);
  // The pointer's image covers some pixels around its hot spot; the top
  // left quadrant is one colour everywhere else.
  int changed = 0;
  // The 40 × 40 box around the hot spot stays within that quadrant, so any other colour in it
  // comes from the pointer.
  for (uint32_t y = 20; y < 60; ++y) {
    for (uint32_t x = 20; x < 60; ++x) {
      const uint8_t* px = image.at(x, y);
      if (px[0] != 30 || px[1] != 20 || px[2] != 10) ++changed;
    }
  }
  // The pointer's shape and size depend on the server, so no exact count is expected.
  EXPECT_GT(changed, 0);
}

TEST_F(X11CaptureDisplayTest, ShmAndPlainReadsGiveTheSamePixels) {
  PaintWindow w;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(w, 130, 90, kWindowX, kWindowY));
  w.command(kPointerAway);
  // The two ways of reading are not compared with each other: both must match the same known
  // quadrants, which comes to the same. Each round has its own channel, so no frame of the first
  // can pass for one of the second.
  for (const bool use_shm : {true, false}) {
    auto channel = std::make_shared<FrameEventChannel>();
    auto grabber = grab(w, channel, nullptr, use_shm);
    ASSERT_TRUE(grabber);
    FrameEvent event = next_event(*channel);
    ASSERT_EQ(event.kind, FrameEvent::Kind::kFrame) << event.error;
    // Rows are packed without padding: 130 * 4 = 520 bytes.
    EXPECT_EQ(event.frame->row_pitch, 130u * 4);
    EXPECT_GT(event.frame->time_100ns, 0);
    // The frame's time must also be convertible by media_time_to_qpc, not merely positive.
    EXPECT_TRUE(media_time_to_qpc(event.frame->time_100ns).ok());
    Result<RgbaImage> image = read_staging_frame(*event.frame, nullptr, Clock::now() + std::chrono::minutes(1));
    ASSERT_TRUE(image.ok()) << image.error().joined();
    ASSERT_EQ(image->width, 130u);
    ASSERT_EQ(image->height, 90u);
    expect_quadrants(image->rgba.data(), 130, 90, 130);
  }
}

TEST_F(X11CaptureDisplayTest, ClosingTheWindowBeforeItsFirstFrameEndsTheScreenshot) {
  PaintWindow w;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(w, 120, 80, kWindowX, kWindowY));
  // Unmapped, the window gives no frame, so the close is what the capture sees.
  w.command("unmap");
  // Being optional, it tells a capture that set no result from one that succeeded with "".
  std::optional<std::string> failure;  // the capture's error message, "" on success
  // The item is copied into the lambda, so the thread does not touch the window object while this
  // one sends it commands.
  std::thread capture([&failure, item = window_item(w)] {
    Result<SnapshotPng> png = capture_snapshot_png(item, nullptr);
    failure = png.ok() ? std::string() : png.error().message;
  });
  // Let the capture take hold of the window before it goes (either way the
  // window is gone for the capture).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  w.command("close");
  // The join must come before the read of failure: it orders the thread's write before it, and
  // without it the two would race.
  capture.join();
  EXPECT_EQ(failure, std::optional<std::string>("截图目标已关闭"));

  // A window that is gone before the capture starts.
  Result<SnapshotPng> again = capture_snapshot_png(window_item(w), nullptr);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "截图目标已关闭");
}

TEST_F(X11CaptureDisplayTest, UnmappedWindowGivesNoFrameInTime) {
  PaintWindow w;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(w, 120, 80, kWindowX, kWindowY));
  w.command("unmap");
  // Shortens the wait for the first frame to 1.5 seconds. The expected message speaks of ten
  // seconds all the same, as its text does not follow the setting.
  test::ScopedEnv shorter("TOVI_TEST_CAPTURE_FIRST_FRAME_MS", "1500");
  Result<SnapshotPng> png = capture_snapshot_png(window_item(w), nullptr);
  ASSERT_FALSE(png.ok());
  EXPECT_EQ(png.error().message, "未能在10秒内取得截图，请重新选择目标");
}

TEST_F(X11CaptureDisplayTest, MinimisedWindowOnlyPausesItsFrames) {
  PaintWindow w;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(w, 120, 80, kWindowX, kWindowY));
  auto channel = std::make_shared<FrameEventChannel>();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto grabber = grab(w, channel, closed);
  ASSERT_TRUE(grabber);
  // A first frame proves that the grabber is running before the window is hidden; otherwise the
  // silence that follows would prove nothing.
  ASSERT_EQ(next_event(*channel).kind, FrameEvent::Kind::kFrame);

  w.command("unmap");
  // Read after the command, so a frame with a later stamp would have come from a window already
  // hidden.
  const int64_t unmapped_at = media_clock_now_100ns();
  // A grab stamped after the window was gone from the screen gives no frame;
  // nor does the window count as closed.
  const auto until = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < until) {
    FrameEvent event;
    if (channel->receive_for(event, std::chrono::milliseconds(50)) != FrameEventChannel::Received::kEvent) continue;
    ASSERT_EQ(event.kind, FrameEvent::Kind::kFrame);
    // Frames queued before the unmap may still arrive and are told apart by their stamp, not by
    // when they are received.
    EXPECT_LT(event.frame->time_100ns, unmapped_at);
  }
  EXPECT_FALSE(closed->load());

  w.command("map");
  const int64_t mapped_at = media_clock_now_100ns();
  for (;;) {
    FrameEvent event = next_event(*channel);
    ASSERT_EQ(event.kind, FrameEvent::Kind::kFrame) << event.error;
    // Skips frames that are older than the mapping, so the image read below is from the window
    // after its return.
    if (event.frame->time_100ns < mapped_at) continue;
    Result<RgbaImage> image = read_staging_frame(*event.frame, nullptr, Clock::now() + std::chrono::minutes(1));
    ASSERT_TRUE(image.ok()) << image.error().joined();
    EXPECT_EQ(image->width, 120u);
    break;
  }
}

TEST_F(X11CaptureDisplayTest, ClosedWindowSendsClosedAfterSettingTheFlag) {
  PaintWindow w;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(w, 120, 80, kWindowX, kWindowY));
  auto channel = std::make_shared<FrameEventChannel>();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto grabber = grab(w, channel, closed);
  ASSERT_TRUE(grabber);
  ASSERT_EQ(next_event(*channel).kind, FrameEvent::Kind::kFrame);
  w.command("close");
  for (;;) {
    FrameEvent event = next_event(*channel);
    // Frames grabbed before the close may still be queued ahead of the closing event.
    if (event.kind == FrameEvent::Kind::kFrame) continue;
    ASSERT_EQ(event.kind, FrameEvent::Kind::kClosed) << event.error;
    break;
  }
  // The flag is read only after the event has been received. If the grabber sent the event first
  // and set the flag afterwards, this could see false.
  EXPECT_TRUE(closed->load());
}

TEST_F(X11CaptureDisplayTest, ResizedWindowIsReadAfreshOnceThePoolIsRemade) {
  PaintWindow w;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(w, 160, 100, kWindowX, kWindowY));
  w.command(kPointerAway);
  auto channel = std::make_shared<FrameEventChannel>();
  ItemSize size;
  auto grabber = grab(w, channel, nullptr, true, &size);
  ASSERT_TRUE(grabber);
  ASSERT_EQ(size.width, 160u);
  ASSERT_EQ(next_event(*channel).kind, FrameEvent::Kind::kFrame);

  w.command("resize 240 140");
  // Frames of the grown window no longer fit the pool.
  for (;;) {
    FrameEvent event = next_event(*channel);
    ASSERT_EQ(event.kind, FrameEvent::Kind::kFrame) << event.error;
    // Frames from before the resize can still be queued; the first one with another width must
    // have the new size.
    if (event.frame->content_width == 160) continue;
    EXPECT_EQ(event.frame->content_width, 240u);
    EXPECT_EQ(event.frame->content_height, 140u);
    Result<RgbaImage> image = read_staging_frame(*event.frame, nullptr, Clock::now() + std::chrono::minutes(1));
    // Reading such a frame is refused rather than returning a cropped image, until
    // recreate_frame_pool has been given the new size.
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error().message, "截图期间目标尺寸改变，请重新选择");
    break;
  }
  recreate_frame_pool(*grabber, ItemSize{240, 140});
  // Discards what was queued for the old pool. A grab under way can still deliver one more such
  // frame, so the loop below also checks the width.
  channel->drain();
  // A grab may still meet the grown window before the client has repainted
  // it (its new area is black until then): the frames that follow must show
  // the quadrants once the client has painted.
  const auto painted = [](const RgbaImage& image) {
    // Unlike expect_quadrants this reports no failure, so an image that is not yet painted can
    // simply be tried again. The halves are at 240 / 2 = 120 and 140 / 2 = 70.
    for (uint32_t y = 0; y < 140; ++y) {
      for (uint32_t x = 0; x < 240; ++x) {
        const test::Rgb want = test::kQuadrantColours[(x >= 120 ? 1 : 0) + (y >= 70 ? 2 : 0)];
        const uint8_t* px = image.rgba.data() + (static_cast<size_t>(y) * 240 + x) * 4;
        if (px[0] != want.r || px[1] != want.g || px[2] != want.b || px[3] != 255) return false;
      }
    }
    return true;
  };
  const auto give_up = Clock::now() + std::chrono::minutes(1);
  for (;;) {
    FrameEvent event = next_event(*channel);
    ASSERT_EQ(event.kind, FrameEvent::Kind::kFrame) << event.error;
    if (event.frame->width != 240) continue;
    Result<RgbaImage> image = read_staging_frame(*event.frame, nullptr, Clock::now() + std::chrono::minutes(1));
    ASSERT_TRUE(image.ok()) << image.error().joined();
    // After a minute the last image goes on to expect_quadrants, which then reports the wrong
    // pixels instead of the loop running forever.
    if (!painted(*image) && Clock::now() < give_up) continue;
    expect_quadrants(image->rgba.data(), 240, 140, 240);
    break;
  }
}

TEST_F(X11CaptureDisplayTest, MonitorLeavingTheListClosesTheCapture) {
  Result<X11Connection> x = open_capture_connection(test::display_name(), CapturePurpose::kRecording);
  ASSERT_TRUE(x.ok());
  Result<std::vector<MonitorInfo>> real = list_monitors(*x);
  ASSERT_TRUE(real.ok());
  ASSERT_FALSE(real->empty());
  const MonitorInfo monitor = real->front();
  // The server keeps its one monitor, so its list is scripted: the monitor
  // is there for three looks, then gone.
  auto looks = std::make_shared<std::atomic<int>>(0);
  GrabberOptions options;
  options.interval = std::chrono::milliseconds(20);
  // The list is copied and the counter is shared, so the function stays valid when the grabber
  // calls it later, whatever happens to the locals here.
  options.monitors = [looks, listed = *real](X11Connection&) -> Result<std::vector<MonitorInfo>> {
    // fetch_add returns the count before adding: calls 0, 1 and 2 get the monitor, and from the
    // fourth call on the list is empty.
    if (looks->fetch_add(1) < 3) return listed;
    return std::vector<MonitorInfo>{};
  };
  auto channel = std::make_shared<FrameEventChannel>();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  const CaptureItem item{test::display_name(), 0, monitor.name};
  // The real list had to be read before this, since the connection moves into the grabber.
  Result<std::unique_ptr<CaptureGrabber>> grabber =
      start_capture(std::move(x).value(), item, ItemSize{monitor.width, monitor.height}, options, channel, closed);
  ASSERT_TRUE(grabber.ok()) << grabber.error().joined();
  int frames = 0;
  for (;;) {
    FrameEvent event = next_event(*channel);
    if (event.kind == FrameEvent::Kind::kFrame) {
      ++frames;
      EXPECT_EQ(event.frame->content_width, monitor.width);
      continue;
    }
    ASSERT_EQ(event.kind, FrameEvent::Kind::kClosed) << event.error;
    break;
  }
  EXPECT_TRUE(closed->load());
  // Three looks that find the monitor may give two frames at most, so at least one look passes
  // without a frame.
  EXPECT_LE(frames, 2);
  // The channel ends with the grabber.
  FrameEvent rest;
  // The grabber still exists here, so the channel ends through the capture's own closing and not
  // through the grabber's destruction. The minute is only an upper limit.
  EXPECT_EQ(channel->receive_for(rest, std::chrono::minutes(1)), FrameEventChannel::Received::kClosed);
}

TEST_F(X11CaptureDisplayTest, TargetGoneAtTheStartIsRefused) {
  Result<X11Connection> x = open_capture_connection(test::display_name(), CapturePurpose::kRecording);
  ASSERT_TRUE(x.ok());
  const CaptureItem gone_monitor{test::display_name(), 0, "no-such-monitor"};
  // A failed size query leaves the connection usable; the same one is handed to start_capture
  // below.
  Result<ItemSize> size = capture_item_size(*x, gone_monitor, CapturePurpose::kRecording);
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(size.error().message, "系统未允许启动所选目标录屏");
  auto channel = std::make_shared<FrameEventChannel>();
  Result<std::unique_ptr<CaptureGrabber>> grabber =
      start_capture(std::move(x).value(), gone_monitor, ItemSize{10, 10}, GrabberOptions{}, channel, nullptr);
  // start_capture looks for the target itself and does not rely on an earlier size query. The 10 ×
  // 10 size is made up, as a missing monitor has none.
  ASSERT_FALSE(grabber.ok());
  EXPECT_EQ(grabber.error().message, "系统未允许启动所选目标录屏");
}

TEST_F(X11CaptureDisplayTest, DisplayCheckFindsTheTestServerCapable) {
  // The check returns a plain value instead of a Result, so whatever a display lacks shows in its
  // flags.
  const CaptureDisplay display = check_capture_display(test::display_name());
  EXPECT_TRUE(display.available);
  // Xvfb has XFIXES: frames carry the pointer.
  EXPECT_TRUE(display.pointer);
}

}  // namespace
}  // namespace tovi::x11_capture_test
