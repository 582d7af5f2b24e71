/*
 * Checks the media file index against real folders and a real database, from registering a bare
 * path to following a file that moves. register_media_file turns a path into a media_files row
 * with a location below a storage root; record_file_location does this for an asset and its
 * versions and links them to the rows. resolve_asset_path, move_file_location and
 * relocate_asset_file then work from those links. Apart from the tests of file facts and of an
 * older library, each test builds its own IndexedLibrary and compares rows as text.
 */
#include "core/runtime/file_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/core/runtime/file_index_fixtures.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::IndexedLibrary;
using test::int_of;
using test::rows_of;

// A failure is recorded but does not stop the test; -1 then stands in for the id.
int64_t must(Result<int64_t> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().joined());
  return r.ok() ? *r : -1;
}

void ok(const Status& st) { EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().joined()); }

std::string text_of(IndexedLibrary& t, const std::string& sql) {
  auto rows = rows_of(t.state.db, sql);
  return rows.empty() ? "<none>" : rows[0];
}

TEST(FileIndexTest, OnePlaceOnDiskIsOneRowWhateverTheSpelling) {
  IndexedLibrary t;
  t.file(t.lib / "collected" / "a.png");
  // The link lies beside the library folder and leads back into it, so the second call below has
  // to resolve it to find the same row and to see the file as owned.
  fs::create_directory_symlink(t.lib, t.dir / "lib-link");

  // The folder x does not exist, so "x/.." has to be folded as text; strict canonicalisation would
  // fail on it.
  const int64_t first = must(register_media_file(t.state, t.lib / "collected" / "." / "x" / ".." / "a.png", 9));
  const int64_t second = must(register_media_file(t.state, t.dir / "lib-link" / "collected" / "a.png", 9));
  const int64_t third = must(register_media_file(t.state, t.lib / "collected" / "a.png", 9));
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, third);
  EXPECT_EQ(t.count("media_files"), 1);
  // An owned file is placed relative to the library folder, not to the managed folder it lies in.
  EXPECT_EQ(t.location_of(first),
            "owned|" + t.lib.string() + "|collected/a.png|" + (t.lib / "collected" / "a.png").string());
  EXPECT_EQ(text_of(t, "SELECT kind FROM storage_roots"), "owned");

  // Names on Linux are case-sensitive: another spelling is another file.
  const int64_t upper = must(register_media_file(t.state, t.lib / "collected" / "A.png", 0));
  EXPECT_NE(upper, first);
}

TEST(FileIndexTest, OwnershipAndRootFollowTheManagedFolders) {
  IndexedLibrary t;
  struct Case {
    fs::path path;
    const char* ownership;
    fs::path root;
    const char* relative;
  } cases[] = {
      {t.lib / "collected" / "sub" / "a.png", "owned", t.lib, "collected/sub/a.png"},
      {t.lib / "工具产物" / "out.png", "owned", t.lib, "工具产物/out.png"},
      {t.lib / "zurar-media" / "z.png", "owned", t.lib, "zurar-media/z.png"},
      {t.lib / "调色板" / "p.png", "owned", t.lib, "调色板/p.png"},
      {t.lib / "recoverable-files" / "r.png", "owned", t.lib, "recoverable-files/r.png"},
      {t.lib / "other" / "b.png", "linked", t.lib / "other", "b.png"},
      {t.lib / "collected2" / "c.png", "linked", t.lib / "collected2", "c.png"},
      {t.lib / "d.png", "linked", t.lib, "d.png"},
      {t.out / "e.png", "linked", t.out, "e.png"},
  };
  for (const auto& c : cases) {
    t.file(c.path);
    // Wrapping the field in std::string makes == compare the text and not two pointers.
    EXPECT_EQ(is_managed_path(t.lib, c.path), std::string(c.ownership) == "owned") << c.path;
    const int64_t id = must(register_media_file(t.state, c.path, 0));
    EXPECT_EQ(t.location_of(id),
              std::string(c.ownership) + "|" + c.root.string() + "|" + c.relative + "|" + c.path.string())
        << c.path;
  }
  // The library folder's root row keeps the kind it was first made with.
  EXPECT_EQ(text_of(t, "SELECT kind FROM storage_roots WHERE path='" + t.lib.string() + "'"), "owned");
}

