// Fixtures of the file-operation tests: a real library folder with assets
// whose files the test writes, a map of every file below a folder by
// SHA-256, a child process that the journal's step hook kills at a chosen
// step, and one start of the real tovi-core on the library.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/library/fts.h"
#include "core/runtime/app_state.h"
#include "core/runtime/db.h"
#include "core/runtime/file_index.h"
#include "core/runtime/journal.h"
#include "shared/hash.h"
#include "shared/json.h"
#include "tests/core/runtime/library_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi::test {

namespace fs = std::filesystem;

// Path -> SHA-256 of every regular file below `root` (links and folders left out).
inline std::map<std::string, std::string> files_by_hash(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    auto hash = sha256_file(it->path());
    out[it->path().string()] = hash ? *hash : "<unreadable>";
  }
  return out;
}

inline std::string sha_of(const std::string& content) { return sha256_hex(content); }

// Writes the file and adds a present, probed asset for it, registered in
// the file index and the full-text index like ingest leaves it.
inline int64_t add_test_asset(AppState& state, const fs::path& path, const std::string& content,
                              const std::string& kind = "image") {
  write_file(path, content);
  auto stmt = prepare(state.db,
                      "INSERT INTO assets(path,dir,name,ext,kind,size,mtime,added_at,status) "
                      "VALUES(?,?,?,?,?,?,0,0,1)");
  EXPECT_TRUE(stmt.ok());
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  stmt->bind(1, path.string()).bind(2, path.parent_path().string()).bind(3, path.filename().string());
  stmt->bind(4, ext).bind(5, kind).bind(6, static_cast<int64_t>(content.size()));
  EXPECT_TRUE(stmt->run().ok());
  const int64_t id = sqlite3_last_insert_rowid(state.db.get());
  EXPECT_TRUE(record_file_location(state, id).ok());
  EXPECT_TRUE(reindex_asset_fts(state.db, id).ok());
  return id;
}

// A library folder `lib` with library.db at the current schema, and a folder
// `files` beside it for linked media.
struct FileLibrary {
  TempDir dir;
  fs::path lib;
  fs::path files;
  AppState state;

  FileLibrary() {
    fs::create_directories(dir / "lib");
    fs::create_directories(dir / "files");
    lib = fs::canonical(dir / "lib");
    files = fs::canonical(dir / "files");
    state = open_test_library(lib);
  }

  int64_t add_asset(const fs::path& path, const std::string& content, const std::string& kind = "image") {
    return add_test_asset(state, path, content, kind);
  }

  void close() { state.db = Connection(); }
  void reopen() { state.db = open_library_db(lib / "library.db"); }

  int64_t number(const std::string& sql) { return int_of(state.db, sql); }
  std::vector<std::string> rows(const std::string& sql) { return rows_of(state.db, sql); }
  void exec(const std::string& sql) { exec_ok(state.db, sql); }

  // The file index's path of the asset's own file.
  std::string indexed_path(int64_t id) {
    auto r = rows(
        "SELECT l.absolute_path FROM asset_files f JOIN file_locations l ON l.file_id=f.file_id "
        "WHERE f.asset_id=" +
        std::to_string(id));
    return r.empty() ? "<none>" : r[0];
  }
};

// Runs `body` on a connection of its own in a child process whose journal
// hook kills it with SIGKILL when it reaches `step` - a crash at exactly
// that point, with no destructor, flush or rollback run. The library's
// connection is closed around the fork (SQLite connections must not cross
// one). Answers whether the child died at the step.
inline bool crash_at(FileLibrary& library, const std::string& step, const std::function<void(AppState&)>& body) {
  library.close();
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto conn = open_database((library.lib / "library.db").string(), SQLITE_OPEN_READWRITE, 20000);
    if (!conn) ::_exit(3);
    AppState state{library.lib, library.lib / "resources", std::move(conn).value()};
    set_file_operation_step_hook_for_testing([step](std::string_view reached) {
      if (reached == step) ::raise(SIGKILL);
    });
    body(state);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  library.reopen();
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Starts the real tovi-core on the library once (start-up with its
// recovery step, one `version` request, end of input) and answers its run.
inline ProcessResult start_core_once(const fs::path& lib) {
  return run_core(lib, {}, "{\"id\":1,\"method\":\"version\",\"args\":[]}\n");
}

// The service came up - its start-up, recovery included, succeeded - and
// answered. How the process ends afterwards is another matter: its
// background threads are not joined at exit.
inline void expect_started(const ProcessResult& run) {
  EXPECT_NE(run.out.find("{\"id\":1,\"result\":"), std::string::npos) << run.out << run.err;
  EXPECT_EQ(run.err.find("Error: "), std::string::npos) << run.err;
}

}  // namespace tovi::test
