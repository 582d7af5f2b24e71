// The method table join, the router's own names, and the JSON-bound query
// helpers on a real library.
#include "core/service/router.h"
#include "core/runtime/json_rows.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

// Each row becomes a JSON object keyed by column name, so the order of columns in the SELECT is
// lost and the compact text lists keys alphabetically.
TEST(Router, QueryRowsKeysColumnsAndConvertsValues) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  // Both columns are called a, so they share one key and the later value wins: 1 is overwritten by
  // 2 and a single entry remains.
  auto same_name = query_json_rows(state, "SELECT 1 AS a, 2 AS a", {});
  ASSERT_TRUE(same_name.ok());
  EXPECT_EQ(Json(*same_name), Json::parse(R"([{"a":2}])"));

  // Values with no JSON form turn into null: the blob, and 1e999, which overflows a double to
  // infinity. The text bytes ff 41 are not valid UTF-8, so ff is replaced by U+FFFD while 41
  // survives as "A".
  auto values = query_json_rows(
      state, "SELECT NULL AS n, 7 AS i, 1.5 AS r, 'x' AS t, x'00ff' AS b, 1e999 AS inf, CAST(x'ff41' AS TEXT) AS bad",
      {});
  ASSERT_TRUE(values.ok());
  EXPECT_EQ(to_compact(Json(*values)), R"([{"b":null,"bad":"�A","i":7,"inf":null,"n":null,"r":1.5,"t":"x"}])");
}

TEST(Router, JsonValuesBindByType) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  // The column has no declared type, so SQLite applies no affinity and typeof(v) reports the type
  // that was really bound.
  ASSERT_TRUE(exec_batch(state.db, "CREATE TABLE bound(v)").ok());
  // The two large numbers sit at the edges of SQLite's signed 64-bit integer. The lowest one still
  // fits and stays an integer; 18446744073709551615 is 2^64-1, too big, and is stored as a real,
  // losing its exact digits. Booleans become 1 and 0, arrays and objects their compact JSON text.
  const JsonArgs values = Json::parse(
      R"([null, true, false, 42, -9223372036854775808, 18446744073709551615, 2.5, "text", [1,"a"], {"x":1}])");
  for (const auto& v : values) {
    auto changed = execute_json(state, "INSERT INTO bound(v) VALUES(?)", {v});
    ASSERT_TRUE(changed.ok()) << changed.error().joined();
    EXPECT_EQ(*changed, 1);
  }
  // Rowid order is insertion order here, which lines the rows up with the input array.
  auto rows = query_json_rows(state, "SELECT typeof(v) AS t, v FROM bound ORDER BY rowid", {});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(to_compact(Json(*rows)),
            R"([{"t":"null","v":null},{"t":"integer","v":1},{"t":"integer","v":0},{"t":"integer","v":42},)"
            R"({"t":"integer","v":-9223372036854775808},{"t":"real","v":1.8446744073709552e+19},)"
            R"({"t":"real","v":2.5},{"t":"text","v":"text"},{"t":"text","v":"[1,\"a\"]"},)"
            R"({"t":"text","v":"{\"x\":1}"}])");
}

TEST(Router, ParameterCountMustMatchAndNothingRuns) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  ASSERT_TRUE(exec_batch(state.db, "CREATE TABLE t(a,b,c)").ok());
  // SQLite itself treats an unbound placeholder as NULL, so without a count check this would store
  // (1, 2, NULL). The row count below shows that the refused insert wrote nothing.
  EXPECT_FALSE(execute_json(state, "INSERT INTO t VALUES(?,?,?)", {1, 2}).ok());
  EXPECT_FALSE(query_json_rows(state, "SELECT ?", {}).ok());
  EXPECT_EQ(query_count(state.db, "SELECT count(*) FROM t").value(), 0);
  // A statement meant for results is refused by execute_json.
  EXPECT_FALSE(execute_json(state, "SELECT 1", {}).ok());
  EXPECT_FALSE(query_json_rows(state, "SELECT * FROM no_such_table", {}).ok());
}

