// Requirement records, option checks and format needs, against a stand-in
// ffmpeg whose encoder and muxer lists are known (no libwebp, no avif muxer).
#include "core/toolbox/toolbox_capabilities.h"

#include <gtest/gtest.h>

#include "core/toolbox/toolbox_process.h"
#include "shared/platform_texts.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// An installation whose native/bin holds the stand-in ffmpeg and ffprobe,
// with PATH pointing at a folder the test fills.
struct Installation {
  // Members are built in declaration order, and that order matters: state and path_value both need
  // dir, and path takes a pointer into path_value. Destruction runs backwards, so the PATH
  // override goes before the folder it names.
  TempDir dir;
  AppState state{dir.path(), dir / "resources", {}};
  std::string path_value = (dir / "path").string();
  ScopedEnv path{"PATH", path_value.c_str()};
  Installation() {
    const fs::path bin = dir / "resources" / "native" / "bin";
    fs::create_directories(bin);
    fs::create_directories(dir / "path");
    fs::copy_file(TOVI_TEST_CHILD, bin / "ffmpeg");
    fs::copy_file(TOVI_TEST_CHILD, bin / "ffprobe");
  }
  void put_on_path(const std::string& name) { fs::copy_file(TOVI_TEST_CHILD, dir / "path" / name); }
};

TEST(RequirementTest, RecordsAndSummaries) {
  EXPECT_EQ(requirement_summary(Json::array()), Json::parse(R"({"available":true,"reason":"","requirements":[]})"));
  // The reason given for an available record is dropped, so callers may pass the failure text
  // without checking the state first.
  EXPECT_EQ(requirement_record("x", "X", true, "ignored")["reason"], "");
  // Only the first and last records contribute to the joined reason: "b" is available, and "c" has
  // a number where text belongs. The result is therefore "甲；丁", in list order, while the list
  // itself is passed through unchanged, "c" included.
  const Json list =
      Json::array({requirement_record("a", "A", false, "甲"), requirement_record("b", "B", true, "乙"),
                   Json{{"id", "c"}, {"available", false}, {"reason", 5}}, requirement_record("d", "D", false, "丁")});
  const Json summary = requirement_summary(list);
  EXPECT_EQ(summary["available"], false);
  EXPECT_EQ(summary["reason"], "甲；丁");
  EXPECT_EQ(summary["requirements"], list);

  EXPECT_TRUE(require_available(requirement_summary(Json::array())));
  // The general message stands in only for a reason that is not text, here null; an empty string
  // is kept as it is. The third row also shows that "available" must be the boolean true, since
  // "yes" is refused.
  const std::pair<Json, std::string> refusals[] = {
      {summary, "甲；丁"},
      {Json{{"available", false}, {"reason", nullptr}}, "当前组件不可用"},
      {Json{{"available", "yes"}, {"reason", ""}}, ""},
  };
  for (const auto& [given, message] : refusals) {
    auto refused = require_available(given);
    ASSERT_FALSE(refused) << given;
    EXPECT_EQ(refused.error().message, message) << given;
  }
}

TEST(CheckToolOptionTest, ChosenValuesAgainstTheStandInFfmpeg) {
  Installation install;
  struct Case {
    const char* tool;
    Json options;
    const char* last_id;  // the record added for the option, or null when the tool has none
    bool available;
    std::string reason;
  };
  // A missing option, or one of the wrong type such as the number 5, falls back to the tool's
  // default: png for convert, centre for crop. An unknown text value does not fall back; it is
  // refused under the id "option:format", without the value. compress has no checked option, so
  // even "bmp" passes there.
  const Case cases[] = {
      {"convert", Json::object(), "option:format:png", true, ""},
      {"convert", Json{{"format", 5}}, "option:format:png", true, ""},
      {"convert", Json{{"format", "webp"}}, "option:format:webp", false,
       "当前 FFmpeg 缺少 libwebp 编码器，请安装包含该编码器的版本"},
      {"convert", Json{{"format", "avif"}}, "option:format:avif", false, "当前 FFmpeg 缺少 AVIF 封装器"},
      {"convert", Json{{"format", "bmp"}}, "option:format", false, "未知的工具选项"},
      {"audio", Json{{"audio", "wav"}}, "option:audio:wav", true, ""},
      {"crop", nullptr, "option:focus:centre", true, ""},
      {"crop", Json{{"focus", "subject"}}, "option:focus:subject", false, kVisionHelperMissing},
      {"privacy", Json{{"scope", "gps"}}, "option:scope:gps", true, ""},
      {"compress", Json{{"format", "bmp"}}, nullptr, true, ""},
  };
  for (const Case& c : cases) {
    const Json summary = check_tool_option(install.state, c.tool, c.options);
    // The option's record is appended after the ffmpeg and ffprobe ones, so the last element is
    // the one to inspect.
    const Json& last = summary["requirements"].back();
    if (!c.last_id) {
      EXPECT_EQ(summary["requirements"].size(), 2u) << c.tool;  // ffmpeg and ffprobe only
      EXPECT_EQ(summary["available"], true) << c.tool;
      continue;
    }
    EXPECT_EQ(last["id"], c.last_id) << c.tool << c.options;
    EXPECT_EQ(last["label"], "所选工具选项");
    EXPECT_EQ(last["available"], c.available) << c.tool << c.options;
    EXPECT_EQ(last["reason"], c.reason) << c.tool << c.options;
    EXPECT_EQ(summary["available"], c.available) << c.tool << c.options;
  }
}

