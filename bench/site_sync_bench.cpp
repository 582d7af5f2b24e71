// The public site's step of a prompt sync, in two figures:
// 1. extract_embedded_json over a 5 MB script bundle holding 2,000 prompt
//    markers, half inside arrays that parse, half inside ones that do not;
// 2. a whole site sync of 500 named shards against the site stand-in of the
//    tests, with the number of curl runs it took.
// Prints times; asserts nothing.
//
//   build/bench/site_sync_bench [shards]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/prompts/prompt_site_steps.h"
#include "core/prompts/prompt_sync_state.h"
#include "core/prompts/site_scan.h"
#include "tests/core/prompts/site_fixtures.h"

using namespace tovi;

namespace {

std::string bundle_of(size_t bytes, int anchors) {
  std::string text;
  text.reserve(bytes + 4096);
  const size_t filler = bytes / static_cast<size_t>(anchors);
  for (int i = 0; i < anchors; ++i) {
    text += "function f" + std::to_string(i) + "(a){return a&&[a,1,\"x\"].map(b=>b+" + std::to_string(i) + ")}";
    const size_t target = text.size() + filler - 200;
    while (text.size() < target) text += "var q=[1,2,3],r={k:'v'};if(q[0]){r.k=q[1]}";
    if (i % 2 == 0) {
      text += "var p" + std::to_string(i) + "=[{id:'" + std::to_string(i) + "',zhPrompt:'可解析的提示词'}];";
    } else {
      text += "var p" + std::to_string(i) + "=[{id:" + std::to_string(i) + ",zhPrompt:!0,}];";
    }
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int shards = argc > 1 ? std::atoi(argv[1]) : 500;

  const std::string bundle = bundle_of(5u << 20, 2000);
  auto start = std::chrono::steady_clock::now();
  const std::vector<Json> values = extract_embedded_json(bundle);
  std::printf("extract_embedded_json: %.1f MB, 2000 markers: %zu values in %.1f ms\n", bundle.size() / 1048576.0,
              values.size(), bench::ms_since(start));

  test::TempDir dir;
  // The library's resources folder, where the curl runner looks first.
  const std::filesystem::path runs = test::write_counting_curl(dir / "data" / "resources");
  test::write_site(dir / "site", {.shards = shards, .missing_base = {}});
  test::StandInServer site = test::site_server(dir / "site");
  const std::string origin = "http://localhost:" + std::to_string(site.port());
  test::ScopedEnv domain("TOVI_TEST_OFFICIAL_SITE_DOMAIN", "localhost");
  test::ScopedEnv www("TOVI_TEST_OFFICIAL_SITE_ORIGIN", origin.c_str());
  const std::string cdn = "http://127.0.0.1:" + std::to_string(site.port());
  test::ScopedEnv cdn_origin("TOVI_TEST_THUMBNAIL_CDN_ORIGIN", cdn.c_str());
  AppState app = test::open_test_library(dir / "data");
  if (auto s = update_prompt_sync_state(app, std::nullopt, Json{{"ticket", "bench"}}); !s)
    bench::fail("ticket", s.error().joined());

  start = std::chrono::steady_clock::now();
  auto result = sync_site_shards(app, origin, {}, "bench");
  const double seconds = bench::seconds_since(start);
  if (!result) bench::fail("sync", result.error().joined());
  std::printf("site sync of %d shards: %s in %.2f s; curl runs: %zu (%zu batch runs)\n", shards, result->dump().c_str(),
              seconds, test::curl_runs(runs).size(), test::batch_runs(runs));
  return 0;
}
