// Trash and undo: the staging layout, batches, restores that move all or
// nothing, the checks that keep a link or a changed record from steering a
// restore, and the methods as a running tovi-core answers them.
#include "core/library/trash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/core/runtime/journal_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::FileLibrary;

// Every media file the test can reach, by SHA-256: the linked files, the
// staging tree and what a test moved aside.
std::map<std::string, std::string> media_state(FileLibrary& t) {
  // The result maps each path to its hash, so comparing two snapshots shows a file that moved,
  // vanished, appeared or changed content. The moved-away folder exists in just one case;
  // elsewhere it adds nothing.
  auto all = test::files_by_hash(t.files);
  for (const fs::path& extra : {t.lib / "recoverable-files", t.dir / "moved-away"})
    for (const auto& [path, hash] : test::files_by_hash(extra)) all[path] = hash;
  return all;
}

// Batch ids sort by time as text, so descending order puts the newest staging entry first. An
// asset without an entry gives an empty string.
std::string staged_of(FileLibrary& t, int64_t id) {
  const auto rows = t.rows("SELECT dest FROM native_removed WHERE id=" + std::to_string(id) + " ORDER BY batch DESC");
  return rows.empty() ? "" : rows[0];
}

TEST(TrashTest, BatchIdsAreTimeOrderedAndDistinct) {
  const std::string first = make_trash_batch_id();
  const std::string second = make_trash_batch_id();
  // The leading digits and the final number have fixed widths, and the process id between them is
  // the same within one run. That is why comparing two ids as text gives their order in time,
  // which staged_of relies on.
  const std::regex form("[0-9]{13}-" + std::to_string(::getpid()) + "-[0-9]{20}");
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_NE(first, second);
  EXPECT_LT(first, second);
}

TEST(TrashTest, StagesEachFileBelowItsBatchAndAssetAndMarksItInTrash) {
  FileLibrary t;
  const int64_t a = t.add_asset(t.files / "a.png", "A");
  const int64_t b = t.add_asset(t.files / "deep/b.png", "B");
  auto count = move_to_recoverable_trash(t.state, {a, b});
  ASSERT_TRUE(count.ok()) << count.error().joined();
  EXPECT_EQ(*count, 2);

  const auto batches = t.rows("SELECT DISTINCT batch FROM native_removed");
  ASSERT_EQ(batches.size(), 1u);
  const fs::path root = t.lib / "recoverable-files" / batches[0];
  EXPECT_EQ(staged_of(t, a), (root / std::to_string(a) / "a.png").string());
  EXPECT_EQ(staged_of(t, b), (root / std::to_string(b) / "b.png").string());
  EXPECT_EQ(test::read_file(staged_of(t, b)), "B");
  EXPECT_FALSE(fs::exists(t.files / "a.png"));
  // The asset keeps its original path while in trash, since that is where a restore puts the file
  // back. Only `missing` changes, to 2.
  EXPECT_EQ(t.rows("SELECT id,missing,path FROM assets ORDER BY id"),
            (std::vector<std::string>{std::to_string(a) + "|2|" + (t.files / "a.png").string(),
                                      std::to_string(b) + "|2|" + (t.files / "deep/b.png").string()}));
  // Unlike assets.path, the file index follows the file to its staged place.
  EXPECT_EQ(t.indexed_path(a), staged_of(t, a));
}

TEST(TrashTest, AnUnknownAssetFailsTheWholeCallBeforeAnythingMoves) {
  FileLibrary t;
  const int64_t a = t.add_asset(t.files / "a.png", "A");
  // The valid asset comes first on purpose: if ids were checked one by one while moving, a.png
  // would already be gone when 999 fails.
  auto count = move_to_recoverable_trash(t.state, {a, 999});
  ASSERT_FALSE(count.ok());
  EXPECT_TRUE(fs::exists(t.files / "a.png"));
  // The refusal also comes before an operation is recorded, so there is nothing to recover later.
  EXPECT_EQ(t.number("SELECT count(*) FROM file_operations"), 0);
}

