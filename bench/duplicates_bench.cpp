// Costs of the duplicate index and review, each case run once:
//   - scoring one image against 20,000 and 100,000 prints written straight
//     into library.db (a sample of images, with the whole pass extrapolated);
//   - reviewPairs over 100,000 stored pairs, through a running tovi-core;
//   - reviewExact over 1,000 files of one size (half of them copies);
//   - the batch scoring of a whole scan over N synthetic prints (100,000 by
//     default) with planted near copies, in memory, 3 rounds (min, median,
//     and each round's filing and search time with the load), with the
//     search's counts, beside the all-pairs road (every print against every
//     print of its aspect band, as scoring one image at a time does), whose
//     pairs must be the same, ids and scores; "fast" leaves out the
//     all-pairs road; "blocks" or "smooth" runs one of the two sets: prints
//     of random 4x4 blocks (a fifth of them near copies), or smooth random
//     fields spread more like real pictures (a hundredth near copies). The
//     smooth set pairs about 2.6 % of all pairs at the limit, so its answer
//     grows with the square of N (some 4 GB at 100,000);
//   - reviewScan over a library of real small images made by ffmpeg (1,000
//     by default, or the count given), with the bundled media worker: once
//     right after the add (the prints ingest stored are reused) and once
//     with every print, pair and scored stamp removed (all printed anew).
// Prints figures; asserts nothing.
//
//   build/bench/duplicates_bench [scoring|review|scan [count]|batch [count] [fast] [blocks|smooth]]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/library/visual_index.h"
#include "core/media/poster_pixels.h"
#include "shared/parallel.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/library_service.h"

using namespace tovi;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using tovi::bench::fail;
using tovi::bench::load_average;
using tovi::bench::ms_since;

void must(const Status& status, const std::string& what) {
  if (!status) fail(what, status.error().joined());
}

// A print of 4x4 blocks of random colour with a little noise, like a
// thumbnail scaled to 16x16; every fifth print is a slightly changed copy of
// the one before, so that the scoring finds pairs as it would in a library
// with some near copies.
std::vector<std::string> make_prints(size_t count, std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255), jitter(-6, 6);
  std::vector<std::string> prints;
  prints.reserve(count);
  for (size_t n = 0; n < count; ++n) {
    std::string print(kVisualPrintBytes, '\0');
    if (n % 5 == 4) {
      print = prints.back();
      for (char& c : print) c = static_cast<char>(std::clamp(static_cast<unsigned char>(c) + jitter(rng), 0, 255));
    } else {
      int block[16][3];
      for (auto& colour : block)
        for (int& c : colour) c = byte(rng);
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
          for (int c = 0; c < 3; ++c)
            print[(y * 16 + x) * 3 + c] =
                static_cast<char>(std::clamp(block[(y / 4) * 4 + x / 4][c] + jitter(rng), 0, 255));
    }
    prints.push_back(std::move(print));
  }
  return prints;
}

// A print spread more like those of real pictures: a smooth random field
// (a base colour, then cosine waves of the 16x16 grid up to three cycles
// across, weaker the finer they are, mostly shared by the three channels)
// with a little noise; every hundredth print is a slightly changed copy of
// the one before.
std::vector<std::string> make_smooth_prints(size_t count, std::mt19937& rng) {
  std::uniform_int_distribution<int> jitter(-6, 6);
  std::uniform_real_distribution<double> level(0, 255);
  std::normal_distribution<double> normal(0, 1);
  constexpr double kPi = 3.14159265358979323846;
  double waves[16][4];  // cos(pi k (x + 0.5) / 16)
  for (int x = 0; x < 16; ++x)
    for (int k = 0; k < 4; ++k) waves[x][k] = std::cos(kPi * k * (x + 0.5) / 16);
  std::vector<std::string> prints;
  prints.reserve(count);
  for (size_t n = 0; n < count; ++n) {
    std::string print(kVisualPrintBytes, '\0');
    if (n % 100 == 99) {
      print = prints.back();
      for (char& c : print) c = static_cast<char>(std::clamp(static_cast<unsigned char>(c) + jitter(rng), 0, 255));
    } else {
      const double base = level(rng);
      double tint[3], shared[4][4], own[3][4][4];
      for (double& t : tint) t = 30 * normal(rng);
      for (int u = 0; u < 4; ++u)
        for (int v = 0; v < 4; ++v) {
          const double weight = u + v == 0 ? 0 : 60 / std::sqrt(static_cast<double>(u * u + v * v));
          shared[u][v] = weight * normal(rng);
          for (auto& channel : own) channel[u][v] = 0.3 * weight * normal(rng);
        }
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
          for (int c = 0; c < 3; ++c) {
            double value = base + tint[c];
            for (int u = 0; u < 4; ++u)
              for (int v = 0; v < 4; ++v) value += (shared[u][v] + own[c][u][v]) * waves[x][u] * waves[y][v];
            print[(y * 16 + x) * 3 + c] =
                static_cast<char>(std::clamp(static_cast<int>(std::lround(value)) + jitter(rng), 0, 255));
          }
    }
    prints.push_back(std::move(print));
  }
  return prints;
}

