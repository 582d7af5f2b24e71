// Time of the board writes and look-ups the page waits for: zurarSave of
// large boards and zurarPickAssets per keystroke, each from request line to
// reply through a running tovi-core, and pointing boards at kept assets
// when 300 duplicate groups are merged over 300 boards, one call per group
// and all groups in one call. Prints p50 and p99
// (or the total); asserts nothing.
//
//   build/bench/boards_bench [assets]
//
// `assets` is the size of the seeded library the picker searches (default
// 100000).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/boards/boards.h"
#include "core/runtime/db.h"
#include "shared/json.h"
#include "tests/support/test_support.h"

using namespace tovi;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using tovi::bench::fail;
using tovi::bench::ms_since;

void print_times(const std::string& label, std::vector<double> ms, const std::string& note = "") {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  std::printf("  %-36s p50 %9.2f ms  p99 %9.2f ms  (%zu runs%s)\n", label.c_str(), at(0.5), at(0.99), ms.size(),
              note.c_str());
}

// One request line to its reply; the reply must carry a result.
Json call(test::CoreSession& core, const std::string& method, const Json& args, double* ms = nullptr) {
  const std::string line = to_compact(Json{{"id", 1}, {"method", method}, {"args", args}});
  const auto start = Clock::now();
  core.send_line(line);
  const std::string reply = core.read_line(600000);
  if (ms) *ms = ms_since(start);
  auto parsed = parse_json(reply);
  if (!parsed || !parsed->contains("result")) fail(method, reply.substr(0, 300));
  return (*parsed)["result"];
}

Json note(int i) {
  return Json{{"type", "note"}, {"id", "n" + std::to_string(i)}, {"x", i * 3.5}, {"y", i * 2.0}, {"label", "便签"}};
}

Json nodes_board(int count) {
  Json nodes = Json::array();
  for (int i = 0; i < count; ++i) nodes.push_back(note(i));
  return Json{{"name", "基准"}, {"nodes", nodes}};
}

// Ten strokes of 20,000 points each.
Json points_board() {
  Json nodes = Json::array();
  for (int s = 0; s < 10; ++s) {
    Json points = Json::array();
    for (int i = 0; i < 20000; ++i) points.push_back(Json::array({(i % 1000) / 1000.0, (s * 7 % 100) / 100.0}));
    nodes.push_back(Json{{"type", "stroke"}, {"id", "s" + std::to_string(s)}, {"points", points}});
  }
  return Json{{"name", "笔画"}, {"nodes", nodes}};
}

void bench_saves(const fs::path& folder) {
  std::printf("zurarSave, request line to reply:\n");
  fs::create_directories(folder / "resources");
  test::CoreSession core(folder);
  call(core, "version", Json::array());
  const Json board = call(core, "zurarNew", Json::array({"基准"}));
  const std::string id = board["id"];
  int64_t rev = board["rev"];
  const std::pair<std::string, Json> cases[] = {
      {"5,000 nodes", nodes_board(5000)}, {"30,000 nodes", nodes_board(30000)}, {"200,000 points", points_board()}};
  for (const auto& [label, doc] : cases) {
    std::vector<double> ms;
    const size_t bytes = to_compact(doc).size();
    for (int run = 0; run < 20; ++run) {
      double t = 0;
      rev = call(core, "zurarSave", Json::array({id, rev, doc}), &t).get<int64_t>();
      ms.push_back(t);
    }
    print_times(label, ms, ", " + std::to_string(bytes / 1024) + " KiB request");
  }
  core.finish();
}

void bench_pick(const fs::path& folder, long count) {
  fs::create_directories(folder / "resources");
  const double seeded = tovi::bench::bench_seed(folder, count);
  std::printf("zurarPickAssets per keystroke over %ld assets (seeded in %.1f s):\n", count, seeded);
  test::CoreSession core(folder);
  call(core, "version", Json::array());
  const std::string typed[] = {"BENCH_0999", "zzzz", ".png"};
  for (const std::string& word : typed) {
    std::vector<double> ms;
    size_t found = 0;
    for (int round = 0; round < 10; ++round) {
      for (size_t n = 1; n <= word.size(); ++n) {
        double t = 0;
        found = call(core, "zurarPickAssets", Json::array({word.substr(0, n)}), &t).size();
        ms.push_back(t);
      }
    }
    print_times("typing \"" + word + "\"", ms, ", " + std::to_string(found) + " found at the end");
  }
  core.finish();
}

void bench_retarget(const fs::path& folder) {
  AppState state = test::open_test_library(folder);
  // Each board shows 300 assets; group g keeps asset g and removes 1000 + g.
  constexpr int kBoards = 300, kGroups = 300;
  const auto seed = [&] {
    if (!exec_batch(state.db, "BEGIN IMMEDIATE")) fail("begin", "");
    if (!exec_batch(state.db, "DELETE FROM tovi_boards")) fail("delete", "");
    for (int b = 0; b < kBoards; ++b) {
      Json nodes = Json::array();
      for (int g = 0; g < kGroups; ++g)
        nodes.push_back(Json{{"type", "asset"},
                             {"id", "a" + std::to_string(g)},
                             {"asset", (g + b) % 2 ? g : 1000 + g},
                             {"kind", "image"}});
      auto insert = prepare(state.db, "INSERT INTO tovi_boards VALUES(?,?,?,1,0)");
      if (!insert) fail("insert", insert.error().joined());
      insert->bind(1, "b" + std::to_string(b)).bind(2, "B").bind(3, to_compact(Json{{"nodes", nodes}}));
      if (auto st = insert->run(); !st) fail("insert", st.error().joined());
    }
    if (!exec_batch(state.db, "COMMIT")) fail("commit", "");
  };
  seed();

  std::printf("retarget_zurar_assets, %d boards x %d merge groups (one call per group, one transaction):\n", kBoards,
              kGroups);
  const auto start = Clock::now();
  if (!exec_batch(state.db, "BEGIN IMMEDIATE")) fail("begin", "");
  std::vector<double> ms;
  for (int g = 0; g < kGroups; ++g) {
    const auto one = Clock::now();
    if (auto st = retarget_zurar_assets(state.db, g, {1000 + g}); !st) fail("retarget", st.error().joined());
    ms.push_back(ms_since(one));
  }
  if (!exec_batch(state.db, "COMMIT")) fail("commit", "");
  print_times("one group", ms);
  std::printf("  %-36s %9.1f ms\n", "whole merge", ms_since(start));

  // The duplicate clean's road: every group in one call, each board read
  // and written once; the same boards seeded again (the groups above made
  // every board show kept assets only).
  std::vector<ZurarRetarget> merges;
  for (int g = 0; g < kGroups; ++g) merges.push_back({g, {1000 + g}});
  std::vector<double> together;
  for (int round = 0; round < 3; ++round) {
    seed();
    const auto all = Clock::now();
    if (!exec_batch(state.db, "BEGIN IMMEDIATE")) fail("begin", "");
    if (auto st = retarget_zurar_assets(state.db, merges); !st) fail("retarget", st.error().joined());
    if (!exec_batch(state.db, "COMMIT")) fail("commit", "");
    together.push_back(ms_since(all));
  }
  std::sort(together.begin(), together.end());
  std::printf("  %-36s min %9.1f ms  median %9.1f ms  (3 rounds)\n", "all groups in one call", together[0],
              together[1]);
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 100000;
  test::TempDir dir;
  bench_saves(dir / "saves");
  bench_pick(dir / "pick", count);
  bench_retarget(dir / "retarget");
  return 0;
}
