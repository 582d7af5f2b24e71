/*
 * Runs the library migrations on databases of versions 0 to 6 and compares what they hold before
 * and after. Fixtures build a library at an old version and fill it with rows;
 * apply_library_schema upgrades it, and the results are set against a freshly made library, the
 * earlier rows or the starting dump. One test calls migrate_library_schema directly inside its own
 * transaction. The last two follow speech transcripts from the old tables into the per-model
 * tables of version 6, where a stamp has to match the asset's size and mtime.
 */
#include "core/runtime/migrations.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/runtime/db.h"
#include "core/runtime/open_checks.h"
#include "core/runtime/schema.h"
#include "tests/core/runtime/library_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

using test::build_library_at;
using test::column_names;
using test::dump_library;
using test::exec_ok;
using test::int_of;
using test::open_library_db;
using test::rows_of;

// Pins the table and the constant together: adding a script without raising kLibrarySchemaVersion,
// or the reverse, fails here.
TEST(LibraryMigrationsTest, TableListsVersionsOneToSixInOrder) {
  std::vector<int> versions;
  for (const auto& m : library_migrations()) versions.push_back(m.version);
  EXPECT_EQ(versions, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(kLibrarySchemaVersion, 6);
}

// What a library at each version holds, so that every migration meets rows.
void add_rows_for_version(Connection& db, int version) {
  // These rows fit the tables of version 0 and so go into every library. The transcript stamp of
  // asset 2 begins with 11:21, which matches its size 11 and mtime 21, so only the error text
  // 'failed' can keep it from being carried over.
  exec_ok(db, R"sql(
INSERT INTO settings VALUES('nativeChange', '123');
INSERT INTO projects(id, name, created_at) VALUES(1, 'p', 5), (2, 'q', 6);
INSERT INTO sources(id, path, kind, project_id, added_at) VALUES(1, '/lib', 'folder', 1, 5);
INSERT INTO assets(id, path, dir, source_id, name, ext, kind, size, mtime, meta)
  VALUES(1, '/lib/a.png', '/lib', 1, 'a.png', 'png', 'image', 10, 20, '{"w":1}'),
        (2, '/lib/b.mp4', '/lib', 1, 'b.mp4', 'mp4', 'video', 11, 21, NULL);
INSERT INTO asset_projects VALUES(1, 1), (2, 2);
INSERT INTO tags VALUES(1, 'red');
INSERT INTO asset_tags VALUES(1, 1);
INSERT INTO tovi_speech_meta VALUES(2, '11:21:rev', 'failed');
)sql");
  // The blocks build on each other: a library at version 3 gets the base rows and those for 1, 2
  // and 3. Each block touches only what exists from its version on, so a new version needs a block
  // of its own.
  if (version >= 1) {
    exec_ok(db, R"sql(
INSERT INTO asset_versions(asset_id, ver_no, path, created_at) VALUES(1, 1, '/lib/a.png', 5);
INSERT INTO native_jobs(lane, payload_json, created_at, updated_at) VALUES('tool', '{}', 1, 1);
INSERT INTO smart_folders(name, query_json, created_at, updated_at) VALUES('s', '{}', 1, 1);
UPDATE assets SET storage='managed', rating=4 WHERE id=1;
)sql");
  }
  if (version >= 2) {
    exec_ok(db, R"sql(
INSERT INTO storage_roots VALUES(1, '/lib', 'library', 1);
INSERT INTO media_files(id, ownership, hash, size, created_at) VALUES(1, 'owned', '', 10, 1);
INSERT INTO file_locations VALUES(1, 1, 'a.png', '/lib/a.png');
INSERT INTO asset_files VALUES(1, 1);
INSERT INTO file_operations(id, kind, payload, created_at, updated_at) VALUES('op', 'rename', '{}', 1, 1);
)sql");
  }
  if (version >= 3) exec_ok(db, "INSERT INTO local_auth_state VALUES('session', 'x');");
  if (version >= 4) {
    exec_ok(db,
            "INSERT INTO recording_sessions(kind, state, created_at, updated_at) VALUES('video', 'reserved', 1, 1);");
  }
  // An update and not an insert, because version 5 adds columns to a table that already has its
  // row from the block for version 2. The upgrade test reads the values back as 20|7.
  if (version >= 5) exec_ok(db, "UPDATE media_files SET observed_mtime='20', hash_checked_at=7;");
}

// Each table's rows, read through the columns it had before the upgrade.
std::map<std::string, std::vector<std::string>> rows_by_table(Connection& db) {
  std::map<std::string, std::vector<std::string>> out;
  // SQLite's own tables and those of the full-text index are left out: their content is internal
  // storage, which may change without any library row being lost.
  const auto tables = rows_of(db,
                              "SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                              "AND name NOT LIKE 'assets_fts%' ORDER BY name");
  for (const auto& table : tables) {
    std::string cols;
    // Builds a quoted list, so that columns id and name become "id", "name". The quotes keep a
    // column whose name is also an SQL keyword usable.
    for (const auto& c : column_names(db, table)) cols += (cols.empty() ? "\"" : ", \"") + c + "\"";
    out[table] = rows_of(db, "SELECT " + cols + " FROM \"" + table + "\" ORDER BY rowid");
    // The column list is stored as the first entry, ahead of the rows. The caller needs it to read
    // the same columns again after the upgrade, when the table may have gained others; the rows
    // therefore begin at index 1.
    out[table].insert(out[table].begin(), cols);
  }
  return out;
}

// The shape of a schema: every object's name, and each table's columns and
// foreign keys as SQLite reports them.
std::vector<std::string> schema_shape(Connection& db) {
  // The SQL text of the objects is left out on purpose, since a column added by ALTER TABLE can
  // leave a different text than one written in CREATE TABLE. The column rows include their
  // position, so the order of columns still has to agree.
  auto out = rows_of(db, "SELECT type, name, tbl_name FROM sqlite_schema ORDER BY type, name");
  const auto tables = rows_of(db, "SELECT name FROM sqlite_schema WHERE type='table' ORDER BY name");
  for (const auto& t : tables) {
    for (auto& r : rows_of(db, "SELECT * FROM pragma_table_info('" + t + "')")) out.push_back(t + ": " + r);
    for (auto& r : rows_of(db, "SELECT * FROM pragma_foreign_key_list('" + t + "')")) out.push_back(t + " fk: " + r);
  }
  return out;
}

TEST(LibraryMigrationsTest, EveryOlderVersionUpgradesToSixKeepingItsRows) {
  test::TempDir dir;
  // The yardstick for all six upgrades: a library made in one go from an empty file.
  Connection fresh = open_library_db(dir / "fresh.db");
  ASSERT_TRUE(apply_library_schema(fresh).ok());
  const auto current_shape = schema_shape(fresh);

  for (int version = 0; version <= 5; ++version) {
    SCOPED_TRACE("from version " + std::to_string(version));
    Connection db = open_library_db(dir / ("v" + std::to_string(version) + ".db"));
    build_library_at(db, version);
    add_rows_for_version(db, version);
    // Makes sure that the fixture really stands at the old version; otherwise the upgrade might
    // have nothing to do and pass unnoticed.
    ASSERT_EQ(int_of(db, "PRAGMA user_version"), version);
    // Taken before the upgrade, because the column lists have to be the old ones.
    const auto before = rows_by_table(db);

    auto st = apply_library_schema(db);
    ASSERT_TRUE(st.ok()) << st.error().joined();

    EXPECT_EQ(int_of(db, "PRAGMA user_version"), 6);
    // Called after the upgrade has returned, since the integrity check refuses to run inside a
    // transaction.
    EXPECT_TRUE(check_library_integrity(db).ok());
    EXPECT_EQ(schema_shape(db), current_shape);
    for (const auto& [table, rows] : before) {
      // rows[0] is the old column list and the rest are the old rows, so columns added by the
      // upgrade do not disturb the comparison. A row lost, changed or renumbered would.
      EXPECT_EQ(rows_of(db, "SELECT " + rows[0] + " FROM \"" + table + "\" ORDER BY rowid"),
                std::vector<std::string>(rows.begin() + 1, rows.end()))
          << table;
    }
    // Columns added by later scripts read as their defaults on old rows.
    EXPECT_EQ(rows_of(db, "SELECT archived, source_url, tags_text, ocr_text, primary_version_id FROM assets"),
              (std::vector<std::string>{"0||||∅", "0||||∅"}));
    // parent_id has no default and reads as NULL, printed as ∅, while the other two added columns
    // read as 0.
    EXPECT_EQ(rows_of(db, "SELECT id, parent_id, sort_order, pinned FROM projects"),
              (std::vector<std::string>{"1|∅|0|0", "2|∅|0|0"}));
    // The fixture writes an asset version only from version 1 on. Its insert never names file_id,
    // so the column must read as NULL whichever script added it.
    if (version >= 1) {
      EXPECT_EQ(rows_of(db, "SELECT asset_id, file_id FROM asset_versions"), std::vector<std::string>{"1|∅"});
    }
    // Versions 2 to 4 have a media file but no checksum columns yet, so they show the defaults,
    // empty text and 0. At version 5 the fixture has set both, and the values must survive.
    if (version >= 2) {
      EXPECT_EQ(rows_of(db, "SELECT observed_mtime, hash_checked_at FROM media_files"),
                std::vector<std::string>{version >= 5 ? "20|7" : "|0"});
    }
    // A failed transcript is not carried over.
    EXPECT_EQ(int_of(db, "SELECT count(*) FROM tovi_speech_model_outputs"), 0);
  }
}

TEST(LibraryMigrationsTest, CurrentLibraryRunsNoScript) {
  test::TempDir dir;
  Connection db = open_library_db(dir / "library.db");
  ASSERT_TRUE(apply_library_schema(db).ok());
  add_rows_for_version(db, 6);
  const auto before = dump_library(db);
  // The counter covers rows inserted, updated or deleted on this connection since it opened.
  // Schema statements need not move it, which is why the dump is compared as well.
  const int changes = sqlite3_total_changes(db.get());

  // Because migrate_library_schema is called directly, the test opens and commits the transaction
  // itself. The counter is read before the COMMIT.
  exec_ok(db, "BEGIN");
  auto st = migrate_library_schema(db);
  ASSERT_TRUE(st.ok()) << st.error().joined();
  EXPECT_EQ(sqlite3_total_changes(db.get()), changes);
  exec_ok(db, "COMMIT");
  EXPECT_EQ(dump_library(db), before);
}

// Each library is complete at version 6 and then claims an older number, so scripts run again over
// columns that already exist. Lowered to 3, the run gets through v4 and stops at v5, which shows
// that v4 can pass over its own earlier result while v5 cannot.
TEST(LibraryMigrationsTest, LoweredVersionFailsNamingTheScriptAndRollsBack) {
  struct Case {
    int lowered_to;
    const char* message;
    const char* duplicate_column;
  };
  const Case cases[] = {
      {0, "资料库迁移 v1 失败，升级事务将回滚", "archived"},
      {1, "资料库迁移 v2 失败，升级事务将回滚", "file_id"},
      {3, "资料库迁移 v5 失败，升级事务将回滚", "observed_mtime"},
      {4, "资料库迁移 v5 失败，升级事务将回滚", "observed_mtime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lowered_to);
    test::TempDir dir;
    Connection db = open_library_db(dir / "library.db");
    ASSERT_TRUE(apply_library_schema(db).ok());
    exec_ok(db, "PRAGMA user_version = " + std::to_string(c.lowered_to) + ";");
    // Taken after the number is lowered, so the final comparison is with the state the upgrade
    // started from. In the case lowered to 3 this also covers what v4 did before v5 failed.
    const auto before = dump_library(db);

    auto st = apply_library_schema(db);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, c.message);
    // The message names the script, and the single cause carries SQLite's own text with the
    // column, so both have to reach the caller.
    ASSERT_EQ(st.error().causes.size(), 1u);
    EXPECT_EQ(st.error().causes[0], std::string("duplicate column name: ") + c.duplicate_column);
    // A failed upgrade has to close its transaction; one left open would make the next integrity
    // check on this connection refuse to run.
    EXPECT_FALSE(in_transaction(db));
    EXPECT_EQ(dump_library(db), before);
  }
}

// A version-5 library with transcripts: asset 1 is current, asset 2's stamp
// is stale, asset 3's transcript failed, asset 4 has a current stamp whose
// revision holds colons and no passages.
void add_transcripts(Connection& db) {
  // A stamp reads size:mtime:revision. Asset 1 has 100:200 and matches; asset 2 has 100:199
  // against an mtime of 200 and does not. Asset 5 has a passage but no stamp at all. The rowids
  // are given with gaps, so a renumbering during the copy would show.
  exec_ok(db, R"sql(
INSERT INTO assets(id, path, kind, size, mtime) VALUES
  (1, '/lib/1.mp4', 'video', 100, 200), (2, '/lib/2.mp4', 'video', 100, 200),
  (3, '/lib/3.mp4', 'video', 100, 200), (4, '/lib/4.mp3', 'audio', 5, 6),
  (5, '/lib/5.mp3', 'audio', 7, 8);
INSERT INTO tovi_speech_meta VALUES
  (1, '100:200:whisper-a', NULL), (2, '100:199:whisper-a', NULL),
  (3, '100:200:whisper-a', 'decoder failed'), (4, '5:6:rev:with:colons', NULL);
INSERT INTO tovi_passages(rowid, asset, offset, stop, body) VALUES
  (7, 1, 0.0, 1.5, 'hello'), (8, 2, 0.0, 1.0, 'stale'), (12, 1, 1.5, 3.0, 'world'),
  (13, 3, 0.0, 1.0, 'failed'), (14, 5, 0.0, 1.0, 'no transcript'), (20, 1, 3.0, 4.0, NULL);
)sql");
}

TEST(LibraryMigrationsTest, CurrentTranscriptsCarryOverToModelOutputs) {
  test::TempDir dir;
  Connection db = open_library_db(dir / "library.db");
  build_library_at(db, 5);
  add_transcripts(db);
  // Both old tables are read before the upgrade, to show later that the transcripts are copied and
  // not moved.
  const auto old_meta = rows_of(db, "SELECT * FROM tovi_speech_meta ORDER BY asset");
  const auto old_passages = rows_of(db, "SELECT rowid, * FROM tovi_passages ORDER BY rowid");

  auto st = apply_library_schema(db);
  ASSERT_TRUE(st.ok()) << st.error().joined();

  // The revision is everything after the second colon: 5:6:rev:with:colons gives rev:with:colons,
  // and the full stamp is kept next to it. Assets 2, 3 and 5 are missing because of a stale stamp,
  // an error and no stamp.
  EXPECT_EQ(rows_of(db, "SELECT * FROM tovi_speech_model_outputs ORDER BY asset"),
            (std::vector<std::string>{"1|whisper-a|100:200:whisper-a", "4|rev:with:colons|5:6:rev:with:colons"}));
  // Numbered by the old rowids; a passage without text cannot be kept.
  EXPECT_EQ(rows_of(db, "SELECT * FROM tovi_speech_model_passages ORDER BY asset, entry"),
            (std::vector<std::string>{"1|whisper-a|7|0.0|1.5|hello", "1|whisper-a|12|1.5|3.0|world"}));
  EXPECT_EQ(rows_of(db, "SELECT * FROM tovi_speech_meta ORDER BY asset"), old_meta);
  EXPECT_EQ(rows_of(db, "SELECT rowid, * FROM tovi_passages ORDER BY rowid"), old_passages);

  // The trigger comes after the carry-over and now clears the new rows.
  exec_ok(db, "DELETE FROM assets WHERE id=1");
  // Asset 1 is the one with both an output and passages, so its deletion shows that both tables
  // are cleared.
  EXPECT_EQ(int_of(db, "SELECT count(*) FROM tovi_speech_model_outputs WHERE asset=1"), 0);
  EXPECT_EQ(int_of(db, "SELECT count(*) FROM tovi_speech_model_passages WHERE asset=1"), 0);
}

TEST(LibraryMigrationsTest, PassagesAlreadyPresentForARevisionAreNotCopiedAgain) {
  test::TempDir dir;
  Connection db = open_library_db(dir / "library.db");
  build_library_at(db, 5);
  add_transcripts(db);
  // Tables that a version-5 library already holds keep their rows: asset 1
  // has its passages for this revision, asset 4 an output with an old stamp.
  exec_ok(db, R"sql(
CREATE TABLE tovi_speech_model_outputs(asset INTEGER NOT NULL, revision TEXT NOT NULL, stamp TEXT NOT NULL,
  PRIMARY KEY(asset, revision));
CREATE TABLE tovi_speech_model_passages(asset INTEGER NOT NULL, revision TEXT NOT NULL, entry INTEGER NOT NULL,
  offset REAL NOT NULL, stop REAL NOT NULL, body TEXT NOT NULL, PRIMARY KEY(asset, revision, entry));
INSERT INTO tovi_speech_model_outputs VALUES(4, 'old', '1:2:old');
INSERT INTO tovi_speech_model_passages VALUES(1, 'whisper-a', 1, 0, 9, 'kept');
INSERT INTO tovi_passages(rowid, asset, offset, stop, body) VALUES(30, 4, 0.0, 2.0, 'four');
)sql");

  auto st = apply_library_schema(db);
  ASSERT_TRUE(st.ok()) << st.error().joined();

  // The key is asset and revision together, so asset 4 keeps its old output and gains a second
  // one. Asset 1 still gets its output row although its passages were there already.
  EXPECT_EQ(rows_of(db, "SELECT * FROM tovi_speech_model_outputs ORDER BY asset, revision"),
            (std::vector<std::string>{"1|whisper-a|100:200:whisper-a", "4|old|1:2:old",
                                      "4|rev:with:colons|5:6:rev:with:colons"}));
  // Entries 7 and 12 of asset 1 would not collide with its entry 1, yet they are left out: one
  // passage present for the asset and revision is enough to skip them all. Asset 4 had none for
  // its revision, so passage 30 is copied. The 0 and 9 inserted as integers read back as 0.0 and
  // 9.0 because the columns are REAL.
  EXPECT_EQ(rows_of(db, "SELECT * FROM tovi_speech_model_passages ORDER BY asset, revision, entry"),
            (std::vector<std::string>{"1|whisper-a|1|0.0|9.0|kept", "4|rev:with:colons|30|0.0|2.0|four"}));
}

}  // namespace
}  // namespace tovi
