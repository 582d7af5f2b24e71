// Fixtures of the speech tests: a library whose speech job row holds a
// claimed ticket (for code that runs under a job), and a library folder
// with stand-in speech programs and an older prepared model, for the real
// service.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/runtime/app_state.h"
#include "core/runtime/json_rows.h"
#include "shared/model_pins.h"
#include "tests/support/test_support.h"

namespace tovi::test {

namespace fs = std::filesystem;

inline constexpr const char* kTicket = "0123456789abcdef01234567";

// A library in `dir/data` whose job row is claimed by kTicket.
struct ClaimedJob {
  TempDir dir;
  fs::path data = dir.path() / "data";
  AppState state = open_test_library(data);

  explicit ClaimedJob(const std::string& kind = "install") {
    exec("UPDATE tovi_speech_job SET token=?,kind=?,cancel=0,message='准备中',started=0 WHERE id=1", {kTicket, kind});
  }
  void exec(const std::string& sql, const JsonArgs& params = {}) {
    auto r = execute_json(state, sql, params);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r ? "" : r.error().joined());
  }
  std::vector<Json> rows(const std::string& sql, const JsonArgs& params = {}) {
    auto r = query_json_rows(state, sql, params);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r ? "" : r.error().joined());
    return r ? *r : std::vector<Json>();
  }
  std::string message() { return rows("SELECT message FROM tovi_speech_job")[0]["message"].get<std::string>(); }
};

// An executable shell script.
inline void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

// The two speech programs as stand-ins in <data>/resources/native/bin.
inline void install_speech_programs(const fs::path& data) {
  for (const char* name : {"tovi-prepare-asr", "tovi-qwen-asr"})
    write_script(data / "resources" / "native" / "bin" / name, "exit 0");
}

// An older prepared model in <data>/speech: three non-empty files and the
// ready marker naming the pinned revision.
inline void install_legacy_model(const fs::path& data) {
  for (const char* name : {"model.safetensors", "vocab.json", "merges.txt"})
    write_file(data / "speech" / "weights" / name, "weights");
  write_file(data / "speech" / "ready", std::string(kSpeechCheckpointRevision) + "\n");
}

// A process that is gone or only waits to be reaped no longer runs.
inline bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] != 'Z';
}

}  // namespace tovi::test
