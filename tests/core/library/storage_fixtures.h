// Fixtures of the storage tests and the storage benchmark: a real library
// folder with managed files, one of them in the trash, and files linked
// from a folder beside it; one call of the real tovi-core on a data folder;
// and backups that tests damage on purpose.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/library/trash.h"
#include "shared/json.h"
#include "tests/core/runtime/journal_fixtures.h"

namespace tovi::test {

// The answer of one `tovi-core --call`: its result, or the error it printed.
struct CoreCall {
  bool ok = false;
  Json result;
  std::string error;       // the first line of standard error, without "Error: "
  std::string full_error;  // with the causes
};

inline CoreCall call_core(const fs::path& data, const std::string& method, const Json& args) {
  const ProcessResult run = run_core(data, {"--call", method, to_compact(args)});
  CoreCall call;
  if (run.exit_code == 0) {
    auto parsed = parse_json(run.out);
    call.ok = parsed.ok();
    if (parsed) call.result = *parsed;
    return call;
  }
  call.full_error = run.err;
  std::string err = run.err;
  if (err.starts_with("Error: ")) err.erase(0, 7);
  call.error = err.substr(0, err.find('\n'));
  return call;
}

// A library `lib` with:
//   collected/a.png and 工具产物/deep/b.png, managed and present;
//   collected/c.png, trashed, so its file lies in recoverable-files/;
//   linked.png in the folder `files` beside the library, with its checksum.
struct StorageLibrary : FileLibrary {
  fs::path base = fs::canonical(dir.path());  // the temporary folder, links resolved
  int64_t a = 0, b = 0, c = 0, linked = 0;

  StorageLibrary() {
    a = add_asset(lib / "collected/a.png", "AAAA");
    b = add_asset(lib / "工具产物/deep/b.png", "BB");
    c = add_asset(lib / "collected/c.png", "CCC");
    linked = add_asset(files / "linked.png", "LINKED");
    exec("UPDATE media_files SET hash='" + sha_of("LINKED") + "' WHERE ownership='linked'");
    auto trashed = move_to_recoverable_trash(state, {c});
    EXPECT_TRUE(trashed.ok()) << (trashed ? "" : trashed.error().joined());
    close();
  }

  // A finished backup of the library at `target`.
  void backup(const fs::path& target) {
    const CoreCall call = call_core(lib, "storageBackup", Json::array({target.string()}));
    ASSERT_TRUE(call.ok) << call.error;
    ASSERT_TRUE(fs::exists(target / "manifest.json"));
  }
};

inline Json read_json(const fs::path& path) {
  auto parsed = parse_json(read_file(path));
  EXPECT_TRUE(parsed.ok()) << path;
  return parsed ? *parsed : Json();
}

// Rewrites a backup's manifest in the form the backup writes it.
inline void write_manifest(const fs::path& backup, const Json& manifest) {
  fs::remove(backup / "manifest.json");
  write_file(backup / "manifest.json", manifest.dump(2));
}

// Changes one byte of a file in place.
inline void flip_byte(const fs::path& path, size_t offset = 0) {
  std::string bytes = read_file(path);
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x5a);
  fs::remove(path);
  write_file(path, bytes);
}

}  // namespace tovi::test
