// The capture loop against a scripted device: what the device hands over
// (formats, positions, flags, timestamps) and what ends up in the file.
#include "desktop/capture/audio_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "desktop/capture/pulse_device.h"
#include "tests/support/test_support.h"

#include <pulse/sample.h>

namespace tovi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::names_in;
using test::TempDir;

// One delivery of the device. Bytes and frame count are set separately, so a test can describe a
// packet whose data is missing or disagrees with its flags.
struct ScriptedPacket {
  std::vector<uint8_t> bytes;  // empty with frames > 0: no data pointer
  uint32_t frames = 0;
  // Counted in frames on the device's own clock, which needn't start at 0.
  uint64_t position = 0;
  bool silent = false;
  bool timestamp_error = false;
  // Device time in units of 100 ns; 0 stands for a packet without a time.
  int64_t qpc = 0;
};

// A device that hands over its packets at once and then asks the capture
// to stop (or, with `stop_when_drained` false, lets the limit end it).
struct Script {
  AudioFormat format;
  // 0 is replaced by one second's worth of frames when the device is opened.
  uint32_t buffer_frames = 0;
  std::deque<ScriptedPacket> packets;
  bool stop_when_drained = true;
  // When set, opening fails with this error and no device is made.
  std::optional<UserError> open_error;
};

// The block size is two bytes per channel, so 6 channels give 12 bytes a frame.
AudioFormat pcm16(uint32_t rate, uint16_t channels) {
  return AudioFormat{rate, channels, 16, kFormatTagPcm, 0, AudioSubFormat::kNone, static_cast<uint16_t>(channels * 2)};
}

// Builds a rig whose callbacks play back the script. They share ownership of the script but hold
// the session by reference, so the session must outlive every use of the rig. The cap is in bytes
// of sample data, not frames.
AudioCaptureRig scripted(std::shared_ptr<Script> script, CaptureSession& session, uint64_t cap = kWavDataCapBytes) {
  AudioCaptureRig rig;
  rig.data_cap_bytes = cap;
  rig.open = [script, &session](AudioSource, const std::atomic<bool>&) -> Result<AudioDevice> {
    if (script->open_error) return *script->open_error;
    AudioDevice device;
    device.format = script->format;
    device.buffer_frames = script->buffer_frames ? script->buffer_frames : script->format.sample_rate;
    // Holds the packet last handed out. The pointer given to the capture points into its bytes,
    // which must stay alive after the packet has left the queue; the next get_buffer replaces
    // them.
    auto held = std::make_shared<ScriptedPacket>();
    device.start = [] { return Status(); };
    device.stop = [] {};
    device.next_packet_size = [script, &session]() -> Result<uint32_t> {
      if (script->packets.empty()) {
        // The stop is raised from inside the poll, and only once the queue is empty, so the script
        // can't cut off its own packets.
        if (script->stop_when_drained) session.stop.store(true);
        return 0u;
      }
      return script->packets.front().frames;
    };
    device.get_buffer = [script, held]() -> Result<AudioPacket> {
      *held = std::move(script->packets.front());
      // The queue must not be empty here: the caller has to see a non-zero next_packet_size first,
      // because front() on an empty deque is undefined.
      script->packets.pop_front();
      AudioPacket p;
      // Empty bytes become a null pointer, which is how tests play a driver that reports frames
      // without data.
      p.data = held->bytes.empty() ? nullptr : held->bytes.data();
      p.frames = held->frames;
      p.silent = held->silent;
      p.timestamp_error = held->timestamp_error;
      p.device_position = held->position;
      p.qpc_position = held->qpc;
      return p;
    };
    // Nothing to give back, as the held packet keeps its bytes until the next one arrives.
    device.release_buffer = [](uint32_t) {};
    return device;
  };
  return rig;
}

// `frames` frames of 16-bit samples all of `value`.
ScriptedPacket tone_packet(uint32_t frames, uint16_t channels, int16_t value, uint64_t position) {
  ScriptedPacket p;
  p.frames = frames;
  p.position = position;
  p.bytes.resize(size_t{frames} * channels * 2);
  for (size_t i = 0; i < p.bytes.size(); i += 2) {
    // Low byte first, as the 16-bit format expects: 300 is 0x012c and is stored as 0x2c, 0x01.
    p.bytes[i] = static_cast<uint8_t>(value);
    p.bytes[i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8);
  }
  return p;
}

