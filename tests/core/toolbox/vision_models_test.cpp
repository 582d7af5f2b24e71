// The offline image models through the real tovi-core, the real
// tovi-vision and its ONNX Runtime: their status in the tool list, import
// and download into the model store (from a stand-in hub on 127.0.0.1 over
// HTTPS with resumable ranges), cancellation through the request row,
// removal, roll-back and the adoption of older model files at start-up.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "core/toolbox/toolbox_vision.h"
#include "core/toolbox/toolbox_vision_install.h"
#include "shared/platform_texts.h"
#include "tests/core/toolbox/vision_fixtures.h"
#include "tests/support/library_service.h"
#include "tests/support/stand_in_server.h"

namespace tovi {
namespace {

using namespace test;

// Starts a library service on a temporary installation and follows a model through status,
// install, removal and roll-back, checking replies, files in the store, database rows and the
// hub's request log. VisionLibrary holds the shared setup: a test first adjusts the files, the
// pins and, if needed, the hub, then calls start(), which hands the pins to the service through
// its environment. Later changes to the pins do not reach that service. Tests that call the store
// functions in their own process therefore set the same variable for themselves. Cancellation is
// provoked through a database trigger or the job's cancel call, so it does not depend on timing.
constexpr const char* kRevision = "de15b22ba131738a16dff04aab8bdf8dc32e3ac1";
// Contains the same revision as kRevision, so the two must change together. The path serves both
// as the file's place below the hub's root and as the address expected in the request log.
constexpr const char* kCutoutPath =
    "/onnx-community/BiRefNet_lite-ONNX/resolve/de15b22ba131738a16dff04aab8bdf8dc32e3ac1/"
    "onnx/model.onnx";
// One text covers several failures: a transfer that breaks off, a file absent from the hub and a
// file larger than its pin.
constexpr const char* kIncomplete = "模型下载未完成，请重试（已下载部分将保留）";

// A library with tovi-vision installed, the generated models pinned, and
// (once `serve` ran) a hub on 127.0.0.1 serving them at their addresses.
struct VisionLibrary {
  // Members are destroyed in reverse order, so the service goes before the hub it may be talking
  // to, and the temporary folder goes last. Keep the folder first and the service below the hub.
  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path hub_root = dir.path() / "hub";
  fs::path hub_log = dir.path() / "hub.log";
  // Size and digest for each kind. Tests that need other values must change them before start().
  Json pins = Json{
      {"models", {{"cutout", pin_of(vision_model("cutout_sharp"))}, {"erase", pin_of(vision_model("erase_colour"))}}}};
  std::unique_ptr<StandInServer> hub;
  fs::path ca;
  std::unique_ptr<LibraryService> lib;

  // A negative value means no lock is held. There is room for one descriptor, so a fixture can
  // play the worker of one kind only.
  int task_lock = -1;

  // Only lays out the files. The service is not started here, so a test can still change the
  // installation, the pins and the hub.
  VisionLibrary() { install_vision_resources(data / "resources"); }
  ~VisionLibrary() {
    // Closing the descriptor also gives up the flock taken in running_request.
    if (task_lock >= 0) ::close(task_lock);
  }

