// nativeProgress round trips per second through a real tovi-core: a library
// with only the three built-in gateways and no canvases, beside one with
// the three built-ins and ten custom gateways of 1,000 canvases each (rows
// inserted directly). Every call builds the status of every gateway.
// Prints figures, asserts nothing.
//
//   build/bench/gateway_status_bench [seconds]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_support.h"
#include "core/accounts/gateway_registry.h"
#include "core/runtime/settings_store.h"

using namespace tovi;

namespace {

constexpr int kCustomGateways = 10;
constexpr int kCanvases = 1000;

void seed_canvases(const std::filesystem::path& data) {
  AppState state = test::open_test_library(data);
  Json custom = Json::array();
  for (int i = 1; i <= kCustomGateways; ++i) {
    const std::string id = "c" + std::to_string(i);
    custom.push_back(
        Json{{"id", id}, {"label", "Custom " + id}, {"auth", "key"}, {"url", "https://" + id + ".example/mcp"}});
  }
  if (auto st = write_setting_json(state.db, "cli_custom", custom); !st) bench::fail("cli_custom", st.error().joined());
  auto gateways = list_gateways(state);
  if (!gateways) bench::fail("list_gateways", gateways.error().joined());
  if (auto st = exec_batch(state.db, "BEGIN"); !st) bench::fail("begin", st.error().joined());
  for (const Gateway& gateway : *gateways) {
    if (auto st = ensure_gateway_tables(gateway, state.db); !st) bench::fail("tables", st.error().joined());
    const std::string sql =
        "INSERT INTO " + gateway.code + "_canvases(session,title,folder,files,at,total,want) VALUES(?,?,?,?,?,?,1)";
    for (int i = 0; i < kCanvases; ++i) {
      // From the connection's cache, reset each time it goes out of scope.
      auto insert = prepare(state.db, sql);
      if (!insert) bench::fail("prepare", insert.error().joined());
      const std::string n = std::to_string(i);
      insert->bind(1, gateway.id + "-s" + n).bind(2, "Canvas " + n).bind(3, "Folder " + n);
      insert->bind(4, i % 17).bind(5, static_cast<int64_t>(i)).bind(6, i % 23);
      if (auto st = insert->run(); !st) bench::fail("insert", st.error().joined());
    }
  }
  // Some canvases have a library project of their folder's name.
  if (auto st = exec_batch(state.db,
                           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+10 FROM n WHERE i<990) "
                           "INSERT OR IGNORE INTO projects(name,created_at) SELECT 'Folder '||i,0 FROM n; COMMIT");
      !st)
    bench::fail("projects", st.error().joined());
}

void measure(const char* label, const std::filesystem::path& data, double seconds) {
  test::CoreSession core(data);
  core.send_line(R"({"id":0,"method":"version","args":[]})");
  if (core.read_line().empty()) bench::fail(label, "tovi-core did not start");
  const auto start = std::chrono::steady_clock::now();
  long calls = 0;
  size_t gateways = 0;
  size_t bytes = 0;
  while (bench::seconds_since(start) < seconds) {
    core.send_line(R"({"id":1,"method":"nativeProgress","args":[]})");
    const std::string line = core.read_line();
    auto reply = parse_json(line);
    if (!reply || !reply->contains("result")) bench::fail(label, line);
    gateways = (*reply)["result"]["clis"].size();
    bytes = line.size();
    ++calls;
  }
  std::printf("%-40s %8.1f round trips/s  (%zu gateways, %zu bytes a reply)\n", label,
              calls / bench::seconds_since(start), gateways, bytes);
}

// The status list alone, in this process, without the request line.
void measure_in_process(const char* label, const std::filesystem::path& data, double seconds) {
  AppState state = test::open_test_library(data);
  const auto start = std::chrono::steady_clock::now();
  long calls = 0;
  while (bench::seconds_since(start) < seconds) {
    auto list = gateway_status_list(state);
    if (!list) bench::fail(label, list.error().joined());
    ++calls;
  }
  std::printf("%-40s %8.1f lists/s in process\n", label, calls / bench::seconds_since(start));
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  test::TempDir plain;
  { AppState state = test::open_test_library(plain.path()); }
  test::TempDir busy;
  seed_canvases(busy.path());
  measure("3 built-ins, no canvases", plain.path(), seconds);
  measure("3 + 10 gateways, 1,000 canvases each", busy.path(), seconds);
  measure_in_process("3 + 10 gateways, 1,000 canvases each", busy.path(), seconds);
  return 0;
}
