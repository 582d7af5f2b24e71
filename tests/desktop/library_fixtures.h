// Small fixtures of the library location tests: crafted library.db files,
// selection records, and children forked to race each other.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shared/json.h"
#include "tests/support/test_support.h"

namespace tovi::test {

// A library.db whose 100-byte header names `page` (the stored 16-bit value)
// and the two format versions, padded to `length` bytes.
inline std::string sqlite_header(uint32_t stored_page, size_t length, uint8_t write_version = 1,
                                 uint8_t read_version = 1) {
  std::string bytes("SQLite format 3\0", 16);
  bytes.push_back(static_cast<char>((stored_page >> 8) & 0xff));
  bytes.push_back(static_cast<char>(stored_page & 0xff));
  bytes.push_back(static_cast<char>(write_version));
  bytes.push_back(static_cast<char>(read_version));
  bytes.resize(length < bytes.size() ? bytes.size() : length, '\0');
  bytes.resize(length);
  return bytes;
}

// A folder holding a valid one-page library.db.
inline void make_library(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  write_file(dir / "library.db", sqlite_header(4096, 4096));
}

inline std::string selection_json(const std::string& state, const std::string& target, const std::string& source,
                                  const Json& version = 1, const std::string& family = "ToviDesign") {
  return Json{{"format", "ToviDesignActiveProfile"},
              {"packageFamily", family},
              {"source", source},
              {"statePath", state},
              {"targetPath", target},
              {"version", version}}
      .dump();
}

// Forks one child per body; all start together once every child is ready.
// Answers each child's exit code (the body's answer), in order.
inline std::vector<int> race_children(const std::vector<std::function<int()>>& bodies) {
  int gate[2];
  if (::pipe(gate) != 0) return {};
  std::vector<pid_t> children;
  for (const auto& body : bodies) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      while (::read(gate[0], &byte, 1) < 0) {
      }
      ::_exit(body());
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // end of file opens the gate for every child at once
  std::vector<int> codes;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return codes;
}

}  // namespace tovi::test
