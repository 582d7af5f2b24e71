// Statements with JSON values bound as parameters and rows answered as JSON
// objects: the generic query helpers of the methods that hand SQL rows to
// the page as they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/runtime/app_state.h"

namespace tovi {

// Runs a statement without results with JSON values bound as parameters;
// answers the number of changed rows.
Result<int64_t> execute_json(AppState& state, const std::string& sql, const JsonArgs& params);
// Runs a query with JSON values bound; each row becomes an object keyed by column name.
Result<std::vector<Json>> query_json_rows(AppState& state, const std::string& sql, const JsonArgs& params);
// One column of the current row as the row query gives it: integers and
// reals as numbers, text as a string, NULL and blobs as null.
Json column_json(const Stmt& stmt, int col);
// The same value appended as the compact JSON text to_compact gives it,
// without building a value.
void append_column_json(std::string& out, const Stmt& stmt, int col);

}  // namespace tovi
