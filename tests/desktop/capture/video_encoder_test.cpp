/*
 * Drives the recording encoder from start_encoder through send_frame to finish_encoder and checks
 * the frame counts, the errors and the files left in the folder. Most tests run a fake ffmpeg,
 * steered by TOVI_FAKE_FFMPEG_* variables, whose output is a text report that report_of reads
 * back; the RealFfmpegEncoderTest cases encode real video. Frames carry an index and gaps between
 * indices become repeats, so two sends can make a long video. finish_encoder takes the encoder by
 * move, so paths and process ids needed later are copied out first.
 */
#include "desktop/capture/video_encoder.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/capture/recording_import.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::ScopedEnv;
using test::TempDir;

// The writer may meet a closed pipe; the program's main ignores SIGPIPE too.
[[maybe_unused]] const bool kPipeSignalIgnored = (signal(SIGPIPE, SIG_IGN), true);

const char* const kFakeFfmpeg = TOVI_TEST_FAKE_FFMPEG;

// Fills the options by position: program, folder, longest duration, frames per second. The ten
// seconds don't limit the indices sent here: index 216'000 at 30 fps lies two hours in and is
// still encoded.
RecordingOptions options_in(const fs::path& folder, const fs::path& ffmpeg = kFakeFfmpeg, uint32_t fps = 30) {
  return RecordingOptions{ffmpeg, folder, seconds(10), fps};
}

// A frame of one colour whose first byte names it in the stand-in's report.
FramePixels frame(uint32_t w, uint32_t h, uint8_t id, uint8_t g = 0, uint8_t b = 0) {
  // Rows are packed tightly, four bytes a pixel: an 8x6 frame has 8 * 6 * 4 = 192 bytes. The cast
  // keeps the product out of 32-bit arithmetic.
  auto rgba = std::make_shared<std::vector<uint8_t>>();
  rgba->reserve(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) rgba->insert(rgba->end(), {id, g, b, 255});
  return FramePixels{w, h, std::move(rgba)};
}

// Sends until the queue takes the frame (the writer empties it), as the
// capture loop does with the last frame at the stop.
void send_until_queued(RecordingEncoder& encoder, uint64_t index, const FramePixels& pixels) {
  // A false answer means a full queue, not an error, so the same index is offered again after 1
  // ms, for at least ten minutes in all. ASSERT and FAIL return from this helper only; the calling
  // test goes on.
  for (int attempt = 0; attempt < 600'000; ++attempt) {
    auto sent = send_frame(encoder, index, pixels);
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    if (*sent) return;
    std::this_thread::sleep_for(milliseconds(1));
  }
  FAIL() << "the writer never took frame " << index;
}

// The stand-in's report in the published file: frames, runs, rest, args.
std::map<std::string, std::string> report_of(const fs::path& video) {
  // Splits at the first '=', so a value may hold more of them. Callers read keys with at(), which
  // throws when the report lacks the key, so output of another kind fails the test.
  std::map<std::string, std::string> report;
  std::istringstream lines(test::read_file(video));
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) report[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return report;
}

std::shared_ptr<RecordingControl> recording() {
  auto control = std::make_shared<RecordingControl>();
  control->phase = "recording";
  return control;
}

// regex_match has to match the whole name, so ToviRecording-1-2-3.partial.mp4 is refused: only
// .mp4 may follow the third number.
bool is_final_name(const std::string& name) {
  return std::regex_match(name, std::regex(R"(ToviRecording-[0-9]+-[0-9]+-[0-9]+\.mp4)"));
}

