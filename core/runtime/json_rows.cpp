/*
 * Runs SQL whose parameters arrive as JSON values and turns the result into JSON. execute_json and
 * query_json_rows both start at bound_statement and then step the statement, the first for a
 * change count, the second for row objects. Column values become JSON either as values through
 * column_json or directly as text through the two append functions, which follow the same type
 * rules. The absent functions look up ids and word the answer for those not found.
 */
#include "core/runtime/json_rows.h"

#include <charconv>
#include <cmath>
#include <unordered_set>

namespace tovi {

Result<Stmt> bound_statement(AppState& state, const std::string& sql, const JsonArgs& params) {
  auto stmt = prepare(state.db, sql);
  if (!stmt) return stmt;
  // Checked before anything is bound: SQLite reads a parameter that was never bound as NULL, so a
  // short list would run and quietly match the wrong rows.
  if (stmt->param_count() != static_cast<int>(params.size())) {
    return UserError("SQL 参数数量不匹配：需要 " + std::to_string(stmt->param_count()) + " 个，提供了 " +
                     std::to_string(params.size()) + " 个");
  }
  // SQLite numbers parameters from 1, so params[0] goes to position 1.
  for (size_t i = 0; i < params.size(); ++i) stmt->bind_json(static_cast<int>(i + 1), params[i]);
  return stmt;
}

Json column_json(const Stmt& stmt, int col) {
  switch (sqlite3_column_type(stmt.get(), col)) {
    case SQLITE_INTEGER:
      return stmt.int64(col);
    case SQLITE_FLOAT: {
      const double v = stmt.real(col);
      // JSON has no infinity or NaN, so a real such as 9e999, which SQLite holds as infinity,
      // becomes null.
      return std::isfinite(v) ? Json(v) : Json();
    }
    case SQLITE_TEXT:
      return to_valid_utf8(stmt.text(col));
    default:  // NULL and BLOB
      return nullptr;
  }
}

void append_column_json(std::string& out, const Stmt& stmt, int col) {
  switch (sqlite3_column_type(stmt.get(), col)) {
    case SQLITE_INTEGER: {
      // The longest int64, -9223372036854775808, takes 20 characters, so to_chars cannot run out
      // of room. It writes no terminating zero, hence the append by length.
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, stmt.int64(col)).ptr;
      out.append(digits, static_cast<size_t>(end - digits));
      return;
    }
    case SQLITE_FLOAT:
      // Rare in rows; the library's own printer keeps the digits the same.
      out += to_compact(column_json(stmt, col));
      return;
    case SQLITE_TEXT:
      append_json_string(out, stmt.text_view(col));
      return;
    default:
      out += "null";
  }
}

void append_value_json(std::string& out, sqlite3_value* value) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER: {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, sqlite3_value_int64(value)).ptr;
      // By length: appending a range of iterators takes the string's
      // general replace, a third of this function's time on a long list.
      out.append(digits, static_cast<size_t>(end - digits));
      return;
    }
    case SQLITE_FLOAT: {
      const double v = sqlite3_value_double(value);
      out += std::isfinite(v) ? to_compact(Json(v)) : "null";
      return;
    }
    case SQLITE_TEXT: {
      // The text first, then its length, as SQLite asks.
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
      // SQLite can answer null for the text when memory runs out; an empty view then stands in for
      // it.
      append_json_string(
          out, text ? std::string_view(text, static_cast<size_t>(sqlite3_value_bytes(value))) : std::string_view());
      return;
    }
    default:
      out += "null";
  }
}

Result<int64_t> execute_json(AppState& state, const std::string& sql, const JsonArgs& params) {
  auto stmt = bound_statement(state, sql, params);
  if (!stmt) return std::move(stmt).error();
  // One step carries a statement without result rows through to its end.
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (*row) return UserError("语句返回了结果行，应使用查询");
  // Rows changed by triggers or foreign key actions are not part of this count.
  return static_cast<int64_t>(sqlite3_changes64(state.db.get()));
}

Result<std::vector<Json>> query_json_rows(AppState& state, const std::string& sql, const JsonArgs& params) {
  auto stmt = bound_statement(state, sql, params);
  if (!stmt) return std::move(stmt).error();
  std::vector<std::string> names;
  for (int c = 0; c < stmt->columns(); ++c) names.push_back(to_valid_utf8(sqlite3_column_name(stmt->get(), c)));
  std::vector<Json> rows;
  for (;;) {
    auto more = stmt->step();
    // A failure midway drops the rows gathered so far; the caller gets the error alone.
    if (!more) return std::move(more).error();
    if (!*more) break;
    Json row = Json::object();
    // Columns of the same name share one key and the last wins: SELECT 1 AS n, 2 AS n gives n the
    // value 2.
    for (int c = 0; c < stmt->columns(); ++c) row[names[c]] = column_json(*stmt, c);
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<int64_t>> absent_ids(AppState& state, const std::string& table, const Json& ids) {
  // A table name cannot be a bound parameter, so it is quoted into the text.
  const std::string sql = "SELECT 1 FROM " + quote_identifier(table) + " WHERE id=?";
  std::vector<int64_t> absent;
  std::unordered_set<int64_t> seen;
  for (int64_t id : id_list(ids)) {
    // With only 9 in the table, ids 7, 9, 7, 8 give 7, 8: the second 7 is skipped before any
    // query.
    if (!seen.insert(id).second) continue;
    // The statement comes back from the connection's cache, reset.
    auto stmt = prepare(state.db, sql);
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) absent.push_back(id);
  }
  return absent;
}

UserError absent_error(const std::string& thing, const std::vector<int64_t>& ids) {
  std::string named;
  for (int64_t id : ids) named += (named.empty() ? "" : "、") + std::to_string(id);
  return missing_error(thing + " " + named);
}

Json absent_sentences(const std::string& thing, const std::vector<int64_t>& ids) {
  Json sentences = Json::array();
  for (int64_t id : ids) sentences.push_back(missing_error(thing + " " + std::to_string(id)).message);
  return sentences;
}

}  // namespace tovi