  // The hub serving `file` as the cut-out model's pinned address.
  void serve(const fs::path& file) {
    // The pinned path begins with a slash, and joining an absolute path with "/" would discard
    // hub_root. relative_path() strips the root so that the file lands below the hub's folder.
    fs::create_directories(hub_root / fs::path(kCutoutPath).relative_path().parent_path());
    fs::copy_file(file, cutout_on_hub(), fs::copy_options::overwrite_existing);
    // A second call only replaces the file; the running hub keeps its origin and its log. That is
    // why a test may call serve() again after start().
    if (hub) return;
    ca = make_test_certificate(dir.path(), "127.0.0.1");
    hub = start_model_hub(hub_root, ca, hub_log);
    // The origin goes into the pins, so the first serve() has to come before start().
    pins["origin"] = hub->origin() + "/";
  }
  // A 512 KiB file pinned as the cut-out model, whose transfer the hub
  // holds after its first piece: one that lasts until it is cancelled,
  // however slowly the machine runs. Returns it.
  fs::path serve_slowly() {
    const fs::path large = dir / "large.bin";
    std::string bytes(512 * 1024, '\0');
    // The content need not be a loadable model, since the transfers of this file are cancelled
    // before it is complete.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    write_file(large, bytes);
    pins["models"]["cutout"] = pin_of(large);
    serve(large);
    // The marker sits beside the served file, in the folder that serve() has just created.
    write_file(cutout_on_hub().string() + ".hold", "");
    return large;
  }
  fs::path cutout_on_hub() const { return hub_root / fs::path(kCutoutPath).relative_path(); }
  // The hub's log: "path\trange" lines.
  std::vector<std::string> hub_requests() const {
    std::vector<std::string> lines;
    // A log that does not exist yet reads as no lines, so a test can check that no request was
    // made at all.
    std::ifstream in(hub_log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Freezes the current pins into the service's environment and adds them to the caller's
  // variables. The certificate bundle is set only if serve() ran, as `ca` is empty otherwise.
  void start(EnvChanges env = {}) {
    env["TOVI_TEST_MODEL_PINS"] = pins.dump();
    if (!ca.empty()) env["CURL_CA_BUNDLE"] = ca.string();
    lib = std::make_unique<LibraryService>(data, env);
  }

  // Returns the whole reply, so that callers can tell an "error" from a "result", including a null
  // result.
  Json install(const std::string& kind, const Json& options) {
    return lib->call("toolboxModelInstall", Json::array({kind, options}));
  }
  // The tool's id equals the model kind for both models. The answer is null if the list has no
  // such tool.
  Json status(const std::string& kind) {
    for (const Json& tool : lib->result("toolboxList", Json::array({Json::object()})))
      if (tool["id"] == kind) return tool["setup"];
    return nullptr;
  }

  fs::path store() const { return data / "models" / "managed"; }
  // The model's one staging folder (made by a begun install).
  fs::path staging(const std::string& kind) const {
    // Takes the first entry of the staging folder. With no entry or no folder it returns a path
    // that is not expected to exist, so callers can poll it before an install has begun.
    const fs::path parent = store() / kind / "staging";
    std::error_code ec;
    fs::directory_iterator first(parent, ec);
    return !ec && first != fs::directory_iterator() ? first->path() : parent / "none";
  }
  fs::path active_folder(const std::string& kind) {
    const auto rows = lib->rows("SELECT active FROM tovi_model_selection WHERE model_id=?", {kind});
    // Without a selection row the path is empty, meaning that no version of this kind is active.
    if (rows.empty()) return {};
    return store() / kind / "versions" / rows[0]["active"].get<std::string>();
  }
  // A row of the model service's request for `kind`, as a worker runs it:
  // the worker's task lock is held, so the service's recovery leaves the
  // row alone.
  void running_request(const std::string& kind) {
    const fs::path lock = data / (".tovi-model-task-" + kind + ".lock");
    // The descriptor stays open in the fixture because a flock lasts only as long as its open
    // file. Closing it here would let the service treat the row as abandoned.
    task_lock = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(::flock(task_lock, LOCK_EX | LOCK_NB), 0);
    lib->exec(
        "INSERT INTO model_service_requests(model,token,action,state,started_at) VALUES(?,'t','install',"
        "'running',0)",
        {kind});
  }
  // Sets the request's cancel flag once progress passes 0 bytes: a cancel
  // that arrives while the bytes move.
  void cancel_when_bytes_move() {
    // The database itself raises the flag in the update that first reports progress, so the test
    // needs no second thread and no delay. Writing `cancel` does not touch `done`, so the trigger
    // does not set itself off again.
    lib->exec(
        "CREATE TRIGGER cancel_on_progress AFTER UPDATE OF done ON model_service_requests WHEN NEW.done>0 "
        "BEGIN UPDATE model_service_requests SET cancel=1 WHERE model=NEW.model; END");
  }
};

TEST(VisionModelStatus, ShippedManifestReadsMissingAndItsInstallDownloadsNothing) {
  VisionLibrary t;
  // With empty pins the service falls back to the shipped manifest, whose digest for this model is
  // the empty text checked below.
  t.pins = Json::object();
  t.start();
  const Json cutout = t.status("cutout");
  EXPECT_EQ(cutout["runtimeAvailable"], true) << cutout;
  EXPECT_EQ(cutout["ready"], false);
  EXPECT_EQ(cutout["reason"], "请先下载或选择本机 BiRefNet lite 模型");
  EXPECT_EQ(cutout["sha256"], "");
  EXPECT_EQ(cutout["revision"], kRevision);
  EXPECT_EQ(t.status("erase")["reason"], "请先下载或选择本机 LaMa fp32 模型");

  const Json reply = t.install("cutout", {{"download", true}});
  EXPECT_EQ(reply["error"], "模型 SHA-256 校验失败，请重新安装指定版本") << reply;
  EXPECT_FALSE(fs::exists(t.store() / "cutout")) << "nothing was staged";
  // The subject focus of the crop tool needs the cut-out model too.
  for (const Json& tool : t.lib->result("toolboxList", Json::array({Json::object()})))
    if (tool["id"] == "crop") {
      // Entry 1 of the focus option is the subject choice; it must follow the state of the cut-out
      // model.
      EXPECT_EQ(tool["options"]["focus"][1]["available"], false) << tool["options"];
    }
}

TEST(VisionModelStatus, HelperAndRuntimeAreChecked) {
  struct Case {
    const char* name;
    std::string runtime_info;  // a canned helper's answer; empty: the real helper
    bool runtime_file = true;
    const char* reason;
  };
  // Each canned answer differs from an accepted one in a single field: version 1.30.1 instead of
  // 1.30.0, provider GPU instead of CPU, or the protocol number as text. So each case tests one
  // check.
  const Case cases[] = {
      {"runtime library missing", "", false, "libonnxruntime.so.1"},
      {"other runtime version", R"({"protocolVersion":1,"provider":"CPU","runtimeVersion":"1.30.1"})", true,
       "本机图片模型运行时不兼容"},
      {"other provider", R"({"protocolVersion":1,"provider":"GPU","runtimeVersion":"1.30.0"})", true,
       "本机图片模型运行时不兼容"},
      {"protocol as text", R"({"protocolVersion":"1","provider":"CPU","runtimeVersion":"1.30.0"})", true,
       "本机图片模型运行时不兼容"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VisionLibrary t;
    const fs::path bin = t.data / "resources" / "native" / "bin";
    EnvChanges env;
    if (!c.runtime_info.empty()) {
      fs::copy_file(TOVI_TEST_CANNED_TOOL, bin / "tovi-vision", fs::copy_options::overwrite_existing);
      // The canned tool finds its answer in a file named after the program followed by its
      // argument.
      write_file(t.dir / "tovi-vision--runtime-info", c.runtime_info);
      env["TOVI_TEST_CANNED_DIR"] = t.dir.path().string();
    }
    if (!c.runtime_file) fs::remove(bin / "libonnxruntime.so.1");
    t.start(env);
    const Json status = t.status("cutout");
    EXPECT_EQ(status["runtimeAvailable"], false) << status;
    EXPECT_EQ(status["ready"], false);
    EXPECT_NE(status["reason"].get<std::string>().find(c.reason), std::string::npos) << status;
    // The source is a valid model with a matching pin, so the refusal comes from the runtime.
    // Install must give the same reason as the status.
    EXPECT_EQ(t.install("cutout", {{"source", vision_model("cutout_sharp").string()}})["error"], status["reason"]);
  }
  VisionLibrary t;
  fs::remove(t.data / "resources" / "native" / "bin" / "tovi-vision");
  t.start();
  // A missing helper has its own message, distinct from that of a missing runtime library.
  EXPECT_EQ(t.status("erase")["reason"], kVisionHelperMissing);
}

TEST(VisionModelInstall, ImportChecksTheChoiceAndTheFile) {
  VisionLibrary t;
  const fs::path model = vision_model("cutout_sharp");
  const std::string bytes = read_file(model);
  const fs::path short_file = t.dir / "short.onnx";
  // One byte short, so both size and digest are wrong. The expected message names the size, which
  // shows that this check comes first.
  write_file(short_file, bytes.substr(0, bytes.size() - 1));
  std::string flipped = bytes;
  // Flips one bit in the middle and keeps the length, so the file passes the size check and fails
  // on the digest.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
  const fs::path flipped_file = t.dir / "flipped.onnx";
  write_file(flipped_file, flipped);
  t.start();

  const struct {
    Json options;
    const char* error;
  } refused[] = {
      {{{"source", short_file.string()}}, "模型文件大小不匹配，请选择指定的 ONNX 模型"},
      {{{"source", flipped_file.string()}}, "模型 SHA-256 校验失败，请重新安装指定版本"},
      {{{"source", "cutout_sharp.onnx"}}, "请选择本机 ONNX 模型文件"},
      {{{"source", (t.dir / "absent.onnx").string()}}, "请选择本机 ONNX 模型文件"},
      {Json::object(), "请明确选择下载模型或本机 ONNX 文件"},
      {{{"download", "true"}}, "请明确选择下载模型或本机 ONNX 文件"},
  };
  for (const auto& c : refused) EXPECT_EQ(t.install("cutout", c.options)["error"], c.error) << c.options;
  EXPECT_EQ(t.install("Cutout", {{"download", true}})["error"], "未知的本机图片模型");
  // A null source stands for a cancelled file picker: the reply has a null result and no error.
  const Json cancelled = t.install("cutout", {{"source", nullptr}});
  EXPECT_TRUE(cancelled.contains("result") && cancelled["result"].is_null()) << cancelled;
  EXPECT_EQ(t.lib->count("SELECT COUNT(*) FROM tovi_model_versions"), 0);

  const Json installed = t.install("cutout", {{"source", model.string()}});
  ASSERT_TRUE(installed.contains("result")) << installed;
  EXPECT_EQ(installed["result"]["ready"], true) << installed;
  EXPECT_EQ(installed["result"]["reason"], "");
  const fs::path folder = t.active_folder("cutout");
  EXPECT_EQ(read_file(folder / "model.onnx"), bytes);
  const Json source = Json::parse(read_file(folder / "model-source.json"));
  EXPECT_EQ(source["id"], "cutout");
  EXPECT_EQ(source["sha256"], t.pins["models"]["cutout"]["sha256"]);
  const std::string notices = read_file(folder / "MODEL-NOTICES.md");
  EXPECT_TRUE(notices.starts_with("# Offline image model notices\n"));
  EXPECT_NE(notices.find(kVisionRuntimeNotice), std::string::npos);
  // The template's placeholder must have been replaced by the runtime notice checked above.
  EXPECT_EQ(notices.find("@RUNTIME@"), std::string::npos);
  EXPECT_NE(read_file(folder / "LaMa-LICENSE").find("Apache License"), std::string::npos);
  EXPECT_TRUE(fs::exists(folder / "model-card.md"));
  EXPECT_EQ(t.status("cutout")["ready"], true);
  EXPECT_EQ(t.status("erase")["ready"], false);

  // The same revision again installs nothing.
  EXPECT_EQ(t.install("cutout", {{"download", true}})["result"]["ready"], true);
  EXPECT_EQ(t.lib->count("SELECT COUNT(*) FROM tovi_model_versions"), 1);
}

TEST(VisionModelInstall, AModelThatDoesNotLoadIsNotPublished) {
  VisionLibrary t;
  // The pin is taken from the faulty model itself, so size and digest match and the refusal can
  // only come from the attempt to load it.
  t.pins["models"]["cutout"] = pin_of(vision_model("cutout_wrong_name"));
  t.start();
  const Json reply = t.install("cutout", {{"source", vision_model("cutout_wrong_name").string()}});
  const std::string error = reply.value("error", "");
  EXPECT_TRUE(error.starts_with("模型运行时校验失败: ")) << reply;
  EXPECT_EQ(t.lib->count("SELECT COUNT(*) FROM tovi_model_selection"), 0);
}

TEST(VisionModelInstall, CancelDuringACopyKeepsThePartialFile) {
  VisionLibrary t;
  t.start();
  // The request row and the trigger must exist before the install begins, since the call below
  // returns only once the copy has ended.
  t.running_request("cutout");
  t.cancel_when_bytes_move();
  const Json reply = t.install("cutout", {{"source", vision_model("cutout_sharp").string()}});
  ASSERT_TRUE(reply.contains("result")) << reply;
  // A cancelled copy answers with a null result, whereas a cancelled download answers with an
  // error.
  EXPECT_TRUE(reply["result"].is_null());
  EXPECT_TRUE(fs::is_regular_file(t.staging("cutout") / "model.partial"));
  EXPECT_EQ(t.lib->count("SELECT COUNT(*) FROM tovi_model_selection"), 0);
}

TEST(VisionModelDownload, DownloadsResumesAndRefuses) {
  VisionLibrary t;
  const fs::path model = vision_model("cutout_sharp");
  const uint64_t size = fs::file_size(model);
  t.serve(model);
  // The first transfer breaks off halfway: the partial file stays.
  write_file(t.cutout_on_hub().string() + ".cut", std::to_string(size / 2));
  t.start();
  EXPECT_EQ(t.install("cutout", {{"download", true}})["error"], kIncomplete);
  const fs::path partial = t.staging("cutout") / "model.partial";
  ASSERT_TRUE(fs::exists(partial));
  EXPECT_EQ(fs::file_size(partial), size / 2);

  // The next attempt asks only for the rest.
  fs::remove(t.cutout_on_hub().string() + ".cut");
  const Json done = t.install("cutout", {{"download", true}});
  EXPECT_EQ(done["result"]["ready"], true) << done;
  EXPECT_EQ(read_file(t.active_folder("cutout") / "model.onnx"), read_file(model));
  const auto requests = t.hub_requests();
  ASSERT_EQ(requests.size(), 2u);
  // A dash in the log means that the request had no range, so the first attempt started at byte 0.
  EXPECT_EQ(requests[0], std::string(kCutoutPath) + "\t-");
  EXPECT_EQ(requests[1], std::string(kCutoutPath) + "\tbytes=" + std::to_string(size / 2) + "-");
}

TEST(VisionModelDownload, FailuresOfTheTransfer) {
  const fs::path model = vision_model("cutout_sharp");
  {
    SCOPED_TRACE("not on the hub");
    VisionLibrary t;
    t.serve(model);
    // Removed after serve(), so the hub runs and answers but has no such file. The count below
    // shows that the request is not repeated.
    fs::remove(t.cutout_on_hub());
    t.start();
    EXPECT_EQ(t.install("cutout", {{"download", true}})["error"], kIncomplete);
    EXPECT_EQ(t.hub_requests().size(), 1u);
  }
  {
    SCOPED_TRACE("larger than its pin");
    VisionLibrary t;
    t.serve(model);
    // The pin is 100 bytes smaller than the file served, so the transfer runs past the pinned size
    // and must not lead to a selected version.
    t.pins["models"]["cutout"]["bytes"] = fs::file_size(model) - 100;
    t.start();
    EXPECT_EQ(t.install("cutout", {{"download", true}})["error"], kIncomplete);
    EXPECT_EQ(t.lib->count("SELECT COUNT(*) FROM tovi_model_selection"), 0);
  }
  {
    SCOPED_TRACE("a link as the partial file");
    VisionLibrary t;
    t.serve(model);
    fs::remove(t.cutout_on_hub());
    t.start();
    // This failing attempt is needed to create the staging folder in which the link is then
    // placed.
    EXPECT_EQ(t.install("cutout", {{"download", true}})["error"], kIncomplete);
    const fs::path partial = t.staging("cutout") / "model.partial";
    fs::remove(partial);
    // The link points to the right model, so its bytes would match the pin. It is refused for
    // being a link.
    fs::create_symlink(model, partial);
    t.serve(model);
    EXPECT_EQ(t.install("cutout", {{"download", true}})["error"], "模型下载缓存无效");
    // Still the one request of the first attempt: the link is refused before the hub is asked,
    // although the file is available again.
    EXPECT_EQ(t.hub_requests().size(), 1u);
  }
  {
    SCOPED_TRACE("cancelled while the bytes arrive");
    VisionLibrary t;
    const fs::path large = t.serve_slowly();
    t.start();
    t.running_request("cutout");
    t.cancel_when_bytes_move();
    EXPECT_EQ(t.install("cutout", {{"download", true}})["error"], "已取消");
    const fs::path partial = t.staging("cutout") / "model.partial";
    ASSERT_TRUE(fs::exists(partial));
    EXPECT_GT(fs::file_size(partial), 0u);
    EXPECT_LT(fs::file_size(partial), fs::file_size(large));
  }
}

// Queued by the page, the install runs on the native job thread, and the
// job's cancel stops a download.
TEST(VisionModelDownload, RunsAsANativeJob) {
  VisionLibrary t;
  const fs::path large = t.serve_slowly();
  t.start();
  // Polls until the job has left its three unfinished states and returns the last status.
  // "cancel_requested" is one of them, as the job may still be running then.
  auto finished = [&](int64_t id) {
    Json status;
    EXPECT_TRUE(eventually([&] {
      status = t.lib->result("nativeJobStatus", Json::array({id}));
      const std::string state = status.value("state", "");
      return state != "queued" && state != "running" && state != "cancel_requested";
    }));
    return status;
  };
  // Imported from a local file, so the held hub plays no part. The test waits for its end before
  // it queues the download.
  const Json erase = t.lib->result(
      "nativeJobStart", Json::array({"toolboxModelInstall",
                                     Json::array({"erase", {{"source", vision_model("erase_colour").string()}}})}));
  const Json imported = finished(erase["id"].get<int64_t>());
  EXPECT_EQ(imported["state"], "done") << imported;
  EXPECT_EQ(imported["result"]["ready"], true) << imported;

  const Json cutout = t.lib->result(
      "nativeJobStart", Json::array({"toolboxModelInstall", Json::array({"cutout", {{"download", true}}})}));
  const int64_t id = cutout["id"].get<int64_t>();
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    // On an error file_size returns the largest possible value, which is also greater than 0. The
    // check of `ec` is what keeps a missing file from counting as progress.
    return fs::file_size(t.staging("cutout") / "model.partial", ec) > 0 && !ec;
  }));
  t.lib->result("nativeJobCancel", Json::array({id}));
  const Json cancelled = finished(id);
  EXPECT_EQ(cancelled["error"], "已取消") << cancelled;
  EXPECT_LT(fs::file_size(t.staging("cutout") / "model.partial"), fs::file_size(large));
  EXPECT_EQ(t.lib->count("SELECT COUNT(*) FROM tovi_model_selection WHERE model_id='cutout'"), 0);
}

// The model service removes and rolls back in its own worker; here the
// test process does it on the same library, between requests.
TEST(VisionModelStore, OlderFileIsAdoptedUntilTheUserRemovesTheModel) {
  VisionLibrary t;
  const fs::path model = vision_model("cutout_sharp");
  t.serve(model);
  // The older file must be in place before start(), because adoption happens at start-up.
  const fs::path legacy = legacy_vision_model_path(t.data, "cutout");
  fs::create_directories(legacy.parent_path());
  fs::copy_file(model, legacy);
  t.start();
  // The service adopts the older file on its own at start-up; an install
  // sent meanwhile is refused as running, so wait for the adoption first.
  EXPECT_TRUE(eventually(
      [&] { return t.lib->count("SELECT COUNT(*) FROM tovi_model_selection WHERE model_id='cutout'") == 1; }));
  EXPECT_EQ(t.install("cutout", {{"download", true}})["result"]["ready"], true);
  EXPECT_TRUE(t.hub_requests().empty()) << "copied from the older folder without the network";

  // The calls below run in the test process, which does not see the environment given to the
  // service, so the pins must be set here as well.
  ScopedEnv pins("TOVI_TEST_MODEL_PINS", t.pins.dump().c_str());
  auto removed = remove_vision_model(t.lib->state, "cutout");
  ASSERT_TRUE(removed.ok()) << removed.error().joined();
  EXPECT_EQ((*removed)["ready"], false);
  EXPECT_EQ((*removed)["reason"], "此模型已移除，请重新安装");
  // Removal also deletes the older file; otherwise the next start-up could find it again.
  EXPECT_FALSE(fs::exists(legacy));

  // An older file that turns up again is not used once the user removed the model.
  fs::copy_file(model, legacy);
  EXPECT_EQ(t.status("cutout")["reason"], "此模型已移除，请重新安装");
  EXPECT_EQ(t.install("cutout", {{"download", true}})["result"]["ready"], true);
  // Exactly one request, without a range: this last install is the first to use the hub, and it
  // ignores the older file that was put back.
  EXPECT_EQ(t.hub_requests(), std::vector<std::string>{std::string(kCutoutPath) + "\t-"});
}

TEST(VisionModelStore, RollbackReturnsToThePreviousVersion) {
  VisionLibrary t;
  t.start();
  ASSERT_EQ(t.install("cutout", {{"source", vision_model("cutout_sharp").string()}})["result"]["ready"], true);

  Json newer = t.pins;
  newer["models"]["cutout"] = pin_of(vision_model("cutout"));
  // The revision must differ from the installed one, since installing the same revision again
  // changes nothing.
  newer["models"]["cutout"]["revision"] = "0123456789abcdef0123456789abcdef01234567";
  ScopedEnv pins("TOVI_TEST_MODEL_PINS", newer.dump().c_str());
  auto installed = install_vision_model(t.lib->state, "cutout", {{"source", vision_model("cutout").string()}});
  ASSERT_TRUE(installed.ok()) << installed.error().joined();
  EXPECT_EQ(read_file(t.active_folder("cutout") / "model.onnx"), read_file(vision_model("cutout")));

  auto rolled = rollback_vision_model(t.lib->state, "cutout");
  ASSERT_TRUE(rolled.ok()) << rolled.error().joined();
  EXPECT_EQ(read_file(t.active_folder("cutout") / "model.onnx"), read_file(vision_model("cutout_sharp")));
  // Rolling back swaps the active and the previous version, so a second call returns to the newer
  // model: cutout_sharp, cutout, cutout_sharp, cutout.
  auto again = rollback_vision_model(t.lib->state, "cutout");
  ASSERT_TRUE(again.ok()) << again.error().joined();
  EXPECT_EQ(read_file(t.active_folder("cutout") / "model.onnx"), read_file(vision_model("cutout")));
}

TEST(VisionModelStore, StartUpAdoptsEachKindOnItsOwn) {
  VisionLibrary t;
  // The older cut-out file matches its pin but does not load; the erase one is sound.
  t.pins["models"]["cutout"] = pin_of(vision_model("cutout_wrong_name"));
  for (const auto& [kind, name] : {std::pair{"cutout", "cutout_wrong_name"}, std::pair{"erase", "erase_colour"}}) {
    const fs::path legacy = legacy_vision_model_path(t.data, kind);
    fs::create_directories(legacy.parent_path());
    fs::copy_file(vision_model(name), legacy);
  }
  t.start();
  EXPECT_TRUE(eventually(
      [&] { return t.lib->count("SELECT COUNT(*) FROM tovi_model_selection WHERE model_id='erase'") == 1; }));
  EXPECT_EQ(read_file(t.active_folder("erase") / "model.onnx"), read_file(vision_model("erase_colour")));
  EXPECT_EQ(t.lib->count("SELECT COUNT(*) FROM tovi_model_selection WHERE model_id='cutout'"), 0);
  // A failed adoption leaves the older file where it was.
  EXPECT_TRUE(fs::exists(legacy_vision_model_path(t.data, "cutout")));
  // The service is ended first so that its complete error output is available for counting.
  const ProcessResult ended = t.lib->core.finish();
  size_t lines = 0;
  // Counts how often the migration prefix occurs, continuing one byte after each hit. One
  // occurrence is expected, for the cut-out model; the adopted erase model must add none.
  for (size_t at = ended.err.find("图片模型迁移："); at != std::string::npos;
       at = ended.err.find("图片模型迁移：", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << ended.err;
  EXPECT_NE(ended.err.find("图片模型迁移：模型运行时校验失败"), std::string::npos) << ended.err;
}

}  // namespace
}  // namespace tovi