// Skips the 44-byte header and reads the rest as 16-bit samples, channels interleaved. The file
// must have at least those 44 bytes, or the unsigned subtraction wraps round.
std::vector<int16_t> wav_samples(const fs::path& path) {
  const std::string b = test::read_file(path);
  std::vector<int16_t> out((b.size() - 44) / 2);
  std::memcpy(out.data(), b.data() + 44, out.size() * 2);
  return out;
}

// The folder is listed after the run has ended, so a test can check that a failed capture left
// nothing and a good one left a single file.
struct Captured {
  Result<AudioOutcome> result;
  std::vector<std::string> files;
};

// Runs one scripted capture from start to end. The default limit of an hour is far beyond any
// script, so the stop at the end of the queue ends the run unless a test passes a shorter limit or
// a small cap.
Captured capture(const TempDir& dir, std::shared_ptr<Script> script, std::chrono::nanoseconds limit = 3600s,
                 uint64_t cap = kWavDataCapBytes) {
  // Declared before the rig is built and alive until the function returns, as the rig's callbacks
  // refer to it.
  CaptureSession session;
  AudioCaptureOptions options{dir.path(), limit, AudioSource::kMicrophone};
  Result<AudioOutcome> result = run_audio_capture(options, session, scripted(script, session, cap));
  return {std::move(result), names_in(dir.path())};
}