// A frame stands for its index and for the gap up to the next one. Sent at 0, 1 and 5, A is
// written once, B for 1 to 4 and C once: 6 frames, reported as 65*1,66*4,67*1 since 'A' is 65. A
// first frame at 3 also fills 0 to 2. An index not above the last one written adds nothing, so 4,
// 4, 3 stays at five frames of A.
TEST(VideoEncoderTest, TheWriterRepeatsOverGapsAndDropsLateFrames) {
  struct Sent {
    uint64_t index;
    uint8_t id;
  };
  struct Case {
    const char* name;
    std::vector<Sent> sent;
    uint64_t frames;
    const char* runs;
  };
  const Case cases[] = {
      {"first index 3", {{3, 'A'}}, 4, "65*4"},
      {"0, 1, 5", {{0, 'A'}, {1, 'B'}, {5, 'C'}}, 6, "65*1,66*4,67*1"},
      {"4, 4, 3", {{4, 'A'}, {4, 'B'}, {3, 'C'}}, 5, "65*5"},
      {"in order", {{0, 'A'}, {1, 'B'}, {2, 'C'}}, 3, "65*1,66*1,67*1"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto control = recording();
    auto started = start_encoder(options_in(dir / "out"), 8, 6, control);
    ASSERT_TRUE(started.ok()) << started.error().message;
    for (const Sent& s : c.sent) send_until_queued(*started, s.index, frame(8, 6, s.id));
    auto video = finish_encoder(std::move(*started), control->cancelled, true);
    ASSERT_TRUE(video.ok()) << c.name << ": " << video.error().joined();
    EXPECT_EQ(video->frames, c.frames) << c.name;
    // The live counter counts written frames with their repeats, not sends: one send at index 3
    // makes it 4.
    EXPECT_EQ(control->encoded_frames.load(), c.frames) << c.name;
    const auto report = report_of(video->path);
    EXPECT_EQ(report.at("frames"), std::to_string(c.frames)) << c.name;
    EXPECT_EQ(report.at("runs"), c.runs) << c.name;
    EXPECT_EQ(report.at("rest"), "0") << c.name;
    // Only the published video is left: no partial file, no log.
    const auto names = test::names_in(dir / "out");
    ASSERT_EQ(names.size(), 1u) << c.name;
    EXPECT_TRUE(is_final_name(names[0])) << names[0];
    // The returned path is built on the resolved folder, so behind a symbolic link a plain
    // comparison would fail. canonical needs an existing path, and start_encoder has made the
    // folder by now.
    EXPECT_EQ(video->path, fs::canonical(dir / "out") / names[0]);
  }
}

// Raw video has no header, so ffmpeg learns the frame size, pixel layout and rate from these
// arguments alone; the 1922x1080 and 24 given to start_encoder must reach it unchanged. libx264
// needs even sides for yuv420p.
TEST(VideoEncoderTest, FfmpegIsAskedForRawRgbaInAndH264Out) {
  TempDir dir;
  auto control = recording();
  auto started = start_encoder(options_in(dir.path(), kFakeFfmpeg, 24), 1922, 1080, control);
  ASSERT_TRUE(started.ok()) << started.error().message;
  const fs::path partial = started->files.partial;
  const std::string stem = started->final_path.stem().string();
  EXPECT_EQ(partial.filename().string(), stem + ".partial.mp4");
  EXPECT_EQ(started->files.log.filename().string(), stem + ".encoder.log");
  send_until_queued(*started, 0, frame(1922, 1080, 'A'));
  auto video = finish_encoder(std::move(*started), control->cancelled, true);
  ASSERT_TRUE(video.ok()) << video.error().joined();
  // The fake program reports its arguments joined by '|'. Frames arrive on pipe:0, and -nostdin
  // stops ffmpeg from reading that same input as key presses. The output is the partial path, so
  // nothing half written carries the final name.
  EXPECT_EQ(report_of(video->path).at("args"),
            "-hide_banner|-loglevel|error|-nostdin|-f|rawvideo|-pixel_format|rgba|-video_size|1922x1080|"
            "-framerate|24|-i|pipe:0|-an|-c:v|libx264|-preset|veryfast|-crf|20|-pix_fmt|yuv420p|"
            "-movflags|+faststart|-f|mp4|-y|" +
                partial.string());
}

// The core imports the final video of a recording folder and nothing else
// the encoder leaves there for a moment.
TEST(VideoEncoderTest, OnlyTheFinalNameIsOneTheCoreImports) {
  TempDir dir;
  auto control = recording();
  auto started = start_encoder(options_in(dir.path()), 2, 2, control);
  ASSERT_TRUE(started.ok()) << started.error().message;
  EXPECT_TRUE(is_final_recording_name(started->final_path, "video")) << started->final_path;
  EXPECT_FALSE(is_final_recording_name(started->files.partial, "video"));
  EXPECT_FALSE(is_final_recording_name(started->files.log, "video"));
}

// Both encoders live in one process, so the process id in their names is the same. The last
// number, one higher for the second, keeps the names apart even if the first numbers were equal.
TEST(VideoEncoderTest, SuccessiveEncodersGetDistinctNames) {
  TempDir dir;
  auto control = recording();
  auto first = start_encoder(options_in(dir.path()), 2, 2, control);
  auto second = start_encoder(options_in(dir.path()), 2, 2, control);
  ASSERT_TRUE(first.ok() && second.ok());
  const std::regex stem(R"(ToviRecording-([0-9]+)-([0-9]+)-([0-9]+)\.mp4)");
  std::smatch a, b;
  // Named strings, because smatch holds iterators into the text it matched; a temporary would be
  // gone before a[2] is read.
  const std::string a_name = first->final_path.filename().string();
  const std::string b_name = second->final_path.filename().string();
  ASSERT_TRUE(std::regex_match(a_name, a, stem)) << a_name;
  ASSERT_TRUE(std::regex_match(b_name, b, stem)) << b_name;
  EXPECT_EQ(a[2].str(), std::to_string(getpid()));
  EXPECT_EQ(std::stoull(b[3].str()), std::stoull(a[3].str()) + 1);
}

// 60 fps * 3600 s = 216'000 is the last index accepted, and counting from 0 that gives 216'001
// frames. Index 216'001 is still queued without an error; the refusal comes out of finish_encoder.
// A 2x2 frame is 16 bytes, which keeps the whole hour near 3.5 MB of input.
TEST(VideoEncoderTest, TheHighestIndexIsOneHourAtSixtyFps) {
  for (const uint64_t last : {uint64_t{216'000}, uint64_t{216'001}}) {
    TempDir dir;
    auto control = recording();
    auto started = start_encoder(options_in(dir.path()), 2, 2, control);
    ASSERT_TRUE(started.ok()) << started.error().message;
    send_until_queued(*started, 0, frame(2, 2, 'A'));
    send_until_queued(*started, last, frame(2, 2, 'B'));
    auto video = finish_encoder(std::move(*started), control->cancelled, true);
    if (last == 216'000) {
      ASSERT_TRUE(video.ok()) << video.error().joined();
      EXPECT_EQ(video->frames, 216'001u);
      EXPECT_EQ(report_of(video->path).at("runs"), "65*216000,66*1");
      continue;
    }
    ASSERT_FALSE(video.ok());
    EXPECT_EQ(video.error().message, "录屏帧索引超出上限");
    EXPECT_TRUE(test::names_in(dir.path()).empty());
  }
}

// The writer holds A in its unfinished write and the queue holds B and C, so D finds no room. A
// full queue answers false and leaves it to the caller to try again; D isn't offered again, so the
// video ends at index 2.
TEST(VideoEncoderTest, AThirdFrameWhileTwoAreQueuedIsRefusedAndNeverWritten) {
  TempDir dir;
  TempDir gate;
  // Set before start_encoder, because a child process gets its environment when it is launched.
  ScopedEnv hold("TOVI_FAKE_FFMPEG_GATE", gate.path().c_str());
  auto control = recording();
  // A frame larger than a pipe holds: the writer stays inside its first
  // write until the stand-in reads on.
  auto started = start_encoder(options_in(dir.path()), 256, 256, control);
  ASSERT_TRUE(started.ok()) << started.error().message;
  ASSERT_EQ(send_frame(*started, 0, frame(256, 256, 'A')).value(), true);
  // Waits up to two minutes. Once this file exists the writer has taken A off the queue; sending
  // earlier could find A still in one of the two places.
  for (int i = 0; i < 60'000 && !fs::exists(gate / "reading"); ++i) std::this_thread::sleep_for(milliseconds(2));
  ASSERT_TRUE(fs::exists(gate / "reading"));
  EXPECT_EQ(send_frame(*started, 1, frame(256, 256, 'B')).value(), true);
  EXPECT_EQ(send_frame(*started, 2, frame(256, 256, 'C')).value(), true);
  EXPECT_EQ(send_frame(*started, 3, frame(256, 256, 'D')).value(), false);
  test::write_file(gate / "go", "");
  auto video = finish_encoder(std::move(*started), control->cancelled, true);
  ASSERT_TRUE(video.ok()) << video.error().joined();
  EXPECT_EQ(video->frames, 3u);
  EXPECT_EQ(report_of(video->path).at("runs"), "65*1,66*1,67*1");
}

// A is partly in the pipe and B waits behind it. Nothing reads the pipe any more, so
// finish_encoder can't wait for the writer to drain the queue; cancelling has to end the child and
// discard both frames.
TEST(VideoEncoderTest, CancellingWhileTheWriterIsStuckInAWriteEndsAtOnce) {
  TempDir dir;
  TempDir gate;  // "go" never appears: the stand-in stops reading for good
  ScopedEnv hold("TOVI_FAKE_FFMPEG_GATE", gate.path().c_str());
  auto control = recording();
  auto started = start_encoder(options_in(dir.path()), 256, 256, control);
  ASSERT_TRUE(started.ok()) << started.error().message;
  const pid_t ffmpeg = started->ffmpeg;
  send_until_queued(*started, 0, frame(256, 256, 'A'));
  send_until_queued(*started, 1, frame(256, 256, 'B'));
  for (int i = 0; i < 60'000 && !fs::exists(gate / "reading"); ++i) std::this_thread::sleep_for(milliseconds(2));
  ASSERT_TRUE(fs::exists(gate / "reading"));
  control->cancelled.store(true);
  auto video = finish_encoder(std::move(*started), control->cancelled, true);
  ASSERT_FALSE(video.ok());
  EXPECT_EQ(video.error().message, "录屏已取消");
  EXPECT_TRUE(test::names_in(dir.path()).empty());
  // Looks for the program's name rather than for a free id, because the system may give an ended
  // process's id to a new one.
  const std::string cmdline = test::read_file("/proc/" + std::to_string(ffmpeg) + "/cmdline");
  EXPECT_EQ(cmdline.find("tovi-test-fake-ffmpeg"), std::string::npos) << cmdline;
}

// The failure shows twice: to the sender as closed input with the log text as its cause, and from
// finish_encoder as a failed encode with the same text. finish_encoder is still called after the
// failed send, and the folder is empty after it.
TEST(VideoEncoderTest, AnFfmpegThatExitsAtOnceIsReportedWithItsLog) {
  TempDir dir;
  ScopedEnv mode("TOVI_FAKE_FFMPEG_MODE", "exit");
  auto control = recording();
  auto started = start_encoder(options_in(dir.path()), 64, 64, control);
  ASSERT_TRUE(started.ok()) << started.error().message;
  // Frames fill the pipe until the writer meets the closed end.
  std::optional<UserError> refused;
  // A 64x64 frame has 16'384 bytes, so four fill a 64 KiB pipe and the error can come some sends
  // after the exit. The index rises even when the queue was full.
  for (uint64_t index = 0; index < 100'000 && !refused; ++index) {
    auto sent = send_frame(*started, index, frame(64, 64, 'A'));
    if (!sent.ok())
      refused = sent.error();
    else
      std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message, "录屏编码输入已关闭");
  EXPECT_EQ(refused->causes, std::vector<std::string>{"Unknown encoder 'libx264'"});
  auto video = finish_encoder(std::move(*started), control->cancelled, true);
  ASSERT_FALSE(video.ok());
  EXPECT_EQ(video.error().joined(), "录屏编码失败: Unknown encoder 'libx264'");
  EXPECT_TRUE(test::names_in(dir.path()).empty());
}

// The send succeeds and the child fails only afterwards, so accepted frames alone don't make a
// video: the child's own result decides.
TEST(VideoEncoderTest, AnFfmpegFailingAtTheEndLeavesNothing) {
  TempDir dir;
  ScopedEnv mode("TOVI_FAKE_FFMPEG_MODE", "fail_at_end");
  auto control = recording();
  auto started = start_encoder(options_in(dir.path()), 8, 8, control);
  ASSERT_TRUE(started.ok()) << started.error().message;
  send_until_queued(*started, 0, frame(8, 8, 'A'));
  auto video = finish_encoder(std::move(*started), control->cancelled, true);
  ASSERT_FALSE(video.ok());
  EXPECT_EQ(video.error().joined(), "录屏编码失败: Conversion failed!");
  EXPECT_TRUE(test::names_in(dir.path()).empty());
}

// Two sends become 1501 writes, A for 0 to 1499 and B once: 1501 * 16'384 bytes, about 24.6 MB,
// against a pipe of 64 KiB. Nearly all of it is still to be written when finish_encoder is called,
// so its limit must count time without progress, not the whole wait.
TEST(VideoEncoderTest, ABacklogOfRepeatsBehindASlowEncoderIsWrittenNotLost) {
  TempDir dir;
  // Finishing's waits are lowered to 2 s of standstill; the slow stand-in
  // needs longer than that for the backlog, but never stands still.
  ScopedEnv stall("TOVI_TEST_CAPTURE_STALL_MS", "2000");
  ScopedEnv slow("TOVI_FAKE_FFMPEG_DELAY_US", "3000");
  auto control = recording();
  auto started = start_encoder(options_in(dir.path()), 64, 64, control);
  ASSERT_TRUE(started.ok()) << started.error().message;
  send_until_queued(*started, 0, frame(64, 64, 'A'));
  send_until_queued(*started, 1500, frame(64, 64, 'B'));
  auto video = finish_encoder(std::move(*started), control->cancelled, true);
  ASSERT_TRUE(video.ok()) << video.error().joined();
  EXPECT_EQ(video->frames, 1501u);
  EXPECT_EQ(report_of(video->path).at("runs"), "65*1500,66*1");
}

// 6 s is three times the limit, so a limit on the whole wait would fail this run. What counts is
// the time since the output last changed.
TEST(VideoEncoderTest, AnOutputStillChangingPastTheStallLimitIsKept) {
  TempDir dir;
  // Rewritten every 20 ms for 6 s, against 2 s of standstill allowed.
  ScopedEnv stall("TOVI_TEST_CAPTURE_STALL_MS", "2000");
  ScopedEnv mode("TOVI_FAKE_FFMPEG_MODE", "churn");
  ScopedEnv churn("TOVI_FAKE_FFMPEG_CHURN_MS", "6000");
  auto control = recording();
  auto started = start_encoder(options_in(dir.path()), 8, 8, control);
  ASSERT_TRUE(started.ok()) << started.error().message;
  send_until_queued(*started, 0, frame(8, 8, 'A'));
  auto video = finish_encoder(std::move(*started), control->cancelled, true);
  ASSERT_TRUE(video.ok()) << video.error().joined();
  EXPECT_EQ(report_of(video->path).at("frames"), "1");
  EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{video->path.filename().string()});
}

// Unlike the churn case, the output stands still here, so 300 ms are enough to end the wait and
// the child with it.
TEST(VideoEncoderTest, AnFfmpegHangingWithoutChangeTimesOut) {
  TempDir dir;
  ScopedEnv stall("TOVI_TEST_CAPTURE_STALL_MS", "300");
  ScopedEnv mode("TOVI_FAKE_FFMPEG_MODE", "hang");
  auto control = recording();
  auto started = start_encoder(options_in(dir.path()), 8, 8, control);
  ASSERT_TRUE(started.ok()) << started.error().message;
  const pid_t ffmpeg = started->ffmpeg;
  send_until_queued(*started, 0, frame(8, 8, 'A'));
  auto video = finish_encoder(std::move(*started), control->cancelled, true);
  ASSERT_FALSE(video.ok());
  EXPECT_EQ(video.error().message, "录屏封装超时");
  EXPECT_TRUE(test::names_in(dir.path()).empty());
  // Killed and reaped: no process of that id runs the stand-in any more.
  const std::string cmdline = test::read_file("/proc/" + std::to_string(ffmpeg) + "/cmdline");
  EXPECT_EQ(cmdline.find("tovi-test-fake-ffmpeg"), std::string::npos) << cmdline;
}

// The other file appears after the name is chosen and before publishing. A plain rename would
// silently replace it on Linux, so publishing has to refuse an existing target; the encoder's own
// partial video and log are still removed.
TEST(VideoEncoderTest, AFinalNameThatExistsIsNeverReplaced) {
  TempDir dir;
  auto control = recording();
  auto started = start_encoder(options_in(dir.path()), 8, 8, control);
  ASSERT_TRUE(started.ok()) << started.error().message;
  const fs::path final_path = started->final_path;
  test::write_file(final_path, "theirs");
  send_until_queued(*started, 0, frame(8, 8, 'A'));
  auto video = finish_encoder(std::move(*started), control->cancelled, true);
  ASSERT_FALSE(video.ok());
  EXPECT_FALSE(video.error().causes.empty());
  EXPECT_EQ(test::read_file(final_path), "theirs");
  EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{final_path.filename().string()});
}

// With publishing off the result is the partial path itself, and the log still goes. The one frame
// at index 2 fills 0 to 2, hence 3 frames.
TEST(VideoEncoderTest, WithoutPublishingThePartialVideoIsKept) {
  TempDir dir;
  auto control = recording();
  auto started = start_encoder(options_in(dir.path()), 8, 8, control);
  ASSERT_TRUE(started.ok()) << started.error().message;
  const fs::path partial = started->files.partial;
  send_until_queued(*started, 2, frame(8, 8, 'A'));
  auto video = finish_encoder(std::move(*started), control->cancelled, false);
  ASSERT_TRUE(video.ok()) << video.error().joined();
  EXPECT_EQ(video->path, partial);
  EXPECT_EQ(video->frames, 3u);
  EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{partial.filename().string()});
}

// Cancelling wins over a frame already sent, and a run without frames is an error rather than an
// empty video.
TEST(VideoEncoderTest, FinishingEndsWithoutAVideoInEachWayItCan) {
  struct Case {
    const char* name;
    bool cancel;
    bool send;
    const char* error;
  };
  const Case cases[] = {
      {"cancelled", true, true, "录屏已取消"},
      {"no frames", false, false, "录屏没有生成有效视频"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto control = recording();
    auto started = start_encoder(options_in(dir.path()), 8, 8, control);
    ASSERT_TRUE(started.ok()) << started.error().message;
    if (c.send) send_until_queued(*started, 0, frame(8, 8, 'A'));
    if (c.cancel) control->cancelled.store(true);
    auto video = finish_encoder(std::move(*started), control->cancelled, true);
    ASSERT_FALSE(video.ok()) << c.name;
    EXPECT_EQ(video.error().message, c.error) << c.name;
    EXPECT_TRUE(test::names_in(dir.path()).empty()) << c.name;
  }
}

// A frame of the wrong size is refused without ending the run: index 0 is still free, and the next
// frame is taken and finished.
TEST(VideoEncoderTest, SendingAfterFinishingOrAWrongSizeIsRefused) {
  TempDir dir;
  auto control = recording();
  auto started = start_encoder(options_in(dir.path()), 8, 8, control);
  ASSERT_TRUE(started.ok()) << started.error().message;
  RecordingEncoder encoder = std::move(*started);
  auto wrong = send_frame(encoder, 0, frame(8, 6, 'A'));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "录屏像素尺寸无效");
  send_until_queued(encoder, 0, frame(8, 8, 'A'));
  ASSERT_TRUE(finish_encoder(std::move(encoder), control->cancelled, true).ok());
  // The encoder has been moved from; send_frame must recognise that state and answer with an
  // error.
  auto late = send_frame(encoder, 1, frame(8, 8, 'A'));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "录屏编码器已停止");
}

