// A temporary program folder whose native/bin/tovi-core is the fake core
// (tests/desktop/fake_core.cpp), driven by a script and logging what it
// is given. Every desktop test that needs a core uses it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shared/json.h"
#include "tests/support/test_support.h"

namespace tovi::test {

struct FakeCoreProgram {
  TempDir dir;
  std::filesystem::path program_dir = dir / "app";
  std::filesystem::path core = program_dir / "native" / "bin" / "tovi-core";
  std::filesystem::path data = dir / "data";
  std::filesystem::path script = dir / "script.json";
  std::filesystem::path log = dir / "fake.log";
  ScopedEnv script_env{"TOVI_FAKE_CORE_SCRIPT", script.c_str()};
  ScopedEnv log_env{"TOVI_FAKE_CORE_LOG", log.c_str()};

  explicit FakeCoreProgram(const Json& rules) {
    std::filesystem::create_directories(core.parent_path());
    std::filesystem::create_directories(data);
    std::filesystem::create_symlink(TOVI_FAKE_CORE, core);
    write_file(script, to_compact(rules));
  }

  // Every logged event, in order.
  std::vector<Json> events() const {
    std::vector<Json> out;
    if (!std::filesystem::exists(log)) return out;
    const std::string text = read_file(log);
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start))
      out.push_back(Json::parse(text.substr(start, end - start)));
    return out;
  }

  // The logged events of one mode ("start", "service", "diagnostics", "end").
  std::vector<Json> events_of(const std::string& mode) const {
    std::vector<Json> out;
    for (auto& e : events())
      if (e.value("mode", "") == mode) out.push_back(e);
    return out;
  }
};

}  // namespace tovi::test