void bench_scoring(size_t count) {
  test::TempDir dir;
  AppState state = test::open_test_library(dir.path());
  std::mt19937 rng(static_cast<unsigned>(count));
  // The usual shapes of generated images, each a little off.
  const double shapes[] = {1.0, 4.0 / 3, 3.0 / 4, 16.0 / 9, 9.0 / 16, 3.0 / 2, 2.0 / 3};
  std::uniform_int_distribution<int> pick_shape(0, 6);
  std::uniform_real_distribution<double> wobble(0.99, 1.01);
  const auto prints = make_prints(count, rng);
  {
    auto tx = begin_immediate(state.db);
    if (!tx) fail("begin", tx.error().joined());
    for (size_t i = 0; i < count; ++i) {
      auto stmt = prepare(state.db, "INSERT INTO native_print(id,stamp,print,aspect) VALUES(?,?,?,?)");
      if (!stmt) fail("prepare", stmt.error().joined());
      const double aspect = i % 5 == 4 ? shapes[0] : shapes[pick_shape(rng)] * wobble(rng);
      stmt->bind(1, static_cast<int64_t>(i + 1)).bind(2, "s").bind(4, aspect);
      sqlite3_bind_blob(stmt->get(), 3, prints[i].data(), static_cast<int>(prints[i].size()), SQLITE_TRANSIENT);
      must(stmt->run(), "insert print");
    }
    must(tx->commit(), "commit prints");
  }
  const size_t sample = 300;
  const auto start = Clock::now();
  auto tx = begin_immediate(state.db);
  if (!tx) fail("begin", tx.error().joined());
  for (size_t i = 0; i < sample; ++i) {
    const int64_t id = static_cast<int64_t>(i * (count / sample) + 1);
    must(score_visual_pairs(state, id, "s"), "score");
  }
  must(tx->commit(), "commit pairs");
  const double per_image = ms_since(start) / sample;
  auto pairs = query_count(state.db, "SELECT count(*) FROM native_visual_pairs");
  std::printf("  scoring against %6zu prints: %8.2f ms an image (%zu sampled, %lld pairs), whole pass ~ %.0f s\n",
              count, per_image, sample, static_cast<long long>(pairs ? *pairs : -1),
              per_image * static_cast<double>(count) / 1000);
}

// Inserts bare image assets (sizes from `size_of`) through our connection.
void add_assets(test::LibraryService& lib, size_t count, const std::function<int64_t(size_t)>& size_of,
                const std::function<std::string(size_t)>& path_of) {
  auto tx = begin_immediate(lib.state.db);
  if (!tx) fail("begin", tx.error().joined());
  for (size_t i = 0; i < count; ++i) {
    auto stmt = prepare(lib.state.db,
                        "INSERT INTO assets(id,path,dir,name,ext,kind,size,mtime,added_at,status,tv) "
                        "VALUES(?,?,?,?,'png','image',?,0,?,1,?)");
    if (!stmt) fail("prepare", stmt.error().joined());
    const fs::path path = path_of(i);
    stmt->bind(1, static_cast<int64_t>(i + 1)).bind(2, path.string()).bind(3, path.parent_path().string());
    stmt->bind(4, path.filename().string()).bind(5, size_of(i)).bind(6, static_cast<int64_t>(i));
    stmt->bind(7, static_cast<int64_t>(i));
    must(stmt->run(), "insert asset");
  }
  must(tx->commit(), "commit assets");
}

