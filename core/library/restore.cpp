#include "core/library/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/library/backup.h"
#include "core/library/library_neighbours.h"
#include "core/library/storage.h"
#include "core/runtime/checksums.h"
#include "core/runtime/db.h"
#include "core/runtime/file_index.h"
#include "core/runtime/open_checks.h"
#include "core/runtime/schema_guard.h"
#include "core/runtime/staging_records.h"
#include "shared/files.h"
#include "shared/hash.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"
#include "shared/platform_files.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxBackupFiles = 1000000;

// One file of the manifest, checked.
struct BackupFile {
  std::string text;   // as listed
  fs::path relative;  // by its names
  uint64_t size = 0;
  std::string sha256;
};

struct RestorePlan {
  fs::path backup;   // canonical
  fs::path staging;  // canonical
  fs::path target;   // canonical parent joined with the target's name
  std::string database_sha256;
  std::string original_data_dir;        // as written
  std::string original_data_dir_slash;  // "\" replaced by "/"
  fs::path running_library;             // the library this core serves
  std::vector<BackupFile> files;
};

Result<std::string> read_manifest(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return os_error(err, "无法读取文件：" + path_text(path));
  }
  std::string bytes;
  // One byte past the limit is enough to know the manifest is too large.
  const int err = read_all_capped(fd, kMaxManifestBytes, bytes);
  ::close(fd);
  if (err != 0) return os_error(err, "无法读取文件：" + path_text(path));
  if (bytes.size() > kMaxManifestBytes) return UserError("备份清单过大");
  return bytes;
}

bool is_absolute_original(std::string_view slash) {
  if (slash.find('\0') != std::string_view::npos) return false;
  if (!slash.empty() && slash.front() == '/') return true;
  return slash.size() >= 3 && slash[1] == ':' && slash[2] == '/';
}

bool sha_matches(const Json& expected, const std::string& actual) {
  return expected.is_string() && expected.get<std::string>() == actual;
}

std::string relative_key(const fs::path& relative) { return relative.string(); }

// Every listed file: a plain relative path into a managed folder, listed
// once, inside the backup's files folder, with its size and checksum.
Result<std::vector<BackupFile>> check_backup_files(const fs::path& backup, const Json& files) {
  if (!files.is_array()) return UserError("备份缺少文件清单");
  if (files.size() > kMaxBackupFiles) return UserError("备份文件数量过多");
  auto files_root = canonical_path(backup / "files");
  std::vector<BackupFile> out;
  out.reserve(files.size());
  std::set<std::string> seen;
  for (const Json& entry : files) {
    const Json& path = json_member(entry, "path");
    if (!path.is_string()) return UserError("无效文件路径");
    const std::string text = path.get<std::string>();
    auto relative = check_backup_relative_path(text);
    if (!relative) return std::move(relative).error();
    if (!seen.insert(relative_key(*relative)).second) return UserError("备份包含重复路径");
    if (!files_root) return files_root.error();
    auto resolved = canonical_path(*files_root / *relative);
    if (!resolved) return std::move(resolved).error();
    if (!path_starts_with(*resolved, *files_root) || *resolved == *files_root) return UserError("备份文件超出备份目录");
    const Json& size = json_member(entry, "size");
    const auto expected_size = json_int(size);
    const UserError mismatch("备份文件校验失败：" + text);
    if (!expected_size || *expected_size < 0) return mismatch;
    struct stat st;
    if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != *expected_size) return mismatch;
    auto hash = sha256_file(*resolved);
    if (!hash) return std::move(hash).error();
    if (!sha_matches(json_member(entry, "sha256"), *hash)) return mismatch;
    out.push_back({text, std::move(*relative), static_cast<uint64_t>(*expected_size), std::move(*hash)});
  }
  return out;
}

std::atomic<uint64_t> g_staging_counter{0};

