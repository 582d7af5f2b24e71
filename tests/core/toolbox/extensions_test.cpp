// Toolbox extensions through a real tovi-core: manifests checked and
// installed from files, the listing with each contribution's needs, the
// switch, and runs of tool, panel, window and format contributions. Format
// runs open files through a temporary desktop association whose handler
// notes what it was given.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/core/toolbox/desktop_handler.h"
#include "tests/core/toolbox/tool_library.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

// Drives a running tovi-core through its toolboxPlugin calls: a manifest is written to a file and
// installed by its path, after which the listing, the tool_plugins table and the replies to runs
// show what was kept. The helper call gives the whole reply, holding a result or an error, while
// result and error give just that part. What the host can do is passed with a request as flags
// such as nativeInspector and nativePicker. Tests end by finishing the core and expecting exit
// code 0.
constexpr const char* kPickerMissing = "当前安装缺少文件选择组件，请通过新版原生宿主选择文件，或安装 toolbox-dialog";

// The default id is shared by the tests, so a second install with it updates the first extension
// instead of adding another.
Json manifest(const Json& contributes, const std::string& id = "demo.ext", const std::string& name = "演示") {
  return Json{
      {"format", "tovidesign-extension"}, {"version", 1}, {"id", id}, {"name", name}, {"contributes", contributes}};
}
Json panel(const std::string& id, const Json& fields) {
  return Json{{"id", id}, {"title", "信息"}, {"kind", "panel"}, {"fields", fields}};
}
Json format(const Json& extensions) {
  return Json{{"id", "open"}, {"title", "打开"}, {"kind", "format"}, {"extensions", extensions}};
}
// Works on its own copy, so base and ok_panel stay usable for the next case. Passing nullptr
// stores a JSON null and does not remove the member.
Json with(Json value, const std::string& key, const Json& member) {
  value[key] = member;
  return value;
}

// Writes the manifest as a file and installs it; the whole reply.
Json install(LibraryService& lib, const fs::path& dir, const Json& value) {
  const fs::path file = dir / "manifest.json";
  write_file(file, value.dump());
  return lib.call("toolboxPluginImport", Json::array({file.string()}));
}

