// Visual search through the real tovi-core: the switch installs the pinned
// model from a stand-in hub (resuming cut transfers, refusing wrong,
// oversize and redirected ones), the index worker process embeds every
// picture and video with the real tovi-clip and publishes the index, and
// the asset list finds red things by text, by a red asset and by a pasted
// red picture. The worker's faults run on the stand-in helper.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "shared/base64.h"
#include "tests/core/models/visual_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

// The names of the listed items, in order.
std::vector<std::string> names_of(const Json& listed) {
  std::vector<std::string> names;
  for (const Json& item : listed["items"]) names.push_back(item.value("n", std::string()));
  return names;
}

void expect_red_first(const Json& listed) {
  const auto names = names_of(listed);
  ASSERT_GE(names.size(), 2u) << to_compact(listed);
  EXPECT_EQ((std::set<std::string>{names[0], names[1]}), (std::set<std::string>{"red.png", "red.mp4"}))
      << to_compact(listed);
}

// The state words written to native_ai_state while `run` waits, in order,
// each once.
std::vector<std::string> watch_states(LibraryService& lib, const std::function<bool()>& until) {
  std::vector<std::string> seen;
  eventually([&] {
    const auto rows = lib.rows("SELECT value FROM settings WHERE key='native_ai_state'");
    if (!rows.empty()) {
      const std::string word = Json::parse(rows[0]["value"].get<std::string>()).value("state", "");
      if (seen.empty() || seen.back() != word) seen.push_back(word);
    }
    return until();
  });
  return seen;
}

TEST(VisualSearch, EnablingDownloadsIndexesAndFindsRedThings) {
  VisualLibrary v;
  v.serve();
  // The hub holds the transfer after its first piece until the download
  // state has been seen, however slowly this machine runs.
  const std::string hold = v.on_hub("vocab.txt").string() + ".hold";
  write_file(hold, "");
  v.start();
  v.add_colours();

  const Json enabled = v.lib->result("aiEnable", Json::array());
  EXPECT_EQ(enabled["state"], "loading");
  EXPECT_EQ(enabled["todo"], 6);
  const auto states = watch_states(*v.lib, [&] {
    const Json s = v.status();
    if (s["state"] == "downloading") fs::remove(hold);
    return s["state"] == "ready" && s["todo"] == 0 && s["publishedRevision"].is_string();
  });
  EXPECT_EQ(states, (std::vector<std::string>{"loading", "downloading", "loading", "ready"}));
  const Json ready = v.status();
  EXPECT_EQ(ready["done"], 6);
  EXPECT_EQ(ready["revision"], kClipRevision);
  EXPECT_EQ(ready["publishedRevision"], kClipRevision);
  EXPECT_EQ(v.lib->result("nativeProgress", Json::array())["ai"]["state"], "ready");

  for (const char* text : {"红", "red"}) {
    SCOPED_TRACE(text);
    const Json listed = v.lib->result("list", Json::array({Json{{"q", text}}}));
    expect_red_first(listed);
  }
  const Json similar = v.lib->result("list", Json::array({Json{{"similarTo", v.asset_id("red.png")}}}));
  EXPECT_EQ(similar["mode"], "similar");
  expect_red_first(similar);

  ASSERT_TRUE(make_png(v.dir / "pasted.png", "red", "20x20"));
  const std::string png = read_file(v.dir / "pasted.png");
  const Json pasted =
      v.lib->result("list", Json::array({Json{{"similarImageBase64", "data:image/png;base64," + base64_encode(png)}}}));
  EXPECT_EQ(pasted["mode"], "similar_image");
  expect_red_first(pasted);

  // 9,000,000 bytes are 12,000,000 Base64 characters: the picture with
  // zeros after it is still searched; one character more is refused.
  std::string padded = png;
  padded.resize(9000000, '\0');
  const std::string payload = base64_encode(padded);
  ASSERT_EQ(payload.size(), 12000000u);
  expect_red_first(v.lib->result("list", Json::array({Json{{"similarImageBase64", payload}}})));
  EXPECT_EQ(v.lib->error("list", Json::array({Json{{"similarImageBase64", payload + "A"}}})),
            "以图搜图图片数据无效或过大");
  EXPECT_EQ(v.lib->error("list", Json::array({Json{{"similarImageBase64", "data:image/png,iVBORw0KGgo"}}}))
                .rfind("无法解析待检索的图像数据", 0),
            0u);
  // Every query file is gone again.
  EXPECT_TRUE(fs::is_empty(v.data / "tmp-img-query"));

  // Switched off: nothing is searched and the status says so.
  EXPECT_EQ(v.lib->result("aiDisable", Json::array())["state"], "off");
  EXPECT_EQ(v.lib->result("list", Json::array({Json{{"similarImageBase64", base64_encode(png)}}}))["mode"],
            "similar_unavailable");
  EXPECT_EQ(v.status(), Json::parse(R"({"done":0,"msg":"","pct":0,"state":"off","todo":0})"));
}

