// A linked file is the user's own: the real tovi-core renames, trashes or
// puts one back only while it still has the size and modification time the
// library recorded. Every road that moves such a file is tried on a file
// that changed (grown, or only touched) and on one stored path that names
// another user file: each is refused with its sentence, nothing on disk
// moves, no journal row is written and the asset is marked changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/core/library/storage_fixtures.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::call_core;
using test::CoreCall;

const std::string kRefusal =
    "外部原件的大小或修改时间与资料库记录不符，可能已被其他程序改动，已标记为已更改，本次未改动文件：";

// Two ways a file can differ from its record.
void grow(const fs::path& path) {
  std::string bytes = test::read_file(path);
  fs::remove(path);
  test::write_file(path, bytes + "+");
}

void touch_only(const fs::path& path) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const struct timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec - 3600, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct Change {
  const char* name;
  std::function<void(const fs::path&)> apply;
};

const std::vector<Change>& changes() {
  static const std::vector<Change> all = {{"grown", grow}, {"touched", touch_only}};
  return all;
}

// A library with one linked file beside it, made as the ingest leaves it.
struct LinkedLibrary : test::FileLibrary {
  fs::path base = fs::canonical(dir.path());
  int64_t id = 0;
  fs::path file;
  LinkedLibrary() {
    file = files / "photo.png";
    id = add_asset(file, "PHOTO");
    close();
  }

  // Every media file: the linked folder and the trash staging, the
  // database and its lock left out.
  std::map<std::string, std::string> media() {
    auto out = test::files_by_hash(files);
    out.merge(test::files_by_hash(lib / "recoverable-files"));
    return out;
  }

  int64_t db_number(const std::string& sql) {
    Connection db = test::open_library_db(lib / "library.db");
    return test::int_of(db, sql);
  }
  std::string staged() {
    Connection db = test::open_library_db(lib / "library.db");
    const auto r = test::rows_of(db, "SELECT dest FROM native_removed WHERE id=" + std::to_string(id));
    return r.empty() ? "" : r[0];
  }
};

TEST(LinkedFileCheckTest, RenameAndTrashRefuseAChangedLinkedFileAndMarkItsAsset) {
  for (const Change& change : changes()) {
    for (const char* method : {"renameAsset", "trash"}) {
      SCOPED_TRACE(std::string(change.name) + " " + method);
      LinkedLibrary t;
      change.apply(t.file);
      const auto before = t.media();
      const Json args = std::string(method) == "trash" ? Json::array({Json::array({t.id})}) : Json::array({t.id, "x"});
      const CoreCall call = call_core(t.lib, method, args);
      ASSERT_FALSE(call.ok);
      EXPECT_EQ(call.error, kRefusal + t.file.string());
      EXPECT_EQ(t.media(), before);
      EXPECT_EQ(t.db_number("SELECT status FROM assets WHERE id=" + std::to_string(t.id)), 0);
      EXPECT_EQ(t.db_number("SELECT count(*) FROM file_operations"), 0);
      EXPECT_EQ(t.db_number("SELECT count(*) FROM native_removed"), 0);
      EXPECT_EQ(t.db_number("SELECT missing FROM assets WHERE id=" + std::to_string(t.id)), 0);
    }
  }
}

// The staged file of a trashed linked file changes before it goes back:
// undoTrash and restoreTrash keep it where it is.
TEST(LinkedFileCheckTest, PutBackRefusesAStagedLinkedFileThatChanged) {
  for (const Change& change : changes()) {
    for (const char* method : {"undoTrash", "restoreTrash"}) {
      SCOPED_TRACE(std::string(change.name) + " " + method);
      LinkedLibrary t;
      const CoreCall trashed = call_core(t.lib, "trash", Json::array({Json::array({t.id})}));
      ASSERT_TRUE(trashed.ok) << trashed.full_error;
      const fs::path staged = t.staged();
      ASSERT_TRUE(fs::exists(staged)) << staged;
      change.apply(staged);
      const auto before = t.media();
      const Json args = std::string(method) == "undoTrash" ? Json::array() : Json::array({Json::array()});
      const CoreCall call = call_core(t.lib, method, args);
      ASSERT_FALSE(call.ok);
      EXPECT_EQ(call.error, kRefusal + staged.string());
      EXPECT_EQ(t.media(), before);
      EXPECT_FALSE(fs::exists(t.file));
      EXPECT_EQ(t.db_number("SELECT missing FROM assets WHERE id=" + std::to_string(t.id)), 2);
      EXPECT_EQ(t.db_number("SELECT status FROM assets WHERE id=" + std::to_string(t.id)), 0);
      EXPECT_EQ(t.db_number("SELECT count(*) FROM native_removed"), 1);
      EXPECT_EQ(t.db_number("SELECT count(*) FROM file_operations WHERE kind='undoTrash'"), 0);
    }
  }
}

