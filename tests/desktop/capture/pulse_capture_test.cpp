// Sound capture against a private PulseAudio daemon: the system mix and the
// microphone recorded with tones played by paplay, the ends of a capture,
// a missing server and a source that goes away, and the capability probe.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "desktop/capture/audio_capture.h"
#include "desktop/capture/audio_probe.h"
#include "desktop/capture/pulse_device.h"
#include "shared/platform_texts.h"
#include "tests/desktop/capture/click_player.h"
#include "tests/desktop/capture/pulse_daemon.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
using test::names_in;
using test::PulseDaemon;
using test::TempDir;

std::vector<int16_t> wav_channel(const fs::path& path, int channels, int channel) {
  const std::string b = test::read_file(path);
  std::vector<int16_t> all((b.size() - 44) / 2);
  std::memcpy(all.data(), b.data() + 44, all.size() * 2);
  std::vector<int16_t> out;
  for (size_t i = channel; i < all.size(); i += channels) out.push_back(all[i]);
  return out;
}

// Where the tone is, its frequency by zero crossings and its peak level.
struct ToneFound {
  size_t first = 0, last = 0;
  double hz = 0;
  int peak = 0;
};

ToneFound find_tone(const std::vector<int16_t>& s, uint32_t rate) {
  ToneFound t;
  size_t i = 0;
  while (i < s.size() && std::abs(s[i]) < 1000) ++i;
  if (i == s.size()) return t;
  t.first = i;
  t.last = s.size() - 1;
  while (t.last > t.first && std::abs(s[t.last]) < 1000) --t.last;
  size_t crossings = 0;
  for (size_t k = t.first + 1; k <= t.last; ++k) {
    if ((s[k - 1] < 0) != (s[k] < 0)) ++crossings;
    t.peak = std::max(t.peak, std::abs(static_cast<int>(s[k])));
  }
  t.hz = crossings / 2.0 / (static_cast<double>(t.last - t.first) / rate);
  return t;
}

