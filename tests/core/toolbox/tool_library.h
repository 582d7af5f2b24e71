// A tovi-core whose installation runs ffmpeg and ffprobe through the
// recording stand-in (tests/core/toolbox/recording_wrapper.c), for the tool
// run and flow tests: the command lines it logged, the pause controls, and
// native jobs of the toolbox.
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {

using Args = std::vector<std::string>;

// A library whose installation runs ffmpeg and ffprobe through the
// recording stand-in, with the log and the pause controls in its folder.
struct ToolLibrary {
  explicit ToolLibrary(const fs::path& root, EnvChanges extra = {})
      : root(root), log(root / "tools.log"), mark(root / "paused.pids") {
    const fs::path bin = root / "data" / "resources" / "native" / "bin";
    fs::create_directories(bin);
    for (const char* name : {"ffmpeg", "ffprobe"})
      fs::copy_file(TOVI_TEST_RECORDING_WRAPPER, bin / name, fs::copy_options::overwrite_existing);
    extra["TOVI_TEST_TOOL_LOG"] = log.string();
    extra["TOVI_TEST_PAUSE_MARK"] = mark.string();
    extra["TOVI_TEST_PAUSE_ARMED"] = (root / "armed").string();
    lib = std::make_unique<LibraryService>(root / "data", extra);
  }

  int64_t add(const fs::path& file) {
    const Json ids = lib->result("addPaths", Json::array({Json::array({file.string()}), Json::object()}));
    EXPECT_TRUE(ids.is_array() && ids.size() == 1) << ids;
    return ids.is_array() && !ids.empty() ? ids[0].get<int64_t>() : 0;
  }

  Json run(const std::string& tool, const Json& ids, const Json& options = Json::object()) {
    return lib->result("toolboxRun", Json::array({tool, ids, options}));
  }

  // The ffmpeg command lines logged since `from` (a count of log lines):
  // the tools' own, the import's measuring, the catalogue's probes and the
  // library's background work.
  std::vector<Args> ffmpeg_runs(size_t from = 0) const {
    std::vector<Args> runs;
    std::ifstream in(log);
    size_t index = 0;
    for (std::string line; std::getline(in, line); ++index) {
      if (index < from) continue;
      Args args;
      std::stringstream fields(line);
      for (std::string field; std::getline(fields, field, '\t');) args.push_back(field);
      if (!args.empty() && args[0] == "ffmpeg") runs.emplace_back(args.begin() + 1, args.end());
    }
    return runs;
  }
  // Of those, the tools' own: they write "output.<ext>" in a work folder.
  std::vector<Args> tool_runs(size_t from = 0) const {
    std::vector<Args> runs;
    for (Args& run : ffmpeg_runs(from))
      if (!run.empty() && run.back().find("/.tool-") != std::string::npos &&
          run.back().find("/output.") != std::string::npos)
        runs.push_back(std::move(run));
    return runs;
  }
  size_t log_lines() const {
    std::ifstream in(log);
    size_t count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }

  // From now on the stand-in pauses on TOVI_TEST_PAUSE_ON (not while the
  // fixtures were added).
  void arm_pause() const { write_file(root / "armed", ""); }

  // The pids the stand-in noted while pausing.
  std::vector<pid_t> paused() const {
    std::vector<pid_t> pids;
    std::ifstream in(mark);
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids;
  }

  // Starts a native job of toolboxRun and answers its id.
  int64_t start_job(const std::string& tool, const Json& ids, const Json& options = Json::object()) {
    return start_method_job("toolboxRun", Json::array({tool, ids, options}));
  }
  // Starts a native job of any queued toolbox method and answers its id.
  int64_t start_method_job(const std::string& method, const Json& args) {
    const Json started = lib->result("nativeJobStart", Json::array({method, args}));
    return started.value("id", int64_t{0});
  }
  // The job's status once it has ended.
  Json finished_job(int64_t id) {
    Json status;
    eventually([&] {
      status = lib->result("nativeJobStatus", Json::array({id}));
      const std::string state = status.value("state", "");
      return state != "queued" && state != "running" && state != "cancel_requested";
    });
    return status;
  }

  std::vector<std::string> products() const {
    const fs::path folder = root / "data" / "工具产物";
    return fs::exists(folder) ? names_in(folder) : std::vector<std::string>();
  }

  fs::path root;
  fs::path log;
  fs::path mark;
  std::unique_ptr<LibraryService> lib;
};

}  // namespace tovi::test
