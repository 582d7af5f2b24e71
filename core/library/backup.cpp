#include "core/library/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/library/library_neighbours.h"
#include "core/runtime/checksums.h"
#include "core/runtime/db.h"
#include "core/runtime/file_index.h"
#include "core/runtime/open_checks.h"
#include "core/runtime/staging_records.h"
#include "shared/files.h"
#include "shared/hash.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

fs::path default_backup_folder(const AppState& state) {
  return state.data_dir / "backups" /
         ("library-" + std::to_string(now_ms()) + "-" + std::to_string(static_cast<long long>(::getpid())));
}

// The target's parents may be made; the target itself must be new, so that
// a backup never mixes with what was there.
Status create_target_folder(const fs::path& target) {
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return os_error(ec.value(), "无法创建文件夹：" + path_text(target.parent_path()));
  }
  if (::mkdir(target.c_str(), 0755) != 0) {
    const int err = errno;
    return os_error(err, "无法创建文件夹：" + path_text(target));
  }
  return {};
}

struct CopiedFiles {
  Json entries = Json::array();
  std::unordered_set<std::string> normal_sources;
};

Status copy_one(const fs::path& library, const fs::path& source, const fs::path& target, CopiedFiles& copied) {
  // The separator here is "/" already; a backslash is part of a name, and
  // such a name, like any other the restore would refuse, must fail the
  // backup now rather than make a backup that can never be restored.
  const std::string relative = source.lexically_relative(library).string();
  if (auto checked = check_backup_relative_path(relative); !checked)
    return UserError(checked.error().message + "：" + path_text(source));
  auto copy = copy_file_verified(source, target / "files" / relative);
  if (!copy) return std::move(copy).error();
  copied.normal_sources.insert(normalize_path(source).string());
  copied.entries.push_back(Json{{"path", relative}, {"sha256", copy->sha256}, {"size", copy->bytes}});
  return {};
}

// Walks one managed folder without following links, in the order the file
// system lists it, copying every file.
Status copy_managed_folder(const fs::path& library, std::string_view name, const fs::path& target,
                           CopiedFiles& copied) {
  const fs::path root = library / fs::path(std::string(name));
  std::error_code ec;
  const fs::file_status root_status = fs::symlink_status(root, ec);
  if (ec || !fs::exists(root_status)) return {};
  if (fs::is_symlink(root_status)) {
    if (!fs::is_directory(root, ec)) return {};
    return UserError("托管目录含符号链接，备份已停止：" + path_text(root));
  }
  if (!fs::is_directory(root_status)) return {};
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return os_error(ec.value(), "无法读取文件夹：" + path_text(root));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return os_error(ec.value(), "无法读取文件夹：" + path_text(root));
    const fs::path entry = it->path();
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return os_error(ec.value(), "无法读取文件：" + path_text(entry));
    if (fs::is_symlink(status)) return UserError("托管目录含符号链接，备份已停止：" + path_text(entry));
    if (fs::is_directory(status)) continue;
    // A pipe or device has no content to keep, and reading one could block.
    if (!fs::is_regular_file(status)) return UserError("托管目录含无法备份的特殊文件：" + path_text(entry));
    TOVI_TRY(copy_one(library, entry, target, copied));
  }
  if (ec) return os_error(ec.value(), "无法读取文件夹：" + path_text(root));
  return {};
}

Result<Json> linked_files(const fs::path& database) {
  auto db = open_database(database.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, 20000);
  if (!db) return std::move(db).error();
  auto stmt = prepare(*db,
                      "SELECT l.absolute_path FROM file_locations l JOIN media_files f ON f.id=l.file_id "
                      "WHERE f.ownership='linked' ORDER BY l.absolute_path");
  if (!stmt) return std::move(stmt).error();
  Json paths = Json::array();
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    paths.push_back(to_valid_utf8(stmt->text(0)));
  }
  return paths;
}

}  // namespace

Result<fs::path> check_backup_relative_path(std::string_view path) {
  if (path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos)
    return UserError("备份相对路径含不受支持的分隔符或设备路径");
  const UserError invalid("备份含无效相对路径");
  if (path.empty() || path.front() == '/' || !is_valid_utf8(path)) return invalid;
  fs::path out;
  size_t count = 0;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(pos, end - pos);
    if (name == "..") return invalid;
    // "." names the current folder only at the start; inside a path it is
    // dropped like an empty part.
    if (name == "." && pos == 0) return invalid;
    if (!name.empty() && name != ".") {
      out /= fs::path(std::string(name));
      ++count;
    }
    pos = end + 1;
  }
  if (count == 0) return invalid;
  const std::string first = out.begin()->string();
  const bool managed = std::find(kManagedFolders.begin(), kManagedFolders.end(), first) != kManagedFolders.end();
  if (!managed || count < 2) return UserError("完整备份仅允许托管媒体文件，不能导入配置或程序状态文件");
  return out;
}

