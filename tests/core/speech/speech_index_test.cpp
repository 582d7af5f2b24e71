// The index job through the real tovi-core and real ffmpeg on made media,
// with the model installed from the tiny pinned checkpoint and an engine
// stand-in that says what it was given: chunks at 0, 20 and 40 s, silence
// skipped, audio shorter than its container, the check of each cut chunk,
// the engine's text, failure rows, their diagnostics and their retry, what
// stops the whole job, the memory lease, a file changed mid-job, the
// automatic start after new media, cancellation, and the gate's answer and
// its rule.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/speech/speech_index.h"
#include "tests/core/speech/speech_index_fixtures.h"

namespace tovi {
namespace {

using namespace test;

TEST(SpeechIndex, AssetsAreCutInto20SecondChunksAndSilenceIsSkipped) {
  IndexService s;
  make_tone(s.media / "tone45.wav", 45);
  make_tone(s.media / "tone40.wav", 40);
  // sox at 8 kHz, which the cut brings to 16 kHz: a hum peaking at 29
  // counts as silence, one peaking at 49 does not.
  make_sox_hum(s.media / "quiet.wav", 25, 0.0009);
  make_sox_hum(s.media / "murmur.wav", 5, 0.0015);
  // 45 s of picture over 5 s of sound: the cut at 20 s holds no audio.
  make_media(s.media / "short.mp4", {"-f", "lavfi", "-i", "color=c=black:s=32x32:d=45:r=1", "-f", "lavfi", "-i",
                                     "sine=duration=5:sample_rate=16000", "-c:v", "mpeg4", "-c:a", "aac", "-t", "45"});
  s.add(s.media);
  ASSERT_EQ(s.lib->count("SELECT count(*) FROM assets"), 5);

  EXPECT_EQ(s.run("speechIndex"), "完成 5 项，0 项失败");
  EXPECT_EQ(s.spans("tone45.wav"), Json::parse("[[0,20],[20,40],[40,45]]"));
  EXPECT_EQ(s.spans("tone40.wav"), Json::parse("[[0,20],[20,40]]"));
  EXPECT_EQ(s.spans("short.mp4"), Json::parse("[[0,20]]")) << "what was heard before the audio ended is kept";
  EXPECT_EQ(s.spans("quiet.wav"), Json::array());
  EXPECT_TRUE(s.has_stamp("quiet.wav")) << "silence is a transcript in which nothing was said";
  EXPECT_EQ(s.spans("murmur.wav"), Json::parse("[[0,5]]"));
  EXPECT_EQ(s.engine_runs(), 7u) << "no engine run for silence";
  EXPECT_EQ(s.lib->count("SELECT count(*) FROM tovi_speech_model_failures"), 0);
  EXPECT_EQ(s.lib->count("SELECT count(*) FROM tovi_speech_model_passages"), 7);
  EXPECT_EQ(s.lib->result("speechQuery", Json::array({"said"})).size(), 7u);
  EXPECT_FALSE(fs::exists(s.data / "speech" / "chunk.wav"));
  EXPECT_TRUE(s.stray_speech_files().empty()) << "no chunk file stays";

  // Nothing is left to do.
  EXPECT_EQ(s.run("speechIndex"), "完成 0 项，0 项失败");
  EXPECT_EQ(s.engine_runs(), 7u);
}

TEST(SpeechIndex, AudioShorterThanItsContainerEndsWhereItsSamplesEnd) {
  IndexService s;
  struct Case {
    const char* name;
    const char* audio_seconds;  // under 45 s of picture
    Json spans;
  };
  // A cut past the audio's end holds nothing or under 10 ms: the audio has
  // ended. 50 ms are still heard.
  const std::vector<Case> cases = {
      {"ends20s5ms.mkv", "20.005", Json::parse("[[0,20]]")},
      {"ends20s50ms.mkv", "20.05", Json::parse("[[0,20],[20,40]]")},
  };
  for (const Case& c : cases)
    make_media(s.media / c.name, {"-f", "lavfi", "-i", "color=c=black:s=16x16:d=45:r=1", "-f", "lavfi", "-i",
                                  std::string("sine=sample_rate=16000:duration=") + c.audio_seconds, "-c:v", "mpeg4",
                                  "-c:a", "pcm_s16le"});
  s.add(s.media);
  EXPECT_EQ(s.run("speechIndex"), "完成 2 项，0 项失败");
  for (const Case& c : cases) {
    EXPECT_NEAR(s.lib->rows("SELECT duration FROM assets WHERE name=?", {c.name})[0]["duration"].get<double>(), 45, 0.5)
        << c.name;
    EXPECT_EQ(s.spans(c.name), c.spans) << c.name;
    EXPECT_TRUE(s.has_stamp(c.name)) << c.name;
  }
  EXPECT_EQ(s.lib->count("SELECT count(*) FROM tovi_speech_model_failures"), 0);
}

TEST(SpeechIndex, AnAssetsOwnErrorsBecomeItsFailureRowAndTheJobGoesOn) {
  IndexService s;
  make_tone(s.media / "broken.wav", 3);
  make_tone(s.media / "empty.wav", 3);
  make_tone(s.media / "tone.wav", 3);
  s.add(s.media);
  // After the library measured them: bytes ffmpeg cannot read, and a WAV
  // without samples under a recorded length (its cut at 0 s is empty).
  write_file(s.media / "broken.wav", std::string(4096, 'x'));
  make_media(s.media / "empty.wav", {"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "0", "-c:a", "pcm_s16le"});
  EXPECT_EQ(s.run("speechIndex"), "完成 3 项，2 项失败");
  EXPECT_EQ(s.spans("tone.wav"), Json::parse("[[0,3]]"));
  std::map<std::string, std::string> errors;
  for (const Json& row : s.lib->rows("SELECT a.name,f.error,f.stamp,a.size,a.mtime FROM tovi_speech_model_failures f"
                                     " JOIN assets a ON a.id=f.asset")) {
    errors[row["name"].get<std::string>()] = row["error"].get<std::string>();
    EXPECT_EQ(row["stamp"], std::to_string(row["size"].get<int64_t>()) + ":" +
                                std::to_string(row["mtime"].get<int64_t>()) + ":" + kSpeechCheckpointRevision);
  }
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors["broken.wav"].find("Invalid data"), std::string::npos)
      << "ffmpeg's own words: " << errors["broken.wav"];
  EXPECT_EQ(errors["empty.wav"], "音频片段没有有效PCM数据");
  EXPECT_FALSE(s.has_stamp("broken.wav"));
  EXPECT_FALSE(s.has_stamp("empty.wav"));
  EXPECT_EQ(s.failure_events(), 2);
  EXPECT_TRUE(s.stray_speech_files().empty()) << "no chunk file stays after a failure";
}

TEST(SpeechIndex, WhatStopsEveryAssetStopsTheJobWithoutFailureRows) {
  struct Case {
    const char* what;
    std::function<void(IndexService&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a memory budget under the lease",
       [](IndexService& s) { s.lib->exec("UPDATE model_service_config SET memory_budget_mib=1000"); },
       "模型内存预算不足：任务预计需要 3072 MiB，当前剩余 1000 MiB"},
      {"a file where the speech folder goes",
       [](IndexService& s) {
         fs::remove_all(s.data / "speech");
         write_file(s.data / "speech", "");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IndexService s;
    make_tone(s.media / "a.wav", 3);
    make_tone(s.media / "b.wav", 3);
    s.add(s.media);
    c.spoil(s);
    const std::string message = s.run("speechIndex");
    if (c.message.empty())
      EXPECT_EQ(message.rfind("无法创建文件夹：", 0), 0u) << message;
    else
      EXPECT_EQ(message, c.message);
    EXPECT_EQ(s.lib->count("SELECT count(*) FROM tovi_speech_model_failures"), 0);
    EXPECT_EQ(s.lib->count("SELECT count(*) FROM tovi_speech_meta"), 0);
    EXPECT_EQ(s.engine_runs(), 0u);
    EXPECT_EQ(s.failure_events(), 1) << "the failed job's event alone";
  }
}

TEST(SpeechIndex, EachAssetLeasesTheMemoryOnlyWhileItIsWorkedOn) {
  IndexService s;
  make_tone(s.media / "a.wav", 3);
  make_tone(s.media / "b.wav", 3);
  make_tone(s.media / "c.wav", 3);
  s.add(s.media);
  // A budget of exactly one lease: each asset must give its lease back.
  s.lib->exec("UPDATE model_service_config SET memory_budget_mib=3072");
  EXPECT_EQ(s.run("speechIndex"), "完成 3 项，0 项失败");
  EXPECT_EQ(s.engine_runs(), 3u);
}

TEST(SpeechIndex, TheEnginesTextIsTrimmedCutAndMadeValid) {
  IndexService s;
  struct Case {
    const char* what;
    std::string output;
    Json bodies;
  };
  const std::vector<Case> cases = {
      {"only white space", " \n\t\r\n\xE3\x80\x80\n", Json::array()},
      {"wide spaces around", "\xE3\x80\x80 说过的话 \xE3\x80\x80\n", Json::array({"说过的话"})},
      {"a byte that is no UTF-8", "ok \xFF ok\n", Json::array({"ok \xEF\xBF\xBD ok"})},
      {"over the read cap", std::string(300000, 'a'), Json::array({std::string(262144, 'a')})},
      {"a character across the cap", std::string(262143, 'a') + "语语",
       Json::array({std::string(262143, 'a') + "\xEF\xBF\xBD"})},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    write_file(s.dir.path() / "said", c.output);
    const std::string name = "case" + std::to_string(i) + ".wav";
    make_tone(s.media / name, 3);
    s.add(s.media / name);
    EXPECT_EQ(s.run("speechIndex"), "完成 1 项，0 项失败");
    Json bodies = Json::array();
    for (const Json& row : s.lib->rows("SELECT p.body FROM tovi_passages p JOIN assets a ON a.id=p.asset"
                                       " WHERE a.name=?",
                                       {name}))
      bodies.push_back(row["body"]);
    EXPECT_EQ(bodies, c.bodies);
    EXPECT_TRUE(s.has_stamp(name)) << "an empty text is a transcript in which nothing was said";
  }
}

// A RIFF/WAVE file of the given chunks, each with its size and pad.
std::string riff(const std::vector<std::pair<std::string, std::string>>& chunks) {
  std::string body = "WAVE";
  for (const auto& [id, bytes] : chunks) {
    body += id + le(bytes.size(), 4) + bytes;
    if (bytes.size() % 2 == 1) body.push_back('\0');
  }
  return "RIFF" + le(body.size(), 4) + body;
}

std::string fmt_chunk(int rate, int channels = 1, int bits = 16, int format = 1) {
  return le(format, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * bits / 8, 4) +
         le(channels * bits / 8, 2) + le(bits, 2);
}

TEST(SpeechIndex, EveryCutChunkIsCheckedAndSilenceIsDroppedBeforeItIsHeard) {
  IndexService s;
  // An ffmpeg wrapper hands over the prepared chunk of the asset it is
  // asked to cut into the speech folder, and leaves every other run to
  // ffmpeg.
  const fs::path chunks = s.dir.path() / "chunks";
  write_script(s.bin / "ffmpeg",
               "for a; do [ \"$prev\" = -i ] && in=\"${a#file:}\"; prev=\"$a\"; out=\"$a\"; done\n"
               "c='" +
                   chunks.string() +
                   "'/\"$(basename \"$in\")\"\n"
                   "case \"$out\" in 'file:" +
                   (s.data / "speech").string() +
                   "/'*)\n"
                   "  [ -f \"$c\" ] && exec cp \"$c\" \"${out#file:}\";;\n"
                   "esac\n"
                   "exec /usr/bin/ffmpeg \"$@\"");
  const std::string fmt = fmt_chunk(16000);
  const std::string loud = pcm(std::vector<int16_t>(16000, 1000));
  const auto quiet_but = [&](int16_t sample) {
    std::vector<int16_t> samples(16000, 40);
    for (size_t i = 1; i < samples.size(); i += 2) samples[i] = -40;
    if (sample != 0) samples[8000] = sample;
    return riff({{"fmt ", fmt}, {"data", pcm(samples)}});
  };
  struct Case {
    const char* what;
    std::string chunk;
    std::string error;  // empty: no failure
    Json spans = Json::parse("[[0,3]]");
  };
  const std::vector<Case> cases = {
      {"samples within 40 of zero", quiet_but(0), "", Json::array()},
      {"one sample of 41", quiet_but(41), ""},
      {"one sample of -41", quiet_but(-41), ""},
      {"one sample of -32768", quiet_but(-32768), ""},
      {"as ffmpeg writes it", riff({{"fmt ", fmt}, {"LIST", "abc"}, {"data", loud}}), ""},
      {"data before fmt", riff({{"data", loud}, {"fmt ", fmt}}), ""},
      {"2 MiB and one byte", riff({{"fmt ", fmt}, {"data", std::string(2097152 - 43, '\x10')}}),
       "音频片段超出20秒工作缓冲区"},
      {"43 bytes", riff({{"fmt ", fmt}, {"data", loud}}).substr(0, 43), "音频片段格式无效"},
      {"no WAVE", "RIFF" + le(40, 4) + "WAVX" + riff({{"fmt ", fmt}, {"data", loud}}).substr(12), "音频片段格式无效"},
      {"data past the end", riff({{"fmt ", fmt}}) + "data" + le(loud.size() + 1, 4) + loud, "音频片段范围无效"},
      {"no data", riff({{"fmt ", fmt}, {"LIST", std::string(40, 'x')}}), "音频片段没有有效PCM数据"},
      {"odd data", riff({{"fmt ", fmt}, {"data", loud + "x"}}), "音频片段没有有效PCM数据"},
      {"no fmt", riff({{"LIST", "abcd"}, {"data", loud}}), "音频片段应为16kHz单声道16位PCM"},
      {"44.1 kHz", riff({{"fmt ", fmt_chunk(44100)}, {"data", loud}}), "音频片段应为16kHz单声道16位PCM"},
      {"stereo", riff({{"fmt ", fmt_chunk(16000, 2)}, {"data", loud}}), "音频片段应为16kHz单声道16位PCM"},
      {"a later fmt that is float", riff({{"fmt ", fmt}, {"data", loud}, {"fmt ", fmt_chunk(16000, 1, 32, 3)}}),
       "音频片段应为16kHz单声道16位PCM"},
  };
  for (size_t i = 0; i < cases.size(); ++i) make_tone(s.media / ("case" + std::to_string(i) + ".wav"), 3);
  s.add(s.media);
  for (size_t i = 0; i < cases.size(); ++i) write_file(chunks / ("case" + std::to_string(i) + ".wav"), cases[i].chunk);
  size_t failures = 0;
  for (const Case& c : cases) failures += c.error.empty() ? 0 : 1;
  EXPECT_EQ(s.run("speechIndex"),
            "完成 " + std::to_string(cases.size()) + " 项，" + std::to_string(failures) + " 项失败");
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string name = "case" + std::to_string(i) + ".wav";
    const auto failure = s.lib->rows(
        "SELECT f.error FROM tovi_speech_model_failures f JOIN assets a ON a.id=f.asset WHERE a.name=?", {name});
    if (c.error.empty()) {
      EXPECT_TRUE(failure.empty());
      EXPECT_EQ(s.spans(name), c.spans);
      EXPECT_TRUE(s.has_stamp(name));
    } else {
      ASSERT_EQ(failure.size(), 1u);
      EXPECT_EQ(failure[0]["error"], c.error);
    }
  }
  EXPECT_EQ(s.engine_runs(), cases.size() - failures - 1) << "none for the silent chunk";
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
  EXPECT_EQ(s.failure_events(), 1);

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
  s.lib->exec(
      "INSERT INTO assets(path,name,kind,size,mtime,status,missing,duration)"
      " VALUES('/nowhere/gone.mp3','gone.mp3','audio',1,2,1,0,NULL)");
  s.lib->exec(
      "INSERT INTO assets(path,name,kind,size,mtime,status,missing,duration,has_audio)"
      " VALUES('/nowhere/mute.mp4','mute.mp4','video',1,2,1,0,30,0)");
  // A known length of 0 cuts nothing (the file is not there to cut).
  s.lib->exec(
      "INSERT INTO assets(path,name,kind,size,mtime,status,missing,duration)"
      " VALUES('/nowhere/zero.mp3','zero.mp3','audio',1,2,1,0,0)");
  EXPECT_EQ(s.run("speechIndex"), "完成 4 项，1 项失败");
  EXPECT_EQ(s.spans("tone.wav"), Json::parse("[[0,5]]"));
  EXPECT_EQ(s.lib->rows("SELECT error FROM tovi_speech_model_failures")[0]["error"], "无法读取媒体时长");
  EXPECT_FALSE(s.has_stamp("gone.mp3"));
  EXPECT_TRUE(s.has_stamp("mute.mp4")) << "no sound: nothing was said";
  EXPECT_TRUE(s.has_stamp("zero.mp3")) << "no length: nothing was said";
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

TEST(SpeechIndex, AFileChangedWhileItIsTranscribedIsLeftUntouched) {
  IndexService s;
  // Names with spaces and with what a URL or a pattern would read.
  make_tone(s.media / "第一 段?#1.wav", 3);
  make_tone(s.media / "second %d.wav", 3);
  s.add(s.media);
  // The engine waits on its first chunk while the file it came from changes
  // and the library takes in its new size.
  write_file(s.dir.path() / "hold", "");
  EXPECT_EQ(s.lib->result("speechIndex", Json::array()), true);
  ASSERT_TRUE(eventually([&] { return s.engine_runs() == 1; }));
  const std::string message = s.job()["message"].get<std::string>();
  const std::string prefix = "转写 1/2 · ";
  ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
  const std::string changed = message.substr(prefix.size());
  const std::string other = changed == "第一 段?#1.wav" ? "second %d.wav" : "第一 段?#1.wav";
  {
    std::ofstream out(s.media / changed, std::ios::binary | std::ios::app);
    out << std::string(64, '\0');
  }
  const int64_t size = s.lib->rows("SELECT size FROM assets WHERE name=?", {changed})[0]["size"].get<int64_t>();
  s.add(s.media / changed);
  ASSERT_EQ(s.lib->rows("SELECT size FROM assets WHERE name=?", {changed})[0]["size"].get<int64_t>(), size + 64);
  fs::remove(s.dir.path() / "hold");
  ASSERT_TRUE(eventually([&] { return s.job()["kind"] == ""; })) << s.job();

  EXPECT_EQ(s.job()["message"], "完成 2 项，0 项失败");
  EXPECT_FALSE(s.has_stamp(changed));
  EXPECT_EQ(s.spans(changed), Json::array());
  EXPECT_EQ(s.lib->count("SELECT count(*) FROM tovi_speech_model_passages p JOIN assets a ON a.id=p.asset"
                         " WHERE a.name='" +
                         changed + "'"),
            0);
  EXPECT_EQ(s.lib->count("SELECT count(*) FROM tovi_speech_model_failures"), 0);
  EXPECT_EQ(s.failure_events(), 0);
  EXPECT_EQ(s.spans(other), Json::parse("[[0,3]]")) << "the job went on";

  // The next job takes it up with its new stamp.
  EXPECT_EQ(s.run("speechIndex"), "完成 1 项，0 项失败");
  EXPECT_EQ(s.spans(changed), Json::parse("[[0,3]]"));
}

TEST(SpeechIndex, OnlyAnInstrumentalAnswerFromTheGateSkipsAChunk) {
  IndexService s;
  const fs::path d = s.dir.path();
  write_script(s.bin / "tovi-speech-gate", "echo \"$#:$1\" >> '" + (d / "gate.runs").string() + "'\ncat '" +
                                               (d / "gate.answer").string() + "'\nexit $(cat '" +
                                               (d / "gate.exit").string() + "')");
  const std::string instrumental =
      R"({"protocolVersion":1,"instrumental":true,"voiceMax":0.05,"vadMax":0.05,"musicMax":0.95,)"
      R"("windows":40,"musicStrongWindows":20,"voice":[]})";
  struct Case {
    const char* what;
    std::string answer;
    int exit_code;
    Json spans;
  };
  const std::vector<Case> cases = {
      {"instrumental", instrumental, 0, Json::array()},
      {"the same answer from a failed run", instrumental, 1, Json::parse("[[0,3]]")},
      {"text that is no JSON", "instrumental", 0, Json::parse("[[0,3]]")},
      {"too many windows",
       R"({"protocolVersion":1,"instrumental":true,"voiceMax":0.05,"vadMax":0.05,)"
       R"("musicMax":0.95,"windows":65,"musicStrongWindows":40,"voice":[]})",
       0, Json::parse("[[0,3]]")},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    write_file(d / "gate.answer", c.answer);
    write_file(d / "gate.exit", std::to_string(c.exit_code));
    const std::string name = "case" + std::to_string(i) + ".wav";
    make_tone(s.media / name, 3);
    s.add(s.media / name);
    EXPECT_EQ(s.run("speechIndex"), "完成 1 项，0 项失败");
    EXPECT_EQ(s.spans(name), c.spans);
    EXPECT_TRUE(s.has_stamp(name));
  }
  // The gate was given the one chunk file of each job.
  std::ifstream runs(d / "gate.runs");
  size_t count = 0;
  for (std::string line; std::getline(runs, line); ++count) {
    EXPECT_EQ(line.rfind("1:" + (s.data / "speech").string() + "/", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - 4), ".wav") << line;
  }
  EXPECT_EQ(count, cases.size());
  EXPECT_EQ(s.engine_runs(), cases.size() - 1);
}

TEST(SpeechGateRule, OnlyAWellFormedInstrumentalAnswerSkipsAChunk) {
  const Json skipped =
      Json::parse(R"({"protocolVersion":1,"instrumental":true,"voiceMax":0.05,"vadMax":0.05,"musicMax":0.95,)"
                  R"("windows":40,"musicStrongWindows":20,"voice":[]})");
  EXPECT_TRUE(gate_says_instrumental(skipped));
  struct Case {
    const char* key;
    Json value;
  };
  const std::vector<Case> transcribed = {
      {"musicStrongWindows", 19},
      {"protocolVersion", 2},
      {"windows", 65},
      {"voiceMax", 1.5},
      {"instrumental", false},
      {"musicMax", 0.89},
      {"vadMax", 0.1},
      {"voiceMax", 0.1},
      {"windows", 0},
      {"musicStrongWindows", 41},
      {"musicStrongWindows", -1},
      {"windows", 40.5},
      {"musicMax", "0.95"},
      {"protocolVersion", 1.0},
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
