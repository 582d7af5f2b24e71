/*
 * Fills the two tables that duplicates are found by: native_print, one thumbnail print per asset
 * under a stamp, and native_exact, SHA-256 hashes of files that share a size. Exact hashing takes
 * two steps: hash_same_size_files reads the database and the files and returns hashes without
 * writing, then store_exact_hashes writes those whose assets still match. A caller that passes a
 * memo must store what it gets back, because the size is listed as hashed before the hashes reach
 * the table.
 */
#include "core/library/duplicates.h"

#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "core/library/file_layout.h"
#include "core/media/poster_pixels.h"
#include "core/runtime/db.h"
#include "shared/hash.h"
#include "shared/parallel.h"
#include "shared/process.h"

namespace tovi {
namespace fs = std::filesystem;

Status make_visual_print(AppState& state, int64_t id, int64_t mtime, int64_t size, int64_t tv, int64_t width,
                         int64_t height, const std::optional<std::string>& pixels) {
  // Mtime 1700, size 52 and tv 3 give "1700:52:3"; a change in one of them gives another text, so
  // the print is made again.
  const std::string stamp = std::to_string(mtime) + ":" + std::to_string(size) + ":" + std::to_string(tv);
  {
    auto stmt = prepare(state.db, "SELECT stamp FROM native_print WHERE id=?");
    TOVI_TRY(stmt);
    stmt->bind(1, id);
    auto row = stmt->step();
    TOVI_TRY(row);
    if (*row && !stmt->is_null(0) && stmt->text(0) == stamp) return {};
  }
  std::optional<std::string> print;
  if (pixels && pixels->size() == kVisualPrintBytes) {
    print = pixels;
  } else {
    print = thumbnail_print_pixels(state.resources_dir, thumbnail_path(state, id, "image"));
  }
  if (!print) return UserError("无法读取图像缩略图");
  const double aspect = static_cast<double>(width) / static_cast<double>(height < 2 ? 1 : height);
  auto stmt = prepare(state.db, "INSERT OR REPLACE INTO native_print(id,stamp,print,aspect) VALUES(?,?,?,?)");
  TOVI_TRY(stmt);
  stmt->bind(1, id).bind(2, stamp).bind(4, aspect);
  if (sqlite3_bind_blob(stmt->get(), 3, print->data(), static_cast<int>(print->size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return sqlite_error(state.db);
  return stmt->run();
}

namespace {

// Hashes what `wanted` lacks a hash for, on the pool when there is more
// than a few; drops what cannot be read now (the next ingest of this size
// tries again). True when every file could be read.
bool hash_wanted(std::vector<ExactHash>& wanted) {
  // Chars and not vector<bool>, whose elements share bytes: threads writing neighbouring flags
  // there would race.
  std::vector<char> readable(wanted.size(), 1);
  const size_t threads = wanted.size() < 8 ? 1 : 8;
  for_each_index_parallel(wanted.size(), threads, [&](size_t i) {
    ExactHash& item = wanted[i];
    // A hash the caller supplied is taken as it stands; that file is not opened and counts as
    // readable.
    if (!item.hash.empty()) return;
    auto digest = sha256_file(item.path);
    if (!digest) {
      readable[i] = 0;
      return;
    }
    item.hash = std::move(digest).value();
  });
  std::vector<ExactHash> hashed;
  hashed.reserve(wanted.size());
  bool all = true;
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (readable[i])
      hashed.push_back(std::move(wanted[i]));
    else
      all = false;
  }
  wanted = std::move(hashed);
  return all;
}

// The memo's road: every other present asset of the size is hashed
// already, so only the incoming files' own rows are read.
Result<std::vector<ExactHash>> hash_incoming_only(AppState& state, int64_t size,
                                                  const std::vector<IncomingFile>& incoming) {
  std::vector<ExactHash> wanted;
  for (const auto& file : incoming) {
    // A row comes back only when the stored hash fits the asset's row; the mtime test below then
    // compares that row with the incoming file. A row at mtime 100 with a file at 120 is hashed
    // again.
    auto stmt = prepare(state.db,
                        "SELECT a.mtime FROM assets a JOIN native_exact x ON x.id=a.id WHERE a.path=? AND "
                        "a.missing=0 AND a.size=? AND a.mtime IS x.mtime AND a.size IS x.size");
    TOVI_TRY(stmt);
    stmt->bind(1, file.path).bind(2, size);
    auto row = stmt->step();
    TOVI_TRY(row);
    if (*row && stmt->int64(0) == file.mtime) continue;
    wanted.push_back({file.path, file.mtime, size, file.sha256});
  }
  hash_wanted(wanted);
  return wanted;
}

}  // namespace

Result<std::vector<ExactHash>> hash_same_size_files(AppState& state, int64_t size,
                                                    const std::vector<IncomingFile>& incoming, SameSizeMemo* memo) {
  if (memo) {
    // SQLite changes data_version when another connection commits, not for this connection's own
    // commits, so storing one chunk's hashes does not empty the memo.
    auto version = query_count(state.db, "PRAGMA data_version");
    TOVI_TRY(version);
    if (*version != memo->data_version) {
      memo->hashed_sizes.clear();
      memo->data_version = *version;
    }
    if (memo->hashed_sizes.contains(size)) return hash_incoming_only(state, size, incoming);
  }

  struct Present {
    int64_t mtime = 0;
    bool current = false;  // its stored hash still matches mtime and size
  };
  std::unordered_map<std::string, Present> present;
  {
    auto stmt = prepare(state.db,
                        "SELECT a.path,a.mtime,(x.id IS NOT NULL AND a.mtime IS x.mtime AND a.size IS x.size) "
                        "FROM assets a LEFT JOIN native_exact x ON x.id=a.id WHERE a.missing=0 AND a.size=?");
    TOVI_TRY(stmt);
    stmt->bind(1, size);
    for (;;) {
      auto row = stmt->step();
      TOVI_TRY(row);
      if (!*row) break;
      present[stmt->text(0)] = Present{stmt->int64(1), stmt->int64(2) != 0};
    }
  }
  std::unordered_set<std::string_view> incoming_paths;
  for (const auto& file : incoming) incoming_paths.insert(file.path);
  std::vector<ExactHash> wanted;
  size_t others = 0;
  for (const auto& [path, row] : present) {
    // An incoming file stands in for its own row and is counted once: a stored a.jpg and an
    // incoming a.jpg make 0 + 1, below the two that a duplicate needs, and nothing is hashed.
    if (incoming_paths.contains(path)) continue;
    ++others;
    if (!row.current) wanted.push_back({path, row.mtime, size, {}});
  }
  // Leaves before the memo lists the size, so a second file of this size in a later chunk still
  // gets the full look at the present assets.
  if (others + incoming.size() < 2) return std::vector<ExactHash>();
  for (const auto& file : incoming) {
    const auto row = present.find(file.path);
    if (row != present.end() && row->second.current && row->second.mtime == file.mtime) continue;
    wanted.push_back({file.path, file.mtime, size, file.sha256});
  }
  // Once all of a size is hashed (and the caller stores it in its
  // transaction), later chunks of the same run need not look again.
  if (hash_wanted(wanted) && memo) memo->hashed_sizes.insert(size);
  return wanted;
}

Status store_exact_hashes(AppState& state, const std::vector<ExactHash>& hashes) {
  for (const auto& item : hashes) {
    // The SELECT yields no row when the asset has gone missing or its mtime or size has changed
    // since hashing; the hash is then dropped without an error.
    auto stmt = prepare(state.db,
                        "INSERT OR REPLACE INTO native_exact SELECT id,?2,?3,?4 FROM assets "
                        "WHERE path=?1 AND missing=0 AND mtime=?2 AND size=?3");
    TOVI_TRY(stmt);
    stmt->bind(1, item.path).bind(2, item.mtime).bind(3, item.size).bind(4, item.hash);
    TOVI_TRY(stmt->run());
  }
  return {};
}

Status hash_same_size_assets(AppState& state, int64_t size) {
  // With nothing incoming, fewer than two present assets of the size give an empty list, and
  // storing it writes nothing.
  auto hashes = hash_same_size_files(state, size, {});
  TOVI_TRY(hashes);
  return store_exact_hashes(state, *hashes);
}

}  // namespace tovi
