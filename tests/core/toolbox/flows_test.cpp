// Saved flows through a real tovi-core: saving and its refusals, the
// listing, files written and read back, runs sent directly and as native
// jobs over images that addPaths adds, and the undo of the last run. The
// installation's ffmpeg is the recording stand-in, so a test can hold a
// tool step while it cancels the job or takes an undo.
#include <gtest/gtest.h>

#include <regex>

#include "tests/core/toolbox/tool_library.h"
#include "tests/support/library_service.h"

namespace tovi::test::flows_test {
namespace {

// Expected word for word both as an error and as the reason in the listing: when an import or
// export call carries no usable path argument, and when a flow with an export step has neither a
// native picker nor an export folder.
constexpr const char* kPickerMissing = "当前安装缺少文件选择组件，请通过新版原生宿主选择文件，或安装 toolbox-dialog";
// Also the reply when the stored record is empty, so this text alone does not prove that anything
// was taken back; the tests check the tables as well.
constexpr const char* kUndone = "已撤销整理，派生件从库中隐藏，磁盘上的导出文件保留。";

// Builds a step with exactly these two keys. Steps that carry more, such as "options" or "note",
// or that lack one of the two, are written out as Json literals in the tests.
Json step(const std::string& type, const Json& value) { return Json{{"type", type}, {"value", value}}; }
Json flow(const std::string& name, const Json& steps) { return Json{{"name", name}, {"steps", steps}}; }

// Counts copies of the text, not bytes: 100 copies of "名" are 100 characters but 300 bytes of
// UTF-8. The length cases below rely on this to show that the limits count characters.
std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Two images of the library and a folder to export into.
struct FlowLibrary {
  // The pictures are made before they are added, as add needs the files on disk. The sizes differ
  // (64x48 and 48x64), and the name slow.png is what the pausing tests pass in TOVI_TEST_PAUSE_ON,
  // so a is the asset whose tool step can be held.
  explicit FlowLibrary(const fs::path& root, EnvChanges env = {}) : t(root, std::move(env)) {
    EXPECT_TRUE(make_png(root / "media" / "slow.png", "red", "64x48"));
    EXPECT_TRUE(make_png(root / "media" / "plain.png", "blue", "48x64"));
    a = t.add(root / "media" / "slow.png");
    b = t.add(root / "media" / "plain.png");
    fs::create_directories(out);
  }

  // Each flow saved here gets the same name; the tests tell them apart by the returned id.
  std::string save(const Json& steps) {
    return lib().result("toolboxFlowSave", Json::array({flow("整理", steps)}))["id"];
  }
  LibraryService& lib() { return *t.lib; }
  // Takes the first column of each row, so the query should select a single integer column. It has
  // no bound parameters, which is why callers join ids into the SQL text.
  std::vector<int64_t> ids(const std::string& sql) {
    std::vector<int64_t> list;
    for (const Json& row : lib().rows(sql)) list.push_back(row.begin()->get<int64_t>());
    return list;
  }
  // Counts links between this asset and the tag name: 0 when the asset lacks the tag or no such
  // tag exists, 1 when it is set.
  int64_t tagged(int64_t asset, const std::string& tag) {
    return lib().count("SELECT count(*) FROM asset_tags x JOIN tags t ON t.id=x.tag_id WHERE x.asset_id=? AND t.name=?",
                       {asset, tag});
  }
  // Reads the flag from the flow listing. False does not mean that toolboxFlowUndo will fail: an
  // empty record gives false here, yet the undo still answers kUndone.
  bool undo_pending() { return lib().result("toolboxFlows", Json::array())["undo"] == true; }

