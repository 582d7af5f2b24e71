/*
 * Records a painted X11 window or a monitor through run_video_session and reads the resulting file
 * back with ffprobe and ffmpeg. The fixture runs each session on its own thread; the test steers
 * it through the shared control_, whose counters tell how far it is and whose flags stop or cancel
 * it, and finish() joins the thread and hands over the result. Options and control must be set
 * before start(), as the thread reads them from the fixture. The last test needs no display and
 * calls the session directly.
 */
#include "desktop/capture/video_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/test_hooks.h"
#include "tests/desktop/capture/paint_window.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::PaintWindow;

// From this corner the widest window opened here, 1921 pixels, ends at x = 1981 and so fits the
// 2560x1440 monitor.
constexpr int kWindowX = 60;
constexpr int kWindowY = 80;

// The video's first stream as ffprobe counts it.
struct Probed {
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t frames = 0;
  std::string rate;
};

Probed probe(const fs::path& video) {
  test::ProcessResult r = test::run_process({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                             "-show_entries", "stream=width,height,nb_read_frames,r_frame_rate", "-of",
                                             "default=noprint_wrappers=1", video.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Probed p;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "width") p.width = static_cast<uint32_t>(std::stoul(value));
    if (key == "height") p.height = static_cast<uint32_t>(std::stoul(value));
    if (key == "nb_read_frames") p.frames = std::stoull(value);
    // Kept as text, since ffprobe gives the rate as a fraction such as 30/1.
    if (key == "r_frame_rate") p.rate = value;
  }
  return p;
}

