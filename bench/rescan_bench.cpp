// What a rescan of an unchanged watched folder costs next to reading the
// folder's file facts with find(1), and what the start-up prompt repair
// costs over a large library. Prints figures; asserts nothing.
//
//   build/bench/rescan_bench [files] [repair-library-folder]
//
// `files` (default 100000) tiny PNG files go into a watched folder whose
// assets, thumbnails and prompt stamps are written directly, as a finished
// add leaves them, so that the rescan finds every file unchanged. The time
// is that of the `rescan` request to a running tovi-core. With a folder
// holding a library.db (list_bench keeps its seeded libraries as
// <folder>/<count>), the start-up repair is timed over it as well.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/library/file_layout.h"
#include "core/library/prompt_metadata.h"
#include "core/library/prompt_scan.h"
#include "core/library/walk.h"
#include "core/runtime/app_state.h"
#include "core/runtime/db.h"
#include "core/runtime/json_rows.h"
#include "core/runtime/schema.h"
#include "core/service/router.h"
#include "shared/json.h"
#include "tests/support/test_support.h"

using namespace tovi;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using tovi::bench::fail;
using tovi::bench::seconds_since;

// A 1x1 PNG; the contents do not matter to an unchanged rescan.
const unsigned char kPng[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                              0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                              0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
                              0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
                              0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

void write_bytes(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(kPng), sizeof kPng);
}

Connection open_rw(const fs::path& db) {
  auto conn = open_database(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, 20000);
  if (!conn) fail("open", conn.error().joined());
  return std::move(conn).value();
}

void check(const Status& st, const char* what) {
  if (!st) fail(what, st.error().joined());
}

// The library as a finished add of `folder` leaves it, written directly.
void seed_watched_folder(const fs::path& data, const fs::path& folder, long files) {
  fs::create_directories(folder);
  fs::create_directories(data / "resources");
  for (long i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%06ld.png", i);
    write_bytes(folder / name);
  }
  AppState state{data, data / "resources", open_rw(data / "library.db")};
  check(exec_batch(state.db, "PRAGMA journal_mode=WAL"), "wal");
  check(apply_library_schema(state.db), "schema");
  auto tx = begin_immediate(state.db);
  if (!tx) fail("begin", tx.error().joined());
  auto source = prepare(state.db, "INSERT INTO sources(path,kind,added_at,pmode) VALUES(?,'folder',0,'one')");
  if (!source) fail("source", source.error().joined());
  source->bind(1, fs::canonical(folder).string());
  check(source->run(), "source");
  const int64_t source_id = sqlite3_last_insert_rowid(state.db.get());
  for (long i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%06ld.png", i);
    const fs::path file = fs::canonical(folder) / name;
    struct stat st {};
    ::stat(file.c_str(), &st);
    const int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000;
    auto insert =
        prepare(state.db,
                "INSERT INTO assets(path,dir,source_id,name,ext,kind,size,mtime,btime,added_at,width,height,status) "
                "VALUES(?,?,?,?,'png','image',?,?,?,0,1,1,1)");
    if (!insert) fail("asset", insert.error().joined());
    insert->bind(1, file.string()).bind(2, file.parent_path().string()).bind(3, source_id).bind(4, name);
    insert->bind(5, static_cast<int64_t>(st.st_size)).bind(6, mtime).bind(7, mtime);
    check(insert->run(), "asset");
    const int64_t id = sqlite3_last_insert_rowid(state.db.get());
    const fs::path thumb = thumbnail_path(state, id, "image");
    fs::create_directories(thumb.parent_path());
    write_bytes(thumb);
    const Json row = {{"path", file.string()}, {"mtime", mtime}, {"size", static_cast<int64_t>(st.st_size)}};
    auto stamp = prepare(state.db, "INSERT INTO native_prompt_scan(asset_id,stamp) VALUES(?,?)");
    if (!stamp) fail("stamp", stamp.error().joined());
    stamp->bind(1, id).bind(2, prompt_scan_stamp(row, sidecar_paths(file)));
    check(stamp->run(), "stamp");
  }
  // Paused, so that the background pass does not walk the folder while
  // the rescan does.
  check(exec_batch(state.db, "INSERT OR REPLACE INTO settings VALUES('nativePause','true')"), "pause");
  check(tx->commit(), "commit");
}

