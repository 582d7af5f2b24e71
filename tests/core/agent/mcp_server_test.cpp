// The MCP server: JSON-RPC replies byte for byte, the tool list and its
// permission switches, the tool argument checks, the client records, and
// the stdio transport of a real `tovi-core --mcp` (and `--cli mcp`).
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "core/agent/agent.h"
#include "tests/core/agent/agent_fixtures.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {
namespace fs = std::filesystem;

// Drives the server in process: reply() and call() hand messages straight to handle_mcp_message,
// with no stdio loop between. The state is declared after the temporary directory because it is
// opened inside it, and C++ destroys members in reverse order, so the directory outlives the
// state.
struct McpServerTest : ::testing::Test {
  TempDir dir;
  MemoryKeyring keyring;
  AppState state = open_test_library(dir / "lib");

  // Stores the permissions as the one localAgent row, replacing what an earlier call wrote, so a
  // test can switch them between messages. The assertions return from this helper alone; a failure
  // here does not stop the test that called it. Tests that skip allow() run on the defaults of a
  // library without that row.
  void allow(bool modify, bool tools, bool mcp = true) {
    auto stmt = prepare(state.db, "INSERT OR REPLACE INTO settings(key,value) VALUES('localAgent',?)");
    ASSERT_TRUE(stmt);
    stmt->bind(1, to_compact(Json{{"allowModify", modify}, {"allowTools", tools}, {"mcpEnabled", mcp}}));
    ASSERT_TRUE(stmt->run());
  }

  // The compact reply to a message given as JSON text, or "<none>".
  std::string reply(const std::string& message) {
    // The message must be valid JSON, because the parsed value is used whatever the expectation
    // says. Malformed text is covered by the stdio tests, where the program does the parsing.
    auto parsed = parse_json(message);
    EXPECT_TRUE(parsed) << message;
    auto answer = handle_mcp_message(state, *parsed, "stdio");
    return answer ? to_compact(*answer) : "<none>";
  }

  // The result object of a tools/call.
  Json call(const std::string& name, const Json& arguments) {
    // Arguments are passed as given, so nullptr arrives as an explicit "arguments":null and not as
    // a missing member. The fixed id makes the message a request that must be answered.
    const Json message = {{"id", 1}, {"method", "tools/call"}, {"params", {{"arguments", arguments}, {"name", name}}}};
    auto answer = handle_mcp_message(state, message, "stdio");
    EXPECT_TRUE(answer);
    // A JSON-RPC error has no result member, so the lookup gives null and a comparison with a tool
    // result fails.
    return answer ? (*answer)["result"] : Json();
  }

  // Copies the list while holding its lock, so the caller can go through it unlocked. The records
  // sit in local_api_state() and not in the fixture's state, and the tests that read them need a
  // list that starts empty.
  std::vector<AgentClient> clients() {
    std::lock_guard<std::mutex> guard(local_api_state().lock);
    return local_api_state().clients;
  }
};

// A failed tool is still a successful JSON-RPC reply: the failure sits in the result, marked by
// isError. For "x" this gives {"content":[{"text":"x","type":"text"}],"isError":true}. The
// explicit Json::array keeps content a list with one object.
Json tool_error(const std::string& text) {
  return Json{{"content", Json::array({{{"text", text}, {"type", "text"}}})}, {"isError", true}};
}

TEST_F(McpServerTest, RepliesAreExactJsonRpc) {
  // Whether an id is present decides if a message is answered: "id":null gets a reply, a missing
  // id gets none. A method that is not a string counts as an empty name. notifications/initialized
  // stays silent even with an id, while notifications/cancelled with one is an unknown method. An
  // array gets nothing here, since batches are taken apart by the stdio transport.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"x","method":"ping","params":[1]})", R"({"id":"x","jsonrpc":"2.0","result":{}})"},
      {R"({"method":"ping"})", "<none>"},
      {R"({"method":"tools/call","params":{"name":"list_tags"}})", "<none>"},
      {R"({"id":1,"method":"notifications/initialized"})", "<none>"},
      {R"([{"id":1,"method":"ping"}])", "<none>"},
      {R"({"id":2,"method":"notifications/cancelled"})",
       R"({"error":{"code":-32601,"message":"Method not found: notifications/cancelled"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":3})", R"({"error":{"code":-32601,"message":"Method not found: "},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":5})", R"({"error":{"code":-32601,"message":"Method not found: "},"id":4,"jsonrpc":"2.0"})"},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(reply(message), expected) << message;
  EXPECT_TRUE(clients().empty()) << "a tools/call without an id runs nothing and records nobody";
}

