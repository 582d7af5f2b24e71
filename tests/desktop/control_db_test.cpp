// The control database: its creation (with the legacy files), the verifying
// open that writes nothing, the optimistic update, and processes that race
// to create or update it.
#include "desktop/control_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "desktop/library_checks.h"
#include "tests/desktop/library_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// Nearly every open below passes this family. The database stores it and refuses to open under
// another one, which the "another family" case relies on.
constexpr const char kFamily[] = "ToviDesign";

// One value of a query on the file, read through a connection of its own.
std::string query_text(const fs::path& file, const std::string& sql) {
  // Opened read-only, so looking at the file can neither create nor change it.
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  // A query that fails or finds nothing yields "(no row)" and an SQL null yields "NULL", so
  // neither can pass for an expected value.
  std::string value = "(no row)";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    // SQLite owns the column's text and frees it with the statement, so it is copied before the
    // finalize below.
    value = text ? reinterpret_cast<const char*>(text) : "NULL";
  }
  // The statement goes first: sqlite3_close refuses a connection that still has one. Finalizing a
  // null statement does nothing.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return value;
}

// Changes a database behind the back of the code under test. Without SQLITE_OPEN_CREATE a wrong
// path fails the assertion instead of making a new file.
void run_sql(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(ControlDbTest, AFirstStartCreatesTheCompleteFileAndLeavesNoTemporary) {
  test::TempDir dir;
  const fs::path state = dir / "LocalState";
  // LocalState does not exist yet; the open has to make the folder as well as the file.
  auto control = open_control_db_file(state, kFamily);
  ASSERT_TRUE(control) << control.error().joined();
  auto stored = read_profile_selection(*control);
  ASSERT_TRUE(stored);
  // With no legacy files there is no record, revision 0 and no approval; this is the state the
  // first update starts from.
  EXPECT_FALSE(stored->record);
  EXPECT_EQ(stored->revision, 0);
  EXPECT_FALSE(stored->approved);
  const fs::path file = state / kControlDbName;
  EXPECT_EQ(query_text(file, "PRAGMA user_version"), "1");
  // WAL mode is stored in the file and would show up on this fresh connection too.
  EXPECT_EQ(query_text(file, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(query_text(file, "SELECT package_family||'|'||state_path FROM control_scope"),
            std::string(kFamily) + "|" + fs::canonical(state).string());
  // group_concat joins all rows, so an extra key would fail this as surely as a missing one.
  EXPECT_EQ(query_text(file, "SELECT group_concat(key||'='||value) FROM control_meta"), "legacy_json_imported=1");
  // The exact list of names also rules out a leftover journal or temporary file.
  EXPECT_EQ(test::names_in(state), std::vector<std::string>{kControlDbName});
}

TEST(ControlDbTest, LegacyFilesAreImportedUnchangedAndKept) {
  test::TempDir dir;
  const fs::path state = dir / "LocalState";
  // The record must name a library that can be read, or the import is refused, as the last case of
  // the next test shows.
  test::make_library(dir / "restored");
  fs::create_directories(state);
  const std::string s = fs::canonical(state).string();
  // Spaced out on purpose: the bytes are stored as read, not re-encoded.
  const std::string record = " " + test::selection_json(s, fs::canonical(dir / "restored").string(), "restored-backup");
  const std::string choice =
      Json{{"version", 1}, {"decision", "new-localstate"}, {"packageFamily", kFamily}, {"profilePath", s}}.dump();
  test::write_file(state / kLegacySelectionFile, record);
  test::write_file(state / kLegacyChoiceFile, choice);
  auto control = open_control_db_file(state, kFamily);
  ASSERT_TRUE(control) << control.error().joined();
  auto stored = read_profile_selection(*control);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->record, record);
  // An import does not count as an update: the revision stays 0 although a record is present.
  EXPECT_EQ(stored->revision, 0);
  EXPECT_TRUE(stored->approved);
  EXPECT_EQ(test::read_file(state / kLegacySelectionFile), record);
  EXPECT_EQ(test::read_file(state / kLegacyChoiceFile), choice);
}

// Each case arranges a state folder, then expects the open to fail with exactly this message and
// to leave the folder as it was.
TEST(ControlDbTest, UnusableStatesStopWithoutCreatingOrChangingAFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& state)> arrange;
    const char* error;
  };
  // Makes a valid database for a case to spoil. The opened result is dropped within the assertion,
  // so no case keeps hold of it.
  const auto existing = [](const fs::path& state, const std::string& family) {
    ASSERT_TRUE(open_control_db_file(state, family));
  };
  const Case cases[] = {
      {"journal beside a missing file",
       [](const fs::path& s) { test::write_file(s / (std::string(kControlDbName) + "-journal"), "x"); },
       "控制数据库缺失但存在恢复文件，已停止以保留资料库选择"},
      {"a folder of its name", [](const fs::path& s) { fs::create_directories(s / kControlDbName); },
       "控制数据库不是普通文件，已停止启动"},
      {"a link of its name", [](const fs::path& s) { fs::create_symlink(s / "elsewhere.db", s / kControlDbName); },
       "控制数据库不是普通文件，已停止启动"},
      {"user_version 2",
       [&](const fs::path& s) {
         // The file starts out valid and only its version is altered, so no other check can be the
         // one that stops the open.
         existing(s, kFamily);
         run_sql(s / kControlDbName, "PRAGMA user_version=2");
       },
       "控制数据库版本不受支持，已保留原记录；请使用对应版本应用"},
      {"another family", [&](const fs::path& s) { existing(s, "Other"); },
       "控制数据库不属于当前安装包或 LocalState，已停止启动"},
      {"no import marker",
       [&](const fs::path& s) {
         existing(s, kFamily);
         // No WHERE is needed: a new file has the single row legacy_json_imported=1, which becomes
         // 0.
         run_sql(s / kControlDbName, "UPDATE control_meta SET value='0'");
       },
       "控制数据库迁移标记无效"},
      {"a legacy record of another family",
       [](const fs::path& s) {
         // There is no database yet, so the open tries to import this record and finds the family
         // "Other" instead of kFamily.
         test::write_file(
             s / kLegacySelectionFile,
             test::selection_json(fs::canonical(s).string(), fs::canonical(s).string(), "local-state", 1, "Other"));
       },
       "旧资料库选择记录无效，未导入控制数据库；原记录已保留"},
      {"a legacy record naming no library",
       [](const fs::path& s) {
         // The record is well formed and of the right family, but points at the state folder
         // itself, where no library was made.
         const std::string c = fs::canonical(s).string();
         test::write_file(s / kLegacySelectionFile, test::selection_json(c, c, "local-state"));
       },
       "旧资料库选择不可读取，未导入控制数据库；请先重新连接其位置"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path state = dir / "LocalState";
    fs::create_directories(state);
    c.arrange(state);
    // Taken after the arranging, so the comparison below covers only what the failing open does.
    const auto names = test::names_in(state);
    const fs::path file = state / kControlDbName;
    // A missing file, a folder and the dangling link all give an empty string here; for them only
    // the names are compared.
    const std::string before = fs::is_regular_file(file) ? test::read_file(file) : "";
    auto opened = open_control_db_file(state, kFamily);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, c.error);
    EXPECT_EQ(test::names_in(state), names);
    if (!before.empty()) {
      EXPECT_EQ(test::read_file(file), before) << "changed byte for byte";
    }
  }
}