std::string staging_name() {
  const uint64_t n = g_staging_counter.fetch_add(1) + 1;
  return ".tovi-restore-" + std::to_string(static_cast<long long>(::getpid())) + "-" + std::to_string(now_ms()) + "-" +
         std::to_string(n) + ".part";
}

std::string stage_record(const RestorePlan& plan, const char* phase) {
  return to_compact(Json{{"backup", path_text(plan.backup)},
                         {"format", "ToviDesignRestoreStage"},
                         {"phase", phase},
                         {"target", path_text(plan.target)},
                         {"version", 1}});
}

Result<std::string> first_quick_check_row(Connection& db) {
  auto stmt = prepare(db, "PRAGMA quick_check");
  if (!stmt) return std::move(stmt).error();
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  return *row ? stmt->text(0) : std::string();
}

// True when `text`, split at "/" and "\\", has no empty, "." or ".." part
// after its root ("/", a drive such as "C:", or the extended-length prefix).
bool plain_parts(std::string_view text, bool absolute) {
  std::string rest = strip_verbatim_prefix(text);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  std::string_view view(rest);
  if (absolute) {
    if (view.starts_with("//"))
      view.remove_prefix(2);  // a UNC server
    else if (view.starts_with("/"))
      view.remove_prefix(1);
    else if (view.size() >= 3 && view[1] == ':' && view[2] == '/')
      view.remove_prefix(3);
    else
      return false;
  }
  for (size_t pos = 0; pos <= view.size();) {
    size_t end = view.find('/', pos);
    if (end == std::string_view::npos) end = view.size();
    const std::string_view part = view.substr(pos, end - pos);
    if (part.empty() || part == "." || part == "..") return false;
    pos = end + 1;
  }
  return true;
}

// Every owned file's stored path and relative path name plain folders: a
// ".." that a text comparison reads as "inside the managed folder" would
// let a crafted database lead later renames and trash moves out of the
// library.
Status check_owned_locations(Connection& db) {
  auto stmt = prepare(db,
                      "SELECT l.absolute_path,l.relative_path FROM file_locations l JOIN media_files f "
                      "ON f.id=l.file_id WHERE f.ownership='owned'");
  if (!stmt) return std::move(stmt).error();
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) return {};
    const std::string absolute = stmt->text(0);
    if (!plain_parts(absolute, true) || !plain_parts(stmt->text(1), false))
      return UserError("备份数据库中的托管原件路径无效，恢复未发布：" + to_valid_utf8(absolute));
  }
}

// True when the stored text names a place in one of the managed folders of
// the library at `root` (spelled `root_text`): by its text, or with ".",
// ".." and the links of this machine resolved.
bool in_managed_folder_of(const std::string& stored, const fs::path& root, std::string_view root_text) {
  if (const auto relative = rebase_path(stored, root_text, "")) {
    const std::string_view first = std::string_view(*relative).substr(0, relative->find('/'));
    if (std::find(kManagedFolders.begin(), kManagedFolders.end(), first) != kManagedFolders.end()) return true;
  }
  // A folder of another system's spelling has no meaning on this one.
  return root.is_absolute() && is_managed_path(root, stored);
}

// A linked file is one the library never wrote, so it never lies in a
// managed folder: one recorded there would take the owned files' place
// without their checks. The folders are those of the new library, of the
// library the backup came from and of the running one.
Status check_linked_locations(Connection& db, const RestorePlan& plan) {
  auto stmt = prepare(db,
                      "SELECT l.absolute_path FROM file_locations l JOIN media_files f ON f.id=l.file_id "
                      "WHERE f.ownership<>'owned' ORDER BY l.file_id");
  if (!stmt) return std::move(stmt).error();
  const std::string target = plan.target.string();
  const std::string running = plan.running_library.string();
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) return {};
    const std::string stored = stmt->text(0);
    if (!plain_parts(stored, true) || in_managed_folder_of(stored, plan.target, target) ||
        in_managed_folder_of(stored, plan.original_data_dir, plan.original_data_dir) ||
        in_managed_folder_of(stored, plan.running_library, running))
      return UserError("备份数据库把托管目录中的文件记为外部链接原件，恢复未发布：" + to_valid_utf8(stored));
  }
}