void bench_rescan(long files) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path folder = dir / "watched";
  auto start = Clock::now();
  seed_watched_folder(data, folder, files);
  std::printf("watched folder of %ld unchanged files made in %.1f s\n", files, seconds_since(start));

  start = Clock::now();
  auto listed = test::run_process({"/usr/bin/find", folder.string(), "-printf", "%s %T@\n"}, {}, "", 3600);
  const double find_s = seconds_since(start);
  if (listed.exit_code != 0) fail("find", listed.err);

  // The walk alone, as the rescan makes it: every media file with its stamp.
  start = Clock::now();
  const size_t walked = walk_media_files(folder).size();
  const double walk_s = seconds_since(start);

  test::CoreSession core(data);
  const auto call = [&](const std::string& method, const Json& args) {
    core.send_line(to_compact(Json{{"id", 1}, {"method", method}, {"args", args}}));
    const std::string line = core.read_line(24 * 3600 * 1000);
    if (line.find("\"result\"") == std::string::npos) fail(method, line);
  };
  // Start-up (which backfills the rows the seeding left out) is not the
  // rescan's time: the first answer comes after it.
  call("version", Json::array());
  start = Clock::now();
  call("rescan", Json::array());
  const double rescan_s = seconds_since(start);
  core.finish();
  std::printf("rescan request over %ld unchanged files: %8.3f s\n", files, rescan_s);
  std::printf("find -printf '%%s %%T@' over the same tree:  %8.3f s\n", find_s);
  std::printf("the rescan's walk alone (%zu files):      %8.3f s\n", walked, walk_s);
  std::printf("ratio rescan / find:                        %8.1f\n", rescan_s / find_s);
}

// The start-up repair over a library; its assets' files need not exist (a
// seeded library has none): each is then counted unreadable and re-tried
// on every repair, which is the repair's most expensive case.
void bench_repair(const fs::path& library_folder) {
  AppState state{library_folder, library_folder / "resources", open_rw(library_folder / "library.db")};
  check(apply_library_schema(state.db), "schema");
  auto count = query_count(state.db, "SELECT count(*) FROM assets");
  if (!count) fail("count", count.error().joined());

  // The paging alone: every page of the repair's query, no file read.
  auto start = Clock::now();
  int64_t last = 0, pages = 0;
  for (;;) {
    auto rows = query_json_rows(state,
                                "SELECT a.id FROM assets a NOT INDEXED LEFT JOIN native_prompt_scan s ON "
                                "s.asset_id=a.id WHERE a.missing=0 AND a.kind IN('image','video','audio') AND a.id>? "
                                "ORDER BY a.id LIMIT 64",
                                {Json(last)});
    if (!rows) fail("page", rows.error().joined());
    if (rows->empty()) break;
    last = int_or_zero(rows->back()["id"]);
    ++pages;
  }
  const double paging_s = seconds_since(start);
  std::printf("repair query pages over %lld assets: %lld pages in %.3f s (%.3f ms a page)\n",
              static_cast<long long>(*count), static_cast<long long>(pages), paging_s,
              pages ? paging_s * 1000 / pages : 0.0);

  start = Clock::now();
  auto repaired = repair_prompt_metadata(state);
  if (!repaired) fail("repair", repaired.error().joined());
  std::printf("start-up repair over %lld assets: %.1f s  %s\n", static_cast<long long>(*count), seconds_since(start),
              to_compact(*repaired).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as soon as it is measured
  const long files = argc > 1 ? std::atol(argv[1]) : 100000;
  if (files <= 0) fail("files", "must be positive");
  bench_rescan(files);
  if (argc > 2) bench_repair(argv[2]);
  return 0;
}
