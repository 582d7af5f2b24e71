// A real library for the media file index tests: a library folder in a
// temporary folder with a current library.db, helpers that add files,
// assets and versions, and readers of the index rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/app_state.h"
#include "core/runtime/db.h"
#include "core/runtime/schema.h"
#include "tests/core/runtime/library_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi::test {

// Builds a library folder with a database at the current schema and gives the file index tests
// short ways to fill and read it. Assets and versions are inserted with plain SQL, so they start
// without index rows and stay so until a test calls the index itself. The readers flatten rows to
// text joined by bars, which lets a test compare a whole location in one expectation.
struct IndexedLibrary {
  // Declared first and so destroyed last: the folder outlives the database handle held in state.
  TempDir dir;
  std::filesystem::path lib;  // the library folder, canonical
  std::filesystem::path out;  // a folder outside the library, canonical
  AppState state;

  IndexedLibrary() {
    std::filesystem::create_directories(dir / "lib");
    std::filesystem::create_directories(dir / "outside");
    // canonical needs an existing folder, hence the creation above. It also resolves links in the
    // temporary path, so expected strings match the resolved paths that the index stores.
    lib = std::filesystem::canonical(dir / "lib");
    out = std::filesystem::canonical(dir / "outside");
    state.data_dir = lib;
    state.resources_dir = lib / "resources";
    state.db = open_library_db(lib / "library.db");
    auto st = apply_library_schema(state.db);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().joined());
  }

  // Writes a file, making its folders.
  std::filesystem::path file(const std::filesystem::path& path, const std::string& content = "data") {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, content);
    return path;
  }

  // Only inserts the row: the file need not exist, the path is stored as spelled, and size is
  // whatever the caller passes. The extension keeps its dot, so a.png gives ".png".
  int64_t add_asset(const std::filesystem::path& path, const std::string& kind = "image",
                    std::optional<int64_t> source_id = std::nullopt, int64_t size = 0) {
    auto stmt = prepare(state.db,
                        "INSERT INTO assets(path,dir,name,ext,kind,size,mtime,added_at,source_id) "
                        "VALUES(?,?,?,?,?,?,0,0,?)");
    EXPECT_TRUE(stmt.ok());
    stmt->bind(1, path.string()).bind(2, path.parent_path().string()).bind(3, path.filename().string());
    stmt->bind(4, path.extension().string()).bind(5, kind).bind(6, size);
    if (source_id) {
      stmt->bind(7, *source_id);
    } else {
      stmt->bind_null(7);
    }
    auto st = stmt->run();
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().joined());
    // Holds the id of the latest insert on this connection, so it is read before anything else can
    // insert.
    return sqlite3_last_insert_rowid(state.db.get());
  }

  // Leaves file_id out of the insert, so the version is not linked to a media file until the index
  // records it.
  int64_t add_version(int64_t asset_id, int ver_no, const std::filesystem::path& path, int64_t size = 0,
                      double duration = 0) {
    auto stmt = prepare(state.db,
                        "INSERT INTO asset_versions(asset_id,ver_no,path,ext,size,width,height,duration,created_at) "
                        "VALUES(?,?,?,?,?,640,480,?,0)");
    EXPECT_TRUE(stmt.ok());
    stmt->bind(1, asset_id).bind(2, ver_no).bind(3, path.string()).bind(4, path.extension().string());
    stmt->bind(5, size).bind(6, duration);
    auto st = stmt->run();
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().joined());
    return sqlite3_last_insert_rowid(state.db.get());
  }

  int64_t count(const std::string& table) { return int_of(state.db, "SELECT count(*) FROM " + table); }

  // "ownership|root path|relative path|absolute path" of one media file.
  std::string location_of(int64_t file_id) {
    auto rows = rows_of(state.db,
                        "SELECT f.ownership,r.path,l.relative_path,l.absolute_path FROM media_files f "
                        "JOIN file_locations l ON l.file_id=f.id JOIN storage_roots r ON r.id=l.root_id "
                        "WHERE f.id=" +
                            std::to_string(file_id));
    return rows.empty() ? "<none>" : rows[0];
  }
};

}  // namespace tovi::test