  ToolLibrary t;
  // Initialised from t.root, so it must stay declared after t: members are initialised in
  // declaration order, whatever the constructor says.
  fs::path out = t.root / "out";
  int64_t a = 0;
  int64_t b = 0;
};

TEST(Flows, SavingChecksEachFieldAndStoresANewFlowEachTime) {
  TempDir dir;
  LibraryService lib(dir / "data");
  const Json one_tag = Json::array({step("tag", "精选")});
  struct Case {
    Json flow;
    std::string error;  // empty: saved
  };
  // The limits are tried from both sides: names of 100 and 101 characters, 20 and 21 steps,
  // ratings 5 and 6, project ids 1 and 0. Tool names are case-sensitive ("resize" passes, "Resize"
  // does not), and one bad step refuses the whole flow even when a good one precedes it.
  const Case cases[] = {
      {flow("  整理  ", one_tag), ""},
      {flow(repeat("名", 100), one_tag), ""},
      {flow(repeat("名", 101), one_tag), "请输入动作名称（最多 100 字）"},
      {flow(" \t　", one_tag), "请输入动作名称（最多 100 字）"},
      {Json{{"name", "x"}}, "缺少动作步骤"},
      {flow("x", "tag"), "缺少动作步骤"},
      {flow("x", Json::array()), "支持 1–20 个步骤"},
      {flow("x", Json(std::vector<Json>(21, step("export", nullptr)))), "支持 1–20 个步骤"},
      {flow("x", Json(std::vector<Json>(20, step("export", nullptr)))), ""},
      {flow("x", Json::array({step("tool", "resize")})), ""},
      {flow("x", Json::array({step("tool", "ocr")})), "不支持的动作步骤：\"tool\""},
      {flow("x", Json::array({step("tool", "Resize")})), "不支持的动作步骤：\"tool\""},
      {flow("x", Json::array({step("tag", repeat("签", 100))})), ""},
      {flow("x", Json::array({step("tag", "  ")})), "不支持的动作步骤：\"tag\""},
      {flow("x", Json::array({step("rating", 0), step("rating", 5)})), ""},
      {flow("x", Json::array({step("rating", 2.5)})), "不支持的动作步骤：\"rating\""},
      {flow("x", Json::array({step("rating", 6)})), "不支持的动作步骤：\"rating\""},
      {flow("x", Json::array({step("rating", "3")})), "不支持的动作步骤：\"rating\""},
      {flow("x", Json::array({step("project", 1)})), ""},
      {flow("x", Json::array({step("project", 0)})), "不支持的动作步骤：\"project\""},
      {flow("x", Json::array({step("tag", "a"), step("sort", 1)})), "不支持的动作步骤：\"sort\""},
      {flow("x", Json::array({Json{{"value", 1}}})), "不支持的动作步骤：null"},
      {flow("x", Json::array({Json{{"type", "export"}}})), ""},
  };
  // Counts the accepted flows and doubles as the expected last part of the next id. The first two
  // cases end in "-1" and "-2"; six refusals follow, and the 20-step flow must then end in "-3",
  // so a refusal uses up no number.
  int saved = 0;
  for (const Case& c : cases) {
    const Json reply = lib.call("toolboxFlowSave", Json::array({c.flow}));
    if (c.error.empty()) {
      ++saved;
      // Stops the test here because the next line indexes "result" on a const Json, which is
      // undefined when the key is absent.
      ASSERT_TRUE(reply.contains("result")) << c.flow << reply;
      const Json& record = reply["result"];
      // Steps come back as they were sent: the export step without a "value" key must not gain
      // one.
      EXPECT_EQ(record["steps"], c.flow["steps"]);
      EXPECT_TRUE(
          std::regex_match(record["id"].get<std::string>(), std::regex("[0-9]+-[0-9]+-" + std::to_string(saved))))
          << record["id"];
    } else {
      // A reply without an error reads as "" here, so a flow that was wrongly accepted fails the
      // comparison too.
      EXPECT_EQ(reply.value("error", ""), c.error) << c.flow;
    }
  }
  // Refused flows leave no row, and the accepted ones named "x" stay separate rows instead of
  // replacing each other.
  EXPECT_EQ(lib.count("SELECT count(*) FROM tool_flows"), saved);
  // The first case was sent as "  整理  ", so finding it under the bare name shows that the name is
  // trimmed before it is stored.
  EXPECT_EQ(lib.count("SELECT count(*) FROM tool_flows WHERE name='整理'"), 1);
  // The stored text is the record, compact with sorted keys.
  const auto stored = lib.rows("SELECT data FROM tool_flows WHERE name='整理'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(stored[0]["data"].get<std::string>(),
                       std::regex(R"(\{"id":"[0-9-]+","name":"整理","steps":\[\{"type":"tag","value":"精选"\}\]\})")))
      << stored[0];
}

TEST(Flows, ListingShowsRequirementsProjectsAndTheUndoFlag) {
  TempDir dir;
  LibraryService lib(dir / "data");
  const int64_t project = lib.result("createProject", Json::array({"海报"})).get<int64_t>();
  // The "b" flow is saved first, yet the listing puts "a" at index 0; the indexes below depend on
  // that order.
  lib.result("toolboxFlowSave", Json::array({flow("b 导出", Json::array({step("export", nullptr)}))}));
  lib.result("toolboxFlowSave", Json::array({flow("a 缩放", Json::array({step("tool", "resize")}))}));
  lib.result("toolboxToggle", Json::array({"resize", false}));

  Json listing = lib.result("toolboxFlows", Json::array());
  ASSERT_EQ(listing["list"].size(), 2u) << listing;
  EXPECT_EQ(listing["projects"], Json::array({{{"id", project}, {"name", "海报"}}}));
  EXPECT_EQ(listing["undo"], false);
  // Refers into listing, so it must not be used once listing is assigned again further down.
  const Json& resize = listing["list"][0];
  EXPECT_EQ(resize["name"], "a 缩放");
  EXPECT_EQ(resize["available"], false);
  EXPECT_NE(resize["reason"].get<std::string>().find("动作中的工具 resize 已关闭，请先在工具中心启用"),
            std::string::npos);
  EXPECT_EQ(listing["list"][1]["available"], false);
  EXPECT_EQ(listing["list"][1]["reason"], kPickerMissing);

  // The same flows, now with a caller that has its own file picker: the export flow becomes
  // available, while filePicker is still listed among its requirements.
  listing = lib.result("toolboxFlows", Json::array({{{"nativePicker", true}}}));
  EXPECT_EQ(listing["list"][1]["available"], true);
  EXPECT_EQ(listing["list"][1]["requirements"][0]["id"], "filePicker");

  const std::string id = listing["list"][0]["id"];
  EXPECT_EQ(lib.result("toolboxFlowRemove", Json::array({id})), nullptr);
  // Removing an id that does not exist is no error and answers null like a real removal, so the
  // count on the next line is what shows that just one flow went.
  EXPECT_EQ(lib.result("toolboxFlowRemove", Json::array({"no-such-flow"})), nullptr);
  EXPECT_EQ(lib.result("toolboxFlows", Json::array())["list"].size(), 1u);
  EXPECT_EQ(lib.error("toolboxFlowUndo", Json::array()), "没有可撤销的动作");
  // The missing flow is said as such, without the database's words.
  EXPECT_EQ(lib.error("toolboxFlowRun", Json::array({"no-such-flow", Json::array({1})})), "动作不存在");
  EXPECT_EQ(lib.error("toolboxFlowExport", Json::array({"no-such-flow", "/tmp/x.json"})), "动作不存在");
  EXPECT_EQ(lib.core.finish().exit_code, 0);
}

TEST(Flows, ExportWritesPrettySortedJsonThatImportsAsANewFlow) {
  TempDir dir;
  LibraryService lib(dir / "data");
  // The extra keys "options" and "note" must survive saving, export and import. They are given
  // here in an order other than the sorted one expected in the file.
  const Json steps = Json::array({Json{{"type", "tool"}, {"value", "resize"}, {"options", {{"size", 10}}}},
                                  Json{{"type", "tag"}, {"value", "精选"}, {"note", "kept"}}});
  const Json saved = lib.result("toolboxFlowSave", Json::array({flow("整理", steps)}));
  const std::string id = saved["id"];
  const fs::path first = dir / "first.json";
  EXPECT_EQ(lib.result("toolboxFlowExport", Json::array({id, first.string()})), true);
  // The comparison is byte for byte: two-space indents, keys sorted at each level, Chinese text
  // unescaped and no newline at the end.
  const std::string expected =
      "{\n  \"id\": \"" + id +
      "\",\n  \"name\": \"整理\",\n  \"steps\": [\n    {\n      \"options\": {\n"
      "        \"size\": 10\n      },\n      \"type\": \"tool\",\n      \"value\": \"resize\"\n"
      "    },\n    {\n      \"note\": \"kept\",\n      \"type\": \"tag\",\n"
      "      \"value\": \"精选\"\n    }\n  ]\n}";
  EXPECT_EQ(read_file(first), expected);

  // The file's own id is ignored: the import is a second flow.
  const Json imported = lib.result("toolboxFlowImport", Json::array({first.string()}));
  EXPECT_NE(imported["id"], id);
  EXPECT_EQ(imported["name"], "整理");
  EXPECT_EQ(imported["steps"], steps);
  const fs::path second = dir / "second.json";
  EXPECT_EQ(lib.result("toolboxFlowExport", Json::array({imported["id"], second.string()})), true);
  // The second export may differ from the first in its id alone, so the new id is swapped for the
  // old one before the whole text is compared. If the id were not in the file, find would return
  // npos and replace would throw.
  std::string again = read_file(second);
  again.replace(again.find(imported["id"].get<std::string>()), imported["id"].get<std::string>().size(), id);
  EXPECT_EQ(again, expected);

  // Capital letters in the extension pass; other files and sizes do not.
  const fs::path upper = dir / "FLOW.JSON";
  fs::copy_file(first, upper);
  EXPECT_EQ(lib.result("toolboxFlowImport", Json::array({upper.string()}))["name"], "整理");
  const fs::path text = dir / "flow.txt";
  fs::copy_file(first, text);
  EXPECT_EQ(lib.error("toolboxFlowImport", Json::array({text.string()})), "所选文件格式不受支持");
  // Trailing spaces are valid JSON whitespace, so padding changes the size and not the content.
  // 262143 bytes, one less than 256 KiB, must still import; the extra space below makes 262144 and
  // is refused.
  const std::string padded = expected + std::string(262143 - expected.size(), ' ');
  write_file(dir / "limit.json", padded);
  EXPECT_EQ(lib.result("toolboxFlowImport", Json::array({(dir / "limit.json").string()}))["name"], "整理");
  write_file(dir / "over.json", padded + " ");
  EXPECT_EQ(lib.error("toolboxFlowImport", Json::array({(dir / "over.json").string()})), "动作文件过大");
  // The saved flow plus three imports: first.json, FLOW.JSON and limit.json. The two refused files
  // added nothing.
  EXPECT_EQ(lib.count("SELECT count(*) FROM tool_flows"), 4);
  EXPECT_EQ(lib.core.finish().exit_code, 0);
}

TEST(Flows, PickersAnswerNullWhenCancelledAndRefuseAMissingPath) {
  TempDir dir;
  LibraryService lib(dir / "data");
  const std::string id = lib.result("toolboxFlowSave", Json::array({flow("x", Json::array({step("tag", "t")}))}))["id"];
  // An explicit null stands for a picker the user closed and is answered with null. An absent
  // argument or one of the wrong type, as below, means that no picker supplied a path and is an
  // error.
  EXPECT_EQ(lib.result("toolboxFlowImport", Json::array({nullptr})), nullptr);
  EXPECT_EQ(lib.result("toolboxFlowExport", Json::array({id, nullptr})), nullptr);
  EXPECT_EQ(lib.error("toolboxFlowImport", Json::array()), kPickerMissing);
  EXPECT_EQ(lib.error("toolboxFlowImport", Json::array({5})), kPickerMissing);
  EXPECT_EQ(lib.error("toolboxFlowExport", Json::array({id})), kPickerMissing);
  EXPECT_EQ(lib.error("toolboxFlowExport", Json::array({id, "relative.json"})), "请选择绝对路径");
  // The parent folder "no" does not exist, and the export refuses instead of creating it.
  EXPECT_EQ(lib.error("toolboxFlowExport", Json::array({id, (dir / "no" / "x.json").string()})), "保存位置不存在");
  EXPECT_EQ(lib.count("SELECT count(*) FROM tool_flows"), 1);
  EXPECT_EQ(lib.core.finish().exit_code, 0);
}

TEST(Flows, AFailedExportLeavesTheFileThatWasThere) {
  TempDir dir;
  const fs::path target = dir / "exports" / "flow.json";
  // The fault is tied to this one path and handed over in the environment when the service is
  // created, so the target has to be chosen before that.
  LibraryService lib(dir / "data", {{"TOVI_TEST_WRITE_FAULT", target.string()}});
  const std::string id = lib.result("toolboxFlowSave", Json::array({flow("x", Json::array({step("tag", "t")}))}))["id"];
  write_file(target, "the flow exported last week");
  const std::string error = lib.error("toolboxFlowExport", Json::array({id, target.string()}));
  EXPECT_NE(error.find("无法写入文件"), std::string::npos) << error;
  EXPECT_EQ(read_file(target), "the flow exported last week");
  // Besides the old content being intact, no partial or temporary file may be left beside it.
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"flow.json"});
  EXPECT_EQ(lib.core.finish().exit_code, 0);
}

