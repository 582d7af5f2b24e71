// The speech engine's speed at the real model's sizes: BF16 matrix-vector
// throughput (GB/s of weights read) at the 0.6B decoder's shapes on 1, 2
// and 8 threads, packed as the token step reads them and row-major; matrix
// product GFLOP/s at prefill and encoder shapes on 1, 2 and 8 threads, side
// by side with OpenBLAS's single-precision GEMM on the same shapes and
// threads (where the build found it); the log-mel time for 20 s of audio;
// qwen_load's time and resident memory on a full-size 0.6B file of random
// BF16 weights (about 1.6 GB, written once into the folder given, or a
// temporary one); and the engine's stages on 20 s of speech in rounds, with
// the bytes of weights a token step reads per second against a plain
// multi-threaded streaming read of as many bytes; each round's token steps
// run twice, on the thread count the engine chooses and on the whole pool.
//
//   qwen_asr_bench [model folder to write or reuse]
//
// QWEN_BENCH_THREADS (say "2,8") limits the engine figures to those thread
// counts; QWEN_BENCH_CACHES ("unset" or "2048") to one BF16 cache setting;
// QWEN_BENCH_ROUNDS sets the engine's rounds (3 unless given);
// QWEN_BENCH_SKIP_KERNELS=1 skips the kernel tables;
// QWEN_BENCH_STEP_SWEEP=1 adds, on a pool of the largest thread count, the
// token step with its thread count fixed at each of 1 .. that count in
// turn, beside a streaming read on as many threads.
#include <fcntl.h>
#include <unistd.h>

#ifdef TOVI_BENCH_OPENBLAS
#include <cblas.h>
#endif

#include <algorithm>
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

// The one-minute load average of the machine.
double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = -1;
  in >> one;
  return one;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// A plain streaming read: every thread of the engine's pool sums the 64-bit
// words of its share of the buffer.
struct SumJob {
  const uint64_t* words;
  size_t count;
  uint64_t sums[16];
};

void sum_job(int index, int count, void* argument) {
  SumJob& a = *static_cast<SumJob*>(argument);
  const WorkRange r = work_range(index, count, static_cast<int64_t>(a.count / 4));
  uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (int64_t i = r.begin * 4; i < r.end * 4; i += 4) {
    s0 += a.words[i];
    s1 += a.words[i + 1];
    s2 += a.words[i + 2];
    s3 += a.words[i + 3];
  }
  a.sums[index] = s0 + s1 + s2 + s3;
}

// GB/s of `rounds` streaming reads of `bytes` on the pool as it stands.
std::vector<double> streaming_read(size_t bytes, int rounds) {
  const size_t count = bytes / 32 * 4;
  std::unique_ptr<uint64_t, void (*)(void*)> buffer(static_cast<uint64_t*>(std::aligned_alloc(4096, count * 8 + 4096)),
                                                    std::free);
  if (!buffer) fail("streaming read", "out of memory");
  for (size_t i = 0; i < count; ++i) buffer.get()[i] = i;
  std::vector<double> rates;
  uint64_t total = 0;
  for (int round = 0; round < rounds; ++round) {
    SumJob job{buffer.get(), count, {}};
    const auto start = std::chrono::steady_clock::now();
    parallel_run(sum_job, &job);
    const double seconds = ms_since(start) / 1000.0;
    for (uint64_t v : job.sums) total += v;
    rates.push_back(static_cast<double>(count) * 8 / seconds / 1e9);
  }
  if (total == 42) std::printf(" ");  // keeps the sums alive
  return rates;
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
  std::printf("BF16 matrix-vector, GB/s of weights read, best of 3 (load %.1f)\n%-26s %7s %9s %9s %9s\n",
              load_average(), "shape", "layout", "1 thread", "2", "8");
  for (const Shape& s : shapes) {
    std::vector<uint16_t> w(static_cast<size_t>(s.in) * s.out);
    for (uint16_t& v : w) v = rng.bf16();
    PackedBf16 packed;
    if (!pack_bf16(packed, w.data(), s.out, s.in)) fail("pack", "out of memory");
    std::vector<float> x(static_cast<size_t>(s.in), 0.5f), y(static_cast<size_t>(s.out));
    const double bytes = static_cast<double>(w.size()) * 2;
    const int reps = std::max(3, static_cast<int>(1e9 / bytes));
    for (const bool use_packed : {true, false}) {
      std::printf("%-26s %7s", s.what, use_packed ? "packed" : "rows");
      for (int threads : {1, 2, 8}) {
        thread_pool_start(threads);
        double best = 1e30;
        for (int round = 0; round < 3; ++round) {
          const auto start = std::chrono::steady_clock::now();
          for (int r = 0; r < reps; ++r) {
            if (s.out > 100000)
              (void)(use_packed ? argmax_packed(x.data(), packed) : argmax_bf16_rows(x.data(), w.data(), s.out, s.in));
            else if (use_packed)
              matvec_packed(y.data(), x.data(), packed);
            else
              matmul_bf16(y.data(), x.data(), w.data(), 1, s.in, s.out);
          }
          best = std::min(best, ms_since(start) / 1000.0);
        }
        std::printf(" %9.2f", bytes * reps / best / 1e9);
      }
      std::printf("\n");
    }
  }
  thread_pool_start(1);
}

