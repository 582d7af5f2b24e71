/*
 * Creates, opens and checks a small SQLite database that keeps one selection record with a
 * revision and one approval flag. open_control_db_file sends an existing database straight to the
 * checks of open_control_db; a missing one is first built under a temporary name from the legacy
 * files, moved into place and then put through the same checks. The connection it returns is what
 * the read and update functions work on. Later writes go through write_one_row, which takes the
 * write lock at BEGIN and insists on one changed row.
 */
#include "desktop/control_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "desktop/library_checks.h"
#include "shared/files.h"
#include "shared/paths.h"
#include "shared/platform_files.h"
#include "shared/platform_texts.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// Milliseconds a statement keeps retrying while another connection holds the lock; after that it
// fails with a busy error.
constexpr int kBusyTimeoutMs = 2000;

// Each entry holds a single statement, because run() compiles only the first one in its text.
// CHECK(id=1) on a primary key limits a table to one row, and the final INSERT writes the marker
// that open_control_db later demands.
constexpr const char* kSchema[] = {
    "CREATE TABLE control_scope(id INTEGER PRIMARY KEY CHECK(id=1), package_family TEXT NOT NULL,state_path TEXT "
    "NOT NULL);",
    "CREATE TABLE profile_selection(id INTEGER PRIMARY KEY CHECK(id=1),revision INTEGER NOT NULL "
    "CHECK(revision>=0),record BLOB);",
    "CREATE TABLE first_use_choice(id INTEGER PRIMARY KEY CHECK(id=1),approved INTEGER NOT NULL CHECK(approved "
    "IN(0,1)));",
    "CREATE TABLE control_meta(key TEXT PRIMARY KEY,value TEXT NOT NULL);",
    "INSERT INTO control_meta VALUES('legacy_json_imported','1');",
};

// Call this before anything else uses the connection, since the next SQLite call may replace the
// message.
UserError db_error(sqlite3* db) { return UserError(db ? sqlite3_errmsg(db) : "SQLite 连接不可用"); }

// Finalizes on leaving the scope, on early returns too; finalizing null does nothing. It must go
// before sqlite3_close, which refuses a connection that still has statements.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

// Prepares `sql` and binds each text, blob or integer parameter in order.
struct Param {
  enum class Kind { Null, Text, Blob, Int } kind;
  // Borrowed, not owned: the bytes must live until prepare() has bound them.
  std::string_view bytes;
  int64_t number = 0;
};
Param null_param() { return {Param::Kind::Null, {}, 0}; }
Param text_param(std::string_view t) { return {Param::Kind::Text, t, 0}; }
// Takes a view into `b`, so the optional must outlive the call. No value becomes SQL NULL, while
// an empty string stays a zero-length blob.
Param blob_param(const std::optional<std::string>& b) { return b ? Param{Param::Kind::Blob, *b, 0} : null_param(); }
Param int_param(int64_t n) { return {Param::Kind::Int, {}, n}; }

// Parameters are numbered from 1 in list order. A list longer than the placeholders fails on
// binding; a shorter one leaves the rest NULL. SQLITE_TRANSIENT makes SQLite copy the bytes, so
// the statement does not depend on the caller's buffers afterwards.
Status prepare(sqlite3* db, const char* sql, std::initializer_list<Param> params, Statement& out) {
  if (sqlite3_prepare_v2(db, sql, -1, &out.stmt, nullptr) != SQLITE_OK) return db_error(db);
  int index = 1;
  for (const Param& p : params) {
    int rc = SQLITE_OK;
    switch (p.kind) {
      case Param::Kind::Null:
        rc = sqlite3_bind_null(out.stmt, index);
        break;
      case Param::Kind::Text:
        rc = sqlite3_bind_text(out.stmt, index, p.bytes.data(), static_cast<int>(p.bytes.size()), SQLITE_TRANSIENT);
        break;
      case Param::Kind::Blob:
        // A zero-length record is still a record, never NULL.
        rc = sqlite3_bind_blob(out.stmt, index, p.bytes.empty() ? "" : p.bytes.data(), static_cast<int>(p.bytes.size()),
                               SQLITE_TRANSIENT);
        break;
      case Param::Kind::Int:
        rc = sqlite3_bind_int64(out.stmt, index, p.number);
        break;
    }
    if (rc != SQLITE_OK) return db_error(db);
    ++index;
  }
  return {};
}

