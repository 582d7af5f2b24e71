#include "core/library/path_preview.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/library/file_layout.h"
#include "core/library/ingest.h"
#include "core/library/walk.h"
#include "core/runtime/db.h"
#include "core/runtime/file_index.h"
#include "core/runtime/json_rows.h"
#include "core/runtime/media_kinds.h"
#include "shared/parallel.h"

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

// The thumbnails one rescan has listed, a thumbs/<xx> folder at a time on
// first need: one listing costs far less than a status call per asset of a
// large watched folder. A folder's listing keeps the ids of the regular
// files named as thumbnails are, sorted, JPEG and PNG apart. Any other
// thumbnail is asked of the file system itself, so one written since the
// listing is still found; one removed while the rescan runs is made again
// by the next.
struct ListedThumbnails {
  std::vector<int64_t> jpg;
  std::vector<int64_t> png;
};
using ThumbnailListing = std::array<std::optional<ListedThumbnails>, 256>;

// The id of a name "<id>_t.jpg" or "<id>_t.png" (the id written as
// std::to_string writes it), and whether it is the PNG.
std::optional<std::pair<int64_t, bool>> listed_thumbnail(std::string_view name) {
  const size_t digits = name.find('_');
  if (digits == 0 || digits == std::string_view::npos || digits > 18) return std::nullopt;
  if (name[0] == '0' && digits > 1) return std::nullopt;
  int64_t id = 0;
  for (size_t i = 0; i < digits; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    id = id * 10 + (name[i] - '0');
  }
  const std::string_view rest = name.substr(digits);
  if (rest == "_t.jpg") return std::make_pair(id, false);
  if (rest == "_t.png") return std::make_pair(id, true);
  return std::nullopt;
}

// The listing of thumbnail folder `slot`, empty when it cannot be read.
ListedThumbnails list_thumbnail_folder(const AppState& state, unsigned slot) {
  ListedThumbnails listed;
  if (DIR* dir = ::opendir(thumbnail_path(state, slot, "image").parent_path().c_str())) {
    while (const dirent* d = ::readdir(dir)) {
      if (d->d_type != DT_REG) continue;
      if (const auto thumb = listed_thumbnail(d->d_name))
        (thumb->second ? listed.png : listed.jpg).push_back(thumb->first);
    }
    ::closedir(dir);
  }
  std::sort(listed.jpg.begin(), listed.jpg.end());
  std::sort(listed.png.begin(), listed.png.end());
  return listed;
}

// Lists every thumbnail folder not yet listed, several at once: a rescan of
// a large folder needs most of them, and one at a time on first need would
// read them in series.
constexpr size_t kListEveryThumbnailFolderFiles = 4096;
void list_every_thumbnail_folder(const AppState& state, ThumbnailListing& listing) {
  for_each_index_parallel(listing.size(), 8, [&](size_t slot) {
    if (!listing[slot]) listing[slot] = list_thumbnail_folder(state, static_cast<unsigned>(slot));
  });
}

bool thumbnail_present(AppState& state, int64_t id, std::string_view kind, ThumbnailListing& listing) {
  auto& listed = listing[thumbnail_slot(id)];
  if (!listed) listed = list_thumbnail_folder(state, thumbnail_slot(id));
  const auto& ids = kind == "audio" ? listed->png : listed->jpg;
  if (std::binary_search(ids.begin(), ids.end(), id)) return true;
  struct stat thumb {};
  return ::stat(thumbnail_path(state, id, kind).c_str(), &thumb) == 0 && S_ISREG(thumb.st_mode);
}

// Whether indexing the file again would change nothing: its asset is
// present, was probed, has the file's size and time and its thumbnail, and
// is in the source's project. The same test as the background pass's, plus
// the probe state and the project link that indexing would also mend.
Result<bool> file_is_current(AppState& state, const WalkedFile& file, std::optional<int64_t> project,
                             ThumbnailListing& listing) {
  if (!file.stamp) return false;
  auto stmt = prepare(state.db,
                      "SELECT id,kind FROM assets WHERE path=?1 AND missing=0 AND status=1 AND mtime=?2 AND size=?3 "
                      "AND (?4 IS NULL OR EXISTS(SELECT 1 FROM asset_projects WHERE asset_id=assets.id AND "
                      "project_id=?4))");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, file.path).bind(2, file.stamp->mtime).bind(3, file.stamp->size);
  if (project)
    stmt->bind(4, *project);
  else
    stmt->bind_null(4);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!*row) return false;
  return thumbnail_present(state, stmt->int64(0), stmt->text(1), listing);
}

// What the walk found of one source next to its present assets, read in
// one pass over the source's rows: a rescan then asks the database once per
// source rather than once per file, and copies nothing of a row that no
// walked file names.
enum class FileState : uint8_t { kUnknown, kCurrent, kChanged };