// For a source of kind folder the watched folder itself is the root, however deep the file lies.
// For a source of kind file the root is the folder around that file.
TEST(FileIndexTest, AFileInAWatchedFolderLiesBelowThatFolder) {
  IndexedLibrary t;
  const fs::path watch = t.out / "watch";
  // The ids are fixed here so that the assets below can name their source as 1 and 2.
  ok(exec_batch(t.state.db, ("INSERT INTO sources(id,path,kind) VALUES(1,'" + watch.string() + "','folder'),(2,'" +
                             (t.out / "single" / "one.png").string() + "','file')")
                                .c_str()));
  const fs::path deep = t.file(watch / "a" / "b" / "c.png");
  const fs::path single = t.file(t.out / "single" / "one.png");
  const int64_t deep_asset = t.add_asset(deep, "image", 1);
  const int64_t single_asset = t.add_asset(single, "image", 2);
  ok(record_file_location(t.state, deep_asset));
  ok(record_file_location(t.state, single_asset));
  EXPECT_EQ(rows_of(t.state.db,
                    "SELECT a.asset_id,r.path,l.relative_path FROM asset_files a JOIN file_locations l USING(file_id) "
                    "JOIN storage_roots r ON r.id=l.root_id ORDER BY a.asset_id"),
            (std::vector<std::string>{std::to_string(deep_asset) + "|" + watch.string() + "|a/b/c.png",
                                      std::to_string(single_asset) + "|" + (t.out / "single").string() + "|one.png"}));
}

TEST(FileIndexTest, RegistrationReadsFactsAndResetsTheChecksumOnChange) {
  IndexedLibrary t;
  // The file does not exist, so the size passed in is stored as a stand-by: 1234, then an empty
  // time, an empty hash and 0 for the time of the check.
  const int64_t missing = must(register_media_file(t.state, t.out / "not-yet.png", 1234));
  EXPECT_EQ(text_of(t, "SELECT size,observed_mtime,hash,hash_checked_at FROM media_files WHERE id=" +
                           std::to_string(missing)),
            "1234|||0");

  const fs::path file = t.file(t.out / "grow.png", "12345");
  const int64_t id = must(register_media_file(t.state, file, 0));
  // The modification time differs on each run, so the expected text is read from the same file.
  // The stored size is the real 5 bytes, not the 0 passed in.
  auto facts = media_file_facts(file);
  ASSERT_TRUE(facts.ok());
  EXPECT_EQ(text_of(t, "SELECT size,observed_mtime FROM media_files WHERE id=" + std::to_string(id)),
            "5|" + facts->observed_mtime);
  const std::string where = " WHERE id=" + std::to_string(id);
  // Plants a checksum by hand as if the file had been checked. Registering the unchanged file must
  // keep it; registering it after a change must clear it.
  ok(exec_batch(t.state.db, ("UPDATE media_files SET hash='abc',hash_checked_at=77" + where).c_str()));

  EXPECT_EQ(must(register_media_file(t.state, file, 0)), id);
  EXPECT_EQ(text_of(t, "SELECT hash,hash_checked_at FROM media_files" + where), "abc|77");

  // The content grows from 5 to 7 bytes, so the change shows in the size even if the file system
  // clock has not ticked since the first write.
  t.file(file, "1234567");
  EXPECT_EQ(must(register_media_file(t.state, file, 0)), id);
  EXPECT_EQ(text_of(t, "SELECT size,hash,hash_checked_at FROM media_files" + where), "7||0");

  // Facts that cannot be read change nothing.
  ok(exec_batch(t.state.db, ("UPDATE media_files SET hash='def',hash_checked_at=5" + where).c_str()));
  fs::remove(file);
  // With the file gone, the 0 passed in does not replace the known size: a row that already has
  // facts keeps them, checksum included.
  EXPECT_EQ(must(register_media_file(t.state, file, 0)), id);
  EXPECT_EQ(text_of(t, "SELECT size,hash,hash_checked_at FROM media_files" + where), "7|def|5");
}