// A program that doesn't exist is an error of start_encoder itself, so the caller gets no encoder
// to send to. The folder is made before the launch and stays, empty.
TEST(VideoEncoderTest, AnEncoderThatCannotStartLeavesNothing) {
  TempDir dir;
  auto control = recording();
  const fs::path folder = dir / "a" / "b";
  auto started = start_encoder(options_in(folder, dir / "no-such-ffmpeg"), 8, 8, control);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message, "无法启动录屏编码器");
  EXPECT_EQ(started.error().causes, std::vector<std::string>{std::strerror(ENOENT)});
  EXPECT_TRUE(fs::is_directory(folder));  // made with its parents first
  EXPECT_TRUE(test::names_in(folder).empty());
}

// The hanging child still runs when the encoder goes out of scope, so its destructor has to end
// the child and delete the partial video and the log without finish_encoder.
TEST(VideoEncoderTest, DroppingARunningEncoderRemovesItsFiles) {
  TempDir dir;
  ScopedEnv mode("TOVI_FAKE_FFMPEG_MODE", "hang");
  auto control = recording();
  {
    auto started = start_encoder(options_in(dir.path()), 8, 8, control);
    ASSERT_TRUE(started.ok()) << started.error().message;
    send_until_queued(*started, 0, frame(8, 8, 'A'));
    EXPECT_EQ(test::names_in(dir.path()).size(), 2u);
  }
  EXPECT_TRUE(test::names_in(dir.path()).empty());
}

