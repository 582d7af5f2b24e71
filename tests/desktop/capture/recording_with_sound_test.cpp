// A recording with sound: the limits and the alignment of the sound, the
// join's command line, the join run by Debian's ffmpeg and by a stand-in
// that fails or hangs (the video is then kept without sound), and the
// handshakes with the sound capture.
#include "desktop/capture/recording_with_sound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/capture/video_session.h"
#include "desktop/capture/wav_writer.h"
#include "shared/text.h"
#include "tests/desktop/capture/click_player.h"
#include "tests/desktop/capture/paint_window.h"
#include "tests/desktop/capture/pulse_daemon.h"
#include "tests/desktop/capture/steady_sound.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RecordingWithSoundTest, SoundLimitAndJoinStallFollowTheRecordingLimit) {
  struct Case {
    std::chrono::nanoseconds recording;
    std::chrono::nanoseconds sound;
    std::chrono::seconds stall;
  };
  const Case cases[] = {
      {600s, 610s, 180s},
      {3595s, 3600s, 180s},
      {10s, 20s, 15s},
      {1s, 11s, 15s},
      {3590s, 3600s, 180s},
      {3590s + 1ns, 3600s, 180s},
      {3600s, 3600s, 180s},
      {100s, 110s, 100s},
      {180s, 190s, 180s},
      {15s + 999ms, 25s + 999ms, 15s},
      {16s + 999ms, 26s + 999ms, 16s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sound_capture_limit(c.recording), c.sound) << c.recording.count();
    EXPECT_EQ(mux_stall_seconds(c.recording), c.stall) << c.recording.count();
  }
}

