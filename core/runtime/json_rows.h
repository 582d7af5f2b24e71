// Statements with JSON values bound as parameters and rows answered as JSON
// objects: the generic query helpers of the methods that hand SQL rows to
// the page as they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/runtime/app_state.h"

namespace tovi {

// A statement from the cache with JSON values bound as its parameters, in
// order; a count of values other than the statement's is refused.
Result<Stmt> bound_statement(AppState& state, const std::string& sql, const JsonArgs& params);
// Runs a statement without results with JSON values bound as parameters;
// answers the number of changed rows.
Result<int64_t> execute_json(AppState& state, const std::string& sql, const JsonArgs& params);
// Runs a query with JSON values bound; each row becomes an object keyed by column name.
Result<std::vector<Json>> query_json_rows(AppState& state, const std::string& sql, const JsonArgs& params);
// The integer elements of `ids` (a JSON array; anything else holds none)
// that name no row of `table` by its `id`, in their order, each once.
Result<std::vector<int64_t>> absent_ids(AppState& state, const std::string& table, const Json& ids);
// "素材 7 不存在", "素材 7、8 不存在".
UserError absent_error(const std::string& thing, const std::vector<int64_t>& ids);
// One such sentence per id, for the `errors` of an answer that did the rest.
Json absent_sentences(const std::string& thing, const std::vector<int64_t>& ids);

// One column of the current row as the row query gives it: integers and
// reals as numbers, text as a string, NULL and blobs as null.
Json column_json(const Stmt& stmt, int col);
// The same value appended as the compact JSON text to_compact gives it,
// without building a value.
void append_column_json(std::string& out, const Stmt& stmt, int col);
// The same for a column's value taken once (sqlite3_column_value): its own
// calls neither find the column again nor enter the connection's mutex, so
// only a thread that alone uses the connection while the row lasts (its
// mutex held, or a connection without one) reads a row this way.
void append_value_json(std::string& out, sqlite3_value* value);

}  // namespace tovi
