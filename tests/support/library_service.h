// A running tovi-core service on a data folder with a JSON call helper, and
// a second connection of the test's own to its library.db for reading (and,
// where a test needs it, setting) the rows the service wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/runtime/app_state.h"
#include "core/runtime/db.h"
#include "shared/json.h"
#include "tests/support/test_support.h"

namespace tovi::test {

struct LibraryService {
  explicit LibraryService(const std::filesystem::path& data, EnvChanges env = {},
                          const std::string& exe = TOVI_CORE_EXE);

  // The whole reply object of one call. The wait only keeps a hung service
  // from holding the test until ctest's own limit: an add of a hundred files
  // on two cores shared with busy processes has taken over two minutes.
  Json call(const std::string& method, const Json& args, int timeout_ms = 400000);
  // The result of a call that must succeed.
  Json result(const std::string& method, const Json& args);
  // The error text of a call that must fail.
  std::string error(const std::string& method, const Json& args);

  std::vector<Json> rows(const std::string& sql, const JsonArgs& params = {});
  int64_t count(const std::string& sql, const JsonArgs& params = {});
  void exec(const std::string& sql, const JsonArgs& params = {});

  std::filesystem::path data_dir;
  CoreSession core;
  AppState state;
  int next_id = 1;
};

}  // namespace tovi::test
