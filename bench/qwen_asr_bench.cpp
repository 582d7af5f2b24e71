// The speech engine's foundations at the real model's sizes: BF16
// matrix-vector throughput (GB/s of weights read) at the 0.6B decoder's
// shapes on 1, 2 and 8 threads, since the one-token decode step is bound by
// memory; matmul GFLOP/s at prefill and encoder shapes on both kernels and
// 1, 2 and 8 threads; the log-mel time for
// 20 s of audio; and qwen_load's time and resident memory on a full-size
// 0.6B file of random BF16 weights (about 1.9 GB, written once into the
// folder given, or a temporary one).
//
//   qwen_asr_bench [model folder to write or reuse]
//
// QWEN_BENCH_THREADS (say "2,8") limits the engine figures to those thread
// counts; QWEN_BENCH_CACHES ("unset" or "2048") to one BF16 cache setting.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "helpers/tovi-qwen-asr/audio.h"
#include "helpers/tovi-qwen-asr/decoder.h"
#include "helpers/tovi-qwen-asr/kernels.h"
#include "helpers/tovi-qwen-asr/model.h"
#include "helpers/tovi-qwen-asr/transcribe.h"
#include "tests/support/speech_checkpoint.h"

namespace {

namespace fs = std::filesystem;
using namespace tovi::asr;
using tovi::bench::fail;
using tovi::bench::ms_since;

// Small random BF16 values from a fast generator.
struct Random {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint16_t bf16() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Sign, an exponent around 2^-6 .. 2^-3, random mantissa.
    return static_cast<uint16_t>((state & 0x8000) | (0x3C00 + ((state >> 16) & 0x1FF)));
  }
};

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void matvec_throughput() {
  struct Shape {
    const char* what;
    int in, out;
  };
  const Shape shapes[] = {{"q (1024 -> 2048)", 1024, 2048},
                          {"o (2048 -> 1024)", 2048, 1024},
                          {"gate/up (1024 -> 6144)", 1024, 6144},
                          {"down (3072 -> 1024)", 3072, 1024},
                          {"logits (1024 -> 151936)", 1024, 151936}};
  Random rng;
  std::printf("BF16 matrix-vector, GB/s of weights read\n%-26s %9s %9s %9s\n", "shape", "1 thread", "2", "8");
  for (const Shape& s : shapes) {
    std::vector<uint16_t> w(static_cast<size_t>(s.in) * s.out);
    for (uint16_t& v : w) v = rng.bf16();
    std::vector<float> x(static_cast<size_t>(s.in), 0.5f), y(static_cast<size_t>(s.out));
    std::printf("%-26s", s.what);
    for (int threads : {1, 2, 8}) {
      thread_pool_start(threads);
      const double bytes = static_cast<double>(w.size()) * 2;
      const int reps = std::max(3, static_cast<int>(2e9 / bytes));
      matmul_bf16(y.data(), x.data(), w.data(), 1, s.in, s.out);  // warm
      const auto start = std::chrono::steady_clock::now();
      for (int r = 0; r < reps; ++r) {
        if (s.out > 100000)
          (void)argmax_bf16_rows(x.data(), w.data(), s.out, s.in);
        else
          matmul_bf16(y.data(), x.data(), w.data(), 1, s.in, s.out);
      }
      std::printf(" %9.2f", bytes * reps / (ms_since(start) / 1000.0) / 1e9);
    }
    std::printf("\n");
  }
  thread_pool_start(1);
}

void matmul_throughput() {
  struct Shape {
    const char* what;
    int n, in, out;
  };
  const Shape shapes[] = {{"prefill q, 200 rows (1024 -> 2048)", 200, 1024, 2048},
                          {"prefill gate/up, 200 rows (1024 -> 6144)", 200, 1024, 6144},
                          {"encoder q, 104 tokens (896 -> 896)", 104, 896, 896},
                          {"encoder fc1, 104 tokens (896 -> 3584)", 104, 896, 3584},
                          {"conv out, 13 steps (7680 -> 896)", 13, 7680, 896}};
  // The best of three rounds of each product, on the portable and the
  // AVX2 kernel, with float weights (the encoder's) and BF16 weights (the
  // decoder's prefill).
  std::printf("\nmatmul GFLOP/s, best of 3 (AVX2 %s)\n%-44s %7s", matmul_vector_kernel_available() ? "yes" : "no",
              "shape", "kernel");
  for (int threads : {1, 2, 8}) std::printf(" %7d f32 %4s bf16", threads, "");
  std::printf("\n");
  Random rng;
  for (const Shape& s : shapes) {
    std::vector<float> x(static_cast<size_t>(s.n) * s.in, 0.25f), w(static_cast<size_t>(s.out) * s.in, 0.125f),
        y(static_cast<size_t>(s.n) * s.out);
    std::vector<uint16_t> wb(w.size());
    for (uint16_t& v : wb) v = rng.bf16();
    for (const bool vector : {false, true}) {
      matmul_use_vector_kernel(vector);
      std::printf("%-44s %7s", s.what, vector ? "avx2" : "sse2");
      for (int threads : {1, 2, 8}) {
        thread_pool_start(threads);
        for (const bool bf16 : {false, true}) {
          double best = 1e30;
          for (int round = 0; round < 3; ++round) {
            const auto start = std::chrono::steady_clock::now();
            if (bf16)
              matmul_bf16(y.data(), x.data(), wb.data(), s.n, s.in, s.out);
            else
              matmul(y.data(), x.data(), w.data(), nullptr, s.n, s.in, s.out);
            best = std::min(best, ms_since(start) / 1000.0);
          }
          std::printf(" %8.2f", 2.0 * s.n * s.in * s.out / best / 1e9);
        }
      }
      std::printf("\n");
    }
  }
  matmul_use_vector_kernel(true);
  thread_pool_start(1);
}

