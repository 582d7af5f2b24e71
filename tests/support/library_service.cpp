/*
 * Drives a running core process with one line of JSON for each request and one for its reply, and
 * reads or changes its database through a separate connection. The constructor makes a first call
 * before it connects; result() and error() build on call(), and count() on rows(). A failed
 * expectation marks the test as failed without ending it there.
 */
#include "tests/support/library_service.h"

#include <gtest/gtest.h>

#include "core/runtime/json_rows.h"

namespace tovi::test {

LibraryService::LibraryService(const std::filesystem::path& data, EnvChanges env, const std::string& exe)
    : data_dir(data), core(data, std::move(env), {}, exe) {
  // The first answer means start-up is done and library.db exists.
  EXPECT_TRUE(call("version", Json::array()).contains("result"));
  // Without SQLITE_OPEN_CREATE a missing library.db is an error instead of a new, empty database.
  auto conn = open_database((data / "library.db").string(), SQLITE_OPEN_READWRITE, 20000);
  EXPECT_TRUE(conn.ok());
  if (conn) state = AppState{data, data / "resources", std::move(conn).value()};
}

Json LibraryService::call(const std::string& method, const Json& args, int timeout_ms) {
  const int id = next_id++;
  core.send_line(to_compact(Json{{"id", id}, {"method", method}, {"args", args}}));
  const std::string line = core.read_line(timeout_ms);
  auto reply = parse_json(line);
  EXPECT_TRUE(reply.ok()) << method << ": " << line;
  return reply ? *reply : Json();
}

Json LibraryService::result(const std::string& method, const Json& args) {
  const Json reply = call(method, args);
  EXPECT_TRUE(reply.contains("result")) << method << " " << to_compact(args) << ": " << to_compact(reply);
  return reply.value("result", Json());
}

std::string LibraryService::error(const std::string& method, const Json& args) {
  const Json reply = call(method, args);
  EXPECT_TRUE(reply.contains("error")) << method << ": " << to_compact(reply);
  return reply.value("error", std::string());
}

std::vector<Json> LibraryService::rows(const std::string& sql, const JsonArgs& params) {
  auto r = query_json_rows(state, sql, params);
  EXPECT_TRUE(r.ok()) << sql << ": " << (r ? "" : r.error().joined());
  return r ? *r : std::vector<Json>();
}

// Returns -1 for a failed query or one without rows, which no real count can equal. The value
// comes from the first key of the first row, so the query should select a single integer column.
int64_t LibraryService::count(const std::string& sql, const JsonArgs& params) {
  const auto r = rows(sql, params);
  if (r.empty() || !r[0].is_object() || r[0].empty()) return -1;
  return r[0].begin()->get<int64_t>();
}

void LibraryService::exec(const std::string& sql, const JsonArgs& params) {
  auto r = execute_json(state, sql, params);
  EXPECT_TRUE(r.ok()) << sql << ": " << (r ? "" : r.error().joined());
}

}  // namespace tovi::test