TEST_F(McpServerTest, InitializeEchoesTheClientsProtocolVersion) {
  // Any non-empty string is echoed unchecked, even "made-up". An empty string, a number or a
  // missing member falls back to 2024-11-05.
  const std::pair<std::string, std::string> cases[] = {
      {R"("protocolVersion":"2025-06-18")", "2025-06-18"},
      {R"("protocolVersion":"made-up")", "made-up"},
      {R"("protocolVersion":"")", "2024-11-05"},
      {R"("protocolVersion":20250618)", "2024-11-05"},
      {R"("other":1)", "2024-11-05"},
  };
  for (const auto& [params, version] : cases) {
    // The server's name and version are spelled out in the expected text, so changing either in
    // the program means changing it here as well.
    EXPECT_EQ(
        reply(R"({"id":1,"method":"initialize","params":{)" + params + "}}"),
        R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":")" +
            version + R"(","serverInfo":{"name":"ToviDesign","version":"1.0.58"}}})");
  }
}

TEST_F(McpServerTest, ContactsAreRecordedPerTransport) {
  // Four messages leave three records. An initialize without clientInfo is filed as "MCP Client",
  // " Coder " is trimmed to "Coder", and both tools/call messages share "MCP Agent" instead of
  // counting for a client that initialized earlier.
  reply(R"({"id":1,"method":"initialize"})");
  reply(R"({"id":2,"method":"initialize","params":{"clientInfo":{"name":" Coder ","version":"3.0"}}})");
  reply(R"({"id":3,"method":"tools/call","params":{"name":"update_asset"}})");
  reply(R"({"id":4,"method":"tools/call","params":{"name":"nonsense"}})");
  std::map<std::string, AgentClient> by_name;
  for (const auto& c : clients()) by_name[c.name] = c;
  // The map merges records of the same name, so the size counts distinct names. It is asserted
  // first because operator[] below would quietly add an empty record for a missing name.
  ASSERT_EQ(by_name.size(), 3u);
  // An initialize creates a record but does not raise its call count, and without clientInfo the
  // version stays empty.
  EXPECT_EQ(by_name["MCP Client"].calls, 0u);
  EXPECT_EQ(by_name["MCP Client"].version, "");
  EXPECT_EQ(by_name["Coder"].version, "3.0");
  EXPECT_EQ(by_name["Coder"].transport, "stdio");
  EXPECT_EQ(by_name["MCP Agent"].calls, 2u) << "refused and unknown tools count too";
}

TEST_F(McpServerTest, SwitchedOffMcpRefusesEveryRequest) {
  allow(false, false, false);
  // The switch is checked before the method is looked up: "nonsense" gets -32001 here, where an
  // enabled server would answer -32601.
  const std::string refused =
      R"({"error":{"code":-32001,"message":"MCP 服务已在 ToviDesign 设置中关闭"},"id":1,"jsonrpc":"2.0"})";
  for (const char* method : {"ping", "initialize", "tools/list", "tools/call", "nonsense"})
    EXPECT_EQ(reply(std::string(R"({"id":1,"method":")") + method + "\"}"), refused) << method;
  // The refusal does not reach this notification, which stays unanswered whether MCP is on or off.
  EXPECT_EQ(reply(R"({"id":1,"method":"notifications/initialized"})"), "<none>");
}

TEST_F(McpServerTest, TheToolListFollowsThePermissions) {
  const auto names = [](const Json& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t["name"]);
    return out;
  };
  // The order is part of the expectation, as vectors compare element by element. These six tools
  // need no permission.
  const std::vector<std::string> base = {"search_assets", "get_asset",   "list_projects",
                                         "list_tags",     "list_boards", "get_zurar"};
  EXPECT_EQ(names(mcp_tools_list(false, false)), base);
  std::vector<std::string> all = base;
  all.insert(all.end(), {"update_asset", "import_paths", "run_tool"});
  // The first flag adds update_asset and import_paths, the second adds run_tool at the end. That
  // makes 6 + 2 + 1 = 9 tools with both flags, and 8 with the first alone.
  EXPECT_EQ(names(mcp_tools_list(true, true)), all);
  EXPECT_EQ(names(mcp_tools_list(false, true)).back(), "run_tool");
  EXPECT_EQ(mcp_tools_list(true, false).size(), 8u);

  // The calls above pass the flags directly; this part shows that tools/list takes them from the
  // stored settings.
  allow(true, true);
  auto listed = parse_json(reply(R"({"id":1,"method":"tools/list"})"));
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["result"]["tools"], mcp_tools_list(true, true));
}

