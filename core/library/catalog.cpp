#include "core/library/catalog.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/library/file_layout.h"
#include "core/library/ingest.h"
#include "core/library/path_preview.h"
#include "core/library/purge.h"
#include "core/library/video_frames.h"
#include "core/library/walk.h"
#include "core/runtime/diagnostics.h"
#include "core/runtime/json_rows.h"
#include "core/runtime/settings_store.h"
#include "shared/files.h"
#include "shared/platform_desktop.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

struct SourceRow {
  int64_t id = 0;
  std::string path;
  std::string kind;
  std::optional<int64_t> project;
};

struct AssetRow {
  std::string path;
  int64_t id = 0;
  std::optional<int64_t> mtime;
  std::optional<int64_t> size;
  std::optional<int64_t> missing;
  std::string kind;
  // The file as it is now could not be read by these readers: a recorded
  // failure, not something the pass can mend by reading it again.
  bool unreadable = false;
};

// The device a watched folder lay on when this process last walked it and
// found media there. A folder that is a mount point turns into an empty
// folder of the parent disk when its disk is unplugged; without this, every
// asset under it would look deleted.
std::mutex g_device_mutex;
std::unordered_map<int64_t, dev_t> g_walked_device;

// Entries left out for their names, already reported by this process: the
// pass meets them again every round while they stay on disk, and one report
// a run is enough.
std::mutex g_skip_mutex;
std::unordered_set<std::string> g_reported_skips;

void report_skip_once(const SkippedEntry& skipped) {
  {
    std::lock_guard<std::mutex> lock(g_skip_mutex);
    if (!g_reported_skips.insert(skipped.path.native()).second) return;
  }
  report_skipped_entry(skipped);
}

std::optional<int64_t> column_int(const Stmt& stmt, int col) {
  if (sqlite3_column_type(stmt.get(), col) != SQLITE_INTEGER) return std::nullopt;
  return stmt.int64(col);
}

Result<std::vector<SourceRow>> load_sources(AppState& state) {
  auto stmt = prepare(state.db,
                      "SELECT id,path,kind,project_id FROM sources WHERE ifnull(removing,0)=0 AND "
                      "coalesce(pmode,'')<>'paused_watch'");
  if (!stmt) return std::move(stmt).error();
  std::vector<SourceRow> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::move(more).error();
    if (!*more) break;
    rows.push_back({column_int(*stmt, 0).value_or(0), stmt->text(1), stmt->text(2), column_int(*stmt, 3)});
  }
  return rows;
}

struct AssetIndex {
  std::unordered_map<std::string, AssetRow> by_path;
  std::unordered_map<int64_t, std::vector<AssetRow>> present_by_source;
};

Result<AssetIndex> load_assets(AppState& state) {
  auto stmt =
      prepare(state.db,
              "SELECT a.path,a.id,a.mtime,a.size,a.missing,a.source_id,a.kind,f.asset_id IS NOT NULL FROM assets a "
              "LEFT JOIN asset_probe_failures f ON f.asset_id=a.id AND f.mtime=a.mtime AND f.size=a.size "
              "AND f.readers=? AND a.status=2");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, media_readers(state));
  AssetIndex index;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::move(more).error();
    if (!*more) break;
    AssetRow row{stmt->text(0),        stmt->int64(1), column_int(*stmt, 2), column_int(*stmt, 3),
                 column_int(*stmt, 4), stmt->text(6),  stmt->int64(7) != 0};
    const auto source = column_int(*stmt, 5);
    if (source && row.missing == 0) index.present_by_source[*source].push_back(row);
    index.by_path.insert_or_assign(row.path, std::move(row));
  }
  return index;
}

bool needs_index(AppState& state, const AssetIndex& index, const std::string& file, const FileStamp& stamp) {
  auto found = index.by_path.find(file);
  if (found == index.by_path.end()) return true;
  const AssetRow& row = found->second;
  // In trash or removed: a new file at the old path is not taken in.
  if (row.missing && *row.missing > 1) return false;
  if (row.missing != 0) return true;
  if (row.mtime != stamp.mtime || row.size != stamp.size) return true;
  // Unread with the same readers, the same file fails again: reading it at
  // every pass would only announce the same change again and again.
  if (row.unreadable) return false;
  return !is_plain_file(thumbnail_path(state, row.id, row.kind));
}

// A failed file must not cost the whole pass; only a database that no
// longer answers does.
Status after_file_failure(AppState& state, const UserError& error) {
  record_diagnostic_event(DiagnosticCode::kCatalogMonitorFailed);
  std::fprintf(stderr, "索引监听：%s\n", error.joined().c_str());
  auto alive = query_count(state.db, "SELECT 1");
  if (!alive) return std::move(alive).error();
  return {};
}

