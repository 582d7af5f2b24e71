// Shared pieces of the diagnostics tests: one-shot `tovi-core --diagnostics`
// runs at a chosen clock, and direct reads of the diagnostics.db they write.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/db.h"
#include "shared/json.h"
#include "tests/support/test_support.h"

namespace tovi::test {

// A fixed moment well after the epoch, so that "14 days ago" stays positive.
inline constexpr int64_t kT0 = 1800000000000;
inline constexpr int64_t kDayMs = 86400000;

// `tovi-core --diagnostics <op> -` with `args` on standard input, at the
// clock `now` (none: the real clock), for the data folder `data` (its
// diagnostics folder is data/.diagnostics).
inline ProcessResult diag_run(const std::filesystem::path& data, const std::string& op, const std::string& args = "[]",
                              std::optional<int64_t> now = std::nullopt, EnvChanges env = {}) {
  if (now) env["TOVI_TEST_NOW_MS"] = std::to_string(*now);
  return run_core(data, {"--diagnostics", op, "-"}, args, env);
}

// The answer of a run that must succeed.
inline Json diag_ok(const std::filesystem::path& data, const std::string& op, const std::string& args = "[]",
                    std::optional<int64_t> now = std::nullopt, EnvChanges env = {}) {
  ProcessResult r = diag_run(data, op, args, now, env);
  EXPECT_EQ(r.exit_code, 0) << op << " " << args << ": " << r.err;
  if (r.exit_code != 0 || r.out.empty() || r.out.back() != '\n') return Json("<failed>");
  return Json::parse(r.out);
}

// The first line of standard error of a run that must fail.
inline std::string diag_error(const std::filesystem::path& data, const std::string& op, const std::string& args = "[]",
                              std::optional<int64_t> now = std::nullopt, EnvChanges env = {}) {
  ProcessResult r = diag_run(data, op, args, now, env);
  EXPECT_EQ(r.exit_code, 1) << op << " " << args << ": " << r.out;
  const std::string first = r.err.substr(0, r.err.find('\n'));
  return first.rfind("Error: ", 0) == 0 ? first.substr(7) : first;
}

inline std::filesystem::path diag_db_path(const std::filesystem::path& data) {
  return data / ".diagnostics" / "diagnostics.db";
}

// A plain connection to the file, outside the program under test.
inline Connection diag_db(const std::filesystem::path& data) {
  auto conn = open_database(diag_db_path(data).string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 5000);
  EXPECT_TRUE(conn.ok()) << (conn ? "" : conn.error().message);
  return conn ? std::move(conn).value() : Connection();
}

struct EventRow {
  int64_t first_seen;
  int64_t last_seen;
  std::string component;
  std::string code;
  int64_t occurrences;
  bool operator==(const EventRow&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const EventRow& e) {
  return os << "{" << e.first_seen << "," << e.last_seen << "," << e.component << "," << e.code << "," << e.occurrences
            << "}";
}

// Every event row in id order.
inline std::vector<EventRow> event_rows(const std::filesystem::path& data) {
  Connection conn = diag_db(data);
  std::vector<EventRow> rows;
  auto stmt = prepare(conn, "SELECT first_seen,last_seen,component,code,occurrences FROM events ORDER BY id");
  EXPECT_TRUE(stmt.ok());
  if (!stmt) return rows;
  while (stmt->step().value()) {
    rows.push_back({stmt->int64(0), stmt->int64(1), stmt->text(2), stmt->text(3), stmt->int64(4)});
  }
  return rows;
}

inline int64_t diag_int(const std::filesystem::path& data, const std::string& sql) {
  Connection conn = diag_db(data);
  auto value = query_count(conn, sql);
  EXPECT_TRUE(value.ok()) << sql << ": " << (value ? "" : value.error().message);
  return value ? *value : -1;
}

// The codes of the report's events, newest first, as a preview lists them.
inline std::vector<std::string> preview_codes(const Json& preview) {
  std::vector<std::string> codes;
  for (const auto& e : preview["report"]["events"]) codes.push_back(e["code"].get<std::string>());
  return codes;
}

}  // namespace tovi::test