TEST_F(McpServerTest, ToolSchemasAreExact) {
  // Both permissions are on so that the indexes below hold: 0 is search_assets, 2 list_projects, 5
  // get_zurar, 6 update_asset, 7 import_paths and 8 run_tool. A tool inserted before the end
  // shifts them.
  const Json tools = mcp_tools_list(true, true);
  // The raw strings need the delimiter j because the hue description contains a closing
  // parenthesis followed by a quote, which would end a plain raw string. The adjacent pieces join
  // into one line without breaks.
  EXPECT_EQ(
      to_compact(tools[0]),
      R"j({"description":"Search local ToviDesign library assets by keyword, visual description, kind, color hue, )j"
      R"j(orientation, tag, or minimum rating.","inputSchema":{"additionalProperties":false,"properties":{"hue":{"description":"Color hue name )j"
      R"j((红/橙/黄/绿/青/蓝/紫/粉/黑/白/灰)","type":"string"},"kind":{"enum":["image","video","audio"],"type":"string"},)j"
      R"j("limit":{"default":40,"type":"integer"},"orient":{"enum":["h","v","s"],"type":"string"},"project":)j"
      R"j({"description":"Optional project id","type":"integer"},"q":{"description":"Keyword, prompt text, or )j"
      R"j(Chinese-CLIP visual description","type":"string"},"rating":{"maximum":5,"minimum":1,"type":"integer"},)j"
      R"j("tag":{"type":"string"}},"type":"object"},"name":"search_assets"})j");
  // A tool without arguments publishes an empty properties object and, unlike the other schemas
  // checked here, no additionalProperties member.
  EXPECT_EQ(to_compact(tools[2]["inputSchema"]), R"j({"properties":{},"type":"object"})j");
  EXPECT_EQ(
      to_compact(tools[5]["inputSchema"]),
      R"j({"additionalProperties":false,"properties":{"id":{"type":"string"}},"required":["id"],"type":"object"})j");
  // The rating starts at 0 here but at 1 in search_assets, so an update may set 0 while a search
  // may not ask for it.
  EXPECT_EQ(
      to_compact(tools[6]["inputSchema"]),
      R"j({"additionalProperties":false,"properties":{"addTags":{"items":{"type":"string"},"type":"array"},"id":{"type":"integer"},"model":)j"
      R"j({"type":"string"},"note":{"type":"string"},"projectId":{"type":"integer"},"prompt":{"type":"string"},)j"
      R"j("rating":{"maximum":5,"minimum":0,"type":"integer"}},"required":["id"],"type":"object"})j");
  EXPECT_EQ(
      to_compact(tools[7]["inputSchema"]),
      R"j({"additionalProperties":false,"properties":{"paths":{"items":{"type":"string"},"type":"array"},"projectId":{"type":"integer"}},)j"
      R"j("required":["paths"],"type":"object"})j");
  EXPECT_EQ(
      to_compact(tools[8]),
      R"j({"description":"Run a built-in ToviDesign media tool (e.g. compress, convert, resize, palette) on an )j"
      R"j(asset. Always saves output as a new version/copy and never overwrites originals.","inputSchema":)j"
      R"j({"additionalProperties":false,"properties":{"assetIds":{"items":{"type":"integer"},"type":"array"},"options":{"type":"object"},)j"
      R"j("tool":{"description":"Tool identifier, e.g. compress, convert, resize, palette, privacy","type":)j"
      R"j("string"}},"required":["tool","assetIds"],"type":"object"},"name":"run_tool"})j");
}

TEST_F(McpServerTest, PermissionAndArgumentChecksComeInOrder) {
  const std::string no_modify = "当前未授权 Agent 修改素材库（请在设置 → Agent 中开启）";
  const std::string no_tools = "当前未授权 Agent 运行工具（请在设置 → Agent 中开启）";
  struct Case {
    bool modify, tools;
    std::string name;
    Json arguments;
    std::string error;
  };
  // Permission comes before the arguments: {"paths":3} without it is answered with the permission
  // text, not the type error. Null arguments count as an empty object, so get_asset misses its id.
  // An integer must be a JSON integer that fits int64: 5.0 is refused, and so is
  // 9223372036854775808, one above the largest value.
  const Case cases[] = {
      {false, false, "update_asset", Json::object(), no_modify},
      {false, false, "import_paths", {{"paths", 3}}, no_modify},
      {false, false, "run_tool", nullptr, no_tools},
      {true, true, "update_asset", {{"id", "5"}}, "参数 id 必须是整数"},
      {true, true, "import_paths", {{"paths", "/tmp"}}, "参数 paths 必须是数组"},
      {true, true, "run_tool", {{"assetIds", {1}}}, "缺少必需参数 tool"},
      {true, true, "run_tool", {{"tool", "compress"}, {"assetIds", 1}}, "参数 assetIds 必须是数组"},
      {false, false, "get_asset", {{"id", "5"}}, "参数 id 必须是整数"},
      {false, false, "get_asset", {{"id", 5.0}}, "参数 id 必须是整数"},
      {false, false, "get_asset", {{"id", 9223372036854775808ull}}, "参数 id 必须是整数"},
      {false, false, "get_asset", nullptr, "缺少必需参数 id"},
      {false, false, "get_zurar", {{"id", 5}}, "参数 id 必须是字符串"},
      {false, false, "delete_asset", Json::object(), "未知工具：delete_asset"},
      {false, false, "", Json::object(), "未知工具："},
  };
  for (const auto& c : cases) {
    // The settings row is rewritten for each case while the state stays the same, so the expected
    // texts also require the server to read the permissions anew on each call.
    allow(c.modify, c.tools);
    EXPECT_EQ(call(c.name, c.arguments), tool_error(c.error)) << c.name << " " << c.arguments;
  }
}