// Runs each format through the whole capture, not just the format check, so a refusal must also
// leave the folder empty.
TEST(AudioCaptureLoopTest, TheFormatTable) {
  struct Case {
    const char* name;
    AudioFormat format;
    const char* error;  // nullptr: accepted
  };
  const auto ext = [](uint16_t bits, AudioSubFormat sub, uint16_t size, uint16_t channels) {
    // The block size is worked out in whole bytes: 32 bits in 2 channels give 8, and 12 bits in
    // one channel give 12 / 8 = 1.
    return AudioFormat{
        48000, channels, bits, kFormatTagExtensible, size, sub, static_cast<uint16_t>(bits * channels / 8)};
  };
  // Several rows sit next to a limit: an extension of 22 bytes passes while 21 and 65 fail. The
  // other fields of a refused row are kept plausible so that the expected message names the one
  // thing that is wrong; the bad block size row, for example, is ordinary 16-bit stereo with 6
  // bytes instead of 4.
  const Case cases[] = {
      {"6 channels at 44.1 kHz", pcm16(44100, 6), nullptr},
      {"10 channels", pcm16(48000, 10), "音频设备采样率或声道数超出安全范围"},
      {"4 kHz", pcm16(4000, 2), "音频设备采样率或声道数超出安全范围"},
      {"384 kHz", pcm16(384000, 2), nullptr},
      {"24 in 32 extensible", ext(32, AudioSubFormat::kPcm, 22, 2), nullptr},
      {"float extensible", ext(32, AudioSubFormat::kFloat, 22, 2), nullptr},
      {"extension too short", ext(32, AudioSubFormat::kPcm, 21, 2), "扩展音频格式无效"},
      {"extension too long", ext(32, AudioSubFormat::kPcm, 65, 2), "扩展音频格式无效"},
      {"other sub-format", ext(32, AudioSubFormat::kOther, 22, 2), "不支持的扩展音频编码"},
      {"extensible 12 bits", ext(12, AudioSubFormat::kPcm, 22, 1), "音频设备不是受支持的PCM/浮点格式"},
      {"float stereo", AudioFormat{48000, 2, 32, kFormatTagFloat, 0, AudioSubFormat::kNone, 8}, nullptr},
      {"float 16 bits", AudioFormat{48000, 2, 16, kFormatTagFloat, 0, AudioSubFormat::kNone, 4},
       "音频设备不是受支持的PCM/浮点格式"},
      {"pcm 20 bits", AudioFormat{48000, 1, 20, kFormatTagPcm, 0, AudioSubFormat::kNone, 3},
       "音频设备不是受支持的PCM/浮点格式"},
      {"unknown tag", AudioFormat{48000, 2, 16, 2, 0, AudioSubFormat::kNone, 4}, "音频设备不是受支持的PCM/浮点格式"},
      {"bad block align", AudioFormat{48000, 2, 16, kFormatTagPcm, 0, AudioSubFormat::kNone, 6}, "音频设备块大小无效"},
      {"big-endian from the server", audio_format_from_pulse(PA_SAMPLE_S16BE, 48000, 2),
       "音频设备不是受支持的PCM/浮点格式"},
      {"float big-endian from the server", audio_format_from_pulse(PA_SAMPLE_FLOAT32BE, 48000, 2),
       "音频设备不是受支持的PCM/浮点格式"},
      {"a-law from the server", audio_format_from_pulse(PA_SAMPLE_ALAW, 8000, 1), "音频设备不是受支持的PCM/浮点格式"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto script = std::make_shared<Script>();
    script->format = c.format;
    // One frame of zeros, in the device's own sample size.
    ScriptedPacket p;
    p.frames = 1;
    // At least one byte, because empty bytes would reach the capture as a null pointer and could
    // fail for that reason instead of the format.
    p.bytes.assign(c.format.block_align ? c.format.block_align : 1, 0);
    script->packets.push_back(p);
    Captured got = capture(dir, script);
    if (c.error) {
      ASSERT_FALSE(got.result.ok()) << c.name;
      EXPECT_EQ(got.result.error().message, c.error) << c.name;
      EXPECT_TRUE(got.files.empty()) << c.name;
    } else {
      ASSERT_TRUE(got.result.ok()) << c.name << ": " << got.result.error().joined();
      EXPECT_EQ(got.result->channels, c.format.channels) << c.name;
      EXPECT_EQ(got.result->sample_rate, c.format.sample_rate) << c.name;
      // The finished file must be the only one in the folder, so no working file may stay beside
      // it.
      EXPECT_EQ(got.files, std::vector<std::string>{got.result->path.filename().string()}) << c.name;
    }
  }
}

// Checks the translation from the sound server's formats by itself, then that the format check
// agrees with it.
TEST(AudioCaptureLoopTest, ServerFormatsMapOntoTheTable) {
  struct Case {
    pa_sample_format_t format;
    uint16_t tag;
    uint16_t bits;
    AudioSubFormat sub;
  };
  // 24 bits in a 32-bit container is the one row that needs the extensible tag, with 32 as its
  // sample size. Big-endian and u-law samples get tag 0, which the format check refuses, though
  // their bit count is still filled in.
  const Case cases[] = {
      {PA_SAMPLE_U8, kFormatTagPcm, 8, AudioSubFormat::kNone},
      {PA_SAMPLE_S16LE, kFormatTagPcm, 16, AudioSubFormat::kNone},
      {PA_SAMPLE_S24LE, kFormatTagPcm, 24, AudioSubFormat::kNone},
      {PA_SAMPLE_S32LE, kFormatTagPcm, 32, AudioSubFormat::kNone},
      {PA_SAMPLE_S24_32LE, kFormatTagExtensible, 32, AudioSubFormat::kPcm},
      {PA_SAMPLE_FLOAT32LE, kFormatTagFloat, 32, AudioSubFormat::kNone},
      {PA_SAMPLE_S16BE, 0, 16, AudioSubFormat::kNone},
      {PA_SAMPLE_ULAW, 0, 8, AudioSubFormat::kNone},
  };
  for (const Case& c : cases) {
    const AudioFormat f = audio_format_from_pulse(c.format, 44100, 2);
    EXPECT_EQ(f.format_tag, c.tag) << c.format;
    EXPECT_EQ(f.bits_per_sample, c.bits) << c.format;
    EXPECT_EQ(f.sub_format, c.sub) << c.format;
    // Two channels were asked for, so 24-bit samples give 24 * 2 / 8 = 6 bytes a frame.
    EXPECT_EQ(f.block_align, c.bits * 2 / 8) << c.format;
    // A zero tag must be refused and any other tag in the table accepted.
    EXPECT_EQ(check_audio_format(f).ok(), c.tag != 0) << c.format;
  }
}

TEST(AudioCaptureLoopTest, DeviceSamplesAreConvertedTo16Bits) {
  // 24 bits in a 32-bit container take the upper 16 bits; float stereo is
  // scaled to 32767.
  struct Case {
    AudioFormat format;
    std::vector<uint8_t> frame;
    std::vector<int16_t> expected;
  };
  // 0.5 * 32767 is 16383.5, which rounds to 16384; -1.0 gives -32767, not -32768.
  float f[2] = {0.5f, -1.0f};
  std::vector<uint8_t> float_frame(8);
  std::memcpy(float_frame.data(), f, 8);
  // Bytes are little-endian. 00 00 34 12 is 0x12340000, whose upper half is 0x1234; the packed
  // 24-bit 11 22 33 is 0x332211 and becomes 0x3322. Unsigned 8-bit 255 is 127 above the midpoint
  // of 128, and 127 * 256 is 32512.
  const Case cases[] = {
      {AudioFormat{48000, 2, 32, kFormatTagExtensible, 22, AudioSubFormat::kPcm, 8},
       {0x00, 0x00, 0x34, 0x12, 0x00, 0xff, 0xff, 0x80},
       {0x1234, static_cast<int16_t>(0x80ff)}},
      {AudioFormat{48000, 2, 32, kFormatTagFloat, 0, AudioSubFormat::kNone, 8}, float_frame, {16384, -32767}},
      {AudioFormat{48000, 1, 24, kFormatTagPcm, 0, AudioSubFormat::kNone, 3}, {0x11, 0x22, 0x33}, {0x3322}},
      {AudioFormat{48000, 1, 8, kFormatTagPcm, 0, AudioSubFormat::kNone, 1}, {255}, {32512}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto script = std::make_shared<Script>();
    script->format = c.format;
    ScriptedPacket p;
    p.frames = 1;
    p.bytes = c.frame;
    script->packets.push_back(p);
    Captured got = capture(dir, script);
    ASSERT_TRUE(got.result.ok()) << got.result.error().joined();
    // The stop pads the rest of the time that passed with silence.
    auto samples = wav_samples(got.result->path);
    // Must hold before the next step, which forms an iterator that far into the samples.
    ASSERT_GE(samples.size(), c.expected.size());
    // How much silence follows depends on how long the run took, so its length is left open and
    // only its value is checked.
    EXPECT_EQ(std::vector<int16_t>(samples.begin() + c.expected.size(), samples.end()),
              std::vector<int16_t>(samples.size() - c.expected.size(), 0));
    // With the padding cut off, what is left can be compared exactly with the converted frame.
    samples.resize(c.expected.size());
    EXPECT_EQ(samples, c.expected);
  }
}

// Calls the conversion directly, without a device or a file, for input the capture loop would be
// awkward to bring about.
TEST(AudioCaptureLoopTest, TheConversionTable) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint16_t bits;
    SampleKind kind;
    std::vector<int16_t> expected;
    const char* error;
  };
  // Copies the floats' memory as it is, giving the bytes a device would deliver.
  const auto floats = [](std::vector<float> v) {
    std::vector<uint8_t> b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
  };
  const auto doubles = [](std::vector<double> v) {
    std::vector<uint8_t> b(v.size() * 8);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Finite floats out of range are clamped, so 1.5 gives 32767 and -2.0 gives -32767, while NaN
  // and infinity become 0. 0.25 * 32767 is 8191.75 and rounds to 8192. Three bytes of 16-bit data
  // leave half a sample and are refused as incomplete; the 16-bit float and 40-bit rows hold whole
  // samples, so there it is the format that is refused. No bytes at all give no samples and no
  // error.
  const Case cases[] = {
      {{0, 128, 255}, 8, SampleKind::kInteger, {-32768, 0, 32512}, nullptr},
      {floats({1.5f, -1.0f, nan}), 32, SampleKind::kFloat, {32767, -32767, 0}, nullptr},
      {floats({-inf, 0.0f, -0.5f}), 32, SampleKind::kFloat, {0, 0, -16384}, nullptr},
      {doubles({0.25, -2.0}), 64, SampleKind::kFloat, {8192, -32767}, nullptr},
      {{0x34, 0x12, 0x00, 0x80}, 16, SampleKind::kInteger, {0x1234, -32768}, nullptr},
      {{0x01, 0x02, 0x03, 0xff, 0xff, 0xff}, 24, SampleKind::kInteger, {0x0302, -1}, nullptr},
      {{0x01, 0x02, 0x03, 0x04}, 32, SampleKind::kInteger, {0x0403}, nullptr},
      {{}, 16, SampleKind::kInteger, {}, nullptr},
      {{1, 2, 3}, 16, SampleKind::kInteger, {}, "音频数据不完整"},
      {{1}, 4, SampleKind::kInteger, {}, "音频数据不完整"},
      {{1, 2}, 16, SampleKind::kFloat, {}, "不支持的音频样本格式"},
      {{1, 2, 3, 4, 5}, 40, SampleKind::kInteger, {}, "不支持的音频样本格式"},
  };
  for (const Case& c : cases) {
    auto got = convert_samples(c.bytes, c.bits, c.kind);
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().joined();
      EXPECT_EQ(*got, c.expected);
    }
  }
}