// Runs one statement to its end.
Status run(sqlite3* db, const char* sql, std::initializer_list<Param> params = {}) {
  Statement st;
  if (auto prepared = prepare(db, sql, params, st); !prepared) return prepared;
  int rc;
  // Rows are dropped, but stepping must go on to SQLITE_DONE: a statement left at a row has not
  // finished its work.
  while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return db_error(db);
  return {};
}

// Steps to the first row; a query without one is a database error.
Status first_row(sqlite3* db, const char* sql, Statement& st) {
  if (auto prepared = prepare(db, sql, {}, st); !prepared) return prepared;
  const int rc = sqlite3_step(st.stmt);
  if (rc == SQLITE_ROW) return {};
  if (rc == SQLITE_DONE) return UserError("查询没有返回任何行");
  return db_error(db);
}

// NULL and a zero-length blob both come out as the empty string, because SQLite returns a null
// pointer for each. A caller that must tell them apart checks the column type first.
std::string column_bytes(sqlite3_stmt* stmt, int col) {
  const void* data = sqlite3_column_blob(stmt, col);
  const int size = sqlite3_column_bytes(stmt, col);
  return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size)) : std::string();
}

// Autocommit is off only inside a transaction. The check matters because SQLite ends the
// transaction itself on some errors, and a second ROLLBACK would then fail.
void rollback_if_open(sqlite3* db) {
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// COMMIT, rolling back (and failing with the commit's error) when a
// transaction is still open afterwards.
Status commit(sqlite3* db) {
  const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK && sqlite3_get_autocommit(db)) return {};
  // Taken before the rollback, which would overwrite the connection's message.
  UserError error = db_error(db);
  rollback_if_open(db);
  return error;
}

// One BEGIN IMMEDIATE transaction around one statement that must change
// exactly one row; no changed row fails with `unchanged`.
Status write_one_row(sqlite3* db, const char* sql, std::initializer_list<Param> params, const char* unchanged) {
  // IMMEDIATE takes the write lock now, so waiting for another writer happens here and not halfway
  // through the change.
  if (auto begun = run(db, "BEGIN IMMEDIATE"); !begun) return begun;
  if (auto changed = run(db, sql, params); !changed) {
    rollback_if_open(db);
    return changed;
  }
  if (sqlite3_changes(db) != 1) {
    rollback_if_open(db);
    return UserError(unchanged);
  }
  return commit(db);
}

// Without SQLITE_OPEN_CREATE a missing file is an error and no empty database appears in its
// place. This is why new_temporary_file creates the file first: SQLite accepts a zero-length file
// as an empty database.
Result<ControlDb> open_connection(const fs::path& file) {
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // Wrapped before the result is checked, because a failed open usually still yields a handle that
  // has to be closed.
  ControlDb control(handle);
  if (rc != SQLITE_OK) return db_error(handle);
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  return control;
}

Result<int64_t> query_integer(sqlite3* db, const char* sql) {
  Statement st;
  if (auto row = first_row(db, sql, st); !row) return std::move(row).error();
  return static_cast<int64_t>(sqlite3_column_int64(st.stmt, 0));
}