// The limit counts from the last change and is reached at exactly 5000 ms. The change at 5000
// makes the value only 4999 ms old at 9999; the new time at 10000 restarts the count, so 14999
// passes and 15000 stalls. Time is passed in, so nothing sleeps.
TEST(StallWatchTest, OnlyAValueStandingStillForTheLimitIsAStall) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  StallWatch watch(milliseconds(5000));
  struct Step {
    int at_ms;
    std::pair<uint64_t, int64_t> value;
    bool stalled;
  };
  const Step steps[] = {
      {0, {10, 0}, false},     {4999, {10, 0}, false},  {5000, {11, 0}, false},  // grew just in time
      {9999, {11, 0}, false},  {10000, {11, 7}, false},                          // same size, newer time
      {14999, {11, 7}, false}, {15000, {11, 7}, true},  {20000, {11, 7}, true},
  };
  for (const Step& s : steps) EXPECT_EQ(watch.stalled(s.value, t0 + milliseconds(s.at_ms)), s.stalled) << s.at_ms;
}

// At most 1000 characters come back, counted after decoding. An invalid byte becomes U+FFFD and
// counts as one: 998 'a', the mark and 'b' make 1000, so 'c' is cut. A log that doesn't exist
// reads as empty text, not as an error.
TEST(EncoderLogTest, TheStartOfTheLogIsReadAsText) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const std::string cut_multibyte = std::string(8190, 'a') + "中";
  // \xff stands in a literal of its own because 'b' and 'c' are hex digits and would be read as
  // part of the escape.
  const Case cases[] = {
      {"short", "Conversion failed!\n", "Conversion failed!\n"},
      {"long", std::string(9000, 'x'), std::string(1000, 'x')},
      {"invalid", std::string(998, 'a') + "\xff" + "bc", std::string(998, 'a') + "\xEF\xBF\xBD" + "b"},
      {"wide",
       [] {
         // The character takes 3 bytes in UTF-8. A cut at 1000 bytes would keep 333 of them and
         // split the next; 1000 whole ones are expected.
         std::string s;
         for (int i = 0; i < 1200; ++i) s += "错";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += "错";
         return s;
       }()},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    const fs::path log = dir / (std::string(c.name) + ".log");
    test::write_file(log, c.bytes);
    EXPECT_EQ(read_encoder_log(log), c.text) << c.name;
  }
  EXPECT_EQ(read_encoder_log(dir / "missing.log"), "");
}

