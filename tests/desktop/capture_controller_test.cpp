// The capture controller without a display: the readings of a screen
// recording's arguments, the end of a screen recording or of an
// audio-only capture as the UI thread receives it, and the audio-only
// capture's own thread against a scripted sound device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "desktop/capture_control.h"
#include "shared/platform_desktop.h"
#include "tests/desktop/capture/steady_sound.h"
#include "tests/desktop/fake_core_fixture.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::names_in;
using test::TempDir;

// A proxy whose posts stay in its queue, where the test reads them.
struct Posted {
  // The handler is never relied on: it ignores its event, and the tests read what was posted
  // straight from the queue.
  LoopProxy proxy = new_event_proxy<UserEvent>([](UserEvent&&) {});

  // Takes the front event without waiting. Empty means either that nothing is queued or that the
  // front event is of another kind, which then stays in place; later events are not searched.
  std::optional<user_event::CaptureOutcome> take() {
    std::lock_guard lock(proxy.queue->mutex);
    if (proxy.queue->events.empty()) return std::nullopt;
    auto* outcome = std::get_if<user_event::CaptureOutcome>(&proxy.queue->events.front());
    if (!outcome) return std::nullopt;
    // Moved out before the pop, because `outcome` points into the front element and would dangle
    // once that is removed.
    user_event::CaptureOutcome taken = std::move(*outcome);
    proxy.queue->events.pop_front();
    return taken;
  }
  // For outcomes posted from a capture's own thread: retries take() until one arrives or
  // eventually() gives up, which leaves the result empty. Callers must check it before use.
  std::optional<user_event::CaptureOutcome> wait() {
    std::optional<user_event::CaptureOutcome> got;
    eventually([&] { return (got = take()).has_value(); });
    return got;
  }
};