void time_calls(test::LibraryService& lib, const std::string& label, const std::string& method, const Json& args,
                int runs) {
  std::vector<double> ms;
  Json answer;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    answer = lib.call(method, args, 600000);
    ms.push_back(ms_since(start));
  }
  if (!answer.contains("result")) fail(method, to_compact(answer));
  std::sort(ms.begin(), ms.end());
  std::printf("  %-40s median %9.2f ms  (runs %d, max %.2f ms)\n", label.c_str(), ms[ms.size() / 2], runs, ms.back());
}

void bench_review_pairs() {
  test::TempDir dir;
  test::LibraryService lib(dir / "lib");
  const size_t assets = 40000, pairs = 100000;
  add_assets(
      lib, assets, [](size_t i) { return static_cast<int64_t>(1000 + i % 977); },
      [&](size_t i) { return dir / "media" / ("p" + std::to_string(i) + ".png"); });
  std::mt19937 rng(7);
  std::uniform_int_distribution<int64_t> id(1, static_cast<int64_t>(assets));
  std::uniform_real_distribution<double> score(0, kMaxVisualScore);
  auto tx = begin_immediate(lib.state.db);
  if (!tx) fail("begin", tx.error().joined());
  for (size_t n = 0; n < pairs;) {
    int64_t a = id(rng), b = id(rng);
    if (a == b) continue;
    auto stmt = prepare(lib.state.db, "INSERT OR IGNORE INTO native_visual_pairs VALUES(?,?,?)");
    if (!stmt) fail("prepare", stmt.error().joined());
    stmt->bind(1, std::min(a, b)).bind(2, std::max(a, b)).bind(3, score(rng));
    must(stmt->run(), "insert pair");
    n += static_cast<size_t>(sqlite3_changes(lib.state.db.get()));
  }
  must(tx->commit(), "commit pairs");
  time_calls(lib, "reviewPairs, 100000 pairs, all shown", "reviewPairs", Json::array({0.24}), 7);
  time_calls(lib, "reviewPairs, 100000 pairs, default", "reviewPairs", Json::array(), 7);
  time_calls(lib, "reviewPairs, 100000 pairs, page at 99000", "reviewPairs", Json::array({0.24, 99000}), 7);
}

void bench_review_exact() {
  test::TempDir dir;
  test::LibraryService lib(dir / "lib");
  const size_t files = 1000, bytes = 256 * 1024;
  std::mt19937 rng(11);
  std::string content(bytes, '\0');
  for (size_t i = 0; i < files; ++i) {
    if (i % 2 == 0)
      for (char& c : content) c = static_cast<char>(rng());
    test::write_file(dir / "media" / ("f" + std::to_string(i) + ".png"), content);
  }
  add_assets(
      lib, files, [&](size_t) { return static_cast<int64_t>(bytes); },
      [&](size_t i) { return dir / "media" / ("f" + std::to_string(i) + ".png"); });
  time_calls(lib, "reviewExact, 1000 files of 256 KiB", "reviewExact", Json::array(), 5);
}