// Thread counts of the engine figures: QWEN_BENCH_THREADS as a comma list,
// else 1, 2 and 8.
std::vector<int> engine_thread_counts() {
  std::vector<int> counts;
  const char* text = getenv("QWEN_BENCH_THREADS");
  if (text != nullptr)
    for (const char* p = text; *p != 0;) {
      int n = 0;
      while (*p >= '0' && *p <= '9') n = n * 10 + (*p++ - '0');
      if (n > 0) counts.push_back(n);
      while (*p != 0 && (*p < '0' || *p > '9')) ++p;
    }
  if (counts.empty()) counts = {1, 2, 8};
  return counts;
}

void mel_time() {
  std::vector<float> audio(20 * 16000);
  for (size_t i = 0; i < audio.size(); ++i)
    audio[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f) + 0.01f * std::sin(static_cast<float>(i) * 1.3f);
  const auto start = std::chrono::steady_clock::now();
  const auto mel = qwen_mel_spectrogram(audio.data(), static_cast<int>(audio.size()));
  if (!mel) fail("mel", "no spectrogram");
  std::printf("\nlog-mel of 20 s of audio: %.1f ms (%d frames)\n", ms_since(start), mel->frames);
}

// Writes the full-size 0.6B model with random BF16 weights unless the
// folder already holds one of the right size.
void write_full_model(const fs::path& folder) {
  const tovi::test::ModelLayout layout = tovi::test::model_layout(tovi::test::model_tensors(kQwenConfig06B));
  const std::string head = tovi::test::safetensors(layout.header, "");
  const fs::path path = folder / "model.safetensors";
  std::error_code ec;
  if (fs::file_size(path, ec) == head.size() + layout.data_bytes) return;
  fs::create_directories(folder);
  const auto start = std::chrono::steady_clock::now();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fail("model", "cannot write " + path.string());
  std::fwrite(head.data(), 1, head.size(), f);
  Random rng;
  std::vector<uint16_t> block(1 << 22);
  for (uint64_t left = layout.data_bytes / 2; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    for (size_t i = 0; i < n; ++i) block[i] = rng.bf16();
    if (std::fwrite(block.data(), 2, n, f) != n) fail("model", "short write");
    left -= n;
  }
  std::fclose(f);
  std::printf("\nwrote %s (%.2f GB) in %.1f s\n", path.c_str(), (head.size() + layout.data_bytes) / 1e9,
              ms_since(start) / 1000.0);
}

void load_time(const fs::path& folder) {
  write_full_model(folder);
  qwen_verbose = 0;
  const long before = resident_kib();
  const auto start = std::chrono::steady_clock::now();
  auto ctx = qwen_load(folder.string());
  const double ms = ms_since(start);
  if (!ctx) fail("qwen_load", "failed");
  const long after = resident_kib();
  std::printf("qwen_load of the full-size 0.6B model: %.0f ms, resident %.0f MiB -> %.0f MiB\n", ms, before / 1024.0,
              after / 1024.0);
}

