#include "shared/sqlite_check.h"

#include <atomic>
#include <string_view>

namespace tovi {
namespace {

std::atomic<uint64_t> g_checks_run{0};

bool is_damage_code(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Damage when SQLite calls the file corrupt or no database, else the
// failure to look as an error.
Result<QuickCheck> judge_failure(sqlite3* db, int code) {
  const std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  if (is_damage_code(code)) return QuickCheck{QuickCheck::Verdict::kDamaged, text, code};
  return UserError(text);
}

Result<QuickCheck> failed_step(sqlite3* db) { return judge_failure(db, sqlite3_extended_errcode(db)); }

// Runs inside a transaction the caller holds, so that every page the check
// reads belongs to one snapshot of the file.
Result<QuickCheck> read_check_rows(sqlite3* db) {
  // The first read fixes the snapshot, and a schema SQLite cannot read is
  // damage like any other.
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema", -1, &stmt, nullptr) != SQLITE_OK)
    return failed_step(db);
  const int first = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (first != SQLITE_ROW) return failed_step(db);

  stmt = nullptr;
  ++g_checks_run;
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &stmt, nullptr) != SQLITE_OK) return failed_step(db);
  QuickCheck check{QuickCheck::Verdict::kSilent, "", SQLITE_OK};
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    const std::string_view row = text ? std::string_view(text) : std::string_view();
    if (row == "ok") {
      check.verdict = QuickCheck::Verdict::kSound;
      continue;
    }
    check = {QuickCheck::Verdict::kDamaged, std::string(row), SQLITE_OK};
    break;
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    auto failure = failed_step(db);
    sqlite3_finalize(stmt);
    return failure;
  }
  sqlite3_finalize(stmt);
  return check;
}

// A connection of the check's own. It never checkpoints on close: the last
// connection to a file would otherwise copy the log into it, a write.
struct CheckConnection {
  sqlite3* db = nullptr;
  CheckConnection() = default;
  CheckConnection(const CheckConnection&) = delete;
  CheckConnection& operator=(const CheckConnection&) = delete;
  ~CheckConnection() {
    if (db) sqlite3_close_v2(db);
  }
};

int open_check_connection(const std::string& path, int flags, int busy_timeout_ms, CheckConnection& conn) {
  const int rc = sqlite3_open_v2(path.c_str(), &conn.db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_extended_result_codes(conn.db, 1);
  sqlite3_db_config(conn.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_busy_timeout(conn.db, busy_timeout_ms);
  return SQLITE_OK;
}

}  // namespace

uint64_t quick_checks_run() { return g_checks_run.load(); }

Result<QuickCheck> quick_check_snapshot(sqlite3* db) {
  if (!sqlite3_get_autocommit(db)) return UserError("数据库完整性检查不能在事务中执行");
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return failed_step(db);
  auto check = read_check_rows(db);
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return check;
}

Result<QuickCheck> quick_check_file(const std::string& path, int busy_timeout_ms) {
  Result<QuickCheck> first = QuickCheck{};
  {
    CheckConnection reader;
    const int rc = open_check_connection(path, SQLITE_OPEN_READONLY, busy_timeout_ms, reader);
    if (rc != SQLITE_OK) return judge_failure(reader.db, rc);
    first = quick_check_snapshot(reader.db);
  }
  if (!first || first->verdict == QuickCheck::Verdict::kSound) return first;

  // Another process may have been in the middle of a write the check could
  // not see whole. With the write lock held nobody is, so this answer is
  // the file's own; the transaction writes nothing and is rolled back.
  CheckConnection writer;
  if (open_check_connection(path, SQLITE_OPEN_READWRITE, busy_timeout_ms, writer) != SQLITE_OK ||
      sqlite3_db_readonly(writer.db, "main") == 1)
    return first;
  if (sqlite3_exec(writer.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    const int code = sqlite3_extended_errcode(writer.db);
    // A file SQLite cannot even lock as a database keeps the first answer;
    // a writer that never lets go leaves the question open.
    if (is_damage_code(code) || (code & 0xff) == SQLITE_READONLY) return first;
    return UserError(sqlite3_errmsg(writer.db));
  }
  auto again = read_check_rows(writer.db);
  if (!sqlite3_get_autocommit(writer.db)) sqlite3_exec(writer.db, "ROLLBACK", nullptr, nullptr, nullptr);
  return again;
}

}  // namespace tovi