void bench_review_scan(size_t count) {
  test::TempDir dir;
  const fs::path media = dir / "media";
  fs::create_directories(media);
  // Pictures of 4x4 blocks of random colour with a little noise (as PPM,
  // turned into PNG by one ffmpeg run); every fifth is a slightly changed
  // copy of the one before, so the scan has near copies to find. A tenth of
  // the library is tiny plain stubs.
  const size_t stubs = count / 10, scenes = count - stubs;
  std::mt19937 rng(static_cast<unsigned>(count));
  std::uniform_int_distribution<int> byte(0, 255), jitter(-6, 6);
  const int width = 128, height = 96;
  std::string pixels;
  for (size_t n = 0; n < scenes; ++n) {
    if (n % 5 != 4) {
      int block[16][3];
      for (auto& colour : block)
        for (int& c : colour) c = byte(rng);
      pixels.assign(static_cast<size_t>(width * height * 3), '\0');
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          for (int c = 0; c < 3; ++c)
            pixels[static_cast<size_t>((y * width + x) * 3 + c)] =
                static_cast<char>(std::clamp(block[(y * 4 / height) * 4 + x * 4 / width][c] + jitter(rng), 0, 255));
    } else {
      for (char& c : pixels) c = static_cast<char>(std::clamp(static_cast<unsigned char>(c) + jitter(rng), 0, 255));
    }
    char name[32];
    std::snprintf(name, sizeof name, "scene%05zu.ppm", n);
    test::write_file(dir / "ppm" / name,
                     "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n" + pixels);
  }
  const auto made = test::run_process({"ffmpeg", "-nostdin", "-v", "error", "-i",
                                       (dir / "ppm" / "scene%05d.ppm").string(), (media / "scene%05d.png").string()});
  if (made.exit_code != 0) fail("ffmpeg scenes", made.err);
  const auto stubbed =
      test::run_process({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "color=c=gray:s=8x8:r=25",
                         "-frames:v", std::to_string(stubs), (media / "stub%05d.png").string()});
  if (stubbed.exit_code != 0) fail("ffmpeg stubs", stubbed.err);
  fs::create_directories(dir / "lib" / "resources/native/bin");
  fs::create_symlink(fs::path(TOVI_BINARY_DIR) / "native/bin/tovi-media-worker",
                     dir / "lib" / "resources/native/bin/tovi-media-worker");
  test::LibraryService lib(dir / "lib");
  auto start = Clock::now();
  const Json added = lib.call("addPaths", Json::array({Json::array({media.string()}), Json::object()}), 1800000);
  if (!added.contains("result")) fail("addPaths", to_compact(added));
  std::printf("  add %zu images (%zu scenes, %zu stubs): %.0f ms\n", count, scenes, stubs, ms_since(start));
  for (const bool afresh : {false, true}) {
    if (afresh) {
      for (const char* table : {"native_visual_pairs", "native_visual_index", "native_print"}) {
        auto cleared = execute_json(lib.state, std::string("DELETE FROM ") + table, {});
        if (!cleared) fail(table, cleared.error().joined());
      }
    }
    start = Clock::now();
    const Json scanned = lib.call("reviewScan", Json::array(), 1800000);
    const double ms = ms_since(start);
    if (!scanned.contains("result")) fail("reviewScan", to_compact(scanned));
    const Json pairs = lib.result("reviewPairs", Json::array({0.24}));
    std::printf("  reviewScan, %s: %.0f ms  %s, %s pairs in %s groups\n",
                afresh ? "every print made anew" : "prints from ingest reused", ms,
                to_compact(scanned["result"]).c_str(), to_compact(pairs["total"]).c_str(),
                to_compact(pairs["groups"]).c_str());
  }
}

// The pairs one image finds by scoring every print of its aspect band, as
// score_visual_pairs does with the rows of the database.
std::vector<FoundPair> all_pairs_of(const std::vector<StoredPrint>& prints, size_t own_index) {
  const StoredPrint& own = prints[own_index];
  std::vector<FoundPair> pairs;
  if (own.small || !print_has_detail(own.print) || !own.aspect) return pairs;
  const double aspect = *own.aspect;
  const double low = aspect * 0.7117703227626097, high = aspect * 1.4049475905635938;
  for (const StoredPrint& other : prints) {
    if (other.id == own.id || other.small || !other.aspect || !(*other.aspect >= low && *other.aspect <= high))
      continue;
    if (auto score = visual_pair_score(aspect, own.print, *other.aspect, other.print);
        score && print_has_detail(other.print))
      pairs.push_back({other.id, *score});
  }
  return pairs;  // by ascending id, as the prints are
}