// Debian's ffmpeg, checked with ffprobe and decoded back.
std::string run_ok(const std::vector<std::string>& argv) {
  auto run = test::run_process(argv);
  EXPECT_EQ(run.exit_code, 0) << argv[0] << ": " << run.err;
  return run.out;
}

TEST(RealFfmpegEncoderTest, SyntheticFramesBecomeAConstantRateH264Video) {
  TempDir dir;
  auto control = recording();
  auto started = start_encoder(options_in(dir.path(), "/usr/bin/ffmpeg", 10), 64, 48, control);
  ASSERT_TRUE(started.ok()) << started.error().message;
  // Index 0 red, a gap to 6 green, then 9 blue: ten frames.
  send_until_queued(*started, 0, frame(64, 48, 250, 10, 10));
  send_until_queued(*started, 6, frame(64, 48, 10, 250, 10));
  send_until_queued(*started, 9, frame(64, 48, 10, 10, 250));
  auto video = finish_encoder(std::move(*started), control->cancelled, true);
  ASSERT_TRUE(video.ok()) << video.error().joined();
  EXPECT_EQ(video->frames, 10u);
  EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{video->path.filename().string()});

  const std::string probe =
      run_ok({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
              "stream=codec_name,width,height,r_frame_rate,nb_read_frames,pix_fmt", "-of", "default=noprint_wrappers=1",
              video->path.string()});
  for (const char* line :
       {"codec_name=h264", "width=64", "height=48", "r_frame_rate=10/1", "nb_read_frames=10", "pix_fmt=yuv420p"})
    EXPECT_NE(probe.find(line), std::string::npos) << line << " in " << probe;

  // Frames 0-5 red, 6-8 green, 9 blue, read back from the decoded video.
  const std::string raw =
      run_ok({"ffmpeg", "-v", "error", "-i", video->path.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  const size_t frame_bytes = 64 * 48 * 3;
  ASSERT_EQ(raw.size(), frame_bytes * 10);
  // The strongest channel of each frame: 0 red, 1 green, 2 blue. Green starts at 6, so the gap
  // holds the frame before it, not the one after.
  const int expected_channel[10] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 2};
  for (int f = 0; f < 10; ++f) {
    // The centre pixel, row 24 and column 32, starts (24 * 64 + 32) * 3 = 4704 bytes into its
    // frame. Encoding is lossy, hence bounds of 200 and 60 for values sent as 250 and 10.
    const auto* centre = reinterpret_cast<const uint8_t*>(raw.data() + f * frame_bytes + (24 * 64 + 32) * 3);
    for (int ch = 0; ch < 3; ++ch) {
      if (ch == expected_channel[f])
        EXPECT_GT(centre[ch], 200) << "frame " << f << " channel " << ch;
      else
        EXPECT_LT(centre[ch], 60) << "frame " << f << " channel " << ch;
    }
  }
}