// The lookup order is tested from first choice to last: the file under native/bin, then PATH, then
// the error. The first part keeps the bundled file in place while the argument readings vary, so
// each case also proves that PATH is not preferred over it.
TEST(RecordingArgumentsTest, TheEncoderAndTheReadingsOfFpsAndTheLimit) {
  TempDir resources;
  const auto bundled = resources / "native" / "bin" / "ffmpeg";
  fs::create_directories(bundled.parent_path());
  // An empty file is enough, as the encoder is only located here and not run.
  test::write_file(bundled, "");
  // Looked up while PATH is still the real one; it is the expected value for the fallback further
  // down.
  const auto system_ffmpeg = find_in_path("ffmpeg");
  ASSERT_TRUE(system_ffmpeg) << "Debian's ffmpeg is needed";

  struct Case {
    const char* name;
    Json args;
    uint32_t fps;
    int64_t seconds;
  };
  // A value that is not a whole non-negative number falls back to its default, 30 fps or 600
  // seconds: 2.5 gives 600, while 60.0 counts as 60. A whole number is kept even when the option
  // check would refuse it, except that a huge limit is cut to 86400 * 2 = 172800 seconds.
  const Case cases[] = {
      {"no arguments", Json(), 30, 600},
      {"not an object", Json::array({1}), 30, 600},
      {"given", Json{{"fps", 12}, {"maxSeconds", 90}}, 12, 90},
      {"negative and fractional", Json{{"fps", -1}, {"maxSeconds", 2.5}}, 30, 600},
      {"negative limit", Json{{"maxSeconds", -5}}, 30, 600},
      {"whole floats", Json{{"fps", 24.0}, {"maxSeconds", 60.0}}, 24, 60},
      {"other types", Json{{"fps", "60"}, {"maxSeconds", true}}, 30, 600},
      // Out of range here, refused by the option check when the picker opens.
      {"zero and above the range", Json{{"fps", 61}, {"maxSeconds", 0}}, 61, 0},
      {"a limit of centuries", Json{{"maxSeconds", 1e15}}, 30, 86400 * 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = recording_encoder_path(resources.path(), c.args, "/rec/1");
    ASSERT_TRUE(options) << options.error().joined();
    EXPECT_EQ(options->ffmpeg, bundled);
    EXPECT_EQ(options->output_dir, "/rec/1");
    EXPECT_EQ(options->fps, c.fps);
    EXPECT_EQ(options->max_duration, std::chrono::seconds(c.seconds));
  }
  // Checked against the option rules as the picker will check them.
  EXPECT_EQ(
      check_recording_options(*recording_encoder_path(resources.path(), Json{{"fps", 61}}, "/rec/1")).error().message,
      "录屏帧率必须在1到60之间");
  // 3601 is one second past the hour, so it is read unchanged and only the option check refuses
  // it.
  EXPECT_EQ(check_recording_options(*recording_encoder_path(resources.path(), Json{{"maxSeconds", 3601}}, "/rec/1"))
                .error()
                .message,
            "录屏时长上限必须在1秒到1小时之间");

  // 4294967296 is 2^32, one more than a uint32_t holds. Unlike 61, it cannot be passed on to the
  // option check, so the reading itself must fail rather than wrap to 0.
  auto too_many = recording_encoder_path(resources.path(), Json{{"fps", 4294967296}}, "/rec/1");
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message, "录屏帧率超出数值范围");

  // Without a bundled one, the system's, by its absolute path.
  TempDir bare;
  auto system = recording_encoder_path(bare.path(), Json(), "/rec/1");
  ASSERT_TRUE(system) << system.error().joined();
  EXPECT_EQ(system->ffmpeg, *system_ffmpeg);
  EXPECT_TRUE(system->ffmpeg.is_absolute());

  // Neither.
  test::ScopedEnv no_path("PATH", bare.path().c_str());
  // PATH now names the same empty folder that serves as the resources, so both lookups come up
  // empty.
  auto none = recording_encoder_path(bare.path(), Json(), "/rec/1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "安装中缺少录屏所需的 FFmpeg");
}

// Each result type has its own form in the outcome: Json for a finished recording,
// CaptureCancelled for a cancelled one and UserError for a failure. The posts are made on the
// test's own thread, so take() finds them without waiting.
TEST(CaptureOutcomeTest, AScreenRecordingsEndReachesTheUiThreadOnceInItsForm) {
  Posted posted;
  RecordingResult result;
  result.path = "/rec/4/录屏.mp4";
  result.width = 1280;
  result.height = 720;
  result.duration_ms = 3000;
  result.frames = 90;
  result.audio = true;
  post_recording_outcome(posted.proxy, 4, RecordingDone{result});
  auto done = posted.take();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->id, 4);
  EXPECT_EQ(std::get<Json>(done->outcome), (Json{{"audio", true},
                                                 {"durationMs", 3000},
                                                 {"frames", 90},
                                                 {"height", 720},
                                                 {"path", "/rec/4/录屏.mp4"},
                                                 {"width", 1280}}));

  // A video whose sound was lost says so beside the file.
  result.audio = false;
  result.message = "声音未能保存，已保存无声视频";
  post_recording_outcome(posted.proxy, 5, RecordingDone{result});
  EXPECT_EQ(member_text(std::get<Json>(posted.take()->outcome), "message"), "声音未能保存，已保存无声视频");

  post_recording_outcome(posted.proxy, 6, RecordingCancelled{});
  EXPECT_TRUE(std::holds_alternative<CaptureCancelled>(posted.take()->outcome));
  post_recording_outcome(posted.proxy, 7, RecordingFailed{UserError("录屏编码失败", {"磁盘已满"})});
  auto failed = posted.take();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->id, 7);
  EXPECT_EQ(std::get<UserError>(failed->outcome).joined(), "录屏编码失败: 磁盘已满");

  // A loop that has ended drops the post.
  end_event_queue(posted.proxy);
  post_recording_outcome(posted.proxy, 8, RecordingCancelled{});
  // The queue is looked at directly because an empty take() could also mean an event of another
  // kind.
  EXPECT_TRUE(posted.proxy.queue->events.empty());
}

// The steady test device, failing once `fail_after` frames have been
// delivered and calling `on_stop` when the capture stops it.
struct ScriptedSound {
  // The default is a count no capture reaches, so the device does not fail unless a test lowers
  // it. Atomic because the device's check may read it on the capture's thread.
  std::atomic<uint64_t> fail_after{UINT64_MAX};
  // A plain function with no lock of its own: assign it before asking the capture to stop.
  std::function<void()> on_stop;
};

// Builds a rig whose open ignores the requested source and the cancel flag. The callbacks share
// ownership of the script, so it lives as long as the device may call them.
AudioCaptureRig scripted(std::shared_ptr<ScriptedSound> script) {
  AudioCaptureRig rig;
  rig.open = [script](AudioSource, const std::atomic<bool>&) -> Result<AudioDevice> {
    return test::steady_sound_device([script](uint64_t delivered) { return delivered >= script->fail_after.load(); },
                                     [script] {
                                       // Calling an empty std::function throws, so a script
                                       // without a stop action is skipped.
                                       if (script->on_stop) script->on_stop();
                                     });
  };
  return rig;
}

