// The toolbox catalogue and switches through the real tovi-core service:
// with Debian's ffmpeg, with no ffmpeg at all, and with a stand-in ffmpeg
// whose encoder list the test knows and whose probes it counts.
#include <gtest/gtest.h>

#include <fstream>

#include "core/runtime/db.h"
#include "shared/json.h"
#include "shared/platform_texts.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

namespace fs = std::filesystem;

// The order is part of the contract: the list is compared with this array position by position.
const char* const kIds[] = {"compress", "convert", "resize",  "crop",  "collage", "ocr",
                            "privacy",  "cutout",  "upscale", "erase", "video",   "trim",
                            "gif",      "audio",   "frame",   "live",  "caption", "palette"};

const std::string kFfmpegMissing = "当前安装缺少FFmpeg（ffmpeg），请重新安装包含原生组件的完整应用";
const std::string kFfprobeMissing = "当前安装缺少FFprobe（ffprobe），请重新安装包含原生组件的完整应用";
const std::string kLiveReason = "Live Photo 写入组件依赖 macOS 原生组件，当前平台不支持";

// Talks to one running core in lock step: each call writes one request line and reads one reply
// line. Reply ids are not compared with the request's, so calls must not overlap.
struct Service {
  CoreSession core;
  int next_id = 0;
  Service(const fs::path& data, EnvChanges env = {}) : core(data, std::move(env)) {}

  // The reply's result, or {"error": message}.
  Json call(const std::string& method, const Json& args = Json::array()) {
    // dump() without an indent escapes line breaks inside strings, so a request stays on the
    // single line the protocol needs.
    core.send_line(Json{{"id", ++next_id}, {"method", method}, {"args", args}}.dump());
    const Json reply = Json::parse(core.read_line());
    if (reply.contains("error")) return Json{{"error", reply["error"]}};
    return reply["result"];
  }
  // Returns a copy, so the result stays valid when the list passed in was a temporary. An id that
  // is not listed gives null.
  Json entry(const Json& list, const std::string& id) {
    for (const Json& e : list)
      if (e["id"] == id) return e;
    return nullptr;
  }
};

// An error may arrive as an object with a "message" or as plain text; both are reduced to the
// text. Other shapes give an empty string, which then fails the comparison with an expected
// message.
std::string error_message(const Json& reply) {
  const Json& error = reply["error"];
  return error.is_object() ? error.value("message", "") : error.is_string() ? error.get<std::string>() : "";
}

TEST(ToolboxListTest, WithDebiansFfmpeg) {
  TempDir dir;
  Service service(dir.path());
  const Json list = service.call("toolboxList");
  ASSERT_TRUE(list.is_array()) << list;
  // Stops the test before the loop below indexes entries that might not exist.
  ASSERT_EQ(list.size(), 18u);
  for (size_t i = 0; i < 18; ++i) EXPECT_EQ(list[i]["id"], kIds[i]);

  // Tools missing from this map are expected to be available with an empty reason, so the map's
  // six entries leave twelve usable tools out of eighteen.
  const std::map<std::string, std::string> unavailable = {
      {"ocr", kOcrHelperMissing},
      {"upscale", "请先选择本机 Real-ESRGAN（需要兼容的 Vulkan 设备）"},
      {"cutout", kVisionHelperMissing},
      {"erase", kVisionHelperMissing},
      {"caption", "请先在语音搜索中转写音视频，再导出本机 SRT 字幕"},
      {"live", kLiveReason},
  };
  for (const Json& entry : list) {
    const std::string id = entry["id"];
    const auto reason = unavailable.find(id);
    EXPECT_EQ(entry["available"], reason == unavailable.end()) << id;
    EXPECT_EQ(entry["reason"], reason == unavailable.end() ? "" : reason->second) << id;
    // "required" mirrors "reason". "enabled" equals "available" here only because no tool has been
    // switched off yet; the toggle test below separates the two.
    EXPECT_EQ(entry["required"], entry["reason"]) << id;
    EXPECT_EQ(entry["enabled"], entry["available"]) << id;
    EXPECT_EQ(entry["userEnabled"], true) << id;
    EXPECT_EQ(entry["configureAvailable"], false) << id;
  }
  const Json caption = service.entry(list, "caption");
  EXPECT_EQ(caption["kinds"], Json::array({"video", "audio"}));
  EXPECT_EQ(caption["requirements"].size(), 1u);  // no ffmpeg or ffprobe asked
  // Pins one entry completely, so a field that is added, renamed or dropped fails here. JSON
  // objects compare by content, so the order of the keys does not matter.
  EXPECT_EQ(
      service.entry(list, "compress"),
      Json::parse(
          R"({"available":true,"configureAvailable":false,"description":"PNG 无损优化，JPEG 和 WebP 支持质量调节。",)"
          R"("enabled":true,"group":"图片","id":"compress","kinds":["image"],"name":"图片压缩","options":{},)"
          R"("reason":"","required":"","requirements":[)"
          R"({"available":true,"id":"ffmpeg","label":"FFmpeg","reason":""},)"
          R"({"available":true,"id":"ffprobe","label":"FFprobe","reason":""}],)"
          R"("setup":null,"userEnabled":true})"));
  const Json cutout = service.entry(list, "cutout");
  EXPECT_EQ(cutout["setup"]["ready"], false);
  EXPECT_EQ(service.entry(list, "upscale")["setup"], nullptr);
  EXPECT_EQ(service.entry(list, "privacy")["options"]["scope"].size(), 2u);

  // The host's own picker makes every tool configurable.
  for (const Json& entry : service.call("toolboxList", Json::array({{{"nativePicker", true}}})))
    EXPECT_EQ(entry["configureAvailable"], true) << entry["id"];
  // Only the boolean true announces a picker; the text "yes" counts as none.
  for (const Json& entry : service.call("toolboxList", Json::array({{{"nativePicker", "yes"}}})))
    EXPECT_EQ(entry["configureAvailable"], false) << entry["id"];
  EXPECT_EQ(service.core.finish().exit_code, 0);
}

