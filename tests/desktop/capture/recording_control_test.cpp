/*
 * Drives the control object that a recording shares with its handle, without recording anything:
 * the tests put the control into a phase by hand, call stop, cancel or complete_recording, and
 * read back the flags, the phase and the delivered end. The end is delivered through the
 * completion callback on another thread, so Deliveries collects it under its own lock and a test
 * waits for it before looking. The phase and message are read and written under state_lock, while
 * the flags are atomics read without it. Separate tests cover the limits on the options and the
 * JSON status built from a handle.
 */
#include "desktop/capture/recording_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace tovi {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using test::TempDir;

// Collects what the completion callback hears, and on which thread.
struct Deliveries {
  // Guards ends and threads, which the delivering thread fills while the test thread waits.
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<RecordingCompletion> ends;
  std::vector<std::thread::id> threads;

  RecordingCallback callback() {
    // The lambda holds a bare pointer to this object, so no delivery may come after it is gone.
    // The tests either wait for the delivery or clear the control's completion before they return.
    return [this](RecordingCompletion end) {
      std::lock_guard hold(lock);
      ends.push_back(std::move(end));
      // Pushed under the same lock as the end, so threads[i] is the thread that delivered ends[i].
      threads.push_back(std::this_thread::get_id());
      arrived.notify_all();
    };
  }
  // Waits for the first delivery; the cap only catches a hang.
  bool wait_first() {
    std::unique_lock hold(lock);
    // The predicate also covers a delivery that came before the wait began. Returning with the
    // lock taken after the push is what lets a test read ends.at(0) afterwards without locking.
    // False means two minutes passed with no end.
    return arrived.wait_for(hold, std::chrono::minutes(2), [&] { return !ends.empty(); });
  }
};

// A null audio_source means that no sound was asked for: the status then reports audioRequested as
// false and audioSource as null, as CountsFromTimeZero checks.
std::shared_ptr<RecordingControl> new_control(Deliveries& deliveries, const char* audio_source = nullptr) {
  auto control = std::make_shared<RecordingControl>();
  control->completion = deliveries.callback();
  control->audio_source = audio_source;
  return control;
}

// Puts the control straight into a phase, as a running recording would. The control keeps the
// pointer and not a copy of the text, so pass a string literal.
void set_phase(RecordingControl& control, const char* phase) {
  std::lock_guard lock(control.state_lock);
  control.phase = phase;
}

// Copies the phase into a string under the lock, so that callers compare its text, not its
// address, after the lock is released.
std::string phase_of(RecordingControl& control) {
  std::lock_guard lock(control.state_lock);
  return control.phase;
}

TEST(RecordingOptionsTest, EachLimitIsCheckedInOrder) {
  TempDir dir;
  const auto ffmpeg = dir / "ffmpeg";
  test::write_file(ffmpeg, "#!/bin/sh\n");
  // The output folder is not created, yet these options are accepted: the check asks for an
  // absolute path, not for an existing folder.
  const RecordingOptions good{ffmpeg, dir / "out", seconds(10), 30};
  const char* kFfmpeg = "录屏需要已打包的FFmpeg绝对路径";
  const char* kFolder = "录屏输出目录必须为绝对路径";
  const char* kFps = "录屏帧率必须在1到60之间";
  const char* kLimit = "录屏时长上限必须在1秒到1小时之间";
  struct Case {
    const char* name;
    RecordingOptions options;
    const char* error;  // nullptr: accepted
  };
  // Works on a copy of good, so a case differs from accepted options just by what its lambda
  // changes and nothing carries over to the next case.
  auto with = [&](auto change) {
    RecordingOptions o = good;
    change(o);
    return o;
  };
  const Case cases[] = {
      {"good", good, nullptr},
      {"fps 0", with([](auto& o) { o.fps = 0; }), kFps},
      {"fps 61", with([](auto& o) { o.fps = 61; }), kFps},
      {"fps 1", with([](auto& o) { o.fps = 1; }), nullptr},
      {"fps 60", with([](auto& o) { o.fps = 60; }), nullptr},
      {"0.5 s", with([](auto& o) { o.max_duration = std::chrono::milliseconds(500); }), kLimit},
      {"0 s", with([](auto& o) { o.max_duration = nanoseconds(0); }), kLimit},
      {"1 s less 1 ns", with([](auto& o) { o.max_duration = seconds(1) - nanoseconds(1); }), kLimit},
      {"exactly 1 s", with([](auto& o) { o.max_duration = seconds(1); }), nullptr},
      {"exactly 3600 s", with([](auto& o) { o.max_duration = seconds(3600); }), nullptr},
      {"3600 s plus 1 ns", with([](auto& o) { o.max_duration = seconds(3600) + nanoseconds(1); }), kLimit},
      {"relative ffmpeg", with([](auto& o) { o.ffmpeg = "ffmpeg"; }), kFfmpeg},
      {"ffmpeg a folder", with([&](auto& o) { o.ffmpeg = dir.path(); }), kFfmpeg},
      {"ffmpeg missing", with([&](auto& o) { o.ffmpeg = dir / "missing"; }), kFfmpeg},
      {"relative folder", with([](auto& o) { o.output_dir = "recordings"; }), kFolder},
      {"ffmpeg before fps", with([](auto& o) {
         // Two limits are broken at once here and in the next two cases, and the message tells
         // which is looked at first: ffmpeg before fps, folder before fps, fps before duration.
         // The order between ffmpeg and folder is not pinned.
         o.ffmpeg = "ffmpeg";
         o.fps = 0;
       }),
       kFfmpeg},
      {"folder before fps", with([](auto& o) {
         o.output_dir = "out";
         o.fps = 0;
       }),
       kFolder},
      {"fps before limit", with([](auto& o) {
         o.fps = 0;
         o.max_duration = seconds(0);
       }),
       kFps},
  };
  for (const Case& c : cases) {
    const Status checked = check_recording_options(c.options);
    if (!c.error) {
      EXPECT_TRUE(checked.ok()) << c.name << ": " << checked.error().message;
      continue;
    }
    // Stops the test here, since reading error() below needs a refused status.
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_EQ(checked.error().message, c.error) << c.name;
  }
}