TEST_F(McpServerTest, ToolsAnswerWhatTheRouterAnswers) {
  allow(true, true);
  // A router result comes back pretty-printed; a router error as a tool error.
  const auto router = [&](const std::string& method, const JsonArgs& args) {
    // Repeats the call on the router and wraps the answer as the tool should, which keeps the test
    // independent of what the library holds. A router error becomes the joined error text in a
    // tool error.
    auto result = call_router(state, method, args);
    if (!result) return tool_error(result.error().joined());
    return Json{{"content", Json::array({{{"text", pretty_json(*result)}, {"type", "text"}}})}};
  };
  // The search arguments pass through search_assets_list_args on both sides, because the router's
  // list expects the full argument object and not the tool's short form.
  EXPECT_EQ(call("search_assets", {{"q", "cat"}}), router("list", {search_assets_list_args({{"q", "cat"}})}));
  // A negative id is a valid integer to the argument check, so what becomes of it is left to the
  // router.
  EXPECT_EQ(call("get_asset", {{"id", -4}}), router("get", {-4}));
  EXPECT_EQ(call("list_projects", nullptr), router("stats", {}));
  EXPECT_EQ(call("list_tags", nullptr), router("allTags", {}));
  EXPECT_EQ(call("list_boards", nullptr), router("zurarList", {}));
  EXPECT_EQ(call("get_zurar", {{"id", "b1"}}), router("zurarGet", {"b1"}));
  // Tool runs are not built yet: their tool says so.
  const Json run = call("run_tool", {{"tool", "compress"}, {"assetIds", {1}}, {"options", {{"overwrite", true}}}});
  EXPECT_EQ(run["isError"], true);
  EXPECT_FALSE(run["content"][0]["text"].get<std::string>().empty());
  // The tool adds {"mode":"none"} itself; the client passes nothing but paths. The folder is not
  // created, so this compares the answers for a path that does not exist.
  EXPECT_EQ(call("import_paths", {{"paths", {(dir / "nowhere").string()}}}),
            router("addPaths", {Json::array({(dir / "nowhere").string()}), Json{{"mode", "none"}}}));

  // update_asset with nothing to change is a get; the first failing step is its error.
  ASSERT_TRUE(exec_batch(state.db,
                         "INSERT INTO assets(id,path,name,kind,missing) VALUES(1,'/nowhere/a.png','a.png','image',0)"));
  EXPECT_EQ(call("update_asset", {{"id", 1}}), router("get", {1}));
  auto patched = call_router(state, "update", {Json::array({1}), Json{{"note", "n"}}});
  // The comparison runs when the router refuses the note patch by itself. The tool must then
  // report that same error, although the call also asks for a rating.
  if (!patched) {
    EXPECT_EQ(call("update_asset", {{"id", 1}, {"note", "n"}, {"rating", 4}}), tool_error(patched.error().joined()));
  }

  auto unknown = call_router(state, "get", {987654});
  // A null from the router is a success whose text is the four letters null, not a tool error.
  if (unknown && unknown->is_null()) {
    EXPECT_EQ(call("get_asset", {{"id", 987654}})["content"][0]["text"], "null");
  }
}

