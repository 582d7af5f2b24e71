/*
 * Turns speech input into mono float samples at 16 kHz, and such samples into log-mel features. A
 * WAV, from a file or from standard input read to its end, goes through parse_wav_buffer, which
 * mixes the channels and resamples where needed; raw input is taken as 16 kHz mono already. Live
 * input is held to that rate and a single channel: its first block is parsed at once, then a
 * thread appends the rest to a LiveAudio under its lock. Trimming silence and computing features
 * are separate steps on a finished buffer. Failures come back as an empty optional or a null
 * pointer.
 */
#include "helpers/tovi-qwen-asr/audio.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "helpers/tovi-qwen-asr/kernels.h"
#include "shared/formats/byte_reader.h"
#include "shared/formats/wav_chunks.h"

namespace tovi::asr {

namespace {

constexpr size_t kMaxWavBytes = 268435456;  // 256 MiB
// The rates a WAV may have. Below 8 kHz there is no speech to hear, and a
// rate of a few hertz would turn a small file into gigabytes of samples.
constexpr int kMinWavRate = 8000;
constexpr int kMaxWavRate = 384000;
// The most samples a resampling may give: twice the frames of the largest
// WAV read, which is what the lowest rate gives for it.
constexpr int64_t kMaxResampledSamples = static_cast<int64_t>(kMaxWavBytes);

std::string_view byte_view(const uint8_t* bytes, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(bytes), size);
}

// The s16le sample at `at` of bytes that hold it.
float s16_sample(std::string_view bytes, size_t at) {
  // Dividing by 32768 maps the 16-bit range to -1.0 up to just below 1.0: -32768 gives -1.0 and
  // 16384 gives 0.5.
  return static_cast<float>(static_cast<int16_t>(le16_at(bytes, at).value_or(0))) / 32768.0f;
}

// Format facts gathered by a chunk walk.
struct WavFacts {
  // The zeros double as "no fmt chunk read": format 0 fails the later test for format 1, so the
  // callers need no separate flag.
  int format = 0;
  int channels = 0;
  int rate = 0;
  int bits = 0;
};

void read_fmt(std::string_view body, WavFacts& f) {
  const auto format = read_wav_format(body);
  // An unreadable body leaves the facts as they were, so they are never half filled.
  if (!format) return;
  f.format = format->format;
  f.channels = format->channels;
  f.rate = static_cast<int>(format->rate);
  f.bits = format->bits;
}

// Reads everything from standard input.
std::string read_all_stdin() {
  std::string buffer(1 << 20, '\0');
  size_t used = 0;
  for (;;) {
    // Growing before the read keeps the requested length above zero; a zero-length read would
    // return 0 and pass for the end of the input.
    if (used == buffer.size()) buffer.resize(buffer.size() * 2);
    const ssize_t n = read(0, buffer.data() + used, buffer.size() - used);
    // A read interrupted by a signal is retried; any other error ends the input just as end of
    // file does, keeping what has arrived.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  buffer.resize(used);
  return buffer;
}

// The modified Bessel function of order zero, summed from its power series, where term k is
// (x²/4)^k / (k!)². The resampler passes at most 6, so q is at most 9 and the twentieth term is
// around 1e-18, too small to change the sum.
double bessel_i0(double x) {
  const double q = x * x / 4.0;
  double term = 1.0;
  double sum = 1.0;
  for (int k = 1; k <= 20; ++k) {
    term *= q / (static_cast<double>(k) * k);
    sum += term;
  }
  return sum;
}

// Appends s16le bytes as samples under the lock, growing the buffer by
// doubling from 32000; a block that cannot fit is dropped.
void live_append(LiveAudio& live, const uint8_t* bytes, size_t size) {
  // Half a sample is left out here: 64001 bytes give 32000 samples, and the caller carries the
  // last byte over.
  const size_t n = size / 2;
  {
    std::lock_guard<std::mutex> hold(live.lock);
    // `count` is the number of valid samples, while the vector's size serves as the capacity;
    // whatever lies past `count` is only zero fill.
    const size_t need = static_cast<size_t>(live.count) + n;
    if (need > live.samples.size()) {
      size_t capacity = live.samples.empty() ? 32000 : live.samples.size();
      while (capacity < need) capacity *= 2;
      try {
        live.samples.resize(capacity);
      } catch (const std::bad_alloc&) {
        live.more.notify_all();
        return;
      }
    }
    // Taken after the resize, which may move the buffer, and still under the lock.
    float* out = live.samples.data() + live.count;
    const std::string_view view = byte_view(bytes, size);
    for (size_t i = 0; i < n; ++i) out[i] = s16_sample(view, 2 * i);
    live.count += static_cast<int64_t>(n);
  }
  live.more.notify_all();
}

// Reads the rest of the stream: `remaining` bytes, or to the end when -1.
// A read may end inside a sample; its odd byte is kept for the next block
// so that the stream stays aligned to whole samples.
void live_reader(LiveAudio* live, int64_t remaining, std::string carry) {
  // One byte more than the largest read, for the odd byte carried in front of it.
  std::vector<uint8_t> block(64000 + 1);
  size_t held = carry.size();
  memcpy(block.data(), carry.data(), held);
  for (;;) {
    if (remaining == 0) break;
    size_t want = 64000;
    // Stops at the end of the data chunk, so that chunks following it are not heard as sound.
    if (remaining > 0 && remaining < static_cast<int64_t>(want)) want = static_cast<size_t>(remaining);
    const ssize_t n = read(0, block.data() + held, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (remaining > 0) remaining -= n;
    const size_t total = held + static_cast<size_t>(n);
    live_append(*live, block.data(), total);
    // With one byte held and 4 read, the total is 5: two samples are appended and the fifth byte
    // moves to the front. A byte still held when the stream ends is discarded.
    held = total % 2;
    if (held) block[0] = block[total - 1];
  }
  {
    // Set under the lock, so a thread that tests `finished` under it before waiting cannot miss
    // the notification.
    std::lock_guard<std::mutex> hold(live->lock);
    live->finished = true;
  }
  live->more.notify_all();
}

}  // namespace

// Windowed-sinc resampling: each output sample is a weighted mean of 32 input samples around its
// position in the input. The limit on frames also keeps frames × 16000 well within 64 bits. The
// output length is rounded down, and a result of no samples counts as failure.
std::optional<Samples> resample_to_16k(const float* input, int64_t frames, int rate) {
  if (rate < kMinWavRate || rate > kMaxWavRate || frames < 1 || frames > kMaxResampledSamples) return std::nullopt;
  const int64_t out_count = frames * kSampleRate / rate;
  if (out_count < 1 || out_count > kMaxResampledSamples) return std::nullopt;
  Samples out(static_cast<size_t>(out_count));
  const double r = static_cast<double>(kSampleRate) / rate;
  // The sinc's cutoff relative to the input rate. Going down from 48000 Hz it is 1/3, which damps
  // what 16 kHz cannot hold; going up it stays at 1.
  const double c = std::min(r, 1.0);
  const double beta = 6.0;
  const double i0_beta = bessel_i0(beta);
  for (int64_t j = 0; j < out_count; ++j) {
    const double p = static_cast<double>(j) / r;
    const int64_t centre = static_cast<int64_t>(p);
    double sum = 0.0;
    double total = 0.0;
    // From 8000 Hz, r is 2, so output 3 sits at input position 1.5: centre is 1 and k runs from
    // -14 to 17, 15.5 samples to either side.
    for (int64_t k = centre - 15; k <= centre + 16; ++k) {
      const double t = static_cast<double>(k) - p;
      const double x = M_PI * t * c;
      // sin(x)/x is 0/0 at the centre, where its limit is 1.
      const double sinc = std::fabs(t * c) < 1e-9 ? 1.0 : std::sin(x) / x;
      const double u = t / 16.0;
      // A Kaiser window, 1 at the centre and cut to 0 at 16 samples away; the range test also
      // keeps the square root's argument positive.
      const double w = (u > -1.0 && u < 1.0) ? bessel_i0(beta * std::sqrt(1.0 - u * u)) / i0_beta : 0.0;
      const double weight = w * sinc * c;
      total += weight;
      // Positions outside the input count as silence: their weight enters the total but adds
      // nothing to the sum, so the edges fade and are not scaled up.
      if (k >= 0 && k < frames) sum += weight * input[k];
    }
    out[static_cast<size_t>(j)] = static_cast<float>(total > 1e-9 ? sum / total : 0.0);
  }
  return out;
}

// Walks all chunks before judging them, so fmt may come before or after data, and the last of each
// kind counts. The 44-byte minimum makes the two signature comparisons stay inside the buffer.
std::optional<Samples> parse_wav_buffer(const uint8_t* bytes, size_t size) {
  if (size < 44 || memcmp(bytes, "RIFF", 4) != 0 || memcmp(bytes + 8, "WAVE", 4) != 0) {
    fprintf(stderr, "parse_wav_buffer: not a valid WAV file\n");
    return std::nullopt;
  }
  WavFacts f;
  std::string_view data;
  bool have_data = false;
  WavWalk walk{byte_view(bytes, size)};
  while (const auto chunk = walk.next()) {
    // A cut chunk ends the walk before its body is used; if it is the data chunk, have_data stays
    // false and the file is refused.
    if (chunk->cut) break;
    if (chunk->id == "fmt " && chunk->size >= 16) {
      read_fmt(chunk->body, f);
    } else if (chunk->id == "data") {
      if (chunk->size >= 0x80000000u) return std::nullopt;
      data = chunk->body;
      have_data = true;
    }
  }
  const size_t data_size = data.size();
  if (f.format != 1 || f.bits != 16 || !have_data || f.channels < 1 || f.channels > 32 || f.rate < kMinWavRate ||
      f.rate > kMaxWavRate || data_size == 0) {
    fprintf(stderr, "parse_wav_buffer: unsupported format (need 16-bit PCM, got fmt=%d bits=%d)\n", f.format, f.bits);
    return std::nullopt;
  }
  // Rounds down, so an incomplete last frame is ignored.
  const int64_t frames = static_cast<int64_t>(data_size / (2 * static_cast<size_t>(f.channels)));
  if (frames == 0) return std::nullopt;
  Samples mono(static_cast<size_t>(frames));
  for (int64_t i = 0; i < frames; ++i) {
    const size_t frame = static_cast<size_t>(i) * 2 * f.channels;
    // Summed in 32 bits, since channels would overflow 16; even 32 channels at full scale reach
    // only 1048576. Stereo 16384 and 0 average to 8192, which becomes 0.25.
    int32_t sum = 0;
    for (int ch = 0; ch < f.channels; ++ch) sum += static_cast<int16_t>(le16_at(data, frame + 2 * ch).value_or(0));
    mono[static_cast<size_t>(i)] = static_cast<float>(sum) / static_cast<float>(f.channels) / 32768.0f;
  }
  if (f.rate == kSampleRate) return mono;
  return resample_to_16k(mono.data(), frames, f.rate);
}

// The size is found by seeking, so the path must name something seekable. An empty, oversized or
// partly read file leaves `bytes` empty, and that one test covers them all.
std::optional<Samples> qwen_load_wav(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    fprintf(stderr, "qwen_load_wav: cannot open %s\n", path.c_str());
    return std::nullopt;
  }
  std::vector<uint8_t> bytes;
  long size = -1;
  if (fseek(file, 0, SEEK_END) == 0) size = ftell(file);
  if (size >= 1 && static_cast<size_t>(size) <= kMaxWavBytes && fseek(file, 0, SEEK_SET) == 0) {
    bytes.resize(static_cast<size_t>(size));
    if (fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) bytes.clear();
  }
  fclose(file);
  if (bytes.empty()) return std::nullopt;
  return parse_wav_buffer(bytes.data(), bytes.size());
}

std::optional<Samples> qwen_read_pcm_stdin() {
  const std::string input = read_all_stdin();
  // At least four bytes are needed for the RIFF comparison below.
  if (input.size() <= 3) {
    fprintf(stderr, "qwen_read_pcm_stdin: no data on stdin\n");
    return std::nullopt;
  }
  if (qwen_verbose >= 2) fprintf(stderr, "Read %zu bytes from stdin\n", input.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(input.data());
  if (memcmp(bytes, "RIFF", 4) == 0) {
    if (qwen_verbose >= 2) fprintf(stderr, "Detected WAV format on stdin\n");
    // Input starting with RIFF is judged as WAV alone; if the parser refuses it, it is not retried
    // as raw samples.
    return parse_wav_buffer(bytes, input.size());
  }
  if (qwen_verbose >= 2) fprintf(stderr, "Treating stdin as raw s16le 16kHz mono\n");
  Samples out(input.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = s16_sample(input, 2 * i);
  return out;
}

// Takes the header and the first samples from a single read of up to 4096 bytes, then leaves the
// rest of the stream to the reader thread. Since nothing is resampled or mixed here, a WAV must
// already be 16 kHz mono.
std::unique_ptr<LiveAudio> qwen_live_audio_start_stdin() {
  uint8_t head[4096];
  ssize_t got;
  do {
    got = read(0, head, sizeof(head));
  } while (got < 0 && errno == EINTR);
  if (got <= 3) {
    fprintf(stderr, "qwen_live_audio_start_stdin: no data on stdin\n");
    return nullptr;
  }
  const size_t n = static_cast<size_t>(got);
  const uint8_t* data = head;
  size_t data_bytes = n;
  int64_t remaining = -1;
  if (n > 43 && memcmp(head, "RIFF", 4) == 0 && memcmp(head + 8, "WAVE", 4) == 0) {
    WavFacts f;
    bool found = false;
    uint32_t declared = 0;
    WavWalk walk{byte_view(head, n)};
    while (const auto chunk = walk.next()) {
      // Tested before `cut`, because a live data chunk normally declares more than this first
      // block holds. The walk stops here, so fmt has to come before data.
      if (chunk->id == "data") {
        found = true;
        declared = chunk->size;
        // Skips the chunk's four-byte id and four-byte size.
        data = head + chunk->offset + 8;
        data_bytes = chunk->body.size();
        break;
      }
      if (chunk->cut) break;
      if (chunk->id == "fmt " && chunk->size >= 16) read_fmt(chunk->body, f);
    }
    if (f.format != 1 || f.bits != 16 || f.channels == 0) {
      fprintf(stderr, "qwen_live_audio_start_stdin: unsupported WAV format (need 16-bit PCM, got fmt=%d bits=%d)\n",
              f.format, f.bits);
      return nullptr;
    }
    if (f.rate != kSampleRate) {
      fprintf(stderr,
              "qwen_live_audio_start_stdin: WAV sample rate is %d Hz, but live streaming requires 16000 Hz.\n"
              "  Hint: pipe through ffmpeg first:\n"
              "    ... | ffmpeg -i pipe:0 -ar 16000 -ac 1 -f s16le pipe:1 | ./qwen_asr --stdin --stream\n",
              f.rate);
      return nullptr;
    }
    if (f.channels > 1) {
      fprintf(stderr,
              "qwen_live_audio_start_stdin: WAV has %d channels, but live streaming requires mono.\n"
              "  Hint: pipe through ffmpeg first:\n"
              "    ... | ffmpeg -i pipe:0 -ar 16000 -ac 1 -f s16le pipe:1 | ./qwen_asr --stdin --stream\n",
              f.channels);
      return nullptr;
    }
    if (!found) {
      fprintf(stderr, "qwen_live_audio_start_stdin: WAV data chunk not found in header\n");
      return nullptr;
    }
    if (qwen_verbose >= 2)
      fprintf(stderr, "Live stdin: WAV detected (%d Hz, %d-bit, %d ch, data=%d bytes)\n", f.rate, f.bits, f.channels,
              static_cast<int>(declared));
    // An unknown length is written as all ones: read to the end.
    remaining = static_cast<int32_t>(declared) < 0 ? -1 : static_cast<int64_t>(declared) - data_bytes;
  } else if (qwen_verbose >= 2) {
    fprintf(stderr, "Live stdin: treating as raw s16le 16kHz mono\n");
  }
  auto live = std::make_unique<LiveAudio>();
  live->samples.resize(32000);
  // Appended before the thread starts, so the first block precedes all that the thread reads.
  live_append(*live, data, data_bytes);
  std::string carry;
  // The odd last byte is the low half of a sample whose high half is still to be read; the thread
  // puts it in front of its first block.
  if (data_bytes % 2) carry.assign(1, static_cast<char>(data[data_bytes - 1]));
  try {
    // The thread gets a plain pointer, so the LiveAudio must outlive it; `carry` is copied into
    // the thread.
    live->reader = std::thread(live_reader, live.get(), remaining, carry);
  } catch (const std::system_error&) {
    fprintf(stderr, "qwen_live_audio_start_stdin: failed to create reader thread\n");
    return nullptr;
  }
  return live;
}

void qwen_live_audio_free(std::unique_ptr<LiveAudio> live) { live.reset(); }

// Shortens long pauses in four passes: a smoothed level per frame, a threshold drawn from the
// recording itself, a clean-up of the voiced marks, then the copy. Input that is silent throughout
// still yields its first 60 frames, not an empty result.
std::optional<Samples> skip_silence(const float* samples, int count) {
  if (samples == nullptr || count <= 0) return std::nullopt;
  // Rounded up, so the last frame may be short; its level is divided by its real length.
  const int frames = (count + kHopLength - 1) / kHopLength;
  std::vector<float> smoothed(static_cast<size_t>(frames));
  float s = 0.0f;
  for (int f = 0; f < frames; ++f) {
    const int begin = f * kHopLength;
    const int end = std::min(count, begin + kHopLength);
    double sum = 0.0;
    for (int i = begin; i < end; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    const float rms = static_cast<float>(std::sqrt(sum / (end - begin)));
    // The first frame seeds the running average, which would otherwise climb from zero and make
    // the opening look silent.
    s = f == 0 ? rms : 0.2f * rms + 0.8f * s;
    smoothed[static_cast<size_t>(f)] = s;
  }
  std::vector<float> sorted = smoothed;
  std::sort(sorted.begin(), sorted.end());
  // The lower quartile stands for the background level. A quartile of 0.01 gives a threshold of
  // 0.018; the lower bound keeps faint noise in a near-silent recording from counting as voice,
  // and the upper one caps it where even the quartile is loud: 0.1 would give 0.18 and becomes
  // 0.025.
  const float threshold =
      std::clamp(sorted[static_cast<size_t>(static_cast<double>(frames - 1) * 0.25)] * 1.8f, 0.002f, 0.025f);
  std::vector<char> voiced(static_cast<size_t>(frames));
  for (int f = 0; f < frames; ++f) voiced[static_cast<size_t>(f)] = smoothed[static_cast<size_t>(f)] > threshold;
  // Runs of fewer than 5 voiced frames are noise.
  for (int f = 0; f < frames;) {
    if (!voiced[static_cast<size_t>(f)]) {
      ++f;
      continue;
    }
    int end = f;
    while (end < frames && voiced[static_cast<size_t>(end)]) ++end;
    if (end - f < 5) std::fill(voiced.begin() + f, voiced.begin() + end, 0);
    f = end;
  }
  std::vector<char> keep(static_cast<size_t>(frames));
  for (int f = 0; f < frames; ++f) {
    if (!voiced[static_cast<size_t>(f)]) continue;
    // Widens each run by three frames on both sides to spare soft starts and endings: voiced 10 to
    // 14 keeps 7 to 17. It writes to a second array, since marks added to `voiced` would
    // themselves be widened.
    for (int g = std::max(0, f - 3); g <= std::min(frames - 1, f + 3); ++g) keep[static_cast<size_t>(g)] = 1;
  }
  Samples out;
  out.reserve(static_cast<size_t>(count));
  // Counts the current run of unkept frames. The first 60 are still copied, so a pause of 100
  // frames loses its last 40.
  int silent = 0;
  for (int f = 0; f < frames; ++f) {
    if (keep[static_cast<size_t>(f)]) {
      silent = 0;
    } else if (++silent > 60) {
      continue;
    }
    const int begin = f * kHopLength;
    out.insert(out.end(), samples + begin, samples + std::min(count, begin + kHopLength));
  }
  return out;
}

// Computes one column per whole hop; a remainder shorter than a hop gets no column of its own. The
// result is stored band by band, so band m at time t is at m × frames + t.
std::optional<MelSpectrogram> qwen_mel_spectrogram(const float* samples, int count) {
  const int frames = count / kHopLength;
  if (frames <= 0) {
    fprintf(stderr, "qwen_mel_spectrogram: audio too short (%d samples)\n", count);
    return std::nullopt;
  }
  constexpr int kFft = 400;
  constexpr int kPad = 200;
  constexpr int kBins = kFft / 2 + 1;  // 201
  // Reflection padding without repeating the edge sample.
  std::vector<double> padded(static_cast<size_t>(count) + 2 * kPad);
  // Gives zero outside the input, which happens when the audio is too short to fill the mirrored
  // padding.
  auto at = [&](int64_t i) { return i >= 0 && i < count ? static_cast<double>(samples[i]) : 0.0; };
  for (int i = 0; i < kPad; ++i) {
    // The left side runs from samples[200] down to samples[1] and the right side starts at
    // samples[count - 2]. With this padding, frame t is centred on sample t × kHopLength.
    padded[static_cast<size_t>(i)] = at(kPad - i);
    padded[static_cast<size_t>(kPad + count + i)] = at(static_cast<int64_t>(count) - 2 - i);
  }
  for (int i = 0; i < count; ++i) padded[static_cast<size_t>(kPad + i)] = samples[i];

  // Tables laid out point-major so that one input point updates all bins.
  std::vector<double> window(kFft), cos_table(static_cast<size_t>(kFft) * kBins), sin_table(cos_table.size());
  for (int i = 0; i < kFft; ++i) {
    // Divided by kFft, not kFft - 1: the periodic Hann window, whose closing zero would belong to
    // the next period.
    window[static_cast<size_t>(i)] = 0.5 * (1.0 - std::cos(2.0 * M_PI * i / kFft));
    for (int k = 0; k < kBins; ++k) {
      const double angle = 2.0 * M_PI * k * i / kFft;
      cos_table[static_cast<size_t>(i) * kBins + k] = std::cos(angle);
      sin_table[static_cast<size_t>(i) * kBins + k] = std::sin(angle);
    }
  }

  // Slaney mel filter bank with area normalisation.
  auto hz_to_mel = [](double f) {
    // Linear below 1000 Hz and logarithmic above; the branches meet at 15, and 500 Hz gives 7.5.
    // The next function is its exact inverse and must change with it.
    return f < 1000.0 ? f / (200.0 / 3.0) : 15.0 + std::log(f / 1000.0) * 27.0 / std::log(6.4);
  };
  auto mel_to_hz = [](double m) {
    return m < 15.0 ? m * 200.0 / 3.0 : 1000.0 * std::exp(std::log(6.4) / 27.0 * (m - 15.0));
  };
  double hz[kMelBins + 2];
  const double top = hz_to_mel(8000.0);
  // Edges equally spaced in mel. Band m rises from edge m to m + 1 and falls to m + 2, hence two
  // edges more than bands.
  for (int j = 0; j < kMelBins + 2; ++j) hz[j] = mel_to_hz(j * top / (kMelBins + 1));
  double diff[kMelBins + 1];
  for (int j = 0; j < kMelBins + 1; ++j) {
    diff[j] = hz[j + 1] - hz[j];
    if (diff[j] == 0.0) diff[j] = 1e-6;
  }
  std::vector<double> filters(static_cast<size_t>(kMelBins) * kBins);
  for (int m = 0; m < kMelBins; ++m) {
    for (int k = 0; k < kBins; ++k) {
      // Bin spacing: 16000 Hz / 400 points, so the last bin, 200, lies at 8000 Hz.
      const double f = 40.0 * k;
      const double rise = (f - hz[m]) / diff[m];
      const double fall = (hz[m + 2] - f) / diff[m + 1];
      // The smaller slope forms the triangle, and 0 cuts it off outside the band. Its peak of 2 /
      // width gives each band an area of 1, so wide bands do not outweigh narrow ones.
      filters[static_cast<size_t>(m) * kBins + k] = std::max(0.0, std::min(rise, fall)) * 2.0 / (hz[m + 2] - hz[m]);
    }
  }

  MelSpectrogram mel;
  mel.frames = frames;
  mel.values.resize(static_cast<size_t>(kMelBins) * frames);
  double largest = -1e30;
  std::vector<double> re(kBins), im(kBins), power(kBins);
  for (int t = 0; t < frames; ++t) {
    std::fill(re.begin(), re.end(), 0.0);
    std::fill(im.begin(), im.end(), 0.0);
    // The last frame stays in bounds: frames × kHopLength is at most count, and the padding adds
    // the 400 points one window needs.
    const double* frame = padded.data() + static_cast<size_t>(t) * kHopLength;
    for (int i = 0; i < kFft; ++i) {
      const double x = frame[i] * window[static_cast<size_t>(i)];
      const double* c = cos_table.data() + static_cast<size_t>(i) * kBins;
      const double* s = sin_table.data() + static_cast<size_t>(i) * kBins;
      for (int k = 0; k < kBins; ++k) {
        re[static_cast<size_t>(k)] += x * c[k];
        im[static_cast<size_t>(k)] += x * s[k];
      }
    }
    for (int k = 0; k < kBins; ++k)
      power[static_cast<size_t>(k)] = re[static_cast<size_t>(k)] * re[static_cast<size_t>(k)] +
                                      im[static_cast<size_t>(k)] * im[static_cast<size_t>(k)];
    for (int m = 0; m < kMelBins; ++m) {
      const double* filter = filters.data() + static_cast<size_t>(m) * kBins;
      double energy = 0.0;
      for (int k = 0; k < kBins; ++k) energy += filter[k] * power[static_cast<size_t>(k)];
      // The lower limit avoids the logarithm of zero; pure silence gives -10.
      const double value = std::log10(std::max(1e-10, energy));
      largest = std::max(largest, value);
      mel.values[static_cast<size_t>(m) * frames + t] = static_cast<float>(value);
    }
  }
  // Needs the largest value of the whole input, so scaling waits until all frames are done. With a
  // largest value of 0, the floor is -8 and the results span -1 to 1; the same sound can therefore
  // scale differently beside louder audio.
  const float floor = static_cast<float>(largest - 8.0);
  for (float& v : mel.values) v = (std::max(v, floor) + 4.0f) / 4.0f;
  return mel;
}

}  // namespace tovi::asr
