// A canvas media sync of 1,000 small images from the synced platform of the
// tests (tests/mcp_client/gateway_server.mjs), in process on a fresh
// library: items per second, and the time spent importing beside the rest
// (mostly one curl per item). A second run over the same canvas shows the
// cost of recognising items already present. Prints the figures; asserts
// nothing.
//
//   build/bench/gateway_sync_bench [items=1000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "core/accounts/gateway_jobs.h"
#include "core/accounts/gateway_registry.h"
#include "core/library/ingest.h"
#include "core/service/router.h"
#include "tests/support/memory_credentials.h"
#include "tests/support/stand_in_server.h"

using namespace tovi;

namespace {

double g_import_ms = 0;

Result<std::vector<int64_t>> timed_index(AppState& state, const std::string& path, int64_t project) {
  const auto start = std::chrono::steady_clock::now();
  auto ids = index_paths(state, path, project);
  g_import_ms += bench::ms_since(start);
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  const int items_wanted = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (items_wanted <= 0) bench::fail("arguments", "items must be a positive number");
  test::ScopedMemoryStore store;
  test::TempDir dir;
  const std::filesystem::path base = std::filesystem::canonical(dir.path());
  const std::filesystem::path media = base / "media";
  std::filesystem::create_directories(media);
  auto made = test::run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=16x16",
                                 "-frames:v", "1", (base / "one.png").string()});
  if (made.exit_code != 0) bench::fail("ffmpeg", made.err);
  std::ifstream in(base / "one.png", std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Distinct files: the same picture with a different tail after its end.
  Json items = Json::array();
  for (int i = 0; i < items_wanted; ++i) {
    const std::string name = "m" + std::to_string(i) + ".png";
    std::ofstream(media / name, std::ios::binary) << png << "tail" << i;
    items.push_back(Json{{"id", std::to_string(i)}, {"type", "image"}, {"media", name}, {"prompt", "p"}});
  }
  const std::filesystem::path plan = base / "plan.json";
  std::ofstream(plan) << to_compact(Json{{"canvases", {{{"id", "c"}, {"name", "Bench"}, {"items", items}}}}});
  test::StandInOptions options;
  options.script = "tests/mcp_client/gateway_server.mjs";
  options.args = {"--media", media.string(), "--plan", plan.string()};
  test::StandInServer server{options};

  AppState state = test::open_test_library(base / "library");
  // The bundled media worker measures the imports, as in the running core.
  state.resources_dir = TOVI_BINARY_DIR;
  if (!install_core_methods()) bench::fail("methods", "install");
  set_gateway_file_indexer(timed_index);
  const Gateway gateway{"c1", "Bench", "c1", "key", server.origin() + "/mcp/sync"};
  if (auto st = ensure_gateway_tables(gateway, state.db); !st) bench::fail("tables", st.error().joined());
  if (auto st = save_gateway_config(gateway, state, Json{{"key", "k"}, {"root", (base / "root").string()}}); !st)
    bench::fail("config", st.error().joined());
  if (auto st = exec_batch(state.db,
                           "INSERT INTO c1_canvases(session,title,folder,files,at,total,want)"
                           "VALUES('c','Bench','Bench',0,0,0,1)");
      !st)
    bench::fail("canvas", st.error().joined());
  if (auto st = update_gateway_state(gateway, state, Json{{"ticket", "t"}}); !st)
    bench::fail("ticket", st.error().joined());

  auto start = std::chrono::steady_clock::now();
  auto run = gateway_sync(state, gateway, "t");
  const double total_ms = bench::ms_since(start);
  if (!run) bench::fail("sync", run.error().joined());
  std::printf("sync of %d items: %lld fresh, %lld failed in %.1f s: %.1f items/s\n", items_wanted,
              static_cast<long long>(member_int(*run, "fresh")), static_cast<long long>(member_int(*run, "failed")),
              total_ms / 1000, items_wanted / (total_ms / 1000));
  std::printf("  import %.1f ms per item, download and the rest %.1f ms per item\n", g_import_ms / items_wanted,
              (total_ms - g_import_ms) / items_wanted);

  start = std::chrono::steady_clock::now();
  auto again = gateway_sync(state, gateway, "t");
  if (!again) bench::fail("second sync", again.error().joined());
  std::printf("second sync (nothing new): %.1f ms\n", bench::ms_since(start));
  return 0;
}