TEST(Extensions, ManifestsAreCheckedFieldByField) {
  TempDir dir;
  LibraryService lib(dir / "data");
  const Json ok_panel = panel("info", Json::array({"name", "prompt", "duration"}));
  const Json base = manifest(Json::array({ok_panel}));
  struct Case {
    Json manifest;
    std::string error;  // empty: installed
  };
  // The rows pin the edges of the rules. The version must be an integer, so 1.0 is refused
  // although it equals 1. An id may have 96 characters but not 97. A name of blanks is refused,
  // while a title of one blank passes and an empty one does not. Suffixes may be upper case but
  // carry no dot. The program types here are refused in mixed case too, and one of them spoils the
  // list even after jpg.
  const Case cases[] = {
      {base, ""},
      {with(base, "format", "ToviDesign-extension"), "请选择 ToviDesign 原生扩展 v1 清单"},
      {with(base, "version", 1.0), "请选择 ToviDesign 原生扩展 v1 清单"},
      {with(base, "version", "1"), "请选择 ToviDesign 原生扩展 v1 清单"},
      {with(base, "version", 2), "请选择 ToviDesign 原生扩展 v1 清单"},
      {with(base, "id", std::string(96, 'a')), ""},
      {with(base, "id", std::string(97, 'a')), "插件 ID 或名称无效"},
      {with(base, "id", "a b"), "插件 ID 或名称无效"},
      {with(base, "id", "a/b"), "插件 ID 或名称无效"},
      {with(base, "name", "   "), "插件 ID 或名称无效"},
      {with(base, "contributes", "x"), "缺少 contributes 列表"},
      {with(base, "contributes", Json::array()), "插件需声明 1–32 个功能"},
      {with(base, "contributes", Json::array({ok_panel, ok_panel})), "插件功能 ID 无效或重复"},
      {manifest(Json::array({with(ok_panel, "title", " ")})), ""},
      {manifest(Json::array({with(ok_panel, "title", "")})), "功能缺少名称"},
      {manifest(Json::array({with(ok_panel, "title", std::string(101, 't'))})), "功能缺少名称"},
      {manifest(Json::array({with(ok_panel, "kind", "Tool")})), "未知的扩展类型"},
      {manifest(Json::array({with(ok_panel, "kind", 5)})), "未知的扩展类型"},
      {manifest(Json::array({Json{{"id", "t"}, {"title", "t"}, {"kind", "tool"}, {"tool", "nope"}}})), "未知内置工具"},
      {manifest(Json::array(
           {Json{{"id", "t"}, {"title", "t"}, {"kind", "tool"}, {"tool", "ocr"}, {"options", Json::array()}}})),
       "工具参数无效"},
      {manifest(Json::array({panel("p", Json::array({"path"}))})), "含有不支持的检查字段"},
      {manifest(Json::array({panel("p", Json(std::vector<Json>(14, "name")))})), "含有不支持的检查字段"},
      {manifest(Json::array({with(panel("p", nullptr), "fields", nullptr)})), "缺少检查字段"},
      {manifest(Json::array({format(Json::array({"jpg", "PNG", "mp3"}))})), ""},
      {manifest(Json::array({format(Json::array({".jpg"}))})), "后缀无效"},
      {manifest(Json::array({format(Json::array({"tar.gz"}))})), "后缀无效"},
      {manifest(Json::array({format(Json::array({"abcdefghijkl"}))})), "后缀无效"},
      {manifest(Json::array({format(Json::array())})), "后缀无效"},
      {manifest(Json::array({format(Json(std::vector<Json>(21, "jpg")))})), "后缀无效"},
      {manifest(Json::array({with(format(nullptr), "extensions", nullptr)})), "缺少后缀列表"},
      // Files of these types start programs when opened.
      {manifest(Json::array({format(Json::array({"sh"}))})), "后缀无效"},
      {manifest(Json::array({format(Json::array({"jpg", "Desktop"}))})), "后缀无效"},
      {manifest(Json::array({format(Json::array({"AppImage"}))})), "后缀无效"},
      {manifest(Json::array({format(Json::array({"py"}))})), "后缀无效"},
  };
  for (const Case& c : cases) {
    const Json reply = install(lib, dir.path(), c.manifest);
    if (c.error.empty()) {
      // A successful install returns the manifest unchanged. If the reply holds an error instead,
      // value falls back to null and the mismatch prints the reply.
      EXPECT_EQ(reply.value("result", Json()), c.manifest) << reply;
    } else {
      EXPECT_EQ(reply.value("error", ""), c.error) << c.manifest;
    }
  }
  // Four cases install, but three of them share the id demo.ext and so one row; the other row is
  // the id of 96 letters. Refused manifests leave no row.
  EXPECT_EQ(lib.count("SELECT count(*) FROM tool_plugins"), 2);
  // null stands for a picker the user closed and is not an error. The object on the next line is
  // no path, so the core would need a picker of its own and reports that it is missing.
  EXPECT_EQ(lib.result("toolboxPluginImport", Json::array({nullptr})), nullptr);
  EXPECT_EQ(lib.error("toolboxPluginImport", Json::array({base})), kPickerMissing);
  // Spaces after the value are valid JSON, so the size alone decides: 262,145 bytes is one over
  // 256 KiB and is refused, while 262,144 below installs.
  write_file(dir / "big.json", base.dump() + std::string(262145 - base.dump().size(), ' '));
  EXPECT_EQ(lib.error("toolboxPluginImport", Json::array({(dir / "big.json").string()})), "清单文件过大");
  write_file(dir / "big.json", base.dump() + std::string(262144 - base.dump().size(), ' '));
  EXPECT_EQ(lib.result("toolboxPluginImport", Json::array({(dir / "big.json").string()})), base);
  EXPECT_EQ(lib.core.finish().exit_code, 0);
}

