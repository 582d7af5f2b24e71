// The speech engine's audio front end: WAV files and standard input read
// into 16 kHz mono float samples (other rates resampled with a Kaiser-
// windowed sinc), the live standard-input reader that streaming consumes,
// the optional silence skipper, and the 128-bin log-mel spectrogram that
// the audio encoder reads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovi::asr {

constexpr int kSampleRate = 16000;
constexpr int kMelBins = 128;
constexpr int kHopLength = 160;

using Samples = std::vector<float>;

std::optional<Samples> qwen_load_wav(const std::string& path);
std::optional<Samples> parse_wav_buffer(const uint8_t* bytes, size_t size);
// All of standard input: a WAV, or raw s16le 16 kHz mono.
std::optional<Samples> qwen_read_pcm_stdin();
// `frames` samples at `rate` Hz resampled to 16 kHz (exposed for the
// reference tests and the benchmark).
std::optional<Samples> resample_to_16k(const float* input, int64_t frames, int rate);

// Shared between the reader thread and the streaming driver; every field
// but `reader` is guarded by `lock`.
struct LiveAudio {
  std::vector<float> samples;  // size() is the capacity
  int64_t start = 0;           // absolute index of samples[0]
  int64_t count = 0;
  bool finished = false;
  std::mutex lock;
  std::condition_variable more;
  std::thread reader;

  LiveAudio() = default;
  LiveAudio(const LiveAudio&) = delete;
  LiveAudio& operator=(const LiveAudio&) = delete;
  ~LiveAudio() {
    if (reader.joinable()) reader.join();
  }
};

std::unique_ptr<LiveAudio> qwen_live_audio_start_stdin();
// Waits for the reader thread to end and frees the record.
void qwen_live_audio_free(std::unique_ptr<LiveAudio> live);

// Drops long silent stretches (each keeps its first 600 ms); none on bad
// arguments, and the caller keeps its input.
std::optional<Samples> skip_silence(const float* samples, int count);

struct MelSpectrogram {
  std::vector<float> values;  // 128 rows (mel bins) × frames, row-major
  int frames = 0;
};
std::optional<MelSpectrogram> qwen_mel_spectrogram(const float* samples, int count);

}  // namespace tovi::asr