TEST(AudioCaptureLoopTest, ASecondJumpOfThePositionIsFilledWithSilence) {
  TempDir dir;
  auto script = std::make_shared<Script>();
  const uint32_t rate = 8000;
  script->format = pcm16(rate, 1);
  // Two seconds of sound, a jump of one second, one more second.
  script->packets.push_back(tone_packet(rate, 1, 100, 1000));
  // Follows on without a gap. Positions start at 1000 here, and the file starts at the first
  // packet's position, so no 1000 frames of silence come before the sound.
  script->packets.push_back(tone_packet(rate, 1, 200, 1000 + rate));
  // Position 17000 was due and 25000 arrives, so the 8000 missing frames, one second, are written
  // as silence.
  script->packets.push_back(tone_packet(rate, 1, 300, 1000 + 3 * rate));
  Captured got = capture(dir, script);
  ASSERT_TRUE(got.result.ok()) << got.result.error().joined();
  EXPECT_EQ(got.result->stop_reason, "stopped");
  // Two seconds of sound, one of silence and one more of sound. The run takes far less than these
  // four seconds, so the stop adds no padding.
  EXPECT_EQ(got.result->frames, 4u * rate);
  EXPECT_EQ(got.result->duration_ms, 4000u);
  const auto s = wav_samples(got.result->path);
  ASSERT_EQ(s.size(), 4u * rate);
  // The samples on both sides of each edge are checked: 15999 and 16000 where the silence starts,
  // 23999 and 24000 where it ends.
  EXPECT_EQ(s[0], 100);
  EXPECT_EQ(s[2 * rate - 1], 200);
  EXPECT_EQ(s[2 * rate], 0);
  EXPECT_EQ(s[3 * rate - 1], 0);
  EXPECT_EQ(s[3 * rate], 300);
}

