// Fixtures for the library.db schema tests: opening a real database file,
// building a library as an older version left it, and reading back its
// schema and rows so that tests can compare before and after.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/runtime/db.h"
#include "core/runtime/migrations.h"
#include "core/runtime/schema.h"

namespace tovi::test {

inline Connection open_library_db(const std::filesystem::path& path) {
  auto conn = open_database(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 20000);
  EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().joined());
  return std::move(conn).value();
}

inline void exec_ok(Connection& conn, const std::string& sql) {
  auto st = exec_batch(conn, sql.c_str());
  ASSERT_TRUE(st.ok()) << sql << "\n" << st.error().joined();
}

inline int64_t int_of(Connection& conn, const std::string& sql) {
  auto v = query_count(conn, sql);
  EXPECT_TRUE(v.ok()) << sql << "\n" << (v.ok() ? "" : v.error().joined());
  return v.ok() ? *v : -99999;
}

// The rows of a query, each as its columns' texts joined by "|" (NULL as "∅").
inline std::vector<std::string> rows_of(Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = prepare(conn, sql);
  EXPECT_TRUE(stmt.ok()) << sql << "\n" << (stmt.ok() ? "" : stmt.error().joined());
  if (!stmt) return out;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row.ok()) << sql;
    if (!row || !*row) break;
    std::string line;
    for (int c = 0; c < stmt->columns(); ++c) {
      if (c) line += "|";
      line += stmt->is_null(c) ? "∅" : stmt->text(c);
    }
    out.push_back(line);
  }
  return out;
}

// A library exactly as version `version` left it: the base batch, then the
// scripts up to that version, each followed by its user_version.
inline void build_library_at(Connection& conn, int version) {
  exec_ok(conn, library_base_schema_sql());
  for (const auto& m : library_migrations()) {
    if (m.version > version) break;
    exec_ok(conn, m.script);
    exec_ok(conn, "PRAGMA user_version = " + std::to_string(m.version) + ";");
  }
}

// Every schema object and every row of every ordinary table, in a stable
// order, for "nothing changed" comparisons.
inline std::vector<std::string> dump_library(Connection& conn) {
  std::vector<std::string> out =
      rows_of(conn, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name");
  out.push_back("user_version=" + std::to_string(int_of(conn, "PRAGMA user_version")));
  const auto tables = rows_of(conn,
                              "SELECT name FROM sqlite_schema WHERE type='table' "
                              "AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY name");
  for (const auto& table : tables) {
    out.push_back("table " + table);
    // Sorted here: the full-text shadow tables have no rowid to order by.
    auto rows = rows_of(conn, "SELECT * FROM \"" + table + "\"");
    std::sort(rows.begin(), rows.end());
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

inline std::vector<std::string> column_names(Connection& conn, const std::string& table) {
  return rows_of(conn, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

}  // namespace tovi::test
