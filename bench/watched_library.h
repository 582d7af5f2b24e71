// A library with one watched folder of unchanged files, each known as an
// add leaves it (its row and its preview written), so that a catalogue pass
// over it finds nothing to do: what the catalogue and upkeep benchmarks
// measure a walk of.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "core/library/file_layout.h"
#include "tests/support/test_support.h"

namespace tovi::bench {

// `count` files under <root>/watched in folders of 1000 (d000/f000000.png,
// ...), their bytes from `content` (by the file's number), the library in
// <root>/lib.
inline void build_watched_library(const std::filesystem::path& root, int count,
                                  const std::function<std::string(int)>& content) {
  namespace fs = std::filesystem;
  AppState state = test::open_test_library(root / "lib");
  const fs::path folder = root / "watched";
  (void)exec_batch(state.db, "BEGIN");
  auto source = prepare(state.db, "INSERT INTO sources(path,kind,added_at) VALUES(?,'folder',0)");
  source->bind(1, folder.string());
  (void)source->run();
  const int64_t source_id = sqlite3_last_insert_rowid(state.db.get());
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%03d/f%06d.png", i / 1000, i);
    const fs::path file = folder / name;
    if (i % 1000 == 0) fs::create_directories(file.parent_path());
    test::write_file(file, content(i));
    struct stat st {};
    ::stat(file.c_str(), &st);
    auto insert = prepare(state.db,
                          "INSERT INTO assets(path,dir,name,ext,kind,size,mtime,source_id,missing,status) "
                          "VALUES(?,?,?,'png','image',?,?,?,0,1)");
    insert->bind(1, file.string()).bind(2, file.parent_path().string()).bind(3, file.filename().string());
    insert->bind(4, static_cast<int64_t>(st.st_size));
    insert->bind(5, int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000).bind(6, source_id);
    (void)insert->run();
    const fs::path thumb = thumbnail_path(state, sqlite3_last_insert_rowid(state.db.get()), "image");
    fs::create_directories(thumb.parent_path());
    test::write_file(thumb, "jpg");
  }
  (void)exec_batch(state.db, "COMMIT");
}

}  // namespace tovi::bench