// Opens and verifies a published file; issues no write of its own.
Result<ControlDb> open_control_db(const fs::path& folder, std::string_view package_family) {
  const fs::path file = folder / kControlDbName;
  struct stat st;
  // lstat looks at the name itself, so a symbolic link is refused below and not followed.
  if (::lstat(file.c_str(), &st) != 0) return os_error(errno, "无法检查控制数据库");
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return UserError("控制数据库不是普通文件，已停止启动");
  if (!S_ISREG(st.st_mode)) return UserError(kControlDbSpecialFile);
  auto control = open_connection(file);
  if (!control) return control;
  sqlite3* db = control->db;
  // Checked before any table is read, since another version may have other tables. fill_control_db
  // sets 1; a database it never filled reports 0 and is refused.
  auto version = query_integer(db, "PRAGMA user_version");
  if (!version) return std::move(version).error();
  if (*version != 1) return UserError("控制数据库版本不受支持，已保留原记录；请使用对应版本应用");
  {
    Statement check;
    // A sound database gives the single row "ok"; otherwise the rows describe problems, so the
    // first row decides.
    if (auto row = first_row(db, "PRAGMA quick_check", check); !row) return std::move(row).error();
    const unsigned char* text = sqlite3_column_text(check.stmt, 0);
    if (!text || std::strcmp(reinterpret_cast<const char*>(text), "ok") != 0)
      return UserError("控制数据库完整性检查失败，已保留原记录");
  }
  {
    Statement scope;
    if (auto row = first_row(db, "SELECT package_family,state_path FROM control_scope WHERE id=1", scope); !row)
      return std::move(row).error();
    // Ties the database to its package and folder: a copy placed in another folder still holds the
    // old path and is refused. `folder` must be the canonical path, as it was when the row was
    // written.
    if (column_bytes(scope.stmt, 0) != package_family || column_bytes(scope.stmt, 1) != path_text(folder))
      return UserError("控制数据库不属于当前安装包或 LocalState，已停止启动");
  }
  {
    Statement meta;
    if (auto row = first_row(db, "SELECT value FROM control_meta WHERE key='legacy_json_imported'", meta); !row)
      return std::move(row).error();
    if (column_bytes(meta.stmt, 0) != "1") return UserError("控制数据库迁移标记无效");
  }
  // This setting belongs to the connection and is not stored in the file, so each open has to set
  // it again.
  if (auto sync = run(db, "PRAGMA synchronous=FULL;"); !sync) return std::move(sync).error();
  // The values are discarded; reading them here makes a bad selection or approval row fail the
  // open and not a later operation.
  if (auto readable = read_profile_selection(*control); !readable) return std::move(readable).error();
  return control;
}

// On failure the transaction may still be open; the caller rolls it back.
Status fill_control_db(sqlite3* db, std::string_view package_family, const fs::path& folder,
                       const std::optional<std::string>& record, bool approved) {
  // Both settings come before BEGIN because SQLite does not let them change inside a transaction.
  // DELETE mode keeps committed data in the one main file, so moving that file moves the whole
  // database.
  if (sqlite3_exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr) != SQLITE_OK)
    return db_error(db);
  if (auto begun = run(db, "BEGIN IMMEDIATE"); !begun) return begun;
  for (const char* sql : kSchema) {
    if (auto made = run(db, sql); !made) return made;
  }
  const std::string state_text = path_text(folder);
  if (auto scope =
          run(db, "INSERT INTO control_scope VALUES(1,?,?)", {text_param(package_family), text_param(state_text)});
      !scope)
    return scope;
  if (auto selection = run(db, "INSERT INTO profile_selection VALUES(1,0,?)", {blob_param(record)}); !selection)
    return selection;
  if (auto choice = run(db, "INSERT INTO first_use_choice VALUES(1,?)", {int_param(approved ? 1 : 0)}); !choice)
    return choice;
  // user_version is part of the transaction, so version 1 appears together with the tables and
  // rows or not at all.
  if (auto version = run(db, "PRAGMA user_version=1"); !version) return version;
  return commit(db);
}