TEST(Flows, ARunWorksOnTheToolsOutputsAndItsUndoTakesBackExactlyThat) {
  TempDir dir;
  FlowLibrary f(dir.path());
  const int64_t project = f.lib().result("createProject", Json::array({"海报"})).get<int64_t>();
  // The tool step comes first because its outputs replace the originals as the working set: the
  // tag, rating, project and export that follow must land on the resized copies. The export step
  // has no folder of its own; it comes from the run's options.
  const std::string id =
      f.save(Json::array({Json{{"type", "tool"}, {"value", "resize"}, {"options", {{"size", 10}}}}, step("tag", "精选"),
                          step("rating", 4), step("project", project), step("export", nullptr)}));
  // An earlier rating of an original, which the run must not touch.
  f.lib().result("setRating", Json::array({Json::array({f.a}), 2}));

  const std::string answer = f.lib().result(
      "toolboxFlowRun", Json::array({id, Json::array({f.a, f.b}), {{"exportDirectory", f.out.string()}}}));
  // Whatever is neither original must have been made by the run. Ordering by id keeps copies[0]
  // and copies[1] fixed for the checks below.
  const std::vector<int64_t> copies = f.ids("SELECT id FROM assets WHERE id NOT IN(" + std::to_string(f.a) + "," +
                                            std::to_string(f.b) + ") ORDER BY id");
  // Must stop the test on failure, since copies[0] and copies[1] are indexed later.
  ASSERT_EQ(copies.size(), 2u);
  std::vector<std::string> exported;
  for (const int64_t copy : copies) {
    EXPECT_EQ(f.tagged(copy, "精选"), 1);
    EXPECT_EQ(f.lib().count("SELECT value FROM tool_asset_ratings WHERE asset_id=?", {copy}), 4);
    EXPECT_EQ(f.lib().count("SELECT count(*) FROM asset_projects WHERE asset_id=? AND project_id=?", {copy, project}),
              1);
    const std::string name = f.lib().rows("SELECT name FROM assets WHERE id=?", {copy})[0]["name"];
    exported.push_back(name);
    EXPECT_NE(answer.find("已导出 " + (f.out / name).string()), std::string::npos) << answer;
  }
  // The names were gathered in asset id order, so they are sorted before being compared with the
  // folder's listing.
  std::sort(exported.begin(), exported.end());
  EXPECT_EQ(names_in(f.out), exported);
  EXPECT_EQ(f.tagged(f.a, "精选"), 0);
  EXPECT_EQ(f.lib().count("SELECT value FROM tool_asset_ratings WHERE asset_id=?", {f.a}), 2);
  // A subquery, evaluated anew in each statement that includes it. It still finds the paths after
  // the undo, because the undo keeps the copies' asset rows and just marks them.
  const std::string copy_paths =
      "(SELECT path FROM assets WHERE id IN(" + std::to_string(copies[0]) + "," + std::to_string(copies[1]) + "))";
  EXPECT_EQ(f.lib().count("SELECT count(*) FROM asset_versions WHERE path IN" + copy_paths), 2);
  EXPECT_TRUE(f.undo_pending());

  // A rating the user set by hand after the run is theirs.
  f.lib().result("setRating", Json::array({Json::array({copies[0]}), 1}));
  EXPECT_EQ(f.lib().result("toolboxFlowUndo", Json::array()), kUndone);
  for (const int64_t copy : copies) {
    // An undone copy keeps its row with missing set to 2, which hides it; visible assets have 0.
    EXPECT_EQ(f.lib().count("SELECT missing FROM assets WHERE id=?", {copy}), 2);
    EXPECT_EQ(f.tagged(copy, "精选"), 0);
    EXPECT_EQ(f.lib().count("SELECT count(*) FROM asset_projects WHERE asset_id=?", {copy}), 0);
  }
  // The run wrote 4 to both copies. The first now holds the user's 1, which is not the run's
  // value, so the undo leaves it. The second still holds 4 and had no rating before, so its row is
  // deleted.
  EXPECT_EQ(f.lib().count("SELECT value FROM tool_asset_ratings WHERE asset_id=?", {copies[0]}), 1);
  EXPECT_EQ(f.lib().count("SELECT count(*) FROM tool_asset_ratings WHERE asset_id=?", {copies[1]}), 0);
  EXPECT_EQ(f.lib().count("SELECT count(*) FROM asset_versions WHERE path IN" + copy_paths), 0);
  EXPECT_EQ(f.lib().count("SELECT count(*) FROM assets WHERE missing=0 AND id IN(?,?)", {f.a, f.b}), 2);
  EXPECT_EQ(f.lib().count("SELECT value FROM tool_asset_ratings WHERE asset_id=?", {f.a}), 2);
  EXPECT_EQ(names_in(f.out), exported);  // exported files stay on disk
  EXPECT_FALSE(f.undo_pending());
  EXPECT_EQ(f.lib().error("toolboxFlowUndo", Json::array()), "没有可撤销的动作");

  // Exporting never replaces a file: the same export again stops at the
  // first name taken, and a run of exports alone leaves the record be.
  const std::string exporting = f.save(Json::array({step("export", nullptr)}));
  const Json into{{"exportDirectory", (f.t.root / "again").string()}};
  fs::create_directories(f.t.root / "again");
  EXPECT_EQ(f.lib().result("toolboxFlowRun", Json::array({exporting, Json::array({f.a}), into})),
            "已导出 " + (f.t.root / "again" / "slow.png").string());
  const std::string error = f.lib().error("toolboxFlowRun", Json::array({exporting, Json::array({f.a}), into}));
  // rfind with position 0 tests for a prefix, leaving the rest of the message free.
  EXPECT_EQ(error.rfind("导出位置已有同名文件或不可写", 0), 0u) << error;
  EXPECT_EQ(read_file(f.t.root / "again" / "slow.png"), read_file(f.t.root / "media" / "slow.png"));
  EXPECT_EQ(f.lib().error("toolboxFlowUndo", Json::array()), "没有可撤销的动作");
  EXPECT_EQ(f.lib().core.finish().exit_code, 0);
}