TEST(ToolboxListTest, WithoutFfmpeg) {
  TempDir dir;
  fs::create_directories(dir / "empty-path");
  // PATH points at an existing but empty folder, which hides the machine's own ffmpeg from the
  // service, and nothing is placed under the data folder either.
  Service service(dir.path(), {{"PATH", (dir / "empty-path").string()}});
  const Json list = service.call("toolboxList");
  ASSERT_EQ(list.size(), 18u) << list;
  for (const Json& entry : list) {
    EXPECT_EQ(entry["available"], false) << entry["id"];
    const std::string reason = entry["reason"];
    // caption does not ask for ffmpeg or ffprobe, so it keeps its usual reason instead of the two
    // missing-program texts.
    if (entry["id"] == "caption") {
      EXPECT_EQ(reason, "请先在语音搜索中转写音视频，再导出本机 SRT 字幕");
      continue;
    }
    // Only the beginning is compared, because a tool with further unmet needs appends its own
    // reasons after these two.
    EXPECT_TRUE(reason.starts_with(kFfmpegMissing + "；" + kFfprobeMissing)) << reason;
  }
  // A convert option without ffmpeg carries the encoder's reason.
  const Json formats = service.entry(list, "convert")["options"]["format"];
  EXPECT_EQ(formats[0], Json::parse(R"({"available":false,"label":"PNG","value":"png",)"
                                    R"("reason":"当前 FFmpeg 缺少 png 编码器，请安装包含该编码器的版本"})"));
  EXPECT_EQ(service.core.finish().exit_code, 0);
}

TEST(ToolboxListTest, TogglesAndNames) {
  TempDir dir;
  Service service(dir.path());
  struct Case {
    std::string method;
    Json args;
    Json result;        // when no error
    std::string error;  // else
  };
  // The cases share one service and run in order. The first rows leave compress switched off,
  // which the later toolboxRun row for it needs to get "工具已关闭". An unavailable tool can be
  // switched off but not on, as the two live rows show. Names are case-sensitive: "ToolboxList"
  // misses the toolbox prefix and gets the general refusal, while "toolboxFormat" has the prefix
  // and gets the toolbox's own.
  const Case cases[] = {
      {"toolboxToggle", Json::array({"compress"}), true, ""},
      {"toolboxToggle", Json::array({"compress", false}), true, ""},  // still one row
      {"toolboxToggle", Json::array({"live", true}), nullptr, kLiveReason},
      {"toolboxToggle", Json::array({"live", false}), true, ""},
      {"toolboxToggle", Json::array({"Compress", false}), nullptr, "未知工具"},
      {"toolboxToggle", Json::array({5, true}), nullptr, "未知工具"},
      {"toolboxRun", Json::array({"nope", Json::array({1}), Json::object()}), nullptr, "未知工具"},
      {"toolboxRun", Json::array({"compress", Json::array({1}), Json::object()}), nullptr, "工具已关闭"},
      {"toolboxRun", Json::array({"ocr", Json::array({1}), Json::object()}), nullptr, kOcrHelperMissing},
      {"toolbox", Json::array(), nullptr, "未知工具中心操作 toolbox"},
      {"toolboxFormat", Json::array(), nullptr, "未知工具中心操作 toolboxFormat"},
      {"toolboxModelImport", Json::array(), nullptr,
       "LaMa 模型导入需要 macOS Core ML 和 toolbox-lama 组件，当前平台不可用"},
      {"toolboxPlugin", Json::array(), nullptr, "未知插件操作"},
      {"toolboxPluginNope", Json::array(), nullptr, "未知插件操作"},
      {"toolbo", Json::array(), nullptr, "当前原生版本未提供该操作：toolbo"},
      {"ToolboxList", Json::array(), nullptr, "当前原生版本未提供该操作：ToolboxList"},
  };
  for (const Case& c : cases) {
    const Json reply = service.call(c.method, c.args);
    if (c.error.empty()) {
      EXPECT_EQ(reply, c.result) << c.method << c.args;
    } else {
      EXPECT_EQ(error_message(reply), c.error) << c.method << c.args << reply;
    }
  }
  const Json off = service.entry(service.call("toolboxList"), "compress");
  // The user's switch and the tool's availability are kept apart: compress remains available, but
  // "enabled" needs both and turns false.
  EXPECT_EQ(off["userEnabled"], false);
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["available"], true);
  EXPECT_EQ(service.entry(service.call("toolboxList"), "live")["userEnabled"], false);

  EXPECT_EQ(service.call("toolboxToggle", Json::array({"compress", true})), true);
  EXPECT_EQ(service.entry(service.call("toolboxList"), "compress")["enabled"], true);
  EXPECT_EQ(service.core.finish().exit_code, 0);
  // The database is opened after the service has ended, and read-only, so the counts show what the
  // service left on disk.
  auto db = open_database((dir / "library.db").string(), SQLITE_OPEN_READONLY, 1000);
  ASSERT_TRUE(db) << db.error().joined();
  auto rows = query_count(*db, "SELECT count(*) FROM tool_disabled WHERE id='live'");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 1);
  // Switching compress on again removed its row, so the table holds only tools that are off, and
  // live is the one left.
  EXPECT_EQ(query_count(*db, "SELECT count(*) FROM tool_disabled").value(), 1);
}

