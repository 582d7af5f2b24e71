// The engine around the capture loop: option checks, the capture thread,
// the status object, stop and cancel, and the one outcome per capture.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/capture/audio_capture.h"
#include "tests/desktop/capture/steady_sound.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
using test::eventually;
using test::names_in;
using test::TempDir;

// A device of silence-free packets that opens only once `open_gate` is set,
// delivers a 10-ms packet as each one's time has passed, and can fail on
// demand.
struct Gate {
  // Open by default, so a test that doesn't care about the starting phase gets its device at once;
  // one that does must close it before the capture starts.
  std::atomic<bool> open_gate{true};
  std::atomic<bool> fail{false};
  std::atomic<bool> cancel_then_fail{false};
  std::atomic<int> opened{0};
  // Not atomic, unlike the flags: it is written before the wait at the gate, and a test reads it
  // only after it has seen the capture recording.
  std::string thread_name;
};

// Both lambdas hold the gate by shared_ptr, so it lives as long as the rig or its device, even if
// the test's own pointer goes first.
AudioCaptureRig gated(std::shared_ptr<Gate> gate, std::shared_ptr<CaptureSession>* session_out = nullptr) {
  AudioCaptureRig rig;
  rig.open = [gate](AudioSource, const std::atomic<bool>& cancel) -> Result<AudioDevice> {
    // Linux keeps thread names within 16 bytes, the closing NUL included.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    gate->thread_name = name;
    while (!gate->open_gate.load() && !cancel.load()) std::this_thread::sleep_for(1ms);
    // Reached on cancel too: the wait ends and a device is still handed back, not an error, so
    // noticing the cancel is left to the code that called open.
    gate->opened++;
    // The predicate ignores its argument and reads the flag afresh on each call, so a test can
    // make a running device fail at a moment of its choosing.
    return test::steady_sound_device([gate](uint64_t) { return gate->fail.load(); });
  };
  (void)session_out;
  return rig;
}

TEST(AudioEngineTest, TheOptionTable) {
  struct Case {
    const char* dir;
    // Nanoseconds, so that a row can lie a single one past the upper bound.
    std::chrono::nanoseconds limit;
    const char* error;
  };
  // Both bounds are inside the range: 1s and 3600s pass, while 3600s + 1ns is refused, so the
  // limit may not be rounded to whole seconds before it is compared. A null error marks a row that
  // must be accepted.
  const Case cases[] = {
      {"/tmp/x", 500ms, "音频录制时长上限必须在1秒到1小时之间"},
      {"/tmp/x", 0s, "音频录制时长上限必须在1秒到1小时之间"},
      {"/tmp/x", 3600s + 500ms, "音频录制时长上限必须在1秒到1小时之间"},
      {"/tmp/x", 3600s + 1ns, "音频录制时长上限必须在1秒到1小时之间"},
      {"/tmp/x", -5s, "音频录制时长上限必须在1秒到1小时之间"},
      {"/tmp/x", 1s, nullptr},
      {"/tmp/x", 3600s, nullptr},
      {"/tmp/x", 1500ms, nullptr},
      {"relative", 500ms, "音频录制输出目录必须是绝对路径"},  // the folder is checked first
  };
  for (const Case& c : cases) {
    Status checked = check_audio_capture_options({c.dir, c.limit, AudioSource::kMicrophone});
    EXPECT_EQ(checked.ok(), c.error == nullptr) << c.dir << " " << c.limit.count();
    // The second condition keeps error() from being asked of a check that wrongly passed; the
    // expectation above has reported that already.
    if (c.error && !checked.ok()) {
      EXPECT_EQ(checked.error().message, c.error);
      // A refused start leaves nothing running and sends nothing.
      auto [sender, receiver] = make_audio_outcome_channel();
      // No rig is given here, which is why accepted rows are checked but never started.
      auto started = start_audio_capture({c.dir, c.limit, AudioSource::kMicrophone}, std::move(sender));
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.error().message, c.error);
      EXPECT_FALSE(receiver.receive_for(10ms).has_value());
    }
  }
}

