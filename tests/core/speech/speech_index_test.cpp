// The index job through the real tovi-core and real ffmpeg on made media,
// with the model installed from the tiny pinned checkpoint and an engine
// stand-in that says what it was given: chunks at 0, 20 and 40 s, silence
// skipped, audio shorter than its container, failure rows and their retry,
// the automatic start after new media, cancellation, and the gate rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/speech/speech_index.h"
#include "tests/core/speech/speech_install_fixtures.h"

namespace tovi {
namespace {

using namespace test;

// The engine stand-in: passes the runtime check, counts its other runs,
// fails while a "fail" file exists and sleeps while a "slow" file exists.
std::string engine_script(const fs::path& dir) {
  const std::string d = dir.string();
  return "[ \"$2\" = --skip-silence ] && exit 0\n"
         "echo run >> '" + d + "/engine.runs'\n"
         "[ -f '" + d + "/fail' ] && { echo 'engine broke' >&2; exit 1; }\n"
         "[ -f '" + d + "/slow' ] && sleep 30\n"
         "printf '  said words\\n\\n'";
}

void make_media(const fs::path& path, const std::vector<std::string>& input) {
  std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), input.begin(), input.end());
  argv.push_back(path.string());
  const ProcessResult r = run_process(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

void make_tone(const fs::path& path, int seconds) {
  make_media(path, {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=" + std::to_string(seconds)});
}

struct IndexService : InstallService {
  fs::path media = dir.path() / "media";

  IndexService() : InstallService("exit 0") {
    write_script(bin / "tovi-qwen-asr", engine_script(dir.path()));
    fs::create_directories(media);
    EXPECT_EQ(run("speechUseExisting", Json::array({source.string()})), "语音模型已就绪");
  }
  void add(const fs::path& path) {
    lib->result("addPaths", Json::array({Json::array({path.string()}), Json::object()}));
  }
  int64_t id_of(const std::string& name) {
    return lib->rows("SELECT id FROM assets WHERE name=?", {name})[0]["id"].get<int64_t>();
  }
  // The searchable passages of `name` as [offset, stop] pairs.
  Json spans(const std::string& name) {
    Json out = Json::array();
    for (const Json& row : lib->rows("SELECT p.offset,p.stop,p.body FROM tovi_passages p JOIN assets a ON a.id=p.asset"
                                     " WHERE a.name=? ORDER BY p.rowid", {name})) {
      EXPECT_EQ(row["body"], "said words");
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
};

TEST(SpeechIndex, AssetsAreCutInto20SecondChunksAndSilenceIsSkipped) {
  IndexService s;
  make_tone(s.media / "tone45.wav", 45);
  make_tone(s.media / "tone40.wav", 40);
  make_media(s.media / "quiet.wav", {"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "25"});
  // 45 s of picture over 5 s of sound: the cut at 20 s holds no audio.
  make_media(s.media / "short.mp4", {"-f", "lavfi", "-i", "color=c=black:s=32x32:d=45:r=1", "-f", "lavfi", "-i",
                                     "sine=duration=5:sample_rate=16000", "-c:v", "mpeg4", "-c:a", "aac", "-t", "45"});
  s.add(s.media);
  ASSERT_EQ(s.lib->count("SELECT count(*) FROM assets"), 4);

  EXPECT_EQ(s.run("speechIndex"), "完成 4 项，0 项失败");
  EXPECT_EQ(s.spans("tone45.wav"), Json::parse("[[0,20],[20,40],[40,45]]"));
  EXPECT_EQ(s.spans("tone40.wav"), Json::parse("[[0,20],[20,40]]"));
  EXPECT_EQ(s.spans("short.mp4"), Json::parse("[[0,20]]")) << "what was heard before the audio ended is kept";
  EXPECT_EQ(s.spans("quiet.wav"), Json::array());
  EXPECT_TRUE(s.has_stamp("quiet.wav")) << "silence is a transcript in which nothing was said";
  EXPECT_EQ(s.engine_runs(), 6u) << "no engine run for silence";
  EXPECT_EQ(s.lib->count("SELECT count(*) FROM tovi_speech_model_failures"), 0);
  EXPECT_EQ(s.lib->count("SELECT count(*) FROM tovi_speech_model_passages"), 6);
  EXPECT_EQ(s.lib->result("speechQuery", Json::array({"said"})).size(), 6u);
  EXPECT_FALSE(fs::exists(s.data / "speech" / "chunk.wav"));
  EXPECT_TRUE(s.stray_speech_files().empty()) << "no chunk file stays";

  // Nothing is left to do.
  EXPECT_EQ(s.run("speechIndex"), "完成 0 项，0 项失败");
  EXPECT_EQ(s.engine_runs(), 6u);
}

TEST(SpeechIndex, AFailedAssetIsRecordedAndRetriedOnlyWhenAsked) {
  IndexService s;
  make_tone(s.media / "tone.wav", 5);
  s.add(s.media / "tone.wav");
  write_file(s.dir.path() / "fail", "");
  EXPECT_EQ(s.run("speechIndex"), "完成 1 项，1 项失败");
  const auto failures = s.lib->rows("SELECT asset,error FROM tovi_speech_model_failures");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["error"], "engine broke");
  EXPECT_EQ(s.lib->result("speechStatus", Json::array())["errors"],
            (Json::array({{{"error", "engine broke"}, {"name", "tone.wav"}}})));

  fs::remove(s.dir.path() / "fail");
  EXPECT_EQ(s.run("speechIndex", Json::array({nullptr})), "完成 0 项，0 项失败") << "a failure is not retried";
  EXPECT_EQ(s.run("speechIndex", Json::array({Json::array({s.id_of("tone.wav")})})), "完成 1 项，0 项失败");
  EXPECT_EQ(s.spans("tone.wav"), Json::parse("[[0,5]]"));
  EXPECT_EQ(s.lib->count("SELECT count(*) FROM tovi_speech_model_failures"), 0);
}

TEST(SpeechIndex, AnUnknownDurationIsProbedAndOtherwiseAFailure) {
  IndexService s;
  make_tone(s.media / "tone.wav", 5);
  s.add(s.media / "tone.wav");
  s.lib->exec("UPDATE assets SET duration=NULL");
  s.lib->exec("INSERT INTO assets(path,name,kind,size,mtime,status,missing,duration)"
              " VALUES('/nowhere/gone.mp3','gone.mp3','audio',1,2,1,0,NULL)");
  s.lib->exec("INSERT INTO assets(path,name,kind,size,mtime,status,missing,duration,has_audio)"
              " VALUES('/nowhere/mute.mp4','mute.mp4','video',1,2,1,0,30,0)");
  EXPECT_EQ(s.run("speechIndex"), "完成 3 项，1 项失败");
  EXPECT_EQ(s.spans("tone.wav"), Json::parse("[[0,5]]"));
  EXPECT_EQ(s.lib->rows("SELECT error FROM tovi_speech_model_failures")[0]["error"], "无法读取媒体时长");
  EXPECT_FALSE(s.has_stamp("gone.mp3"));
  EXPECT_TRUE(s.has_stamp("mute.mp4")) << "no sound: nothing was said";
}

TEST(SpeechIndex, NewMediaStartAJobWhenAutomaticTranscriptionIsOn) {
  IndexService s;
  EXPECT_EQ(s.lib->result("speechAuto", Json::array({true})), true);
  ASSERT_TRUE(eventually([&] { return s.job()["kind"] == ""; }));
  make_tone(s.media / "tone.wav", 5);
  s.add(s.media / "tone.wav");
  ASSERT_TRUE(eventually([&] { return s.job()["message"] == "完成 1 项，0 项失败"; })) << s.job();
  EXPECT_EQ(s.spans("tone.wav"), Json::parse("[[0,5]]"));
}

TEST(SpeechIndex, CancellingStopsTheEngineAndStoresNothingOfThatAsset) {
  IndexService s;
  make_tone(s.media / "tone.wav", 5);
  s.add(s.media / "tone.wav");
  write_file(s.dir.path() / "slow", "");
  EXPECT_EQ(s.lib->result("speechIndex", Json::array()), true);
  ASSERT_TRUE(eventually([&] { return s.engine_runs() == 1; }));
  EXPECT_EQ(s.lib->result("speechCancel", Json::array()), true);
  ASSERT_TRUE(eventually([&] { return s.job()["kind"] == ""; }, std::chrono::seconds(10)));
  EXPECT_EQ(s.job()["message"], "已取消");
  EXPECT_FALSE(s.has_stamp("tone.wav"));
  EXPECT_EQ(s.lib->count("SELECT count(*) FROM tovi_speech_model_failures"), 0);
}

TEST(SpeechGateRule, OnlyAWellFormedInstrumentalAnswerSkipsAChunk) {
  const Json skipped = Json::parse(
      R"({"protocolVersion":1,"instrumental":true,"voiceMax":0.05,"vadMax":0.05,"musicMax":0.95,)"
      R"("windows":40,"musicStrongWindows":20,"voice":[]})");
  EXPECT_TRUE(gate_says_instrumental(skipped));
  struct Case {
    const char* key;
    Json value;
  };
  const std::vector<Case> transcribed = {
      {"musicStrongWindows", 19}, {"protocolVersion", 2}, {"windows", 65}, {"voiceMax", 1.5},
      {"instrumental", false},   {"musicMax", 0.89},    {"vadMax", 0.1},  {"voiceMax", 0.1},
      {"windows", 0},            {"musicStrongWindows", 41}, {"musicStrongWindows", -1}, {"windows", 40.5},
      {"musicMax", "0.95"},      {"protocolVersion", 1.0},
  };
  for (const Case& c : transcribed) {
    Json answer = skipped;
    answer[c.key] = c.value;
    EXPECT_FALSE(gate_says_instrumental(answer)) << c.key << "=" << c.value;
  }
  Json missing = skipped;
  missing.erase("vadMax");
  EXPECT_FALSE(gate_says_instrumental(missing));
  EXPECT_FALSE(gate_says_instrumental(Json::array()));
}

}  // namespace
}  // namespace tovi
