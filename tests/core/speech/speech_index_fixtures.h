// Fixtures of the index job's tests: media made with ffmpeg, sox and
// espeak-ng or written sample by sample, and a real tovi-core whose speech
// model is installed from the tiny pinned checkpoint, with an engine
// stand-in that says what it was given.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "core/runtime/db.h"
#include "tests/core/speech/speech_install_fixtures.h"
#include "tests/support/speech_checkpoint.h"

namespace tovi::test {

// The engine stand-in: passes the runtime check, counts its other runs,
// fails while a "fail" file exists, sleeps while a "slow" file exists,
// waits while a "hold" file exists and prints the "said" file's bytes
// while there is one.
inline std::string engine_script(const fs::path& dir) {
  const std::string d = dir.string();
  return "[ \"$2\" = --skip-silence ] && exit 0\n"
         "echo run >> '" +
         d +
         "/engine.runs'\n"
         "[ -f '" +
         d +
         "/fail' ] && { echo 'engine broke' >&2; exit 1; }\n"
         "[ -f '" +
         d +
         "/slow' ] && sleep 30\n"
         "while [ -f '" +
         d +
         "/hold' ]; do sleep 0.05; done\n"
         "[ -f '" +
         d + "/said' ] && exec cat '" + d +
         "/said'\n"
         "printf '  said words\\n\\n'";
}

inline void make_media(const fs::path& path, const std::vector<std::string>& input) {
  std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), input.begin(), input.end());
  argv.push_back(path.string());
  const ProcessResult r = run_process(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

inline void make_tone(const fs::path& path, int seconds) {
  make_media(path, {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=" + std::to_string(seconds)});
}

// `seconds` of a 300 Hz hum at `volume` (1 is full scale), made by sox as
// an 8 kHz WAV without dither.
inline void make_sox_hum(const fs::path& path, int seconds, double volume) {
  const ProcessResult r = run_process({"sox", "-D", "-n", "-r", "8000", "-c", "1", "-b", "16", path.string(), "synth",
                                       std::to_string(seconds), "sine", "300", "vol", std::to_string(volume)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A 16 kHz mono 16-bit WAV of the given samples.
inline void write_pcm_wav(const fs::path& path, const std::vector<int16_t>& samples) {
  const std::string data = pcm(samples);
  write_file(path, wav_header(1, 1, 16000, 16, static_cast<uint32_t>(data.size())) + data);
}

// A library with the speech model installed and `engine` as tovi-qwen-asr
// (the stand-in above when empty); `env` adds to or replaces the service's
// environment (its pins, for instance).
struct IndexService : InstallService {
  fs::path media = dir.path() / "media";

  explicit IndexService(EnvChanges env = {}, const std::string& engine = "", bool install_now = true)
      : InstallService("exit 0", std::move(env)) {
    write_script(bin / "tovi-qwen-asr", engine.empty() ? engine_script(dir.path()) : engine);
    fs::create_directories(media);
    if (install_now) install();
  }
  void install() { EXPECT_EQ(run("speechUseExisting", Json::array({source.string()})), "语音模型已就绪"); }
  void add(const fs::path& path) {
    lib->result("addPaths", Json::array({Json::array({path.string()}), Json::object()}));
  }
  int64_t id_of(const std::string& name) {
    return lib->rows("SELECT id FROM assets WHERE name=?", {name})[0]["id"].get<int64_t>();
  }
  // The searchable passages of `name` as [offset, stop] pairs, each of
  // which must say `said`.
  Json spans(const std::string& name, const std::string& said = "said words") {
    Json out = Json::array();
    for (const Json& row : lib->rows("SELECT p.offset,p.stop,p.body FROM tovi_passages p JOIN assets a ON a.id=p.asset"
                                     " WHERE a.name=? ORDER BY p.rowid",
                                     {name})) {
      EXPECT_EQ(row["body"], said) << name;
      out.push_back(Json::array({row["offset"], row["stop"]}));
    }
    return out;
  }
  size_t engine_runs() {
    std::ifstream in(dir.path() / "engine.runs");
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }
  bool has_stamp(const std::string& name) {
    return lib->count("SELECT count(*) FROM tovi_speech_meta s JOIN assets a ON a.id=s.asset WHERE a.name='" + name +
                      "'") == 1;
  }
  // The speech_failed events the diagnostics store holds.
  int64_t failure_events() {
    const fs::path db = data / ".diagnostics" / "diagnostics.db";
    if (!fs::exists(db)) return 0;
    auto conn = open_database(db.string(), SQLITE_OPEN_READONLY, 1000);
    EXPECT_TRUE(conn.ok());
    if (!conn) return -1;
    auto events = query_count(*conn, "SELECT coalesce(sum(occurrences),0) FROM events WHERE code='speech_failed'");
    EXPECT_TRUE(events.ok());
    return events ? *events : -1;
  }
};

}  // namespace tovi::test