TEST(TrashTest, UndoRestoresTheNewestBatchAndRestoreTakesChosenOnes) {
  FileLibrary t;
  const int64_t a = t.add_asset(t.files / "a.png", "A");
  const int64_t b = t.add_asset(t.files / "b.png", "B");
  const int64_t c = t.add_asset(t.files / "c.png", "C");
  ASSERT_TRUE(move_to_recoverable_trash(t.state, {a, b}).ok());
  ASSERT_TRUE(move_to_recoverable_trash(t.state, {c}).ok());
  EXPECT_EQ(t.number("SELECT count(DISTINCT batch) FROM native_removed"), 2);

  // Only the newest batch comes back, which holds c alone, so the count is 1 while a and b stay in
  // trash.
  auto undone = undo_last_trash_batch(t.state);
  ASSERT_TRUE(undone.ok()) << undone.error().joined();
  EXPECT_EQ(*undone, 1);
  EXPECT_EQ(test::read_file(t.files / "c.png"), "C");
  EXPECT_EQ(t.indexed_path(c), (t.files / "c.png").string());

  // Ids of assets that are not in trash restore nothing.
  auto none = trash_batch_entries(t.state, {c});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // An entry can be picked out of a batch: b is returned without a, although both were trashed in
  // one call.
  auto chosen = trash_batch_entries(t.state, {b});
  ASSERT_TRUE(chosen.ok());
  ASSERT_EQ(chosen->size(), 1u);
  EXPECT_EQ((*chosen)[0].id, b);
  ASSERT_TRUE(undo_trash(t.state, *chosen).ok());
  EXPECT_EQ(test::read_file(t.files / "b.png"), "B");

  // An empty id list selects everything still in trash and not nothing. After c and b went back
  // that is a alone, hence the count of 1 below.
  auto rest = trash_batch_entries(t.state, {});
  ASSERT_TRUE(rest.ok());
  auto restored = undo_trash(t.state, *rest);
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(*restored, 1);
  EXPECT_EQ(t.rows("SELECT missing FROM assets ORDER BY id"), (std::vector<std::string>{"0", "0", "0"}));
  EXPECT_EQ(t.number("SELECT count(*) FROM native_removed"), 0);
  // Undoing with an empty trash is a success with count 0, not an error.
  auto empty = undo_last_trash_batch(t.state);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, 0);
}