TEST(Flows, RunsAreRefusedBeforeAnyChangeWhenAStepCannotRun) {
  TempDir dir;
  FlowLibrary f(dir.path());
  // The tag step stands before the export so that the tag shows whether the run was refused up
  // front or got as far as its first step.
  const std::string exporting = f.save(Json::array({step("tag", "先"), step("export", nullptr)}));
  const Json ab = Json::array({f.a, f.b});
  // Without an exportDirectory key the whole run is refused beforehand, so the tag count that
  // follows must be 0.
  EXPECT_EQ(f.lib().error("toolboxFlowRun", Json::array({exporting, ab})), kPickerMissing);
  EXPECT_EQ(f.tagged(f.a, "先"), 0);
  // An empty folder passes the listing's check and stops at the export step.
  EXPECT_EQ(f.lib().error("toolboxFlowRun", Json::array({exporting, ab, {{"exportDirectory", ""}}})), kPickerMissing);
  // A run that fails midway does not roll back: the tag set before the export step stays.
  EXPECT_EQ(f.tagged(f.a, "先"), 1);

  const int64_t project = f.lib().result("createProject", Json::array({"gone"})).get<int64_t>();
  const std::string projecting = f.save(Json::array({step("project", project)}));
  // Deleted after the flow was saved, so the project id in the step is well formed but names
  // nothing when the run looks it up.
  f.lib().result("deleteProject", Json::array({project}));
  EXPECT_EQ(f.lib().error("toolboxFlowRun", Json::array({projecting, ab})), "项目已被删除");

  f.lib().result("toolboxToggle", Json::array({"resize", false}));
  // Saving does not ask whether the tool is switched on; the refusal comes when the flow is run.
  const std::string resizing = f.save(Json::array({step("tool", "resize")}));
  const std::string error = f.lib().error("toolboxFlowRun", Json::array({resizing, ab}));
  EXPECT_NE(error.find("动作中的工具 resize 已关闭"), std::string::npos) << error;
  // Still just the two originals, so no resized copy was made.
  EXPECT_EQ(f.lib().count("SELECT count(*) FROM assets"), 2);

  // A tag step that adds nothing leaves an empty record: nothing to undo.
  const std::string tagging = f.save(Json::array({step("tag", "先")}));
  EXPECT_EQ(f.lib().result("toolboxFlowRun", Json::array({tagging, ab})), "动作已执行");
  EXPECT_FALSE(f.undo_pending());
  // An empty record is still a record, so the undo succeeds. It takes back nothing from earlier
  // runs: the tag that the failed export run left must remain.
  EXPECT_EQ(f.lib().result("toolboxFlowUndo", Json::array()), kUndone);
  EXPECT_EQ(f.tagged(f.a, "先"), 1);
  EXPECT_EQ(f.lib().core.finish().exit_code, 0);
}

