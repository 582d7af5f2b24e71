/*
 * Tests the gates a library passes before it is used: the integrity check, the version check and
 * the schema step, along with small queries for tables and columns. Most cases build a library at
 * one version, change its recorded number, its tables or its bytes, and expect success or an exact
 * message. The version check and the schema step both rely on the integrity check, so its refusals
 * come out of them too. A connection remembers a passed check until the database changes, which
 * the tests follow through a counter of full reads.
 */
#include "core/runtime/open_checks.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/runtime/db.h"
#include "core/runtime/schema.h"
#include "shared/sqlite_check.h"
#include "tests/core/runtime/library_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::build_library_at;
using test::exec_ok;
using test::int_of;
using test::open_library_db;

// The same text serves for numbers that are too high and for negative ones, so the tests compare
// both with this constant.
constexpr const char* kNewerVersion = "此资料库由更新版本或不受支持的版本创建，请用对应版本打开";

TEST(OpenChecksTest, NewEmptyDatabasePasses) {
  test::TempDir dir;
  Connection db = open_library_db(dir / "library.db");
  auto st = check_library_integrity(db);
  EXPECT_TRUE(st.ok()) << st.error().joined();

  auto has = table_exists(db, "assets");
  ASSERT_TRUE(has.ok());
  EXPECT_FALSE(*has);
  auto columns = media_checksum_columns_present(db);
  // There is no media_files table yet, and the answer is a plain 0 instead of an error.
  ASSERT_TRUE(columns.ok());
  EXPECT_EQ(*columns, 0);
}

TEST(OpenChecksTest, SmallQueriesSeeTablesAndChecksumColumns) {
  test::TempDir dir;
  Connection db = open_library_db(dir / "library.db");
  // Version 4 is the last one without the checksum columns, so they can be added by hand below,
  // one at a time.
  build_library_at(db, 4);
  exec_ok(db, "CREATE VIEW v_assets AS SELECT * FROM assets;");

  struct Case {
    const char* name;
    bool present;
  };
  // Only real tables count: v_assets exists, but as a view. tovi_clip_vectors belongs to version 6
  // and is absent from this library, and an empty name is answered with false, not with an error.
  const Case cases[] = {{"assets", true},    {"recording_sessions", true}, {"v_assets", false},
                        {"a_source", false}, {"tovi_clip_vectors", false}, {"", false}};
  for (const auto& c : cases) {
    auto has = table_exists(db, c.name);
    ASSERT_TRUE(has.ok());
    EXPECT_EQ(*has, c.present) << c.name;
  }

  EXPECT_EQ(*media_checksum_columns_present(db), 0);
  exec_ok(db, "ALTER TABLE media_files ADD COLUMN observed_mtime TEXT NOT NULL DEFAULT '';");
  // One column out of two has to be told apart from none and from both, because a library recorded
  // as version 5 with only one of them is refused.
  EXPECT_EQ(*media_checksum_columns_present(db), 1);
  exec_ok(db, "ALTER TABLE media_files ADD COLUMN hash_checked_at INTEGER NOT NULL DEFAULT 0;");
  EXPECT_EQ(*media_checksum_columns_present(db), 2);
}

TEST(OpenChecksTest, RefusesInsideATransaction) {
  test::TempDir dir;
  Connection db = open_library_db(dir / "library.db");
  // An empty transaction is enough; nothing has been read or written, so only the transaction
  // state can cause the refusals.
  exec_ok(db, "BEGIN");
  auto integrity = check_library_integrity(db);
  ASSERT_FALSE(integrity.ok());
  EXPECT_EQ(integrity.error().message, "资料库启动检查不能在事务中执行");
  auto version = check_library_version(db, dir.path());
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().message, "资料库启动检查不能在事务中执行");
  exec_ok(db, "ROLLBACK");
}

