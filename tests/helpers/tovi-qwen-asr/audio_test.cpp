// The engine's audio front end on WAVs made by ffmpeg, sox and espeak-ng
// and on WAVs crafted here: reading and refusing, the resampler, the
// log-mel spectrogram and the silence skipper against a reference written
// from their formulas in numpy (audio_reference.py), and standard input,
// whole and live, fed through a pipe in uneven pieces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "helpers/tovi-qwen-asr/audio.h"
#include "helpers/tovi-qwen-asr/kernels.h"
#include "tests/support/speech_checkpoint.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

namespace fs = std::filesystem;
using namespace tovi::asr;

const std::string kReference = std::string(TOVI_SOURCE_DIR) + "/tests/helpers/tovi-qwen-asr/audio_reference.py";

void run_ok(const std::vector<std::string>& argv) {
  const ProcessResult r = run_process(argv);
  ASSERT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
}

std::vector<float> read_floats(const fs::path& path) {
  const std::string bytes = read_file(path);
  std::vector<float> out(bytes.size() / 4);
  memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

void write_floats(const fs::path& path, const std::vector<float>& values) {
  write_file(path, std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4));
}

// The reference's answer for `mode` on a WAV or float file.
std::vector<float> reference(const std::string& mode, const fs::path& input, const fs::path& dir) {
  const fs::path out = dir / ("ref-" + mode + ".f32");
  const ProcessResult r = run_process({"/usr/bin/python3", kReference, mode, input.string(), out.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return read_floats(out);
}

struct Read {
  std::optional<Samples> samples;
  std::string err;
};

Read parse(const std::string& bytes) {
  testing::internal::CaptureStderr();
  Read r;
  r.samples = parse_wav_buffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

Read load(const fs::path& path) {
  testing::internal::CaptureStderr();
  Read r;
  r.samples = qwen_load_wav(path.string());
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

void expect_near(const std::vector<float>& got, const std::vector<float>& want, float tolerance,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tolerance) << what << " at " << i;
}

TEST(QwenAudioTest, FfmpegWavsReadAndResampleLikeTheReference) {
  TempDir dir;
  struct Case {
    const char* what;
    std::vector<std::string> input;  // ffmpeg arguments after the source
    size_t samples;                  // 0: refused
    std::string err;
  };
  const std::string sine = "sine=frequency=440:sample_rate=44100:duration=1";
  const std::string unsupported = "parse_wav_buffer: unsupported format (need 16-bit PCM, got fmt=";
  const Case cases[] = {
      {"44.1 kHz stereo", {"-ac", "2", "-ar", "44100"}, 16000, ""},
      {"16 kHz mono", {"-ac", "1", "-ar", "16000"}, 16000, ""},
      {"8 kHz mono", {"-ac", "1", "-ar", "8000"}, 16000, ""},
      {"48 kHz mono", {"-ac", "1", "-ar", "48000"}, 16000, ""},
      {"8-bit", {"-ac", "1", "-ar", "16000", "-c:a", "pcm_u8"}, 0, unsupported + "1 bits=8)\n"},
      // ffmpeg writes floats with the extensible format code.
      {"float", {"-ac", "1", "-ar", "16000", "-c:a", "pcm_f32le"}, 0, unsupported + "65534 bits=32)\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path wav = dir / ("in" + std::to_string(n++) + ".wav");
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", sine};
    argv.insert(argv.end(), c.input.begin(), c.input.end());
    argv.push_back(wav.string());
    run_ok(argv);
    const Read r = load(wav);
    EXPECT_EQ(r.err, c.err) << c.what;
    if (c.samples == 0) {
      EXPECT_FALSE(r.samples) << c.what;
      continue;
    }
    ASSERT_TRUE(r.samples) << c.what;
    EXPECT_EQ(r.samples->size(), c.samples) << c.what;
    expect_near(*r.samples, reference("wav", wav, dir.path()), 2e-6f, c.what);
  }
}

TEST(QwenAudioTest, CraftedWavsChunkWalkAndRefusals) {
  TempDir dir;
  const std::vector<int16_t> values = {0, 16384, -32768, 32767, -1};
  const std::string data = pcm(values);
  const std::string fmt16 = wav_header(1, 1, 16000, 16, 10).substr(12, 24);  // "fmt " chunk
  const std::string fmt8 = wav_header(1, 1, 16000, 8, 10).substr(12, 24);
  auto riff = [](const std::string& body) { return "RIFF" + le(4 + body.size(), 4) + "WAVE" + body; };
  const std::string unsupported16 = "parse_wav_buffer: unsupported format (need 16-bit PCM, got fmt=1 bits=16)\n";
  struct Case {
    const char* what;
    std::string bytes;
    bool reads;
    std::string err;
  };
  const Case cases[] = {
      {"plain", wav_header(1, 1, 16000, 16, 10) + data, true, ""},
      // An odd-sized chunk is followed by its pad byte; a later fmt wins.
      {"odd chunk and a second fmt",
       riff(fmt8 + "LIST" + le(3, 4) + "abc" + std::string(1, '\0') + fmt16 + "data" + le(10, 4) + data), true, ""},
      {"data longer than the file", wav_header(1, 1, 16000, 16, 12) + data, false, unsupported16},
      {"empty data", riff(fmt16 + "data" + le(0, 4) + std::string(8, '\0')), false, unsupported16},
      {"no fmt", riff("data" + le(10, 4) + data + std::string(30, '\0')), false,
       "parse_wav_buffer: unsupported format (need 16-bit PCM, got fmt=0 bits=0)\n"},
      {"one byte of data", riff(fmt16 + "data" + le(1, 4) + "x" + std::string(20, '\0')), false, ""},
      {"43 bytes", (wav_header(1, 1, 16000, 16, 10) + data).substr(0, 43), false,
       "parse_wav_buffer: not a valid WAV file\n"},
      {"not RIFF", "RIFX" + (wav_header(1, 1, 16000, 16, 10) + data).substr(4), false,
       "parse_wav_buffer: not a valid WAV file\n"},
      {"plain float", wav_header(3, 1, 16000, 32, 20) + data + data, false,
       "parse_wav_buffer: unsupported format (need 16-bit PCM, got fmt=3 bits=32)\n"},
      {"33 channels", wav_header(1, 33, 16000, 16, 66) + std::string(66, '\0'), false, unsupported16},
      {"rate 384001", wav_header(1, 1, 384001, 16, 10) + data, false, unsupported16},
      // A rate of a few hertz would ask the resampler for gigabytes.
      {"rate 1", wav_header(1, 1, 1, 16, 10) + data, false, unsupported16},
      {"rate 7999", wav_header(1, 1, 7999, 16, 10) + data, false, unsupported16},
  };
  for (const Case& c : cases) {
    const Read r = parse(c.bytes);
    EXPECT_EQ(r.samples.has_value(), c.reads) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    if (r.samples) {
      ASSERT_EQ(r.samples->size(), values.size()) << c.what;
      for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ((*r.samples)[i], values[i] / 32768.0f) << c.what;
    }
  }
  // Stereo is the mean of both channels.
  const Read stereo = parse(wav_header(1, 2, 16000, 16, 8) + pcm({100, 300, -7, -8}));
  ASSERT_TRUE(stereo.samples);
  EXPECT_EQ(*stereo.samples, (std::vector<float>{200 / 32768.0f, -7.5f / 32768.0f}));
  // Files: missing, empty, a non-ASCII name.
  EXPECT_EQ(load(dir / "absent.wav").err, "qwen_load_wav: cannot open " + (dir / "absent.wav").string() + "\n");
  write_file(dir / "empty.wav", "");
  const Read empty = load(dir / "empty.wav");
  EXPECT_FALSE(empty.samples);
  EXPECT_EQ(empty.err, "");
  write_file(dir / "录音 ä.wav", wav_header(1, 1, 16000, 16, 10) + data);
  EXPECT_TRUE(load(dir / "录音 ä.wav").samples);
}

// The resampler itself refuses rates that no WAV may have, before it
// makes its output: a 200 KB file at 1 Hz would otherwise ask for 6.4 GB.
TEST(QwenAudioTest, ResamplerRefusesRatesOutsideTheWavRange) {
  const std::vector<float> input(100000, 0.25f);
  for (const int rate : {-16000, 0, 1, 100, 7999, 384001}) {
    EXPECT_FALSE(resample_to_16k(input.data(), int64_t(input.size()), rate)) << rate;
  }
  const auto low = resample_to_16k(input.data(), 10, 8000);
  ASSERT_TRUE(low);
  EXPECT_EQ(low->size(), 20u);
  const auto high = resample_to_16k(input.data(), int64_t(input.size()), 384000);
  ASSERT_TRUE(high);
  EXPECT_EQ(high->size(), 100000u * 16000 / 384000);
}

TEST(QwenAudioTest, MelSpectrogramMatchesTheReference) {
  TempDir dir;
  // One second of speech resampled from espeak-ng's rate, and 160 samples.
  const fs::path speech = dir / "speech.wav";
  run_ok({"/usr/bin/espeak-ng", "-w", speech.string(), "the quick brown fox jumps over the lazy dog"});
  const Read r = load(speech);
  ASSERT_TRUE(r.samples);
  ASSERT_GT(r.samples->size(), 16000u);
  for (size_t count : {size_t{16000}, size_t{160}, size_t{16161}}) {
    const std::vector<float> x(r.samples->begin() + 4000, r.samples->begin() + 4000 + static_cast<long>(count));
    const auto mel = qwen_mel_spectrogram(x.data(), static_cast<int>(count));
    ASSERT_TRUE(mel);
    EXPECT_EQ(mel->frames, static_cast<int>(count / 160));
    write_floats(dir / "x.f32", x);
    expect_near(mel->values, reference("mel", dir / "x.f32", dir.path()), 2e-5f, std::to_string(count));
  }
  testing::internal::CaptureStderr();
  const std::vector<float> short_input(159, 0.1f);
  EXPECT_FALSE(qwen_mel_spectrogram(short_input.data(), 159));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "qwen_mel_spectrogram: audio too short (159 samples)\n");
}

TEST(QwenAudioTest, SilenceSkipperKeepsSpeechAndTheStartOfEachPause) {
  TempDir dir;
  const fs::path speech = dir / "speech.wav", speech16 = dir / "speech16.wav", silence = dir / "silence.wav",
                 joined = dir / "joined.wav";
  run_ok({"/usr/bin/espeak-ng", "-w", speech.string(), "hello there, this is a test of silence skipping"});
  run_ok({"/usr/bin/sox", speech.string(), "-r", "16000", speech16.string()});
  run_ok({"/usr/bin/sox", "-n", "-r", "16000", "-c", "1", "-b", "16", silence.string(), "trim", "0", "3"});
  run_ok({"/usr/bin/sox", silence.string(), speech16.string(), silence.string(), speech16.string(), joined.string()});
  const Read r = load(joined);
  ASSERT_TRUE(r.samples);
  const auto kept = skip_silence(r.samples->data(), static_cast<int>(r.samples->size()));
  ASSERT_TRUE(kept);
  write_floats(dir / "joined.f32", *r.samples);
  EXPECT_EQ(*kept, reference("silence", dir / "joined.f32", dir.path()));
  // The 3 s pauses are cut to about 0.6 s; most of the speech stays.
  const size_t speech_samples = (r.samples->size() - 2 * 48000) / 2;
  EXPECT_LT(kept->size(), r.samples->size() - 2 * 30000);
  EXPECT_GT(kept->size(), speech_samples);

  // All silence keeps its first 60 frames, or everything when shorter.
  for (auto [seconds, want] : {std::pair{"5", size_t{9600}}, std::pair{"0.3", size_t{4800}}}) {
    run_ok({"/usr/bin/sox", "-n", "-r", "16000", "-c", "1", "-b", "16", silence.string(), "trim", "0", seconds});
    const Read quiet = load(silence);
    ASSERT_TRUE(quiet.samples);
    const auto out = skip_silence(quiet.samples->data(), static_cast<int>(quiet.samples->size()));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), want) << seconds;
  }
  EXPECT_FALSE(skip_silence(nullptr, 10));
  const float one = 0.5f;
  EXPECT_FALSE(skip_silence(&one, 0));
}

// Standard input replaced by a pipe that a thread fills piece by piece.
struct StdinPipe {
  int saved = -1;
  std::thread writer;
  explicit StdinPipe(std::vector<std::string> pieces) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    saved = dup(0);
    dup2(p[0], 0);
    close(p[0]);
    writer = std::thread([fd = p[1], pieces = std::move(pieces)] {
      for (const std::string& piece : pieces) {
        size_t done = 0;
        while (done < piece.size()) {
          const ssize_t n = write(fd, piece.data() + done, piece.size() - done);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        // Give the reader a chance to see each piece on its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      close(fd);
    });
  }
  ~StdinPipe() {
    writer.join();
    dup2(saved, 0);
    close(saved);
  }
};

std::vector<int16_t> ramp(size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>((i * 7919) % 65536 - 32768);
  return v;
}

std::vector<float> scaled(const std::vector<int16_t>& v) {
  std::vector<float> out;
  for (int16_t x : v) out.push_back(x / 32768.0f);
  return out;
}

// Splits bytes into pieces of the given sizes, cycling through them.
std::vector<std::string> pieces_of(const std::string& bytes, const std::vector<size_t>& sizes) {
  std::vector<std::string> out;
  for (size_t at = 0, i = 0; at < bytes.size(); ++i) {
    const size_t n = std::min(sizes[i % sizes.size()], bytes.size() - at);
    out.push_back(bytes.substr(at, n));
    at += n;
  }
  return out;
}

TEST(QwenAudioTest, WholeStandardInputAsRawOrWav) {
  const std::vector<int16_t> values = ramp(3000);
  {
    StdinPipe in(pieces_of(pcm(values) + "z", {1, 333, 4097}));
    const auto samples = qwen_read_pcm_stdin();
    ASSERT_TRUE(samples);
    EXPECT_EQ(*samples, scaled(values));  // the odd last byte is dropped
  }
  {
    StdinPipe in(pieces_of(wav_header(1, 1, 16000, 16, 6000) + pcm(values), {5, 1000}));
    const auto samples = qwen_read_pcm_stdin();
    ASSERT_TRUE(samples);
    EXPECT_EQ(*samples, scaled(values));
  }
  StdinPipe in({"abc"});
  testing::internal::CaptureStderr();
  EXPECT_FALSE(qwen_read_pcm_stdin());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "qwen_read_pcm_stdin: no data on stdin\n");
}

// Everything the live reader buffers until its input ends.
std::vector<float> drain(std::unique_ptr<LiveAudio> live) {
  std::vector<float> all;
  {
    std::unique_lock<std::mutex> hold(live->lock);
    live->more.wait(hold, [&] { return live->finished; });
    all.assign(live->samples.begin(), live->samples.begin() + live->count);
    EXPECT_EQ(live->start, 0);
  }
  qwen_live_audio_free(std::move(live));
  return all;
}

TEST(QwenAudioTest, LiveReaderTakesUnevenPiecesWhole) {
  const std::vector<int16_t> values = ramp(40001);
  const std::string data = pcm(values);
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<float> want;
  };
  // The WAV header arrives with one odd byte of data; then odd-sized pieces.
  const std::string header = wav_header(1, 1, 16000, 16, static_cast<uint32_t>(data.size()));
  std::vector<std::string> wav = {header + data.substr(0, 1)};
  for (const std::string& p : pieces_of(data.substr(1), {3, 1, 7, 4096, 64001, 999})) wav.push_back(p);
  // Unknown length (all ones): read to the end.
  std::vector<std::string> open_ended = wav;
  open_ended[0] = wav_header(1, 1, 16000, 16, 0xFFFFFFFFu) + data.substr(0, 1);
  // A declared length shorter than what follows: the rest is not read.
  std::vector<std::string> shorter = {wav_header(1, 1, 16000, 16, 2001) + data.substr(0, 999), data.substr(999, 3001)};
  const std::vector<float> all = scaled(values);
  const Case cases[] = {
      {"wav", wav, all},
      {"open-ended wav", open_ended, all},
      {"declared shorter", shorter, std::vector<float>(all.begin(), all.begin() + 1000)},
      {"raw with an odd last byte", pieces_of(data + "q", {5, 2, 64000, 11}), all},
  };
  for (const Case& c : cases) {
    StdinPipe in(c.pieces);
    auto live = qwen_live_audio_start_stdin();
    ASSERT_TRUE(live) << c.what;
    EXPECT_EQ(drain(std::move(live)), c.want) << c.what;
  }
}