// A new control starts in the selecting phase, so nothing has to be set up. There is no recording
// to end gracefully yet, and a stop therefore counts as a cancel: both flags are set and the end
// is delivered at once.
TEST(RecordingControlTest, StopWhileSelectingCancelsThePicker) {
  Deliveries deliveries;
  int picker_closed = 0;
  // The 30 is the frame rate that the status reports. The lambda closes the picker, and counting
  // its calls shows both a forgotten and a repeated close.
  RecordingHandle handle(new_control(deliveries), 30, [&] { ++picker_closed; });
  stop_recording_session(handle);
  ASSERT_TRUE(deliveries.wait_first());
  EXPECT_TRUE(handle.control->stop_requested.load());
  EXPECT_TRUE(handle.control->cancelled.load());
  EXPECT_EQ(picker_closed, 1);
  EXPECT_TRUE(std::holds_alternative<RecordingCancelled>(deliveries.ends.at(0)));
  EXPECT_EQ(phase_of(*handle.control), "cancelled");
}

// Once frames are being recorded, a stop must keep what was recorded. It therefore sets
// stop_requested alone, leaving the phase and the end to the recording itself.
TEST(RecordingControlTest, StopWhileRecordingOnlyAsksForAGracefulStop) {
  Deliveries deliveries;
  int picker_closed = 0;
  RecordingHandle handle(new_control(deliveries), 30, [&] { ++picker_closed; });
  set_phase(*handle.control, "recording");
  stop_recording_session(handle);
  EXPECT_TRUE(handle.control->stop_requested.load());
  EXPECT_FALSE(handle.control->cancelled.load());
  EXPECT_EQ(picker_closed, 0);
  EXPECT_EQ(phase_of(*handle.control), "recording");
  // The recording's own end still counts.
  handle.control->completion = nullptr;  // nothing may arrive after the handle's drop below
  // The handle now leaves scope with an empty control pointer, so its drop has no recording to
  // cancel.
  handle.control.reset();
}

// A cancel in the recording phase just raises the flag. The file is dealt with later, when
// complete_recording receives a finished result, sees the flag, removes the file and turns the end
// into a cancelled one.
TEST(RecordingControlTest, CancelDuringRecordingDeletesTheFinishedFile) {
  TempDir dir;
  const auto video = dir / "ToviRecording-1-2-0.mp4";
  test::write_file(video, "video");
  Deliveries deliveries;
  RecordingHandle handle(new_control(deliveries), 30);
  set_phase(*handle.control, "recording");
  cancel_recording_session(handle);
  EXPECT_TRUE(handle.control->cancelled.load());
  EXPECT_EQ(phase_of(*handle.control), "recording");  // the recording thread ends it

  RecordingResult result;
  result.path = video;
  // Plays the recording thread's part: it reports success because the file was already complete
  // when the cancel came.
  complete_recording(*handle.control, RecordingDone{result});
  ASSERT_TRUE(deliveries.wait_first());
  EXPECT_TRUE(std::holds_alternative<RecordingCancelled>(deliveries.ends.at(0)));
  EXPECT_FALSE(std::filesystem::exists(video));
  EXPECT_EQ(phase_of(*handle.control), "cancelled");
}