// A start-up passes the integrity check at three gates on one connection
// (the check itself, the version gate, the schema step); the file is read
// whole once unless it changed in between, through this connection or
// another one.
TEST(OpenChecksTest, StartUpGatesReadTheFileOnceUnlessItChanged) {
  test::TempDir dir;
  const fs::path path = dir / "library.db";
  {
    Connection made = open_library_db(path);
    ASSERT_TRUE(apply_library_schema(made).ok());
  }
  struct Case {
    const char* label;
    const char* own_sql;    // run on the checked connection between the gates
    const char* other_sql;  // committed by another connection between them
    // The number of whole reads over the three gates. 2 means that the gate after the change read
    // the file again and the schema step relied on that second read; reading at every gate would
    // give 3.
    int checks;
  };
  // All four cases share one library file, so the statements have to stand being met by earlier
  // rows: the second write to the key gate replaces the first.
  const Case cases[] = {
      {"nothing changed", nullptr, nullptr, 1},
      {"a row written here", "INSERT OR REPLACE INTO settings(key,value) VALUES('gate','1')", nullptr, 2},
      {"a row written elsewhere", nullptr, "INSERT OR REPLACE INTO settings(key,value) VALUES('gate','2')", 2},
      {"a table made here", "CREATE TABLE IF NOT EXISTS gate_probe(x)", nullptr, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Connection db = open_library_db(path);
    // The counter runs on across connections, so only differences are compared.
    const uint64_t checks_before = quick_checks_run();
    ASSERT_TRUE(check_library_integrity(db).ok());
    // The switch to WAL comes after the first gate. As the first case still expects one read, the
    // switch itself must not count as a change.
    ASSERT_TRUE(switch_to_wal(db).ok());
    if (c.own_sql) exec_ok(db, c.own_sql);
    if (c.other_sql) {
      // The scope commits and closes the other connection before the next gate asks whether
      // something changed.
      Connection other = open_library_db(path);
      exec_ok(other, c.other_sql);
    }
    auto version = check_library_version(db, dir.path());
    ASSERT_TRUE(version.ok()) << version.error().joined();
    auto schema = apply_library_schema(db);
    ASSERT_TRUE(schema.ok()) << schema.error().joined();
    EXPECT_EQ(quick_checks_run() - checks_before, static_cast<uint64_t>(c.checks));
    // A new connection, as the next start-up opens, reads the file again.
    Connection next = open_library_db(path);
    // The connection db is still open and has passed its check, yet next has to read for itself:
    // what is remembered belongs to one connection, not to the file.
    const uint64_t next_before = quick_checks_run();
    ASSERT_TRUE(check_library_integrity(next).ok());
    EXPECT_EQ(quick_checks_run() - next_before, 1u);
  }
}

// A connection that checked the library once, while another process's
// writes merge the full-text index's segments away, finds it sound again:
// the check does not read the index through what this connection cached.
TEST(OpenChecksTest, AnIndexRewrittenElsewhereIsNotCalledDamaged) {
  test::TempDir dir;
  const fs::path path = dir / "library.db";
  {
    Connection made = open_library_db(path);
    ASSERT_TRUE(apply_library_schema(made).ok());
    exec_ok(made, "PRAGMA journal_mode=WAL;");
  }
  // Both connections stay open over all rounds. Reopening db in the loop would empty its cache and
  // hide the case under test.
  Connection db = open_library_db(path);
  Connection other = open_library_db(path);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Each commit leaves a segment; enough of them are merged into one.
    for (int i = 0; i < 40; ++i) {
      // Round 0 uses rowids 0 to 39, round 1 uses 1000 to 1039, and so on, so none repeats.
      const std::string n = std::to_string(round * 1000 + i);
      // No transaction is open, so each insert commits on its own: 40 commits in a round, 160 in
      // all.
      exec_ok(other,
              "INSERT INTO assets_fts(rowid,name,prompt) VALUES(" + n + ",'name " + n + "','红色 日落 " + n + "')");
    }
    // Read by this connection before the next round's writes move them on.
    auto st = check_library_integrity(db);
    EXPECT_TRUE(st.ok()) << st.error().joined();
    exec_ok(db, "SELECT count(*) FROM settings");
  }
}