TEST(AudioCaptureLoopTest, JumpsAndFlags) {
  struct Case {
    const char* name;
    ScriptedPacket second;  // after one second of value 100 at position 0
    const char* error;
    uint64_t frames;  // in the file
    int16_t last;     // the file's last sample
  };
  const uint32_t rate = 48000;
  // Position 48000 is due after the first packet, so this is a gap of 240001 frames, one more than
  // five seconds.
  ScriptedPacket six_jump = tone_packet(10, 1, 300, rate + 5 * rate + 1);
  // A gap of exactly 240000 frames is still filled: 48000 + 240000 + 10 gives 288010 frames in the
  // file.
  ScriptedPacket five_jump = tone_packet(10, 1, 300, rate + 5 * rate);
  ScriptedPacket flagged_jump = tone_packet(10, 1, 300, rate + 6 * rate);
  // Under this flag the position isn't used, so even a six-second jump adds no silence and the 10
  // frames follow directly.
  flagged_jump.timestamp_error = true;
  ScriptedPacket silent = tone_packet(10, 1, 300, rate);
  // The flag outranks the data: zeros are written although the bytes hold 300.
  silent.silent = true;
  ScriptedPacket silent_null = silent;
  // A null pointer is fine with the silent flag, as the data isn't needed; the same packet without
  // the flag, below, is an error.
  silent_null.bytes.clear();
  ScriptedPacket null_data = tone_packet(10, 1, 300, rate);
  null_data.bytes.clear();
  // Position 5 lies inside the 48000 frames already written. The packet is still appended whole,
  // without going back or dropping frames.
  ScriptedPacket backwards = tone_packet(10, 1, 300, 5);
  const Case cases[] = {
      {"a jump over 5 s", six_jump, "音频设备时钟发生过大跳变", 0, 0},
      {"a jump of exactly 5 s", five_jump, nullptr, 6u * rate + 10, 300},
      {"a jump under the timestamp-error flag", flagged_jump, nullptr, rate + 10u, 300},
      {"silent flag over data", silent, nullptr, rate + 10u, 0},
      {"silent flag without data", silent_null, nullptr, rate + 10u, 0},
      {"no data pointer", null_data, "音频驱动返回空样本指针", 0, 0},
      {"a position behind the file", backwards, nullptr, rate + 10u, 300},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto script = std::make_shared<Script>();
    script->format = pcm16(rate, 1);
    // Five seconds is the longest buffer the capture accepts, so the one-second first packet fits
    // easily.
    script->buffer_frames = 5 * rate;
    script->packets.push_back(tone_packet(rate, 1, 100, 0));
    script->packets.push_back(c.second);
    Captured got = capture(dir, script);
    if (c.error) {
      ASSERT_FALSE(got.result.ok()) << c.name;
      EXPECT_EQ(got.result.error().message, c.error) << c.name;
      EXPECT_TRUE(got.files.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.result.ok()) << c.name << ": " << got.result.error().joined();
    EXPECT_EQ(got.result->frames, c.frames) << c.name;
    const auto s = wav_samples(got.result->path);
    // The length is exact because the first packet alone covers a full second, longer than the run
    // takes; padding would also turn the last sample into 0.
    ASSERT_EQ(s.size(), c.frames) << c.name;
    EXPECT_EQ(s.back(), c.last) << c.name;
    EXPECT_EQ(s.front(), 100) << c.name;
  }
}

TEST(AudioCaptureLoopTest, APacketTooLargeForTheBufferFails) {
  TempDir dir;
  auto script = std::make_shared<Script>();
  script->format = pcm16(8000, 1);
  script->buffer_frames = 100;
  // One frame more than the buffer the device reported; the capture must refuse it rather than
  // read it.
  script->packets.push_back(tone_packet(101, 1, 1, 0));
  Captured got = capture(dir, script);
  ASSERT_FALSE(got.result.ok());
  EXPECT_EQ(got.result.error().message, "音频驱动返回越界缓冲区");
  EXPECT_TRUE(got.files.empty());
}

TEST(AudioCaptureLoopTest, ABufferOutsideOneToFiveSecondsIsRefused) {
  // One value on either side of the range; at 8 kHz the upper one is 40001 frames.
  for (uint32_t frames : {0u, 5u * 8000 + 1}) {
    TempDir dir;
    auto script = std::make_shared<Script>();
    script->format = pcm16(8000, 1);
    script->buffer_frames = frames;
    if (frames == 0) {
      // The scripted device takes 0 as "one second"; refuse it through a
      // wrapper that really reports 0.
      CaptureSession session;
      AudioCaptureRig rig = scripted(script, session);
      // Copied before open is replaced, so the wrapper calls the scripted open and not itself.
      auto inner = rig.open;
      rig.open = [inner](AudioSource s, const std::atomic<bool>& c) -> Result<AudioDevice> {
        auto d = inner(s, c);
        // Changed only on success, so an error from the inner open would pass through as it is.
        if (d) d->buffer_frames = 0;
        return d;
      };
      auto got = run_audio_capture({dir.path(), 10s, AudioSource::kMicrophone}, session, rig);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, "音频驱动缓冲区无效");
      continue;
    }
    Captured got = capture(dir, script);
    ASSERT_FALSE(got.result.ok());
    EXPECT_EQ(got.result.error().message, "音频驱动缓冲区无效");
    EXPECT_TRUE(got.files.empty());
  }
}

