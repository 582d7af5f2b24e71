// Exact duplicates as a user meets them, each road as a whole process:
//  - `tovi-core --call reviewExact` on a library of 10,000 files against
//    `jdupes -r -q` over the same folder, on two sets: files saved twice
//    (5,000 pairs of distinct sizes) and distinct files that share their
//    sizes (100 sizes, 100 files each);
//  - `tovi-core --cli add` of N small PNGs that all have one size against
//    N of varied sizes with the same bytes in all, into fresh libraries.
// Prints every round, then min and median and the ratios, with the load;
// asserts nothing.
//
//   build/bench/exact_duplicates_bench [rounds] [add counts, comma-separated]
//   (defaults: 3 rounds, adds of 10000,100000; "none" measures no adds)
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

using namespace tovi;
using namespace tovi::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using tovi::bench::fail;
using tovi::bench::load_average;
using tovi::bench::noise;
using tovi::bench::seconds_since;

struct Figures {
  std::vector<double> seconds;
  double min() const { return *std::min_element(seconds.begin(), seconds.end()); }
  double median() const {
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
};

void bundle_worker(const fs::path& data) {
  fs::create_directories(data / "resources/native/bin");
  fs::create_symlink(fs::path(TOVI_BINARY_DIR) / "native/bin/tovi-media-worker",
                     data / "resources/native/bin/tovi-media-worker");
}

double timed(const std::vector<std::string>& argv, const EnvChanges& env, std::string* out = nullptr) {
  const auto start = Clock::now();
  auto r = run_process(argv, env, "", 24 * 3600);
  const double s = seconds_since(start);
  if (r.exit_code != 0) fail(argv[0], r.err);
  if (out) *out = r.out;
  return s;
}

// 5,000 contents of 2-128 KiB, each saved twice.
void make_pairs(const fs::path& folder) {
  fs::create_directories(folder);
  std::mt19937_64 rng(7);
  for (int i = 0; i < 5000; ++i) {
    const std::string bytes = noise(2048 + rng() % (126 * 1024), 1000 + i);
    write_file(folder / ("a" + std::to_string(i) + ".png"), bytes);
    write_file(folder / ("b" + std::to_string(i) + ".png"), bytes);
  }
}

// 10,000 distinct contents, 100 of each of 100 sizes of 2-128 KiB.
void make_shared_sizes(const fs::path& folder) {
  fs::create_directories(folder);
  std::mt19937_64 rng(11);
  for (int s = 0; s < 100; ++s) {
    const size_t size = 2048 + rng() % (126 * 1024);
    for (int i = 0; i < 100; ++i)
      write_file(folder / ("s" + std::to_string(s) + "_" + std::to_string(i) + ".png"),
                 noise(size, 50000 + s * 100 + i));
  }
}

// The four bytes of `v`, most significant first, as PNG writes lengths.
std::string be32_text(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

std::string png_chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return be32_text(static_cast<uint32_t>(data.size())) + body + be32_text(static_cast<uint32_t>(crc));
}

// A valid 1x1 PNG of exactly `size` bytes (at least 100), made distinct by
// `n` in a text chunk that pads it.
std::string tiny_png(size_t size, long n) {
  const std::string signature("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr = be32_text(1) + be32_text(1) + std::string("\x08\x02\x00\x00\x00", 5);
  const unsigned char raw[4] = {0, static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                static_cast<unsigned char>(n >> 16)};
  unsigned char packed[64];
  uLongf packed_size = sizeof packed;
  compress(packed, &packed_size, raw, sizeof raw);
  std::string head = signature + png_chunk("IHDR", ihdr) +
                     png_chunk("IDAT", std::string(reinterpret_cast<char*>(packed), packed_size));
  const std::string end = png_chunk("IEND", "");
  const size_t fixed = head.size() + end.size() + 12 + 8;  // the text chunk's frame and key
  std::string text = "comment" + std::string(1, '\0') + std::to_string(n) + " ";
  if (size > fixed + text.size()) text.append(size - fixed - text.size() + 8, 'x');
  std::string png = head + png_chunk("tEXt", text) + end;
  if (png.size() > size) png.resize(size);  // never happens for size >= 100
  return png;
}

void make_tiny(const fs::path& folder, long count, bool one_size) {
  fs::create_directories(folder);
  std::mt19937_64 rng(static_cast<uint64_t>(count));
  for (long i = 0; i < count; ++i) {
    // Varied: 600-1104 bytes, 852 on average, as the single size.
    const size_t size = one_size ? 852 : 600 + rng() % 505;
    write_file(folder / ("p" + std::to_string(i) + ".png"), tiny_png(size, i));
  }
}

void review_round(const char* set, const fs::path& folder, const TempDir& dir, int rounds) {
  const fs::path data = dir / (std::string("lib-") + set);
  bundle_worker(data);
  const EnvChanges env = core_env(data);
  timed({TOVI_CORE_EXE, "--cli", "add", folder.string()}, env);
  // Warm both roads once: the page cache holds every file for both.
  std::string answer;
  timed({TOVI_CORE_EXE, "--call", "reviewExact"}, env, &answer);
  std::string jd;
  timed({"jdupes", "-r", "-q", folder.string()}, {}, &jd);
  Figures ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    ours.seconds.push_back(timed({TOVI_CORE_EXE, "--call", "reviewExact"}, env));
    theirs.seconds.push_back(timed({"jdupes", "-r", "-q", folder.string()}, {}));
    std::printf("  %-13s round %d  reviewExact %.3f s  jdupes %.3f s  (load %s)\n", set, r + 1, ours.seconds.back(),
                theirs.seconds.back(), load_average().c_str());
  }
  const size_t groups = answer.empty() ? 0 : Json::parse(answer)["groups"].size();
  std::printf("%-13s reviewExact min/median %.3f / %.3f s, jdupes %.3f / %.3f s: %.2fx / %.2fx (%zu groups)\n", set,
              ours.min(), ours.median(), theirs.min(), theirs.median(), ours.min() / theirs.min(),
              ours.median() / theirs.median(), groups);
}

double add_round(const fs::path& folder, const TempDir& dir, const std::string& name) {
  const fs::path data = dir / name;
  bundle_worker(data);
  const double s = timed({TOVI_CORE_EXE, "--cli", "add", folder.string()}, core_env(data));
  fs::remove_all(data);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<long> counts;
  {
    std::stringstream list(argc > 2 ? argv[2] : "10000,100000");
    for (std::string item; std::getline(list, item, ',');)
      if (std::atol(item.c_str()) > 0) counts.push_back(std::atol(item.c_str()));
  }
  TempDir dir;
  std::printf("machine: %u cores, load %s\n", std::thread::hardware_concurrency(), load_average().c_str());

  make_pairs(dir / "pairs");
  make_shared_sizes(dir / "shared-sizes");
  review_round("saved twice", dir / "pairs", dir, rounds);
  review_round("shared sizes", dir / "shared-sizes", dir, rounds);
  fs::remove_all(dir / "pairs");
  fs::remove_all(dir / "shared-sizes");

  std::vector<double> per_file_one_size;
  for (long count : counts) {
    const fs::path one = dir / ("one-" + std::to_string(count));
    const fs::path varied = dir / ("varied-" + std::to_string(count));
    make_tiny(one, count, true);
    make_tiny(varied, count, false);
    Figures same, mixed;
    for (int r = 0; r < rounds; ++r) {
      same.seconds.push_back(add_round(one, dir, "add-one"));
      mixed.seconds.push_back(add_round(varied, dir, "add-varied"));
      std::printf("  add %ld  round %d  one size %.2f s  varied %.2f s  (load %s)\n", count, r + 1, same.seconds.back(),
                  mixed.seconds.back(), load_average().c_str());
    }
    std::printf("add %ld files: one size min/median %.2f / %.2f s, varied %.2f / %.2f s: %.2fx / %.2fx\n", count,
                same.min(), same.median(), mixed.min(), mixed.median(), same.min() / mixed.min(),
                same.median() / mixed.median());
    per_file_one_size.push_back(same.median() / static_cast<double>(count));
    fs::remove_all(one);
    fs::remove_all(varied);
  }
  if (counts.size() >= 2)
    std::printf("one size, time per file at %ld against %ld: %.2fx (1.00 is linear)\n", counts.back(), counts.front(),
                per_file_one_size.back() / per_file_one_size.front());
  return 0;
}