TEST(OpenChecksTest, VersionGateAcceptsZeroToSixOnly) {
  struct Case {
    int64_t version;
    bool accepted;
  };
  // The extremes are those of the signed 32-bit number in which SQLite keeps user_version. 0
  // passes on an empty file because a database without a recorded version is taken as new.
  const Case cases[] = {{-1, false}, {7, false}, {100, false}, {INT_MAX, false}, {INT_MIN, false}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    test::TempDir dir;
    Connection db = open_library_db(dir / "library.db");
    exec_ok(db, "PRAGMA user_version = " + std::to_string(c.version) + ";");
    auto st = check_library_integrity(db);
    EXPECT_EQ(st.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(st.error().message, kNewerVersion);
    }
  }

  // These versions need a library that was really built: over an empty file the number alone would
  // fail for missing tables.
  for (int version = 1; version <= 6; ++version) {
    SCOPED_TRACE(version);
    test::TempDir dir;
    Connection db = open_library_db(dir / "library.db");
    build_library_at(db, version);
    auto st = check_library_integrity(db);
    EXPECT_TRUE(st.ok()) << st.error().joined();
  }
}

TEST(OpenChecksTest, MissingTablesOfTheRecordedVersion) {
  struct Case {
    int built_at;     // library built by the scripts up to this version
    int recorded;     // user_version it then claims
    const char* sql;  // what is taken away
    const char* message;
  };
  // Where several tables are gone, the message shows the order of the checks. With assets,
  // asset_versions and asset_files dropped, assets is named; local_auth_state comes before the
  // model tables, and model_service_requests before tovi_clip_vectors. For version 5, one missing
  // checksum column is refused just like two.
  const Case cases[] = {
      {1, 1, "DROP TABLE asset_versions;", "资料库版本 1 缺少必要表 asset_versions，已停止自动初始化"},
      {6, 1, "DROP TABLE settings;", "资料库版本 1 缺少必要表 settings，已停止自动初始化"},
      {2, 2, "DROP TABLE asset_files;", "资料库版本 2 缺少存储表 asset_files，已停止自动初始化"},
      {2, 2, "DROP TABLE asset_files; DROP TABLE asset_versions; DROP TABLE assets;",
       "资料库版本 2 缺少必要表 assets，已停止自动初始化"},
      {6, 3, "DROP TABLE local_auth_state;", "资料库缺少本机认证状态表，已停止自动初始化"},
      {6, 4, "DROP TABLE recording_sessions;", "资料库缺少采集恢复状态表，已停止自动初始化"},
      {4, 5, "ALTER TABLE media_files ADD COLUMN observed_mtime TEXT NOT NULL DEFAULT '';",
       "资料库缺少媒体校验状态，已停止启动"},
      {4, 5, "", "资料库缺少媒体校验状态，已停止启动"},
      {6, 6, "DROP TABLE tovi_clip_vectors;", "资料库缺少模型管理表 tovi_clip_vectors，已停止自动初始化"},
      {6, 6, "DROP TABLE tovi_clip_vectors; DROP TABLE model_service_requests;",
       "资料库缺少模型管理表 model_service_requests，已停止自动初始化"},
      {6, 6, "DROP TABLE tovi_clip_vectors; DROP TABLE local_auth_state;",
       "资料库缺少本机认证状态表，已停止自动初始化"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    test::TempDir dir;
    Connection db = open_library_db(dir / "library.db");
    build_library_at(db, c.built_at);
    // The statements are joined as text, so each sql entry must be empty or end in a semicolon.
    exec_ok(db, std::string(c.sql) + "PRAGMA user_version = " + std::to_string(c.recorded) + ";");
    auto st = check_library_integrity(db);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, c.message);
    // The check found these gaps itself, so no SQLite error is attached as a cause.
    EXPECT_TRUE(st.error().causes.empty());
  }

  // Tables a version does not yet promise are not asked for.
  test::TempDir dir;
  Connection db = open_library_db(dir / "library.db");
  build_library_at(db, 6);
  // Version 3 still requires local_auth_state, which is left in place. recording_sessions is asked
  // for from version 4 on and tovi_clip_vectors at 6, so both may be missing here.
  exec_ok(db, "DROP TABLE tovi_clip_vectors; DROP TABLE recording_sessions; PRAGMA user_version = 3;");
  EXPECT_TRUE(check_library_integrity(db).ok());
}

