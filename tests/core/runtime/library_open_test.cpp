// The opening checks as a user meets them: tovi-core started on a library
// folder that holds an older, a newer or a damaged library.db.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/runtime/db.h"
#include "tests/core/runtime/diagnostics_fixtures.h"
#include "tests/core/runtime/library_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::build_library_at;
using test::exec_ok;
using test::int_of;
using test::open_library_db;
using test::rows_of;
using test::run_core;

// Matching by prefix picks up the database, its -wal and -shm companions, snapshots and partial
// copies alike, so a comparison with the whole list also catches strays. The sort is needed
// because directory_iterator promises no order.
std::vector<std::string> library_files(const fs::path& data) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data))
    if (entry.path().filename().string().rfind("library.db", 0) == 0) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A missing diagnostics database gives an empty list, so the caller's comparison fails on the
// codes instead of on opening a file that is not there.
std::vector<std::string> event_codes(const fs::path& data) {
  std::vector<std::string> codes;
  if (!fs::exists(test::diag_db_path(data))) return codes;
  for (const auto& e : test::event_rows(data)) codes.push_back(e.code);
  return codes;
}

// The connection is local and closes on return, so the core process that follows starts on a
// library this test no longer holds open.
void write_library(const fs::path& data, int version) {
  fs::create_directories(data);
  Connection db = open_library_db(data / "library.db");
  build_library_at(db, version);
  exec_ok(db, "INSERT INTO assets(id,path,name,kind) VALUES(7,'/media/a.png','a.png','image')");
}

TEST(LibraryOpenTest, AnOlderLibraryIsSnapshottedThenUpgraded) {
  for (int version = 0; version < 6; ++version) {
    test::TempDir dir;
    write_library(dir.path(), version);
    auto run = run_core(dir.path(), {"--call", "version"});
    ASSERT_EQ(run.exit_code, 0) << version << ": " << run.err;

    const std::string snapshot = "library.db.v" + std::to_string(version) + ".sqlite-backup";
    const auto files = library_files(dir.path());
    EXPECT_NE(std::find(files.begin(), files.end(), snapshot), files.end()) << version;
    // No file with .part in its name may remain once the start has finished.
    for (const auto& name : files) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    {
      Connection copy = open_library_db(dir / snapshot);
      EXPECT_EQ(int_of(copy, "PRAGMA user_version"), version);
      // Exactly the one row from write_library, together with the old version number, shows that
      // the copy was taken before the upgrade touched the library.
      EXPECT_EQ(rows_of(copy, "SELECT id,path FROM assets"), std::vector<std::string>{"7|/media/a.png"});
    }
    {
      Connection upgraded = open_library_db(dir / "library.db");
      EXPECT_EQ(int_of(upgraded, "PRAGMA user_version"), 6);
      // Start-up step 8 indexed the asset's file.
      EXPECT_EQ(rows_of(upgraded, "SELECT l.absolute_path FROM asset_files f JOIN file_locations l USING(file_id)"),
                std::vector<std::string>{"/media/a.png"});
    }

    // The next start finds a current library and writes no snapshot. A
    // one-shot that renews the record of its check leaves the log as it
    // found it, so only the log's two files may be new.
    ASSERT_EQ(run_core(dir.path(), {"--call", "version"}).exit_code, 0);
    std::vector<std::string> after;
    for (const auto& name : library_files(dir.path())) {
      // A log file counts only if the first listing had it too. With files holding library.db and
      // the snapshot, a new library.db-wal is dropped from the second list, while another new
      // name, such as a second snapshot, stays in and fails the comparison.
      const bool log = name == "library.db-wal" || name == "library.db-shm";
      if (!log || std::find(files.begin(), files.end(), name) != files.end()) after.push_back(name);
    }
    EXPECT_EQ(after, files);
  }
}

