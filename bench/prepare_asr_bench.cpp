// What preparing the speech model costs: tovi-prepare-asr over a generated
// checkpoint of the pinned model file's exact size (random 4-bit matrices,
// their scales and biases, convolution and plain tensors), next to the disk
// floor of cp plus sha256sum over the same bytes. Prints figures; asserts
// nothing.
//
//   build/bench/prepare_asr_bench [bytes]   (default 708236945)
//
// Prints the run's wall time and MB/s, its peak resident memory, and the
// dequantisation loop's own MB/s measured in process.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "helpers/tovi-prepare-asr/convert.h"
#include "shared/hash.h"
#include "shared/json.h"

using namespace tovi;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using tovi::bench::fail;
using tovi::bench::seconds_since;

std::string le64(uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// A checkpoint of exactly `total` bytes: quantised [2048, 128] matrices
// while they fit, then one plain tensor, the header padded to make up an
// odd remainder. Data is random; scales and biases are small BF16 values.
void write_checkpoint(const fs::path& file, uint64_t total) {
  struct Tensor {
    std::string name, dtype;
    std::vector<uint64_t> shape;
    uint64_t bytes;
  };
  std::vector<Tensor> tensors;
  tensors.push_back({"audio_tower.conv2d1.weight", "BF16", {480, 3, 3, 1}, 480 * 9 * 2});
  uint64_t data = tensors.back().bytes;
  const uint64_t rows = 2048, words = 128, weight = rows * words * 4, params = rows * words / 8 * 2;
  for (int layer = 0; data + weight + 2 * params + (1 << 20) < total; ++layer) {
    const std::string stem = "model.layers." + std::to_string(layer) + ".mlp.proj";
    tensors.push_back({stem + ".weight", "U32", {rows, words}, weight});
    tensors.push_back({stem + ".scales", "BF16", {rows, words / 8}, params});
    tensors.push_back({stem + ".biases", "BF16", {rows, words / 8}, params});
    data += weight + 2 * params;
  }
  // The header is written once with a guess of the last tensor's size, then
  // the last tensor takes whatever the exact total leaves, even in bytes.
  Json header;
  uint64_t offset = 0;
  for (const Tensor& t : tensors) {
    header[t.name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {offset, offset + t.bytes}}};
    offset += t.bytes;
  }
  const uint64_t room = total - 8 - offset;
  header["norm.weight"] = {{"dtype", "BF16"}, {"shape", {room / 2}}, {"data_offsets", {offset, offset + room}}};
  uint64_t plain = (room - header.dump().size() - 64) & ~uint64_t{1};
  header["norm.weight"] = {{"dtype", "BF16"}, {"shape", {plain / 2}}, {"data_offsets", {offset, offset + plain}}};
  std::string text = header.dump();
  text.append(room - plain - text.size(), ' ');
  std::ofstream out(file, std::ios::binary);
  out << le64(text.size()) << text;
  std::mt19937_64 rng(7);
  std::vector<uint64_t> block(1 << 17);
  for (uint64_t left = offset + plain; left > 0;) {
    for (auto& v : block) v = rng() & 0x3C003C003C003C00ull;  // small BF16 values wherever they land
    const uint64_t n = std::min<uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!out) fail("write", file.string());
}

// Runs a program to its end; its wall seconds and peak resident KiB.
std::pair<double, long> run_measured(const std::vector<std::string>& argv, const std::string& pins) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!pins.empty()) ::setenv("TOVI_TEST_MODEL_PINS", pins.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (!freopen("/dev/null", "w", stdout)) _exit(127);
    ::execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(argv[0], "failed");
  return {seconds_since(start), usage.ru_maxrss};
}

double dequantise_mb_per_s() {
  std::mt19937 rng(1);
  std::vector<uint32_t> words(1 << 20);
  for (auto& w : words) w = rng();
  uint16_t out[8];
  uint64_t sink = 0;
  const auto start = Clock::now();
  for (int pass = 0; pass < 8; ++pass)
    for (uint32_t w : words) {
      dequantise_word(w, 0.0125f, -0.1f, out);
      sink += out[w & 7];
    }
  const double s = seconds_since(start);
  if (sink == 42) std::puts("");
  return 8.0 * words.size() * 4 / 1e6 / s;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 708236945ull;
  if (total < (8u << 20)) fail("bytes", "at least 8 MiB");
  test::TempDir dir;
  const fs::path source = dir / "src";
  fs::create_directories(source);
  auto start = Clock::now();
  write_checkpoint(source / "model.safetensors", total);
  test::write_file(source / "vocab.json", std::string(2776833, 'v'));
  test::write_file(source / "merges.txt", std::string(1671853, 'm'));
  std::printf("checkpoint of %llu bytes written in %.1f s\n", static_cast<unsigned long long>(total),
              seconds_since(start));

  Json pins;
  for (const char* name : {"model.safetensors", "vocab.json", "merges.txt"}) {
    auto digest = sha256_file(source / name);
    if (!digest) fail("sha256", digest.error().joined());
    pins[name] = {{"bytes", fs::file_size(source / name)}, {"sha256", *digest}};
  }
  const std::string pin_text = Json{{"models", {{"speech", pins}}}}.dump();

  const std::string helper = std::string(TOVI_BINARY_DIR) + "/native/bin/tovi-prepare-asr";
  const auto [run_s, peak_kib] = run_measured({helper, source.string(), (dir / "out").string()}, pin_text);
  const double converted_mb = static_cast<double>(fs::file_size(dir / "out" / "model.safetensors")) / 1e6;
  std::printf("tovi-prepare-asr:        %7.2f s  %7.1f MB/s of input  (%.0f MB written)  peak RSS %.1f MiB\n", run_s,
              total / 1e6 / run_s, converted_mb, peak_kib / 1024.0);

  const auto [cp_s, cp_kib] =
      run_measured({"/bin/cp", (source / "model.safetensors").string(), (dir / "copy").string()}, "");
  const auto [sum_s, sum_kib] = run_measured({"/usr/bin/sha256sum", (dir / "copy").string()}, "");
  std::printf("cp + sha256sum (floor):  %7.2f s  %7.1f MB/s\n", cp_s + sum_s, total / 1e6 / (cp_s + sum_s));
  std::printf("dequantisation loop:     %7.1f MB/s of packed words\n", dequantise_mb_per_s());
  return 0;
}
