/*
 * Covers two kinds of library copy: the file that check_library_version leaves beside an older
 * library before an upgrade, and the credential-free copy that snapshot_library writes into a
 * second connection. The tests build libraries at chosen schema versions in temporary folders,
 * make the call, then compare rows, versions and folder listings. scrub_snapshot, which removes
 * the credentials, is also run directly on small databases. A snapshot needs both connections
 * outside a transaction and a source that can be read within a time budget; the last tests break
 * these conditions one at a time.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/runtime/db.h"
#include "core/runtime/open_checks.h"
#include "tests/core/runtime/library_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::build_library_at;
using test::dump_library;
using test::exec_ok;
using test::int_of;
using test::open_library_db;
using test::rows_of;

// Takes every name in the folder, so an unexpected file of whatever name fails the comparison. In
// the sorted result library.db comes before library.db.v3.sqlite-backup, because a prefix sorts
// first.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The four columns named here exist at each schema version from 0 to 6, so one insert serves every
// library built in these tests.
void add_asset(Connection& db) {
  exec_ok(db, "INSERT INTO assets(id,path,name,kind) VALUES(42,'/lib/a.png','a.png','image')");
}

TEST(UpgradeSnapshotTest, AnOlderLibraryIsCopiedBesideItselfBeforeTheUpgrade) {
  for (int version = 0; version < 6; ++version) {
    test::TempDir dir;
    {
      Connection db = open_library_db(dir / "library.db");
      build_library_at(db, version);
      add_asset(db);
      // The check is called without the schema step that would follow in a start, so the copy has
      // to come from the check itself. The scope then closes the connection before the folder is
      // listed.
      auto st = check_library_version(db, dir.path());
      ASSERT_TRUE(st.ok()) << version << ": " << st.error().joined();
    }
    const std::string name = "library.db.v" + std::to_string(version) + ".sqlite-backup";
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"library.db", name})) << version;
    // Opened only after the listing, so files that this connection may create cannot show up in
    // it.
    Connection copy = open_library_db(dir / name);
    EXPECT_EQ(int_of(copy, "PRAGMA user_version"), version);
    EXPECT_EQ(rows_of(copy, "SELECT id,path FROM assets"), std::vector<std::string>{"42|/lib/a.png"});
    EXPECT_EQ(rows_of(copy, "PRAGMA quick_check"), std::vector<std::string>{"ok"});
  }
}

TEST(UpgradeSnapshotTest, NewAndCurrentLibrariesGetNoSnapshot) {
  test::TempDir dir;
  {
    Connection empty = open_library_db(dir / "library.db");
    // A database with no tables also reads as version 0, yet the test above expects a copy for a
    // built library of version 0. The version number alone therefore cannot decide; an empty
    // database has to be told apart.
    ASSERT_TRUE(check_library_version(empty, dir.path()).ok());
    build_library_at(empty, 6);
    add_asset(empty);
    ASSERT_TRUE(check_library_version(empty, dir.path()).ok());
  }
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"library.db"});
}

TEST(UpgradeSnapshotTest, ATakenNameGivesWayToOneWithTimeProcessAndCounter) {
  test::TempDir dir;
  test::write_file(dir / "library.db.v3.sqlite-backup", "an earlier attempt");
  {
    Connection db = open_library_db(dir / "library.db");
    build_library_at(db, 3);
    add_asset(db);
    ASSERT_TRUE(check_library_version(db, dir.path()).ok());
    // The second call finds the plain name still taken and must also avoid the name the first call
    // chose. Both run in one process and perhaps at the same time value, which is where the
    // counter keeps them apart.
    ASSERT_TRUE(check_library_version(db, dir.path()).ok());
  }
  const auto names = files_in(dir.path());
  // The library, the planted file and one copy from each of the two calls.
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(test::read_file(dir / "library.db.v3.sqlite-backup"), "an earlier attempt");
  // The process id is only known at run time, so the pattern is assembled here. The escaped dots
  // match literal dots, and regex_match must cover the whole name, so an extra suffix would fail.
  const std::regex pattern("library\\.db\\.v3\\.[0-9]+\\." + std::to_string(::getpid()) + "\\.[0-9]+\\.sqlite-backup");
  for (const auto& name : names) {
    if (name == "library.db" || name == "library.db.v3.sqlite-backup") continue;
    EXPECT_TRUE(std::regex_match(name, pattern)) << name;
    Connection copy = open_library_db(dir / name);
    EXPECT_EQ(int_of(copy, "PRAGMA user_version"), 3);
  }
}

TEST(UpgradeSnapshotTest, ANewerLibraryIsRefusedBeforeAnyCopy) {
  test::TempDir dir;
  {
    Connection db = open_library_db(dir / "library.db");
    build_library_at(db, 6);
    // Only the recorded number is raised; the tables stay those of version 6, so the refusal can
    // rest on nothing else.
    exec_ok(db, "PRAGMA user_version = 7;");
    auto st = check_library_version(db, dir.path());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "此资料库由更新版本或不受支持的版本创建，请用对应版本打开");
  }
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"library.db"});
}

// A library whose settings hold every kind of secret this product ever kept
// there, beside rows that must survive as they are.
void fill_secrets(Connection& db) {
  // The rows come in look-alikes. c12 must lose its key, while c1a, c and C7 hold the same field
  // and must keep it: the rule is a lower-case c followed by digits only. gateway:c12 ends like a
  // matching key but is left alone, and libtv holds a value that cannot be parsed as JSON.
  exec_ok(db, R"sql(
INSERT INTO settings(key,value) VALUES
  ('c12', '{"key":"sk-1","name":"Mine"}'),
  ('c1a', '{"key":"stays"}'),
  ('c', '{"key":"stays"}'),
  ('C7', '{"key":"stays"}'),
  ('libtv', 'not json at all'),
  ('neowow', '{"hasCredential":true,"credentialStorage":"system","root":"/m"}'),
  ('workrally', '{"key":"wr-secret","verified":true}'),
  ('prompt_mcp', '{"tokens":{"access":"a","refresh":"r"},"url":"https://p","ticket":"t"}'),
  ('localAgent', '{"apiEnabled":true,"port":7788,"token":"sk_abc"}'),
  ('gateway:c12', '{"state":"ok","ticket":"x"}'),
  ('hfToken', 'hf_secret'),
  ('theme', '"dark"');
INSERT INTO local_auth_state(key,value) VALUES('session','{"hasSession":true}');
)sql");
}

TEST(LibrarySnapshotTest, TheCopyCarriesNoSecretAndTheSourceStaysAsItWas) {
  test::TempDir dir;
  Connection source = open_library_db(dir / "library.db");
  build_library_at(source, 6);
  fill_secrets(source);
  // Compared again after the copy. Clearing the credentials in the source and copying afterwards
  // would give the same copy, but would fail here.
  const auto before = dump_library(source);

  Connection copy = open_library_db(dir / "copy.db");
  auto st = snapshot_library(source, copy);
  ASSERT_TRUE(st.ok()) << st.error().joined();
  EXPECT_EQ(dump_library(source), before);

  // Twelve settings went in and eleven come out: hfToken disappears as a row, while the others
  // lose single fields. neowow drops both credential fields, and prompt_mcp drops tokens but keeps
  // ticket. libtv becomes an empty object, since no field can be picked out of invalid JSON. C7
  // comes first because SQLite compares text by bytes, with capitals before small letters.
  EXPECT_EQ(rows_of(copy, "SELECT key,value FROM settings ORDER BY key"),
            (std::vector<std::string>{
                "C7|{\"key\":\"stays\"}",
                "c|{\"key\":\"stays\"}",
                "c12|{\"name\":\"Mine\"}",
                "c1a|{\"key\":\"stays\"}",
                "gateway:c12|{\"state\":\"ok\",\"ticket\":\"x\"}",
                "libtv|{}",
                "localAgent|{\"apiEnabled\":true,\"port\":7788}",
                "neowow|{\"root\":\"/m\"}",
                "prompt_mcp|{\"url\":\"https://p\",\"ticket\":\"t\"}",
                "theme|\"dark\"",
                "workrally|{\"verified\":true}",
            }));
  // This table is emptied as a whole, not edited field by field.
  EXPECT_EQ(int_of(copy, "SELECT count(*) FROM local_auth_state"), 0);
  EXPECT_EQ(int_of(copy, "SELECT count(*) FROM assets"), int_of(source, "SELECT count(*) FROM assets"));
  EXPECT_EQ(rows_of(copy, "PRAGMA quick_check"), std::vector<std::string>{"ok"});
}

TEST(LibrarySnapshotTest, OnlyACopyThatLostSomethingIsVacuumed) {
  // A large row deleted in the source leaves free pages; the copy keeps
  // them unless the scrub removed something and vacuumed.
  for (bool with_secret : {false, true}) {
    test::TempDir dir;
    Connection source = open_library_db(dir / "library.db");
    build_library_at(source, 6);
    // The hex text of 200000 random bytes is 400000 characters long, far more than one page holds.
    // Deleting the row puts its pages on the free list, where they stay until a vacuum.
    exec_ok(source,
            "INSERT INTO workspace_notes(id,body) VALUES(1, hex(randomblob(200000)));"
            "DELETE FROM workspace_notes;");
    if (with_secret) exec_ok(source, "INSERT INTO settings VALUES('hfToken','hf_x')");
    // Without free pages in the source, the comparison of the copies below would prove nothing.
    ASSERT_GT(int_of(source, "PRAGMA freelist_count"), 0);

    Connection copy = open_library_db(dir / "copy.db");
    ASSERT_TRUE(snapshot_library(source, copy).ok());
    if (with_secret) {
      // A vacuum rebuilds the file without free pages. For a removed secret this matters, because
      // a plain DELETE can leave the old bytes readable in pages that are merely marked as free.
      EXPECT_EQ(int_of(copy, "PRAGMA freelist_count"), 0);
      EXPECT_EQ(int_of(copy, "SELECT count(*) FROM settings WHERE key='hfToken'"), 0);
    } else {
      EXPECT_GT(int_of(copy, "PRAGMA freelist_count"), 0);
    }
  }
}

TEST(LibrarySnapshotTest, ScrubWorksOnCopiesWithoutTheTables) {
  test::TempDir dir;
  Connection bare = open_library_db(dir / "bare.db");
  exec_ok(bare, "CREATE TABLE other(x)");
  // With neither settings nor local_auth_state present there is nothing to clear, and that counts
  // as success instead of a missing-table error.
  EXPECT_TRUE(scrub_snapshot(bare).ok());
  Connection settings_only = open_library_db(dir / "settings.db");
  // This database has settings but no local_auth_state. c3 loses its tokens field and ends as an
  // empty object; c4 is NULL and must stay NULL, which rows_of prints as ∅.
  exec_ok(settings_only,
          "CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT);"
          "INSERT INTO settings VALUES('c3','{\"tokens\":{}}'),('c4',NULL);");
  EXPECT_TRUE(scrub_snapshot(settings_only).ok());
  EXPECT_EQ(rows_of(settings_only, "SELECT key,value FROM settings ORDER BY key"),
            (std::vector<std::string>{"c3|{}", "c4|∅"}));
}

TEST(LibrarySnapshotTest, RefusesToRunInsideATransaction) {
  test::TempDir dir;
  Connection source = open_library_db(dir / "library.db");
  build_library_at(source, 6);
  Connection copy = open_library_db(dir / "copy.db");

  // A plain BEGIN takes no lock until the first statement, so the refusal must come from the
  // connection's transaction state and not from a busy database.
  exec_ok(source, "BEGIN");
  auto st = snapshot_library(source, copy);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "资料库快照不能在未完成事务内创建");
  exec_ok(source, "ROLLBACK");

  // The source is back outside its transaction, so this time the copy alone causes the refusal.
  exec_ok(copy, "BEGIN");
  st = snapshot_library(source, copy);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "资料库快照不能在未完成事务内创建");
  auto scrub = scrub_snapshot(copy);
  ASSERT_FALSE(scrub.ok());
  // The scrub makes its own check with its own message, so calling it directly is refused as well.
  EXPECT_EQ(scrub.error().message, "可移植认证状态清理不能在事务内执行");
  exec_ok(copy, "ROLLBACK");
}

// Takes the full 19 s budget: the source stays locked by another writer.
TEST(LibrarySnapshotTest, GivesUpWhenTheSourceStaysBusy) {
  test::TempDir dir;
  {
    Connection setup = open_library_db(dir / "library.db");
    build_library_at(setup, 6);
  }
  // Opened before the writer takes its lock, so that the lock is met by the snapshot and not by
  // the opening.
  auto source = open_database((dir / "library.db").string(), SQLITE_OPEN_READWRITE, 50);
  ASSERT_TRUE(source.ok());
  Connection writer = open_library_db(dir / "library.db");
  // EXCLUSIVE shuts out readers only in a rollback journal mode. Under WAL a reader would still
  // get through, and the snapshot would not find the source busy.
  exec_ok(writer, "BEGIN EXCLUSIVE; INSERT INTO settings VALUES('x','1');");

  Connection copy = open_library_db(dir / "copy.db");
  auto st = snapshot_library(*source, copy);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "资料库持续繁忙，快照已停止，请稍后重试");
  exec_ok(writer, "ROLLBACK");
}

}  // namespace
}  // namespace tovi