// A restore refuses the whole call, and moves nothing, when one entry cannot
// safely go back.
TEST(TrashTest, OneEntryThatCannotGoBackKeepsTheWholeRestoreFromMoving) {
  // Each `meddle` spoils only the entry of b, after a and b were trashed together. The entry of a
  // stays restorable, so a restore that moved files one by one would show up as a moved a.png.
  struct Case {
    const char* name;
    std::function<void(FileLibrary&, int64_t asset, const fs::path& staged)> meddle;
    std::string message;  // with {} for the original path
  } cases[] = {
      {"original filled by a new file",
       [](FileLibrary& t, int64_t, const fs::path&) { test::write_file(t.files / "b.png", "new B"); },
       "原位置已有文件，撤回已保留，先处理冲突：{}"},
      {"staged file replaced by a link",
       [](FileLibrary& t, int64_t, const fs::path& staged) {
         // The link's target holds the same byte as the staged file, so comparing content could
         // not tell them apart; the refusal must come from the file type.
         test::write_file(t.files / "elsewhere.png", "B");
         fs::remove(staged);
         fs::create_symlink(t.files / "elsewhere.png", staged);
       },
       "待还原路径不是普通文件"},
      {"asset folder replaced by a link",
       [](FileLibrary& t, int64_t, const fs::path& staged) {
         // The staged path still opens the real file, now through a linked parent folder. Checking
         // the last path component alone would miss this.
         const fs::path moved = t.dir / "moved-away";
         fs::rename(staged.parent_path(), moved);
         fs::create_symlink(moved, staged.parent_path());
       },
       "待还原路径不是普通文件"},
      {"asset added again while in trash",
       [](FileLibrary& t, int64_t asset, const fs::path&) {
         // The staging entry stays while the asset counts as present again, so the two records
         // contradict each other and the restore must not choose between them.
         t.exec("UPDATE assets SET missing=0 WHERE id=" + std::to_string(asset));
       },
       "待还原素材的原路径已变化"},
      {"entry pointing outside the staging layout",
       [](FileLibrary& t, int64_t asset, const fs::path&) {
         // The stray file exists and is a regular file, so only the check of the staging layout
         // can refuse it. Without that check a changed record could make a restore move a file
         // from somewhere else.
         test::write_file(t.files / "stray.png", "stray");
         t.exec("UPDATE native_removed SET dest='" + (t.files / "stray.png").string() +
                "' WHERE id=" + std::to_string(asset));
       },
       "待还原路径超出资料库暂存位置"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileLibrary t;
    const int64_t a = t.add_asset(t.files / "a.png", "A");
    const int64_t b = t.add_asset(t.files / "b.png", "B");
    ASSERT_TRUE(move_to_recoverable_trash(t.state, {a, b}).ok());
    // The staged path is looked up before `meddle` runs, because one case overwrites that very
    // record.
    c.meddle(t, b, staged_of(t, b));
    // The snapshot is taken after the meddling and before the undo, so the comparison below
    // measures the undo alone.
    const auto files_before = media_state(t);
    auto restored = undo_last_trash_batch(t.state);
    ASSERT_FALSE(restored.ok());
    std::string expected = c.message;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, (t.files / "b.png").string());
    EXPECT_EQ(restored.error().message, expected);
    EXPECT_EQ(media_state(t), files_before);
    // A refusal happens before an undoTrash operation is recorded, so no half-begun restore is
    // left in the journal.
    EXPECT_EQ(t.number("SELECT count(*) FROM file_operations WHERE kind='undoTrash'"), 0);
  }
}

TEST(TrashTest, EntriesWithoutAStagedFileAreSettledOrSkipped) {
  FileLibrary t;
  const int64_t a = t.add_asset(t.files / "a.png", "A");
  const int64_t b = t.add_asset(t.files / "b.png", "B");
  ASSERT_TRUE(move_to_recoverable_trash(t.state, {a, b}).ok());
  // a: no staged file recorded, but its original is back; b: its staged file vanished.
  fs::rename(staged_of(t, a), t.files / "a.png");
  t.exec("UPDATE native_removed SET dest='' WHERE id=" + std::to_string(a));
  fs::remove(staged_of(t, b));
  auto restored = undo_last_trash_batch(t.state);
  ASSERT_TRUE(restored.ok()) << restored.error().joined();
  // Only a counts as restored. One entry whose staged file is gone does not block the batch,
  // unlike the conflicts in the test above.
  EXPECT_EQ(*restored, 1);
  EXPECT_EQ(t.rows("SELECT id,missing FROM assets ORDER BY id"),
            (std::vector<std::string>{std::to_string(a) + "|0", std::to_string(b) + "|2"}));
  // The entry of b survives with its asset still at 2, so the record of the lost file is not
  // silently dropped.
  EXPECT_EQ(t.rows("SELECT id FROM native_removed"), std::vector<std::string>{std::to_string(b)});
}