void matmul_throughput() {
  struct Shape {
    const char* what;
    int n, in, out;
  };
  const Shape shapes[] = {{"prefill q, 200 rows (1024 -> 2048)", 200, 1024, 2048},
                          {"prefill gate or up, 200 rows (1024 -> 3072)", 200, 1024, 3072},
                          {"prefill down, 200 rows (3072 -> 1024)", 200, 3072, 1024},
                          {"encoder q, 104 tokens (896 -> 896)", 104, 896, 896},
                          {"encoder fc1, 104 tokens (896 -> 3584)", 104, 896, 3584},
                          {"encoder fc2, 104 tokens (3584 -> 896)", 104, 3584, 896},
                          {"conv out, 13 steps (7680 -> 896)", 13, 7680, 896}};
  constexpr int kRounds = 5;
  // Our product with float weights (the encoder's) and BF16 weights (the
  // decoder's prefill) on the processor's kernel, and OpenBLAS's sgemm on
  // the float weights; GFLOP/s of the best and the median of five rounds.
#ifdef TOVI_BENCH_OPENBLAS
  std::printf("\nmatmul GFLOP/s, best / median of %d (AVX2 %s; OpenBLAS core %s; load %.1f)\n", kRounds,
              matmul_vector_kernel_available() ? "yes" : "no", openblas_get_corename(), load_average());
#else
  std::printf("\nmatmul GFLOP/s, best / median of %d (AVX2 %s; OpenBLAS not found by the build; load %.1f)\n", kRounds,
              matmul_vector_kernel_available() ? "yes" : "no", load_average());
#endif
  std::printf("%-46s %7s %15s %15s %15s %14s\n", "shape", "threads", "ours f32", "ours bf16", "OpenBLAS",
              "f32/OB bf16/OB");
  Random rng;
  for (const Shape& s : shapes) {
    std::vector<float> x(static_cast<size_t>(s.n) * s.in), w(static_cast<size_t>(s.out) * s.in),
        y(static_cast<size_t>(s.n) * s.out);
    std::vector<uint16_t> wb(w.size());
    for (uint16_t& v : wb) v = rng.bf16();
    for (size_t i = 0; i < w.size(); ++i) w[i] = bf16_to_float(wb[i]);
    for (size_t i = 0; i < x.size(); ++i) x[i] = bf16_to_float(wb[i % wb.size()]) * 4.0f;
    const double flop = 2.0 * s.n * s.in * s.out;
    for (int threads : {1, 2, 8}) {
      thread_pool_start(threads);
      double figures[3][2] = {};
      for (int road = 0; road < 3; ++road) {
#ifndef TOVI_BENCH_OPENBLAS
        if (road == 2) break;
#else
        if (road == 2) openblas_set_num_threads(threads);
#endif
        std::vector<double> rates;
        for (int round = 0; round < kRounds + 1; ++round) {
          const auto start = std::chrono::steady_clock::now();
          if (road == 0) {
            matmul(y.data(), x.data(), w.data(), nullptr, s.n, s.in, s.out);
          } else if (road == 1) {
            matmul_bf16(y.data(), x.data(), wb.data(), s.n, s.in, s.out);
          } else {
#ifdef TOVI_BENCH_OPENBLAS
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, s.n, s.out, s.in, 1.0f, x.data(), s.in, w.data(), s.in,
                        0.0f, y.data(), s.out);
#endif
          }
          if (round > 0) rates.push_back(flop / (ms_since(start) / 1000.0) / 1e9);  // the first warms
        }
        figures[road][0] = *std::max_element(rates.begin(), rates.end());
        figures[road][1] = median(rates);
      }
      std::printf("%-46s %7d %7.1f / %5.1f %7.1f / %5.1f", s.what, threads, figures[0][0], figures[0][1], figures[1][0],
                  figures[1][1]);
      if (figures[2][0] > 0)
        std::printf(" %7.1f / %5.1f %6.2f  %5.2f\n", figures[2][0], figures[2][1], figures[0][0] / figures[2][0],
                    figures[1][0] / figures[2][0]);
      else
        std::printf(" %15s %13s\n", "-", "-");
    }
  }