TEST(LibraryOpenTest, ARetriedUpgradeKeepsTheEarlierSnapshot) {
  test::TempDir dir;
  write_library(dir.path(), 3);
  // Plain text stands in the place of the snapshot, so the comparison below notices at once if the
  // upgrade writes over the name.
  test::write_file(dir / "library.db.v3.sqlite-backup", "left by the attempt before");
  auto run = run_core(dir.path(), {"--call", "version"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(test::read_file(dir / "library.db.v3.sqlite-backup"), "left by the attempt before");
  int found = 0;
  for (const auto& name : library_files(dir.path())) {
    // The prefix matches the planted file as well as the new snapshot. The planted one is not a
    // database and is skipped, so found counts just what this run added.
    if (name.rfind("library.db.v3.", 0) != 0 || name == "library.db.v3.sqlite-backup") continue;
    ++found;
    Connection copy = open_library_db(dir / name);
    EXPECT_EQ(int_of(copy, "PRAGMA user_version"), 3) << name;
  }
  EXPECT_EQ(found, 1);
}

TEST(LibraryOpenTest, ANewerLibraryIsRefusedUntouched) {
  // 7 lies just above the newest schema version and -1 below the lowest. The library is built
  // complete at 6 and only its number is changed, so nothing but the version can cause the
  // refusal.
  for (int version : {7, -1}) {
    test::TempDir dir;
    write_library(dir.path(), 6);
    {
      Connection db = open_library_db(dir / "library.db");
      exec_ok(db, "PRAGMA user_version = " + std::to_string(version) + ";");
    }
    // Read after the editing connection has closed, so that its last writes are part of the bytes
    // compared.
    const std::string before = test::read_file(dir / "library.db");
    auto run = run_core(dir.path(), {"--call", "version"});
    EXPECT_EQ(run.exit_code, 1) << version;
    EXPECT_EQ(run.err, "Error: 此资料库由更新版本或不受支持的版本创建，请用对应版本打开\n") << version;
    EXPECT_EQ(test::read_file(dir / "library.db"), before) << version;
    // A single name means that the refusal left neither a snapshot nor a log file behind.
    EXPECT_EQ(library_files(dir.path()), std::vector<std::string>{"library.db"}) << version;
    EXPECT_EQ(event_codes(dir.path()), std::vector<std::string>{"startup_check_failed"}) << version;
  }
}

TEST(LibraryOpenTest, ADamagedLibraryIsRefusedUntouched) {
  test::TempDir dir;
  write_library(dir.path(), 6);
  {
    Connection db = open_library_db(dir / "library.db");
    // Ids start at 8 because write_library already took 7. The recursion ends at 3000, which adds
    // 2993 rows and spreads the table over many pages.
    exec_ok(db, R"sql(
WITH RECURSIVE n(i) AS (SELECT 8 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
INSERT INTO assets(id, path, name, kind, size) SELECT i, '/media/file-' || i || '.png', 'file ' || i, 'image', i FROM n;
)sql");
  }
  const auto size = fs::file_size(dir / "library.db");
  // Ensures that the middle of the file lies well away from the header on the first page;
  // otherwise the damage would test something else.
  ASSERT_GT(size, 64u * 4096u);
  {
    // Opening with in and out together keeps the existing content; out alone would truncate the
    // file to nothing.
    std::fstream file(dir / "library.db", std::ios::in | std::ios::out | std::ios::binary);
    // Integer division rounds the middle down to a page boundary, taking pages of 4096 bytes. A
    // file of 101 pages has 413696 bytes; half is 206848, which gives page 50 and offset 204800.
    file.seekp(static_cast<std::streamoff>(size / 2 / 4096 * 4096));
    const std::string garbage(3 * 4096, '\xA5');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  const std::string before = test::read_file(dir / "library.db");

  auto run = run_core(dir.path(), {"--call", "version"});
  EXPECT_EQ(run.exit_code, 1);
  // Only the prefix is compared, since the rest of the text depends on how SQLite runs into the
  // damage.
  EXPECT_EQ(run.err.rfind("Error: ", 0), 0u) << run.err;
  EXPECT_EQ(event_codes(dir.path()), std::vector<std::string>{"startup_check_failed"}) << run.err;
  EXPECT_EQ(test::read_file(dir / "library.db"), before);
  EXPECT_EQ(library_files(dir.path()), std::vector<std::string>{"library.db"});
}

}  // namespace
}  // namespace tovi
