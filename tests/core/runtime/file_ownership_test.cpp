/*
 * Checks who still needs a media file: which asset owns a shared file, whether live assets or
 * boards use it, and whether an undo entry holds it. It also covers the two repair passes,
 * reconcile_staged_removals, which brings recorded locations in line with interrupted trash moves,
 * and backfill_asset_files, which links whatever is not yet in the index. The tests record assets
 * through the file index first, since ownership is read from those rows, then change the missing
 * column, the undo tables or the disk and ask again.
 */
#include "core/runtime/file_ownership.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/file_index.h"
#include "tests/core/runtime/file_index_fixtures.h"

namespace tovi::file_ownership_test {
namespace {

namespace fs = std::filesystem;
using test::IndexedLibrary;
using test::int_of;
using test::rows_of;

void ok(const Status& st) { EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().joined()); }

void sql(IndexedLibrary& t, const std::string& text) { test::exec_ok(t.state.db, text); }

// An error fails the test here and also reads as false, so an EXPECT_FALSE around this call cannot
// hide it.
bool yes(Result<bool> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().joined());
  return r.ok() && *r;
}

std::string id(int64_t v) { return std::to_string(v); }

TEST(FileOwnershipTest, SharedFileOwnerIsTheLowestPresentOwnerOfThePrimaryFile) {
  IndexedLibrary t;
  const fs::path shared = t.file(t.out / "shared.png");
  const int64_t tool_output = t.add_asset(t.file(t.out / "in.png"));
  const int64_t trashed = t.add_asset(shared);  // lowest owner, but in the trash
  // This spelling steps through a file as if it were a folder, which the disk would not resolve.
  // Folded as text it is shared.png again, so the asset becomes another owner of the same media
  // file.
  const int64_t second = t.add_asset(shared.string() + "/../shared.png");
  const int64_t third = t.add_asset(t.out / "." / "shared.png");
  for (int64_t a : {tool_output, trashed, second, third}) ok(record_file_location(t.state, a));
  auto owner = [&](int64_t a) {
    auto r = shared_file_owner(t.state, a);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : -1;
  };

  EXPECT_EQ(owner(tool_output), tool_output);  // no primary version
  const int64_t version = t.add_version(tool_output, 1, shared);
  // The version was added after the first recording, so it has no media file yet; the second call
  // links it to the shared one.
  ok(record_file_location(t.state, tool_output));
  sql(t, "UPDATE assets SET primary_version_id=" + id(version) + " WHERE id=" + id(tool_output));
  EXPECT_EQ(owner(tool_output), trashed);
  sql(t, "UPDATE assets SET missing=2 WHERE id=" + id(trashed));
  EXPECT_EQ(owner(tool_output), second);
  // State 1 also rules an owner out here. With no owner present the answer falls back to the asset
  // that was asked about.
  sql(t, "UPDATE assets SET missing=1 WHERE id IN (" + id(second) + "," + id(third) + ")");
  EXPECT_EQ(owner(tool_output), tool_output);
}

TEST(FileOwnershipTest, FileInUseByLiveAssetsAndBoards) {
  IndexedLibrary t;
  const fs::path file = t.file(t.out / "dir" / "a.png");
  const int64_t asset = t.add_asset(file);
  ok(record_file_location(t.state, asset));
  const std::vector<fs::path> spellings = {file, t.out / "dir" / "." / "x" / ".." / "a.png"};
  for (const auto& spelling : spellings) EXPECT_TRUE(yes(file_in_use(t.state, spelling))) << spelling;

  sql(t, "UPDATE assets SET missing=1 WHERE id=" + id(asset));
  EXPECT_TRUE(yes(file_in_use(t.state, file)));  // gone from its place still counts
  sql(t, "UPDATE assets SET missing=2 WHERE id=" + id(asset));
  for (const auto& spelling : spellings) EXPECT_FALSE(yes(file_in_use(t.state, spelling))) << spelling;

  // The asset is still in the trash at this point, so it is the board node naming it that keeps
  // its file in use.
  sql(t, "INSERT INTO tovi_boards VALUES('b1','board','{\"nodes\":[{\"type\":\"asset\",\"asset\":" + id(asset) +
             "}]}',1,0)");
  for (const auto& spelling : spellings) EXPECT_TRUE(yes(file_in_use(t.state, spelling))) << spelling;
  // Case matters in names, so A.png is another file that nothing uses.
  EXPECT_FALSE(yes(file_in_use(t.state, t.out / "dir" / "A.png")));
}

