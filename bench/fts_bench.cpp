// Full-text search time over a large synthetic library: seeds one with
// `tovi-core --bench-seed`, then times the list method's text condition for a
// few kinds of search text. Prints figures; asserts nothing.
//
//   build/bench/fts_bench [seed-count] [library-folder]
//
// With a folder that already holds library.db the seeding is skipped, so a
// seeded library can be measured again.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/library/fts.h"
#include "core/runtime/db.h"
#include "tests/support/test_support.h"

using namespace tovi;
using Clock = std::chrono::steady_clock;

namespace {

using tovi::bench::ms_since;

[[noreturn]] void fail(const std::string& what, const UserError& error) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), error.joined().c_str());
  std::exit(1);
}

// Median time of `runs` executions of a one-integer query bound to the
// expression; also answers the integer.
double median_ms(Connection& db, const std::string& sql, const std::string& expression, int runs, int64_t& value) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto stmt = prepare(db, sql);
    if (!stmt) fail(sql, stmt.error());
    stmt->bind(1, expression);
    value = 0;
    while (true) {
      auto row = stmt->step();
      if (!row) fail(sql, row.error());
      if (!*row) break;
      ++value;
    }
    times.push_back(ms_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 1000000;
  std::unique_ptr<test::TempDir> temp;
  std::filesystem::path folder;
  if (argc > 2) {
    folder = argv[2];
    std::filesystem::create_directories(folder);
  } else {
    temp = std::make_unique<test::TempDir>();
    folder = temp->path();
  }

  if (!std::filesystem::exists(folder / "library.db")) {
    std::printf("--bench-seed %ld (with index rows): %.1f s\n", count, tovi::bench::bench_seed(folder, count));
  }

  auto db = open_database((folder / "library.db").string(), SQLITE_OPEN_READONLY, 10000);
  if (!db) fail("open library.db", db.error());
  auto assets = query_count(*db, "SELECT count(*) FROM assets");
  if (!assets) fail("count assets", assets.error());
  std::printf("library: %lld assets\n\n", static_cast<long long>(*assets));

  // Every id that the full-text table gives, the ids of one page of the list
  // (newest first), and the bare MATCH without the assets table.
  const char* const kCountSql =
      "SELECT id FROM assets WHERE id IN (SELECT rowid >> 4 FROM assets_fts WHERE assets_fts MATCH ?)";
  const char* const kPageSql =
      "SELECT id FROM assets WHERE missing=0 AND id IN (SELECT rowid >> 4 FROM assets_fts WHERE assets_fts MATCH ?)"
      " ORDER BY mtime DESC LIMIT 100";
  const char* const kMatchSql = "SELECT rowid FROM assets_fts WHERE assets_fts MATCH ?";

  const std::vector<std::string> texts = {
      "bench_00042.png",   // one asset
      "水墨",              // a quarter, CJK pair
      "赛博朋克霓虹雨夜",  // a quarter, seven pairs
      "Midjourney",        // a quarter, one word
      "stable diffusion",  // a quarter, two words
      "ComfyUI 水墨",      // none: two quarters that never meet
      "霓虹灯",            // none
      "b",                 // every asset (prefix)
  };
  std::printf("%9s %10s %10s %10s  %s\n", "matches", "ids ms", "page ms", "MATCH ms", "search text");
  for (const auto& text : texts) {
    const auto expression = fts_match_expression(text);
    if (!expression) continue;
    int64_t matches = 0, page = 0, rows = 0;
    const int runs = 5;
    const double ids_ms = median_ms(*db, kCountSql, *expression, runs, matches);
    const double page_ms = median_ms(*db, kPageSql, *expression, runs, page);
    const double match_ms = median_ms(*db, kMatchSql, *expression, runs, rows);
    std::printf("%9lld %10.2f %10.2f %10.2f  %s\n", static_cast<long long>(matches), ids_ms, page_ms, match_ms,
                text.c_str());
  }

  // The segmenter and query builder alone, on a long mixed prompt.
  const std::string prompt = "三视角猫 角色设定 线稿, masterpiece, best quality, ultra-detailed 8k --ar 9:16 赛博朋克";
  const int rounds = 200000;
  size_t sink = 0;
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) sink += fts_segment_text(prompt).size();
  const double segment_us = ms_since(start) * 1000 / rounds;
  std::printf("\nfts_segment_text, %zu-byte prompt: %.2f us each (%zu)\n", prompt.size(), segment_us, sink % 10);
  return 0;
}
