// A stand-in curl under <resources>/native/bin for tests of the curl
// runners: it keeps its arguments ("args", one a line) and its standard
// input ("config") beside itself, prints the file "output" and exits with
// the code in "exit". TOVI_RESOURCES points at it while the fixture lives.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace tovi::test {

struct RecordingCurl {
  TempDir resources;
  std::filesystem::path bin = resources.path() / "native" / "bin";
  ScopedEnv env{"TOVI_RESOURCES", resources.path().c_str()};

  explicit RecordingCurl(const std::string& output, int exit_code = 0) {
    std::filesystem::create_directories(bin);
    write_file(bin / "curl",
               "#!/bin/sh\n"
               "dir=$(dirname \"$0\")\n"
               "printf '%s\\n' \"$@\" > \"$dir/args\"\n"
               "cat > \"$dir/config\"\n"
               "cat \"$dir/output\"\n"
               "exit $(cat \"$dir/exit\")\n");
    ::chmod((bin / "curl").c_str(), 0755);
    answer(output, exit_code);
  }
  // What the next runs print and how they exit.
  void answer(const std::string& output, int exit_code) {
    write_file(bin / "output", output);
    write_file(bin / "exit", std::to_string(exit_code));
  }
};

}  // namespace tovi::test