// One input frame is 3840 * 2160 * 4 bytes, about 33 MB. The first is repeated through index 28,
// so the test builds two pictures rather than thirty.
TEST(RealFfmpegEncoderTest, AFourKRecordingIsNotHeldToTheChildMemoryBound) {
  TempDir dir;
  auto control = recording();
  auto started = start_encoder(options_in(dir.path(), "/usr/bin/ffmpeg", 30), 3840, 2160, control);
  ASSERT_TRUE(started.ok()) << started.error().message;
  // A second of frames: enough for libx264's look-ahead to fill, which is
  // where a 2 GiB bound runs out of memory.
  send_until_queued(*started, 0, frame(3840, 2160, 40, 80, 120));
  send_until_queued(*started, 29, frame(3840, 2160, 120, 80, 40));
  auto video = finish_encoder(std::move(*started), control->cancelled, true);
  ASSERT_TRUE(video.ok()) << video.error().joined();
  EXPECT_EQ(video->frames, 30u);
  const std::string probe =
      run_ok({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
              "stream=width,height,nb_read_frames", "-of", "default=noprint_wrappers=1", video->path.string()});
  EXPECT_EQ(probe, "width=3840\nheight=2160\nnb_read_frames=30\n");
}

}  // namespace
}  // namespace tovi