TEST(Extensions, ReinstallKeepsTheSwitchAndTheListingShowsEachContribution) {
  TempDir dir;
  LibraryService lib(dir / "data");
  const Json window{{"id", "win"}, {"title", "窗口"}, {"kind", "window"}, {"fields", Json::array({"name"})}};
  const Json first = manifest(Json::array({window}), "demo.ext", "  演示  ");
  ASSERT_TRUE(install(lib, dir.path(), first).contains("result"));
  // The window is the sole contribution and needs nativeInspector from the host, so switching on
  // without that flag is refused. Switching off needs no flag and succeeds even for an id that is
  // not installed, while switching such an id on is an error.
  EXPECT_EQ(lib.error("toolboxPluginToggle", Json::array({"demo.ext", true})),
            "此扩展缺少当前平台所需组件，暂时无法启用");
  EXPECT_EQ(lib.result("toolboxPluginToggle", Json::array({"demo.ext", true, {{"nativeInspector", true}}})), true);
  EXPECT_EQ(lib.result("toolboxPluginToggle", Json::array({"demo.ext", false})), true);
  EXPECT_EQ(lib.result("toolboxPluginToggle", Json::array({"unknown", false})), true);
  EXPECT_NE(lib.error("toolboxPluginToggle", Json::array({"unknown", true})), "");

  // The same id again: newer name and manifest, older switch.
  const Json second = manifest(Json::array({window, panel("info", Json::array({"size"}))}), "demo.ext", "新名");
  ASSERT_TRUE(install(lib, dir.path(), second).contains("result"));
  const std::vector<Json> stored{Json{{"name", "新名"}, {"enabled", 0}}};
  EXPECT_EQ(lib.rows("SELECT name,enabled FROM tool_plugins"), stored);

  // No host flags are passed here, so the window is unavailable and the panel is not affected. One
  // usable contribution makes the whole extension available and leaves its reason empty; enabled
  // stays false because the user's switch is off.
  const Json listing = lib.result("toolboxPlugins", Json::array());
  ASSERT_EQ(listing.size(), 1u);
  const Json& entry = listing[0];
  EXPECT_EQ(entry["userEnabled"], false);
  EXPECT_EQ(entry["available"], true);  // the panel always is
  EXPECT_EQ(entry["enabled"], false);
  EXPECT_EQ(entry["reason"], "");
  EXPECT_EQ(entry["contributes"][0]["available"], false);
  EXPECT_EQ(entry["contributes"][0]["reason"], "当前宿主未提供独立检查窗口，请安装完整新版桌面应用");
  EXPECT_EQ(entry["contributes"][1]["available"], true);
  EXPECT_EQ(entry["contributes"][1]["requirements"], Json::array());

  // rfind with position 0 tests for a prefix and leaves the rest of the message open. No asset was
  // added in this test, so the switch is tested before asset 1 is missed.
  EXPECT_EQ(lib.error("toolboxPluginRun", Json::array({"demo.ext", "info", Json::array({1})})).rfind("插件未启用", 0),
            0u);
  EXPECT_EQ(lib.result("toolboxPluginRemove", Json::array({"demo.ext"})), true);
  EXPECT_EQ(lib.result("toolboxPluginRemove", Json::array({"demo.ext"})), true);
  EXPECT_EQ(lib.result("toolboxPlugins", Json::array()), Json::array());
  EXPECT_EQ(lib.error("toolboxPluginNope", Json::array()), "未知插件操作");
  EXPECT_EQ(lib.core.finish().exit_code, 0);
}