// Sound that began first loses its lead: 120 ms at 48000 Hz is 5760 samples to trim. Sound that
// began late is pushed back by silence: 40 ms at 44100 Hz is 1764 samples of delay. In both cases
// asetpts restarts the timestamps at zero and apad appends silence, so that a short sound still
// fills the video.
TEST(RecordingWithSoundTest, AlignmentTrimsEarlySoundAndDelaysLateSound) {
  struct Case {
    std::chrono::nanoseconds sound_after_video;  // negative: the sound began first
    uint32_t rate;
    const char* filter;
    // Has the opposite sign of sound_after_video: positive when the sound began first and was
    // trimmed. It is rounded apart from the sample count, so 20833 ns at 48000 Hz is one sample
    // but 0 ms.
    int64_t offset_ms;
  };
  const Case cases[] = {
      {-120ms, 48000, "atrim=start_sample=5760,asetpts=PTS-STARTPTS,apad", 120},
      {40ms, 44100, "asetpts=PTS-STARTPTS,adelay=1764S:all=1,apad", -40},
      {0ns, 48000, "atrim=start_sample=0,asetpts=PTS-STARTPTS,apad", 0},
      // Halves go away from zero, for the samples and the milliseconds.
      {-500us, 1000, "atrim=start_sample=1,asetpts=PTS-STARTPTS,apad", 1},
      {500us, 1000, "asetpts=PTS-STARTPTS,adelay=1S:all=1,apad", -1},
      {-1499us, 48000, "atrim=start_sample=72,asetpts=PTS-STARTPTS,apad", 1},
      // Nanoseconds count.
      {20'833ns, 48000, "asetpts=PTS-STARTPTS,adelay=1S:all=1,apad", 0},
      {-2s - 250ms, 44100, "atrim=start_sample=99225,asetpts=PTS-STARTPTS,apad", 2250},
  };
  // Any instant will do as the video's zero, since the cases vary just the distance from it to the
  // first sound sample.
  const MonoInstant video_zero = Clock::now();
  for (const Case& c : cases) {
    const SoundAlignment a = sound_alignment(video_zero, video_zero + c.sound_after_video, c.rate);
    EXPECT_EQ(a.filter, c.filter) << c.sound_after_video.count();
    EXPECT_EQ(a.offset_ms, c.offset_ms) << c.sound_after_video.count();
  }
}

// The join's length is the frame count divided by the frame rate, written as text for ffmpeg: 315
// frames at 30 fps is 10.5. The text has to stand for that exact double, so that no rounding
// shifts the end of the sound.
TEST(RecordingWithSoundTest, DurationIsTheShortestDecimalThatReadsBack) {
  struct Case {
    uint64_t frames;
    uint32_t fps;
    const char* text;
  };
  // A null text marks a quotient with no short decimal form, such as 7/30, which is checked by
  // reading it back alone.
  const Case cases[] = {{300, 30, "10"}, {315, 30, "10.5"}, {216000, 60, "3600"}, {1, 60, nullptr}, {7, 30, nullptr}};
  for (const Case& c : cases) {
    const std::string text = mux_duration_text(c.frames, c.fps);
    if (c.text) {
      EXPECT_EQ(text, c.text);
    }
    // Compared for equality, not nearness: parsing the text has to give the very double that the
    // division gives.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), static_cast<double>(c.frames) / c.fps) << text;
    // A plain decimal is wanted, without an exponent, even for small values such as 1/60.
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
  }
  EXPECT_EQ(mux_duration_text(1, 60), "0.016666666666666666");
}

// The three names come from cutting .partial.mp4 off the end of the partial video's name, so
// a.b.partial.mp4 keeps its inner dot and becomes a.b. The ending is matched by case, a name that
// is not valid UTF-8 is refused, and a bare file name without a folder gets a message of its own.
TEST(RecordingWithSoundTest, JoinFilesSitBesideThePartialVideo) {
  struct Case {
    fs::path partial;
    const char* error;
    const char* stem;
  };
  const Case cases[] = {
      {"/rec/ToviRecording-1-2-3.partial.mp4", nullptr, "/rec/ToviRecording-1-2-3"},
      {"/rec/a.b.partial.mp4", nullptr, "/rec/a.b"},
      {"/rec/ToviRecording-1-2-3.mp4", "录屏暂存文件名无效", nullptr},
      {"/rec/ToviRecording.partial.MP4", "录屏暂存文件名无效", nullptr},
      {"/rec/\xff\xfe.partial.mp4", "录屏暂存文件名无效", nullptr},
      {"/rec/", "录屏暂存文件名无效", nullptr},
      {"ToviRecording-1-2-3.partial.mp4", "录屏暂存目录无效", nullptr},
  };
  for (const Case& c : cases) {
    Result<MuxPaths> paths = mux_paths(c.partial);
    // Stops on a mismatch, since the lines below read either the error or the paths.
    ASSERT_EQ(paths.ok(), c.error == nullptr) << c.partial;
    if (c.error) {
      EXPECT_EQ(paths.error().message, c.error) << c.partial;
      continue;
    }
    EXPECT_EQ(paths->final_video, fs::path(std::string(c.stem) + ".mp4"));
    EXPECT_EQ(paths->mux_partial, fs::path(std::string(c.stem) + ".mux.partial.mp4"));
    EXPECT_EQ(paths->mux_log, fs::path(std::string(c.stem) + ".mux.log"));
  }
}

// The order carries meaning: the first -i is input 0, the video, and the second is input 1, the
// sound, which the two -map options refer to. The video stream is copied without encoding it
// again. Since apad makes the sound endless, -t is what ends the output.
TEST(RecordingWithSoundTest, JoinArgumentsCopyTheVideoAndEncodeTheSound) {
  const std::vector<std::string> expected = {"-hide_banner", "-loglevel",
                                             "error",        "-nostdin",
                                             "-i",           "/r/v.partial.mp4",
                                             "-i",           "/r/ToviAudio-1-2-3.wav",
                                             "-map",         "0:v:0",
                                             "-map",         "1:a:0",
                                             "-c:v",         "copy",
                                             "-af",          "asetpts=PTS-STARTPTS,adelay=1764S:all=1,apad",
                                             "-c:a",         "aac",
                                             "-b:a",         "192k",
                                             "-ar",          "48000",
                                             "-ac",          "2",
                                             "-t",           "10.5",
                                             "-movflags",    "+faststart",
                                             "-f",           "mp4",
                                             "-y",           "/r/v.mux.partial.mp4"};
  EXPECT_EQ(mux_arguments("/r/v.partial.mp4", "/r/ToviAudio-1-2-3.wav", "asetpts=PTS-STARTPTS,adelay=1764S:all=1,apad",
                          "10.5", "/r/v.mux.partial.mp4"),
            expected);
}

// A kept partial video (one second of 64 × 48 at 30 fps, made by Debian's
// ffmpeg) and a sound file (sox: two seconds of 440 Hz, 48 kHz stereo) in a
// recording folder, as the video session and the sound capture leave them.
class JoinTest : public ::testing::Test {
 protected:
  // Lays out the folder as it stands when the recording has stopped and the join is due. The tests
  // change single parts of this state, such as options_.ffmpeg or the start of the sound.
  void SetUp() override {
    fs::create_directories(folder_);
    video_.path = folder_ / "ToviRecording-1-2-3.partial.mp4";
    // Thirty frames at 30 fps make the one second that video_.frames and video_.fps state below.
    test::ProcessResult made =
        test::run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=30", "-frames:v",
                           "30", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "mp4", "-y", video_.path.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    sound_.path = folder_ / "ToviAudio-1-2-3.wav";
    // Two seconds of sound against one second of video, so the join has something to cut off at
    // the end.
    made = test::run_process({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", sound_.path.string(), "synth", "2",
                              "sine", "440", "vol", "0.5"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    video_.started = Clock::now();
    video_.frames = 30;
    video_.fps = 30;
    video_.stop_reason = "stopped";
    // The sound began 120 ms before the video, which is why a successful join reports an offset of
    // 120.
    sound_.first_sample = video_.started - 120ms;
    sound_.sample_rate = 48000;
    sound_.channels = 2;
    options_.ffmpeg = "/usr/bin/ffmpeg";
    options_.output_dir = folder_;
    options_.fps = 30;
    options_.max_duration = 60s;
    // Kept so that a video saved without sound can be compared with the partial one byte for byte.
    original_ = test::read_file(video_.path);
  }

  // A stand-in ffmpeg that hands everything but the join to Debian's
  // ffmpeg and, for the join, runs `mux_body` (a shell fragment).
  fs::path stand_in(const std::string& mux_body) {
    // Each call overwrites the same script, so the latest fragment is the one in force.
    const fs::path script = dir_.path() / "ffmpeg";
    // The arguments are joined with a space at both ends, so the pattern matches -map 1:a:0 as
    // whole words, which the join's command line contains. The fragment has to exit or exec: if it
    // ran to its end, the last line would start Debian's ffmpeg and the join would succeed after
    // all.
    test::write_file(script,
                     "#!/bin/sh\n"
                     "case \" $* \" in\n"
                     "  *\" -map 1:a:0 \"*) " +
                         mux_body +
                         " ;;\n"
                         "esac\n"
                         "exec /usr/bin/ffmpeg \"$@\"\n");
    // The script has to be executable to be started as a program.
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  // Reads one stream picked by an ffprobe selector such as a:0 and returns a key=value line for
  // each entry that the stream has.
  std::string stream_of(const fs::path& video, const char* kind) {
    test::ProcessResult r = test::run_process({"ffprobe", "-v", "error", "-select_streams", kind, "-show_entries",
                                               "stream=codec_name,sample_rate,channels", "-of",
                                               "default=noprint_wrappers=1", video.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  test::TempDir dir_;
  fs::path folder_ = dir_.path() / "rec";
  RecordingResult video_;
  AudioOutcome sound_;
  RecordingOptions options_;
  RecordingControl control_;
  std::string original_;
};

TEST_F(JoinTest, DebiansFfmpegJoinsTheSoundAsAac) {
  // The inputs are passed exactly as SetUp left them, so the expected values below follow from
  // there: 30 frames and an offset of 120 ms.
  Result<RecordingResult> joined = finish_with_sound(video_, sound_, options_, control_);
  ASSERT_TRUE(joined.ok()) << joined.error().joined();
  EXPECT_EQ(joined->path, folder_ / "ToviRecording-1-2-3.mp4");
  EXPECT_TRUE(joined->audio);
  EXPECT_EQ(joined->audio_offset_ms, 120);
  EXPECT_EQ(joined->message, "");
  EXPECT_EQ(joined->frames, 30u);
  EXPECT_EQ(stream_of(joined->path, "a:0"), "codec_name=aac\nsample_rate=48000\nchannels=2\n");
  // The first 16 characters are codec_name=h264 and its line break. Whatever ffprobe prints after
  // them for a video stream does not matter here.
  EXPECT_EQ(stream_of(joined->path, "v:0").substr(0, 16), "codec_name=h264\n");
  // The inputs stay for the recording to remove; the join's own files are gone.
  EXPECT_EQ(test::names_in(folder_), (std::vector<std::string>{"ToviAudio-1-2-3.wav", "ToviRecording-1-2-3.mp4",
                                                               "ToviRecording-1-2-3.partial.mp4"}));
}

TEST_F(JoinTest, AJoinThatFailsOrStallsKeepsTheVideoWithoutSound) {
  // Shortens the stall limit for the case that hangs. With the 60-second recording limit of SetUp,
  // mux_stall_seconds would allow a whole minute, and each case runs the join twice.
  test::ScopedEnv stall("TOVI_TEST_CAPTURE_STALL_MS", "300");
  struct Case {
    const char* name;
    std::string mux_body;
    std::string error_start;
  };
  // Each fragment fails in its own way: kill -9 $$ ends the script before it can write an error,
  // exec replaces the shell with sleep so that no child is left behind when the process is killed,
  // and exit 0 claims success without an output file. An empty fragment stands for a program that
  // does not exist.
  const Case cases[] = {
      {"fails", "echo 'Unknown encoder aac' >&2; exit 1", "录屏声音封装失败: Unknown encoder aac"},
      {"is killed without a word", "kill -9 $$", "录屏声音封装失败: ffmpeg 已结束，没有留下错误信息"},
      {"hangs without output", "exec sleep 100000", "录屏声音封装超时"},
      {"writes nothing", "exit 0", "录屏声音封装未生成有效文件"},
      {"is no program", "", "无法启动录屏声音封装"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options_.ffmpeg = c.mux_body.empty() ? dir_.path() / "missing" / "ffmpeg" : stand_in(c.mux_body);
    // The join is called alone first, because finish_with_sound answers a failed join with a
    // silent video and its error would not be seen there.
    Result<MuxedVideo> muxed = mux_audio(video_, sound_, options_, control_);
    ASSERT_FALSE(muxed.ok());
    EXPECT_EQ(muxed.error().joined().substr(0, c.error_start.size()), c.error_start) << muxed.error().joined();
    // After a failure both inputs are still in place, and neither the join's log nor its partial
    // output remains.
    EXPECT_EQ(test::names_in(folder_),
              (std::vector<std::string>{"ToviAudio-1-2-3.wav", "ToviRecording-1-2-3.partial.mp4"}));

    // The same failure seen from one level up: it turns into a success whose path is the partial
    // video moved to the final name, with no sound, a zero offset and a message that says so.
    Result<RecordingResult> kept = finish_with_sound(video_, sound_, options_, control_);
    ASSERT_TRUE(kept.ok()) << kept.error().joined();
    EXPECT_EQ(kept->path, folder_ / "ToviRecording-1-2-3.mp4");
    EXPECT_FALSE(kept->audio);
    EXPECT_EQ(kept->audio_offset_ms, 0);
    EXPECT_EQ(kept->message, "声音未能保存，已保存无声视频");
    EXPECT_EQ(test::read_file(kept->path), original_);
    EXPECT_EQ(test::names_in(folder_), (std::vector<std::string>{"ToviAudio-1-2-3.wav", "ToviRecording-1-2-3.mp4"}));
    // The next case starts from the partial video again.
    fs::rename(kept->path, video_.path);
  }
}

TEST_F(JoinTest, CancelDuringTheJoinKeepsNothing) {
  options_.ffmpeg = stand_in("exec sleep 100000");
  std::thread canceller([this] {
    const auto deadline = Clock::now() + 60s;
    // The join's log file shows that the join has begun. Cancelling earlier would test a different
    // path. The deadline keeps this thread from waiting forever if the log does not appear.
    while (!fs::exists(folder_ / "ToviRecording-1-2-3.mux.log") && Clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    control_.cancelled = true;
  });
  Result<RecordingResult> r = finish_with_sound(video_, sound_, options_, control_);
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(r.ok());
  // Unlike a failed join, a cancelled one is not answered with a silent video: the final name must
  // stay unused.
  EXPECT_EQ(r.error().message, "录屏已取消");
  EXPECT_FALSE(fs::exists(folder_ / "ToviRecording-1-2-3.mp4"));
  EXPECT_FALSE(fs::exists(folder_ / "ToviRecording-1-2-3.mux.partial.mp4"));
  EXPECT_FALSE(fs::exists(folder_ / "ToviRecording-1-2-3.mux.log"));
}

TEST_F(JoinTest, ATakenFinalNameIsNeverReplaced) {
  // Occupies the final name before the join. The call must then fail, leave this content as it is
  // and remove the join's own files.
  test::write_file(folder_ / "ToviRecording-1-2-3.mp4", "someone else's");
  Result<RecordingResult> r = finish_with_sound(video_, sound_, options_, control_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(test::read_file(folder_ / "ToviRecording-1-2-3.mp4"), "someone else's");
  EXPECT_FALSE(fs::exists(folder_ / "ToviRecording-1-2-3.mux.partial.mp4"));
  EXPECT_FALSE(fs::exists(folder_ / "ToviRecording-1-2-3.mux.log"));
}

// The first frame whose centre is white and the first loud sound sample
// (at 48 kHz) of a video, in seconds.
std::pair<double, double> flash_and_click(const fs::path& video, uint32_t width, uint32_t height, uint32_t fps) {
  // Decodes every frame to raw grey, one byte per pixel, so a frame takes width times height bytes
  // and frame i begins at i times that.
  test::ProcessResult picture = test::run_process(
      {"ffmpeg", "-v", "error", "-i", video.string(), "-map", "0:v:0", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  EXPECT_EQ(picture.exit_code, 0) << picture.err;
  const size_t frame_bytes = size_t{width} * height;
  // Stays at -1 when no frame is white, as click does when no sample is loud, so a caller can tell
  // nothing found from time zero.
  double flash = -1;
  // The condition asks for a whole frame, so a cut-off last one is not read.
  for (size_t i = 0; (i + 1) * frame_bytes <= picture.out.size(); ++i) {
    // Half a frame plus half a row is the centre: for 64 × 48 that is byte 1536 + 32, row 24 and
    // column 32. The cast matters because char may be signed, and white would then read as a
    // negative number.
    if (static_cast<uint8_t>(picture.out[i * frame_bytes + frame_bytes / 2 + width / 2]) > 240) {
      flash = static_cast<double>(i) / fps;
      break;
    }
  }
  // Decoded to one channel at 48000 Hz whatever the file holds, so a sample's index divided by
  // 48000 is its time in seconds.
  test::ProcessResult sound = test::run_process(
      {"ffmpeg", "-v", "error", "-i", video.string(), "-map", "0:a:0", "-ac", "1", "-ar", "48000", "-f", "s16le", "-"});
  EXPECT_EQ(sound.exit_code, 0) << sound.err;
  double click = -1;
  for (size_t i = 0; 2 * i + 1 < sound.out.size(); ++i) {
    int16_t sample = 0;
    // Copied because the bytes in a string need not be aligned for a 16-bit read.
    std::memcpy(&sample, sound.out.data() + 2 * i, 2);
    // A threshold well below the click's level of 24000 in the join test, as the sound has been
    // through the AAC encoder and its samples are no longer exact.
    if (std::abs(sample) > 8000) {
      click = static_cast<double>(i) / 48000.0;
      break;
    }
  }
  return {flash, click};
}

// A video that turns white at 1.0 s and a sound with a click at `click_s`
// of its own time: the join must put the click on the flash whichever
// began first.
TEST_F(JoinTest, TheJoinPutsTheClickOnTheFlash) {
  struct Case {
    std::chrono::nanoseconds sound_after_video;
    // One second minus sound_after_video, which is where the flash falls on the sound's own clock:
    // sound that began 120 ms early has it at 1.12 s, sound that began 40 ms late at 0.96 s.
    double click_in_sound_s;
    int64_t offset_ms;
  };
  const Case cases[] = {{-120ms, 1.12, 120}, {40ms, 0.96, -40}, {0ns, 1.0, 0}, {-1s - 500ms, 2.5, 1500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sound_after_video.count());
    // Each case needs an empty folder: the joined video of the case before still holds the final
    // name, and a taken name is refused.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // Two seconds at 30 fps, black until frame 30, whose time is 30/30 = 1.0 s.
    test::ProcessResult made =
        test::run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=black:s=64x48:r=30:d=2", "-vf",
                           "drawbox=c=white:t=fill:enable='gte(n,30)'", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-f",
                           "mp4", "-y", video_.path.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // Replaces the 30 frames of SetUp, since the join takes its length from these two numbers:
    // 60/30 is two seconds.
    video_.frames = 60;
    video_.fps = 30;
    // Stereo 48 kHz, silent but for 20 ms of a 1-kHz square wave.
    const uint64_t frames = 48000 * 4;
    // Four seconds of interleaved left and right samples. Even the largest lead of 1.5 s leaves
    // 2.5 s, more than the video needs.
    std::vector<int16_t> samples(frames * 2, 0);
    const auto click_at = static_cast<size_t>(std::llround(c.click_in_sound_s * 48000));
    // 960 samples at 48000 Hz are 20 ms. The sign changes every 24 samples, so a full wave takes
    // 48 samples, or 1 ms. The latest click starts at 2.5 s and stays well inside the buffer.
    for (size_t i = 0; i < 960; ++i)
      samples[2 * (click_at + i)] = samples[2 * (click_at + i) + 1] = (i / 24) % 2 ? 24000 : -24000;
    const auto header = wav_header(frames, 48000, 2);
    std::string bytes(reinterpret_cast<const char*>(header.data()), header.size());
    // Two bytes per sample, appended right behind the header, which was built for the same frame
    // count, rate and channels.
    bytes.append(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
    test::write_file(sound_.path, bytes);
    // Only the sound's start moves between cases. The video's start stays the one that SetUp took.
    sound_.first_sample = video_.started + c.sound_after_video;

    Result<RecordingResult> joined = finish_with_sound(video_, sound_, options_, control_);
    ASSERT_TRUE(joined.ok()) << joined.error().joined();
    EXPECT_TRUE(joined->audio);
    EXPECT_EQ(joined->audio_offset_ms, c.offset_ms);
    const auto [flash, click] = flash_and_click(joined->path, 64, 48, 30);
    // The video is copied and not encoded again, so the flash has to lie on frame 30 exactly.
    EXPECT_NEAR(flash, 1.0, 1e-9);
    // One frame at 30 fps, about 33 ms, is the allowed distance. An alignment with the wrong sign
    // would miss it in each case but the one that starts at 0 ns: the 40 ms case would be 80 ms
    // off.
    EXPECT_NEAR(click, flash, 1.0 / 30) << "click " << click;
    // The sound runs for exactly the video's two seconds.
    test::ProcessResult length = test::run_process({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                                    "stream=duration", "-of", "csv=p=0", joined->path.string()});
    // The tolerance leaves room for AAC's fixed blocks, which hold 1024 samples, or about 21 ms at
    // 48000 Hz.
    EXPECT_NEAR(std::stod(length.out), 2.0, 0.05) << length.out;
  }
}

// A sound device that never opens until the capture is cancelled, or that
// refuses to open.
AudioCaptureRig sound_that(bool opens_never, std::shared_ptr<std::atomic<bool>> asked) {
  AudioCaptureRig rig;
  // The flag is captured as a shared pointer, so it lives as long as the rig's function, on
  // whichever thread that runs.
  rig.open = [opens_never, asked](AudioSource, const std::atomic<bool>& cancel) -> Result<AudioDevice> {
    // Set before anything else, so that the test can tell when the device is being opened and act
    // in the middle of it.
    asked->store(true);
    if (!opens_never) return UserError("没有可用的所选音频端点");
    while (!cancel.load()) std::this_thread::sleep_for(1ms);
    // Reached when the capture is cancelled. The callers expect other texts, so the recording has
    // to put its own reason in place of this one.
    return UserError("音频录制已取消");
  };
  return rig;
}

// A stop and a cancel during the opening of the sound end the recording with different messages,
// and a refusal passes the device's own message on. The device that never opens returns on cancel
// alone, so a plain stop has to reach the capture as a cancel too, or this test would hang.
TEST(RecordingWithSoundTest, TheSoundStartDecidesBeforeAnyVideo) {
  struct Case {
    const char* name;
    bool opens_never;
    bool stop;
    bool cancel;
    const char* error;
  };
  const Case cases[] = {
      {"stop while the sound starts", true, true, false, "录屏在声音准备完成前结束"},
      {"cancel while the sound starts", true, false, true, "录屏已取消"},
      {"the source refuses", false, false, false, "没有可用的所选音频端点"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    RecordingOptions options;
    options.ffmpeg = "/usr/bin/ffmpeg";
    options.output_dir = dir.path() / "rec";
    options.fps = 30;
    options.max_duration = 60s;
    auto control = std::make_shared<RecordingControl>();
    auto asked = std::make_shared<std::atomic<bool>>(false);
    // Acts as the user: it waits until the device is being opened, then presses stop or cancel. In
    // the case of a refusal it presses nothing.
    std::thread press([&] {
      const auto deadline = Clock::now() + 60s;
      while (!asked->load() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
      if (c.stop) control->stop_requested = true;
      if (c.cancel) control->cancelled = true;
    });
    // No display is named: the video is never reached.
    Result<RecordingResult> r = run_recording_with_audio(CaptureItem{"", 1, {}}, options, control,
                                                         AudioSource::kMicrophone, sound_that(c.opens_never, asked));
    // Joined before the first ASSERT, which could otherwise return while the thread is still
    // joinable.
    press.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
    {
      std::lock_guard hold(control->state_lock);
      // The phase has not gone beyond the sound's start, and audio stays false because no sound
      // was recorded.
      EXPECT_STREQ(control->phase, "starting_audio");
      EXPECT_STREQ(control->audio_source, "microphone");
      EXPECT_FALSE(control->audio);
    }
    // The folder may not have been created at all. If it was, it must be empty.
    EXPECT_TRUE(!fs::exists(options.output_dir) || test::names_in(options.output_dir).empty());
  }
}

// A sound device that records 8 kHz mono packets of a steady level as
// the clock passes them.
AudioCaptureRig steady_sound() {
  AudioCaptureRig rig;
  // The cancel flag is left unnamed because opening this device does not wait for anything.
  rig.open = [](AudioSource, const std::atomic<bool>&) -> Result<AudioDevice> { return test::steady_sound_device(); };
  return rig;
}

TEST(RecordingWithSoundTest, AVideoThatFailsTakesTheSoundFileWithIt) {
  test::TempDir dir;
  RecordingOptions options;
  options.ffmpeg = "/usr/bin/ffmpeg";
  options.output_dir = dir.path() / "rec";
  options.fps = 30;
  options.max_duration = 60s;
  auto control = std::make_shared<RecordingControl>();
  // The sound records; the video cannot open a display of this name.
  const CaptureItem nowhere{":7913", 1, {}};
  Result<RecordingResult> r =
      run_recording_with_audio(nowhere, options, control, AudioSource::kSystemLoopback, steady_sound());
  ASSERT_FALSE(r.ok());
  // Runs the same recording without sound on a control of its own, to learn which error the video
  // gives. The test can then ask for the same message without spelling it out.
  const auto video_alone = run_video_session(nowhere, options, std::make_shared<RecordingControl>(), false);
  ASSERT_FALSE(video_alone.ok());
  EXPECT_EQ(r.error().message, video_alone.error().message);
  {
    std::lock_guard hold(control->state_lock);
    EXPECT_TRUE(control->audio);  // the sound was recording when the video began
  }
  // The sound capture was cancelled and its file removed before the answer.
  EXPECT_TRUE(!fs::exists(options.output_dir) || test::names_in(options.output_dir).empty())
      << test::names_in(options.output_dir).size();
}

TEST(RecordingWithSoundTest, OptionsAreCheckedBeforeTheSoundStarts) {
  test::TempDir dir;
  RecordingOptions options;
  options.ffmpeg = "/usr/bin/ffmpeg";
  options.output_dir = dir.path() / "rec";
  options.fps = 30;
  // Zero is below the one-second minimum, so check_recording_options refuses it.
  options.max_duration = 0s;
  auto control = std::make_shared<RecordingControl>();
  auto asked = std::make_shared<std::atomic<bool>>(false);
  // The rig is the one that never opens, so a check made after the sound's start would leave this
  // call hanging instead of returning an error.
  Result<RecordingResult> r = run_recording_with_audio(CaptureItem{"", 1, {}}, options, control,
                                                       AudioSource::kSystemLoopback, sound_that(true, asked));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, check_recording_options(options).error().message);
  EXPECT_FALSE(asked->load());
  std::lock_guard hold(control->state_lock);
  // Still the phase of a new control: a refusal of the options must not look like a recording that
  // began.
  EXPECT_STREQ(control->phase, "selecting");
}

// Recordings of the paint client with sound from a private sound server.
class RecordingWithSoundDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::display_available()) GTEST_SKIP() << "needs TOVI_DISPLAY_TEST (tests/desktop/with_display.sh)";
    options_.ffmpeg = "/usr/bin/ffmpeg";
    options_.output_dir = dir_.path() / "recordings";
    options_.fps = 30;
    options_.max_duration = 60s;
  }

  void start(const CaptureItem& item, AudioSource source) {
    // The item and the source are captured by copy, as the thread goes on after start has
    // returned.
    session_ = std::thread([this, item, source] {
      Result<RecordingResult> r = run_recording_with_audio(item, options_, control_, source);
      std::lock_guard lock(result_lock_);
      result_.emplace(std::move(r));
    });
  }

  Result<RecordingResult> finish() {
    // Joining first guarantees that the result has been stored. It also leaves nothing for
    // TearDown to do.
    session_.join();
    std::lock_guard lock(result_lock_);
    // Moves the result out, so finish can be called once per start.
    return std::move(*result_);
  }

  void wait_for_encoded(uint64_t frames) {
    const auto deadline = Clock::now() + 2min;
    while (control_->encoded_frames.load() < frames && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // A fatal assertion in a helper returns from the helper alone, which is why the tests wrap
    // this call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_GE(control_->encoded_frames.load(), frames);
  }

  std::vector<std::string> files() {
    if (!fs::exists(options_.output_dir)) return {};
    return test::names_in(options_.output_dir);
  }

  std::string streams_of(const fs::path& video) {
    // Prints one line per stream with the bare values between bars, for example aac|audio|48000|2.
    // A video stream has no rate or channels, so its line is h264|video.
    test::ProcessResult r = test::run_process({"ffprobe", "-v", "error", "-show_entries",
                                               "stream=codec_type,codec_name,sample_rate,channels", "-of",
                                               "compact=p=0:nk=1", video.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  void TearDown() override {
    // A test that stopped at a failed assertion leaves the recording running. It is cancelled and
    // joined here, since destroying a joinable thread would end the program.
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
  // Empty until the recording has returned.
  std::optional<Result<RecordingResult>> result_;
};

TEST_F(RecordingWithSoundDisplayTest, SystemSoundIsJoinedIntoTheVideoAsAac) {
  // Comes before the recording starts, because its constructor sets PULSE_SERVER and the sound
  // capture has to find this daemon and not the user's.
  test::PulseDaemon pulse;
  ASSERT_TRUE(pulse.ready);
  test::PaintWindow w;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(w, 320, 240, 60, 80));
  start(CaptureItem{test::display_name(), w.window, {}}, AudioSource::kSystemLoopback);
  // Fifteen frames are half a second at 30 fps, which shows that the video is really being
  // recorded before the tone is played.
  ASSERT_NO_FATAL_FAILURE(wait_for_encoded(15));
  // Returns when the half-second tone has been played, so the stop below comes after it.
  ASSERT_EQ(pulse.play("speakers", pulse.tone(440, 0.5, 0.5, 48000, 2)).exit_code, 0);
  control_->stop_requested = true;
  Result<RecordingResult> r = finish();
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_TRUE(r->audio);
  EXPECT_EQ(r->message, "");
  EXPECT_EQ(r->stop_reason, "stopped");
  EXPECT_TRUE(r->path.filename().string().ends_with(".mp4"));
  EXPECT_FALSE(r->path.filename().string().ends_with(".partial.mp4"));
  EXPECT_EQ(streams_of(r->path), "h264|video\naac|audio|48000|2\n");
  // The partial video, the sound file and the join's files are gone.
  EXPECT_EQ(files(), std::vector<std::string>{r->path.filename().string()});
  std::lock_guard hold(control_->state_lock);
  EXPECT_TRUE(control_->audio);
  EXPECT_STREQ(control_->audio_source, "system_loopback");
  // The last message of the run comes from the join and remains after it has succeeded.
  EXPECT_EQ(control_->message, "正在对齐并保存声音");
}

TEST_F(RecordingWithSoundDisplayTest, AFailingJoinKeepsTheRecordedVideoWithoutSound) {
  test::PulseDaemon pulse;
  ASSERT_TRUE(pulse.ready);
  // Debian's ffmpeg encodes; the join fails.
  const fs::path script = dir_.path() / "ffmpeg";
  // Lets the recording itself encode with Debian's ffmpeg and fails just the call that maps a
  // second input's sound, which is the join.
  test::write_file(script,
                   "#!/bin/sh\n"
                   "case \" $* \" in *\" -map 1:a:0 \"*) echo 'join broke' >&2; exit 1 ;; esac\n"
                   "exec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  options_.ffmpeg = script;
  test::PaintWindow w;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(w, 200, 150, 60, 80));
  start(CaptureItem{test::display_name(), w.window, {}}, AudioSource::kMicrophone);
  ASSERT_NO_FATAL_FAILURE(wait_for_encoded(15));
  control_->stop_requested = true;
  Result<RecordingResult> r = finish();
  ASSERT_TRUE(r.ok()) << r.error().joined();
  // The call still succeeds: a failed join costs the sound but not the picture, and the partial
  // video takes the final name.
  EXPECT_FALSE(r->audio);
  EXPECT_EQ(r->message, "声音未能保存，已保存无声视频");
  EXPECT_GE(r->frames, 15u);
  EXPECT_EQ(streams_of(r->path), "h264|video\n");
  EXPECT_EQ(files(), std::vector<std::string>{r->path.filename().string()});
  EXPECT_FALSE(r->path.filename().string().ends_with(".partial.mp4"));
}

TEST_F(RecordingWithSoundDisplayTest, TheMicrophoneLostMidRecordingStopsAndFailsItWithNoFileLeft) {
  test::PulseDaemon pulse;
  ASSERT_TRUE(pulse.ready);
  test::PaintWindow w;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(w, 200, 150, 60, 80));
  start(CaptureItem{test::display_name(), w.window, {}}, AudioSource::kMicrophone);
  ASSERT_NO_FATAL_FAILURE(wait_for_encoded(15));
  // Takes away mic, the default source that the capture is reading from, while the video goes on.
  ASSERT_EQ(pulse.pactl({"unload-module", "module-remap-source"}).exit_code, 0);
  // Nobody has asked for a stop, so this returns early just because the sound's failure ends the
  // video too. Otherwise it would run to the 60-second limit.
  Result<RecordingResult> r = finish();
  ASSERT_FALSE(r.ok());
  // The sound's own error, not a timeout or a cancel of ours.
  EXPECT_EQ(r.error().message, kSystemErrorMessage) << r.error().joined();
  // The test did not set this flag; the recording raised it to end the video session.
  EXPECT_TRUE(control_->stop_requested.load());
  // Different from a failed join: when the sound is lost during the recording, the video is not
  // kept either.
  EXPECT_TRUE(files().empty()) << files().size();
}

// A click played at a known instant and a flash shown at that instant land
// within one frame of each other in the joined video. Disabled: it passes on
// an idle machine, but on a loaded one the picture sent at a tick can be a
// grab a frame or two old, so the flash shows late while the click sits
// where it was played; its verdict would depend on the machine's speed. The
// sound's placement is checked by
// PulseCaptureTest.TheFirstSampleInstantPutsAClickWhereItWasPlayed and the
// join's by JoinTest.TheJoinPutsTheClickOnTheFlash; run this one by hand
// with --gtest_also_run_disabled_tests.
TEST_F(RecordingWithSoundDisplayTest, DISABLED_TheClickAndTheFlashLieWithinOneFrame) {
  test::PulseDaemon pulse;
  ASSERT_TRUE(pulse.ready);
  test::PaintWindow w;
  ASSERT_NO_FATAL_FAILURE(test::open_paint_window(w, 160, 120, 60, 80));
  test::ClickPlayer player;
  // Given the daemon's address directly, so the click reaches the same server whose speakers are
  // being recorded.
  ASSERT_TRUE(player.open(pulse.server));
  start(CaptureItem{test::display_name(), w.window, {}}, AudioSource::kSystemLoopback);
  // Click once the recording has run for a while.
  ASSERT_NO_FATAL_FAILURE(wait_for_encoded(60));
  player.click = true;
  const auto deadline = Clock::now() + 60s;
  while (!player.clicked_at() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(player.clicked_at());
  // The reported instant may still lie ahead, as the click is queued before it is heard. The flash
  // waits for it.
  std::this_thread::sleep_until(*player.clicked_at());
  w.command("flash");
  // How late the flash may have come after the click (a busy machine wakes
  // this thread late) and how uncertain the click's instant is: both widen
  // the bound instead of failing it.
  const double late = std::chrono::duration<double>(Clock::now() - *player.clicked_at()).count() +
                      std::chrono::duration<double>(player.spread()).count();
  // One more second at 30 fps, so that the white picture is in the video before the stop.
  ASSERT_NO_FATAL_FAILURE(wait_for_encoded(control_->encoded_frames.load() + 30));
  control_->stop_requested = true;
  Result<RecordingResult> r = finish();
  ASSERT_TRUE(r.ok()) << r.error().joined();
  ASSERT_TRUE(r->audio);
  const auto [flash, click] = flash_and_click(r->path, r->width, r->height, r->fps);
  // A negative time means that no white frame or no loud sample was found, and the comparison
  // below would mean nothing.
  ASSERT_GE(flash, 0.0);
  ASSERT_GE(click, 0.0);
  // The flash shows in the first frame grabbed after it, so the click
  // falls within the frame before the first white one.
  const double frame = 1.0 / r->fps;
  // The middle of the frame before the first white one is the best guess for the flash: at 30 fps,
  // a first white frame at 2.000 s puts it at about 1.983 s. The click may be off by one frame,
  // about 33 ms, plus the measured lateness.
  EXPECT_LE(std::abs(click - (flash - frame / 2)), frame + late)
      << "flash " << flash << " click " << click << " offset " << r->audio_offset_ms << " ms, late " << late;
}

}  // namespace
}  // namespace tovi