// The same roads on an unchanged linked file all go through, and the file
// keeps its bytes on the way: rename, trash, undo, trash, restore.
TEST(LinkedFileCheckTest, AnUnchangedLinkedFileRenamesTrashesAndComesBack) {
  LinkedLibrary t;
  const CoreCall renamed = call_core(t.lib, "renameAsset", Json::array({t.id, "renamed"}));
  ASSERT_TRUE(renamed.ok) << renamed.full_error;
  EXPECT_EQ(renamed.result, (Json{{"name", "renamed.png"}, {"ok", true}}));
  const fs::path moved = t.files / "renamed.png";
  EXPECT_EQ(test::read_file(moved), "PHOTO");
  for (const char* put_back : {"undoTrash", "restoreTrash"}) {
    SCOPED_TRACE(put_back);
    const CoreCall trashed = call_core(t.lib, "trash", Json::array({Json::array({t.id})}));
    ASSERT_TRUE(trashed.ok) << trashed.full_error;
    EXPECT_EQ(trashed.result, 1);
    EXPECT_FALSE(fs::exists(moved));
    const Json args = std::string(put_back) == "undoTrash" ? Json::array() : Json::array({Json::array({t.id})});
    const CoreCall back = call_core(t.lib, put_back, args);
    ASSERT_TRUE(back.ok) << back.full_error;
    EXPECT_EQ(back.result, 1);
    EXPECT_EQ(test::read_file(moved), "PHOTO");
  }
  EXPECT_EQ(t.db_number("SELECT status FROM assets WHERE id=" + std::to_string(t.id)), 1);
}

// A row registered while its file could not be read has no time yet:
// only its size is compared.
TEST(LinkedFileCheckTest, AFileWithoutARecordedTimeIsCheckedBySize) {
  LinkedLibrary t;
  const auto forget_time = [&] {
    Connection db = test::open_library_db(t.lib / "library.db");
    test::exec_ok(db, "UPDATE media_files SET observed_mtime=''");
  };
  forget_time();
  touch_only(t.file);
  const CoreCall renamed = call_core(t.lib, "renameAsset", Json::array({t.id, "renamed"}));
  ASSERT_TRUE(renamed.ok) << renamed.full_error;
  const fs::path moved = t.files / "renamed.png";
  EXPECT_EQ(test::read_file(moved), "PHOTO");

  forget_time();
  grow(moved);
  const CoreCall refused = call_core(t.lib, "renameAsset", Json::array({t.id, "again"}));
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, kRefusal + moved.string());
  EXPECT_EQ(test::names_in(t.files), std::vector<std::string>{"renamed.png"});
}

// A stored path that names another user file of another size: the row's
// record is not that file's, so renameAsset leaves it where it is.
TEST(LinkedFileCheckTest, ALinkedRowPointingAtAnotherUserFileDoesNotRenameIt) {
  LinkedLibrary t;
  const fs::path other = t.base / "home" / ".bashrc";
  test::write_file(other, "export PATH=/somewhere/else");
  {
    Connection db = test::open_library_db(t.lib / "library.db");
    test::exec_ok(db, "UPDATE assets SET path='" + other.string() + "',name='.bashrc',ext='' WHERE id=" +
                          std::to_string(t.id) + "; UPDATE file_locations SET absolute_path='" + other.string() +
                          "',relative_path='.bashrc' WHERE absolute_path='" + t.file.string() + "'");
  }
  const CoreCall call = call_core(t.lib, "renameAsset", Json::array({t.id, "renamed"}));
  ASSERT_FALSE(call.ok);
  EXPECT_EQ(call.error, kRefusal + other.string());
  EXPECT_EQ(test::names_in(other.parent_path()), std::vector<std::string>{".bashrc"});
  EXPECT_EQ(test::read_file(other), "export PATH=/somewhere/else");
  EXPECT_EQ(t.db_number("SELECT status FROM assets WHERE id=" + std::to_string(t.id)), 0);
}

}  // namespace
}  // namespace tovi
