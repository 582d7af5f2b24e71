// The speech engine's foundations at the real model's sizes: BF16
// matrix-vector throughput (GB/s of weights read) at the 0.6B decoder's
// shapes on 1, 2 and 8 threads, since the one-token decode step is bound by
// memory; matmul GFLOP/s at prefill and encoder shapes; the log-mel time for
// 20 s of audio; and qwen_load's time and resident memory on a full-size
// 0.6B file of random BF16 weights (about 1.9 GB, written once into the
// folder given, or a temporary one).
//
//   qwen_asr_bench [model folder to write or reuse]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "helpers/tovi-qwen-asr/audio.h"
#include "helpers/tovi-qwen-asr/kernels.h"
#include "helpers/tovi-qwen-asr/model.h"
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
  const Shape shapes[] = {{"q (1024 -> 2048)", 1024, 2048},       {"o (2048 -> 1024)", 2048, 1024},
                          {"gate/up (1024 -> 6144)", 1024, 6144}, {"down (3072 -> 1024)", 3072, 1024},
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
  std::printf("\nmatmul (calling thread), GFLOP/s\n");
  for (const Shape& s : shapes) {
    std::vector<float> x(static_cast<size_t>(s.n) * s.in, 0.25f), w(static_cast<size_t>(s.out) * s.in, 0.125f),
        y(static_cast<size_t>(s.n) * s.out);
    const auto start = std::chrono::steady_clock::now();
    matmul(y.data(), x.data(), w.data(), nullptr, s.n, s.in, s.out);
    const double seconds = ms_since(start) / 1000.0;
    std::printf("%-44s %8.2f  (%.1f ms)\n", s.what, 2.0 * s.n * s.in * s.out / seconds / 1e9, seconds * 1000);
  }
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

}  // namespace

int main(int argc, char** argv) {
  matvec_throughput();
  matmul_throughput();
  mel_time();
  if (argc > 1) {
    load_time(argv[1]);
  } else {
    tovi::test::TempDir dir;
    load_time(dir / "model");
  }
  return 0;
}