// Frame `index` of the video as luma bytes (one a pixel), decoded by ffmpeg.
std::string luma_of_frame(const fs::path& video, uint64_t index) {
  // The select filter counts frames from 0. Its comma is escaped because a bare one would end the
  // filter, and passthrough keeps ffmpeg from repeating the chosen frame to fill the time before
  // it. Raw gray output has no padding, so pixel (x, y) is byte y * width + x.
  test::ProcessResult r = test::run_process({"ffmpeg", "-v", "error", "-i", video.string(), "-vf",
                                             "select=eq(n\\," + std::to_string(index) + ")", "-fps_mode", "passthrough",
                                             "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// Holds what one session needs. The thread uses these members through `this`, so it must be joined
// before they are destroyed; finish() does that, or TearDown when a test ends early.
class VideoSessionDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::display_available()) GTEST_SKIP() << "needs TOVI_DISPLAY_TEST (tests/desktop/with_display.sh)";
    options_.ffmpeg = "/usr/bin/ffmpeg";
    options_.output_dir = dir_.path() / "recordings";
    options_.fps = 30;
    options_.max_duration = std::chrono::seconds(60);
  }

  // A window is named by its id with the third field empty; the monitor test passes id 0 and a
  // name instead.
  CaptureItem item_of(const PaintWindow& w) { return CaptureItem{test::display_name(), w.window, {}}; }

  // Runs the session on a thread of its own, as the picker does.
  void start(const CaptureItem& item, bool publish = true) {
    // item and publish are captured by value because start() returns while the thread runs, and
    // item is often a temporary. The lock is taken only to store the result, not during the
    // recording.
    session_ = std::thread([this, item, publish] {
      Result<RecordingResult> r = run_video_session(item, options_, control_, publish);
      std::lock_guard lock(result_lock_);
      result_.emplace(std::move(r));
    });
  }

  Result<RecordingResult> finish() {
    // Call once for each start(): joining a thread twice throws. After the join result_ is filled,
    // and the next run's emplace replaces it.
    session_.join();
    std::lock_guard lock(result_lock_);
    return std::move(*result_);
  }

  // Waits (up to two minutes) until the recording has counted `frames` frames.
  void wait_for_encoded(uint64_t frames) {
    const auto deadline = Clock::now() + std::chrono::minutes(2);
    while (control_->encoded_frames.load() < frames && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A fatal failure here only leaves the helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to end the test as well.
    ASSERT_GE(control_->encoded_frames.load(), frames);
  }

  std::vector<std::string> files() {
    // A run that ends early may not have made the folder; that counts as no files.
    if (!fs::exists(options_.output_dir)) return {};
    return test::names_in(options_.output_dir);
  }

  void TearDown() override {
    // Reached with a live thread when an ASSERT left the test before finish(). Destroying a
    // joinable std::thread would end the whole program, and cancelling keeps the join from waiting
    // for the duration limit.
    if (session_.joinable()) {
      control_->cancelled = true;
      session_.join();
    }
  }

  test::TempDir dir_;
  RecordingOptions options_;
  std::shared_ptr<RecordingControl> control_ = std::make_shared<RecordingControl>();
  std::thread session_;
  std::mutex result_lock_;
  std::optional<Result<RecordingResult>> result_;
};

// The frame count follows from the limit and the rate, not from how often the window is painted:
// 1500 ms * 30 / 1000 = 45 frames, and 2000 ms gives 60.
TEST_F(VideoSessionDisplayTest, LimitGivesFpsFramesPerSecondOfAStaticWindow) {
  PaintWindow w;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(w, 320, 240, kWindowX, kWindowY));
  w.command("warp 2550 1430");
  struct Case {
    std::chrono::milliseconds limit;
    uint64_t frames;
  };
  // The window never changes after its first frame: the clock alone
  // fills the video.
  for (const Case c : {Case{std::chrono::milliseconds(1500), 45}, Case{std::chrono::milliseconds(2000), 60}}) {
    // A control serves one run: its phase, message and counters keep their last values, as checked
    // below.
    control_ = std::make_shared<RecordingControl>();
    options_.max_duration = c.limit;
    start(item_of(w));
    Result<RecordingResult> r = finish();
    ASSERT_TRUE(r.ok()) << r.error().joined();
    EXPECT_EQ(r->stop_reason, "duration_limit");
    EXPECT_EQ(r->frames, c.frames);
    EXPECT_EQ(r->duration_ms, static_cast<uint64_t>(c.limit.count()));
    EXPECT_EQ(r->width, 320u);
    EXPECT_EQ(r->height, 240u);
    EXPECT_EQ(r->fps, 30u);
    EXPECT_FALSE(r->audio);
    EXPECT_GE(r->source_frames, 1u);
    const Probed p = probe(r->path);
    EXPECT_EQ(p.frames, c.frames);
    EXPECT_EQ(p.width, 320u);
    EXPECT_EQ(p.rate, "30/1");
    {
      std::lock_guard lock(control_->state_lock);
      EXPECT_STREQ(control_->phase, "finalizing");
      EXPECT_EQ(control_->message, "duration_limit");
    }
    // Only the final video is left: "ToviRecording-<ns>-<pid>-<seq>.mp4".
    const std::string name = r->path.filename().string();
    EXPECT_EQ(name.rfind("ToviRecording-", 0), 0u) << name;
    EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
    EXPECT_EQ(files(), std::vector<std::string>{name});
    // Removed so that the next case finds only its own video in the folder.
    fs::remove(r->path);
  }
}

TEST_F(VideoSessionDisplayTest, ClosingTheWindowEndsTheRecordingAndKeepsTheFile) {
  PaintWindow w;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(w, 200, 150, kWindowX, kWindowY));
  start(item_of(w));
  ASSERT_NO_FATAL_FAILURE(wait_for_encoded(10));
  w.command("close");
  Result<RecordingResult> r = finish();
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_EQ(r->stop_reason, "target_closed");
  EXPECT_TRUE(fs::exists(r->path));
  EXPECT_GE(probe(r->path).frames, 10u);
  EXPECT_EQ(files().size(), 1u);
}

// An unmapped window still exists, so it must not count as target_closed. 3 s * 30 fps = 90
// frames, although the window is gone after the first few.
TEST_F(VideoSessionDisplayTest, MinimisingDoesNotEndTheRecording) {
  PaintWindow w;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(w, 200, 150, kWindowX, kWindowY));
  options_.max_duration = std::chrono::seconds(3);
  start(item_of(w));
  ASSERT_NO_FATAL_FAILURE(wait_for_encoded(5));
  w.command("unmap");
  Result<RecordingResult> r = finish();
  ASSERT_TRUE(r.ok()) << r.error().joined();
  // The last frame repeated up to the limit.
  EXPECT_EQ(r->stop_reason, "duration_limit");
  EXPECT_EQ(r->frames, 90u);
  EXPECT_EQ(probe(r->path).frames, 90u);
}