TEST(RecordingControlTest, ACancelledFileThatCannotBeRemovedIsReported) {
  TempDir dir;
  // A folder with content cannot be removed as a file is.
  const auto video = dir / "ToviRecording-1-2-0.mp4";
  std::filesystem::create_directories(video);
  test::write_file(video / "inside", "x");
  Deliveries deliveries;
  RecordingHandle handle(new_control(deliveries), 30);
  set_phase(*handle.control, "finalizing");
  cancel_recording_session(handle);
  RecordingResult result;
  result.path = video;
  complete_recording(*handle.control, RecordingDone{result});
  ASSERT_TRUE(deliveries.wait_first());
  const auto* failed = std::get_if<RecordingFailed>(&deliveries.ends.at(0));
  ASSERT_NE(failed, nullptr);
  // Only the part up to the colon is compared. What follows is the reason for the failed removal,
  // which merely has to be non-empty.
  const std::string prefix = "录屏已停止，但无法清理取消的自有视频 " + video.string() + "：";
  EXPECT_EQ(failed->error.message.substr(0, prefix.size()), prefix);
  EXPECT_GT(failed->error.message.size(), prefix.size());
  EXPECT_TRUE(std::filesystem::exists(video / "inside"));
  EXPECT_EQ(phase_of(*handle.control), "error");
  // The status message and the delivered error must agree, so that a reader of either learns which
  // file was left behind.
  std::lock_guard lock(handle.control->state_lock);
  EXPECT_EQ(handle.control->message, failed->error.message);
}

TEST(RecordingControlTest, AFailureUnderCancelIsReportedAsCancelled) {
  Deliveries deliveries;
  auto control = new_control(deliveries);
  // Sets the flag directly, without a handle, to test complete_recording alone: a failure that
  // arrives under a cancel is taken as the result of that cancel, not shown as an error.
  control->cancelled.store(true);
  complete_recording(*control, RecordingFailed{UserError("录屏已取消")});
  ASSERT_TRUE(deliveries.wait_first());
  EXPECT_TRUE(std::holds_alternative<RecordingCancelled>(deliveries.ends.at(0)));
  EXPECT_EQ(phase_of(*control), "cancelled");
}

TEST(RecordingControlTest, CancelAfterDoneKeepsTheFile) {
  TempDir dir;
  const auto video = dir / "ToviRecording-1-2-0.mp4";
  test::write_file(video, "video");
  Deliveries deliveries;
  int picker_closed = 0;
  RecordingHandle handle(new_control(deliveries), 30, [&] { ++picker_closed; });
  {
    std::lock_guard lock(handle.control->state_lock);
    handle.control->phase = "finalizing";
    handle.control->message = "stopped";
  }
  RecordingResult result;
  result.path = video;
  complete_recording(*handle.control, RecordingDone{result});
  ASSERT_TRUE(deliveries.wait_first());
  EXPECT_EQ(phase_of(*handle.control), "done");

  // With the phase at done, the cancel must change nothing. Raising the flag or removing the file
  // now would contradict the end already delivered.
  cancel_recording_session(handle);
  EXPECT_FALSE(handle.control->cancelled.load());
  EXPECT_EQ(picker_closed, 0);
  EXPECT_TRUE(std::filesystem::exists(video));
  EXPECT_EQ(phase_of(*handle.control), "done");
  // Taken after the phase_of call above, which locks the same state_lock itself.
  std::lock_guard lock(handle.control->state_lock);
  EXPECT_EQ(handle.control->message, "stopped");  // a done status keeps the stop reason
}

