// Pointing board items at the asset kept when duplicates are merged.
#include "core/boards/boards.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

std::string board_data(Connection& db, const char* id) {
  auto stmt = prepare(db, "SELECT data FROM tovi_boards WHERE id=?");
  stmt->bind(1, id);
  EXPECT_TRUE(stmt->step().value());
  return stmt->text(0);
}

TEST(RetargetBoards, RewritesOnlyMatchingAssetItems) {
  TempDir dir;
  AppState state = open_test_library(dir.path());
  ASSERT_TRUE(exec_batch(state.db,
      R"(INSERT INTO tovi_boards VALUES('a','A','{"nodes":[{"type":"asset","asset":5},{"type":"note","asset":5},)"
      R"({"type":"asset","asset":7},{"type":"asset","asset":"5"},3]}',1,0);)"
      R"(INSERT INTO tovi_boards VALUES('b','B','{"nodes":[{"type":"asset","asset":9}]}',4,0);)").ok());
  ASSERT_TRUE(retarget_zurar_assets(state.db, 1, {5, 6}).ok());
  EXPECT_EQ(board_data(state.db, "a"),
            R"({"nodes":[{"asset":1,"type":"asset"},{"asset":5,"type":"note"},{"asset":7,"type":"asset"},)"
            R"({"asset":"5","type":"asset"},3]})");
  EXPECT_EQ(query_count(state.db, "SELECT rev FROM tovi_boards WHERE id='a'").value(), 2);
  EXPECT_GT(query_count(state.db, "SELECT updated FROM tovi_boards WHERE id='a'").value(), 0);
  // An unchanged board keeps its revision and its text.
  EXPECT_EQ(query_count(state.db, "SELECT rev FROM tovi_boards WHERE id='b'").value(), 4);
  EXPECT_EQ(board_data(state.db, "b"), R"({"nodes":[{"type":"asset","asset":9}]})");
}

TEST(RetargetBoards, DamagedBoardsFailTheCall) {
  struct Case { const char* data; const char* message; };
  const Case cases[] = {{R"({"items":[]})", "画板数据损坏"}, {R"({"nodes":{}})", "画板数据损坏"},
                        {"[1]", "画板数据损坏"}, {"not json", nullptr}};
  for (const auto& c : cases) {
    TempDir dir;
    AppState state = open_test_library(dir.path());
    auto insert = prepare(state.db, "INSERT INTO tovi_boards VALUES('x','X',?,1,0)");
    insert->bind(1, c.data);
    ASSERT_TRUE(insert->run().ok());
    auto st = retarget_zurar_assets(state.db, 1, {2});
    ASSERT_FALSE(st.ok()) << c.data;
    if (c.message) {
      EXPECT_EQ(st.error().message, c.message);
    }
  }
}

TEST(RetargetBoards, WithoutTheTableNothingHappens) {
  TempDir dir;
  auto db = open_database((dir / "x.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000);
  EXPECT_TRUE(retarget_zurar_assets(*db, 1, {2}).ok());
}

}  // namespace
}  // namespace tovi::test