TEST(QwenAudioTest, LiveReaderRefusesWhatItCannotStream) {
  const std::string hint =
      "  Hint: pipe through ffmpeg first:\n"
      "    ... | ffmpeg -i pipe:0 -ar 16000 -ac 1 -f s16le pipe:1 | ./qwen_asr --stdin --stream\n";
  const std::string samples = pcm(ramp(100));
  struct Case {
    const char* what;
    std::string bytes;
    std::string err;
  };
  const Case cases[] = {
      {"44.1 kHz", wav_header(1, 1, 44100, 16, 200) + samples,
       "qwen_live_audio_start_stdin: WAV sample rate is 44100 Hz, but live streaming requires 16000 Hz.\n" + hint},
      {"stereo", wav_header(1, 2, 16000, 16, 200) + samples,
       "qwen_live_audio_start_stdin: WAV has 2 channels, but live streaming requires mono.\n" + hint},
      {"8-bit", wav_header(1, 1, 16000, 8, 200) + samples,
       "qwen_live_audio_start_stdin: unsupported WAV format (need 16-bit PCM, got fmt=1 bits=8)\n"},
      {"no data chunk in the first read",
       wav_header(1, 1, 16000, 16, 200).substr(0, 36) + "LIST" + le(20000, 4) + samples,
       "qwen_live_audio_start_stdin: WAV data chunk not found in header\n"},
      {"three bytes", "RIF", "qwen_live_audio_start_stdin: no data on stdin\n"},
  };
  for (const Case& c : cases) {
    StdinPipe in({c.bytes});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(qwen_live_audio_start_stdin()) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.what;
    // Let the writer finish: read what the engine left.
    char sink[4096];
    while (read(0, sink, sizeof(sink)) > 0) {
    }
  }
}

}  // namespace
}  // namespace tovi::test
