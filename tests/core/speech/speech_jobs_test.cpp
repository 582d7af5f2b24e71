// The speech methods and the speech job through the real tovi-core, with
// shell-script stand-ins for the speech programs and an older prepared
// model in the library's speech folder: arguments, the status object, the
// claim and its worker (which settles its own row), the lock that keeps a
// claimed row busy, stale recovery, and workers started by hand.
#include <gtest/gtest.h>

#include <optional>

#include "core/runtime/lock_file.h"
#include "core/speech/speech_jobs.h"
#include "shared/platform_desktop.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/core/speech/speech_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi {
namespace {

using namespace test;

// The older copy of the fixture holds stand-in files, which an index job
// refuses before it reads any asset: the message of a job run to its end.
constexpr const char* kIndexEnded = "已准备语音权重大小无效";

struct SpeechService {
  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path home = dir.path() / "home";
  std::optional<LibraryService> lib;

  explicit SpeechService(bool programs = true, bool model = true, EnvChanges env = {}) {
    fs::create_directories(home);
    if (programs) install_speech_programs(data);
    if (model) install_legacy_model(data);
    env.emplace("HOME", home.string());
    env.emplace("TOVI_SPEECH_SOURCE", kUnset);
    lib.emplace(data, env);
  }
  Json job() { return lib->rows("SELECT token,kind,pid,cancel,message FROM tovi_speech_job")[0]; }
  // Waits until the worker settled the row with `message`.
  bool settles_with(const std::string& message) {
    return eventually([&] {
      const Json row = job();
      return row["kind"] == "" && row["message"] == message;
    });
  }
  // A job of `kind` claimed 20 s ago, as a worker that took the lock would
  // have left it (the service's maintenance clears it unless the lock is
  // held), or just now.
  void claim_long_ago(const std::string& token, const std::string& kind = "index", int64_t age_ms = 20000) {
    lib->exec("UPDATE tovi_speech_job SET token=?,kind=?,pid=4242,cancel=0,message='准备中',started=? WHERE id=1",
              {token, kind, now_ms() - age_ms});
  }
  // Waits for the lock: the service's start moves an older model in under
  // it, which holds it for a moment.
  LockFile hold_lock() {
    auto lock = open_speech_job_lock(data);
    EXPECT_TRUE(lock.ok());
    EXPECT_TRUE(eventually([&] {
      auto taken = try_lock_exclusive(*lock, speech_job_lock_path(data));
      return taken && *taken;
    }));
    return std::move(lock).value();
  }
};

TEST(SpeechJobs, IndexArgumentsAreNullOrAListOfAssetIds) {
  SpeechService s;
  const Json refused[] = {Json::array({0}),   Json::array({-1}),   Json::array({1.5}),
                          Json::array({"1"}), Json::array({true}), Json::array({Json::array({1})}),
                          Json("1"),          Json::object(),      Json::parse("[9223372036854775808]"),
                          Json::array({1, 0})};
  for (const Json& ids : refused)
    EXPECT_EQ(s.lib->error("speechIndex", Json::array({ids})), "请选择有效素材ID列表") << ids;
  EXPECT_EQ(s.job()["kind"], "") << "nothing was claimed";

  const Json accepted[] = {Json::array(), Json(nullptr), Json::parse("[1,9223372036854775807]")};
  for (const Json& ids : accepted) {
    EXPECT_EQ(s.lib->result("speechIndex", Json::array({ids})), true) << ids;
    EXPECT_TRUE(s.settles_with(kIndexEnded)) << ids << " " << s.job();
  }
  EXPECT_EQ(s.lib->result("speechIndex", Json::array()), true) << "an absent argument is null";
  EXPECT_TRUE(s.settles_with(kIndexEnded)) << s.job();
  EXPECT_EQ(s.job()["pid"], 0);
}

TEST(SpeechJobs, StatusReportsTheOlderModelAndTheRow) {
  SpeechService s;
  s.lib->exec("UPDATE tovi_speech_job SET message='上次的消息'");
  const Json status = s.lib->result("speechStatus", Json::array());
  EXPECT_EQ(status, (Json{{"active", nullptr},
                          {"auto", false},
                          {"bytes", 712685631},
                          {"count", 0},
                          {"errors", Json::array()},
                          {"installedVersion", nullptr},
                          {"localAvailable", false},
                          {"message", "上次的消息"},
                          {"ready", true},
                          {"supported", true},
                          {"total", 712685631}}));

  // A running install shows its progress row instead of the full size.
  s.claim_long_ago("feedfeedfeedfeedfeedfeed", "install", 0);
  s.lib->exec("INSERT INTO tovi_speech_model_progress VALUES('feedfeedfeedfeedfeedfeed',1234,712685631)");
  s.lib->exec("INSERT INTO assets(id,path,name,kind) VALUES(5,'/m/a.mp3','a.mp3','audio')");
  s.lib->exec("INSERT INTO tovi_speech_model_failures VALUES(5,'1:2:r','无法解码')");
  s.lib->exec("INSERT INTO settings VALUES('speechAuto','not json')");
  const Json busy = s.lib->result("speechStatus", Json::array());
  EXPECT_EQ(busy["active"], "install");
  EXPECT_EQ(busy["bytes"], 1234);
  EXPECT_EQ(busy["auto"], false);
  EXPECT_EQ(busy["errors"], (Json::array({{{"error", "无法解码"}, {"name", "a.mp3"}}})));
  EXPECT_EQ(s.job()["kind"], "install") << "a status read clears nothing";
}

TEST(SpeechJobs, WithoutProgramsOrModelJobsAreRefused) {
  SpeechService bare(false, true);
  EXPECT_EQ(bare.lib->result("speechStatus", Json::array())["supported"], false);
  EXPECT_EQ(bare.lib->error("speechIndex", Json::array()), "当前安装缺少语音转写组件");
  EXPECT_EQ(bare.lib->error("speechInstall", Json::array()), "当前安装缺少语音转写组件");
  EXPECT_EQ(bare.lib->error("speechAuto", Json::array({true})), "当前安装缺少语音转写组件");
  // Removing needs no program.
  EXPECT_EQ(bare.lib->result("speechRemove", Json::array()), true);
  EXPECT_TRUE(bare.settles_with("模型已移除，转写仍可检索")) << bare.job();

  SpeechService modelless(true, false);
  EXPECT_EQ(modelless.lib->result("speechStatus", Json::array())["ready"], false);
  EXPECT_EQ(modelless.lib->result("speechStatus", Json::array())["bytes"], 0);
  EXPECT_EQ(modelless.lib->error("speechIndex", Json::array()), "请先下载语音模型");
  EXPECT_EQ(modelless.lib->error("speechAuto", Json::array({true})), "请先下载语音模型");
  EXPECT_EQ(modelless.lib->error("speechUseExisting", Json::array()), "未找到兼容的本机权重");
}

TEST(SpeechJobs, AutoTranscriptionIsABooleanThatStartsAJobQuietly) {
  SpeechService s;
  EXPECT_EQ(s.lib->error("speechAuto", Json::array({"yes"})), "自动转写设置必须为布尔值");
  EXPECT_EQ(s.lib->result("speechAuto", Json::array({false})), true);
  EXPECT_EQ(s.lib->result("speechStatus", Json::array())["auto"], false);
  EXPECT_EQ(s.job()["kind"], "");

  // A job already running is left alone.
  LockFile held = s.hold_lock();
  s.claim_long_ago("abcdabcdabcdabcdabcdabcd");
  EXPECT_EQ(s.lib->result("speechAuto", Json::array({true})), true);
  EXPECT_EQ(s.job()["token"], "abcdabcdabcdabcdabcdabcd");
  EXPECT_EQ(s.lib->result("speechStatus", Json::array())["auto"], true);
  EXPECT_EQ(s.lib->error("speechIndex", Json::array()), "已有语音任务运行中");
}

TEST(SpeechJobs, AHeldLockKeepsAClaimedRowBusyUntilItIsReleased) {
  SpeechService s;
  {
    LockFile held = s.hold_lock();
    s.claim_long_ago("abcdabcdabcdabcdabcdabcd");
    EXPECT_EQ(s.lib->error("speechIndex", Json::array()), "已有语音任务运行中");
    EXPECT_EQ(s.job()["token"], "abcdabcdabcdabcdabcdabcd");
    EXPECT_EQ(s.job()["kind"], "index");
  }
  // Released and older than 10 s: the next start clears it and claims anew.
  EXPECT_EQ(s.lib->result("speechIndex", Json::array()), true);
  EXPECT_NE(s.job()["token"], "abcdabcdabcdabcdabcdabcd");
  EXPECT_TRUE(s.settles_with(kIndexEnded)) << s.job();
}

TEST(SpeechJobs, CancelWhileIdleOnlyMarksTheRowAndTheNextClaimResetsIt) {
  SpeechService s;
  EXPECT_EQ(s.lib->result("speechCancel", Json::array()), true);
  EXPECT_EQ(s.job()["cancel"], 1);
  EXPECT_EQ(s.job()["kind"], "");
  EXPECT_EQ(s.lib->result("speechIndex", Json::array()), true);
  EXPECT_EQ(s.job()["cancel"], 0);
  EXPECT_TRUE(s.settles_with(kIndexEnded)) << s.job();
}

TEST(SpeechJobs, AListLongerThanACommandLineArgumentStillStarts) {
  SpeechService s;
  Json ids = Json::array();
  for (int64_t id = 1; id <= 30000; ++id) ids.push_back(id);
  ASSERT_GT(to_compact(ids).size(), 128u * 1024);
  EXPECT_EQ(s.lib->result("speechIndex", Json::array({ids})), true);
  EXPECT_TRUE(s.settles_with(kIndexEnded)) << s.job();
  EXPECT_EQ(names_in(s.data / "speech"), (std::vector<std::string>{"ready", "weights"}))
      << "the file was read and deleted";
}

TEST(SpeechJobs, AWorkerStartedByHandForAnotherJobChangesNothing) {
  SpeechService s;
  LockFile held = s.hold_lock();
  s.claim_long_ago("abcdabcdabcdabcdabcdabcd");
  const Json before = s.job();
  struct Case {
    std::string label;
    Json work;
    std::string error;
  };
  const Case cases[] = {
      {"23 characters", Json::array({"abcdabcdabcdabcdabcdabc", "index", nullptr}), "任务已过期"},
      {"a ticket no longer in the row", Json::array({"0000abcdabcdabcdabcdabcd", "index", nullptr}), "任务已过期"},
      {"another kind", Json::array({"abcdabcdabcdabcdabcdabcd", "remove", nullptr}), "任务已过期"},
      {"no ticket", Json::array(), "任务已过期"},
  };
  for (const Case& c : cases) {
    const auto run = run_core(s.data, {"--worker", "speechWork", to_compact(c.work)});
    EXPECT_EQ(run.exit_code, 1) << c.label;
    EXPECT_EQ(run.err, "Error: " + c.error + "\n") << c.label;
    EXPECT_EQ(s.job(), before) << c.label;
  }
  // The right job while the lock is held elsewhere: refused, row untouched.
  const auto run = run_core(s.data, {"--worker", "speechWork", R"(["abcdabcdabcdabcdabcdabcd","index",null])"});
  EXPECT_EQ(run.err, "Error: 已有语音任务运行中\n");
  EXPECT_EQ(s.job(), before);
}

TEST(SpeechJobs, UnknownSpeechNamesAndRequestsForTheWorkerAreRefused) {
  SpeechService s;
  EXPECT_EQ(s.lib->error("speechFrobnicate", Json::array()), "未知语音指令");
  EXPECT_EQ(s.lib->error("speech", Json::array()), "未知语音指令");
  EXPECT_EQ(s.lib->error("speechWork", Json::array({"abcdabcdabcdabcdabcdabcd", "index", nullptr})),
            "此方法仅供后台进程使用");
}

TEST(SpeechJobs, UsingAnExistingFolderNeedsTheThreePinnedFiles) {
  TempDir pins_dir;
  const fs::path source = pins_dir.path() / "source";
  Json pins = Json{{"models", {{"speech", Json::object()}}}};
  for (const char* name : {"model.safetensors", "vocab.json", "merges.txt"}) {
    write_file(source / name, std::string("pinned ") + name);
    pins["models"]["speech"][name] = {{"bytes", 7 + std::string(name).size()}, {"sha256", std::string(64, '0')}};
  }
  SpeechService s(true, true, {{"TOVI_TEST_MODEL_PINS", pins.dump()}});
  constexpr const char* kBadFolder = "请选择包含固定版本三个权重文件的绝对目录";
  EXPECT_EQ(s.lib->error("speechUseExisting", Json::array({"source"})), kBadFolder);
  EXPECT_EQ(s.lib->error("speechUseExisting", Json::array({pins_dir.path().string()})), kBadFolder);
  EXPECT_EQ(s.lib->error("speechUseExisting", Json::array({"   "})), "未找到兼容的本机权重");
  EXPECT_EQ(s.lib->error("speechUseExisting", Json::array()), "未找到兼容的本机权重");
  EXPECT_EQ(s.lib->result("speechUseExisting", Json::array({source.string()})), true);
  // The files have the pinned sizes, not the pinned digests.
  EXPECT_TRUE(s.settles_with("语音模型文件校验失败：model.safetensors")) << s.job();
}

TEST(SpeechJobRecovery, ARowWhoseWorkerDiedIsClearedOnceTheLockIsFree) {
  ClaimedJob job("index");
  job.exec("UPDATE tovi_speech_job SET started=?", {now_ms() - 20000});
  {
    auto lock = open_speech_job_lock(job.data);
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE(try_lock_exclusive(*lock, speech_job_lock_path(job.data)).value());
    EXPECT_EQ(check_speech_job(job.state, true).value(), "index");
    EXPECT_EQ(job.message(), "准备中");
  }
  EXPECT_EQ(check_speech_job(job.state, false).value(), "index") << "only a reaping check clears";
  EXPECT_EQ(check_speech_job(job.state, true).value(), "");
  EXPECT_EQ(job.message(), "上次任务中断，可重新开始");
  EXPECT_EQ(job.rows("SELECT token FROM tovi_speech_job")[0]["token"], kTicket) << "the ticket stays";

  // A claim younger than 10 s may belong to a worker still starting.
  job.exec("UPDATE tovi_speech_job SET kind='index',started=?", {now_ms()});
  EXPECT_EQ(check_speech_job(job.state, true).value(), "index");
}

// The starting request stores the worker's pid after the worker started;
// a worker that settled its row first keeps it without one.
TEST(SpeechJobRecovery, APidStoredAfterTheWorkerSettledIsDropped) {
  ClaimedJob job("index");
  ASSERT_TRUE(record_speech_worker_pid(job.state, kTicket, 4242).ok());
  EXPECT_EQ(job.rows("SELECT pid FROM tovi_speech_job")[0]["pid"], 4242);

  job.exec("UPDATE tovi_speech_job SET kind='',pid=0");
  ASSERT_TRUE(record_speech_worker_pid(job.state, kTicket, 4343).ok());
  EXPECT_EQ(job.rows("SELECT pid FROM tovi_speech_job")[0]["pid"], 0);
}

TEST(SpeechJobRecovery, AReplacedTicketCountsAsCancelled) {
  ClaimedJob job;
  EXPECT_FALSE(speech_job_cancelled(job.state, kTicket));
  EXPECT_TRUE(speech_job_cancelled(job.state, "ffffffffffffffffffffffff"));
  job.exec("UPDATE tovi_speech_job SET cancel=1");
  EXPECT_TRUE(speech_job_cancelled(job.state, kTicket));
  ASSERT_TRUE(set_speech_job_message(job.state, kTicket, "正在下载 vocab.json").ok());
  EXPECT_EQ(job.message(), "正在下载 vocab.json");
  const std::string token = new_job_token(job.state).value();
  EXPECT_EQ(token.size(), 24u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
}

}  // namespace
}  // namespace tovi