TEST_F(McpServerTest, ArgumentsOutsideThePublishedSchemaRunNothing) {
  allow(true, true);
  ASSERT_TRUE(exec_batch(state.db,
                         "INSERT INTO assets(id,path,name,kind,missing,note) "
                         "VALUES(1,'/nowhere/a.png','a.png','image',0,'before')"));
  write_file(dir / "media/readme.txt", "not media");
  // What a call could change: the asset, its tags, the sources and the import queue.
  const auto snapshot = [&] {
    // Flattens the state into one string of the form id:note:rating/tags/sources/imports, so a
    // change in any of these parts shows up in a plain comparison. A failed query returns its
    // error text in place of a snapshot.
    auto stmt = prepare(state.db,
                        "SELECT (SELECT group_concat(id || ':' || coalesce(note, '') || ':' || rating) FROM assets) "
                        "|| '/' || (SELECT count(*) FROM asset_tags) || '/' || (SELECT count(*) FROM sources) "
                        "|| '/' || (SELECT count(*) FROM native_import)");
    if (!stmt) return stmt.error().joined();
    auto row = stmt->step();
    if (!row || !*row) return std::string("no row");
    return stmt->text(0);
  };
  const std::string before = snapshot();
  struct Case {
    std::string name;
    Json arguments;
    std::string error;
  };
  // Both permissions are on, so the schema check is what refuses these calls. Several update_asset
  // cases pair a valid note with a bad member, which would show a tool that writes before it has
  // checked everything. Elements are numbered from zero, as in addTags[1]. A null note is a wrong
  // type, not an absent member, and an empty orient is outside the enum. The names offered for an
  // unknown member are sorted.
  const Case cases[] = {
      {"search_assets", {{"q", 42}}, "参数 q 必须是字符串"},
      {"search_assets", {{"limit", "ten"}}, "参数 limit 必须是整数"},
      {"search_assets", {{"limit", 2.5}}, "参数 limit 必须是整数"},
      {"search_assets", {{"rating", 9}}, "参数 rating 必须在 1 到 5 之间"},
      {"search_assets", {{"rating", 0}}, "参数 rating 必须在 1 到 5 之间"},
      {"search_assets", {{"kind", "pdf"}}, "参数 kind 必须是以下之一：image、video、audio"},
      {"search_assets", {{"orient", ""}}, "参数 orient 必须是以下之一：h、v、s"},
      {"search_assets", {{"project", true}}, "参数 project 必须是整数"},
      {"search_assets", "cats", "工具参数必须是对象"},
      {"get_asset", Json::object(), "缺少必需参数 id"},
      {"update_asset", {{"note", "n"}}, "缺少必需参数 id"},
      {"update_asset", {{"id", 1}, {"note", "n"}, {"rating", 9}}, "参数 rating 必须在 0 到 5 之间"},
      {"update_asset", {{"id", 1}, {"note", "n"}, {"rating", -1}}, "参数 rating 必须在 0 到 5 之间"},
      {"update_asset", {{"id", 1}, {"addTags", {"ok", 3}}}, "参数 addTags[1] 必须是字符串"},
      {"update_asset", {{"id", 1}, {"addTags", "ok"}}, "参数 addTags 必须是数组"},
      {"update_asset", {{"id", 1}, {"note", nullptr}}, "参数 note 必须是字符串"},
      {"import_paths", Json::object(), "缺少必需参数 paths"},
      {"import_paths", {{"paths", {(dir / "media").string()}}, {"projectId", "1"}}, "参数 projectId 必须是整数"},
      {"run_tool", {{"tool", "compress"}, {"assetIds", {1, "2"}}}, "参数 assetIds[1] 必须是整数"},
      {"run_tool", {{"tool", "compress"}, {"assetIds", {1}}, {"options", Json::array()}}, "参数 options 必须是对象"},
      // A member the tool does not list is refused, not ignored.
      {"update_asset",
       {{"id", 1}, {"tags", {"x"}}},
       "不支持参数 tags，可用的参数：addTags、id、model、note、projectId、prompt、rating"},
      {"search_assets",
       {{"rating", 5}, {"extra", {1, 2}}},
       "不支持参数 extra，可用的参数：hue、kind、limit、orient、project、q、rating、tag"},
      {"get_asset", {{"id", 1}, {"full", true}}, "不支持参数 full，可用的参数：id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.name, c.arguments), tool_error(c.error)) << c.name << " " << c.arguments;
  }
  EXPECT_EQ(snapshot(), before) << "no refused call changed the library";

  // Values at the bounds pass.
  const Json fits = call("search_assets", {{"rating", 5}, {"kind", "video"}});
  // Success is the absence of isError; the member is not sent as false.
  EXPECT_FALSE(fits.contains("isError")) << fits;
  const Json imported = call("import_paths", {{"paths", {(dir / "media").string()}}});
  EXPECT_FALSE(imported.contains("isError")) << imported;
  // Guards the check above: a snapshot that missed imports, or returned the same error text each
  // time, would make "nothing changed" pass for the wrong reason.
  EXPECT_NE(snapshot(), before) << "the same import with fitting arguments does change the library";
}

TEST_F(McpServerTest, SearchArgumentsAreBounded) {
  struct Case {
    Json arguments;
    Json expected;
  };
  const Json all = {{"type", "all"}};
  // Builds the complete list arguments, with an empty string or a zero rating meaning no filter,
  // so each case names just the values that differ.
  const auto args = [&](int64_t limit, int64_t rating, Json view, std::string q = "") {
    return Json{{"hue", ""}, {"kind", ""},       {"limit", limit}, {"offset", 0}, {"orient", ""},
                {"q", q},    {"rating", rating}, {"tag", ""},      {"view", view}};
  };
  // The conversion is lenient where the schema check is strict: a value of the wrong type falls
  // back to its default instead of failing. The limit defaults to 40 and is held between 1 and
  // 200, so 0 becomes 1 and 1000 becomes 200. An offset from the client is dropped and stays 0. An
  // integer project changes the view, while "9" leaves it at all.
  const Case cases[] = {
      {nullptr, args(40, 0, all)},
      {{{"limit", 0}}, args(1, 0, all)},
      {{{"limit", 1000}}, args(200, 0, all)},
      {{{"limit", "5"}}, args(40, 0, all)},
      {{{"rating", 4}, {"q", "猫"}, {"offset", 30}}, args(40, 4, all, "猫")},
      {{{"rating", 4.5}, {"q", 3}}, args(40, 0, all)},
      {{{"project", 9}}, args(40, 0, {{"id", 9}, {"type", "project"}})},
      {{{"project", "9"}}, args(40, 0, all)},
  };
  for (const auto& c : cases) EXPECT_EQ(search_assets_list_args(c.arguments), c.expected) << c.arguments;
}

TEST(McpPretty, ToolTextsAreIndentedWithSortedKeys) {
  // Keys sort by their bytes, which puts "名" after "n", and non-ASCII text is written as it is.
  // Empty arrays and objects stay on one line.
  const Json value = {{"b", Json::array()}, {"a", Json::object()}, {"c", {{"名", "猫"}, {"n", {1, 2}}}}};
  EXPECT_EQ(
      pretty_json(value),
      "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": {\n    \"n\": [\n      1,\n      2\n    ],\n    \"名\": \"猫\"\n  }\n}");
  EXPECT_EQ(pretty_json(nullptr), "null");
}

// The stdio transport of the real program.
TEST(McpStdio, OneReplyLinePerRequestLine) {
  TempDir dir;
  ASSERT_EQ(run_core(dir.path(), {"--call", "version"}).exit_code, 0);  // creates the library
  // Eight input lines give four reply lines. The carriage return, the blank lines and the outer
  // spaces are tolerated, and a broken line is answered with a null id without ending the session.
  // A batch reply leaves out members without an id, and a batch made of nothing else gets no line
  // at all. The last line is answered although no newline ends it.
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\r\n"
      "\n"
      "   \n"
      "{\n"
      "{\"method\":\"notifications/initialized\"}\n"
      "[{\"id\":1,\"method\":\"ping\"},{\"method\":\"ping\"},{\"id\":2,\"method\":\"nope\"}]\n"
      "[{\"method\":\"ping\"}]\n"
      "  {\"id\":\"last\",\"method\":\"ping\"}  ";
  const std::string expected =
      "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
      "{\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
      "[{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}},"
      "{\"error\":{\"code\":-32601,\"message\":\"Method not found: nope\"},\"id\":2,\"jsonrpc\":\"2.0\"}]\n"
      "{\"id\":\"last\",\"jsonrpc\":\"2.0\",\"result\":{}}\n";
  // Both spellings start the same server, so one input and one expected text serve for both.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--mcp"}, std::vector<std::string>{"--cli", "mcp"}}) {
    const ProcessResult run = run_core(dir.path(), args, input);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, expected) << args.back();
  }
}

