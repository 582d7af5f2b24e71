/*
 * Adds the files and folders a user names to the library and answers the ids they got, in the
 * order of the paths. Plain files, and folders that need no project of their own, gather in a run
 * that goes to ingest together; a folder that becomes a project, or is split into sub-folder
 * projects, first flushes that run and is then indexed alone. Both roads append to one shared id
 * array. A second entry takes the same paths and the answered ids afterwards and words what was
 * left out or came in broken.
 */
#include "core/library/add_paths.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "core/library/ingest.h"
#include "core/library/projects.h"
#include "core/library/walk.h"
#include "core/runtime/file_index.h"
#include "core/runtime/json_rows.h"
#include "core/runtime/media_kinds.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

Status append_index(AppState& state, const fs::path& path, std::optional<int64_t> project, Json& ids) {
  auto added = index_paths(state, path.string(), project);
  TOVI_TRY(added);
  for (int64_t id : *added) ids.push_back(id);
  return {};
}

// The last name of a path as given ("/a/b/" names b).
std::string last_name(const std::string& path) {
  // Normalizing keeps a trailing slash, which leaves the filename empty, so the parent is taken:
  // "/a/b/" gives "/a/b" and then b. The root alone still yields an empty name.
  fs::path p = fs::path(path).lexically_normal();
  if (p.filename().empty()) p = p.parent_path();
  return path_text(p.filename());
}

// Mode "sub": each direct sub-folder becomes a project of its own name; the
// folder's own media go into `project`.
Status add_sub_folders(AppState& state, const fs::path& folder, std::optional<int64_t> project, Json& ids) {
  std::error_code ec;
  const std::string read_folder = "无法读取文件夹：" + path_text(folder);
  fs::directory_iterator it(folder, ec);
  if (ec) return os_error(ec.value(), read_folder);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return os_error(ec.value(), read_folder);
    // A cancelled import is no error: the ids gathered so far stay in `ids`.
    if (import_cancelled()) return {};
    // The entry's own status, not its target's: a symbolic link to a folder is no directory here,
    // so it never becomes a project.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return os_error(ec.value(), "无法读取路径：" + path_text(it->path()));
    // Neither a project nor an asset may carry a name the library would
    // store altered.
    if (fs::is_directory(status) || asset_kind_for_extension(it->path())) {
      if (auto skip = unstorable_path(it->path())) {
        note_skipped_entry(*skip);
        continue;
      }
    }
    if (fs::is_directory(status)) {
      auto sub_project = ensure_project(state.db, path_text(it->path().filename()));
      TOVI_TRY(sub_project);
      TOVI_TRY(append_index(state, it->path(), *sub_project, ids));
    } else if (asset_kind_for_extension(it->path())) {
      TOVI_TRY(append_index(state, it->path(), project, ids));
    }
  }
  // A failed increment turns the iterator into the end one, which leaves the loop before the check
  // inside it runs; without this check a half-read folder would pass as complete.
  if (ec) return os_error(ec.value(), read_folder);
  return {};
}

// "<count> 个文件<what>：a、b、c、d、e，另有 N 个".
std::string report_line(const std::vector<std::string>& paths, const std::string& what) {
  // Seven paths give a count of 7, the first five by name and "另有 2 个".
  constexpr size_t kNamed = 5;
  std::string line = std::to_string(paths.size()) + " 个文件" + what + "：";
  for (size_t i = 0; i < paths.size() && i < kNamed; ++i) line += (i ? "、" : "") + paths[i];
  if (paths.size() > kNamed) line += "，另有 " + std::to_string(paths.size() - kNamed) + " 个";
  return line;
}

}  // namespace

Result<std::vector<std::string>> add_paths_report(AppState& state, const Json& paths, const Json& ids) {
  std::vector<std::string> unsupported;
  for (const Json& element : args_of(paths)) {
    for (const fs::path& file : unsupported_files(text_or_empty(element)))
      unsupported.push_back(to_valid_utf8(file.native()));
  }
  // Grouping names an asset once even if its id was answered twice, and the smallest array
  // position keeps the order of the add: ids [7,3,7] list 7 before 3.
  auto broken = query_json_rows(state,
                                "SELECT a.path FROM json_each(?) j JOIN assets a ON a.id=j.value WHERE a.status=2 "
                                "GROUP BY a.id ORDER BY min(j.key)",
                                {to_compact(ids)});
  if (!broken) return std::move(broken).error();
  std::vector<std::string> unreadable;
  for (const Json& row : *broken) unreadable.push_back(text_or_empty(row["path"]));

  std::vector<std::string> lines;
  if (!unsupported.empty()) lines.push_back(report_line(unsupported, "的类型不受支持，未加入资料库"));
  if (!unreadable.empty()) lines.push_back(report_line(unreadable, "无法读取其内容，已作为损坏的素材加入"));
  return lines;
}

Result<Json> add_paths(AppState& state, AddPathsForm form, const JsonArgs& args) {
  const Json& options = arg_at(args, 1);
  std::optional<int64_t> project;
  std::string mode;
  // A drop passes the project id itself as second argument, so `mode` stays empty and a dropped
  // folder joins the run like a file.
  if (form == AddPathsForm::kDropOnProject) {
    project = json_int(options);
  } else if (options.is_object()) {
    if (auto id = options.find("projectId"); id != options.end()) project = json_int(*id);
    if (auto m = options.find("mode"); m != options.end()) mode = text_or_empty(*m);
  }
  Json ids = Json::array();
  // Paths added under `project` one after another go to ingest together,
  // so that files named one by one are measured at once.
  std::vector<std::string> run;
  // Called before a folder is indexed on its own and once after the loop. Skipping the earlier
  // calls would put a folder's ids ahead of those of files named before it.
  auto add_run = [&]() -> Status {
    if (run.empty()) return {};
    auto added = index_path_list(state, run, project);
    run.clear();
    TOVI_TRY(added);
    for (int64_t id : *added) ids.push_back(id);
    return {};
  };
  for (const Json& element : args_of(arg_at(args, 0))) {
    if (import_cancelled()) break;
    const std::string path = text_or_empty(element);
    std::error_code ec;
    // An error gives false, so an unreadable or absent path goes into the run.
    const bool folder = fs::is_directory(path, ec);
    if (mode == "sub" && folder) {
      TOVI_TRY(add_run());
      TOVI_TRY(add_sub_folders(state, path, project, ids));
      continue;
    }
    // With a project given, mode "one" makes no new project; the folder falls through to the run
    // and lands in the given one.
    if (mode == "one" && folder && !project) {
      TOVI_TRY(add_run());
      auto named = ensure_project(state.db, last_name(path));
      TOVI_TRY(named);
      TOVI_TRY(append_index(state, path, *named, ids));
      continue;
    }
    run.push_back(path);
  }
  TOVI_TRY(add_run());
  return ids;
}

}  // namespace tovi