TEST_F(VideoSessionDisplayTest, StopRequestEndsAsStopped) {
  PaintWindow w;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(w, 200, 150, kWindowX, kWindowY));
  start(item_of(w));
  ASSERT_NO_FATAL_FAILURE(wait_for_encoded(15));
  control_->stop_requested = true;
  Result<RecordingResult> r = finish();
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_EQ(r->stop_reason, "stopped");
  EXPECT_GE(r->frames, 15u);
  EXPECT_EQ(probe(r->path).frames, r->frames);
  // The duration comes from the frames written, in whole milliseconds: 15 frames give 500, 16 give
  // 533.
  EXPECT_EQ(r->duration_ms, r->frames * 1000 / 30);
}

// Both ends happen before any frame arrives, so there is nothing to encode. The timeout message
// says ten seconds even though the wait is lowered to one: its text doesn't follow the setting.
TEST_F(VideoSessionDisplayTest, EndsWithoutAFrameLeaveNoFile) {
  struct Case {
    const char* name;
    const char* first_frame_ms;  // lowered first-frame wait, or none
    bool stop;
    const char* message;
  };
  const Case cases[] = {
      {"stop before the first frame", nullptr, true, "录屏在取得首帧前结束"},
      {"no first frame in time", "1000", false, "10秒内未能取得录屏首帧"},
  };
  PaintWindow w;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(w, 200, 150, kWindowX, kWindowY));
  // An unmapped window gives no frame.
  w.command("unmap");
  for (const Case& c : cases) {
    test::ScopedEnv wait("TOVI_TEST_CAPTURE_FIRST_FRAME_MS", c.first_frame_ms);
    control_ = std::make_shared<RecordingControl>();
    start(item_of(w));
    if (c.stop) {
      // Stop once the session is running.
      const auto deadline = Clock::now() + std::chrono::minutes(1);
      for (;;) {
        {
          std::lock_guard lock(control_->state_lock);
          // phase is a C string, so it is compared as text and not by address. The lock ends with
          // this block; held over the sleep, it would keep the session from changing phase.
          if (std::string(control_->phase) == "starting") break;
        }
        ASSERT_LT(Clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      control_->stop_requested = true;
    }
    Result<RecordingResult> r = finish();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_TRUE(files().empty()) << c.name;
  }
}

// With 0 the flag may be set before the thread has begun its work, and the answer is still the
// same.
TEST_F(VideoSessionDisplayTest, CancelDuringTheRecordingLeavesNoFile) {
  PaintWindow w;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(w, 200, 150, kWindowX, kWindowY));
  // Cancelled at several moments, whichever step of the loop it meets
  // first (a read, a send, the tick): the answer is the same.
  for (const uint64_t frames : {0, 1, 2, 10}) {
    control_ = std::make_shared<RecordingControl>();
    start(item_of(w));
    if (frames > 0) {
      ASSERT_NO_FATAL_FAILURE(wait_for_encoded(frames));
    }
    control_->cancelled = true;
    Result<RecordingResult> r = finish();
    ASSERT_FALSE(r.ok()) << frames;
    EXPECT_EQ(r.error().message, "录屏已取消") << frames;
    EXPECT_TRUE(files().empty()) << frames;
  }
}