TEST(AudioOnlyCaptureTest, AFinishedCaptureIsPostedWithItsFileAndFormat) {
  TempDir dir;
  Posted posted;
  auto script = std::make_shared<ScriptedSound>();
  // 3600 seconds is the longest limit accepted, so the capture ends by the stop below and not by
  // its limit.
  auto handle =
      check_audio_options({dir.path(), 3600s, AudioSource::kSystemLoopback}, posted.proxy, 11, scripted(script));
  ASSERT_TRUE(handle) << handle.error().joined();
  EXPECT_EQ(audio_status_json(*handle)["source"], "system_loopback");
  // Stopping before any sound has arrived could end the capture with zero frames, and the frame
  // count is checked below.
  ASSERT_TRUE(eventually([&] { return audio_status_json(*handle)["frames"].get<uint64_t>() > 0; }));
  RunningCapture running(*handle);
  stop_capture_session(running);
  auto end = posted.wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->id, 11);
  const Json& outcome = std::get<Json>(end->outcome);
  EXPECT_TRUE(fs::exists(member_text(outcome, "path")));
  EXPECT_EQ(fs::path(member_text(outcome, "path")).parent_path(), dir.path());
  EXPECT_EQ(outcome["audio"], true);
  EXPECT_EQ(outcome["sampleRate"], 8000);
  EXPECT_EQ(outcome["channels"], 1);
  EXPECT_GT(outcome["frames"].get<uint64_t>(), 0u);
  EXPECT_TRUE(outcome.contains("durationMs"));
  // Until the UI thread takes the end, the page reads "saving", not "done".
  EXPECT_EQ(audio_status_json(*handle)["phase"], "done");
  EXPECT_EQ(rewrite_recording_status(&running, Json())["phase"], "saving");
}

// Covers the narrow moment between a normal stop and the posted end: a cancel seen there must
// still win, turning the outcome into CaptureCancelled and removing the file already written.
TEST(AudioOnlyCaptureTest, ACaptureCancelledAsItFinishedLeavesNoFile) {
  TempDir dir;
  Posted posted;
  auto script = std::make_shared<ScriptedSound>();
  auto handle = check_audio_options({dir.path(), 3600s, AudioSource::kMicrophone}, posted.proxy, 12, scripted(script));
  ASSERT_TRUE(handle) << handle.error().joined();
  // The cancel arrives as the device is stopped: the file is complete by then.
  script->on_stop = [session = handle->session] { session->cancel.store(true); };
  ASSERT_TRUE(eventually([&] { return audio_status_json(*handle)["frames"].get<uint64_t>() > 0; }));
  // An ordinary stop, not a cancel: the cancel flag is set only by `on_stop`, which this stop
  // brings about.
  stop_audio_capture(*handle);
  auto end = posted.wait();
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<CaptureCancelled>(end->outcome));
  EXPECT_EQ(audio_status_json(*handle)["phase"], "cancelled");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AudioOnlyCaptureTest, AFailureAfterFiveSecondsKeepsItsTimeAndIsPosted) {
  TempDir dir;
  Posted posted;
  auto script = std::make_shared<ScriptedSound>();
  // 5 * 8000 = 40000 frames, five seconds at the device's 8000 frames per second. Set before the
  // capture starts, so that its thread sees the limit from the first frame.
  script->fail_after = 5 * 8000;
  auto handle = check_audio_options({dir.path(), 3600s, AudioSource::kMicrophone}, posted.proxy, 13, scripted(script));
  ASSERT_TRUE(handle) << handle.error().joined();
  auto end = posted.wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(std::get<UserError>(end->outcome).message, "音频设备读取失败");
  // One reading is kept so that phase, message and time all describe the same moment.
  const Json status = audio_status_json(*handle);
  EXPECT_EQ(status["phase"], "error");
  EXPECT_EQ(status["message"], "音频设备读取失败");
  // Five seconds of sound were delivered in real time before the failure,
  // and the time stands still once the capture has ended.
  const uint64_t elapsed = status["elapsedMs"];
  // Ten milliseconds under the nominal 5000 are allowed for timing differences.
  EXPECT_GE(elapsed, 4990u);
  std::this_thread::sleep_for(30ms);
  // A clock still running would have moved on by about 30 ms during the sleep.
  EXPECT_EQ(audio_status_json(*handle)["elapsedMs"], elapsed);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AudioOnlyCaptureTest, RefusedOptionsStartNothing) {
  Posted posted;
  struct Case {
    const char* dir;
    std::chrono::nanoseconds limit;
    const char* error;
  };
  // Each case breaks one rule only: the relative folder has a valid limit, and the absolute folder
  // is paired with limits just outside 1 to 3600 seconds.
  const Case cases[] = {
      {"relative", 60s, "音频录制输出目录必须是绝对路径"},
      {"/rec/1", 0s, "音频录制时长上限必须在1秒到1小时之间"},
      {"/rec/1", 3601s, "音频录制时长上限必须在1秒到1小时之间"},
  };
  for (const auto& c : cases) {
    // No scripted rig is passed, since the options must be refused before a sound device is
    // needed.
    auto handle = check_audio_options({c.dir, c.limit, AudioSource::kMicrophone}, posted.proxy, 1);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().message, c.error);
  }
  // Refusals are reported through the returned error alone; a posted outcome as well would
  // announce the end of a capture that never began.
  EXPECT_FALSE(posted.take());
}

}  // namespace
}  // namespace tovi
