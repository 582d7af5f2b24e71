/*
 * Wraps SQLite calls so that failures come back as Status or Result values and destructors release
 * the handles. A caller opens a connection, prepares a statement through its cache, binds values
 * and steps; a bind failure is held back until the step. Failed opens, prepares, steps and batches
 * pass through one function that picks the user's sentence and notes damage in a process-wide
 * flag. A statement must be gone before its connection closes.
 */
#include "core/runtime/db.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <limits>

namespace tovi {

// Asks the library loaded at run time, as a number: 3.42.0 is 3042000, below 3043000, and is
// refused.
Status check_sqlite_version() {
  if (sqlite3_libversion_number() >= kMinSqliteVersion) return {};
  return UserError(std::string("SQLite 版本过旧（") + sqlite3_libversion() + "），需要 3.43 或更新的版本");
}

Connection::Connection(sqlite3* handle) : db_(handle), cache_(std::make_unique<StatementCache>()) {}

// The cache moves as a pointer, so its entries keep their addresses and statements already checked
// out stay usable. The source is left with no handle and no cache, which makes its close do
// nothing.
Connection::Connection(Connection&& other) noexcept
    : db_(other.db_), cache_(std::move(other.cache_)), checked_(other.checked_), vouched_(std::move(other.vouched_)) {
  other.db_ = nullptr;
  other.checked_ = {};
  other.vouched_.reset();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    checked_ = other.checked_;
    vouched_ = std::move(other.vouched_);
    other.db_ = nullptr;
    other.checked_ = {};
    other.vouched_.reset();
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (cache_) {
    for (auto& [sql, entry] : cache_->statements) sqlite3_finalize(entry.stmt);
    cache_->statements.clear();
  }
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

namespace {

// The connection's last result code. A write the file system refused for
// want of space reaches SQLite as an I/O error (the WAL or its index could
// not grow): that is a full disk.
int last_condition(sqlite3* db) {
  // Extended codes carry the primary code in their low byte: SQLITE_IOERR_WRITE is 778, and 778 &
  // 0xFF is 10, SQLITE_IOERR.
  const int code = sqlite3_extended_errcode(db);
  if ((code & 0xFF) == SQLITE_IOERR && sqlite3_system_errno(db) == ENOSPC) return SQLITE_FULL;
  return code;
}

// Once set it stays set until the process ends; nothing clears it.
std::atomic<bool> g_damage_met{false};

}  // namespace

bool sqlite_damage_met() { return g_damage_met.load(); }

UserError sqlite_code_error(int code, const char* text) {
  const char* sentence = nullptr;
  switch (code & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      g_damage_met = true;
      return UserError(text ? text : sqlite3_errstr(code));
    case SQLITE_FULL:
      sentence = "磁盘空间已满，资料库无法写入，请清理磁盘空间后重试";
      break;
    case SQLITE_READONLY:
      sentence = "资料库文件只能读取、无法写入，请检查资料库文件夹的写入权限";
      break;
    case SQLITE_IOERR:
      sentence = "读写资料库文件时磁盘出错，请检查磁盘或存储设备";
      break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      sentence = "资料库正被另一个程序写入，请稍后重试";
      break;
    default:
      return UserError(text ? text : sqlite3_errstr(code));
  }
  return UserError(sentence, {text ? text : sqlite3_errstr(code)});
}

UserError sqlite_error(sqlite3* db) {
  if (!db) return UserError("SQLite 连接不可用");
  return sqlite_code_error(last_condition(db), sqlite3_errmsg(db));
}

UserError sqlite_error(const Connection& conn) { return sqlite_error(conn.get()); }

UserError no_row_error() { return UserError("所需的记录已不存在"); }

// Only the last byte decides. The cast to unsigned char keeps the high bytes of UTF-8 Chinese text
// inside the range isalnum accepts.
UserError missing_error(const std::string& thing) {
  // "素材 12 不存在", "PDF 文档不存在": a space only after a number or a Latin word.
  const bool latin_end = !thing.empty() && std::isalnum(static_cast<unsigned char>(thing.back()));
  return UserError(thing + (latin_end ? " 不存在" : "不存在"));
}

Result<Connection> open_database(const std::string& path, int flags, int busy_timeout_ms) {
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  Connection conn(handle);  // closes the handle on every failure below
  if (rc != SQLITE_OK) {
    if (!handle) return sqlite_code_error(rc, sqlite3_errstr(rc));
    return sqlite_error(handle);
  }
  sqlite3_extended_result_codes(handle, 1);
  if (sqlite3_busy_timeout(handle, busy_timeout_ms) != SQLITE_OK) return sqlite_error(handle);
  int enabled = 0;
  if (sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled) != SQLITE_OK || !enabled)
    return UserError("无法启用外键约束");
  return conn;
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

Status exec_batch(Connection& conn, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(conn.get(), sql, nullptr, nullptr, &err) == SQLITE_OK) return {};
  UserError e = sqlite_code_error(last_condition(conn.get()), err ? err : sqlite3_errmsg(conn.get()));
  sqlite3_free(err);
  return e;
}

bool in_transaction(const Connection& conn) { return sqlite3_get_autocommit(conn.get()) == 0; }

Stmt::Stmt(Stmt&& other) noexcept
    : stmt_(other.stmt_),
      db_(other.db_),
      in_use_(other.in_use_),
      bind_failed_(other.bind_failed_),
      bind_rc_(other.bind_rc_) {
  // The emptied source's destructor returns early; otherwise it would reset a statement the new
  // owner is using and mark its cache entry free.
  other.stmt_ = nullptr;
}

Stmt::~Stmt() {
  if (!stmt_) return;
  if (in_use_) {
    // A reset leaves the bindings in place, so both calls are needed before the flag lets prepare
    // hand the statement out again.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

// Keeps the first failure only, so chained binds need no checks and step reports the cause that
// came first.
static void note_bind(int rc, bool& failed, int& first_rc) {
  if (rc != SQLITE_OK && !failed) {
    failed = true;
    first_rc = rc;
  }
}

Stmt& Stmt::bind(int index, int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value), bind_failed_, bind_rc_);
  return *this;
}

Stmt& Stmt::bind(int index, double value) {
  note_bind(sqlite3_bind_double(stmt_, index, value), bind_failed_, bind_rc_);
  return *this;
}

Stmt& Stmt::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before the
  // step.
  note_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8), bind_failed_,
            bind_rc_);
  return *this;
}