TEST(FileIndexTest, MediaFileFactsOfFilesLinksAndFolders) {
  test::TempDir dir;
  test::write_file(dir / "f", "hello");
  fs::create_symlink(dir / "f", dir / "to-file");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_directory(dir / "folder");
  // Sets access and modification time alike to 1700000000 s and 5 ns, which must come back as
  // 1700000000000000005. The trailing 5 would be lost if the time went through milliseconds or a
  // double.
  const struct timespec times[2] = {{1700000000, 5}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);

  // The link must report its target: 5 bytes is the length of "hello", not of the path that the
  // link holds.
  for (const char* name : {"f", "to-file"}) {
    auto facts = media_file_facts(dir / name);
    ASSERT_TRUE(facts.ok()) << name;
    EXPECT_EQ(facts->size, 5);
    EXPECT_EQ(facts->observed_mtime, "1700000000000000005");
  }
  for (const char* name : {"dangling", "folder"}) {
    auto facts = media_file_facts(dir / name);
    ASSERT_FALSE(facts.ok()) << name;
    EXPECT_EQ(facts.error().message, "媒体校验需要可读取的普通文件") << name;
  }
  auto missing = media_file_facts(dir / "missing");
  ASSERT_FALSE(missing.ok());
  // A dangling link exists as a name and gets the message about regular files; a name that is
  // absent altogether must be told apart from it.
  EXPECT_NE(missing.error().message, "媒体校验需要可读取的普通文件");

  // Before the epoch the time is written with a minus sign.
  const struct timespec early[2] = {{-2, 500000000}, {-2, 500000000}};
  // A file system may refuse times before 1970, and then this part is skipped.
  if (::utimensat(AT_FDCWD, (dir / "f").c_str(), early, 0) == 0) {
    auto facts = media_file_facts(dir / "f");
    ASSERT_TRUE(facts.ok());
    // Nanoseconds count forward from the second, so -2 s plus 500000000 ns is -1.5 s, or
    // -1500000000 ns.
    EXPECT_EQ(facts->observed_mtime, "-1500000000");
  }
}

TEST(FileIndexTest, RecordFileLocationLinksTheAssetAndItsVersions) {
  IndexedLibrary t;
  const fs::path own = t.file(t.lib / "collected" / "a.png");
  const fs::path v1 = t.file(t.lib / "工具产物" / "a-v1.png");
  const int64_t managed = t.add_asset(own);
  const int64_t version = t.add_version(managed, 1, v1, 4);
  const int64_t linked = t.add_asset(t.file(t.out / "b.png"));

  ok(record_file_location(t.state, managed));
  ok(record_file_location(t.state, linked));
  // No transaction was open before the calls, so each one has to end the one it opened.
  EXPECT_FALSE(in_transaction(t.state.db));
  EXPECT_EQ(rows_of(t.state.db, "SELECT id,storage FROM assets ORDER BY id"),
            (std::vector<std::string>{std::to_string(managed) + "|managed", std::to_string(linked) + "|linked"}));
  // A version points to its media file through its own file_id column, while an asset goes through
  // asset_files. That is why two asset_files rows stand beside three media_files rows below:
  // a.png, a-v1.png and b.png.
  const int64_t version_file =
      int_of(t.state.db, "SELECT file_id FROM asset_versions WHERE id=" + std::to_string(version));
  EXPECT_EQ(t.location_of(version_file), "owned|" + t.lib.string() + "|工具产物/a-v1.png|" + v1.string());
  EXPECT_EQ(t.count("asset_files"), 2);

  // A second call changes nothing but refreshed facts.
  ok(record_file_location(t.state, managed));
  EXPECT_EQ(t.count("media_files"), 3);
}