// Fills the new temporary file, flushes it and publishes it under the final
// name, never over an existing file.
Status create_control_db(const fs::path& temporary, std::string_view package_family, const fs::path& folder,
                         const std::optional<std::string>& record, bool approved, const fs::path& final_file) {
  {
    auto control = open_connection(temporary);
    if (!control) return std::move(control).error();
    if (auto filled = fill_control_db(control->db, package_family, folder, record, approved); !filled) {
      rollback_if_open(control->db);
      return filled;
    }
    // Taken out of `control` so that its destructor does not close the handle again. sqlite3_close
    // is used because it reports failure and leaves the handle valid, so the message can be read
    // before sqlite3_close_v2 lets go of it.
    sqlite3* db = std::exchange(control->db, nullptr);
    if (sqlite3_close(db) != SQLITE_OK) {
      UserError error = db_error(db);
      sqlite3_close_v2(db);
      return error;
    }
  }
  // The contents are flushed before the move, so the final name does not come to stand for data
  // that was never written out.
  if (auto synced = sync_file(temporary); !synced) return synced;
  if (auto moved = move_file_write_through(temporary, final_file); !moved) {
    const UserError& error = moved.error();
    return UserError("无法原子发布控制数据库：" + (error.causes.empty() ? error.message : error.causes.back()));
  }
  return {};
}

struct LegacyImport {
  std::optional<std::string> record;
  bool approved = false;
};

// Nothing has been created yet when this runs, so an error here leaves no database behind and the
// next start tries the import again. A selection is parsed and its library checked before it is
// accepted, but the original bytes are what gets stored. With no selection file the record stays
// empty.
Result<LegacyImport> import_legacy_files(const fs::path& local_state, std::string_view package_family) {
  LegacyImport legacy;
  auto bytes = read_legacy_selection(local_state / kLegacySelectionFile);
  if (!bytes) return std::move(bytes).error();
  if (*bytes) {
    auto target = parse_profile_selection(local_state, package_family, **bytes);
    if (!target) return UserError::wrap("旧资料库选择记录无效，未导入控制数据库；原记录已保留", target.error());
    auto verified = verify_library_db(*target, false, false);
    if (!verified)
      return UserError::wrap("旧资料库选择不可读取，未导入控制数据库；请先重新连接其位置", verified.error());
    legacy.record = std::move(**bytes);
  }
  auto approved = read_legacy_first_use_choice(local_state, package_family);
  if (!approved) return std::move(approved).error();
  legacy.approved = *approved;
  return legacy;
}

// Process id and nanoseconds make the name, for example
// ".tovi-control.db.4242.1700000000000000000.part". It lies in the final folder, so publishing
// needs no move between folders.
Result<fs::path> new_temporary_file(const fs::path& folder) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return UserError("系统时钟早于 1970 年");
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const fs::path temporary = folder / ("." + std::string(kControlDbName) + "." + std::to_string(::getpid()) + "." +
                                       std::to_string(ns) + ".part");
  // O_EXCL makes a name that already exists an error, so a file left by someone else is never
  // filled; 0600 keeps it to the owner.
  const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno, "无法创建文件：" + path_text(temporary));
  ::close(fd);
  return temporary;
}

// Results are ignored, as either file may not exist. "-journal" is the suffix SQLite gives its
// rollback journal.
void remove_temporary(const fs::path& temporary) {
  ::unlink(temporary.c_str());
  ::unlink((temporary.native() + "-journal").c_str());
}

}  // namespace

// The source is left null, so only one of the two objects closes the handle.
ControlDb::ControlDb(ControlDb&& other) noexcept : db(std::exchange(other.db, nullptr)) {}

ControlDb::~ControlDb() {
  if (db) sqlite3_close_v2(db);
}