Result<std::vector<std::string>> owned_files_in_use(Connection& db) {
  auto stmt = prepare(db,
                      "SELECT DISTINCT l.absolute_path FROM file_locations l JOIN media_files f ON f.id=l.file_id "
                      "WHERE f.ownership='owned' AND (l.file_id IN (SELECT af.file_id FROM asset_files af "
                      "JOIN assets a ON a.id=af.asset_id WHERE a.missing=0) OR l.file_id IN (SELECT v.file_id "
                      "FROM asset_versions v JOIN assets a ON a.id=v.asset_id WHERE a.missing=0 AND v.file_id "
                      "IS NOT NULL)) ORDER BY l.absolute_path");
  if (!stmt) return std::move(stmt).error();
  std::vector<std::string> paths;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    paths.push_back(stmt->text(0));
  }
  return paths;
}

Status write_file_durably(const fs::path& path, std::string_view bytes, bool create_new) {
  const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (create_new ? O_CREAT | O_EXCL : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    const int err = errno;
    return os_error(err, "无法写入文件：" + path_text(path));
  }
  int err = write_all(fd, bytes);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return os_error(err, "无法写入文件：" + path_text(path));
  return {};
}

Result<Json> storage_backup(AppState& state, const JsonArgs& args) {
  const std::string given = text_or_empty(arg_at(args, 0));
  const fs::path target = given.empty() ? default_backup_folder(state) : fs::path(given);
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0) return UserError("备份目标已存在");
  if (!target.is_absolute()) return UserError("备份目标必须是绝对路径");
  if (is_managed_path(state.data_dir, target)) return UserError("备份目标不能放在托管素材目录中");
  auto unfinished = query_count(state.db, "SELECT count(*) FROM file_operations WHERE state='prepared'");
  if (!unfinished) return std::move(unfinished).error();
  if (*unfinished > 0) return UserError("请先完成文件恢复");
  // Recorded before the folder exists, so that a run killed from here on
  // leaves a record by which the next start finds and reclaims the folder.
  auto record = record_staging(state.db, StagingKind::kBackup, normalize_path(target));
  if (!record) return std::move(record).error();
  bool folder_made = false;
  auto made = [&]() -> Result<Json> {
    TOVI_TRY(create_target_folder(target));
    folder_made = true;
    // Without the identity the sweep removes the folder only when empty.
    (void)note_staging_folder(state.db, *record);
    return backup_library(state, target);
  }();
  // The folder is this call's own, made new above: a backup that did not
  // finish leaves nothing behind (a folder without a manifest is no backup).
  if (!made && folder_made) {
    std::error_code ec;
    fs::remove_all(target, ec);
  }
  // A record left by a failure to clear it finds a finished backup (kept
  // for its manifest) or nothing.
  (void)clear_staging(state.db, *record);
  return made;
}

Result<Json> backup_library(AppState& state, const fs::path& target) {
  const fs::path database = target / "library.db";
  CopiedFiles copied;
  {
    auto snap = open_database(
        database.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, 20000);
    if (!snap) return std::move(snap).error();
    TOVI_TRY(snapshot_library(state.db, *snap));
    if (const auto reset = library_neighbours().reset_model_state) TOVI_TRY(reset(*snap));
    // The copy inherits the library's WAL mode; the backup must be the one
    // file the manifest vouches for, with no log beside it.
    TOVI_TRY(exec_batch(*snap, "PRAGMA journal_mode=DELETE;"));

    auto required = owned_files_in_use(*snap);
    if (!required) return std::move(required).error();
    for (const std::string& path : *required)
      if (!is_plain_file(path)) return UserError("托管原件缺失，完整备份未完成：" + to_valid_utf8(path));

    for (std::string_view name : kManagedFolders) TOVI_TRY(copy_managed_folder(state.data_dir, name, target, copied));

    // The background threads may have moved a file between the snapshot and
    // the walk; a backup whose database names a file it lacks is no backup.
    for (const std::string& path : *required)
      if (!copied.normal_sources.count(normalize_path(path).string()))
        return UserError("备份期间托管原件发生变化，未生成完整备份：" + to_valid_utf8(path));
  }
  TOVI_TRY(sync_file(database));

  auto linked = linked_files(database);
  if (!linked) return std::move(linked).error();
  auto database_sha = sha256_file(database);
  if (!database_sha) return std::move(database_sha).error();

  const size_t file_count = copied.entries.size();
  const size_t linked_count = linked->size();
  const Json manifest{{"createdAt", now_ms()},
                      {"databaseSha256", *database_sha},
                      {"files", std::move(copied.entries)},
                      {"format", "ToviDesignLibrary"},
                      {"linkedFiles", std::move(*linked)},
                      {"note", "外部链接原件不包含在备份中；恢复后可重连外部来源"},
                      {"originalDataDir", path_text(normalize_path(state.data_dir))},
                      {"version", 1}};
  const std::string bytes = manifest.dump(2);
  if (bytes.size() > kMaxManifestBytes) return UserError("备份清单过大");
  // Created new and last: a folder that holds a manifest is a finished backup.
  TOVI_TRY(write_file_durably(target / "manifest.json", bytes, true));
  TOVI_TRY(sync_folder(target));
  return Json{{"files", file_count}, {"linkedFiles", linked_count}, {"ok", true}, {"path", path_text(target)}};
}

}  // namespace tovi