#ifdef TOVI_BENCH_OPENBLAS
  openblas_set_num_threads(1);
#endif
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

// Bytes of weights one token step reads: every packed projection of every
// layer and the packed output matrix.
double step_weight_bytes(const QwenContext& ctx) {
  double bytes = static_cast<double>(ctx.decoder.output_packed.bytes());
  for (int l = 0; l < ctx.config.dec_layers; ++l) {
    const DecoderLayer& L = ctx.decoder.layers[l];
    for (const PackedBf16* m :
         {&L.wq_packed, &L.wk_packed, &L.wv_packed, &L.wo_packed, &L.gate_up_packed, &L.down_packed})
      bytes += static_cast<double>(m->bytes());
  }
  return bytes;
}

int engine_rounds() {
  const char* text = getenv("QWEN_BENCH_ROUNDS");
  const int n = text != nullptr ? std::atoi(text) : 3;
  return std::max(1, n);
}

// The token step with its thread count fixed, on a pool of the largest
// count asked for, beside a streaming read on as many threads: what the
// step gets out of each count, and where the memory stops giving more.
// Each round prefills once and runs 32 steps from it on every count in
// turn, so that the counts of one round share the machine's load of that
// moment.
void step_sweep(const fs::path& folder, const std::vector<float>& audio, int rounds) {
  constexpr int kSteps = 32;
  const std::vector<int> counts = engine_thread_counts();
  const int pool = *std::max_element(counts.begin(), counts.end());
  thread_pool_start(pool);
  auto ctx = qwen_load(folder.string());
  if (!ctx) fail("qwen_load", "failed");
  const double weight_bytes = step_weight_bytes(*ctx);
  int tokens = 0;
  auto embeddings = encode_samples(*ctx, audio.data(), static_cast<int>(audio.size()), &tokens);
  if (!embeddings) fail("encoder", "failed");
  int rows = 0;
  auto prompt = build_prompt_rows(*ctx, embeddings->data(), tokens, {}, &rows);
  if (!prompt) fail("prompt", "failed");
  const int e = ctx->config.dec_hidden;
  std::vector<std::vector<double>> step_ms(pool + 1), read_rates(pool + 1);
  std::vector<double> loads;
  for (int round = 0; round < rounds; ++round) {
    loads.push_back(load_average());
    ctx->kv_cache_len = 0;
    ctx->step_threads = 0;
    if (!qwen_decoder_prefill(*ctx, prompt->data(), rows - 1)) fail("prefill", "failed");
    for (int threads = 1; threads <= pool; ++threads) {
      // Every count steps on from the same prefilled cache.
      ctx->kv_cache_len = rows - 1;
      ctx->step_threads = threads;
      int token = qwen_decoder_forward(*ctx, prompt->data() + static_cast<size_t>(rows - 1) * e);
      std::vector<float> row(e);
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kSteps; ++i) {
        if (token == kDecoderFailed) fail("step", "failed");
        embed_token(*ctx, row.data(), token);
        token = qwen_decoder_forward(*ctx, row.data());
      }
      step_ms[threads].push_back(ms_since(start) / kSteps);
      thread_pool_use(threads);
      read_rates[threads].push_back(streaming_read(static_cast<size_t>(weight_bytes), 1)[0]);
    }
  }
  loads.push_back(load_average());
  std::printf(
      "\ntoken step on a pool of %d with its thread count fixed, %d rounds (load %.1f at the start of each "
      "round, %.1f at the end)\n",
      pool, rounds, loads.front(), loads.back());
  std::printf("%-8s %22s %26s %30s %16s\n", "threads", "ms/token best / median", "weights GB/s best / median",
              "streaming read GB/s best / med", "ratio best / med");
  for (int threads = 1; threads <= pool; ++threads) {
    const std::vector<double>& ms = step_ms[threads];
    const std::vector<double>& read = read_rates[threads];
    const double best_rate = weight_bytes / (minimum(ms) / 1000.0) / 1e9;
    const double median_rate = weight_bytes / (median(ms) / 1000.0) / 1e9;
    const double best_read = *std::max_element(read.begin(), read.end());
    std::printf("%-8d %10.1f / %9.1f %12.2f / %11.2f %14.2f / %13.2f %7.2f / %6.2f\n", threads, minimum(ms), median(ms),
                best_rate, median_rate, best_read, median(read), best_rate / best_read, median_rate / median(read));
  }
  for (size_t i = 0; i + 1 < loads.size(); ++i) std::printf("round %zu load %.1f\n", i + 1, loads[i]);
}