// The search tool's answer for thousands of hits is written from the
// list's text, laid out and escaped piece by piece: the same reply line as
// the list's value put into the tool result.
TEST(McpStdio, ASearchWithManyHitsIsTheListInTheToolResult) {
  TempDir dir;
  ASSERT_EQ(run_core(dir.path(), {"--call", "version"}).exit_code, 0);
  {
    // The inner block closes this connection before the program is started on the same library.
    auto db = open_database((dir / "library.db").string(), SQLITE_OPEN_READWRITE, 10000);
    ASSERT_TRUE(db);
    add_crowd(*db, 6000);
  }
  const Json arguments = {{"q", "crowd"}, {"kind", "video"}};
  // The reference comes from a separate run of the list call with the converted arguments, so the
  // two paths share the query but not the way the reply is written.
  const ProcessResult direct =
      run_core(dir.path(), {"--call", "list", to_compact(Json::array({search_assets_list_args(arguments)}))});
  ASSERT_EQ(direct.exit_code, 0) << direct.err;
  auto list = parse_json(direct.out);
  ASSERT_TRUE(list);
  // The indented list is a string inside the reply, so its quotes and line breaks are escaped a
  // second time by to_compact. That is the layout the piecewise writer has to match.
  const Json expected = {{"id", 5},
                         {"jsonrpc", "2.0"},
                         {"result", {{"content", Json::array({{{"text", pretty_json(*list)}, {"type", "text"}}})}}}};
  // The ping after the search shows that the long reply ends with exactly one newline and that the
  // server reads on.
  const std::string input = to_compact(Json{{"id", 5},
                                            {"jsonrpc", "2.0"},
                                            {"method", "tools/call"},
                                            {"params", {{"arguments", arguments}, {"name", "search_assets"}}}}) +
                            "\n" + R"({"id":6,"method":"ping"})" + "\n";
  const ProcessResult run = run_core(dir.path(), {"--mcp"}, input);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, to_compact(expected) + "\n" + R"({"id":6,"jsonrpc":"2.0","result":{}})" + "\n");
  // The kind filter holds and every video is there, newest first.
  const Json& items = (*list)["items"];
  ASSERT_EQ(items.size(), 2000u);
  EXPECT_EQ((*list)["total"], 2000);
  // The numbers fit one video in every three rows: 6000 / 3 = 2000 matches, from crowd_0 up to
  // crowd_5997, with the highest first.
  EXPECT_EQ(items[0]["n"], "crowd_5997.mp4");
  EXPECT_EQ(items[1999]["n"], "crowd_0.mp4");
  EXPECT_EQ((*list)["kinds"], (Json{{"audio", 0}, {"image", 0}, {"video", 2000}}));
}