// 20 s of speech-like audio: espeak-ng reading a text, made 16 kHz mono and
// padded or cut to 20 s by ffmpeg.
std::vector<float> speech_audio(const fs::path& folder) {
  const fs::path spoken = folder / "spoken.wav", chunk = folder / "chunk.wav";
  const std::string text =
      "The quick brown fox jumps over the lazy dog. A library keeps pictures, films, sound and documents "
      "together, finds them again by what they show and say, and never sends them anywhere it was not asked to. "
      "Every chunk of a recording is twenty seconds long.";
  auto r = tovi::test::run_process({"/usr/bin/espeak-ng", "-w", spoken.string(), text});
  if (r.exit_code != 0) fail("espeak-ng", r.err);
  r = tovi::test::run_process({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", spoken.string(), "-ar", "16000", "-ac",
                               "1", "-af", "apad=whole_dur=20", "-t", "20", "-c:a", "pcm_s16le", chunk.string()});
  if (r.exit_code != 0) fail("ffmpeg", r.err);
  auto samples = qwen_load_wav(chunk.string());
  if (!samples) fail("audio", "cannot read " + chunk.string());
  return *samples;
}

// The engine's stages on one context, for each thread count.
void engine_figures(const fs::path& folder, const char* program) {
  constexpr int kSteps = 32;
  tovi::test::write_file(folder / "vocab.json", tovi::test::chain_vocabulary().dump());
  const std::vector<float> audio = speech_audio(folder);
  const char* cache = getenv("QWEN_BF16_CACHE_MB");
  std::printf("\nengine on 20 s of speech, QWEN_BF16_CACHE_MB=%s\n", cache ? cache : "(unset)");
  std::printf("%-8s %10s %10s %12s %10s %12s %10s %10s\n", "threads", "start ms", "load ms", "mel+enc ms", "prefill ms",
              "ms/token", "RTF 50", "RTF 150");
  for (int threads : engine_thread_counts()) {
    auto start = std::chrono::steady_clock::now();
    auto probe = tovi::test::run_process({program, "--runtime-info"});
    if (probe.exit_code != 0) fail("probe", probe.err);
    const double start_ms = ms_since(start);
    thread_pool_start(threads);
    start = std::chrono::steady_clock::now();
    auto ctx = qwen_load(folder.string());
    if (!ctx) fail("qwen_load", "failed");
    const double load_ms = ms_since(start);

    start = std::chrono::steady_clock::now();
    int tokens = 0;
    auto embeddings = encode_samples(*ctx, audio.data(), static_cast<int>(audio.size()), &tokens);
    if (!embeddings) fail("encoder", "failed");
    const double encode_ms = ms_since(start);
    int rows = 0;
    auto prompt = build_prompt_rows(*ctx, embeddings->data(), tokens, {}, &rows);
    if (!prompt) fail("prompt", "failed");

    start = std::chrono::steady_clock::now();
    ctx->kv_cache_len = 0;
    if (!qwen_decoder_prefill(*ctx, prompt->data(), rows - 1)) fail("prefill", "failed");
    const double prefill_ms = ms_since(start);
    const int e = ctx->config.dec_hidden;
    int token = qwen_decoder_forward(*ctx, prompt->data() + static_cast<size_t>(rows - 1) * e);
    std::vector<float> row(e);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSteps; ++i) {
      if (token == kDecoderFailed) fail("step", "failed");
      embed_token(*ctx, row.data(), token);
      token = qwen_decoder_forward(*ctx, row.data());
    }
    const double per_token = ms_since(start) / kSteps;
    auto rtf = [&](int n) { return (encode_ms + prefill_ms + n * per_token) / 20000.0; };
    std::printf("%-8d %10.0f %10.0f %12.0f %10.0f %12.1f %10.3f %10.3f\n", threads, start_ms, load_ms, encode_ms,
                prefill_ms, per_token, rtf(50), rtf(150));
  }
  thread_pool_start(1);
}

}  // namespace

int main(int argc, char** argv) {
  // The engine's figures run in a child of their own, since the BF16 cache
  // reads its limit once per process.
  if (argc == 3 && std::strcmp(argv[1], "--engine") == 0) {
    engine_figures(argv[2], TOVI_BENCH_QWEN_ASR);
    return 0;
  }
  matvec_throughput();
  matmul_throughput();
  mel_time();
  std::unique_ptr<tovi::test::TempDir> temp;
  fs::path folder;
  if (argc > 1) {
    folder = argv[1];
  } else {
    temp = std::make_unique<tovi::test::TempDir>();
    folder = *temp / "model";
  }
  load_time(folder);
  std::fflush(stdout);
  const char* only = getenv("QWEN_BENCH_CACHES");
  for (const char* cache : {tovi::test::kUnset, "2048"}) {
    const bool unset = cache == tovi::test::kUnset;
    if (only != nullptr && std::strcmp(only, unset ? "unset" : cache) != 0) continue;
    const auto r =
        tovi::test::run_process({argv[0], "--engine", folder.string()}, {{"QWEN_BF16_CACHE_MB", cache}}, "", 24 * 3600);
    std::printf("%s", r.out.c_str());
    if (r.exit_code != 0) fail("engine", r.err);
  }
  return 0;
}