bool wait_for_phase(const AudioCaptureHandle& handle, const std::string& phase) {
  const auto deadline = steady_clock::now() + 60s;
  while (steady_clock::now() < deadline) {
    if (audio_status_json(handle)["phase"] == phase) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct Started {
  AudioCaptureHandle handle;
  AudioOutcomeReceiver receiver;
};

Started start(const TempDir& dir, AudioSource source, std::chrono::nanoseconds limit, AudioCaptureRig rig = {}) {
  auto [sender, receiver] = make_audio_outcome_channel();
  auto handle = start_audio_capture({dir.path(), limit, source}, std::move(sender), {}, std::move(rig));
  EXPECT_TRUE(handle.ok());
  return {handle.ok() ? *handle : AudioCaptureHandle{}, std::move(receiver)};
}

Result<AudioOutcome> outcome_of(Started& s) {
  auto got = s.receiver.receive_for(120s);
  if (!got) return UserError("no outcome");
  return std::move(*got);
}

TEST(PulseCaptureTest, TheSystemMixIsRecordedWithItsToneUntilStopped) {
  PulseDaemon pulse;
  ASSERT_TRUE(pulse.ready);
  TempDir out;
  const fs::path tone = pulse.tone(440, 1.0, 0.5, 48000, 2);
  const auto called = steady_clock::now();
  Started s = start(out, AudioSource::kSystemLoopback, 60s);
  ASSERT_TRUE(wait_for_phase(s.handle, "recording"));
  const auto recording_seen = steady_clock::now();
  const Json status = audio_status_json(s.handle);
  EXPECT_EQ(status["source"], "system_loopback");
  EXPECT_EQ(status["sampleRate"], 48000);
  EXPECT_EQ(status["channels"], 2);
  const auto play_called = steady_clock::now();
  ASSERT_EQ(pulse.play("speakers", tone).exit_code, 0);
  const auto play_returned = steady_clock::now();
  // The server hands the monitor's samples over late on a loaded machine:
  // stop only once the capture holds 0.2 s past paplay's return (its first
  // sample comes after `called`, so that many frames reach beyond it).
  const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
  const auto wanted = static_cast<uint64_t>((seconds(play_returned - called) + 0.2) * 48000);
  for (const auto cap = steady_clock::now() + 60s;
       audio_status_json(s.handle)["frames"].get<uint64_t>() < wanted && steady_clock::now() < cap;)
    std::this_thread::sleep_for(10ms);
  const auto stop_set = steady_clock::now();
  stop_audio_capture(s.handle);
  Result<AudioOutcome> got = outcome_of(s);
  const auto received = steady_clock::now();
  ASSERT_TRUE(got.ok()) << got.error().joined();
  EXPECT_EQ(got->stop_reason, "stopped");
  EXPECT_EQ(got->sample_rate, 48000u);
  EXPECT_EQ(got->channels, 2u);
  EXPECT_EQ(got->source, AudioSource::kSystemLoopback);
  // The file covers the time from the start to the stop: at least the time
  // seen between "recording" and the stop, at most the whole call (with the
  // server's latency on top).
  EXPECT_GE(got->frames, static_cast<uint64_t>(seconds(stop_set - recording_seen) * 48000));
  EXPECT_LE(got->frames, static_cast<uint64_t>((seconds(received - called) + 1.0) * 48000));
  EXPECT_EQ(got->duration_ms, got->frames * 1000 / 48000);
  EXPECT_EQ(names_in(out.path()), std::vector<std::string>{got->path.filename().string()});
  EXPECT_EQ(fs::file_size(got->path), 44 + got->frames * 4);
  // The first sample's instant puts the tone where it was played: after
  // paplay was started and before it returned (the tone is 1 s long).
  const auto tone_at = [&](size_t frame) {
    return got->first_sample + std::chrono::duration_cast<steady_clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(frame) / 48000));
  };
  const ToneFound left = find_tone(wav_channel(got->path, 2, 0), 48000);
  EXPECT_GE(tone_at(left.first), play_called) << seconds(tone_at(left.first) - play_called);
  EXPECT_LE(tone_at(left.first), play_returned - 900ms) << seconds(tone_at(left.first) - play_returned);

  for (int channel : {0, 1}) {
    const ToneFound t = find_tone(wav_channel(got->path, 2, channel), 48000);
    EXPECT_NEAR(t.hz, 440, 440 * 0.02) << channel;
    EXPECT_NEAR(t.peak, 16384, 16384 * 0.1) << channel;
    EXPECT_NEAR(static_cast<double>(t.last - t.first) / 48000, 1.0, 0.05) << channel;
  }
  const Json done = audio_status_json(s.handle);
  EXPECT_EQ(done["phase"], "done");
  EXPECT_EQ(done["frames"].get<uint64_t>() <= got->frames, true);
  const uint64_t frozen = done["elapsedMs"];
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(audio_status_json(s.handle)["elapsedMs"], frozen);
}

