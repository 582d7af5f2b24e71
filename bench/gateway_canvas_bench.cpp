// Reading canvases from a platform: read_canvas_items over one canvas of
// 20,000 nodes (about 5 MB) served by the bare platform of the tests
// (tests/mcp_client/gateway_server.mjs), the walk over the same document in
// process, and call_paged_tool over 60 pages (one curl per page). Prints
// the figures; asserts nothing.
//
//   build/bench/gateway_canvas_bench
#include <chrono>
#include <cstdio>
#include <set>
#include <string>

#include "bench/bench_support.h"
#include "core/accounts/canvas_tools.h"
#include "core/accounts/gateway_canvases.h"
#include "tests/support/stand_in_server.h"

using namespace tovi;

int main() {
  test::StandInOptions options;
  options.script = "tests/mcp_client/gateway_server.mjs";
  test::StandInServer server{options};

  GatewaySession neowow;
  neowow.gateway = Gateway{"neowow", "NeoWoW", "nw", "key", server.origin() + "/nw/big"};
  neowow.token = "nk";
  auto start = std::chrono::steady_clock::now();
  auto items = read_canvas_items(neowow, "big");
  const double read_ms = bench::ms_since(start);
  if (!items) bench::fail("read_canvas_items", items.error().joined());

  auto data = neowow_api_request(neowow, "/agent/story-canvas/session/big");
  if (!data) bench::fail("canvas", data.error().joined());
  const size_t bytes = to_compact(*data).size();
  start = std::chrono::steady_clock::now();
  std::set<std::string> seen;
  std::vector<Json> walked;
  collect_canvas_items(*data, nullptr, "", seen, walked, 0);
  const double walk_ms = bench::ms_since(start);
  std::printf("canvas of %.1f MB: %zu items, read_canvas_items %.1f ms (walk alone %.1f ms)\n", bytes / 1e6,
              items->size(), read_ms, walk_ms);

  const std::string tool = R"({"counts":[50],"more":[true]})";
  GatewaySession mcp;
  mcp.gateway = Gateway{"c1", "Bench", "c1", "key", server.origin() + "/mcp/platform"};
  mcp.token = "t";
  mcp.tools = Json{{tool, {{"properties", {{"page", Json::object()}, {"page_size", {{"maximum", 50}}}}}}}};
  start = std::chrono::steady_clock::now();
  auto pages = call_paged_tool(mcp, tool, Json::object());
  const double paged_ms = bench::ms_since(start);
  if (!pages) bench::fail("call_paged_tool", pages.error().joined());
  std::printf("call_paged_tool: %zu pages in %.1f ms, %.1f ms per page\n", pages->size(), paged_ms,
              paged_ms / static_cast<double>(pages->size()));
  return 0;
}