TEST(RecordingControlTest, OnlyTheFirstOfTwoCompletionsIsDeliveredOnAnotherThread) {
  TempDir dir;
  const auto video = dir / "ToviRecording-1-2-0.mp4";
  test::write_file(video, "video");
  Deliveries deliveries;
  auto control = new_control(deliveries);
  std::promise<void> settled;
  auto monitor = settled.get_future();
  // The control owns the promise from here on, and the test keeps the future, as whoever waits for
  // the picker would. The first completion must make it ready.
  control->picker_signal.emplace(std::move(settled));

  complete_recording(*control, RecordingFailed{UserError("系统录屏失败：picker timed out")});
  RecordingResult late;
  late.path = video;
  // Reports success after the failure was accepted. The first end wins whatever the second one
  // says, so this one must neither be delivered nor touch the state.
  complete_recording(*control, RecordingDone{late});

  ASSERT_TRUE(deliveries.wait_first());
  // A zero wait asks whether the future is ready without blocking.
  EXPECT_EQ(monitor.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  std::lock_guard lock(deliveries.lock);
  ASSERT_EQ(deliveries.ends.size(), 1u);
  const auto* failed = std::get_if<RecordingFailed>(&deliveries.ends[0]);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.message, "系统录屏失败：picker timed out");
  // The callback runs on a thread other than the one that called complete_recording.
  EXPECT_NE(deliveries.threads[0], std::this_thread::get_id());
  // The dropped second end changed nothing: not the phase, not its file.
  EXPECT_EQ(phase_of(*control), "error");
  EXPECT_TRUE(std::filesystem::exists(video));
  std::lock_guard state(control->state_lock);
  EXPECT_EQ(control->message, "系统录屏失败：picker timed out");
}

TEST(RecordingControlTest, SignallingThePickerTwiceWakesItOnce) {
  RecordingControl control;
  std::promise<void> settled;
  auto monitor = settled.get_future();
  control.picker_signal.emplace(std::move(settled));
  signal_picker_settled(control);
  // A std::promise throws when its value is set a second time, so the first call has to empty the
  // optional and this one has to find it empty.
  signal_picker_settled(control);
  EXPECT_EQ(monitor.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(control.picker_signal.has_value());
}

TEST(RecordingControlTest, DroppingTheHandleWhileSelectingCancels) {
  Deliveries deliveries;
  int picker_closed = 0;
  // A second owner of the control, so that its flags can still be read once the handle is gone.
  std::shared_ptr<RecordingControl> control = new_control(deliveries);
  {
    RecordingHandle handle(control, 30, [&] { ++picker_closed; });
  }
  ASSERT_TRUE(deliveries.wait_first());
  EXPECT_TRUE(std::holds_alternative<RecordingCancelled>(deliveries.ends.at(0)));
  EXPECT_EQ(picker_closed, 1);
  EXPECT_TRUE(control->cancelled.load());
}

TEST(RecordingStatusTest, BeforeTheFirstFrame) {
  Deliveries deliveries;
  RecordingHandle handle(new_control(deliveries, "microphone"), 30);
  {
    std::lock_guard lock(handle.control->state_lock);
    handle.control->phase = "starting";
    handle.control->width = 1922;
    handle.control->height = 1080;
  }
  const Json status = recording_status_json(handle);
  // The whole text is compared, which pins the key names, their order and the types. With no start
  // instant set, elapsedMs is 0 and does not count from the clock's origin.
  EXPECT_EQ(to_compact(status), R"({"audio":false,"audioRequested":true,"audioSource":"microphone","elapsedMs":0,)"
                                R"("encodedFrames":0,"fps":30,"height":1080,"message":"","phase":"starting",)"
                                R"("sourceFrames":0,"width":1922})");
  // Cleared so that the handle's drop cannot send an end to deliveries from another thread while
  // the test is returning.
  handle.control->completion = nullptr;
}

TEST(RecordingStatusTest, CountsFromTimeZero) {
  Deliveries deliveries;
  RecordingHandle handle(new_control(deliveries), 60);
  {
    std::lock_guard lock(handle.control->state_lock);
    handle.control->phase = "recording";
    // Sets the start 2.5 s into the past instead of sleeping. The check below is a lower bound,
    // because time goes on between here and the status call.
    handle.control->started = std::chrono::steady_clock::now() - std::chrono::milliseconds(2500);
  }
  handle.control->source_frames = 7;
  handle.control->encoded_frames = 150;
  const Json status = recording_status_json(handle);
  EXPECT_GE(status["elapsedMs"].get<int64_t>(), 2500);
  EXPECT_EQ(status["sourceFrames"], 7);
  EXPECT_EQ(status["encodedFrames"], 150);
  EXPECT_EQ(status["audioRequested"], false);
  EXPECT_TRUE(status["audioSource"].is_null());
  EXPECT_EQ(status["fps"], 60);
  handle.control->completion = nullptr;
}

}  // namespace
}  // namespace tovi
