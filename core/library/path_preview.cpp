#include "core/library/path_preview.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/library/file_layout.h"
#include "core/library/ingest.h"
#include "core/library/walk.h"
#include "core/runtime/db.h"
#include "core/runtime/file_index.h"
#include "core/runtime/media_kinds.h"
#include "core/runtime/json_rows.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// The last name of a path as a user reads it: trailing slashes and "."
// ignored; nothing for a root, an empty path or one ending in "..".
std::string last_name(const std::string& text) {
  std::string name;
  for (const fs::path& part : fs::path(text)) {
    const std::string piece = part.string();
    if (piece.empty() || piece == ".") continue;
    name = part == part.root_directory() ? std::string() : piece;
  }
  if (name == "..") name.clear();
  return path_text(name);
}

bool can_list(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  ::closedir(dir);
  return true;
}

// Sets live watched sources that a cancelled import parked back to normal.
Status resume_parked_sources(AppState& state) {
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  TOVI_TRY(execute_json(state,
                        "UPDATE sources SET pmode='one' WHERE coalesce(pmode,'')='paused_watch' AND "
                        "ifnull(removing,0)=0",
                        {}));
  return tx->commit();
}

// Whether indexing the file again would change nothing: its asset is
// present, was probed, has the file's size and time and its thumbnail, and
// is in the source's project. The same test as the background pass's, plus
// the probe state and the project link that indexing would also mend.
Result<bool> file_is_current(AppState& state, const fs::path& file, std::optional<int64_t> project) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  auto stmt = prepare(state.db,
                      "SELECT id,kind FROM assets WHERE path=?1 AND missing=0 AND status=1 AND mtime=?2 AND size=?3 "
                      "AND (?4 IS NULL OR EXISTS(SELECT 1 FROM asset_projects WHERE asset_id=assets.id AND "
                      "project_id=?4))");
  if (!stmt) return std::move(stmt).error();
  const int64_t mtime_ms = std::max<int64_t>(0, int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000);
  stmt->bind(1, path_text(file)).bind(2, mtime_ms).bind(3, static_cast<int64_t>(st.st_size));
  if (project) stmt->bind(4, *project); else stmt->bind_null(4);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!*row) return false;
  struct stat thumb {};
  const fs::path thumbnail = thumbnail_path(state, stmt->int64(0), stmt->text(1));
  return ::stat(thumbnail.c_str(), &thumb) == 0 && S_ISREG(thumb.st_mode);
}

// Each source is walked and only its new and changed files are indexed, one
// file at a time as the background pass does: a rescan of an unchanged
// folder reads and writes nothing per file but one lookup.
Status reindex_sources(AppState& state) {
  auto sources = query_json_rows(state, "SELECT path,project_id FROM sources WHERE ifnull(removing,0)=0", {});
  if (!sources) return std::move(sources).error();
  for (const Json& source : *sources) {
    const std::string path = text_or_empty(source.value("path", Json()));
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) continue;
    const std::optional<int64_t> project = json_int(source.value("project_id", Json()));
    for (const fs::path& file : collect_media_files(path)) {
      auto current = file_is_current(state, file, project);
      if (!current) return std::move(current).error();
      if (*current) continue;
      auto added = index_paths(state, file.string(), project);
      if (added) continue;
      // A file deleted since the walk is passed over, as a folder's index does.
      struct stat again {};
      if (::stat(file.c_str(), &again) != 0) continue;
      return std::move(added).error();
    }
  }
  return {};
}

// Marks present assets whose files were deleted. The file system is read
// before the write transaction begins, so the lock is held only for the
// updates; each update still checks that the row is the one that was read.
Status mark_deleted_assets(AppState& state) {
  auto rows = query_json_rows(state,
                              "SELECT a.id,a.path,CASE WHEN s.kind='folder' THEN s.path END AS folder\n"
                              "    FROM assets a LEFT JOIN sources s ON s.id=a.source_id WHERE a.missing=0 AND "
                              "ifnull(s.removing,0)=0",
                              {});
  if (!rows) return std::move(rows).error();
  // Each watched folder is looked at once, however many assets it holds.
  std::map<std::string, bool> folder_present;
  std::vector<std::pair<Json, Json>> gone;
  for (const Json& row : *rows) {
    const Json folder = row.value("folder", Json());
    if (folder.is_string()) {
      const std::string text = folder.get<std::string>();
      auto known = folder_present.find(text);
      if (known == folder_present.end()) {
        std::error_code ec;
        known = folder_present.emplace(text, fs::is_directory(text, ec)).first;
      }
      if (!known->second) continue;
    }
    const Json path = row.value("path", Json());
    if (location_reachable(text_or_empty(path))) gone.emplace_back(row.value("id", Json()), path);
  }
  if (gone.empty()) return {};
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  for (const auto& [id, path] : gone) {
    TOVI_TRY(execute_json(state, "UPDATE assets SET missing=1 WHERE id=? AND path=? AND missing=0", {id, path}));
  }
  return tx->commit();
}

}  // namespace

Json inspect_paths(const Json& paths) {
  Json out = Json::array();
  for (const Json& element : args_of(paths)) {
    const std::string path = text_or_empty(element);
    std::error_code ec;
    const bool dir = !path.empty() && fs::is_directory(path, ec);
    out.push_back(Json{{"path", path}, {"name", last_name(path)}, {"dir", dir}});
  }
  return out;
}

Result<Json> preview_paths(const Json& paths) {
  std::map<std::string, int64_t> counts{{"image", 0}, {"video", 0}, {"audio", 0}};
  int64_t bytes = 0;
  for (const Json& element : args_of(paths)) {
    const std::string path = text_or_empty(element);
    if (path.empty()) continue;
    for (const fs::path& file : collect_media_files(path)) {
      std::error_code ec;
      const uintmax_t size = fs::file_size(file, ec);
      if (ec) return os_error(ec.value(), "无法读取文件：" + path_text(file));
      ++counts[asset_kind_for_extension(file).value_or("")];
      bytes += static_cast<int64_t>(size);
    }
  }
  Json out(counts);
  out["bytes"] = bytes;
  return out;
}

Status rescan_library(AppState& state) {
  TOVI_TRY(resume_parked_sources(state));
  TOVI_TRY(reindex_sources(state));
  return mark_deleted_assets(state);
}

bool location_reachable(const fs::path& path) {
  if (!path.is_absolute()) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
  for (fs::path ancestor = path.parent_path();; ancestor = ancestor.parent_path()) {
    if (::lstat(ancestor.c_str(), &st) == 0) {
      return S_ISDIR(st.st_mode) && can_list(ancestor);
    }
    if (errno != ENOENT) return false;
    if (ancestor == ancestor.root_path()) return false;
  }
}

}  // namespace tovi
