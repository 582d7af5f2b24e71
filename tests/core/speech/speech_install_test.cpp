// Installing and removing the speech model: the file check of a prepared
// folder, and the install, remove and roll-back jobs through the real
// tovi-core with shell-script stand-ins for the preparation program and
// the engine, the source checkpoint given as a local folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "core/models/model_install.h"
#include "core/models/model_store.h"
#include "core/runtime/json_rows.h"
#include "core/runtime/lock_file.h"
#include "core/speech/speech_install.h"
#include "core/speech/speech_jobs.h"
#include "shared/hash.h"
#include "shared/platform_desktop.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/core/speech/speech_fixtures.h"
#include "tests/core/speech/speech_install_fixtures.h"

namespace tovi {
namespace {

using namespace test;

// Each case gets a fresh prepared folder, makes one change to it, and expects either a list of
// entries or one exact message. The limits are tested on both sides: a manifest of 16,384 bytes
// passes and one of 16,385 is refused.
TEST(SpeechWeights, APreparedFolderIsCheckedFileByFile) {
  ScopedPins pins(test_pins());
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::string error;  // empty: passes
    // Counts the three weight files, plus one when manifest.json is present. Cases that expect an
    // error carry 0, which is not compared with anything.
    size_t entries;
  };
  // The two wrong sizes and the wrong digest give different messages for the model, so the digest
  // case needs a body whose length is within the size range. A tokenizer file has one message for
  // both faults: a changed letter in vocab.json and an added newline in merges.txt read alike
  // except for the file name.
  const std::vector<Case> cases = {
      {"as prepared, no manifest", [](const fs::path&) {}, "", 3},
      {"with a manifest", [](const fs::path& f) { write_file(f / "weights" / "manifest.json", "{}"); }, "", 4},
      {"manifest of 16,384 bytes",
       [](const fs::path& f) { write_file(f / "weights" / "manifest.json", std::string(16384, ' ')); }, "", 4},
      {"manifest of 16,385 bytes",
       [](const fs::path& f) { write_file(f / "weights" / "manifest.json", std::string(16385, ' ')); },
       "语音模型清单过大", 0},
      {"model over the size range",
       [](const fs::path& f) { write_file(f / "weights" / "model.safetensors", std::string(41, 'x')); },
       "已准备语音权重大小无效", 0},
      {"model under the size range",
       [](const fs::path& f) { write_file(f / "weights" / "model.safetensors", "short"); }, "已准备语音权重大小无效",
       0},
      {"model with another digest",
       [](const fs::path& f) { write_file(f / "weights" / "model.safetensors", "converted weightz"); },
       "已准备语音权重校验失败", 0},
      {"vocabulary changed", [](const fs::path& f) { write_file(f / "weights" / "vocab.json", "source vocab.jsoN"); },
       "语音分词文件校验失败：vocab.json", 0},
      {"merges one byte longer",
       [](const fs::path& f) { write_file(f / "weights" / "merges.txt", source_body("merges.txt") + "\n"); },
       "语音分词文件校验失败：merges.txt", 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The good files have to be there before the change, which overwrites or adds one file. In the
    // other order the preparation would put back what the case altered.
    write_prepared(dir.path());
    c.change(dir.path());
    auto entries = verify_prepared_speech_weights(dir.path());
    if (c.error.empty()) {
      // An ASSERT ends the whole test and not just this case, which keeps the lines below from
      // reading entries that do not exist.
      ASSERT_TRUE(entries.ok()) << c.what << ": " << entries.error().joined();
      ASSERT_EQ(entries->size(), c.entries) << c.what;
      // The order of the entries is part of what is checked: model, vocabulary, merges, and the
      // optional manifest last.
      EXPECT_EQ((*entries)[0].name, "weights/model.safetensors");
      EXPECT_EQ((*entries)[0].sha256, sha256_hex(kConverted));
      EXPECT_EQ((*entries)[0].size, kConverted.size());
      EXPECT_EQ((*entries)[1].name, "weights/vocab.json");
      EXPECT_EQ((*entries)[2].name, "weights/merges.txt");
      if (c.entries == 4) {
        EXPECT_EQ((*entries)[3].name, "weights/manifest.json");
      }
    } else {
      ASSERT_FALSE(entries.ok()) << c.what;
      EXPECT_EQ(entries.error().joined(), c.error) << c.what;
    }
  }
  TempDir empty;
  EXPECT_FALSE(verify_prepared_speech_weights(empty.path()).ok()) << "a missing model is the system's error";
}

TEST(SpeechInstall, AGivenSourceIsPreparedCheckedAndPublished) {
  InstallService s;
  EXPECT_EQ(s.run("speechUseExisting", Json::array({s.source.string()})), "语音模型已就绪");
  EXPECT_EQ(s.prepare_runs(), 1u);
  const Json status = s.lib->result("speechStatus", Json::array());
  EXPECT_EQ(status["ready"], true);
  // A model prepared from a local folder is recorded under the pinned revision, which is why the
  // plain install that follows finds nothing left to do.
  EXPECT_EQ(status["installedVersion"], kSpeechCheckpointRevision);
  EXPECT_TRUE(s.stray_speech_files().empty()) << "the check WAV and its log are gone";

  // Installing again with the pinned version intact ends at once.
  EXPECT_EQ(s.run("speechInstall"), "语音模型已就绪");
  EXPECT_EQ(s.prepare_runs(), 1u) << "no program ran";
}

TEST(SpeechInstall, AnEngineThatCannotLoadTheModelFailsWithItsLastErrorLine) {
  // Of the two lines on the error stream only the last reaches the message, without the spaces
  // around it. The exit code 3 is put in front of it.
  InstallService s("echo 'loading weights' >&2\necho '  tensor missing: lm_head  ' >&2\nexit 3");
  // The store names the runtime check it ran before the engine's words.
  EXPECT_EQ(s.run("speechUseExisting", Json::array({s.source.string()})),
            "模型运行时校验失败: 语音模型无法载入（exit code: 3） tensor missing: lm_head");
  EXPECT_EQ(s.lib->result("speechStatus", Json::array())["ready"], false);
  EXPECT_TRUE(s.stray_speech_files().empty());
}

TEST(SpeechInstall, AnEngineCheckThatFailsOrOutlastsItsLimitLeavesNoWavBehind) {
  struct Case {
    const char* what;
    std::string engine;
    std::string message;
    const char* limit_ms;  // the check's limit: a failing engine keeps the real one
  };
  // The message is the exit code, a space and the last error line, so an engine that says nothing
  // leaves the space at the end. In the last case exec replaces the shell with sleep, so the
  // number written from $$ is the process that has to be stopped.
  const Case cases[] = {
      {"exits 1 after two lines", "echo 'Loading model' >&2\necho 'qwen_load: failed to load encoder' >&2\nexit 1",
       "模型运行时校验失败: 语音模型无法载入（exit code: 1） qwen_load: failed to load encoder", kUnset},
      {"exits 1 saying nothing", "exit 1", "模型运行时校验失败: 语音模型无法载入（exit code: 1） ", kUnset},
      // The lowered limit stands for the 45 s a real engine is given.
      {"never ends", "echo 'Loading model' >&2\necho $$ > \"$(dirname \"$0\")/engine.pid\"\nexec sleep 600",
       "模型运行时校验失败: 语音模型载入超时", "300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new service for every case gives each its own engine script and limit, and no failed
    // install carries over to the next case.
    InstallService s(c.engine, {{"TOVI_TEST_SPEECH_CHECK_LIMIT_MS", c.limit_ms}});
    EXPECT_EQ(s.run("speechUseExisting", Json::array({s.source.string()})), c.message);
    const Json status = s.lib->result("speechStatus", Json::array());
    EXPECT_EQ(status["ready"], false);
    EXPECT_EQ(status["installedVersion"], nullptr);
    EXPECT_TRUE(s.stray_speech_files().empty()) << "neither the check WAV nor its error log stays";
    // Only the script that never ends writes its process number, next to itself in the bin folder.
    // The cases that exit on their own skip this check.
    if (fs::exists(s.bin / "engine.pid")) {
      EXPECT_FALSE(process_running(std::stoi(read_file(s.bin / "engine.pid")))) << "the engine was stopped";
    }
  }
}

TEST(SpeechInstall, APreparationThatFailsKeepsTheModelUninstalled) {
  InstallService s;
  // Written once the service is set up, so this is the program the install runs. Its error line
  // becomes the job's message as it stands, without the runtime check's prefix, because the engine
  // is not reached.
  write_script(s.bin / "tovi-prepare-asr", "echo 'not enough memory' >&2\nexit 2");
  EXPECT_EQ(s.run("speechUseExisting", Json::array({s.source.string()})), "not enough memory");
  EXPECT_EQ(s.lib->result("speechStatus", Json::array())["ready"], false);
}

TEST(SpeechInstall, TheEngineCheckGetsTheSilentWavAndNoAddressSpaceBound) {
  InstallService s;
  const fs::path copy = s.dir.path() / "seen.wav";
  // The separate exit codes 9 and 8 would show in the job's message which condition failed. The
  // eighth argument is the path of the check WAV, copied out here because the install deletes the
  // file when it is done.
  write_script(s.bin / "tovi-qwen-asr",
               "[ \"$1 $2 $3 $4 $5\" = '--silent --skip-silence -t 1 -d' ] || exit 9\n"
               // The engine maps the whole model: no address-space bound.
               "[ \"$(ulimit -v)\" = unlimited ] || exit 8\ncp \"$8\" \"" +
                   copy.string() + "\"");
  EXPECT_EQ(s.run("speechUseExisting", Json::array({s.source.string()})), "语音模型已就绪");
  const std::string wav = read_file(copy);
  // 44 bytes of header and 3,200 bytes of samples make 3,244.
  ASSERT_EQ(wav.size(), 3244u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(wav.substr(36, 4), "data");
  // The expected samples are built by count, since a string literal of zero bytes would be cut at
  // the first one.
  EXPECT_EQ(wav.substr(44), std::string(3200, '\0'));
}

TEST(SpeechRemove, RemovingKeepsTranscriptsAndDeletesOnlyInsideTheDataFolder) {
  InstallService s;
  EXPECT_EQ(s.run("speechUseExisting", Json::array({s.source.string()})), "语音模型已就绪");
  // Size 10 and mtime 20 are the first two parts of the stamp 10:20:r below, so the transcript
  // belongs to the asset's present state.
  s.lib->exec("INSERT INTO assets(id,path,name,kind,size,mtime) VALUES(5,'/m/a.mp3','a.mp3','audio',10,20)");
  s.lib->exec("INSERT INTO tovi_speech_meta(asset,stamp) VALUES(5,'10:20:r')");
  s.lib->exec("INSERT INTO tovi_passages(asset,offset,stop,body) VALUES(5,0,2,'hello there')");
  // An older copy in the data folder, and a 4bit link to files elsewhere.
  install_legacy_model(s.data);
  write_file(s.data / "speech" / "weights" / "vocab.json.part", "part");
  fs::create_directories(s.data / "speech" / "weights" / "merges.txt.part");
  const fs::path outside = s.dir.path() / "outside";
  write_file(outside / "model.safetensors", "keep me");
  fs::create_directory_symlink(outside, s.data / "speech" / "4bit");
  // Switched on beforehand, so that the false read after the removal shows that the job turned
  // automatic transcription off.
  s.lib->exec("INSERT OR REPLACE INTO settings VALUES('speechAuto','true')");

  EXPECT_EQ(s.run("speechRemove"), "模型已移除，转写仍可检索");
  const Json status = s.lib->result("speechStatus", Json::array());
  EXPECT_EQ(status["ready"], false) << "the older copy is not used after a removal";
  EXPECT_EQ(status["auto"], false);
  EXPECT_EQ(status["installedVersion"], nullptr);
  for (const char* name : {"model.safetensors", "vocab.json", "merges.txt", "vocab.json.part"})
    EXPECT_FALSE(fs::exists(s.data / "speech" / "weights" / name)) << name;
  EXPECT_TRUE(fs::is_directory(s.data / "speech" / "weights" / "merges.txt.part")) << "folders are skipped";
  EXPECT_FALSE(fs::exists(s.data / "speech" / "ready"));
  EXPECT_EQ(read_file(outside / "model.safetensors"), "keep me") << "a link out of the data folder is not followed";
  EXPECT_EQ(s.lib->result("speechQuery", Json::array({"hello"})).size(), 1u) << "transcripts stay searchable";
}

// Publishes a prepared folder as a version of `revision`, checked by
// nothing but its files.
void publish_version(AppState& state, const std::string& revision) {
  // The prepared files are checked against the pins in force in this process, so callers set the
  // test pins first. The version published last becomes the current one, and a roll-back goes to
  // the one before it.
  auto store = open_model_store(state.db, model_store_root(state));
  // A failed ASSERT leaves only this helper. The calling test records the failure and goes on.
  ASSERT_TRUE(store.ok()) << store.error().joined();
  auto guard = begin_model_install(*store, "qwen-asr", revision, {});
  ASSERT_TRUE(guard.ok()) << guard.error().joined();
  write_prepared(guard->staging);
  auto manifest = verify_prepared_speech_weights(guard->staging);
  ASSERT_TRUE(manifest.ok()) << manifest.error().joined();
  // The guard and the file list are handed over and cannot be used afterwards. The callback takes
  // the place of the engine check and accepts any folder.
  auto published =
      publish_model_version(std::move(*guard), std::move(*manifest), [](const fs::path&) { return Status{}; });
  ASSERT_TRUE(published.ok()) << published.error().joined();
}

TEST(SpeechRollback, ThePreviousRevisionsPassagesBecomeSearchableAgain) {
  ScopedPins pins(test_pins());
  TempDir dir;
  const fs::path data = dir.path() / "data";
  AppState state = open_test_library(data);
  // A roll-back has the engine load the older model first, so a program that succeeds must be in
  // place.
  write_script(data / "resources" / "native" / "bin" / "tovi-qwen-asr", "exit 0");
  const std::string older(40, 'a');
  publish_version(state, older);
  publish_version(state, kSpeechCheckpointRevision);
  const auto exec = [&](const std::string& sql) {
    auto r = execute_json(state, sql, {});
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().joined();
  };
  exec("INSERT INTO assets(id,path,name,kind,size,mtime) VALUES(5,'/m/a.mp3','a.mp3','audio',10,20)");
  // This file's state is 10:21, while the output kept for it below is stamped 10:99, so the two do
  // not match.
  exec("INSERT INTO assets(id,path,name,kind,size,mtime) VALUES(6,'/m/b.mp3','b.mp3','audio',10,21)");
  // A stamp is size, mtime and revision joined by colons. This row and the passage after it are
  // the live transcript; the rows for the older revision sit in separate tables until a roll-back
  // copies them in.
  exec("INSERT INTO tovi_speech_meta VALUES(5,'10:20:" + std::string(kSpeechCheckpointRevision) + "',NULL)");
  exec("INSERT INTO tovi_passages VALUES(5,0,2,'newer words')");
  exec("INSERT INTO tovi_speech_model_outputs VALUES(5,'" + older + "','10:20:" + older + "')");
  exec("INSERT INTO tovi_speech_model_passages VALUES(5,'" + older + "',1,0,1,'older one')");
  exec("INSERT INTO tovi_speech_model_passages VALUES(5,'" + older + "',2,1,3,'older two')");
  // Made for another state of the file: not brought back.
  exec("INSERT INTO tovi_speech_model_outputs VALUES(6,'" + older + "','10:99:" + older + "')");
  exec("INSERT INTO tovi_speech_model_passages VALUES(6,'" + older + "',1,0,1,'stale')");

  {
    // The lock alone is enough to refuse, before any job has claimed the row. The block's end
    // releases it, so the next refusal can come only from the row.
    auto lock = open_speech_job_lock(data);
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE(try_lock_exclusive(*lock, speech_job_lock_path(data)).value());
    auto refused = rollback_speech_version(state);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().joined(), "已有语音任务运行中");
  }
  // The start time is the present because a claim older than 10 s with a free lock counts as left
  // by a dead worker.
  exec("UPDATE tovi_speech_job SET kind='index',token='t',started=" + std::to_string(now_ms()) + " WHERE id=1");
  auto busy = rollback_speech_version(state);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().joined(), "请等待当前语音任务完成");
  exec("UPDATE tovi_speech_job SET kind='' WHERE id=1");

  auto rolled = rollback_speech_version(state);
  ASSERT_TRUE(rolled.ok()) << rolled.error().joined();
  auto passages = query_json_rows(state, "SELECT asset,offset,stop,body FROM tovi_passages ORDER BY asset,offset", {});
  ASSERT_TRUE(passages.ok());
  // Exactly these two rows: the newer words are gone and asset 6 has none.
  EXPECT_EQ(*passages, (std::vector<Json>{{{"asset", 5}, {"offset", 0.0}, {"stop", 1.0}, {"body", "older one"}},
                                          {{"asset", 5}, {"offset", 1.0}, {"stop", 3.0}, {"body", "older two"}}}));
  auto meta = query_json_rows(state, "SELECT asset,stamp FROM tovi_speech_meta", {});
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(*meta, (std::vector<Json>{{{"asset", 5}, {"stamp", "10:20:" + older}}}));
}

// Through the model service: each revision's transcripts come from a real
// index job (an engine stand-in that says what the test wrote in `said`),
// and a roll-back whose engine check fails changes nothing.
TEST(SpeechRollback, TheModelServiceRollsBackToTheOlderRevisionsTranscripts) {
  // Needed for publish_version, which checks its files in the test's own process and not in the
  // service.
  ScopedPins pins(test_pins());
  InstallService s;
  const fs::path said = s.dir.path() / "said", broken = s.dir.path() / "broken";
  write_script(s.bin / "tovi-qwen-asr", "if [ \"$2\" = --skip-silence ]; then [ -f '" + broken.string() +
                                            "' ] && { echo 'cannot load' >&2; exit 1; }; exit 0; fi\ncat '" +
                                            said.string() + "'");
  const std::string older(40, 'a');
  publish_version(s.lib->state, older);
  const fs::path wav = s.dir.path() / "media" / "talk.wav";
  ASSERT_TRUE(make_wav(wav));
  s.lib->result("addPaths", Json::array({Json::array({wav.string()}), Json::object()}));
  const auto found = [&](const std::string& words) {
    return s.lib->result("speechQuery", Json::array({words})).size();
  };
  write_file(said, "older words");
  EXPECT_EQ(s.run("speechIndex"), "完成 1 项，0 项失败");
  EXPECT_EQ(found("older"), 1u);

  EXPECT_EQ(s.run("speechUseExisting", Json::array({s.source.string()})), "语音模型已就绪");
  write_file(said, "newer words");
  // The media file has not changed, yet it is transcribed again, because its stamp names the older
  // revision.
  EXPECT_EQ(s.run("speechIndex"), "完成 1 项，0 项失败");
  EXPECT_EQ(found("newer"), 1u);
  EXPECT_EQ(found("older"), 0u);

  // The action only queues a request, so the outcome is read by polling its row until it is
  // complete or failed. If the wait runs out, the last state seen is returned and the caller's
  // comparison fails too.
  const auto roll_back = [&] {
    EXPECT_EQ(s.lib->result("modelAction", Json::array({"qwen-asr", "rollback"})), (Json{{"state", "queued"}}));
    std::string state;
    EXPECT_TRUE(eventually([&] {
      const auto rows = s.lib->rows("SELECT state FROM model_service_requests WHERE model='qwen-asr'");
      state = rows.empty() ? "" : rows[0]["state"].get<std::string>();
      return state == "complete" || state == "failed";
    }));
    return state;
  };
  write_file(broken, "");
  EXPECT_EQ(roll_back(), "failed");
  EXPECT_EQ(s.lib->result("speechStatus", Json::array())["installedVersion"], kSpeechCheckpointRevision);
  EXPECT_EQ(found("newer"), 1u) << "a refused roll-back keeps the newer transcripts";

  fs::remove(broken);
  EXPECT_EQ(roll_back(), "complete");
  EXPECT_EQ(s.lib->result("speechStatus", Json::array())["installedVersion"], older);
  // No index job ran since the roll-back and the engine would still say the newer words, so this
  // hit can come only from the transcripts kept for the older revision.
  EXPECT_EQ(found("older"), 1u);
  EXPECT_EQ(found("newer"), 0u);
  // Only the revision at the end is compared, since the WAV's mtime differs from run to run.
  EXPECT_TRUE(s.lib->rows("SELECT stamp FROM tovi_speech_meta")[0]["stamp"].get<std::string>().ends_with(":" + older));
  EXPECT_TRUE(s.stray_speech_files().empty());
}

}  // namespace
}  // namespace tovi