TEST(Flows, CancellingTheJobStopsBeforeTheNextStep) {
  TempDir dir;
  FlowLibrary f(dir.path(), {{"TOVI_TEST_PAUSE_ON", "slow.png"}, {"TOVI_TEST_PAUSE_SECONDS", "10"}});
  const std::string id = f.save(
      Json::array({Json{{"type", "tool"}, {"value", "resize"}, {"options", {{"size", 10}}}}, step("tag", "后")}));
  // Armed after the library is set up and right before the job starts, so that the step being held
  // is the flow's resize.
  f.t.arm_pause();
  const int64_t job = f.t.start_method_job("toolboxFlowRun", Json::array({id, Json::array({f.a})}));
  // Waits until the tool is really being held. A cancel sent earlier could stop the job before the
  // resize, and the count of three assets below would not hold.
  ASSERT_TRUE(eventually([&] { return !f.t.paused().empty(); }));
  f.lib().result("nativeJobCancel", Json::array({job}));
  const Json status = f.t.finished_job(job);
  EXPECT_EQ(status["state"], "cancelled") << status;
  // The resize that was running finished; the tag step never started.
  EXPECT_EQ(f.lib().count("SELECT count(*) FROM assets"), 3);
  EXPECT_EQ(f.lib().count("SELECT count(*) FROM asset_tags"), 0);
  // A cancelled run leaves its undo record for the steps that did finish, here the one resized
  // copy.
  EXPECT_TRUE(f.undo_pending());
  EXPECT_EQ(f.lib().result("toolboxFlowUndo", Json::array()), kUndone);
  EXPECT_EQ(f.lib().count("SELECT count(*) FROM assets WHERE missing=0"), 2);
  EXPECT_EQ(f.lib().core.finish().exit_code, 0);
}