// Every trash row that a put-back could use (the newest of an asset that is
// in trash) must lead back to where its asset lies, and a row whose staged
// file lies in the new library, whose bytes therefore came from the backup,
// must lead back into the new library's managed folders: otherwise a put-back
// would write the backup's bytes to a place of the backup author's choice.
Status check_trash_rows(Connection& db, const RestorePlan& plan) {
  auto present = table_exists(db, "native_removed");
  if (!present) return std::move(present).error();
  if (!*present) return {};
  auto stmt = prepare(db,
                      "SELECT r.id,r.source,r.dest,a.path FROM native_removed r JOIN assets a ON a.id=r.id "
                      "WHERE a.missing=2 AND r.batch=(SELECT max(x.batch) FROM native_removed x WHERE x.id=r.id) "
                      "ORDER BY r.batch,r.id");
  if (!stmt) return std::move(stmt).error();
  const std::string target = plan.target.string();
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) return {};
    const int64_t id = stmt->int64(0);
    const bool texts =
        sqlite3_column_type(stmt->get(), 1) == SQLITE_TEXT && sqlite3_column_type(stmt->get(), 3) == SQLITE_TEXT;
    const std::string source = stmt->text(1);
    const std::string label = "素材 " + std::to_string(id) + " 的回收站记录";
    if (!texts || source != stmt->text(3))
      return UserError("备份中" + label + "的原位置与素材记录的位置不符，恢复未发布：" + to_valid_utf8(source));
    if (sqlite3_column_type(stmt->get(), 2) != SQLITE_TEXT) continue;
    const std::string dest = stmt->text(2);
    if (dest.empty()) continue;
    const auto staged_relative = rebase_path(fs::path(dest).lexically_normal().string(), target, "");
    if (!staged_relative) continue;
    const bool owned_inside = plain_parts(source, true) && in_managed_folder_of(source, plan.target, target) &&
                              is_managed_path(plan.target, source);
    if (!owned_inside)
      return UserError("备份中" + label + "的暂存文件在资料库内，原位置却不是恢复目录中的托管路径，恢复未发布：" +
                       to_valid_utf8(source));
  }
}