// A reference counts only as an object of type asset inside a nodes array. Asset 10 follows a text
// node in the same array, so an unusable node must be skipped without giving up on the rest.
TEST(FileOwnershipTest, ZurarMediaRefsReadsTheNodesOfBoards) {
  IndexedLibrary t;
  sql(t,
      "INSERT INTO tovi_boards VALUES"
      "('b1','one','{\"nodes\":[{\"type\":\"asset\",\"asset\":7},{\"type\":\"note\",\"asset\":8}]}',1,0),"
      "('b2','two','{\"nodes\":[\"{\\\"type\\\":\\\"asset\\\",\\\"asset\\\":9}\",{\"type\":\"asset\",\"asset\":10}]}',"
      "1,0),"
      "('b3','bad','not json {\"type\":\"asset\",\"asset\":11}',1,0),"
      "('b4','map','{\"nodes\":{\"x\":{\"type\":\"asset\",\"asset\":12}}}',1,0)");
  // Without a board id all boards are searched; with one, only that board counts, so 7 is found in
  // b1 but not in b2.
  struct Case {
    int64_t asset;
    std::optional<std::string> board;
    bool referenced;
  } cases[] = {
      {7, std::nullopt, true},   {7, "b1", true},           {7, "b2", false},
      {8, std::nullopt, false},  // a node of another type
      {9, std::nullopt, false},  // a node that is text, not an object
      {10, "b2", true},          {10, "b1", false},         {11, std::nullopt, false},  // data that is not JSON
      {12, std::nullopt, false},                                                        // "nodes" that is not an array
      {0, std::nullopt, false},  {-7, std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(yes(zurar_media_refs(t.state, c.asset, c.board)), c.referenced)
        << c.asset << " " << c.board.value_or("*");

  sql(t, "DROP TABLE tovi_boards");
  // A library without the boards table answers false instead of an SQL error, and file_in_use,
  // which consults the boards too, has to cope as well.
  EXPECT_FALSE(yes(zurar_media_refs(t.state, 7, std::nullopt)));
  EXPECT_FALSE(yes(file_in_use(t.state, t.out / "x.png")));
}

TEST(FileOwnershipTest, FileHeldForUndoByAnotherOwnerOnly) {
  IndexedLibrary t;
  const fs::path file = t.file(t.out / "a.png");
  const int64_t first = t.add_asset(file);
  const int64_t second = t.add_asset(t.out / "x" / ".." / "a.png");
  ok(record_file_location(t.state, first));
  ok(record_file_location(t.state, second));
  // Asks with a spelling that neither asset was stored with, so the lookup has to normalise the
  // path.
  auto held = [&](int64_t asking) { return yes(file_held_for_undo(t.state, t.out / "." / "a.png", asking)); };

  EXPECT_FALSE(held(first));
  sql(t, "UPDATE assets SET missing=2 WHERE id=" + id(second));
  EXPECT_FALSE(held(first));  // trashed, but no staged entry
  // The staged entry alone now makes the difference: the other owner was already in the trash one
  // step earlier and held nothing.
  sql(t, "INSERT INTO native_removed VALUES('batch-1'," + id(second) + ",'" + file.string() + "','/stage/a.png')");
  EXPECT_TRUE(held(first));
  EXPECT_FALSE(held(second));  // the asking asset never holds its own file

  sql(t, "DELETE FROM native_removed; UPDATE assets SET missing=3 WHERE id=" + id(second));
  EXPECT_FALSE(held(first));
  // With the staged entry gone, an asset in state 3 holds the file through an undo record that
  // lists it. The list also names 1000, which is no asset here and must do no harm.
  sql(t, "INSERT INTO native_undo(method,data) VALUES('remove','{\"assets\":[1000," + id(second) + "]}')");
  EXPECT_TRUE(held(first));
  sql(t, "UPDATE native_undo SET data='not json'");
  // Undo data that cannot be parsed holds nothing and is not an error.
  EXPECT_FALSE(held(first));
}

// A location follows the file only when the source is gone and the destination exists, which is
// the case for moved.png alone. With both files present, with only the source, or with neither,
// the recorded place stays as it was.
TEST(FileOwnershipTest, ReconcileStagedRemovalsFinishesInterruptedTrashMoves) {
  IndexedLibrary t;
  const fs::path stage = t.lib / "recoverable-files" / "batch";
  struct Row {
    const char* name;
    bool at_source;
    bool at_dest;
    bool moves;
  } rows[] = {
      {"moved.png", false, true, true},
      {"both.png", true, true, false},
      {"not-yet.png", true, false, false},
      {"lost.png", false, false, false},
  };
  std::vector<int64_t> files;
  for (const auto& r : rows) {
    const fs::path source = t.out / r.name;
    // Each file exists while it is indexed. The disk is changed only afterwards, so the index
    // still names the source, as after an interrupted move.
    t.file(source);
    const int64_t asset = t.add_asset(source);
    ok(record_file_location(t.state, asset));
    files.push_back(int_of(t.state.db, "SELECT file_id FROM asset_files WHERE asset_id=" + id(asset)));
    sql(t, "INSERT INTO native_removed VALUES('b'," + id(asset) + ",'" + source.string() + "','" +
               (stage / r.name).string() + "')");
    if (r.at_dest) t.file(stage / r.name);
    if (!r.at_source) fs::remove(source);
  }
  ok(reconcile_staged_removals(t.state));
  EXPECT_FALSE(in_transaction(t.state.db));
  for (size_t i = 0; i < files.size(); ++i) {
    const fs::path expected = rows[i].moves ? stage / rows[i].name : t.out / rows[i].name;
    EXPECT_EQ(rows_of(t.state.db, "SELECT absolute_path FROM file_locations WHERE file_id=" + id(files[i])),
              std::vector<std::string>{expected.string()})
        << rows[i].name;
  }
  // A second pass finds nothing left to do, so repeating the repair is harmless.
  const auto after = test::dump_library(t.state.db);
  ok(reconcile_staged_removals(t.state));
  EXPECT_EQ(test::dump_library(t.state.db), after);
}

TEST(FileOwnershipTest, BackfillLinksEveryAssetOnceAndThenOnlyReconciles) {
  IndexedLibrary t;
  const int64_t a = t.add_asset(t.file(t.lib / "collected" / "a.png"));
  const int64_t b = t.add_asset(t.file(t.out / "b.png"));
  // b is linked before its version is added, so the backfill also has to look for versions of
  // assets that are already in asset_files.
  ok(record_file_location(t.state, b));
  const int64_t v = t.add_version(b, 1, t.file(t.out / "b-v1.png"));  // a version without a file
  const fs::path moved = t.out / "c.png";
  const int64_t c = t.add_asset(moved);
  // Neither the source nor the staged file exists yet, so the first backfill links c at its stored
  // path and leaves the staged entry unresolved.
  sql(t, "INSERT INTO native_removed VALUES('b'," + id(c) + ",'" + moved.string() + "','" +
             (t.lib / "recoverable-files" / "c.png").string() + "')");

  ok(backfill_asset_files(t.state));
  EXPECT_FALSE(in_transaction(t.state.db));
  EXPECT_EQ(rows_of(t.state.db, "SELECT asset_id FROM asset_files ORDER BY asset_id"),
            (std::vector<std::string>{id(a), id(b), id(c)}));
  EXPECT_EQ(int_of(t.state.db, "SELECT storage='managed' FROM assets WHERE id=" + id(a)), 1);
  EXPECT_EQ(int_of(t.state.db, "SELECT file_id IS NOT NULL FROM asset_versions WHERE id=" + id(v)), 1);

  // The staged file reached its destination after the first run.
  t.file(t.lib / "recoverable-files" / "c.png");
  // All assets are linked by now, so what this run adds is the reconciling: the source is absent,
  // the destination exists, and the location moves there.
  ok(backfill_asset_files(t.state));
  EXPECT_EQ(int_of(t.state.db, "SELECT count(*) FROM file_locations WHERE absolute_path='" +
                                   (t.lib / "recoverable-files" / "c.png").string() + "'"),
            1);
  const auto after = test::dump_library(t.state.db);
  ok(backfill_asset_files(t.state));
  EXPECT_EQ(test::dump_library(t.state.db), after);
}

}  // namespace
}  // namespace tovi::file_ownership_test