// Fills a library with enough pages that damage in the middle of the file
// lands inside a b-tree, away from the header.
void write_library_with_pages(const fs::path& path) {
  // The connection closes on return, so the caller damages a finished file and not one with writes
  // still to come.
  Connection db = open_library_db(path);
  ASSERT_TRUE(apply_library_schema(db).ok());
  exec_ok(db, R"sql(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
INSERT INTO assets(id, path, name, kind, size) SELECT i, '/lib/file-' || i || '.png', 'file ' || i, 'image', i FROM n;
COMMIT;
)sql");
}

TEST(OpenChecksTest, DamagedFileFailsTheCheck) {
  test::TempDir dir;
  const fs::path path = dir / "library.db";
  write_library_with_pages(path);
  const auto size = fs::file_size(path);
  ASSERT_GT(size, 64u * 4096u);
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // Rounds the middle down to the start of a 4096-byte page. A file of 201 pages gives 823296 /
    // 2 = 411648 and so offset 409600, the start of page index 100; three pages are overwritten
    // from there.
    file.seekp(static_cast<std::streamoff>(size / 2 / 4096 * 4096));
    const std::string garbage(3 * 4096, '\xA5');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }

  Connection db = open_library_db(path);
  auto st = check_library_integrity(db);
  ASSERT_FALSE(st.ok());
  const std::string& message = st.error().message;
  // rfind with position 0 tests for a prefix. The length is compared too, because the message must
  // go on after the colon with what the check reported.
  const bool quick_check_row = message.rfind("资料库完整性检查失败，已停止启动以保留原库：", 0) == 0 &&
                               message.size() > std::string("资料库完整性检查失败，已停止启动以保留原库：").size();
  // Damage can surface in two ways: as a row returned by the check, or as an error that stops the
  // query, whose SQLite text contains the word malformed. Which one appears depends on the page
  // hit, so both are accepted.
  const bool sqlite_error = message.find("malformed") != std::string::npos;
  EXPECT_TRUE(quick_check_row || sqlite_error) << message;

  // The schema step stops at the same check and writes nothing.
  auto apply = apply_library_schema(db);
  ASSERT_FALSE(apply.ok());
  EXPECT_EQ(apply.error().message, message);
}

TEST(OpenChecksTest, VersionCheckRunsTheIntegrityCheck) {
  test::TempDir dir;
  {
    Connection db = open_library_db(dir / "library.db");
    build_library_at(db, 6);
    auto st = check_library_version(db, dir.path());
    EXPECT_TRUE(st.ok()) << st.error().joined();
    // Changed on the connection that has just passed, so the second call must not rest on the
    // earlier result.
    exec_ok(db, "PRAGMA user_version = -1;");
    auto newer = check_library_version(db, dir.path());
    ASSERT_FALSE(newer.ok());
    EXPECT_EQ(newer.error().message, kNewerVersion);
  }
  // Listed after the connection has closed. The one name shows that neither the accepted current
  // version nor the refused number led to a copy.
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir.path())) files.push_back(entry.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"library.db"});
}

}  // namespace
}  // namespace tovi