// Whether the missing check may trust what the disk shows for this source.
bool source_disk_is_known(int64_t source_id, const std::string& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return true;  // gone roots are judged per file
  std::lock_guard<std::mutex> lock(g_device_mutex);
  auto seen = g_walked_device.find(source_id);
  return seen == g_walked_device.end() || seen->second == st.st_dev;
}

// The first device seen stays: stray files left in an unmounted mount
// point must not make their disk the trusted one.
void remember_device(int64_t source_id, const std::string& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return;
  std::lock_guard<std::mutex> lock(g_device_mutex);
  g_walked_device.emplace(source_id, st.st_dev);
}

struct Pass {
  AppState& state;
  AssetIndex index;
  bool changed = false;
  // Files the current source's walk found: certainly not deleted, so the
  // missing check need not look at them again.
  std::unordered_set<std::string> seen;
};

Status rescan_source(Pass& pass, const SourceRow& source) {
  struct stat root_st {};
  if (::stat(source.path.c_str(), &root_st) != 0) return {};
  std::vector<SkippedEntry> skipped;
  const std::vector<WalkedFile> files = walk_media_files(source.path, &skipped);
  for (const SkippedEntry& skip : skipped) report_skip_once(skip);
  // An empty folder standing where a watched disk used to be mounted looks
  // exactly like a folder whose files were all deleted; keep its assets.
  if (files.empty() && S_ISDIR(root_st.st_mode) && fs::is_empty(source.path)) return {};
  if (!files.empty()) remember_device(source.id, source.path);
  for (const auto& [file, stamp] : files) {
    // An add of this source started meanwhile: it indexes these files itself.
    if (source_add_in_progress(source.id)) return {};
    if (!stamp) continue;
    pass.seen.insert(file);
    if (!needs_index(pass.state, pass.index, file, *stamp)) continue;
    auto ids = index_paths(pass.state, file, source.project);
    if (!ids) {
      TOVI_TRY(after_file_failure(pass.state, ids.error()));
      continue;
    }
    pass.changed = true;
  }
  return {};
}

Status mark_gone(Pass& pass, const SourceRow& source) {
  if (!source_disk_is_known(source.id, source.path)) return {};
  struct stat root_st {};
  if (::stat(source.path.c_str(), &root_st) == 0 && S_ISDIR(root_st.st_mode) && fs::is_empty(source.path)) return {};
  auto rows = pass.index.present_by_source.find(source.id);
  if (rows == pass.index.present_by_source.end()) return {};
  for (const AssetRow& row : rows->second) {
    if (pass.seen.count(row.path) || !location_reachable(row.path)) continue;
    auto changed =
        execute_json(pass.state, "UPDATE assets SET missing=1 WHERE id=? AND path=? AND missing=0", {row.id, row.path});
    if (!changed) return std::move(changed).error();
    if (*changed > 0) pass.changed = true;
  }
  return {};
}

}  // namespace

Status touch_library_change(AppState& state, const std::string& stamp) {
  return replace_setting_text(state.db, "nativeChange", stamp);
}

Status catalog_tick(AppState& state) {
  TOVI_TRY(purge_expired_trash(state));
  if (import_signals().scanning.load()) return {};
  auto paused = import_paused(state);
  if (!paused) return std::move(paused).error();
  if (*paused) return {};

  auto sources = load_sources(state);
  if (!sources) return std::move(sources).error();
  auto index = load_assets(state);
  if (!index) return std::move(index).error();
  Pass pass{state, std::move(index).value(), false, {}};

  for (const SourceRow& source : *sources) {
    struct stat st {};
    const bool reachable = ::stat(source.path.c_str(), &st) == 0;
    if (!reachable && source.kind != "file") continue;
    // A folder being added is walked and probed by the add; the next pass
    // finds its files indexed.
    if (source_add_in_progress(source.id)) continue;
    pass.seen.clear();
    if (reachable) TOVI_TRY(rescan_source(pass, source));
    TOVI_TRY(mark_gone(pass, source));
  }

  auto filled = fill_video_previews(state, now_ms());
  if (!filled) return std::move(filled).error();
  if (*filled > 0) std::fprintf(stderr, "后台补齐了 %lld 个视频的预览帧\n", static_cast<long long>(*filled));
  if (*filled > 0 || pass.changed) return touch_library_change(state, std::to_string(now_ms()));
  return {};
}

}  // namespace tovi