TEST(Router, TableAnswersEveryName) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  struct Case {
    std::string method;
    bool ok;
    std::string text;
  };
  // Successful answers are compared as compact JSON, so a string keeps its quotes, while errors
  // are compared as plain text. Lookup is case-sensitive: "Version" is unknown although "version"
  // answers.
  const Case cases[] = {
      {"version", true, R"("1.0.58")"},
      {"systemPermissions", true, R"({"platform":"linux","supported":false})"},
      {"modelServiceWork", false, "此方法仅供后台进程使用"},
      {"visualAiWorker", false, "此方法仅供后台进程使用"},
      {"", false, "当前原生版本未提供该操作："},
      {"Version", false, "当前原生版本未提供该操作：Version"},
  };
  for (const auto& c : cases) {
    Result<Json> outcome = dispatch_command(state, c.method, {});
    EXPECT_EQ(outcome.ok(), c.ok) << c.method;
    EXPECT_EQ(c.ok ? to_compact(outcome.value()) : outcome.error().joined(), c.text) << c.method;
  }
}

Result<Json> answer_one(AppState&, const MethodRow&, const JsonArgs&) { return Json(1); }

TEST(Router, JoiningRefusesANameClaimedTwice) {
  constexpr MethodRow first[] = {{.name = "alpha", .run = answer_one}, {.name = "beta", .run = answer_one}};
  // This beta differs from the one in first by its read_only flag, yet still clashes, because the
  // name alone decides.
  constexpr MethodRow second[] = {{.name = "gamma", .run = answer_one},
                                  {.name = "beta", .run = answer_one, .read_only = true}};
  constexpr MethodRow twice[] = {{.name = "delta", .run = answer_one}, {.name = "delta", .run = answer_one}};
  constexpr MethodRow no_handler[] = {{.name = "epsilon"}};
  // Keep this an aggregate: brace initialisation then keeps the arrays behind each
  // initializer_list alive as long as the table. A constructor taking the list would leave parts
  // dangling.
  struct Case {
    std::initializer_list<MethodRows> parts;
    std::string error;
  };
  const Case refused[] = {
      {{first, second}, "方法名重复：beta"},
      {{twice}, "方法名重复：delta"},
      {{first, no_handler}, "方法缺少处理函数：epsilon"},
  };
  for (const auto& c : refused) {
    auto joined = join_method_rows(c.parts);
    ASSERT_FALSE(joined.ok()) << c.error;
    EXPECT_EQ(joined.error().joined(), c.error);
  }

  // Taking just the first row of second leaves out its beta, so the same tables now join without a
  // clash.
  auto joined = join_method_rows({first, MethodRows(second).first(1)});
  ASSERT_TRUE(joined.ok()) << joined.error().joined();
  std::vector<std::string> names;
  for (const auto& row : *joined) names.emplace_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma"}));

  // The core's own subsystems never clash.
  auto core = core_method_rows();
  EXPECT_TRUE(core.ok()) << core.error().joined();
}

TEST(Router, OpenStateNeverCreatesTheLibrary) {
  TempDir dir;
  setenv("TOVI_DATA_DIR", dir.path().c_str(), 1);
  setenv("TOVI_RESOURCES", dir.path().c_str(), 1);
  // The data directory is still empty, so both ways of opening must fail, and neither may leave a
  // new database file behind.
  EXPECT_FALSE(open_state_rw().ok());
  EXPECT_FALSE(open_state(true, 10).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "library.db"));
  unsetenv("TOVI_RESOURCES");
  AppState lib = open_test_library(dir.path());
  unsetenv("TOVI_RESOURCES");
  // The library exists by now, so the missing resources variable is what remains to fail, and the
  // message has to name it.
  auto no_resources = open_state(true, 10);
  ASSERT_FALSE(no_resources.ok());
  EXPECT_NE(no_resources.error().message.find("TOVI_RESOURCES"), std::string::npos);
}

}  // namespace
}  // namespace tovi::test