// The staged database: checked as a library this build can open, scrubbed,
// and its stored paths moved to the new folder.
Status prepare_staged_database(const RestorePlan& plan) {
  auto db = open_database((plan.staging / "library.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, 20000);
  if (!db) return std::move(db).error();
  // Before any statement of ours: a planted trigger would run inside the
  // relocation below and in every later start of the restored library. A
  // trigger of the schema's own name with another body goes; the first
  // start of the restored library makes this build's again.
  auto foreign = foreign_schema_objects(*db);
  if (!foreign) return std::move(foreign).error();
  for (const SchemaObject& object : *foreign)
    if (!object.redefined)
      return UserError("备份数据库含本程序不会创建的" + schema_object_label(object) + "，恢复未发布");
  TOVI_TRY(drop_redefined_triggers(*db, *foreign));
  TOVI_TRY(check_library_integrity(*db));
  auto quick = first_quick_check_row(*db);
  if (!quick) return std::move(quick).error();
  if (*quick != "ok") return UserError("恢复的数据库完整性检查失败：" + *quick);
  for (const char* table : {"assets", "sources", "projects", "asset_projects", "tags", "asset_tags", "media_files",
                            "file_locations", "asset_files", "file_operations"}) {
    auto present = table_exists(*db, table);
    if (!present) return std::move(present).error();
    if (!*present) return UserError(std::string("完整备份数据库缺少 ") + table + "，恢复未发布");
  }
  auto unfinished = query_count(*db, "SELECT count(*) FROM file_operations WHERE state='prepared'");
  if (!unfinished) return std::move(unfinished).error();
  if (*unfinished > 0) return UserError("完整备份含未完成文件操作，已停止恢复；请在原资料库完成恢复后重新生成完整备份");
  TOVI_TRY(exec_batch(*db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;"));
  TOVI_TRY(scrub_snapshot(*db));
  if (const auto reset = library_neighbours().reset_model_state) TOVI_TRY(reset(*db));

  const std::string target_text = plan.target.string();
  {
    auto tx = begin_deferred(*db);
    if (!tx) return std::move(tx).error();
    TOVI_TRY(relocate_storage(*db, plan.original_data_dir, target_text, true));
    const std::string& slash = plan.original_data_dir_slash;
    const bool windows_made = slash.size() >= 2 && (slash.starts_with("//") || slash[1] == ':');
    if (windows_made)
      TOVI_TRY(exec_batch(*db, "UPDATE file_locations SET relative_path=replace(relative_path,char(92),'/')"));
    TOVI_TRY(tx->commit());
  }

  TOVI_TRY(check_owned_locations(*db));
  TOVI_TRY(check_linked_locations(*db, plan));
  TOVI_TRY(check_trash_rows(*db, plan));
  auto needed = owned_files_in_use(*db);
  if (!needed) return std::move(needed).error();
  for (const std::string& path : *needed) {
    const auto relative = rebase_path(path, target_text, "");
    if (!relative || relative->empty()) return UserError("托管原件未重定位到恢复目录：" + to_valid_utf8(path));
    const fs::path staged = plan.staging / *relative;
    if (!is_plain_file_nofollow(staged)) return UserError("完整备份缺少托管原件，恢复未发布：" + to_valid_utf8(path));
    // The file the kernel finds must be the one named: no link on the way.
    auto real = canonical_path(staged);
    if (!real || *real != staged) return UserError("托管原件未重定位到恢复目录：" + to_valid_utf8(path));
  }
  auto quick_after = first_quick_check_row(*db);
  if (!quick_after) return std::move(quick_after).error();
  if (*quick_after != "ok") return UserError("恢复的数据库写入后完整性检查失败：" + *quick_after);
  return {};
}

Result<Json> restore_library(const RestorePlan& plan) {
  const fs::path record = plan.staging / ".tovi-restore-stage.json";
  TOVI_TRY(write_file_durably(record, stage_record(plan, "staging"), true));

  auto database = copy_file_verified(plan.backup / "library.db", plan.staging / "library.db");
  if (!database) return std::move(database).error();
  if (database->sha256 != plan.database_sha256) return UserError("备份数据库在预校验后发生变化，恢复未发布");

  for (const BackupFile& file : plan.files) {
    auto relative = check_backup_relative_path(file.text);
    if (!relative) return std::move(relative).error();
    auto copy = copy_file_verified(plan.backup / "files" / *relative, plan.staging / *relative);
    if (!copy) return std::move(copy).error();
    if (copy->bytes != file.size || copy->sha256 != file.sha256)
      return UserError("备份原件在预校验后发生变化，恢复未发布：" + file.text);
  }

  TOVI_TRY(prepare_staged_database(plan));
  TOVI_TRY(sync_file(plan.staging / "library.db"));
  TOVI_TRY(write_file_durably(record, stage_record(plan, "ready"), false));
  TOVI_TRY(sync_folder(plan.staging));
  TOVI_TRY(move_file_write_through(plan.staging, plan.target));
  return Json{{"dataDir", path_text(plan.target)},
              {"files", plan.files.size()},
              {"instruction", "恢复已完成并写入独立新目录。可在安装版中确认下次启动使用此资料库；当前资料库保持不变。"},
              {"ok", true},
              {"restartRequired", true}};
}

}  // namespace

Result<Json> storage_restore(AppState& state, const JsonArgs& args) {
  RestorePlan plan;
  auto backup = canonical_path(text_or_empty(arg_at(args, 0)));
  if (!backup) return std::move(backup).error();
  plan.backup = std::move(*backup);

  const fs::path given_target(text_or_empty(arg_at(args, 1)));
  if (!given_target.is_absolute()) return UserError("恢复目标必须是绝对路径");
  const fs::path target = normalize_path(given_target);
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0) return UserError("恢复到新目录，目标必须尚不存在");
  if (errno != ENOENT) {
    const int err = errno;
    return os_error(err, "无法读取文件：" + path_text(target));
  }

  auto bytes = read_manifest(plan.backup / "manifest.json");
  if (!bytes) return std::move(bytes).error();
  auto manifest = parse_json(*bytes);
  if (!manifest) return std::move(manifest).error();
  const Json& format = json_member(*manifest, "format");
  const Json& version = json_member(*manifest, "version");
  if (format != "ToviDesignLibrary" || !version.is_number_integer() || json_int(version) != 1)
    return UserError("备份格式不受支持");
  const Json& original = json_member(*manifest, "originalDataDir");
  if (!original.is_string()) return UserError("备份缺少原资料库路径");
  plan.original_data_dir = original.get<std::string>();
  plan.original_data_dir_slash = plan.original_data_dir;
  std::replace(plan.original_data_dir_slash.begin(), plan.original_data_dir_slash.end(), '\\', '/');
  if (!is_absolute_original(plan.original_data_dir_slash)) return UserError("备份中的原资料库路径不是有效绝对路径");

  auto database_sha = sha256_file(plan.backup / "library.db");
  if (!database_sha) return std::move(database_sha).error();
  if (!sha_matches(json_member(*manifest, "databaseSha256"), *database_sha)) return UserError("备份数据库校验失败");
  plan.database_sha256 = std::move(*database_sha);

  auto files = check_backup_files(plan.backup, json_member(*manifest, "files"));
  if (!files) return std::move(files).error();
  plan.files = std::move(*files);

  plan.running_library = normalize_path(state.data_dir);
  if (target == plan.running_library) return UserError("不能覆盖运行中的资料库");
  if (!target.has_relative_path() || !target.has_parent_path()) return UserError("恢复目标缺少父目录");
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return os_error(ec.value(), "无法创建文件夹：" + path_text(target.parent_path()));
  auto parent = canonical_path(target.parent_path());
  if (!parent) return std::move(parent).error();
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return UserError("恢复目标缺少目录名");
  plan.target = *parent / name;

  const fs::path staging = *parent / staging_name();
  // Recorded before the folder exists: a restore killed from here on
  // leaves a record by which the next start finds and reclaims the folder.
  // One that ends (published, or failed and naming its folder) clears it.
  auto record = record_staging(state.db, StagingKind::kRestore, staging);
  if (!record) return std::move(record).error();
  auto restored = [&]() -> Result<Json> {
    if (::mkdir(staging.c_str(), 0755) != 0) {
      const int err = errno;
      return os_error(err, "无法创建文件夹：" + path_text(staging));
    }
    (void)note_staging_folder(state.db, *record);
    auto canonical_staging = canonical_path(staging);
    if (!canonical_staging) return std::move(canonical_staging).error();
    if (canonical_staging->parent_path() != *parent) return UserError("恢复暂存目录不在目标目录所在卷，已停止");
    plan.staging = std::move(*canonical_staging);
    return restore_library(plan);
  }();
  (void)clear_staging(state.db, *record);
  if (restored || plan.staging.empty()) return restored;
  if (::lstat(plan.staging.c_str(), &st) != 0) return std::move(restored).error();
  return UserError::wrap(
      "恢复未完成，原资料库及已有目标已保留；暂存数据位于 " + path_text(plan.staging) + "，请勿将它作为资料库打开",
      restored.error());
}

}  // namespace tovi
