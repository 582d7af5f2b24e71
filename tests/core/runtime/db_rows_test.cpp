// Reading rows through for_each_row and query_one, and binding results with
// TOVI_ASSIGN_OR_RETURN, on a real SQLite file.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/runtime/db.h"
#include "core/runtime/json_rows.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

// Runs the row helpers against a SQLite file with three known rows, built anew in a temporary
// folder for each test. A test prepares a statement on the fixture's connection, steps it through
// for_each_row, query_one or directly, and compares the values read with the expected ones. The
// folder is declared before the connection, so the connection is destroyed first and lets go of
// the file while the folder object still exists.
struct RowsFixture : ::testing::Test {
  TempDir dir;
  Connection db;

  void SetUp() override {
    auto opened = open_database((dir / "rows.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 600);
    ASSERT_TRUE(opened.ok());
    db = std::move(*opened);
    ASSERT_TRUE(exec_batch(db,
                           "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT);"
                           "INSERT INTO t VALUES(1,'a'),(2,'b'),(3,'c');")
                    .ok());
  }
};

TEST_F(RowsFixture, ForEachRowVisitsEveryRowInOrder) {
  auto stmt = prepare(db, "SELECT id,name FROM t ORDER BY id");
  ASSERT_TRUE(stmt.ok());
  std::vector<std::string> seen;
  const Status done =
      for_each_row(*stmt, [&](Stmt& row) { seen.push_back(std::to_string(row.int64(0)) + row.text(1)); });
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"1a", "2b", "3c"}));
}

TEST_F(RowsFixture, ForEachRowStopsAtTheFirstFailureOfTheCallback) {
  auto stmt = prepare(db, "SELECT id FROM t ORDER BY id");
  ASSERT_TRUE(stmt.ok());
  std::vector<int64_t> seen;
  // This callback returns a Status instead of nothing, which lets it end the walk: id 1 answers an
  // empty Status, id 2 an error, and id 3 is never reached.
  const Status done = for_each_row(*stmt, [&](Stmt& row) -> Status {
    seen.push_back(row.int64(0));
    if (row.int64(0) == 2) return UserError("停在第二行");
    return {};
  });
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message, "停在第二行");
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
}

TEST_F(RowsFixture, ForEachRowAnswersAFailedStep) {
  // abs() of the smallest integer overflows when the row is stepped to.
  auto stmt = prepare(db, "SELECT abs(-9223372036854775807 - id) FROM t ORDER BY id");
  // Preparing succeeds because the value depends on id and is computed only when stepping. With id
  // 1 it is -9223372036854775808, whose absolute value does not fit in 64 bits.
  ASSERT_TRUE(stmt.ok());
  int rows = 0;
  const Status done = for_each_row(*stmt, [&](Stmt&) { ++rows; });
  EXPECT_FALSE(done.ok());
  // The first step already fails, so the callback must not run even once.
  EXPECT_EQ(rows, 0);
}

TEST_F(RowsFixture, QueryOneReadsTheFirstRowOrNothing) {
  struct Case {
    int64_t id;
    std::optional<std::string> name;
  };
  // Id 2 finds "b". Id 9 matches no row, which is still a success, only with an empty optional
  // inside.
  for (const Case& c : {Case{2, "b"}, Case{9, std::nullopt}}) {
    auto stmt = prepare(db, "SELECT name FROM t WHERE id=?");
    ASSERT_TRUE(stmt.ok());
    stmt->bind(1, c.id);
    auto name = query_one(*stmt, [](Stmt& row) { return row.text(0); });
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(*name, c.name) << c.id;
  }
}

// Reads the name of `id` through the macro; the caller sees each failure.
Result<std::string> name_of(Connection& db, const char* sql, int64_t id) {
  // A failed prepare returns from here, before anything is bound.
  TOVI_ASSIGN_OR_RETURN(auto stmt, prepare(db, sql));
  stmt.bind(1, id);
  // The macro unwraps only the Result, so `name` is still an optional and must be tested before it
  // is dereferenced.
  TOVI_ASSIGN_OR_RETURN(auto name, query_one(stmt, [](Stmt& row) { return row.text(0); }));
  if (!name) return no_row_error();
  return *name;
}

// A column written through its value taken once is the text the column's
// own road writes, and the compact text of the value the row query gives.
TEST_F(RowsFixture, AColumnsValueIsWrittenAsTheColumnAndAsItsDocument) {
  struct Case {
    const char* expression;
    const char* written;
  };
  const Case cases[] = {
      {"0", "0"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"9.5", "9.5"},
      {"-0.1", "-0.1"},
      {"1e999", "null"},  // infinity has no JSON number
      {"NULL", "null"},
      {"x'00ff'", "null"},
      {"''", R"("")"},
      {"'Midjourney'", R"("Midjourney")"},
      {"'成片'", R"("成片")"},
      {"'a\"b' || char(10) || char(1)", R"("a\"b\n\u0001")"},
      // Not UTF-8: the byte replaced as the document replaces it.
      {"CAST(x'c328' AS TEXT)", "\"\xEF\xBF\xBD(\""},
  };
  for (const Case& c : cases) {
    // The expression is pasted into the SQL, not bound, so SQLite itself gives the value its type:
    // integer, real, text, blob or null.
    auto stmt = prepare(db, std::string("SELECT ") + c.expression);
    ASSERT_TRUE(stmt.ok()) << c.expression;
    auto row = stmt->step();
    ASSERT_TRUE(row.ok() && *row) << c.expression;
    std::string by_value, by_column;
    // All three writers read the same current row, so the statement must not be stepped again
    // between them.
    append_value_json(by_value, sqlite3_column_value(stmt->get(), 0));
    append_column_json(by_column, *stmt, 0);
    EXPECT_EQ(by_value, c.written) << c.expression;
    EXPECT_EQ(by_column, c.written) << c.expression;
    EXPECT_EQ(to_compact(column_json(*stmt, 0)), c.written) << c.expression;
  }
}

TEST_F(RowsFixture, AssignOrReturnBindsTheValueOrReturnsTheError) {
  auto found = name_of(db, "SELECT name FROM t WHERE id=?", 3);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, "c");

  auto missing = name_of(db, "SELECT name FROM t WHERE id=?", 7);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, no_row_error().message);

  // The missing table makes prepare fail, so this goes through the first macro, while id 7 above
  // went through the empty optional.
  const char* bad = "SELECT name FROM no_such_table WHERE id=?";
  auto bad_sql = name_of(db, bad, 1);
  ASSERT_FALSE(bad_sql.ok());
  auto direct = prepare(db, bad);
  ASSERT_FALSE(direct.ok());
  // Preparing the same text directly gives the reference error; the macro must hand it on with
  // nothing lost or added.
  EXPECT_EQ(bad_sql.error().joined(), direct.error().joined());
}

}  // namespace
}  // namespace tovi::test