TEST(FormatRequirementsTest, EachFormatsNeeds) {
  Installation install;
  struct Case {
    const char* format;
    bool picker;
    std::vector<std::string> ids;
    std::string reason;
  };
  const std::string picker = kFilePickerMissing;
  // Reasons are joined in the order of the ids, so swf without a picker gives the picker's text
  // first and Ruffle's second. The picker is required of each format here, including "pdf", which
  // is reported as unknown only through its second record.
  const Case cases[] = {
      {"epub", true, {"filePicker"}, ""},
      {"epub", false, {"filePicker"}, picker},
      {"movie", true, {"filePicker", "ffmpeg", "encoder:png"}, ""},
      {"eps", true, {"filePicker", "ghostscript"}, "请安装 Ghostscript，并将 gs 加入 PATH"},
      {"jxl",
       true,
       {"filePicker", "jxlInfo", "jxlDecoder"},
       "JPEG XL 预览需要 jxlinfo 以在解码前检查画面与动画大小，请安装完整JPEG XL组件；"
       "请安装 JPEG XL 的 djxl 原生解码器并加入 PATH；当前系统未提供 JXL 解码"},
      {"swf", false, {"filePicker", "ruffle"}, picker + "；请安装当前平台的 Ruffle 桌面版，并将原生程序加入 PATH"},
      {"live", true, {"filePicker", "livePreviewBackend"}, ""},
      {"office", true, {"filePicker", "defaultApplication"}, ""},
      {"pdf", true, {"filePicker", "knownFormat"}, "未知的格式扩展"},
  };
  for (const Case& c : cases) {
    const Json summary = format_requirements(install.state, c.format, c.picker);
    std::vector<std::string> ids;
    for (const Json& r : summary["requirements"]) ids.push_back(r["id"]);
    EXPECT_EQ(ids, c.ids) << c.format;
    if (c.format == std::string("office")) continue;  // depends on the machine's associations
    EXPECT_EQ(summary["reason"], c.reason) << c.format;
  }
  // Index 1 is the first record after the picker. For movie it is still the ffmpeg requirement,
  // but under a label of its own.
  EXPECT_EQ(format_requirements(install.state, "movie", true)["requirements"][1]["label"], "FFmpeg 视频缩略图组件");
  EXPECT_EQ(format_requirements(install.state, "office", true)["requirements"][1]["label"], "系统默认应用");

  // A Ghostscript on PATH that answers --version is found.
  install.put_on_path("gs");
  // The eps case above found no Ghostscript with this same state, so this also proves that a
  // failed search is not remembered.
  EXPECT_EQ(find_ghostscript(install.state), install.dir / "path" / "gs");
  EXPECT_EQ(format_requirements(install.state, "eps", true)["available"], true);
}

TEST(ToolStatusTest, SummaryWithSetup) {
  Installation install;
  // The upscaler's setup reads the library's settings.
  install.state = test::open_test_library(install.dir.path());
  // The PATH folder is empty here, so compress can be available only if the reopened state still
  // finds the installed copies.
  const Json compress = tool_status(install.state, "compress");
  EXPECT_EQ(compress["available"], true);
  EXPECT_EQ(compress["setup"], nullptr);
  const Json upscale = tool_status(install.state, "upscale");
  EXPECT_EQ(upscale["available"], false);
  EXPECT_EQ(upscale["setup"], nullptr);
  EXPECT_EQ(upscale["reason"], "请先选择本机 Real-ESRGAN（需要兼容的 Vulkan 设备）");
  // Unlike upscale, which is unavailable with a null setup, cutout reports a setup object whose
  // "ready" is false.
  const Json cutout = tool_status(install.state, "cutout");
  EXPECT_EQ(cutout["setup"]["ready"], false);
  EXPECT_EQ(cutout["reason"], kVisionHelperMissing);
  // An id outside the catalogue needs ffmpeg and ffprobe alone.
  EXPECT_EQ(tool_status(install.state, "nope")["requirements"].size(), 2u);
}

}  // namespace
}  // namespace tovi