// The engine's stages on one context, for each thread count, in rounds:
// each round encodes the 20 s, prefills the prompt and takes 32 token
// steps. RTF 150 is (mel+encoder + prefill + 150 steps) / 20 s, the cost of
// a chunk whose transcript is 150 tokens long.
void engine_figures(const fs::path& folder, const char* program) {
  constexpr int kSteps = 32;
  const int rounds = engine_rounds();
  tovi::test::write_file(folder / "vocab.json", tovi::test::chain_vocabulary().dump());
  const std::vector<float> audio = speech_audio(folder);
  const char* cache = getenv("QWEN_BF16_CACHE_MB");
  std::printf("\nengine on 20 s of speech, QWEN_BF16_CACHE_MB=%s, %d rounds\n", cache ? cache : "(unset)", rounds);
  for (int threads : engine_thread_counts()) {
    const double load_before = load_average();
    auto start = std::chrono::steady_clock::now();
    auto probe = tovi::test::run_process({program, "--runtime-info"});
    if (probe.exit_code != 0) fail("probe", probe.err);
    const double start_ms = ms_since(start);
    thread_pool_start(threads);
    start = std::chrono::steady_clock::now();
    auto ctx = qwen_load(folder.string());
    if (!ctx) fail("qwen_load", "failed");
    const double load_ms = ms_since(start);
    const double weight_bytes = step_weight_bytes(*ctx);
    std::printf(
        "\n%d threads: program start %.0f ms, load %.0f ms, resident %.0f MiB; a step reads %.3f GB of "
        "weights\n",
        threads, start_ms, load_ms, resident_kib() / 1024.0, weight_bytes / 1e9);
    std::printf("%-6s %12s %10s %10s %12s %10s %10s  %s\n", "round", "mel+enc ms", "prefill ms", "ms/token",
                "weights GB/s", "RTF 50", "RTF 150", "step threads (most used, steps on it)");
    std::vector<double> encodes, prefills, steps, rtf50s, rtf150s, rates, all_steps, rtf150s_all;
    int positions = 0;
    for (int round = 0; round < rounds; ++round) {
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
      int on_threads[17] = {};
      start = std::chrono::steady_clock::now();
      for (int i = 0; i < kSteps; ++i) {
        if (token == kDecoderFailed) fail("step", "failed");
        embed_token(*ctx, row.data(), token);
        token = qwen_decoder_forward(*ctx, row.data());
        ++on_threads[thread_pool_size()];
      }
      const double per_token = ms_since(start) / kSteps;
      const int* most = std::max_element(on_threads, on_threads + 17);
      // The same steps again from the same prefilled cache with every
      // thread of the pool taking part, as the step ran before it chose.
      ctx->kv_cache_len = rows;
      ctx->step_threads = threads;
      start = std::chrono::steady_clock::now();
      for (int i = 0; i < kSteps; ++i) {
        embed_token(*ctx, row.data(), 0);
        if (qwen_decoder_forward(*ctx, row.data()) == kDecoderFailed) fail("step", "failed");
      }
      const double per_token_all = ms_since(start) / kSteps;
      ctx->step_threads = 0;
      all_steps.push_back(per_token_all);
      rtf150s_all.push_back((encode_ms + prefill_ms + 150 * per_token_all) / 20000.0);
      positions = rows + kSteps;
      auto rtf = [&](int n) { return (encode_ms + prefill_ms + n * per_token) / 20000.0; };
      encodes.push_back(encode_ms);
      prefills.push_back(prefill_ms);
      steps.push_back(per_token);
      rates.push_back(weight_bytes / (per_token / 1000.0) / 1e9);
      rtf50s.push_back(rtf(50));
      rtf150s.push_back(rtf(150));
      std::printf(
          "%-6d %12.0f %10.0f %10.1f %12.2f %10.3f %10.3f  %d (%d of %d); on all %d: %.1f ms/token, RTF 150 %.3f\n",
          round + 1, encode_ms, prefill_ms, per_token, rates.back(), rtf50s.back(), rtf150s.back(),
          static_cast<int>(most - on_threads), *most, kSteps, threads, per_token_all, rtf150s_all.back());
    }
    std::printf("%-6s %12.0f %10.0f %10.1f %12.2f %10.3f %10.3f  on all %d: %.1f ms/token, RTF 150 %.3f\n", "best",
                minimum(encodes), minimum(prefills), minimum(steps), *std::max_element(rates.begin(), rates.end()),
                minimum(rtf50s), minimum(rtf150s), threads, minimum(all_steps), minimum(rtf150s_all));
    std::printf("%-6s %12.0f %10.0f %10.1f %12.2f %10.3f %10.3f  on all %d: %.1f ms/token, RTF 150 %.3f\n", "median",
                median(encodes), median(prefills), median(steps), median(rates), median(rtf50s), median(rtf150s),
                threads, median(all_steps), median(rtf150s_all));
    // The key/value cache a step also reads, at the last step's position.
    const double kv_bytes =
        2.0 * ctx->config.dec_layers * positions * ctx->config.dec_kv_heads * ctx->config.dec_head_dim * sizeof(float);
    ctx.reset();
    // The steps may have left part of the pool asleep; the read takes it all.
    thread_pool_use(thread_pool_started());
    const std::vector<double> stream = streaming_read(static_cast<size_t>(weight_bytes), std::max(rounds, 3));
    std::printf(
        "streaming read of %.3f GB on %d threads: best %.2f GB/s, median %.2f GB/s; token step at best "
        "%.2f of it, median %.2f (the step also reads %.1f MB of key/value cache at position %d); load "
        "%.1f -> %.1f\n",
        weight_bytes / 1e9, threads, *std::max_element(stream.begin(), stream.end()), median(stream),
        *std::max_element(rates.begin(), rates.end()) / *std::max_element(stream.begin(), stream.end()),
        median(rates) / median(stream), kv_bytes / 1e6, positions, load_before, load_average());
  }
  const char* sweep = getenv("QWEN_BENCH_STEP_SWEEP");
  if (sweep != nullptr && std::strcmp(sweep, "1") == 0) step_sweep(folder, audio, rounds);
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
  const char* skip = getenv("QWEN_BENCH_SKIP_KERNELS");
  if (skip == nullptr || std::strcmp(skip, "1") != 0) {
    matvec_throughput();
    matmul_throughput();
  }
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