// Counts lines that equal the text exactly. A log that does not exist yet counts as zero, since
// the first probe may not have run.
size_t count_lines(const fs::path& log, const std::string& what) {
  if (!fs::exists(log)) return 0;
  std::ifstream in(log);
  size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line == what;
  return count;
}

TEST(ToolboxListTest, StandInFfmpegIsProbedOncePerFile) {
  TempDir dir;
  const fs::path bin = dir / "resources" / "native" / "bin";
  fs::create_directories(bin);
  fs::create_directories(dir / "empty-path");
  fs::copy_file(TOVI_TEST_CHILD, bin / "ffmpeg");
  fs::copy_file(TOVI_TEST_CHILD, bin / "ffprobe");
  const fs::path log = dir / "probes.log";
  Service service(dir.path(), {{"PATH", (dir / "empty-path").string()}, {"TOVI_TEST_CHILD_LOG", log.string()}});

  const Json list = service.call("toolboxList");
  ASSERT_EQ(list.size(), 18u) << list;
  // One encoder probe and one muxer probe serve the whole list, although several tools and format
  // options depend on them.
  EXPECT_EQ(count_lines(log, "encoders"), 1u);
  EXPECT_EQ(count_lines(log, "muxers"), 1u);
  const Json formats = service.entry(list, "convert")["options"]["format"];
  ASSERT_EQ(formats.size(), 6u);
  // Keyed by value, so the checks below do not depend on the order in which formats are offered.
  std::map<std::string, std::pair<bool, std::string>> offered;
  for (const Json& f : formats) offered[f["value"]] = {f["available"], f["reason"]};
  EXPECT_EQ(offered["png"], std::pair(true, std::string()));
  EXPECT_EQ(offered["jpg"], std::pair(true, std::string()));
  EXPECT_EQ(offered["webp"],
            std::pair(false, std::string("当前 FFmpeg 缺少 libwebp 编码器，请安装包含该编码器的版本")));
  EXPECT_EQ(offered["avif"], std::pair(false, std::string("当前 FFmpeg 缺少 AVIF 封装器")));
  EXPECT_EQ(offered["heic"], std::pair(false, std::string("当前安装缺少 CPU HEIC 编解码组件")));
  EXPECT_EQ(service.entry(list, "video")["available"], true);

  service.call("toolboxList");
  // The second list reuses the first one's answer, so the count stays at 1.
  EXPECT_EQ(count_lines(log, "encoders"), 1u);

  // Another file at the same path (another size): probed again.
  std::ofstream(bin / "ffmpeg", std::ios::app | std::ios::binary) << std::string(4096, '\0');
  // The unnamed stream above closes at the end of its statement, so the added bytes are on disk
  // before this call. Bytes after the end of the program do not stop it from running, which the
  // check on video confirms; only the changed size makes the earlier answer stale.
  const Json again = service.call("toolboxList");
  EXPECT_EQ(count_lines(log, "encoders"), 2u);
  EXPECT_EQ(service.entry(again, "video")["available"], true);
  EXPECT_EQ(service.core.finish().exit_code, 0);
}

}  // namespace
}  // namespace tovi::test