TEST(McpStdio, DeeplyNestedMessagesAreParseErrorsAndServingGoesOn) {
  TempDir dir;
  ASSERT_EQ(run_core(dir.path(), {"--call", "version"}).exit_code, 0);
  constexpr size_t kDeep = 100000;
  // Brackets and braces are balanced, so these texts are well-formed JSON and depth is the one
  // ground for refusing them.
  const std::string deep_array = std::string(kDeep, '[') + std::string(kDeep, ']');
  std::string deep_object;
  for (size_t i = 0; i < kDeep; ++i) deep_object += R"({"a":)";
  deep_object += "1" + std::string(kDeep, '}');
  // The nesting is placed in the id, the arguments, the tool options and a batch element, so no
  // position may escape the depth limit. The second and third lines carry a readable id, yet their
  // error is still expected with a null id.
  const std::string lines[] = {
      R"({"jsonrpc":"2.0","id":)" + deep_array + R"(,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_assets","arguments":)" + deep_object +
          "}}",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"run_tool","arguments":{"tool":"compress",)"
      R"("assetIds":[1],"options":)" +
          deep_array + "}}}",
      "[" + deep_array + "]",
  };
  const std::string parse_error = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  std::string input;
  std::string expected;
  int id = 100;
  for (const auto& line : lines) {
    // A ping with its own id, 100 to 103, follows each deep line. It shows that the server
    // survived and that replies stay in step with requests.
    input += line + "\n" + R"({"id":)" + std::to_string(id) + R"(,"method":"ping"})" + "\n";
    expected += parse_error + "\n" + R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})" + "\n";
    ++id;
  }
  const ProcessResult run = run_core(dir.path(), {"--mcp"}, input);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Recursing through 100000 levels could overflow the stack, which would end the process by a
  // signal.
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.out, expected);
}

TEST(McpStdio, CostlyMessagesAreRefusedUnderTheirIdAndServingGoesOn) {
  TempDir dir;
  ASSERT_EQ(run_core(dir.path(), {"--call", "version"}).exit_code, 0);
  // Repeats the item until the text has at least the given size, then drops the last comma and
  // closes it. With "[", "{},", "]" and 5 the text grows to "[{},{}," and ends as "[{},{}]". The
  // item must end in a comma, and the size must exceed the head, or pop_back would cut into the
  // head.
  const auto flat = [](const std::string& head, const std::string& item, const std::string& close, size_t bytes) {
    std::string text = head;
    while (text.size() < bytes) text += item;
    text.pop_back();
    return text + close;
  };
  constexpr size_t kLarge = size_t{8} << 20;
  // Stops right after "id": so that each case can append the id it expects.
  const std::string parse_error = R"({"error":{"code":-32700,"message":"Parse error"},"id":)";
  struct Case {
    std::string line;
    std::string reply;
  };
  // All three lines are about 8 MiB long, so length alone is not what gets a line refused. The
  // first two hold some 2.8 million empty objects, the third about a million plain integers, and
  // that one is served. A refused line keeps its id, "big" here; without one the error carries
  // null, even though such a ping would normally get no reply.
  const Case cases[] = {
      {flat(R"({"jsonrpc":"2.0","id":"big","method":"ping","params":{"a":[)", "{},", "]}}", kLarge),
       parse_error + R"("big","jsonrpc":"2.0"})"},
      {flat(R"({"jsonrpc":"2.0","method":"ping","params":{"a":[)", "{},", "]}}", kLarge),
       parse_error + R"(null,"jsonrpc":"2.0"})"},
      {flat(R"({"jsonrpc":"2.0","id":5,"method":"ping","params":{"a":[)", "1234567,", "]}}", kLarge),
       R"({"id":5,"jsonrpc":"2.0","result":{}})"},
  };
  std::string input;
  std::string expected;
  for (const auto& c : cases) {
    input += c.line + "\n" + R"({"id":100,"method":"ping"})" + "\n";
    expected += c.reply + "\n" + R"({"id":100,"jsonrpc":"2.0","result":{}})" + "\n";
  }
  const ProcessResult run = run_core(dir.path(), {"--mcp"}, input);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, expected);
}

TEST(McpStdio, AnEscapedLoneSurrogateIsAnsweredUnderItsId) {
  TempDir dir;
  ASSERT_EQ(run_core(dir.path(), {"--call", "version"}).exit_code, 0);
  // Half of a surrogate pair has no UTF-8 form, though the escape itself is plain ASCII. The first
  // message has it in parameters that ping ignores, the second in a search text that the tool has
  // to use.
  const std::string input =
      R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"note":"\ud800"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"search_assets","arguments":{"q":"\udc00"}}})"
      "\n";
  const ProcessResult run = run_core(dir.path(), {"--mcp"}, input);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const size_t first_end = run.out.find('\n');
  ASSERT_NE(first_end, std::string::npos) << run.out;
  EXPECT_EQ(run.out.substr(0, first_end), R"({"id":3,"jsonrpc":"2.0","result":{}})");
  // Parses all that remains, so a further reply line would make it throw. Just the id and the
  // presence of a result are checked, which leaves open whether the search finds nothing or
  // reports a tool error.
  const Json second = Json::parse(run.out.substr(first_end + 1));
  EXPECT_EQ(second["id"], 4) << run.out;
  EXPECT_TRUE(second.contains("result")) << run.out;
}