void bench_batch(size_t count, bool with_all_pairs, bool smooth) {
  std::mt19937 rng(static_cast<unsigned>(count));
  const double shapes[] = {1.0, 4.0 / 3, 3.0 / 4, 16.0 / 9, 9.0 / 16, 3.0 / 2, 2.0 / 3};
  std::uniform_int_distribution<int> pick_shape(0, 6);
  std::uniform_real_distribution<double> wobble(0.99, 1.01);
  const size_t every = smooth ? 100 : 5;  // one planted near copy in so many
  auto made = smooth ? make_smooth_prints(count, rng) : make_prints(count, rng);
  std::vector<StoredPrint> prints(count);
  double aspect = 1.0;
  for (size_t i = 0; i < count; ++i) {
    if (i % every != every - 1) aspect = shapes[pick_shape(rng)] * wobble(rng);
    prints[i] =
        StoredPrint{.id = static_cast<int64_t>(i + 1), .aspect = aspect, .small = false, .print = std::move(made[i])};
  }
  std::vector<size_t> all(count);
  for (size_t i = 0; i < count; ++i) all[i] = i;

  std::printf("  %s prints (%s), load before %s\n", smooth ? "smooth-field" : "4x4-block",
              smooth ? "1% planted near copies" : "20% planted near copies", load_average().c_str());
  std::vector<double> rounds;
  std::vector<std::vector<FoundPair>> found;
  VisualPairStats stats;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    found = find_visual_pairs(prints, all, {.stats = &stats});
    rounds.push_back(ms_since(start));
    std::printf("    round %d: %.0f ms (filing %.0f ms, search %.0f ms), load %s\n", round + 1, rounds.back(),
                stats.table_ms, stats.search_ms, load_average().c_str());
    std::fflush(stdout);
  }
  std::sort(rounds.begin(), rounds.end());
  size_t directed = 0, planted = 0;
  for (size_t i = 0; i < count; ++i) {
    directed += found[i].size();
    if (i % every == every - 1)
      planted += std::any_of(found[i].begin(), found[i].end(),
                             [&](const FoundPair& p) { return p.other == static_cast<int64_t>(i); });
  }
  std::printf(
      "  batch over %zu prints on %u hardware threads: min %.0f ms, median %.0f ms; %zu pairs (%.4f%% of "
      "all), %zu of %zu planted near copies\n",
      count, std::thread::hardware_concurrency(), rounds[0], rounds[1], directed / 2,
      200.0 * static_cast<double>(directed / 2) / (static_cast<double>(count) * static_cast<double>(count - 1)),
      planted, count / every);
  const double all_directed = static_cast<double>(count) * static_cast<double>(count - 1);
  std::printf(
      "  last round: filing %.0f ms, search %.0f ms; %llu candidates by totals and shape (%.3f%% of all "
      "ordered pairs), %llu scored exactly (%.4f%%), %llu directed pairs; load after %s\n",
      stats.table_ms, stats.search_ms, static_cast<unsigned long long>(stats.candidates),
      100.0 * static_cast<double>(stats.candidates) / all_directed, static_cast<unsigned long long>(stats.scored),
      100.0 * static_cast<double>(stats.scored) / all_directed, static_cast<unsigned long long>(stats.pairs),
      load_average().c_str());
  if (!with_all_pairs) return;
  const auto start = Clock::now();
  std::vector<std::vector<FoundPair>> reference(count);
  for_each_index_parallel(count, 8, [&](size_t i) { reference[i] = all_pairs_of(prints, i); });
  const double all_ms = ms_since(start);
  size_t differing = 0;
  for (size_t i = 0; i < count; ++i) {
    bool same = reference[i].size() == found[i].size();
    for (size_t k = 0; same && k < found[i].size(); ++k)
      same = reference[i][k].other == found[i][k].other && reference[i][k].score == found[i][k].score;
    differing += !same;
  }
  std::printf(
      "  all-pairs road over the same prints: %.0f ms (%.1fx the batch's median); images whose pairs "
      "differ: %zu\n",
      all_ms, all_ms / rounds[1], differing);
  if (differing != 0) fail("batch", "the pairs differ from the all-pairs road");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "scoring") {
    std::printf("visual pair scoring\n");
    for (size_t count : {20000, 100000}) bench_scoring(count);
  }
  if (only.empty() || only == "batch") {
    const size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100000;
    bool fast = false, smooth = false, blocks = false;
    for (int i = 3; i < argc; ++i) {
      fast = fast || std::string(argv[i]) == "fast";
      smooth = smooth || std::string(argv[i]) == "smooth";
      blocks = blocks || std::string(argv[i]) == "blocks";
    }
    std::printf("batch scoring of a whole scan\n");
    if (blocks || !smooth) bench_batch(count < 200 ? 200 : count, !fast, false);
    if (smooth || !blocks) bench_batch(count < 200 ? 200 : count, !fast, true);
  }
  if (only.empty() || only == "scan") {
    const size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
    std::printf("duplicate scan through tovi-core on %u hardware threads\n", std::thread::hardware_concurrency());
    bench_review_scan(count < 10 ? 10 : count);
  }
  if (only.empty() || only == "review") {
    std::printf("duplicate review through tovi-core\n");
    bench_review_pairs();
    bench_review_exact();
  }
  return 0;
}