// The video's 4:2:0 colour needs even sides, so 1921 becomes 1922 while the even height stays. The
// added column must be black, not a copy of its neighbour.
TEST_F(VideoSessionDisplayTest, OddWidthIsEncodedOneWiderWithABlackColumn) {
  PaintWindow w;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(w, 1921, 1080, kWindowX, kWindowY));
  w.command("warp 2550 1430");
  options_.max_duration = std::chrono::seconds(1);
  start(item_of(w));
  Result<RecordingResult> r = finish();
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_EQ(r->width, 1922u);
  EXPECT_EQ(r->height, 1080u);
  const Probed p = probe(r->path);
  EXPECT_EQ(p.width, 1922u);
  EXPECT_EQ(p.height, 1080u);
  const std::string luma = luma_of_frame(r->path, p.frames - 1);
  ASSERT_EQ(luma.size(), 1922u * 1080);
  // Row 100 is the top-right quadrant (R, G, B) = (200, 100, 50) up to
  // x = 1920, then the black column the encoder's even width added.
  const auto at = [&](uint32_t x, uint32_t y) { return static_cast<uint8_t>(luma[y * 1922 + x]); };
  // One row in each half of the window. Column 1920, right at the edge, is left out because
  // compression blurs it. By the usual weights (200, 100, 50) has a luma near 124, while black in
  // video range is 16, below the bound of 30.
  for (const uint32_t y : {100u, 900u}) {
    EXPECT_GT(at(1919, y), 60) << y;
    EXPECT_LT(at(1921, y), 30) << y;
  }
}

// The frame size is fixed by the first size of the window. A 640x720 window fits 1280x720
// unscaled, so the bars are (1280 - 640) / 2 = 320 pixels wide on each side.
TEST_F(VideoSessionDisplayTest, NarrowedWindowIsCentredBetweenBlackBars) {
  PaintWindow w;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(w, 1280, 720, kWindowX, kWindowY));
  w.command("warp 2550 1430");
  options_.max_duration = std::chrono::seconds(60);
  start(item_of(w));
  ASSERT_NO_FATAL_FAILURE(wait_for_encoded(10));
  w.command("resize 640 720");
  // Frames at the new size: the pool is remade for it, then they count.
  const uint64_t before = control_->source_frames.load();
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  while (control_->source_frames.load() < before + 10 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  control_->stop_requested = true;
  Result<RecordingResult> r = finish();
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_EQ(r->width, 1280u);
  EXPECT_EQ(r->height, 720u);
  const Probed p = probe(r->path);
  ASSERT_EQ(p.width, 1280u);
  const auto luma_at = [](const std::string& luma, uint32_t x, uint32_t y) {
    return static_cast<uint8_t>(luma[y * 1280 + x]);
  };
  // The first frame: the whole window; bottom left (32, 160, 64) at x = 100.
  const std::string first = luma_of_frame(r->path, 0);
  ASSERT_EQ(first.size(), 1280u * 720);
  EXPECT_GT(luma_at(first, 100, 600), 60);
  // The last frame: the 640-wide window at x = 320, black on both sides.
  const std::string last = luma_of_frame(r->path, p.frames - 1);
  ASSERT_EQ(last.size(), 1280u * 720);
  // The same pixel was bright in the first frame. In window terms x = 400 is column 80, in the
  // left half, and x = 800 is column 480, in the right; 1100 lies past the window's end at 960.
  EXPECT_LT(luma_at(last, 100, 600), 30);
  EXPECT_GT(luma_at(last, 400, 600), 60);  // the window's bottom left
  EXPECT_GT(luma_at(last, 800, 100), 60);  // the window's top right
  EXPECT_LT(luma_at(last, 1100, 100), 30);
  // Ten pixels to either side of the edge at 320, which pins the window's position and not just
  // its width.
  EXPECT_LT(luma_at(last, 310, 600), 30);
  EXPECT_GT(luma_at(last, 330, 600), 60);
}