TEST(McpStdio, WithoutADataFolderNothingIsRead) {
  TempDir dir;
  const ProcessResult unset =
      run_core(dir.path(), {"--mcp"}, "{\"id\":1,\"method\":\"ping\"}\n", {{"TOVI_DATA_DIR", kUnset}});
  EXPECT_EQ(unset.exit_code, 1);
  EXPECT_EQ(unset.out, "");
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(unset.err.rfind("Error: ", 0), 0u) << unset.err;
  EXPECT_FALSE(fs::exists(dir / "library.db")) << "without a data folder nothing is made";

  // A data folder without a library gets one before the first line is read.
  const ProcessResult created = run_core(dir.path(), {"--cli", "mcp"}, "{\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(created.exit_code, 0) << created.err;
  EXPECT_EQ(created.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_TRUE(fs::exists(dir / "library.db"));
}

// Turns unreadable text into null, so a bad reply line shows up as a failed comparison instead of
// a read of a missing value.
Json parsed_or_null(const std::string& text) {
  auto value = parse_json(text);
  return value ? *value : Json();
}

// Calls that would answer success and change nothing are errors of the
// real program: a member the tool does not list, an asset that is not there.
TEST(McpStdio, CallsThatWouldChangeNothingSayWhy) {
  TempDir dir;
  // The program imports this file itself, so it has to be a real image; a single frame is enough.
  ASSERT_TRUE(ffmpeg_make(dir / "media/cat.png", "color=c=red:s=32x24", {"-frames:v", "1"}));
  const ProcessResult added = run_core(
      dir.path(), {"--call", "addPaths",
                   to_compact(Json::array({Json::array({(dir / "media/cat.png").string()}), Json::object()}))});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  const Json ids = parsed_or_null(added.out);
  ASSERT_TRUE(ids.is_array() && ids.size() == 1) << added.out;
  const int64_t id = ids[0].get<int64_t>();
  // The permissions are saved through the program, since this test has no state of its own to
  // write them to. They must persist in the library, because the server runs as a later process.
  const ProcessResult saved =
      run_core(dir.path(), {"--call", "agentControl", R"(["save",{"allowModify":true,"allowTools":true}])"});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;

  struct Case {
    std::string tool;
    Json arguments;
    std::string text;  // the error's text; empty: the call succeeds
  };
  // The calls run in this order in one server process, against the asset imported above. These
  // arguments match the published types except for the unlisted tags member, so the other errors
  // come from the tools' own checks: an unknown asset or project, or an option that trim does not
  // have.
  const Case cases[] = {
      {"update_asset",
       {{"id", id}, {"tags", {"x"}}},
       "不支持参数 tags，可用的参数：addTags、id、model、note、projectId、prompt、rating"},
      {"update_asset", {{"id", 987654}, {"note", "n"}}, "素材 987654 不存在"},
      // A project that does not exist stops the tool before the note is written.
      {"update_asset", {{"id", id}, {"note", "not kept"}, {"projectId", 99999}}, "项目 99999 不存在"},
      {"run_tool", {{"tool", "resize"}, {"assetIds", {987654}}}, "所选素材不存在或离线: 素材 ID 987654"},
      {"run_tool",
       {{"tool", "trim"}, {"assetIds", {id}}, {"options", {{"time", 5}}}},
       "不支持的选项: 视频截取没有选项 time，可用的选项：start、end、crf"},
      {"update_asset", {{"id", id}, {"note", "kept"}}, ""},
  };
  std::string input;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Json message = {{"id", i},
                          {"jsonrpc", "2.0"},
                          {"method", "tools/call"},
                          {"params", {{"arguments", cases[i].arguments}, {"name", cases[i].tool}}}};
    input += to_compact(message) + "\n";
  }
  const ProcessResult run = run_core(dir.path(), {"--mcp"}, input);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::vector<Json> replies;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) replies.push_back(parsed_or_null(line));
  // Replies are matched to cases by position, so the count must agree before the loop indexes into
  // them.
  ASSERT_EQ(replies.size(), std::size(cases)) << run.out;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Json& result = replies[i]["result"];
    // Adds the tool and its arguments to failure messages, which would otherwise not tell which
    // case of the loop failed.
    SCOPED_TRACE(cases[i].tool + " " + to_compact(cases[i].arguments));
    if (cases[i].text.empty()) {
      EXPECT_FALSE(result.contains("isError")) << result;
    } else {
      EXPECT_EQ(result, tool_error(cases[i].text));
    }
  }
  // Only the last call changed the asset.
  const ProcessResult got = run_core(dir.path(), {"--call", "get", to_compact(Json::array({id}))});
  EXPECT_EQ(parsed_or_null(got.out)["note"], "kept") << got.out;
}

TEST(McpStdio, InvalidUtf8EndsTheServer) {
  TempDir dir;
  ASSERT_EQ(run_core(dir.path(), {"--call", "version"}).exit_code, 0);
  // The bytes FF and FE cannot occur in UTF-8. Unlike a line of broken JSON, which gets a parse
  // error, they stop the server with exit code 1: the ping before them is answered, the one after
  // them is not.
  const ProcessResult run =
      run_core(dir.path(), {"--mcp"}, "{\"id\":1,\"method\":\"ping\"}\n\xFF\xFE\n{\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

}  // namespace
}  // namespace tovi::test