TEST(VisualSearch, WithoutPinsTheComponentIsMissing) {
  VisualLibrary v;
  v.pins = Json::object();
  v.start();
  EXPECT_EQ(v.lib->error("aiEnable", Json::array()), "当前安装缺少视觉检索组件");
  v.lib->exec("INSERT OR REPLACE INTO settings(key,value) VALUES('ai','true')");
  EXPECT_EQ(v.status(), Json::parse(R"({"done":0,"msg":"当前安装缺少视觉检索组件","pct":0,"state":"error","todo":0})"));
}

TEST(VisualSearch, ACutTransferResumesWhereItStopped) {
  VisualLibrary v;
  v.serve();
  write_file(v.on_hub("vocab.txt").string() + ".cut", "60000");
  v.start();
  v.lib->result("aiEnable", Json::array());
  EXPECT_EQ(v.wait_for("error")["msg"], "下载失败，请检查网络并重试");
  EXPECT_EQ(fs::file_size(v.staging() / "vocab.download"), 60000u);

  fs::remove(v.on_hub("vocab.txt").string() + ".cut");
  v.lib->result("aiEnable", Json::array());
  v.wait_for("ready");
  const auto requests = v.hub_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back(),
            "/" + std::string(kClipRepository) + "/resolve/" + kClipRevision + "/vocab.txt\tbytes=60000-");
}

TEST(VisualSearch, BadTransfersEndInTheirErrors) {
  const struct {
    std::string name;
    std::function<void(VisualLibrary&)> arrange;
    std::string message;
  } cases[] = {
      {"wrong bytes", [](VisualLibrary& v) { write_file(v.on_hub("vocab.txt"), std::string(v.vocab.size(), 'x')); },
       "下载文件校验失败"},
      {"more bytes than pinned",
       [](VisualLibrary& v) { write_file(v.on_hub("vocab.txt").string() + ".extra", "5000"); },
       "下载文件超过已固定的模型大小"},
      {"not on the hub", [](VisualLibrary& v) { fs::remove(v.on_hub("vocab.txt")); }, "下载失败，请检查网络并重试"},
      {"redirected to http",
       [](VisualLibrary& v) {
         write_file(v.on_hub("vocab.txt").string() + ".redirect", "http://127.0.0.1:9/vocab.txt");
       },
       "下载失败，请检查网络并重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VisualLibrary v;
    v.serve();
    c.arrange(v);
    v.start();
    v.lib->result("aiEnable", Json::array());
    EXPECT_EQ(v.wait_for("error")["msg"], c.message);
    // Nothing was published; no file of a failed download stays but a
    // partial one that may still be continued.
    EXPECT_EQ(v.lib->count("SELECT COUNT(*) FROM tovi_model_selection"), 0);
    EXPECT_FALSE(fs::exists(v.staging() / "vocab.txt"));
  }
}

TEST(VisualSearch, DisablingStopsADownloadAndKeepsItsPart) {
  VisualLibrary v;
  v.serve();
  // Held after its first piece: the transfer is under way when it stops.
  write_file(v.on_hub("vocab.txt").string() + ".hold", "");
  v.start();
  v.lib->result("aiEnable", Json::array());
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return v.status()["state"] == "downloading" && fs::file_size(v.staging() / "vocab.download", ec) > 0 && !ec;
  }));
  v.lib->result("aiDisable", Json::array());
  // The worker lets go of its lock once the transfer stopped.
  const fs::path lock = v.data / ".clip.lock";
  ASSERT_TRUE(eventually([&] {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
  }));
  EXPECT_EQ(v.status()["state"], "off");
  const fs::path partial = v.staging() / "vocab.download";
  ASSERT_TRUE(fs::exists(partial));
  EXPECT_GT(fs::file_size(partial), 0u);
  EXPECT_LT(fs::file_size(partial), v.vocab.size());
  EXPECT_EQ(v.lib->count("SELECT COUNT(*) FROM tovi_model_selection"), 0);
}

