#include "core/library/ingest_undo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/library/file_layout.h"
#include "core/runtime/db.h"
#include "core/runtime/file_index.h"
#include "shared/paths.h"

namespace tovi {
namespace fs = std::filesystem;
namespace {

struct AddedAsset {
  int64_t id = 0;
  int64_t source_id = 0;
};

// Paths below `prefix` ("<folder>/") sort from it up to, not including,
// the same text with its last "/" raised to "0": a range of the unique
// path index.
std::string range_end(const std::string& prefix) { return prefix.substr(0, prefix.size() - 1) + "0"; }

Status delete_by_id(AppState& state, std::string_view sql, int64_t id) {
  auto stmt = prepare(state.db, sql);
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, id);
  return stmt->run();
}

// The files the add wrote under the asset's id in its thumbnail folder: the
// thumbnail of any kind and the decoded HEIC or JPEG XL previews. Only
// plain files, never links, and never a name of another id.
void remove_generated_files(const AppState& state, int64_t id) {
  const fs::path folder = thumbnail_path(state, id, "image").parent_path();
  const std::string own = std::to_string(id);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    const bool thumbnail = name == own + "_t.jpg" || name == own + "_t.png";
    const bool preview = name.rfind(own + "-heic-", 0) == 0 || name.rfind(own + "-jxl-", 0) == 0;
    if (!thumbnail && !preview) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) (void)::unlink(it->path().c_str());
  }
}

}  // namespace

Status take_back_folder_assets(AppState& state, const fs::path& folder, int64_t roots_before) {
  // Assets are stored under their files' real paths; the folder may be
  // gone already when a later start takes its assets back.
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(folder, ec);
  if (ec) return os_error(ec.value(), "无法读取文件夹");
  const std::string prefix = path_text(real) + "/";

  std::vector<AddedAsset> added;
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  {
    auto stmt = prepare(state.db, "SELECT id,coalesce(source_id,0) FROM assets WHERE path>=? AND path<?");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, prefix).bind(2, range_end(prefix));
    TOVI_TRY(for_each_row(*stmt, [&](Stmt& row) { added.push_back({row.int64(0), row.int64(1)}); }));
  }
  for (const AddedAsset& asset : added) {
    TOVI_TRY(forget_asset_file(state, asset.id, roots_before));
    TOVI_TRY(delete_by_id(state, "DELETE FROM asset_probe_failures WHERE asset_id=?", asset.id));
    TOVI_TRY(delete_by_id(state, "DELETE FROM video_preview_retries WHERE asset_id=?", asset.id));
    TOVI_TRY(delete_by_id(state, "DELETE FROM assets WHERE id=?", asset.id));
  }
  // The sources the add made for these files: each covers one of them.
  {
    auto stmt = prepare(state.db,
                        "DELETE FROM sources WHERE path>=?1 AND path<?2 AND NOT EXISTS(SELECT 1 FROM assets "
                        "WHERE source_id=sources.id) RETURNING id");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, prefix).bind(2, range_end(prefix));
    std::vector<int64_t> sources;
    TOVI_TRY(for_each_row(*stmt, [&](Stmt& row) { sources.push_back(row.int64(0)); }));
    for (int64_t source : sources)
      TOVI_TRY(delete_by_id(state, "DELETE FROM overview_source_counts WHERE source_id=? AND n=0", source));
  }
  TOVI_TRY(tx->commit());
  for (const AddedAsset& asset : added) remove_generated_files(state, asset.id);
  return {};
}

}  // namespace tovi