// A device may deliver nothing while no sound plays; the file must still be as long as the time
// recorded.
TEST(AudioCaptureLoopTest, NoPacketsAtAllGiveSilenceOfTheLimit) {
  TempDir dir;
  auto script = std::make_shared<Script>();
  script->format = pcm16(8000, 2);
  // Without the scripted stop, only the one-second limit can end the run.
  script->stop_when_drained = false;
  Captured got = capture(dir, script, 1s);
  ASSERT_TRUE(got.result.ok()) << got.result.error().joined();
  EXPECT_EQ(got.result->stop_reason, "duration_limit");
  EXPECT_EQ(got.result->frames, 8000u);
  EXPECT_EQ(got.result->duration_ms, 1000u);
  const auto s = wav_samples(got.result->path);
  // 8000 frames of two channels are 16000 samples.
  EXPECT_EQ(s, std::vector<int16_t>(16000, 0));
}

TEST(AudioCaptureLoopTest, TheLimitCutsWhatTheDeviceDeliversLate) {
  // The device hands over 3 s of sound at once on a 1-s limit: the file
  // holds exactly 1 s.
  TempDir dir;
  auto script = std::make_shared<Script>();
  const uint32_t rate = 8000;
  script->format = pcm16(rate, 1);
  // Large enough for the whole packet, which would otherwise be refused as larger than the buffer.
  script->buffer_frames = 3 * rate;
  script->stop_when_drained = false;
  script->packets.push_back(tone_packet(3 * rate, 1, 7, 0));
  Captured got = capture(dir, script, 1s);
  ASSERT_TRUE(got.result.ok()) << got.result.error().joined();
  EXPECT_EQ(got.result->stop_reason, "duration_limit");
  // Of the 24000 frames delivered the first 8000 are kept, and the stop reason is still the limit.
  EXPECT_EQ(got.result->frames, rate);
  EXPECT_EQ(wav_samples(got.result->path), std::vector<int16_t>(rate, 7));
}