TEST(AudioEngineTest, StatusFromStartingToDone) {
  TempDir dir;
  auto gate = std::make_shared<Gate>();
  // Closed before the start, since the capture thread may reach the gate at any time after it.
  gate->open_gate = false;
  auto [sender, receiver] = make_audio_outcome_channel();
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto handle =
      start_audio_capture({dir.path(), 3600s, AudioSource::kMicrophone}, std::move(sender), stop_flag, gated(gate));
  ASSERT_TRUE(handle.ok());
  // With the gate closed the phase cannot move on, so the whole object can be compared as text.
  // Time spent waiting for the device does not count as elapsed.
  Json status = audio_status_json(*handle);
  EXPECT_EQ(status.dump(), R"({"channels":0,"elapsedMs":0,"frames":0,"message":"","phase":"starting",)"
                           R"("sampleRate":0,"source":"microphone"})");
  gate->open_gate = true;
  ASSERT_TRUE(eventually([&] { return audio_status_json(*handle)["phase"] == "recording"; }));
  status = audio_status_json(*handle);
  EXPECT_EQ(status["sampleRate"], 8000);
  EXPECT_EQ(status["channels"], 1);
  ASSERT_TRUE(eventually([&] { return audio_status_json(*handle)["elapsedMs"].get<uint64_t>() > 0; }));
  ASSERT_TRUE(eventually([&] { return audio_status_json(*handle)["frames"].get<uint64_t>() > 0; }));
  EXPECT_EQ(gate->thread_name, kAudioCaptureThreadName);
  EXPECT_FALSE(stop_flag->load());
  // The limit is an hour, so an outcome within the next minute comes from this stop.
  stop_audio_capture(*handle);
  auto got = receiver.receive_for(60s);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok()) << got->error().joined();
  EXPECT_EQ((*got)->stop_reason, "stopped");
  EXPECT_TRUE(fs::exists((*got)->path));
  // Read once, without polling: the phase must be final before the outcome is sent.
  const Json done = audio_status_json(*handle);
  EXPECT_EQ(done["phase"], "done");
  EXPECT_EQ(done["message"], "");
  // The screen recording the sound belongs to is told to stop.
  EXPECT_TRUE(eventually([&] { return stop_flag->load(); }));
  // Two equal readings 30 ms apart show that the clock stops with the capture.
  const uint64_t frozen = done["elapsedMs"];
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(audio_status_json(*handle)["elapsedMs"], frozen);
}

TEST(AudioEngineTest, CancelEndsWithoutAFile) {
  struct Case {
    const char* name;
    bool fail_first;  // the capture fails as well
  };
  for (const Case& c : {Case{"while recording", false}, Case{"a failing capture", true}}) {
    TempDir dir;
    auto gate = std::make_shared<Gate>();
    auto [sender, receiver] = make_audio_outcome_channel();
    auto handle =
        start_audio_capture({dir.path(), 3600s, AudioSource::kSystemLoopback}, std::move(sender), {}, gated(gate));
    ASSERT_TRUE(handle.ok());
    // Waits for sound, so that the cancel meets a running capture and not one still opening.
    ASSERT_TRUE(eventually([&] { return audio_status_json(*handle)["frames"].get<uint64_t>() > 0; }));
    cancel_audio_capture(*handle);
    // Set after the cancel, so the device may fail while the capture is winding down; the outcome
    // must still be the cancel and not the device's error.
    if (c.fail_first) gate->fail = true;
    auto got = receiver.receive_for(60s);
    ASSERT_TRUE(got.has_value()) << c.name;
    ASSERT_FALSE(got->ok()) << c.name;
    EXPECT_EQ(got->error().message, "所选音源录制已取消") << c.name;
    const Json status = audio_status_json(*handle);
    EXPECT_EQ(status["phase"], "cancelled") << c.name;
    // The cancel sentence goes to the receiver alone; the status carries a message for a failure,
    // not for a cancel.
    EXPECT_EQ(status["message"], "") << c.name;
    EXPECT_TRUE(names_in(dir.path()).empty()) << c.name;
  }
}