TEST(FileIndexTest, RecordFileLocationJoinsTheCallersTransactionAndRollsBackItsOwn) {
  IndexedLibrary t;
  const int64_t asset = t.add_asset(t.file(t.out / "a.png"));
  // SQLite refuses a BEGIN inside a transaction, so record_file_location has to notice this one
  // and work within it. It must not commit either, or the ROLLBACK below could no longer remove
  // its rows.
  ok(exec_batch(t.state.db, "BEGIN IMMEDIATE"));
  ok(record_file_location(t.state, asset));
  EXPECT_TRUE(in_transaction(t.state.db));
  ok(exec_batch(t.state.db, "ROLLBACK"));
  EXPECT_EQ(t.count("media_files"), 0);
  EXPECT_EQ(t.count("asset_files"), 0);

  // Called without an outer transaction, the failing call opens its own and has to roll it back,
  // leaving neither rows nor an open transaction.
  auto unknown = record_file_location(t.state, 999);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, no_row_error().message);
  EXPECT_FALSE(in_transaction(t.state.db));
  EXPECT_EQ(t.count("media_files"), 0);
}

TEST(FileIndexTest, RecordFileLocationOnALibraryOlderThanTheIndexDoesNothing) {
  test::TempDir dir;
  AppState state{dir.path(), dir.path(), test::open_library_db(dir / "library.db")};
  // The table lacks the later columns, and none of the index tables exist.
  test::exec_ok(state.db,
                "CREATE TABLE assets(id INTEGER PRIMARY KEY, path TEXT, size INTEGER);"
                "INSERT INTO assets VALUES(1,'/x/a.png',3);");
  ok(record_file_location(state, 1));
  // The repeat shows that the first call left nothing behind that trips the next; the table list
  // below shows that no index table was made along the way.
  ok(record_file_location(state, 1));
  EXPECT_EQ(rows_of(state.db, "SELECT name FROM sqlite_master"), std::vector<std::string>{"assets"});
  // Without an index the stored path is the answer, and the file itself need not be there.
  auto path = resolve_asset_path(state, 1);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, fs::path("/x/a.png"));
}

TEST(FileIndexTest, ResolveAssetPathAnswersTheCurrentFile) {
  IndexedLibrary t;
  const fs::path own = t.file(t.out / "own.png");
  const int64_t asset = t.add_asset(own);
  const int64_t other = t.add_asset(t.file(t.out / "other.png"));
  const int64_t own_version = t.add_version(asset, 1, t.file(t.out / "own-v1.png"));
  const int64_t other_version = t.add_version(other, 1, t.file(t.out / "other-v1.png"));

  // Turns an error into the path "<error>", so the comparison that follows fails with a readable
  // value.
  auto resolved = [&](int64_t id) {
    auto r = resolve_asset_path(t.state, id);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().joined());
    return r.ok() ? *r : fs::path("<error>");
  };
  EXPECT_EQ(resolved(asset), own);  // not indexed yet: the stored path
  ok(record_file_location(t.state, asset));
  EXPECT_EQ(resolved(asset), own);

  // A primary version of another asset is ignored.
  ok(exec_batch(t.state.db, ("UPDATE assets SET primary_version_id=" + std::to_string(other_version) +
                             " WHERE id=" + std::to_string(asset))
                                .c_str()));
  EXPECT_EQ(resolved(asset), own);
  ok(exec_batch(t.state.db, ("UPDATE assets SET primary_version_id=" + std::to_string(own_version) +
                             " WHERE id=" + std::to_string(asset))
                                .c_str()));
  // Once the primary version belongs to this asset, its file is the current one and takes the
  // place of the original.
  EXPECT_EQ(resolved(asset), t.out / "own-v1.png");

  // After the version's file moved, the index answers the new place.
  fs::create_directories(t.lib / "recoverable-files");
  fs::rename(t.out / "own-v1.png", t.lib / "recoverable-files" / "moved.png");
  // The index learns of the move only through this call, which works on the recorded places. After
  // a rename on disk the caller has to pass both paths, or resolve_asset_path goes on answering
  // the old one.
  ok(move_file_location(t.state, t.out / "own-v1.png", t.lib / "recoverable-files" / "moved.png"));
  EXPECT_EQ(resolved(asset), t.lib / "recoverable-files" / "moved.png");

  auto unknown = resolve_asset_path(t.state, 999);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "素材 999 不存在");
}