Result<ControlDb> open_control_db_file(const fs::path& local_state, std::string_view package_family) {
  if (package_family.empty() || package_family.size() > 256 || package_family.find('\0') != std::string_view::npos)
    return UserError("安装包身份无效");
  // Checked before the directories are made, or a relative path would create them under the
  // current directory.
  if (!local_state.native().starts_with('/')) return UserError("控制数据库必须使用固定绝对目录");
  std::error_code ec;
  fs::create_directories(local_state, ec);
  if (ec) return UserError("无法创建 LocalState 控制目录", {ec.message()});
  auto folder = canonical_path(local_state);
  if (!folder) return std::move(folder).error();
  const fs::path file = *folder / kControlDbName;
  struct stat st;
  // Anything found under the name, even a dangling link, goes to the checks and is never replaced.
  if (::lstat(file.c_str(), &st) == 0) return open_control_db(*folder, package_family);
  if (errno != ENOENT) return UserError("无法检查控制数据库", {std::strerror(errno)});
  // A recovery file without its database suggests the database was lost. Starting afresh would
  // hide the earlier selection, so creation stops.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const fs::path aux = file.native() + suffix;
    if (::lstat(aux.c_str(), &st) == 0) return UserError("控制数据库缺失但存在恢复文件，已停止以保留资料库选择");
    if (errno != ENOENT) return os_error(errno, "无法检查文件：" + path_text(aux));
  }
  auto legacy = import_legacy_files(local_state, package_family);
  if (!legacy) return std::move(legacy).error();
  auto temporary = new_temporary_file(*folder);
  if (!temporary) return std::move(temporary).error();
  auto created = create_control_db(*temporary, package_family, *folder, legacy->record, legacy->approved, file);
  if (created) return open_control_db(*folder, package_family);
  remove_temporary(*temporary);
  // Creation can fail because the name was taken meanwhile. If the file is still absent, the
  // failure is real and is reported.
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno != ENOENT) return os_error(errno, "无法检查控制数据库");
    return UserError::wrap("控制数据库初始化失败；旧资料库选择文件已保留", created.error());
  }
  // Another process published its database first: use that one.
  auto winner = open_control_db(*folder, package_family);
  // Reports both failures: the creation error as the message, the error from opening the other
  // database as its cause.
  if (!winner) return UserError(created.error().message, {winner.error().joined()});
  return winner;
}

Result<StoredSelection> read_profile_selection(ControlDb& control) {
  sqlite3* db = control.db;
  StoredSelection stored;
  {
    Statement st;
    if (auto row = first_row(db, "SELECT revision,record FROM profile_selection WHERE id=1", st); !row)
      return std::move(row).error();
    stored.revision = sqlite3_column_int64(st.stmt, 0);
    // The type is tested first because column_bytes cannot tell NULL, meaning no record, from an
    // empty record.
    if (sqlite3_column_type(st.stmt, 1) != SQLITE_NULL) stored.record = column_bytes(st.stmt, 1);
    if (stored.revision < 0 || (stored.record && stored.record->size() > kSelectionRecordMax))
      return UserError("控制数据库中的选择记录无效");
  }
  auto approved = query_integer(db, "SELECT approved FROM first_use_choice WHERE id=1");
  if (!approved) return std::move(approved).error();
  if (*approved != 0 && *approved != 1) return UserError("控制数据库中的首次选择无效");
  stored.approved = *approved == 1;
  return stored;
}

// Works as compare and swap: if two callers both read revision 4, the first write makes it 5 and
// the second matches no row and fails. The largest revision is refused because adding one would
// leave the integer range. IS is used for the record because "= NULL" matches nothing, even where
// the stored record is NULL.
Status update_profile_selection(ControlDb& control, const StoredSelection& expected, std::string_view record) {
  if (record.size() > kSelectionRecordMax || expected.revision == std::numeric_limits<int64_t>::max())
    return UserError("资料库选择记录过大或修订号已耗尽");
  // Held in an optional so that an empty record is stored as a zero-length blob and not NULL, and
  // named because blob_param only borrows it.
  const std::optional<std::string> new_record{std::string(record)};
  return write_one_row(control.db,
                       "UPDATE profile_selection SET record=?,revision=revision+1 WHERE id=1 AND revision=? AND "
                       "record IS ?",
                       {blob_param(new_record), int_param(expected.revision), blob_param(expected.record)},
                       "资料库选择已被更改，原选择已保留，请重新确认");
}

// Repeating the approval succeeds: SQLite counts a matched row as changed even when its value
// stays 1. Only a missing row gives the error.
Status approve_first_use(ControlDb& control) {
  return write_one_row(control.db, "UPDATE first_use_choice SET approved=1 WHERE id=1", {}, "首次选择记录缺失");
}

}  // namespace tovi