// An older copy of the model below TOVI_MODEL_DIR, whose vocab.txt is not
// the pinned one but whose tokenizer.json holds the pinned vocabulary.
void place_older_copy(VisualLibrary& v) {
  const fs::path older = v.dir / "older-models" / kClipRepository;
  fs::create_directories(older / "onnx");
  write_file(older / "onnx" / "model_quantized.onnx", v.model);
  write_file(older / "vocab.txt", "short\n");
  Json tokens = Json::object();
  size_t id = 0;
  for (size_t at = 0; at < v.vocab.size();) {
    const size_t end = v.vocab.find('\n', at);
    tokens[v.vocab.substr(at, end - at)] = id++;
    at = end + 1;
  }
  write_file(older / "tokenizer.json", Json{{"model", {{"vocab", tokens}}}}.dump());
}

TEST(VisualSearch, AnOlderCopyIsAdoptedWithoutARequest) {
  // The hub's origin answers nothing: only the copy can serve.
  VisualLibrary v;
  place_older_copy(v);
  v.start({{"TOVI_MODEL_DIR", (v.dir / "older-models").string()}});
  v.add_colours();
  v.lib->result("aiEnable", Json::array());
  EXPECT_EQ(v.wait_for("ready")["done"], 6);
  const auto active = v.lib->rows("SELECT directory FROM tovi_model_versions");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(read_file(fs::path(active[0]["directory"].get<std::string>()) / "vocab.txt"), v.vocab);
}

TEST(VisualSearch, AnOlderCopyIsNotBroughtBackAfterARemoval) {
  VisualLibrary v;
  place_older_copy(v);
  v.start({{"TOVI_MODEL_DIR", (v.dir / "older-models").string()}});
  v.lib->exec("INSERT INTO tovi_model_removals(model_id,pending,requested_at) VALUES('chinese-clip',0,1)");
  v.lib->result("aiEnable", Json::array());
  // It goes to the hub instead, which is not there.
  EXPECT_EQ(v.wait_for("error")["msg"], "下载失败，请检查网络并重试");
  EXPECT_EQ(v.lib->count("SELECT COUNT(*) FROM tovi_model_versions"), 0);
}

// The stand-in helper answers every picture along one axis; what counts
// here is how the worker lives with it.
struct FakeHelperLibrary : VisualLibrary {
  FakeHelperLibrary() : VisualLibrary(false) { serve(); }
};

TEST(VisualIndexWorker, SurvivesAHelperThatDiesOnceAndStopsOnOneThatAlwaysDies) {
  {
    FakeHelperLibrary v;
    v.start({{"TOVI_TEST_FAKE_CLIP_DIE_AFTER", "3"}});
    v.add_colours();
    v.lib->result("aiEnable", Json::array());
    EXPECT_EQ(v.wait_for("ready")["done"], 6);
    EXPECT_EQ(v.lib->count("SELECT COUNT(*) FROM tovi_clip_vectors WHERE vec IS NULL"), 0);
  }
  {
    FakeHelperLibrary v;
    v.start({{"TOVI_TEST_FAKE_CLIP_DIE_ON_IMAGE", "1"}});
    v.add_colours();
    v.lib->result("aiEnable", Json::array());
    const Json failed = v.wait_for("error");
    EXPECT_EQ(failed["msg"].get<std::string>().rfind("模型推理失败，检查文件与运行时版本", 0), 0u) << failed;
    // No asset got a failed row for the helper's death, and nothing was published.
    EXPECT_EQ(v.lib->count("SELECT COUNT(*) FROM tovi_clip_vectors"), 0);
    EXPECT_EQ(failed["todo"], 6);
    EXPECT_TRUE(failed["publishedRevision"].is_null());
  }
}

