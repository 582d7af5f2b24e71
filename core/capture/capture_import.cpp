#include "core/capture/capture_import.h"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <vector>

#include "core/capture/capture_entries.h"
#include "core/capture/capture_panel.h"
#include "core/library/fts.h"
#include "core/library/ingest.h"
#include "core/runtime/media_kinds.h"
#include "core/speech/speech_jobs.h"
#include "shared/paths.h"
#include "shared/platform_files.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxWalkDepth = 15;

// The canonical folders an import compares against.
struct CaptureFolders {
  fs::path library;
  fs::path collected;
};

Result<CaptureFolders> capture_folders(AppState& state) {
  const fs::path collected = state.data_dir / "collected";
  std::error_code ec;
  fs::create_directories(collected, ec);
  if (ec) return os_error(ec.value(), "无法创建操作盘收集目录：" + path_text(collected));
  auto library = canonical_path(state.data_dir);
  TOVI_TRY(library);
  auto canonical_collected = canonical_path(collected);
  TOVI_TRY(canonical_collected);
  return CaptureFolders{std::move(library).value(), std::move(canonical_collected).value()};
}

// Below the dropped element, the library's own files (database, thumbnails,
// staging, the collected area itself) are never taken: dropping a folder
// that holds the library must not copy the library into itself. Inside the
// collected area (an element there, kept in place) everything is taken.
bool library_own_entry(const fs::path& path, const CaptureFolders& folders) {
  if (!path_within(path, folders.library)) return false;
  return path == folders.collected || !path_within(path, folders.collected);
}

// The media files of one dropped element, listed in full before anything
// is copied, so that fresh copies are never walked again.
std::vector<fs::path> files_of_element(const fs::path& element, const CaptureFolders& folders) {
  std::vector<fs::path> files;
  const auto take = [&](const fs::path& path) {
    if (asset_kind_for_extension(path)) files.push_back(path);
  };
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(element, ec);
  if (ec) return files;
  if (fs::is_regular_file(own)) take(element);
  if (!fs::is_directory(own)) return files;
  fs::recursive_directory_iterator it(element, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const fs::path& path = entry.path();
    const bool folder = entry.is_directory(ec) && !entry.is_symlink(ec);
    ec.clear();
    if (path.filename().string().starts_with('.') || library_own_entry(path, folders)) {
      if (folder) it.disable_recursion_pending();
      continue;
    }
    if (folder) {
      // The entry's own level is depth() + 1; its children would be one deeper.
      if (it.depth() + 2 > kMaxWalkDepth) it.disable_recursion_pending();
      continue;
    }
    if (entry.is_regular_file(ec) && !entry.is_symlink(ec)) take(path);
    ec.clear();
  }
  return files;
}

// The path the library keeps: the file itself when it lies in the collected
// area (or must, with the keep-in-place flag), else a fresh copy there.
Result<fs::path> collected_path(AppState& state, const fs::path& file, bool keep, const CaptureFolders& folders) {
  if (keep || path_within(file, folders.collected)) {
    auto canonical = canonical_path(file);
    TOVI_TRY(canonical);
    if (!path_within(*canonical, folders.collected)) return UserError("输入不在操作盘工作目录");
    return canonical;
  }
  auto token = new_job_token(state);
  TOVI_TRY(token);
  const fs::path folder = state.data_dir / "collected" / *token;
  std::error_code ec;
  fs::create_directory(folder, ec);
  if (ec) return os_error(ec.value(), "无法创建操作盘收集目录：" + path_text(folder));
  const fs::path copy = folder / file.filename();
  TOVI_TRY(copy_into_new_file(file, copy));
  return copy;
}

Status file_imported(AppState& state, const fs::path& used, int64_t asset, const CaptureFiling& filing) {
  auto tx = begin_immediate(state.db);
  TOVI_TRY(tx);
  TOVI_TRY(tag_asset(state.db, asset, filing.tag));
  if (!filing.note.empty()) {
    // The panel's note is a default: a note the asset already has stays.
    auto note = prepare(state.db, "UPDATE assets SET note=? WHERE id=? AND coalesce(note,'')=''");
    TOVI_TRY(note);
    note->bind(1, filing.note).bind(2, asset);
    TOVI_TRY(note->run());
  }
  TOVI_TRY(reindex_asset_fts(state.db, asset));
  const std::string file = path_text(used);
  TOVI_TRY(add_file_entry(state.db,
                          {.name = path_text(used.filename()),
                           .kind = asset_kind_for_extension(used).value_or(""),
                           .file = file,
                           .asset = asset,
                           .project = filing.project,
                           .tag = filing.tag,
                           .note = filing.note},
                          false));
  return tx->commit();
}

}  // namespace

bool path_within(const fs::path& path, const fs::path& folder) {
  auto [in_folder, in_path] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  // A trailing separator leaves an empty last name on the folder's side.
  return in_folder == folder.end() || (in_folder->empty() && std::next(in_folder) == folder.end());
}

Result<Json> capture_import(AppState& state, const JsonArgs& args) {
  Json ids = Json::array();
  const Json& list = arg_at(args, 0);
  if (!list.is_array() || list.empty()) return ids;
  const Json& keep_value = arg_at(args, 1);
  const bool keep = keep_value.is_boolean() && keep_value.get<bool>();
  for (const Json& element : list) {
    auto panel = capture_panel_settings(state);
    TOVI_TRY(panel);
    const CaptureFiling filing = capture_filing(*panel);
    auto folders = capture_folders(state);
    TOVI_TRY(folders);
    auto dropped = canonical_path(text_or_empty(element));
    TOVI_TRY(dropped);
    std::error_code ec;
    if (!keep && fs::is_directory(*dropped, ec) && path_within(*dropped, folders->collected))
      return UserError("此目录已经是操作盘的收集目录");
    for (const fs::path& file : files_of_element(*dropped, *folders)) {
      auto used = collected_path(state, file, keep, *folders);
      TOVI_TRY(used);
      auto added = index_paths(state, path_text(*used), filing.project);
      TOVI_TRY(added);
      if (added->empty()) continue;
      TOVI_TRY(file_imported(state, *used, added->front(), filing));
      for (int64_t id : *added) ids.push_back(id);
    }
  }
  return ids;
}

}  // namespace tovi
