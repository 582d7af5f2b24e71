// Fixtures of the ingest and import queue tests (and the ingest benchmark):
// small real media files made by ffmpeg at test time, a tovi-core service
// with a JSON call helper, and a second connection to its library.db for
// looking at the rows it wrote.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/app_state.h"
#include "core/runtime/db.h"
#include "shared/json.h"
#include "core/runtime/json_rows.h"
#include "core/service/router.h"
#include "tests/support/test_support.h"

namespace tovi::test {

namespace fs = std::filesystem;

// Runs ffmpeg over a lavfi source into `out`; true on success.
inline bool ffmpeg_make(const fs::path& out, const std::string& source, const std::vector<std::string>& extra = {}) {
  fs::create_directories(out.parent_path());
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(out.string());
  const auto r = run_process(argv);
  return r.exit_code == 0;
}

inline bool make_png(const fs::path& out, const std::string& colour = "red", const std::string& size = "64x48") {
  return ffmpeg_make(out, "color=c=" + colour + ":s=" + size, {"-frames:v", "1"});
}
inline bool make_jpeg(const fs::path& out) { return ffmpeg_make(out, "testsrc=s=96x64", {"-frames:v", "1"}); }
// One second of 10 fps video without sound.
inline bool make_mp4(const fs::path& out) {
  return ffmpeg_make(out, "testsrc=s=64x48:d=1:r=10", {"-pix_fmt", "yuv420p", "-an"});
}
inline bool make_wav(const fs::path& out) { return ffmpeg_make(out, "sine=d=0.5"); }

// A running tovi-core on the data folder, and a connection of our own to
// its library for reading (and, where a test needs it, setting) rows.
struct LibraryService {
  explicit LibraryService(const fs::path& data, EnvChanges env = {}) : data_dir(data), core(data, std::move(env)) {
    // The first answer means start-up is done and library.db exists.
    EXPECT_TRUE(call("version", Json::array()).contains("result"));
    auto conn = open_database((data / "library.db").string(), SQLITE_OPEN_READWRITE, 20000);
    EXPECT_TRUE(conn.ok());
    if (conn) state = AppState{data, data / "resources", std::move(conn).value()};
  }

  // The whole reply object of one call.
  Json call(const std::string& method, const Json& args, int timeout_ms = 120000) {
    const int id = next_id++;
    core.send_line(to_compact(Json{{"id", id}, {"method", method}, {"args", args}}));
    const std::string line = core.read_line(timeout_ms);
    auto reply = parse_json(line);
    EXPECT_TRUE(reply.ok()) << method << ": " << line;
    return reply ? *reply : Json();
  }
  // The result of a call that must succeed.
  Json result(const std::string& method, const Json& args) {
    const Json reply = call(method, args);
    EXPECT_TRUE(reply.contains("result")) << method << " " << to_compact(args) << ": " << to_compact(reply);
    return reply.value("result", Json());
  }
  // The error text of a call that must fail.
  std::string error(const std::string& method, const Json& args) {
    const Json reply = call(method, args);
    EXPECT_TRUE(reply.contains("error")) << method << ": " << to_compact(reply);
    return reply.value("error", std::string());
  }

  std::vector<Json> rows(const std::string& sql, const JsonArgs& params = {}) {
    auto r = query_json_rows(state, sql, params);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r ? "" : r.error().joined());
    return r ? *r : std::vector<Json>();
  }
  int64_t count(const std::string& sql, const JsonArgs& params = {}) {
    const auto r = rows(sql, params);
    if (r.empty() || !r[0].is_object() || r[0].empty()) return -1;
    return r[0].begin()->get<int64_t>();
  }
  void exec(const std::string& sql, const JsonArgs& params = {}) {
    auto r = execute_json(state, sql, params);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r ? "" : r.error().joined());
  }

  fs::path data_dir;
  CoreSession core;
  AppState state;
  int next_id = 1;
};

// Polls `done` every 20 ms; false when it never held within the safety limit.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace tovi::test