TEST(VisualIndexWorker, AFileThatCannotBeReadGetsAFailedRowAndTheRunGoesOn) {
  FakeHelperLibrary v;
  v.start();
  v.add_colours();
  // Unreadable with its size and time kept: the catalogue finds the file as
  // its row says and leaves it to the worker, however late the worker runs.
  const fs::path green = v.media / "green.mp4";
  const auto written = fs::last_write_time(green);
  write_file(green, std::string(fs::file_size(green), '\0'));
  fs::last_write_time(green, written);
  v.lib->result("aiEnable", Json::array());
  const Json ready = v.wait_for("ready");
  EXPECT_EQ(ready["done"], 5);
  EXPECT_EQ(v.lib->rows("SELECT fail FROM tovi_clip_vectors WHERE vec IS NULL"),
            (std::vector<Json>{Json{{"fail", "无法读取素材画面"}}}));
  // Switching on again tries the failed file once more.
  v.lib->exec("UPDATE tovi_clip_vectors SET fail='earlier' WHERE vec IS NULL");
  v.lib->result("aiEnable", Json::array());
  ASSERT_TRUE(eventually([&] {
    return v.lib->rows("SELECT fail FROM tovi_clip_vectors WHERE vec IS NULL") ==
           std::vector<Json>{Json{{"fail", "无法读取素材画面"}}};
  }));
}

TEST(VisualIndexWorker, ASecondWorkerEndsAtOnce) {
  FakeHelperLibrary v;
  v.start();
  v.add_colours();
  v.lib->exec("INSERT OR REPLACE INTO settings(key,value) VALUES('ai','true')");
  const fs::path lock = v.data / ".clip.lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EnvChanges env{{"TOVI_TEST_MODEL_PINS", v.pins.dump()}, {"CURL_CA_BUNDLE", v.ca.string()}};
  const auto second = run_core(v.data, {"--worker", "visualAiWorker", "[]"}, "", env);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(v.hub_requests(), std::vector<std::string>{});
  EXPECT_EQ(v.lib->count("SELECT COUNT(*) FROM settings WHERE key='native_ai_state'"), 0);
  ::close(fd);
  // With the lock free the same run does the work.
  const auto first = run_core(v.data, {"--worker", "visualAiWorker", "[]"}, "", env);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(v.status()["done"], 6);
}

TEST(VisualIndexWorker, AnAssetChangedWhileEmbeddedIsEmbeddedAgain) {
  FakeHelperLibrary v;
  v.start();
  v.add_colours();
  // An ffmpeg that, when it cuts the frame of the blue picture, says so and
  // waits for the test to let it go on.
  const fs::path bin = v.data / "resources" / "native" / "bin";
  const fs::path marker = v.dir / "blue-reading", go = v.dir / "go";
  write_file(bin / "ffmpeg", "#!/bin/sh\ncase \"$*\" in *blue.png*rgb24*) echo x >> '" + marker.string() +
                                 "'; while [ ! -e '" + go.string() +
                                 "' ]; do sleep 0.05; done;; esac\nexec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  const int64_t blue = v.asset_id("blue.png");
  v.lib->result("aiEnable", Json::array());
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
  // The file changes and its row says so as the catalogue records it, so
  // that no later catalogue pass finds the two apart and has the picture
  // read a third time.
  const fs::path blue_file = v.lib->rows("SELECT path FROM assets WHERE id=?", {blue}).at(0)["path"].get<std::string>();
  fs::last_write_time(blue_file, fs::last_write_time(blue_file) + std::chrono::milliseconds(7));
  struct stat st {};
  ASSERT_EQ(::stat(blue_file.c_str(), &st), 0);
  v.lib->exec("UPDATE assets SET mtime=? WHERE id=?",
              {int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000, blue});
  write_file(go, "");
  v.wait_for("ready");
  // The vector stands for the new mtime, and the picture was read twice.
  EXPECT_EQ(v.lib->count("SELECT COUNT(*) FROM tovi_clip_vectors e JOIN assets a ON a.id=e.asset_id "
                         "WHERE a.id=? AND e.mtime=a.mtime AND e.vec IS NOT NULL",
                         {blue}),
            1);
  EXPECT_EQ(read_file(marker), "x\nx\n");
}

// The core's children that ended but were never waited for.
int zombie_children(pid_t parent) {
  int zombies = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    zombies += ppid == parent && state == 'Z';
  }
  return zombies;
}

TEST(VisualIndexWorker, StartedWorkersLeaveNoZombies) {
  FakeHelperLibrary v;
  v.start();
  v.add_colours();
  v.lib->result("aiEnable", Json::array());
  v.wait_for("ready");
  // Each switch-on starts a worker, which finds nothing to do and ends.
  for (int i = 0; i < 12; ++i) v.lib->result("aiEnable", Json::array());
  v.wait_for("ready");
  EXPECT_TRUE(eventually([&] { return zombie_children(v.lib->core.pid()) == 0; }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace tovi::test
