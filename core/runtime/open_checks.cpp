#include "core/runtime/open_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <thread>

#include "core/runtime/check_record.h"
#include "core/runtime/migrations.h"
#include "core/runtime/settings_store.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"
#include "shared/platform_files.h"
#include "shared/sqlite_check.h"

namespace tovi {
namespace {

// Fills each "{}" of a message with the next value, in order.
std::string fill(std::string_view message, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  size_t pos = 0;
  for (size_t hole; (hole = message.find("{}", pos)) != std::string_view::npos && value != values.end();
       pos = hole + 2, ++value) {
    out.append(message, pos, hole - pos);
    out.append(*value);
  }
  out.append(message, pos);
  return out;
}

// SQLite keeps user_version as a signed 32-bit number in the file header.
Result<int32_t> read_user_version(Connection& conn) {
  auto version = query_count(conn, "PRAGMA user_version");
  if (!version) return std::move(version).error();
  return static_cast<int32_t>(*version);
}

// How long the check waits for another process's write to finish.
constexpr int kCheckBusyMs = 20000;

// The file's quick check, on connections of its own when the library is a
// file: the start-up connection would see the full-text index through the
// structure it cached when it last read it, which another writer may have
// moved on since, and call a sound index damaged.
Result<QuickCheck> quick_check_of(Connection& conn) {
  const char* file = sqlite3_db_filename(conn.get(), "main");
  if (file && *file) return quick_check_file(file, kCheckBusyMs);
  return quick_check_snapshot(conn.get());
}

// Only "ok" rows pass; the first other row is SQLite's description of the
// damage, and a check that says nothing proves nothing.
Status check_verdict(const QuickCheck& check) {
  switch (check.verdict) {
    case QuickCheck::Verdict::kSound:
      return {};
    case QuickCheck::Verdict::kSilent:
      return UserError("资料库完整性检查没有返回结果");
    case QuickCheck::Verdict::kDamaged:
      break;
  }
  // SQLite's own error for a file it cannot read as a database.
  if (check.error_code != SQLITE_OK) return UserError(check.problem);
  return UserError(fill("资料库完整性检查失败，已停止启动以保留原库：{}", {check.problem}));
}

// What tells whether the file changed since a check on this connection.
Result<Connection::Checked> checked_state(Connection& conn) {
  auto data = query_count(conn, "PRAGMA data_version");
  if (!data) return std::move(data).error();
  auto schema = query_count(conn, "PRAGMA schema_version");
  if (!schema) return std::move(schema).error();
  return Connection::Checked{sqlite3_total_changes64(conn.get()), *data, *schema};
}

// The first of `names` that is not a table of the schema, or empty text.
Result<std::string> first_missing_table(Connection& conn, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto present = table_exists(conn, name);
    if (!present) return std::move(present).error();
    if (!*present) return std::string(name);
  }
  return std::string();
}

// Each version promises the tables of every version up to it; they are
// checked oldest first, so a library lacking a base table is reported as
// such even when later tables are missing too.
Status check_required_tables(Connection& conn, int32_t version) {
  const std::string v = std::to_string(version);

  auto missing = first_missing_table(conn, {"settings", "assets", "projects", "asset_versions"});
  if (!missing) return std::move(missing).error();
  if (!missing->empty()) return UserError(fill("资料库版本 {} 缺少必要表 {}，已停止自动初始化", {v, *missing}));
  if (version < 2) return {};

  missing = first_missing_table(conn, {"file_operations", "media_files", "file_locations", "asset_files"});
  if (!missing) return std::move(missing).error();
  if (!missing->empty()) return UserError(fill("资料库版本 {} 缺少存储表 {}，已停止自动初始化", {v, *missing}));
  if (version < 3) return {};

  missing = first_missing_table(conn, {"local_auth_state"});
  if (!missing) return std::move(missing).error();
  if (!missing->empty()) return UserError("资料库缺少本机认证状态表，已停止自动初始化");
  if (version < 4) return {};

  missing = first_missing_table(conn, {"recording_sessions"});
  if (!missing) return std::move(missing).error();
  if (!missing->empty()) return UserError("资料库缺少采集恢复状态表，已停止自动初始化");
  if (version < 5) return {};

  auto columns = media_checksum_columns_present(conn);
  if (!columns) return std::move(columns).error();
  if (*columns != 2) return UserError("资料库缺少媒体校验状态，已停止启动");
  if (version < 6) return {};

  missing = first_missing_table(
      conn, {"model_service_config", "model_service_requests", "tovi_model_versions", "tovi_model_selection",
             "tovi_model_jobs", "tovi_model_store_identity", "tovi_model_removals", "tovi_clip_vectors"});
  if (!missing) return std::move(missing).error();
  if (!missing->empty()) return UserError(fill("资料库缺少模型管理表 {}，已停止自动初始化", {*missing}));
  return {};
}

// Tells apart two upgrade snapshots written by one process in the same ms.
std::atomic<uint64_t> g_snapshot_counter{0};

// The final name of the upgrade snapshot of version `version`: the plain
// name, or, when an earlier attempt already left that one, a name no other
// attempt can have.
Result<std::filesystem::path> upgrade_snapshot_name(const std::filesystem::path& data_dir, int32_t version) {
  const std::string v = std::to_string(version);
  const std::filesystem::path plain = data_dir / fill("library.db.v{}.sqlite-backup", {v});
  struct stat st;
  if (::stat(plain.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return plain;
    return os_error(err, "无法读取文件：" + path_text(plain));
  }
  const std::string counter = std::to_string(++g_snapshot_counter);
  return data_dir / fill("library.db.v{}.{}.{}.{}.sqlite-backup",
                         {v, std::to_string(now_ms()), std::to_string(::getpid()), counter});
}

Status create_empty_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    return os_error(err, "无法创建文件：" + path_text(path));
  }
  ::close(fd);
  return {};
}