// A click played at a known instant while a stream is already playing into
// the same sink: the file's first-sample instant puts the click within one
// video frame of that instant, whether the click comes as soon as the first
// data arrives or a second later, from the system mix or the microphone. The bound adds the time the
// player's write and latency query took, so a slow machine widens it
// instead of failing it.
TEST(PulseCaptureTest, TheFirstSampleInstantPutsAClickWhereItWasPlayed) {
  struct Case {
    const char* name;
    AudioSource source;
    const char* sink;  // the player's
    uint32_t rate;     // the capture's
    int channels;
    uint64_t frames_before_click;  // of the capture, before the click is played
  };
  const Case cases[] = {
      {"system mix, as the first data arrives", AudioSource::kSystemLoopback, "speakers", 48000, 2, 1},
      {"system mix, after a second of data", AudioSource::kSystemLoopback, "speakers", 48000, 2, 48000},
      {"microphone, as the first data arrives", AudioSource::kMicrophone, "micfeed", 44100, 1, 1},
      {"microphone, after a second of data", AudioSource::kMicrophone, "micfeed", 44100, 1, 44100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PulseDaemon pulse;
    ASSERT_TRUE(pulse.ready);
    test::ClickPlayer player;
    ASSERT_TRUE(player.open(pulse.server, c.sink));
    std::this_thread::sleep_for(300ms);  // the stream is running before the capture opens
    TempDir out;
    Started s = start(out, c.source, 60s);
    const auto deadline = steady_clock::now() + 60s;
    while (audio_status_json(s.handle)["frames"].get<uint64_t>() < c.frames_before_click &&
           steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    player.click = true;
    while (!player.clicked_at() && steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(player.clicked_at());
    const auto played = *player.clicked_at();
    // Stop once the click has been played and a little more has come.
    const uint64_t seen = audio_status_json(s.handle)["frames"];
    std::this_thread::sleep_until(played + 300ms);
    while (audio_status_json(s.handle)["frames"].get<uint64_t>() < seen + c.rate / 2 && steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    stop_audio_capture(s.handle);
    Result<AudioOutcome> got = outcome_of(s);
    ASSERT_TRUE(got.ok()) << got.error().joined();
    ASSERT_EQ(got->sample_rate, c.rate);
    const ToneFound click = find_tone(wav_channel(got->path, c.channels, 0), c.rate);
    ASSERT_GT(click.peak, 8000);
    const auto heard =
        got->first_sample + std::chrono::duration_cast<steady_clock::duration>(
                                std::chrono::duration<double>(static_cast<double>(click.first) / c.rate));
    const double off = std::chrono::duration<double>(heard - played).count();
    const double bound = 1.0 / 30 + std::chrono::duration<double>(player.spread()).count();
    EXPECT_LE(std::abs(off), bound) << "the click is " << off << " s from where it was played";
  }
}

TEST(PulseCaptureTest, TheMicrophoneIsRecordedForExactlyItsLimit) {
  PulseDaemon pulse;
  ASSERT_TRUE(pulse.ready);
  TempDir out;
  const fs::path tone = pulse.tone(880, 1.0, 0.25, 44100, 1);
  Started s = start(out, AudioSource::kMicrophone, 5s);
  EXPECT_EQ(audio_status_json(s.handle)["source"], "microphone");
  ASSERT_TRUE(wait_for_phase(s.handle, "recording"));
  ASSERT_EQ(pulse.play("micfeed", tone).exit_code, 0);
  Result<AudioOutcome> got = outcome_of(s);
  ASSERT_TRUE(got.ok()) << got.error().joined();
  EXPECT_EQ(got->stop_reason, "duration_limit");
  EXPECT_EQ(got->sample_rate, 44100u);
  EXPECT_EQ(got->channels, 1u);
  EXPECT_EQ(got->frames, 5u * 44100);
  EXPECT_EQ(got->duration_ms, 5000u);
  const ToneFound t = find_tone(wav_channel(got->path, 1, 0), 44100);
  EXPECT_NEAR(t.hz, 880, 880 * 0.02);
  EXPECT_NEAR(t.peak, 8192, 8192 * 0.1);
}

TEST(PulseCaptureTest, SourcesInOtherSampleFormatsKeepTheToneLevel) {
  // The stream takes the source's own format; 24-bit samples in the low
  // bits of 32-bit words come widened to full 32 bits.
  for (const char* format : {"float32le", "s24-32le", "s24le", "s32le", "u8"}) {
    PulseDaemon pulse(true, true, format);
    ASSERT_TRUE(pulse.ready) << format;
    TempDir out;
    const fs::path tone = pulse.tone(440, 1.0, 0.5, 48000, 2);
    Started s = start(out, AudioSource::kSystemLoopback, 60s);
    ASSERT_TRUE(wait_for_phase(s.handle, "recording")) << format;
    ASSERT_EQ(pulse.play("speakers", tone).exit_code, 0) << format;
    stop_audio_capture(s.handle);
    Result<AudioOutcome> got = outcome_of(s);
    ASSERT_TRUE(got.ok()) << format << ": " << got.error().joined();
    EXPECT_EQ(got->channels, 2u);
    const ToneFound t = find_tone(wav_channel(got->path, 2, 0), 48000);
    EXPECT_NEAR(t.hz, 440, 440 * 0.02) << format;
    EXPECT_NEAR(t.peak, 16384, 16384 * 0.1) << format;
  }
}

TEST(PulseCaptureTest, CancelLeavesNoFile) {
  PulseDaemon pulse;
  ASSERT_TRUE(pulse.ready);
  TempDir out;
  Started s = start(out, AudioSource::kSystemLoopback, 60s);
  ASSERT_TRUE(wait_for_phase(s.handle, "recording"));
  std::this_thread::sleep_for(100ms);
  cancel_audio_capture(s.handle);
  Result<AudioOutcome> got = outcome_of(s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "所选音源录制已取消");
  EXPECT_EQ(audio_status_json(s.handle)["phase"], "cancelled");
  EXPECT_TRUE(names_in(out.path()).empty());
}

TEST(PulseCaptureTest, AMonitorAsDefaultSourceIsNoMicrophone) {
  PulseDaemon pulse(false);
  ASSERT_TRUE(pulse.ready);
  TempDir out;
  Started s = start(out, AudioSource::kMicrophone, 10s);
  Result<AudioOutcome> got = outcome_of(s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "没有可用的所选音频端点");
  const Json status = audio_status_json(s.handle);
  EXPECT_EQ(status["phase"], "error");
  EXPECT_EQ(status["message"], "没有可用的所选音频端点");
  EXPECT_EQ(status["elapsedMs"], 0);
  EXPECT_EQ(status["sampleRate"], 0);
  EXPECT_EQ(status["channels"], 0);
  EXPECT_TRUE(names_in(out.path()).empty());

  const Json caps = probe_audio_capabilities();
  EXPECT_EQ(caps, Json::parse(R"({"microphoneEndpoint":false,"microphonePermissionVerified":false,
      "processLoopbackMinimumBuild":null,"recordingStarted":false,"systemLoopback":true})"));
}

TEST(PulseCaptureTest, TheProbeSeesBothSources) {
  PulseDaemon pulse;
  ASSERT_TRUE(pulse.ready);
  const Json caps = probe_audio_capabilities();
  EXPECT_EQ(caps.dump(), R"({"microphoneEndpoint":true,"microphonePermissionVerified":false,)"
                         R"("processLoopbackMinimumBuild":null,"recordingStarted":false,"systemLoopback":true})");
}

TEST(PulseCaptureTest, AServerWithoutDevicesOffersNeitherSource) {
  PulseDaemon pulse(false, false);
  ASSERT_TRUE(pulse.ready);
  const Json caps = probe_audio_capabilities();
  EXPECT_EQ(caps.dump(), R"({"microphoneEndpoint":false,"microphonePermissionVerified":false,)"
                         R"("processLoopbackMinimumBuild":null,"recordingStarted":false,"systemLoopback":false})");
  TempDir out;
  for (AudioSource source : {AudioSource::kSystemLoopback, AudioSource::kMicrophone}) {
    Started s = start(out, source, 10s);
    Result<AudioOutcome> got = outcome_of(s);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "没有可用的所选音频端点");
  }
  EXPECT_TRUE(names_in(out.path()).empty());
}

TEST(PulseCaptureTest, NoServerFailsTheCaptureAndGivesTheProbesFallback) {
  test::ScopedEnv env("PULSE_SERVER", "unix:/nonexistent");
  TempDir out;
  for (AudioSource source : {AudioSource::kSystemLoopback, AudioSource::kMicrophone}) {
    Started s = start(out, source, 10s);
    Result<AudioOutcome> got = outcome_of(s);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, kAudioDeviceOpenFailed);
    EXPECT_FALSE(got.error().causes.empty());
    const Json status = audio_status_json(s.handle);
    EXPECT_EQ(status["phase"], "error");
    EXPECT_EQ(status["elapsedMs"], 0);
  }
  EXPECT_TRUE(names_in(out.path()).empty());
  const Json caps = probe_audio_capabilities();
  EXPECT_EQ(caps.dump(), R"({"microphoneEndpoint":false,"microphonePermissionVerified":false,)"
                         R"("reason":"无法查询系统音频端点","recordingStarted":false,"systemLoopback":false})");
}

TEST(PulseCaptureTest, AServerThatNeverAnswersGivesTheFallbackInTime) {
  // A listening socket that nobody serves: the connection hangs.
  TempDir dir;
  const fs::path socket = dir / "silent";
  test::ScopedEnv env("PULSE_SERVER", ("unix:" + socket.string()).c_str());
  test::ScopedEnv limit("TOVI_TEST_AUDIO_PROBE_MS", "300");
  LiveChild listener;
  {
    Command command;
    command.program = "python3";
    command.args = {"-c",
                    "import socket,sys,time\n"
                    "s=socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1])\ns.listen(8)\n"
                    "c=[]\nwhile True: c.append(s.accept())\n",
                    socket.string()};
    auto started = start_live_child(command);
    ASSERT_TRUE(started.ok());
    listener = std::move(*started);
  }
  const auto deadline = steady_clock::now() + 60s;
  while (!fs::exists(socket) && steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(socket));
  const Json caps = probe_audio_capabilities();
  EXPECT_EQ(caps["reason"], kAudioEndpointsUnreadable);
  EXPECT_EQ(caps["systemLoopback"], false);
}

TEST(PulseCaptureTest, TheSourceGoingAwayEndsTheCaptureWithAnErrorAndNoFile) {
  PulseDaemon pulse;
  ASSERT_TRUE(pulse.ready);
  TempDir out;
  Started s = start(out, AudioSource::kMicrophone, 60s);
  ASSERT_TRUE(wait_for_phase(s.handle, "recording"));
  const auto deadline = steady_clock::now() + 30s;
  while (s.handle.session->frames.load() == 0 && steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GT(s.handle.session->frames.load(), 0u);
  ASSERT_EQ(pulse.pactl({"unload-module", "module-remap-source"}).exit_code, 0);
  Result<AudioOutcome> got = outcome_of(s);
  ASSERT_FALSE(got.ok());
  // The server's reason stands as the cause of the system error.
  EXPECT_EQ(got.error().message, kSystemErrorMessage);
  ASSERT_FALSE(got.error().causes.empty());
  EXPECT_FALSE(got.error().causes[0].empty());
  EXPECT_EQ(audio_status_json(s.handle)["phase"], "error");
  EXPECT_TRUE(names_in(out.path()).empty());
}

TEST(PulseCaptureTest, DataDroppedWhileTheReaderIsLateShowsAsAJumpOfThePosition) {
  PulseDaemon pulse;
  ASSERT_TRUE(pulse.ready);
  std::atomic<bool> cancel{false};
  auto device = open_pulse_device(AudioSource::kSystemLoopback, cancel);
  ASSERT_TRUE(device.ok()) << device.error().joined();
  const uint32_t rate = device->format.sample_rate;
  ASSERT_EQ(rate, 48000u);
  ASSERT_EQ(device->buffer_frames, rate);
  ASSERT_TRUE(device->start().ok());
  uint64_t packets = 0, next = 0, biggest_jump = 0;
  std::chrono::duration<double> stalled{};
  steady_clock::time_point stall_end = steady_clock::time_point::max() - 3s;
  const auto deadline = steady_clock::now() + 60s;
  // Read 20 packets, stop reading for 2.5 s (more than the 1-s buffer),
  // then read on for 2 s.
  while (steady_clock::now() < deadline) {
    auto size = device->next_packet_size();
    ASSERT_TRUE(size.ok()) << size.error().joined();
    if (*size == 0) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    auto packet = device->get_buffer();
    ASSERT_TRUE(packet.ok());
    if (packets > 0) {
      ASSERT_GE(packet->device_position, next);
      biggest_jump = std::max(biggest_jump, packet->device_position - next);
    }
    next = packet->device_position + packet->frames;
    device->release_buffer(packet->frames);
    if (++packets == 20) {
      const auto before = steady_clock::now();
      std::this_thread::sleep_for(2500ms);
      stall_end = steady_clock::now();
      stalled = stall_end - before;
    }
    if (packets > 20 && steady_clock::now() - stall_end > 2s) break;
  }
  device->stop();
  // What did not fit into the second that was kept is counted, not lost.
  EXPECT_GE(biggest_jump, rate * 1);
  EXPECT_LE(biggest_jump, static_cast<uint64_t>((stalled.count() + 0.5) * rate));
}

TEST(PulseCaptureTest, ALateReaderLeavesTheToneItsLength) {
  // The capture thread stalls for 2.5 s a second into a 4-s tone: the data
  // the server could not hold is replaced by silence, so the tone still
  // spans its 4 s in the file.
  PulseDaemon pulse;
  ASSERT_TRUE(pulse.ready);
  TempDir out;
  const fs::path tone = pulse.tone(440, 4.0, 0.5, 48000, 2);
  AudioCaptureRig rig;
  auto toned = std::make_shared<int>(0);
  rig.open = [toned](AudioSource source, const std::atomic<bool>& cancel) -> Result<AudioDevice> {
    auto device = open_pulse_device(source, cancel);
    if (!device) return device;
    auto inner = device->get_buffer;
    device->get_buffer = [inner, toned]() -> Result<AudioPacket> {
      auto packet = inner();
      if (packet && packet->data && packet->frames > 0) {
        int16_t first;
        std::memcpy(&first, packet->data + (packet->frames / 2) * 4, 2);
        if (std::abs(first) > 1000 && ++*toned == 100) std::this_thread::sleep_for(2500ms);
      }
      return packet;
    };
    return device;
  };
  Started s = start(out, AudioSource::kSystemLoopback, 60s, rig);
  ASSERT_TRUE(wait_for_phase(s.handle, "recording"));
  ASSERT_EQ(pulse.play("speakers", tone).exit_code, 0);
  std::this_thread::sleep_for(300ms);
  stop_audio_capture(s.handle);
  Result<AudioOutcome> got = outcome_of(s);
  ASSERT_TRUE(got.ok()) << got.error().joined();
  ASSERT_GE(*toned, 100);
  const auto left = wav_channel(got->path, 2, 0);
  const ToneFound t = find_tone(left, 48000);
  EXPECT_NEAR(static_cast<double>(t.last - t.first) / 48000, 4.0, 0.25);
  // Inside the tone lies the silence that stands for the dropped data: 1.5 s
  // when the server kept time through the stall, less when a loaded machine
  // held the server itself back; without the gap there is none at all.
  size_t longest_quiet = 0, run = 0;
  for (size_t i = t.first; i <= t.last; ++i) {
    run = left[i] == 0 ? run + 1 : 0;
    longest_quiet = std::max(longest_quiet, run);
  }
  EXPECT_GE(longest_quiet, 48000u / 4);
}

TEST(PulseCaptureTest, OwnProcessLoopbackIsRefused) {
  TempDir out;
  Started s = start(out, AudioSource::kOwnProcessLoopback, 10s);
  Result<AudioOutcome> got = outcome_of(s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, kProcessLoopbackUnsupported);
  EXPECT_TRUE(names_in(out.path()).empty());
}

}  // namespace
}  // namespace tovi