TEST(ControlDbTest, UpdatesAreOptimisticAndBounded) {
  test::TempDir dir;
  const fs::path state = dir / "LocalState";
  auto control = open_control_db_file(state, kFamily);
  ASSERT_TRUE(control);
  // An update is handed the reading it is based on, and goes through only while that reading is
  // still current.
  const StoredSelection none = *read_profile_selection(*control);
  ASSERT_TRUE(update_profile_selection(*control, none, "first"));
  // The first update moved the revision from 0 to 1, so the same reading is now stale and "second"
  // must not be stored.
  auto stale = update_profile_selection(*control, none, "second");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "资料库选择已被更改，原选择已保留，请重新确认");
  const StoredSelection first = *read_profile_selection(*control);
  EXPECT_EQ(first.record, "first");
  EXPECT_EQ(first.revision, 1);
  // The bound is 16384 bytes: one more is refused, exactly that many is accepted. The refusal
  // writes nothing, so the reading "first" still serves for the next update.
  auto large = update_profile_selection(*control, first, std::string(16385, 'x'));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message, "资料库选择记录过大或修订号已耗尽");
  ASSERT_TRUE(update_profile_selection(*control, first, std::string(16384, 'x')));
  // Four updates were tried and two accepted, so the revision is 2; refused ones do not use up a
  // number.
  EXPECT_EQ(read_profile_selection(*control)->revision, 2);
  // Approving again is no error, so a caller need not check first.
  ASSERT_TRUE(approve_first_use(*control));
  ASSERT_TRUE(approve_first_use(*control));
  EXPECT_TRUE(read_profile_selection(*control)->approved);
}

TEST(ControlDbTest, ProcessesCreatingTogetherAllOpenTheOnePublishedFile) {
  test::TempDir dir;
  const fs::path state = dir / "LocalState";
  // The folder is made beforehand, so the processes race only for the file.
  fs::create_directories(state);
  const auto open_it = [&] {
    auto control = open_control_db_file(state, kFamily);
    // A child hands back just a number, so the reason for a failure has to go to stderr.
    if (!control) std::fprintf(stderr, "%s\n", control.error().joined().c_str());
    return control ? 0 : 1;
  };
  EXPECT_EQ(test::race_children({open_it, open_it, open_it, open_it}), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(test::names_in(state), std::vector<std::string>{kControlDbName});
}

TEST(ControlDbTest, TwoProcessesUpdatingFromOneReadingLetOnlyTheFirstWin) {
  test::TempDir dir;
  const fs::path state = dir / "LocalState";
  StoredSelection read;
  {
    // Creates the file before the race. The block ends the connection first, since an SQLite
    // connection must not be carried into a forked process.
    auto control = open_control_db_file(state, kFamily);
    ASSERT_TRUE(control);
    read = *read_profile_selection(*control);
  }
  const auto update = [&](const char* record) {
    // The record is captured by value because it is a parameter of the outer lambda, which has
    // returned by the time this one runs.
    return [&, record] {
      auto control = open_control_db_file(state, kFamily);
      if (!control) return 2;
      auto updated = update_profile_selection(*control, read, record);
      if (updated) return 0;
      // 0 is a win, 1 the expected stale refusal, 2 a failed open and 3 any other error, so an
      // unrelated failure cannot pass for losing the race.
      return updated.error().message == "资料库选择已被更改，原选择已保留，请重新确认" ? 1 : 3;
    };
  };
  auto codes = test::race_children({update("a"), update("b")});
  // Either process may win; sorting makes the expected codes 0 and 1 whichever does.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{0, 1}));
  auto control = open_control_db_file(state, kFamily);
  auto stored = read_profile_selection(*control);
  // Both started from revision 0, so 1 proves that a single update was stored.
  EXPECT_EQ(stored->revision, 1);
  EXPECT_TRUE(stored->record == "a" || stored->record == "b");
}

}  // namespace
}  // namespace tovi