Stmt& Stmt::bind_null(int index) {
  note_bind(sqlite3_bind_null(stmt_, index), bind_failed_, bind_rc_);
  return *this;
}

Stmt& Stmt::bind_json(int index, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return bind_null(index);
    case Json::value_t::boolean:
      return bind(index, static_cast<int64_t>(value.get<bool>() ? 1 : 0));
    case Json::value_t::number_integer:
      return bind(index, value.get<int64_t>());
    case Json::value_t::number_unsigned: {
      const auto u = value.get<uint64_t>();
      // SQLite integers are signed 64-bit: 9223372036854775807 still binds as an integer, while
      // 9223372036854775808 binds as a real, which can round larger values.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return bind(index, static_cast<int64_t>(u));
      return bind(index, static_cast<double>(u));
    }
    case Json::value_t::number_float:
      return bind(index, value.get<double>());
    case Json::value_t::string:
      return bind(index, value.get_ref<const std::string&>());
    default:
      return bind(index, to_compact(value));
  }
}

Result<bool> Stmt::step() {
  if (bind_failed_) return UserError(sqlite3_errstr(bind_rc_));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(db_);
}

Status Stmt::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::move(row).error();
    if (!*row) return {};
  }
}

std::string Stmt::text(int col) const { return std::string(text_view(col)); }

std::string_view Stmt::text_view(int col) const {
  // The text call comes first because it may convert the column to UTF-8, and the byte count below
  // is that of the converted text. NULL gives an empty view, so only is_null tells it from an
  // empty string.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

Result<Stmt> prepare(Connection& conn, std::string_view sql) {
  auto& statements = conn.cache().statements;
  std::string key(sql);
  auto it = statements.find(key);
  if (it != statements.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Stmt(it->second.stmt, conn.get(), &it->second.in_use);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // An SQL text already checked out gets a second statement without the persistent hint; it
  // carries a null flag, so the Stmt destructor finalizes it.
  const unsigned flags = it == statements.end() ? SQLITE_PREPARE_PERSISTENT : 0;
  if (sqlite3_prepare_v3(conn.get(), sql.data(), static_cast<int>(sql.size()), flags, &stmt, &tail) != SQLITE_OK) {
    return sqlite_error(conn);
  }
  if (!stmt) return UserError("SQL 语句为空");
  if (it != statements.end()) return Stmt(stmt, conn.get(), nullptr);
  // The pointer to the flag outlives later inserts because unordered_map does not move its
  // elements when it rehashes.
  auto& entry = statements.emplace(std::move(key), StatementCache::Entry{stmt, true}).first->second;
  return Stmt(stmt, conn.get(), &entry.in_use);
}

Result<int64_t> query_count(Connection& conn, std::string_view sql) {
  auto stmt = prepare(conn, sql);
  if (!stmt) return std::move(stmt).error();
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  return *row ? stmt->int64(0) : 0;
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(other.conn_), owns_(other.owns_), done_(other.done_) {
  other.done_ = true;
}

Transaction::~Transaction() {
  if (owns_ && !done_) rollback();
}

Status Transaction::commit() {
  if (!owns_ || done_) return {};
  auto st = exec_batch(*conn_, "COMMIT");
  if (!st) {
    // A COMMIT that fails, for instance as busy, can leave the transaction open; st already holds
    // its error before the rollback runs.
    rollback();
    return st;
  }
  done_ = true;
  return {};
}

void Transaction::rollback() {
  if (!owns_ || done_) return;
  done_ = true;
  // SQLite can roll back by itself after some errors, such as a full disk, and ROLLBACK would then
  // fail for want of a transaction.
  if (in_transaction(*conn_)) (void)exec_batch(*conn_, "ROLLBACK");
}

Result<Transaction> begin_immediate(Connection& conn) {
  // A joined transaction has owns false, so its commit, rollback and drop do nothing and the outer
  // owner decides for all the work.
  if (in_transaction(conn)) return Transaction(&conn, false);
  TOVI_TRY(exec_batch(conn, "BEGIN IMMEDIATE"));
  return Transaction(&conn, true);
}

// Takes no write lock yet, so the first write may be the one that answers busy.
Result<Transaction> begin_deferred(Connection& conn) {
  if (in_transaction(conn)) return Transaction(&conn, false);
  TOVI_TRY(exec_batch(conn, "BEGIN"));
  return Transaction(&conn, true);
}

}  // namespace tovi