// Steps 6 to 8 of the upgrade snapshot: fill the temporary file, make its
// content durable, then give it its final name without replacing anything.
Status write_upgrade_snapshot(Connection& conn, const std::filesystem::path& temporary,
                              const std::filesystem::path& final_path) {
  {
    auto copy = open_database(
        temporary.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, 20000);
    if (!copy) return std::move(copy).error();
    TOVI_TRY(snapshot_library(conn, *copy));
  }
  TOVI_TRY(sync_file(temporary));
  return move_file_write_through(temporary, final_path);
}

}  // namespace

Result<bool> table_exists(Connection& conn, const std::string& name) {
  auto stmt = prepare(conn, "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name=?)");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, name);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  return *row && stmt->int64(0) != 0;
}

Result<int64_t> media_checksum_columns_present(Connection& conn) {
  return query_count(conn,
                     "SELECT count(*) FROM pragma_table_info('media_files') "
                     "WHERE name IN ('observed_mtime', 'hash_checked_at')");
}

namespace {

enum class CheckRecord { kNone, kWrite, kTrust };

Status check_integrity(Connection& conn, const std::filesystem::path& data_dir, CheckRecord record) {
  // Inside a transaction the check could see the caller's uncommitted schema.
  if (in_transaction(conn)) return UserError("资料库启动检查不能在事务中执行");

  auto version = read_user_version(conn);
  if (!version) return std::move(version).error();
  // Compared as unsigned so that negative versions count as unknown too.
  if (static_cast<uint32_t>(*version) > static_cast<uint32_t>(kLibrarySchemaVersion))
    return UserError("此资料库由更新版本或不受支持的版本创建，请用对应版本打开");

  // The whole file is read: at a million assets that is seconds, so a file
  // this connection already found sound, unchanged since, is not read again.
  // The figures are taken before the check, which reads a snapshot at least
  // as new: a later change always moves them away from what is kept here.
  auto now = checked_state(conn);
  if (!now) return std::move(now).error();
  if (!(*now == conn.checked())) {
    // Read after the figures, for the same reason. A file whose state
    // cannot be read is simply checked and not recorded.
    std::optional<Json> files;
    if (record != CheckRecord::kNone) {
      if (auto state = library_file_state(data_dir)) files = std::move(state).value();
    }
    const bool vouched = files && record == CheckRecord::kTrust && check_record_matches(data_dir, *files);
    if (!vouched) {
      auto check = quick_check_of(conn);
      if (!check) return std::move(check).error();
      if (check->verdict != QuickCheck::Verdict::kSound) {
        if (record != CheckRecord::kNone) remove_check_record(data_dir);
        return check_verdict(*check);
      }
      // A record not written costs the next start a full check, no more.
      if (files) (void)write_check_record(data_dir, *files);
    }
    // The figures and the files were read before the check, so whatever
    // another connection commits after them moves the data version.
    if (files && record != CheckRecord::kNone) conn.vouched() = Connection::Vouched{now->data_version, *files};
    conn.checked() = *now;
  }
  // Version 0 is a new library or one from before the numbered migrations:
  // the schema step creates whatever it lacks.
  if (*version == 0) return {};
  return check_required_tables(conn, *version);
}

}  // namespace