TEST(Extensions, PanelsAndWindowsShowTheChosenFields) {
  TempDir dir;
  ToolLibrary t(dir.path());
  ASSERT_TRUE(make_png(dir / "media" / "one.png"));
  ASSERT_TRUE(make_png(dir / "media" / "two.png", "blue"));
  const int64_t one = t.add(dir / "media" / "one.png");
  const int64_t two = t.add(dir / "media" / "two.png");
  t.lib->exec("UPDATE assets SET prompt=? WHERE id=?", {std::string(5000, 'p'), one});
  const Json contributes = Json::array(
      {panel("info", Json::array({"name", "width"})),
       Json{{"id", "win"}, {"title", "检查"}, {"kind", "window"}, {"fields", Json::array({"name", "prompt"})}},
       Json{{"id", "wide"},
            {"title", "全部"},
            {"kind", "panel"},
            {"fields", Json::array({"ext", "fps", "name", "kind", "note", "size", "width", "codec", "model", "color",
                                    "height", "prompt", "duration"})}},
       Json{{"id", "small"}, {"title", "缩放"}, {"kind", "tool"}, {"tool", "resize"}, {"options", {{"size", 10}}}}});
  // Nothing switches the extension on after this, yet its contributions run: a first install
  // starts enabled.
  ASSERT_TRUE(install(*t.lib, dir.path(), manifest(contributes)).contains("result"));
  const auto run = [&](const Json& args) { return t.lib->call("toolboxPluginRun", args); };

  EXPECT_EQ(run(Json::array({"demo.ext", "info", Json::array({one})}))["result"],
            (Json{{"rows", Json::array({{{"name", "one.png"}, {"width", 64}}})}}));
  // The fourth argument is the place for a chosen file, filled with null here so that the host
  // flags land in the fifth.
  const Json shown =
      run(Json::array({"demo.ext", "win", Json::array({one, two}), nullptr, {{"nativeInspector", true}}}));
  ASSERT_TRUE(shown.contains("result")) << shown;
  EXPECT_EQ(shown["result"]["title"], "检查");
  EXPECT_EQ(shown["result"]["truncated"], true);
  const Json& rows = shown["result"]["rows"];
  // Two assets with two fields each give four rows, labelled with the asset's position from 1. The
  // 5,000-letter prompt is cut to 4,095 letters plus an ellipsis, 4,096 characters in all, and
  // truncated reports the cut.
  ASSERT_EQ(rows.size(), 4u) << rows;
  EXPECT_EQ(rows[0], (Json{{"label", "1 · name"}, {"value", "one.png"}}));
  EXPECT_EQ(rows[1]["value"], std::string(4095, 'p') + "…");
  EXPECT_EQ(rows[3]["label"], "2 · prompt");
  EXPECT_EQ(run(Json::array({"demo.ext", "win", Json::array({one})}))["error"],
            "当前宿主未提供独立检查窗口，请安装完整新版桌面应用");
  EXPECT_EQ(run(Json::array({"demo.ext", "nope", Json::array({one})}))["error"], "插件功能不存在");

  // 13 fields over 19 assets is 247 values; over 20 it is 260.
  ASSERT_TRUE(make_png(dir / "m0.png", "green", "8x8"));
  Json files = Json::array();
  for (int i = 0; i < 20; ++i) {
    const fs::path file = dir / "many" / ("m" + std::to_string(i) + ".png");
    fs::create_directories(file.parent_path());
    fs::copy_file(dir / "m0.png", file);
    files.push_back(file.string());
  }
  Json many = t.lib->result("addPaths", Json::array({files, Json::object()}));
  ASSERT_EQ(many.size(), 20u) << many;
  EXPECT_EQ(run(Json::array({"demo.ext", "wide", many}))["error"], "检查预览最多256个字段，请缩小选区");
  many.erase(many.end() - 1);
  EXPECT_EQ(run(Json::array({"demo.ext", "wide", many}))["result"]["rows"].size(), 19u);

  const Json resized = run(Json::array({"demo.ext", "small", Json::array({one})}));
  ASSERT_TRUE(resized.contains("result")) << resized;
  EXPECT_EQ(resized["result"]["created"].size(), 1u);
  EXPECT_EQ(t.lib->core.finish().exit_code, 0);
}