TEST(Flows, AnUndoDuringARunningJobIsFinal) {
  TempDir dir;
  FlowLibrary f(dir.path(), {{"TOVI_TEST_PAUSE_ON", "slow.png"}, {"TOVI_TEST_PAUSE_SECONDS", "10"}});
  // The tag comes before the tool and so goes on the original; the rating comes after it and goes
  // on the copy. The two sides of the undo therefore touch different assets.
  const std::string id =
      f.save(Json::array({step("tag", "先"), Json{{"type", "tool"}, {"value", "resize"}, {"options", {{"size", 10}}}},
                          step("rating", 3)}));
  f.t.arm_pause();
  const int64_t job = f.t.start_method_job("toolboxFlowRun", Json::array({id, Json::array({f.a})}));
  ASSERT_TRUE(eventually([&] { return !f.t.paused().empty(); }));
  // The tag step is done and the resize is running: undo it, then the
  // user puts the tag back by hand.
  EXPECT_EQ(f.lib().result("toolboxFlowUndo", Json::array()), kUndone);
  EXPECT_EQ(f.tagged(f.a, "先"), 0);
  // The undo removed the link but not the row in tags, which this SELECT depends on: without that
  // row it would insert nothing.
  f.lib().exec("INSERT INTO asset_tags SELECT ?,id FROM tags WHERE name='先'", {f.a});
  const Json status = f.t.finished_job(job);
  // Undoing does not cancel the job; it carries on through the resize and the rating.
  EXPECT_EQ(status["state"], "done") << status;
  const std::vector<int64_t> copies =
      f.ids("SELECT id FROM assets WHERE id<>" + std::to_string(f.a) + " AND id<>" + std::to_string(f.b));
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(f.lib().count("SELECT value FROM tool_asset_ratings WHERE asset_id=?", {copies[0]}), 3);

  // The second undo takes back only what the run did after the first.
  EXPECT_EQ(f.lib().result("toolboxFlowUndo", Json::array()), kUndone);
  // The first undo used up the tag's entry, so the link the user restored by hand is not removed a
  // second time.
  EXPECT_EQ(f.tagged(f.a, "先"), 1);
  EXPECT_EQ(f.lib().count("SELECT missing FROM assets WHERE id=?", {copies[0]}), 2);
  EXPECT_EQ(f.lib().count("SELECT count(*) FROM tool_asset_ratings WHERE asset_id=?", {copies[0]}), 0);
  EXPECT_EQ(f.lib().error("toolboxFlowUndo", Json::array()), "没有可撤销的动作");
  EXPECT_EQ(f.lib().core.finish().exit_code, 0);
}