TEST(TrashTest, InTrashDependsOnStateAndStagingEntry) {
  FileLibrary t;
  // The flag matters in one row only: state 2 with a staging entry is in trash when staged_ok is
  // false and not when it is true. States 0 and 1 are never in trash, and state 3 is in both
  // modes, with or without an entry.
  struct Case {
    int missing;
    bool entry;
    bool strict;   // staged_ok false
    bool lenient;  // staged_ok true
  } cases[] = {
      {0, false, false, false}, {1, false, false, false}, {2, true, true, false},
      {2, false, true, true},   {3, false, true, true},   {3, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("missing=" + std::to_string(c.missing) + (c.entry ? " with entry" : ""));
    // The current number of assets serves as the file name, giving 0.png, 1.png and so on, so the
    // cases can share one library without clashing.
    const int64_t id = t.add_asset(t.files / (std::to_string(t.number("SELECT count(*) FROM assets")) + ".png"), "x");
    t.exec("UPDATE assets SET missing=" + std::to_string(c.missing) + " WHERE id=" + std::to_string(id));
    // The entry's destination is just "d", with no file behind it: the answer depends on the
    // entry's presence and not on the staged file.
    if (c.entry) t.exec("INSERT INTO native_removed VALUES('b'," + std::to_string(id) + ",'s','d')");
    EXPECT_EQ(*is_in_trash(t.state, id, false), c.strict);
    EXPECT_EQ(*is_in_trash(t.state, id, true), c.lenient);
  }
  // An unknown id is answered with false, not with an error.
  EXPECT_FALSE(*is_in_trash(t.state, 12345, false));
}

TEST(TrashTest, TrashIdsMustBeAListOfPositiveIntegers) {
  // `ids` without a value means the argument is refused with `message`. There are two refusals:
  // one for an argument that is no list, one for a list with a bad element.
  struct Case {
    Json argument;
    std::optional<std::vector<int64_t>> ids;
    const char* message;
  } cases[] = {
      {Json::array(), std::vector<int64_t>{}, ""},
      {Json::array({3, 1}), std::vector<int64_t>{3, 1}, ""},
      {Json("1"), std::nullopt, "请指定回收站素材"},
      {Json(), std::nullopt, "请指定回收站素材"},
      {Json::array({1, 0}), std::nullopt, "回收站素材编号无效"},
      {Json::array({-2}), std::nullopt, "回收站素材编号无效"},
      {Json::array({1.5}), std::nullopt, "回收站素材编号无效"},
      {Json::array({"2"}), std::nullopt, "回收站素材编号无效"},
  };
  // A single bad element refuses the whole list, as in [1, 0], and a numeric string such as "2" is
  // not converted. Accepted ids keep their order, so [3, 1] stays [3, 1].
  for (const Case& c : cases) {
    auto ids = parse_trash_ids(c.argument);
    if (c.ids) {
      ASSERT_TRUE(ids.ok()) << to_compact(c.argument);
      EXPECT_EQ(*ids, *c.ids);
    } else {
      ASSERT_FALSE(ids.ok()) << to_compact(c.argument);
      EXPECT_EQ(ids.error().message, c.message);
    }
  }
}

TEST(TrashTest, StagingDirAcceptsOnlyTheEntrysOwnPlace) {
  FileLibrary t;
  const fs::path original = t.files / "a.png";
  // The expected place is derived from this entry: batch and asset name the two folders above the
  // staged file, and the original's folder decides where the second staging root may lie.
  const Json entry{{"original", original.string()}, {"batch", "100-7-00000000000000000001"}, {"asset", 42}};
  const fs::path lib_root = t.lib / "recoverable-files";
  // Staging is also accepted in this folder directly beside the original. The same folder name
  // anywhere else, as under "elsewhere" below, does not count.
  const fs::path beside_root = t.files / ".ToviDesign-待撤回";
  // `root` is the staging root the path belongs to, or no value when the path is refused. None of
  // these files is created, so the answers rest on the paths alone.
  struct Case {
    fs::path staged;
    std::optional<fs::path> root;
  } cases[] = {
      {lib_root / "100-7-00000000000000000001/42/a.png", lib_root},
      {beside_root / "100-7-00000000000000000001/42/a.png", beside_root},
      {beside_root / "100-7-00000000000000000001/42/other name.png", beside_root},
      {lib_root / "100-7-00000000000000000002/42/a.png", std::nullopt},    // another batch
      {lib_root / "100-7-00000000000000000001/43/a.png", std::nullopt},    // another asset
      {lib_root / "100-7-00000000000000000001/a.png", std::nullopt},       // too shallow
      {lib_root / "x/100-7-00000000000000000001/42/a.png", std::nullopt},  // too deep
      {t.lib / "other-folder/100-7-00000000000000000001/42/a.png", std::nullopt},
      {t.dir / "elsewhere/.ToviDesign-待撤回/100-7-00000000000000000001/42/a.png", std::nullopt},
      {lib_root / "100-7-00000000000000000001/42/../42/a.png", std::nullopt},
  };
  // The file name itself is free, so "other name.png" passes, but the folders must match exactly.
  // "42/../42" leads to the same place and is still refused, because a path with '..' is not
  // taken.
  for (const Case& c : cases) {
    EXPECT_EQ(trash_staging_dir(t.state, entry, c.staged), c.root) << c.staged;
  }
}

TEST(TrashTest, StagedFileIsPlainOnlyWithoutLinksUpToTheRoot) {
  FileLibrary t;
  const fs::path root = t.lib / "recoverable-files";
  const fs::path staged = root / "1-2-3/9/a.png";
  test::write_file(staged, "A");
  EXPECT_TRUE(staged_file_is_plain(root, staged));
  EXPECT_FALSE(staged_file_is_plain(root, root / "1-2-3/9"));           // a folder
  EXPECT_FALSE(staged_file_is_plain(root, root / "1-2-3/9/none.png"));  // missing
  EXPECT_FALSE(staged_file_is_plain(t.files, staged));                  // not below that root

  // The file here is a real one and only the batch folder, two levels above it, is a link. The
  // check therefore has to look at each folder between the root and the file.
  fs::create_directories(t.dir / "real/9");
  test::write_file(t.dir / "real/9/a.png", "A");
  fs::create_symlink(t.dir / "real", root / "4-5-6");
  EXPECT_FALSE(staged_file_is_plain(root, root / "4-5-6/9/a.png"));
}

// The duplicate clean trashes the removed copies and gives the kept asset
// what they had and it lacked.
TEST(TrashTest, DuplicateCleanMergesMetadataIntoTheKeptAsset) {
  // The four files differ in content, so nothing here is found by comparing them: which copy
  // merges into which asset comes only from the lists passed to the call.
  FileLibrary t;
  const int64_t bare = t.add_asset(t.files / "bare.png", "same");
  const int64_t prompted = t.add_asset(t.files / "prompted.png", "same 2");
  const int64_t rich = t.add_asset(t.files / "rich.png", "same 3");
  const int64_t rich2 = t.add_asset(t.files / "rich2.png", "same 4");
  const auto id = [](int64_t v) { return std::to_string(v); };
  t.exec("UPDATE assets SET pick=1 WHERE id=" + id(bare));
  t.exec("UPDATE assets SET prompt='kept prompt',prompt_src='png' WHERE id=" + id(prompted));
  t.exec("UPDATE assets SET note='rich note',prompt='rich prompt',prompt_src='xmp',pick=3 WHERE id IN (" + id(rich) +
         "," + id(rich2) + ")");
  t.exec("INSERT INTO projects(id,name) VALUES(1,'p1')");
  t.exec("INSERT INTO asset_projects VALUES(" + id(rich) + ",1)");
  t.exec("INSERT INTO tags(id,name) VALUES(1,'neon')");
  t.exec("INSERT INTO asset_tags VALUES(" + id(rich) + ",1)");

  // The first list names the assets to trash, the second pairs each kept asset with its removed
  // copies: bare takes from rich, prompted from rich2.
  auto count = move_duplicates_to_trash(t.state, {rich, rich2},
                                        {DuplicateMerge{bare, {rich}}, DuplicateMerge{prompted, {rich2}}});
  ASSERT_TRUE(count.ok()) << count.error().joined();
  EXPECT_EQ(*count, 2);
  // The prompt and its source travel as a pair. bare has no prompt and takes both, ending with
  // "rich prompt" and "xmp"; prompted keeps its own "kept prompt" and "png" and still gains the
  // note. The pick of 1 on bare gives way to 3, and the trashed copies keep their own metadata.
  EXPECT_EQ(t.rows("SELECT id,note,prompt,prompt_src,pick,missing FROM assets ORDER BY id"),
            (std::vector<std::string>{
                id(bare) + "|rich note|rich prompt|xmp|3|0", id(prompted) + "|rich note|kept prompt|png|3|0",
                id(rich) + "|rich note|rich prompt|xmp|3|2", id(rich2) + "|rich note|rich prompt|xmp|3|2"}));
  EXPECT_EQ(t.number("SELECT count(*) FROM asset_projects WHERE asset_id=" + id(bare)), 1);
  EXPECT_EQ(t.number("SELECT count(*) FROM asset_tags WHERE asset_id=" + id(bare)), 1);
  // Both copies go in one trash operation, and it is committed.
  EXPECT_EQ(t.rows("SELECT kind,state FROM file_operations"), std::vector<std::string>{"trash|committed"});
}

// The methods as the page calls them, through a running tovi-core.
TEST(TrashServiceTest, MethodsAnswerAsThePageExpects) {
  test::TempDir dir;
  fs::create_directories(dir / "files");
  // Resolving links needs an existing folder, so it is created first. The service's answer for
  // `paths` is compared with this text at the end.
  const fs::path files = fs::canonical(dir / "files");
  test::LibraryService lib(dir / "lib");
  const int64_t a = test::add_test_asset(lib.state, files / "a.png", "A");
  const int64_t b = test::add_test_asset(lib.state, files / "b.png", "B");
  const int64_t c = test::add_test_asset(lib.state, files / "c.png", "C");

  // `trash` skips the element that is no id and moves the other two, whereas `restoreTrash` below
  // refuses a list with a bad element.
  EXPECT_EQ(lib.result("trash", Json::array({Json::array({a, "x", b})})), 2);
  EXPECT_EQ(lib.result("trash", Json::array({Json::array({c})})), 1);
  EXPECT_EQ(lib.result("canUndoTrash", Json::array()), 2);  // batches, not assets
  EXPECT_EQ(lib.error("paths", Json::array({Json::array({a})})), "请先还原回收站里的素材");
  EXPECT_EQ(lib.error("restoreTrash", Json::array({"all"})), "请指定回收站素材");
  EXPECT_EQ(lib.error("restoreTrash", Json::array({Json::array({0})})), "回收站素材编号无效");

  // The two refused restores above changed nothing: the newest batch is still the one with c, so
  // undo brings back 1 file.
  EXPECT_EQ(lib.result("undoTrash", Json::array()), 1);
  EXPECT_EQ(test::read_file(files / "c.png"), "C");
  // c is already back, so asking for it again restores 0 and is no error.
  EXPECT_EQ(lib.result("restoreTrash", Json::array({Json::array({c})})), 0);
  // The empty list means all that is left, here a and b, which is why the number of batches then
  // drops to 0.
  EXPECT_EQ(lib.result("restoreTrash", Json::array({Json::array()})), 2);
  EXPECT_EQ(lib.result("canUndoTrash", Json::array()), 0);
  EXPECT_EQ(test::read_file(files / "a.png"), "A");
  // The same call was refused while a lay in trash; after the restore it answers with the original
  // path.
  EXPECT_EQ(lib.result("paths", Json::array({Json::array({a})})), Json::array({(files / "a.png").string()}));
}

}  // namespace
}  // namespace tovi
