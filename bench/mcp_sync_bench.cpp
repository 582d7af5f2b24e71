// One catalogue sync against the SDK prompt service of the tests
// (tests/mcp_client/catalog_server.mjs --bulk): 5,000 prompts behind a paged
// listing tool and 2,000 entries known only by id, each completed by its
// own detail call. Prints the total time and the requests per second (one
// curl per request); asserts nothing.
//
//   build/bench/mcp_sync_bench [prompts] [entries]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_support.h"
#include "core/prompts/mcp_catalog_sync.h"
#include "core/prompts/prompt_sync_state.h"
#include "tests/support/stand_in_server.h"

using namespace tovi;

int main(int argc, char** argv) {
  const long prompts = argc > 1 ? std::atol(argv[1]) : 5000;
  const long entries = argc > 2 ? std::atol(argv[2]) : 2000;
  test::TempDir dir;
  AppState app = test::open_test_library(dir / "data");
  if (auto s = update_prompt_sync_state(app, std::nullopt, Json{{"ticket", "bench"}}); !s)
    bench::fail("ticket", s.error().joined());

  test::StandInOptions options;
  options.script = "tests/mcp_client/catalog_server.mjs";
  options.args = {"--json", "--bulk", std::to_string(prompts) + ":" + std::to_string(entries)};
  test::StandInServer server{options};

  McpSyncRequest request;
  request.url = server.origin() + "/mcp";
  request.ticket = "bench";
  const auto start = std::chrono::steady_clock::now();
  const McpSyncResult result = sync_mcp_catalog(app, request);
  const double seconds = bench::seconds_since(start);
  if (!result.ok()) bench::fail("sync", result.error->joined());

  const Json stats = Json::parse(server.get("/__stats"), nullptr, false);
  // Every JSON-RPC call the service answered, plus the notification.
  const size_t requests = stats.is_object() ? stats["calls"].size() + 2 : 0;
  std::printf("prompts %ld, entries %ld: stored %s in %.2f s\n", prompts, entries, result.counters.dump().c_str(),
              seconds);
  std::printf("requests: %zu, %.1f requests/s\n", requests, requests / seconds);
  return 0;
}