TEST(AudioCaptureLoopTest, TheSizeRuleEndsTheCaptureBeforeTheNextBufferCouldPassTheCap) {
  // Cap of 1000 frames (mono), buffer of 300: after 701 frames the next
  // buffer could pass the cap.
  struct Case {
    std::vector<uint32_t> packets;
    uint64_t frames;
    const char* reason;
  };
  // After 700 frames a full buffer of 300 still just fits into 1000, so the capture goes on until
  // the script stops it. After 701 it could reach 1001, so the capture ends there and the last
  // packet of 50 frames isn't written, although it would have fitted.
  const Case cases[] = {
      {{300, 300, 100}, 700, "stopped"},
      {{300, 300, 101, 50}, 701, "size_limit"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto script = std::make_shared<Script>();
    script->format = pcm16(8000, 1);
    script->buffer_frames = 300;
    uint64_t position = 0;
    for (uint32_t n : c.packets) {
      script->packets.push_back(tone_packet(n, 1, 9, position));
      // Positions run on without gaps, so no silence is added to the count.
      position += n;
    }
    // The cap is given in bytes: 1000 mono frames of 2 bytes are 2000.
    Captured got = capture(dir, script, 3600s, 2000);
    ASSERT_TRUE(got.result.ok()) << got.result.error().joined();
    EXPECT_EQ(got.result->stop_reason, c.reason);
    // A capture ended by the size rule is not padded.
    EXPECT_EQ(got.result->frames, c.frames);
    EXPECT_EQ(got.files.size(), 1u);
  }
}

TEST(AudioCaptureLoopTest, TailPaddingStopsAtTheCapAndKeepsTheFile) {
  TempDir dir;
  auto script = std::make_shared<Script>();
  script->format = pcm16(8000, 1);
  script->buffer_frames = 100;
  // The time limit ends the run, which leaves the padding up to one second as the step that meets
  // the cap.
  script->stop_when_drained = false;
  script->packets.push_back(tone_packet(100, 1, 5, 0));
  // 1 s at 8 kHz would be 8000 frames; the cap holds 3000.
  Captured got = capture(dir, script, 1s, 6000);
  ASSERT_TRUE(got.result.ok()) << got.result.error().joined();
  // The reason changes from the time limit to the size limit, because the padding could not be
  // finished. 6000 bytes hold 3000 frames: the 100 delivered and 2900 of silence.
  EXPECT_EQ(got.result->stop_reason, "size_limit");
  EXPECT_EQ(got.result->frames, 3000u);
  EXPECT_EQ(got.files, std::vector<std::string>{got.result->path.filename().string()});
  const auto s = wav_samples(got.result->path);
  ASSERT_EQ(s.size(), 3000u);
  // Frame 99 is the last one from the device and frame 100 the first of the padding.
  EXPECT_EQ(s[99], 5);
  EXPECT_EQ(s[100], 0);
}

TEST(AudioCaptureLoopTest, TheFirstSampleInstantComesFromTheDeviceTime) {
  struct Case {
    int64_t offset_100ns;  // of the second packet's time from now
    const char* error;
  };
  // In units of 100 ns: the first is half a second ago, the others 31 seconds before and after
  // now, just past the 30 seconds allowed either way.
  const Case cases[] = {{-5'000'000, nullptr},
                        {-310'000'000, "媒体时戳偏离系统时钟超过30秒"},
                        {310'000'000, "媒体时戳偏离系统时钟超过30秒"}};
  for (const Case& c : cases) {
    TempDir dir;
    auto script = std::make_shared<Script>();
    const uint32_t rate = 8000;
    script->format = pcm16(rate, 1);
    // The first packet has no time: the instant is found at the second,
    // less the 4000 frames (0.5 s) already written.
    script->packets.push_back(tone_packet(rate / 2, 1, 1, 0));
    ScriptedPacket second = tone_packet(rate / 2, 1, 1, rate / 2);
    // Read anew for each case right before the capture, so that the offset from the system clock
    // is still close to the intended one when the packet is handled.
    const int64_t device_time = media_clock_now_100ns() + c.offset_100ns;
    second.qpc = device_time;
    script->packets.push_back(second);
    Captured got = capture(dir, script);
    if (c.error) {
      ASSERT_FALSE(got.result.ok());
      EXPECT_EQ(got.result.error().message, c.error);
      EXPECT_TRUE(got.files.empty());
      continue;
    }
    ASSERT_TRUE(got.result.ok()) << got.result.error().joined();
    // The units of 100 ns become nanoseconds by the factor 100. The 4000 frames written before
    // this packet last 4000 / 8000 s, hence the 500 ms.
    const MonoInstant expected{std::chrono::nanoseconds(device_time * 100) - 500ms};
    EXPECT_LE(std::chrono::abs(got.result->first_sample - expected), 1us);
  }
}

TEST(AudioCaptureLoopTest, WithoutDeviceTimesTheFirstSampleIsTheRecordingInstant) {
  TempDir dir;
  auto script = std::make_shared<Script>();
  script->format = pcm16(8000, 1);
  ScriptedPacket flagged = tone_packet(10, 1, 1, 0);
  flagged.qpc = media_clock_now_100ns();
  // The packet does carry a time, but the flag marks it as unusable, so the capture must do as if
  // there were none.
  flagged.timestamp_error = true;
  script->packets.push_back(flagged);
  // Taken after the packet's time was read, so a capture that used the flagged time would give an
  // instant earlier than this and fail the lower bound.
  const auto before = std::chrono::steady_clock::now();
  Captured got = capture(dir, script);
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(got.result.ok());
  EXPECT_GE(got.result->first_sample, before);
  EXPECT_LE(got.result->first_sample, after);
}

TEST(AudioCaptureLoopTest, AFailedOpenLeavesNoFile) {
  TempDir dir;
  auto script = std::make_shared<Script>();
  // The error of a failed open must reach the caller with its message unchanged.
  script->open_error = UserError("没有可用的所选音频端点");
  Captured got = capture(dir, script);
  ASSERT_FALSE(got.result.ok());
  EXPECT_EQ(got.result.error().message, "没有可用的所选音频端点");
  EXPECT_TRUE(got.files.empty());
}

}  // namespace
}  // namespace tovi