TEST(FileIndexTest, MoveFileLocationFollowsRegisteredFilesOnly) {
  IndexedLibrary t;
  const fs::path watch = t.out / "watch";
  const fs::path a = t.file(watch / "a.png");
  const int64_t asset = t.add_asset(a);
  // The asset and both versions share one path and therefore one media file, so a single move has
  // to rewrite the path of both version rows.
  const int64_t v1 = t.add_version(asset, 1, a);
  const int64_t v2 = t.add_version(asset, 2, a);
  ok(record_file_location(t.state, asset));
  const int64_t file_id = int_of(t.state.db, "SELECT file_id FROM asset_files");
  const auto before = test::dump_library(t.state.db);

  // An unregistered source is a success without effect, so callers need not ask first whether a
  // file is indexed.
  ok(move_file_location(t.state, t.out / "never-registered.png", t.out / "elsewhere.png"));
  EXPECT_EQ(test::dump_library(t.state.db), before);

  // Below its root the file keeps the root; elsewhere it gets a new one,
  // with the ownership it was made with.
  ok(move_file_location(t.state, a, watch / "sub" / "b.png"));
  EXPECT_EQ(t.location_of(file_id), "linked|" + watch.string() + "|sub/b.png|" + (watch / "sub" / "b.png").string());
  ok(move_file_location(t.state, watch / "sub" / "b.png", t.lib / "collected" / "c.png"));
  // The file stays linked although collected is a managed folder, and its new root is the folder
  // it now lies in.
  EXPECT_EQ(t.location_of(file_id),
            "linked|" + (t.lib / "collected").string() + "|c.png|" + (t.lib / "collected" / "c.png").string());
  EXPECT_EQ(rows_of(t.state.db, "SELECT id,path FROM asset_versions ORDER BY id"),
            (std::vector<std::string>{std::to_string(v1) + "|" + (t.lib / "collected" / "c.png").string(),
                                      std::to_string(v2) + "|" + (t.lib / "collected" / "c.png").string()}));

  // A place recorded for another file is not taken over, and nothing changes.
  const fs::path taken = t.file(watch / "taken.png");
  ASSERT_TRUE(register_media_file(t.state, taken, 0).ok());
  // Taken after the registration above, so the comparison covers exactly what the refused move
  // might have changed.
  const auto held = test::dump_library(t.state.db);
  auto refused = move_file_location(t.state, t.lib / "collected" / "c.png", taken);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "无法把文件放到“" + taken.string() + "”：该位置已登记为另一个文件");
  EXPECT_EQ(test::dump_library(t.state.db), held);
  // Its own place again is no conflict.
  ok(move_file_location(t.state, t.lib / "collected" / "c.png", t.lib / "collected" / "c.png"));
  EXPECT_EQ(test::dump_library(t.state.db), held);
}

// Finds the file by asset id instead of by its old path. Only rows change: nothing is ever written
// at renamed.png. Here the new place hangs below the library root, as collected/renamed.png, while
// the file stays linked.
TEST(FileIndexTest, RelocateAssetFileMovesTheLocationButNotTheOwnership) {
  IndexedLibrary t;
  const fs::path a = t.file(t.out / "a.png");
  const int64_t asset = t.add_asset(a);
  ok(record_file_location(t.state, asset));
  const int64_t file_id = int_of(t.state.db, "SELECT file_id FROM asset_files");
  ok(relocate_asset_file(t.state, asset, t.lib / "collected" / "renamed.png"));
  EXPECT_EQ(t.location_of(file_id),
            "linked|" + t.lib.string() + "|collected/renamed.png|" + (t.lib / "collected" / "renamed.png").string());
  // An asset without an index row changes nothing.
  const int64_t bare = t.add_asset(t.out / "bare.png");
  ok(relocate_asset_file(t.state, bare, t.out / "bare2.png"));
  // One location is left, that of the first asset: the call for the unindexed asset succeeded
  // without creating a row.
  EXPECT_EQ(rows_of(t.state.db, "SELECT file_id,absolute_path FROM file_locations"),
            std::vector<std::string>{std::to_string(file_id) + "|" + (t.lib / "collected" / "renamed.png").string()});
}

}  // namespace
}  // namespace tovi