Status check_library_integrity(Connection& conn) { return check_integrity(conn, {}, CheckRecord::kNone); }

Status check_library_at_startup(Connection& conn, const std::filesystem::path& data_dir, bool trust_record) {
  return check_integrity(conn, data_dir, trust_record ? CheckRecord::kTrust : CheckRecord::kWrite);
}

namespace {

// Whether the files now may be named for what was found sound: library.db
// itself untouched (every change since is in the log, written by this
// connection's own commits) and the log, when there was one, the same file.
bool only_the_log_grew(const Json& found, const Json& now) {
  if (json_member(found, "db") != json_member(now, "db")) return false;
  const Json& log = json_member(found, "wal");
  if (!log.is_object()) return true;
  const Json& log_now = json_member(now, "wal");
  return log_now.is_object() && json_member(log, "dev") == json_member(log_now, "dev") &&
         json_member(log, "ino") == json_member(log_now, "ino");
}

// Under the write lock, so that no other connection can be half-way
// through a commit while the files are read.
Status renew_under_write_lock(Connection& conn, const std::filesystem::path& data_dir) {
  const Connection::Vouched& found = *conn.vouched();
  auto tx = begin_immediate(conn);
  if (!tx) return {};  // another writer at work: its commit would show anyway
  auto version = query_count(conn, "PRAGMA data_version");
  if (!version) return std::move(version).error();
  if (*version != found.data_version) return {};
  auto files = library_file_state(data_dir);
  if (!files) return std::move(files).error();
  if (!only_the_log_grew(found.files, *files)) return {};
  auto written = write_renewed_check_record(data_dir, *files);
  if (!written) return std::move(written).error();
  if (!*written) return {};
  // The last connection's close would fold the log into library.db and
  // change the files just named; the log stays for the next opener.
  sqlite3_db_config(conn.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return {};
}

}  // namespace

Status renew_check_record(Connection& conn, const std::filesystem::path& data_dir) {
  if (!conn.vouched() || sqlite_damage_met() || in_transaction(conn)) return {};
  auto version = query_count(conn, "PRAGMA data_version");
  if (!version) return std::move(version).error();
  if (*version != conn.vouched()->data_version) return {};
  // A writer holding the lock will commit, and its commit keeps the record
  // stale anyway: no waiting for it.
  auto waited = query_count(conn, "PRAGMA busy_timeout");
  if (!waited) return std::move(waited).error();
  sqlite3_busy_timeout(conn.get(), 0);
  Status renewed = renew_under_write_lock(conn, data_dir);
  sqlite3_busy_timeout(conn.get(), static_cast<int>(*waited));
  return renewed;
}

Status switch_to_wal(Connection& conn) {
  auto before = checked_state(conn);
  if (!before) return std::move(before).error();
  TOVI_TRY(exec_batch(conn, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"));
  if (!(*before == conn.checked())) return {};
  auto after = checked_state(conn);
  if (!after) return std::move(after).error();
  if (after->changes == before->changes && after->schema_version == before->schema_version) conn.checked() = *after;
  return {};
}

Status check_library_version(Connection& conn, const std::filesystem::path& data_dir) {
  TOVI_TRY(check_library_integrity(conn));
  auto version = read_user_version(conn);
  if (!version) return std::move(version).error();
  // A new library has nothing to lose, a current one is not upgraded.
  auto has_assets = table_exists(conn, "assets");
  if (!has_assets) return std::move(has_assets).error();
  if (!*has_assets || *version == kLibrarySchemaVersion) return {};

  auto final_path = upgrade_snapshot_name(data_dir, *version);
  if (!final_path) return std::move(final_path).error();
  const std::filesystem::path temporary =
      data_dir / fill("library.db.v{}.{}.{}.part",
                      {std::to_string(*version), std::to_string(::getpid()), std::to_string(now_ms())});
  TOVI_TRY(create_empty_file(temporary));
  Status written = write_upgrade_snapshot(conn, temporary, *final_path);
  // A failed snapshot leaves no final file behind; after a successful move
  // the temporary name is already gone.
  if (!written) ::unlink(temporary.c_str());
  return written;
}

Status snapshot_library(Connection& source, Connection& destination) {
  if (in_transaction(source) || in_transaction(destination)) return UserError("资料库快照不能在未完成事务内创建");

  sqlite3_backup* backup = sqlite3_backup_init(destination.get(), "main", source.get(), "main");
  if (!backup) return sqlite_error(destination);
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    const int rc = sqlite3_backup_step(backup, 200);
    if (rc == SQLITE_DONE) {
      if (sqlite3_backup_finish(backup) != SQLITE_OK) return sqlite_error(destination);
      break;
    }
    const int primary = rc & 0xff;
    if (primary != SQLITE_OK && primary != SQLITE_BUSY && primary != SQLITE_LOCKED) {
      sqlite3_backup_finish(backup);
      return sqlite_code_error(rc, sqlite3_errstr(rc));
    }
    // Other writers restart the copy; a library written without pause
    // would keep the snapshot going for ever.
    if (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count() > 19) {
      sqlite3_backup_finish(backup);
      return UserError("资料库持续繁忙，快照已停止，请稍后重试");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return scrub_snapshot(destination);
}

Status scrub_snapshot(Connection& conn) {
  if (in_transaction(conn)) return UserError("可移植认证状态清理不能在事务内执行");
  int64_t removed = 0;

  auto auth = table_exists(conn, "local_auth_state");
  if (!auth) return std::move(auth).error();
  if (*auth) {
    // Overwrite freed space too: the copy may leave this machine.
    TOVI_TRY(exec_batch(conn, "PRAGMA secure_delete=ON;"));
    TOVI_TRY(exec_batch(conn, "DELETE FROM local_auth_state"));
    removed += sqlite3_changes64(conn.get());
  }

  auto settings = table_exists(conn, "settings");
  if (!settings) return std::move(settings).error();
  if (*settings) {
    TOVI_TRY(exec_batch(conn, "PRAGMA secure_delete=ON;"));
    TOVI_ASSIGN_OR_RETURN(const int64_t scrubbed, scrub_setting_secrets(conn));
    removed += scrubbed;
  }

  // A staging record names a folder of this machine's running work; in a
  // copy (or a crafted backup) it would let a later start remove whatever
  // folder the row names.
  auto staging = table_exists(conn, "tovi_staging_folders");
  if (!staging) return std::move(staging).error();
  if (*staging) TOVI_TRY(exec_batch(conn, "DELETE FROM tovi_staging_folders"));

  // Rewrites the file so that no page keeps the removed text.
  if (removed > 0) TOVI_TRY(exec_batch(conn, "VACUUM;"));
  return {};
}

}  // namespace tovi
