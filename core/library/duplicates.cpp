#include "core/library/duplicates.h"

#include <chrono>
#include <unordered_map>

#include "core/library/file_layout.h"
#include "core/media/poster_pixels.h"
#include "core/runtime/db.h"
#include "shared/hash.h"
#include "shared/process.h"

namespace tovi {
namespace fs = std::filesystem;

Status make_visual_print(AppState& state, int64_t id, int64_t mtime, int64_t size, int64_t tv, int64_t width,
                         int64_t height, const std::optional<std::string>& pixels) {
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

Result<std::vector<ExactHash>> hash_same_size_files(AppState& state, int64_t size,
                                                    const std::vector<IncomingFile>& incoming) {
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
  std::vector<ExactHash> wanted;
  size_t others = 0;
  for (const auto& [path, row] : present) {
    bool replaced = false;
    for (const auto& file : incoming) replaced = replaced || file.path == path;
    if (replaced) continue;
    ++others;
    if (!row.current) wanted.push_back({path, row.mtime, size, {}});
  }
  if (others + incoming.size() < 2) return std::vector<ExactHash>();
  for (const auto& file : incoming) {
    const auto row = present.find(file.path);
    if (row != present.end() && row->second.current && row->second.mtime == file.mtime) continue;
    wanted.push_back({file.path, file.mtime, size, file.sha256});
  }
  std::vector<ExactHash> hashed;
  for (auto& item : wanted) {
    if (!item.hash.empty()) {
      hashed.push_back(std::move(item));
      continue;
    }
    auto digest = sha256_file(item.path);
    if (!digest) continue;  // unreadable now: the next ingest of this size tries again
    item.hash = std::move(digest).value();
    hashed.push_back(std::move(item));
  }
  return hashed;
}

Status store_exact_hashes(AppState& state, const std::vector<ExactHash>& hashes) {
  for (const auto& item : hashes) {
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
  auto hashes = hash_same_size_files(state, size, {});
  TOVI_TRY(hashes);
  return store_exact_hashes(state, *hashes);
}

}  // namespace tovi