TEST(AudioEngineTest, AFailureShowsAsErrorWithItsSentence) {
  TempDir dir;
  auto gate = std::make_shared<Gate>();
  auto [sender, receiver] = make_audio_outcome_channel();
  auto handle =
      start_audio_capture({dir.path(), 3600s, AudioSource::kSystemLoopback}, std::move(sender), {}, gated(gate));
  ASSERT_TRUE(handle.ok());
  // Frames must have arrived first, or the elapsed time checked at the end could still be zero.
  ASSERT_TRUE(eventually([&] { return audio_status_json(*handle)["frames"].get<uint64_t>() > 0; }));
  gate->fail = true;
  auto got = receiver.receive_for(60s);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().message, "音频设备读取失败");
  const Json status = audio_status_json(*handle);
  EXPECT_EQ(status["phase"], "error");
  EXPECT_EQ(status["message"], "音频设备读取失败");
  EXPECT_GT(status["elapsedMs"].get<uint64_t>(), 0u);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AudioEngineTest, AnOutcomeNobodyReceivesLeavesNoFile) {
  TempDir dir;
  auto gate = std::make_shared<Gate>();
  // Declared outside the block so the status can still be asked for once the channel is gone.
  std::optional<AudioCaptureHandle> handle;
  {
    auto [sender, receiver] = make_audio_outcome_channel();
    auto started =
        start_audio_capture({dir.path(), 1s, AudioSource::kSystemLoopback}, std::move(sender), {}, gated(gate));
    ASSERT_TRUE(started.ok());
    handle = *started;
  }  // the receiver goes before the capture ends
  // A missing receiver is no failure: the capture runs to its 1s limit and ends as done.
  ASSERT_TRUE(eventually([&] { return audio_status_json(*handle)["phase"] == "done"; }));
  // The file is removed right after the phase changes.
  EXPECT_TRUE(eventually([&] { return names_in(dir.path()).empty(); }));
}

TEST(AudioEngineTest, AnOutcomeLeftInTheChannelGoesWithTheReceiver) {
  TempDir dir;
  auto gate = std::make_shared<Gate>();
  std::optional<AudioCaptureHandle> handle;
  {
    auto [sender, receiver] = make_audio_outcome_channel();
    auto started =
        start_audio_capture({dir.path(), 1s, AudioSource::kSystemLoopback}, std::move(sender), {}, gated(gate));
    ASSERT_TRUE(started.ok());
    handle = *started;
    ASSERT_TRUE(eventually([&] { return audio_status_json(*handle)["phase"] == "done"; }));
    // The phase changes before the outcome is put in the slot, so seeing "done" is not enough. The
    // slot is shared with the capture thread, hence the lock, and looking at it this way leaves
    // the outcome untaken.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard guard(receiver.slot->lock);
      return receiver.slot->value.has_value();
    }));
    EXPECT_EQ(names_in(dir.path()).size(), 1u);
  }
  // No polling here: the receiver's destructor must have removed the file by the time the block
  // ends.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AudioEngineTest, AReceiverReplacedByAnotherLetsGoOfItsOutcome) {
  TempDir dir;
  auto gate = std::make_shared<Gate>();
  auto [sender, receiver] = make_audio_outcome_channel();
  auto handle = start_audio_capture({dir.path(), 1s, AudioSource::kSystemLoopback}, std::move(sender), {}, gated(gate));
  ASSERT_TRUE(handle.ok());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(receiver.slot->lock);
    return receiver.slot->value.has_value();
  }));
  EXPECT_EQ(names_in(dir.path()).size(), 1u);
  // The assignment itself must drop the old outcome and its file. The new channel's sender dies
  // with the temporary pair, so nothing can arrive on it.
  receiver = make_audio_outcome_channel().second;
  EXPECT_TRUE(names_in(dir.path()).empty());
  EXPECT_FALSE(receiver.receive_for(10ms).has_value());
}

TEST(AudioEngineTest, ALinkToAGoneRecordingIsIgnored) {
  TempDir dir;
  auto gate = std::make_shared<Gate>();
  auto [sender, receiver] = make_audio_outcome_channel();
  std::weak_ptr<std::atomic<bool>> link;
  {
    // The sole owner, gone at the closing brace, so the link has expired before the capture
    // starts.
    auto gone = std::make_shared<std::atomic<bool>>(false);
    link = gone;
  }
  auto handle = start_audio_capture({dir.path(), 1s, AudioSource::kMicrophone}, std::move(sender), link, gated(gate));
  ASSERT_TRUE(handle.ok());
  auto got = receiver.receive_for(60s);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok()) << got->error().joined();
  EXPECT_EQ((*got)->stop_reason, "duration_limit");
  // One second at 8000 frames a second, or 100 packets of 80 frames: the capture ends exactly on
  // its limit.
  EXPECT_EQ((*got)->frames, 8000u);
}

}  // namespace
}  // namespace tovi