TEST(Extensions, FormatRunsOpenDataFilesWithTheDefaultApplicationOnly) {
  TempDir dir;
  // Made before the service because its environment has to be in place when the core starts.
  DesktopHandler desktop(dir / "desktop", {"text/plain"});
  LibraryService lib(dir / "data", desktop.env());
  ASSERT_TRUE(install(lib, dir.path(), manifest(Json::array({format(Json::array({"txt"}))}))).contains("result"));
  const Json listed = lib.result("toolboxPlugins", Json::array({{{"nativePicker", true}}}))[0]["contributes"][0];
  EXPECT_EQ(listed["available"], true) << listed;
  EXPECT_EQ(listed["mode"], "external-open");
  EXPECT_EQ(listed["description"], "使用系统默认应用打开文件；不提供系统快速查看渲染");
  EXPECT_EQ(listed["requirements"][1]["label"], "系统默认应用");

  const fs::path note = dir / "notes.txt";
  write_file(note, "just text\n");
  // Tells a missing argument from a null one: a discarded value is not added at all, so the core
  // needs a picker and reports it missing, while null is added and means a cancelled choice.
  const auto run = [&](const Json& chosen) {
    Json args = Json::array({"demo.ext", "open", Json::array()});
    if (!chosen.is_discarded()) args.push_back(chosen);
    return lib.call("toolboxPluginRun", args);
  };
  EXPECT_EQ(run(Json(Json::value_t::discarded))["error"], kPickerMissing);
  const Json cancelled = run(nullptr);  // the user closed the host's picker
  EXPECT_TRUE(cancelled.contains("result") && cancelled["result"].is_null()) << cancelled;
  EXPECT_EQ(run(note.string())["result"], (Json{{"mode", "external-open"}, {"message", "已使用系统默认应用打开文件"}}));
  // The application runs on its own, so the test waits for its file. The handler writes to a
  // temporary name and then renames it, so once opened exists its content is complete.
  ASSERT_TRUE(eventually([&] { return fs::exists(desktop.opened); }, std::chrono::seconds(30)));
  EXPECT_EQ(read_file(desktop.opened), note.string());
  // Cleared so that the check at the end can tell whether one of the refused runs opened
  // something.
  fs::remove(desktop.opened);

  // Files that could start a program are never handed over.
  const fs::path marked = dir / "marked.txt";
  write_file(marked, "just text\n");
  // The three files have the allowed suffix and are caught by something else: this one by its
  // execute permission, the script by its opening #!, the launcher by its [Desktop Entry] text.
  fs::permissions(marked, fs::perms::owner_exec, fs::perm_options::add);
  const fs::path script = dir / "script.txt";
  write_file(script, "#!/bin/sh\ntouch /tmp/should-not-run\n");
  const fs::path launcher = dir / "launcher.txt";
  write_file(launcher, "[Desktop Entry]\nType=Application\nName=x\nExec=/bin/true\n");
  for (const fs::path& file : {marked, script, launcher})
    EXPECT_EQ(run(file.string())["error"], "所选文件是程序、脚本或启动器，扩展不会打开它") << file;
  // The same path is tried twice: a missing file is reported as missing before its suffix matters,
  // and once it exists, md is refused because the manifest lists just txt.
  EXPECT_EQ(run((dir / "other.md").string())["error"], "所选文件不存在");
  write_file(dir / "other.md", "# title\n");
  EXPECT_EQ(run((dir / "other.md").string())["error"], "所选文件格式不受支持");
  EXPECT_FALSE(fs::exists(desktop.opened));
  EXPECT_EQ(lib.core.finish().exit_code, 0);
}

}  // namespace
}  // namespace tovi::test