TEST(Flows, BrokenUndoRecordsChangeNothing) {
  TempDir dir;
  FlowLibrary f(dir.path());
  f.lib().result("toolboxFlows", Json::array());  // makes the tables
  f.lib().exec("INSERT OR REPLACE INTO tool_asset_ratings VALUES(?,4)", {f.a});
  struct Case {
    std::string record;
    std::string error;  // empty: undone
    int64_t rating_after;
  };
  // A rating entry holds the asset, the value the run wrote and the value before it. In the first
  // two records a good rating entry precedes a malformed one, and the rating must stay 4: nothing
  // is applied unless the whole record can be read. The third holds well-formed arrays of unknown
  // kinds, which are skipped, and the rating goes from 4 back to 2.
  const Case cases[] = {
      {R"([["rating",)" + std::to_string(f.a) + R"(,4,null],["tag","x",1]])", "撤销记录无效", 4},
      {R"([["rating",)" + std::to_string(f.a) + R"(,4,null],"created"])", "撤销记录无效", 4},
      {R"([["rating",)" + std::to_string(f.a) + R"(,4,2],["renamed",1],[5,1]])", "", 2},
  };
  // The cases share one rating row, so the record that changes it has to come last; the others
  // expect to find 4.
  for (const Case& c : cases) {
    f.lib().exec("INSERT OR REPLACE INTO tool_state VALUES('undo',?)", {c.record});
    if (c.error.empty()) {
      EXPECT_EQ(f.lib().result("toolboxFlowUndo", Json::array()), kUndone) << c.record;
    } else {
      EXPECT_EQ(f.lib().error("toolboxFlowUndo", Json::array()), c.error) << c.record;
      // A refused record stays stored unchanged.
      EXPECT_EQ(f.lib().rows("SELECT data FROM tool_state WHERE key='undo'")[0]["data"], c.record);
    }
    EXPECT_EQ(f.lib().count("SELECT value FROM tool_asset_ratings WHERE asset_id=?", {f.a}), c.rating_after)
        << c.record;
  }
  EXPECT_EQ(f.lib().core.finish().exit_code, 0);
}

TEST(Flows, UnknownToolboxNamesAreRefusedByName) {
  TempDir dir;
  LibraryService lib(dir / "data");
  for (const char* name : {"toolboxFormat", "toolboxLive", "toolboxFlow", "toolbox"})
    EXPECT_EQ(lib.error(name, Json::array()), std::string("未知工具中心操作 ") + name);
  // This name is known, so it is refused with the reason it cannot run here and not as an unknown
  // operation.
  EXPECT_EQ(lib.error("toolboxModelImport", Json::array({"x"})),
            "LaMa 模型导入需要 macOS Core ML 和 toolbox-lama 组件，当前平台不可用");
  EXPECT_EQ(lib.core.finish().exit_code, 0);
}

}  // namespace
}  // namespace tovi::test::flows_test
