// Time of the organising methods of a real tovi-core service over a large
// synthetic library (`tovi-core --bench-seed`): addTag, update and summary
// over growing selections (each tag and note edit refreshes one full-text
// row per asset), and a manual-order move that renumbers a whole key group.
// Prints figures; asserts nothing.
//
//   build/bench/organise_bench [seed-count] [group-size] [library-folder]
//
// With a folder that already holds library.db the seeding is skipped, so a
// seeded library can be measured again.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/runtime/db.h"
#include "shared/json.h"
#include "tests/support/test_support.h"

using namespace tovi;
using Clock = std::chrono::steady_clock;

namespace {

using tovi::bench::ms_since;

// One call through the service; exits when it fails, since a figure of a
// failed call means nothing.
double timed_call(test::CoreSession& core, const std::string& method, const Json& args) {
  static int next_id = 1;
  const std::string line = to_compact(Json{{"id", next_id++}, {"method", method}, {"args", args}});
  const auto start = Clock::now();
  core.send_line(line);
  const std::string reply = core.read_line(30 * 60 * 1000);
  const double ms = ms_since(start);
  auto parsed = parse_json(reply);
  if (!parsed || !parsed->contains("result")) {
    std::fprintf(stderr, "%s failed: %s\n", method.c_str(), reply.substr(0, 300).c_str());
    std::exit(1);
  }
  return ms;
}

Json first_ids(int64_t n) {
  Json ids = Json::array();
  for (int64_t id = 1; id <= n; ++id) ids.push_back(id);
  return ids;
}

// Gives assets 1..size one shared key with no room between any two of
// them, so that a move between two of them renumbers the whole group.
void crowd_group(const std::filesystem::path& folder, int64_t size) {
  auto db = open_database((folder / "library.db").string(), SQLITE_OPEN_READWRITE, 60000);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().joined().c_str());
    std::exit(1);
  }
  Status st = exec_batch(*db, "BEGIN IMMEDIATE; DELETE FROM asset_manual_order WHERE manual_scope='global'");
  for (int64_t id = 1; st && id <= size; ++id) {
    auto insert = prepare(*db, "INSERT INTO asset_manual_order VALUES('global',?,5,1.0)");
    if (!insert) {
      st = std::move(insert).error();
      break;
    }
    insert->bind(1, id);
    st = insert->run();
  }
  if (st) st = exec_batch(*db, "COMMIT");
  if (!st) {
    std::fprintf(stderr, "crowding the group: %s\n", st.error().joined().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 1000000;
  const long group = argc > 2 ? std::atol(argv[2]) : 10000;
  std::unique_ptr<test::TempDir> temp;
  std::filesystem::path folder;
  if (argc > 3) {
    folder = argv[3];
    std::filesystem::create_directories(folder);
  } else {
    temp = std::make_unique<test::TempDir>();
    folder = temp->path();
  }

  if (!std::filesystem::exists(folder / "library.db")) {
    std::printf("seeded %ld assets in %.1f s\n", count, tovi::bench::bench_seed(folder, count));
  }

  test::CoreSession core(folder);
  timed_call(core, "version", Json::array());
  std::printf("%-10s %12s %12s %12s\n", "ids", "addTag ms", "update ms", "summary ms");
  for (long n : {1000L, 10000L, 100000L}) {
    if (n > count) break;
    const Json ids = first_ids(n);
    const double tag = timed_call(core, "addTag", Json::array({ids, "bench-" + std::to_string(n)}));
    const double note = timed_call(core, "update", Json::array({ids, {{"note", "bench note " + std::to_string(n)}}}));
    const double summary = timed_call(core, "summary", Json::array({ids}));
    std::printf("%-10ld %12.1f %12.1f %12.1f\n", n, tag, note, summary);
  }

  if (group + 1 <= count) {
    crowd_group(folder, group);
    const Json crowded = {{"ids", {group + 1}}, {"prevId", 1}, {"nextId", 2}};
    const double renumber = timed_call(core, "reorderAssets", Json::array({crowded}));
    // After the renumbering there is room: the same kind of move writes one key.
    const Json roomy = {{"ids", {group + 1}}, {"prevId", 3}, {"nextId", 4}};
    const double plain = timed_call(core, "reorderAssets", Json::array({roomy}));
    std::printf("reorderAssets renumbering a %ld-asset group: %.1f ms; a move with room: %.1f ms\n", group, renumber,
                plain);
  }
  core.finish();
  return 0;
}
