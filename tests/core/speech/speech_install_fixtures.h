// Fixtures of the speech install and index tests: pins for a tiny source
// checkpoint and its converted model, and a library whose stand-in
// preparation program and engine let a real install publish a model.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shared/hash.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/core/speech/speech_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {

inline const char* const kSourceNames[] = {"model.safetensors", "vocab.json", "merges.txt"};
inline const std::string kConverted = "converted weights";

inline std::string source_body(const std::string& name) { return "source " + name; }

// Pins for a source checkpoint of the three source_body files and a
// converted model of kConverted, sized 10 to 40 bytes.
inline Json test_pins() {
  Json speech = Json::object();
  for (const char* name : kSourceNames)
    speech[name] = {{"bytes", source_body(name).size()}, {"sha256", sha256_hex(source_body(name))}};
  speech["converted"] = {{"minBytes", 10}, {"maxBytes", 40}, {"sha256", sha256_hex(kConverted)}};
  return Json{{"models", {{"speech", speech}}}};
}

// Sets TOVI_TEST_MODEL_PINS for this process while it lives.
struct ScopedPins {
  explicit ScopedPins(const Json& pins) { ::setenv("TOVI_TEST_MODEL_PINS", pins.dump().c_str(), 1); }
  ~ScopedPins() { ::unsetenv("TOVI_TEST_MODEL_PINS"); }
};

// A prepared folder as the preparation program leaves it.
inline void write_prepared(const fs::path& folder, const std::string& model = kConverted) {
  write_file(folder / "weights" / "model.safetensors", model);
  write_file(folder / "weights" / "vocab.json", source_body("vocab.json"));
  write_file(folder / "weights" / "merges.txt", source_body("merges.txt"));
}

// Files left in <data>/speech other than the speech jobs' own logs.
inline std::vector<std::string> stray_speech_files(const fs::path& data) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data / "speech")) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name != "work.log" && name != "work.stderr.log") names.push_back(name);
  }
  return names;
}

// A library with the stand-in programs, the pins above and a source
// checkpoint folder; the engine stand-in's body is given.
struct InstallService {
  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path source = dir.path() / "source";
  fs::path bin = data / "resources" / "native" / "bin";
  std::optional<LibraryService> lib;

  explicit InstallService(const std::string& engine = "exit 0", EnvChanges env = {}) {
    for (const char* name : kSourceNames) write_file(source / name, source_body(name));
    // The preparation stand-in converts by writing kConverted and copying
    // the tokenizer files, and counts its runs.
    write_script(bin / "tovi-prepare-asr", "echo run >> \"" + (dir.path() / "prepare.runs").string() +
                                               "\"\nmkdir -p \"$2\" &&"
                                               " printf '%s' '" +
                                               kConverted +
                                               "' > \"$2/model.safetensors\" &&"
                                               " cp \"$1/vocab.json\" \"$1/merges.txt\" \"$2/\"");
    write_script(bin / "tovi-qwen-asr", engine);
    fs::create_directories(dir.path() / "home");
    env.emplace("HOME", (dir.path() / "home").string());
    env.emplace("TOVI_SPEECH_SOURCE", kUnset);
    env.emplace("TOVI_TEST_MODEL_PINS", test_pins().dump());
    lib.emplace(data, env);
  }
  Json job() { return lib->rows("SELECT kind,message FROM tovi_speech_job")[0]; }
  // Runs a job started by `method` to its end and answers its message.
  std::string run(const std::string& method, const Json& args = Json::array()) {
    EXPECT_EQ(lib->result(method, args), true) << method;
    std::string message;
    EXPECT_TRUE(eventually([&] {
      const Json row = job();
      message = row["message"].get<std::string>();
      return row["kind"] == "";
    }));
    return message;
  }
  size_t prepare_runs() {
    std::ifstream in(dir.path() / "prepare.runs");
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }
  std::vector<std::string> stray_speech_files() { return test::stray_speech_files(data); }
};

}  // namespace tovi::test