Status match_known_files(AppState& state, int64_t source_id, std::optional<int64_t> project,
                         const std::vector<WalkedFile>& walked, std::vector<FileState>& states,
                         ThumbnailListing& listing, std::vector<int64_t>& seen) {
  std::unordered_map<std::string_view, size_t> by_path;
  by_path.reserve(walked.size());
  for (size_t i = 0; i < walked.size(); ++i) by_path.emplace(walked[i].path, i);
  auto stmt = prepare(state.db,
                      "SELECT id,path,kind,size,mtime,status=1 AND (?2 IS NULL OR EXISTS(SELECT 1 FROM asset_projects "
                      "WHERE asset_id=assets.id AND project_id=?2)) FROM assets WHERE source_id=?1 AND missing=0");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, source_id);
  if (project)
    stmt->bind(2, *project);
  else
    stmt->bind_null(2);
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    if (stmt->is_null(3) || stmt->is_null(4)) continue;  // never matches: left to file_is_current
    const auto found = by_path.find(stmt->text_view(1));
    if (found == by_path.end()) continue;
    const WalkedFile& file = walked[found->second];
    if (!file.stamp) continue;
    const int64_t id = stmt->int64(0);
    seen.push_back(id);
    const bool current = stmt->int64(5) != 0 && file.stamp->size == stmt->int64(3) &&
                         file.stamp->mtime == stmt->int64(4) &&
                         thumbnail_present(state, id, stmt->text_view(2), listing);
    states[found->second] = current ? FileState::kCurrent : FileState::kChanged;
  }
  return {};
}

// Each source is walked and only its new and changed files are indexed, one
// file at a time as the background pass does: a rescan of an unchanged
// folder writes nothing, and reads per file only what the folder listings
// and one query per source give. The assets whose files the walk saw are
// handed to the deleted-file check, which then need not look at them again.
Status reindex_sources(AppState& state, std::vector<int64_t>& seen) {
  auto sources = query_json_rows(state, "SELECT id,path,project_id FROM sources WHERE ifnull(removing,0)=0", {});
  if (!sources) return std::move(sources).error();
  ThumbnailListing listing;
  for (const Json& source : *sources) {
    const std::string path = text_or_empty(source.value("path", Json()));
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) continue;
    const std::optional<int64_t> project = json_int(source.value("project_id", Json()));
    const std::vector<WalkedFile> walked = walk_media_files(path);
    std::vector<FileState> states(walked.size(), FileState::kUnknown);
    if (walked.size() >= kListEveryThumbnailFolderFiles) list_every_thumbnail_folder(state, listing);
    TOVI_TRY(match_known_files(state, int_or_zero(source.value("id", Json())), project, walked, states, listing, seen));
    for (size_t i = 0; i < walked.size(); ++i) {
      if (states[i] == FileState::kCurrent) continue;
      const std::string& file = walked[i].path;
      if (states[i] == FileState::kUnknown) {
        // Not an asset of this source (or not yet one): the row, if any,
        // is found by its path.
        auto by_path = file_is_current(state, walked[i], project, listing);
        if (!by_path) return std::move(by_path).error();
        if (*by_path) continue;
      }
      auto added = index_paths(state, file, project);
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
// Files the rescan's walk has just seen are present and not looked at again.
Status mark_deleted_assets(AppState& state, std::vector<int64_t>& seen) {
  std::sort(seen.begin(), seen.end());
  auto stmt = prepare(state.db,
                      "SELECT a.id,a.path,CASE WHEN s.kind='folder' THEN s.path END AS folder\n"
                      "    FROM assets a LEFT JOIN sources s ON s.id=a.source_id WHERE a.missing=0 AND "
                      "ifnull(s.removing,0)=0");
  if (!stmt) return std::move(stmt).error();
  // Each watched folder is looked at once, however many assets it holds.
  std::map<std::string, bool> folder_present;
  std::vector<std::pair<int64_t, std::string>> gone;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    if (stmt->is_null(1) || std::binary_search(seen.begin(), seen.end(), stmt->int64(0))) continue;
    std::string path = stmt->text(1);
    if (!stmt->is_null(2)) {
      const std::string folder = stmt->text(2);
      auto known = folder_present.find(folder);
      if (known == folder_present.end()) {
        std::error_code ec;
        known = folder_present.emplace(folder, fs::is_directory(folder, ec)).first;
      }
      if (!known->second) continue;
    }
    if (location_reachable(path)) gone.emplace_back(stmt->int64(0), std::move(path));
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
  std::vector<int64_t> seen;
  TOVI_TRY(reindex_sources(state, seen));
  return mark_deleted_assets(state, seen);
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
