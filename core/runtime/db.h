// A thin layer over the SQLite C interface: an owning connection with a
// prepared-statement cache, a scoped statement that resets itself, batch
// execution, and the one way to begin an immediate transaction (joining one
// that is already open). Every connection enforces foreign keys.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// SQLite 3.43 brought FTS5 contentless_delete, which the schema needs.
inline constexpr int kMinSqliteVersion = 3043000;
Status check_sqlite_version();

// Prepared statements of one connection, keyed by their SQL text. A
// statement checked out twice at once would be shared, so the second
// checkout gets a private statement instead.
struct StatementCache {
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  std::unordered_map<std::string, Entry> statements;
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* handle);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  StatementCache& cache() { return *cache_; }

  // The file as this connection last found it sound: its own changes, the
  // data version (others' commits) and the schema version at that moment.
  // A start-up asks for the integrity check at several gates; while these
  // stay the same, the file is the one already checked.
  struct Checked {
    int64_t changes = -1;
    int64_t data_version = -1;
    int64_t schema_version = -1;
    bool operator==(const Checked&) const = default;
  };
  Checked& checked() { return checked_; }

  // What the start-up found sound on this connection, by its own check or
  // by the record of an earlier one: the data version then (moved since
  // only by another connection's commit) and library.db and its log as they
  // were (check_record.h). None on every other connection.
  struct Vouched {
    int64_t data_version = -1;
    Json files;
  };
  std::optional<Vouched>& vouched() { return vouched_; }

 private:
  void close();
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
  Checked checked_;
  std::optional<Vouched> vouched_;
};

// Opens with the given SQLITE_OPEN_* flags (no mutex flag added unless given),
// switches foreign keys on and sets the busy timeout.
Result<Connection> open_database(const std::string& path, int flags, int busy_timeout_ms);

// The one place where SQLite's answers become errors a user reads. The
// conditions a user can act on (a full disk, a read-only file, a failing
// disk, another program writing the library) are Chinese sentences with
// SQLite's own text as their cause; every other answer keeps SQLite's words.
UserError sqlite_code_error(int code, const char* text);
// The error of the connection's last failed call.
UserError sqlite_error(sqlite3* db);

// Whether this process has met a file SQLite called corrupt or no database
// (SQLITE_CORRUPT, SQLITE_NOTADB) on any connection.
bool sqlite_damage_met();
UserError sqlite_error(const Connection& conn);
// The error of a query that must find a row and found none, where nothing
// a user could name is missing (a row this code wrote an instant before).
UserError no_row_error();
// "<thing>不存在": a row the user asked for by its id or name is not there,
// said as the thing that is missing ("素材 12", "来源 3").
UserError missing_error(const std::string& thing);

// Runs a batch of statements (no results read).
Status exec_batch(Connection& conn, const char* sql);
inline Status exec_batch(Connection& conn, const std::string& sql) { return exec_batch(conn, sql.c_str()); }

// A name as an SQL identifier in double quotes, inner quotes doubled: for
// names that come from another database file, never spliced bare.
std::string quote_identifier(std::string_view name);

bool in_transaction(const Connection& conn);

// A statement checked out of the connection's cache; reset and unbound
// when it goes out of scope, so the next user finds it clean.
class Stmt {
 public:
  // `in_use` is the cache entry's flag, or null for a private statement.
  Stmt(sqlite3_stmt* stmt, sqlite3* db, bool* in_use) : stmt_(stmt), db_(db), in_use_(in_use) {}
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  sqlite3_stmt* get() const { return stmt_; }
  int param_count() const { return sqlite3_bind_parameter_count(stmt_); }

  Stmt& bind(int index, int64_t value);
  Stmt& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Stmt& bind(int index, double value);
  Stmt& bind(int index, std::string_view text);
  Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Stmt& bind_null(int index);
  // Binds a JSON value by its type (null, boolean as 0/1, integer, real,
  // text; arrays and objects as their compact JSON text).
  Stmt& bind_json(int index, const Json& value);

  // True when a row is ready, false when done; a failure is SQLite's error.
  Result<bool> step();
  // Steps to completion; a statement that yields a row is stepped past it.
  Status run();

  int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  double real(int col) const { return sqlite3_column_double(stmt_, col); }
  std::string text(int col) const;
  // The text without a copy, valid until the statement steps or resets.
  std::string_view text_view(int col) const;
  bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  int columns() const { return sqlite3_column_count(stmt_); }

 private:
  sqlite3_stmt* stmt_;
  sqlite3* db_;
  bool* in_use_;
  bool bind_failed_ = false;
  int bind_rc_ = SQLITE_OK;
};

// A statement from the cache, keyed by its SQL text.
Result<Stmt> prepare(Connection& conn, std::string_view sql);

// One integer from a query (the first column of the first row), or 0 without a row.
Result<int64_t> query_count(Connection& conn, std::string_view sql);

// Steps `stmt` through every row it yields and calls `on_row(stmt)` for
// each, in order. Stops at the first failed step, or at the first failure
// `on_row` answers when it answers a Status.
template <class OnRow>
Status for_each_row(Stmt& stmt, OnRow&& on_row) {
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::move(row).error();
    if (!*row) return {};
    if constexpr (std::is_void_v<std::invoke_result_t<OnRow&, Stmt&>>) {
      on_row(stmt);
    } else {
      TOVI_TRY(on_row(stmt));
    }
  }
}

// Steps `stmt` once: what `read(stmt)` makes of the first row, or nullopt
// when the query yields none.
template <class Read>
Result<std::optional<std::invoke_result_t<Read&, Stmt&>>> query_one(Stmt& stmt, Read&& read) {
  using Value = std::invoke_result_t<Read&, Stmt&>;
  auto row = stmt.step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<Value>();
  return std::optional<Value>(read(stmt));
}

// An immediate transaction, or a join of the one already open on the
// connection. Only the owner commits or rolls back; dropping an uncommitted
// owner rolls back.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  bool owns() const { return owns_; }
  Status commit();
  void rollback();

 private:
  friend Result<Transaction> begin_immediate(Connection& conn);
  friend Result<Transaction> begin_deferred(Connection& conn);
  Transaction(Connection* conn, bool owns) : conn_(conn), owns_(owns) {}
  Connection* conn_;
  bool owns_;
  bool done_ = false;
};

Result<Transaction> begin_immediate(Connection& conn);
// A plain BEGIN, for the few writes that are meant to be deferred.
Result<Transaction> begin_deferred(Connection& conn);

}  // namespace tovi