// The frame stays 640x360 after the window doubles both sides, so the picture is halved rather
// than cropped.
TEST_F(VideoSessionDisplayTest, GrownWindowIsScaledDownIntoTheFrame) {
  PaintWindow w;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(w, 640, 360, kWindowX, kWindowY));
  w.command("warp 2550 1430");
  start(item_of(w));
  ASSERT_NO_FATAL_FAILURE(wait_for_encoded(10));
  // Frames of the grown window no longer fit the pool it was read into
  // until the pool is made anew at the new size.
  w.command("resize 1280 720");
  const uint64_t before = control_->source_frames.load();
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  while (control_->source_frames.load() < before + 10 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  control_->stop_requested = true;
  Result<RecordingResult> r = finish();
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_EQ(r->stop_reason, "stopped");
  const Probed p = probe(r->path);
  ASSERT_EQ(p.width, 640u);
  ASSERT_EQ(p.height, 360u);
  // Half size exactly: the quadrants fill the frame, no bars. Top right
  // (200, 100, 50) and bottom left (32, 160, 64) are bright, top left
  // (30, 20, 10) dark.
  const std::string last = luma_of_frame(r->path, p.frames - 1);
  ASSERT_EQ(last.size(), 640u * 360);
  const auto at = [&](uint32_t x, uint32_t y) { return static_cast<uint8_t>(last[y * 640 + x]); };
  // These corners would be black if the picture had bars or were cropped to its top left.
  EXPECT_GT(at(630, 10), 60);
  EXPECT_GT(at(10, 350), 60);
  // (30, 20, 10) has a luma near 22, about 35 in video range, hence a bound of 40 instead of the
  // 30 used for black.
  EXPECT_LT(at(10, 10), 40);
}

// This connection only looks up a monitor's name; the session gets the display name and opens its
// own. The expected 2560x1440 is the size of the test display.
TEST_F(VideoSessionDisplayTest, MonitorIsRecordedAtItsSize) {
  Result<X11Connection> x = open_capture_connection(test::display_name(), CapturePurpose::kRecording);
  ASSERT_TRUE(x.ok());
  Result<std::vector<MonitorInfo>> monitors = list_monitors(*x);
  ASSERT_TRUE(monitors.ok() && !monitors->empty());
  options_.max_duration = std::chrono::seconds(1);
  start(CaptureItem{test::display_name(), 0, monitors->front().name});
  Result<RecordingResult> r = finish();
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_EQ(r->frames, 30u);
  const Probed p = probe(r->path);
  EXPECT_EQ(p.width, 2560u);
  EXPECT_EQ(p.height, 1440u);
  EXPECT_EQ(p.frames, 30u);
}

// The kept partial file is a complete video: ffprobe reads all 30 frames of the one second, and no
// log remains beside it.
TEST_F(VideoSessionDisplayTest, WithoutPublishingThePartialVideoIsKept) {
  PaintWindow w;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(w, 200, 150, kWindowX, kWindowY));
  options_.max_duration = std::chrono::seconds(1);
  start(item_of(w), false);
  Result<RecordingResult> r = finish();
  ASSERT_TRUE(r.ok()) << r.error().joined();
  const std::string name = r->path.filename().string();
  EXPECT_NE(name.find(".partial.mp4"), std::string::npos) << name;
  EXPECT_EQ(files(), std::vector<std::string>{name});
  EXPECT_EQ(probe(r->path).frames, 30u);
}

// The answers show the order of the checks: with valid options a cancelled control is reported
// before the display is tried, and only then does the unreachable display :4095 give its error.
// The output folder isn't made in any of these runs.
TEST(VideoSessionTest, OptionsAndTargetsAreCheckedBeforeAnythingStarts) {
  test::TempDir dir;
  auto control = std::make_shared<RecordingControl>();
  RecordingOptions options;
  options.ffmpeg = "/usr/bin/ffmpeg";
  options.output_dir = dir.path() / "out";
  options.fps = 61;
  options.max_duration = std::chrono::seconds(5);
  Result<RecordingResult> r = run_video_session(CaptureItem{":4095", 1, {}}, options, control, true);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(dir.path() / "out"));

  options.fps = 30;
  control->cancelled = true;
  r = run_video_session(CaptureItem{":4095", 1, {}}, options, control, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "录屏已取消");

  // A new control, since the cancelled flag of the old one stays set and would end this run first.
  control = std::make_shared<RecordingControl>();
  r = run_video_session(CaptureItem{":4095", 1, {}}, options, control, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "无法创建录屏图形设备");
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

}  // namespace
}  // namespace tovi
