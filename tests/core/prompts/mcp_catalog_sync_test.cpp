// Whole catalogue runs against a prompt service built on the official MCP
// SDK (tests/mcp_client/catalog_server.mjs) on 127.0.0.1, stored into a
// real library.db: what is stored, which calls the service saw, refusals
// for lack of authorization, and a cancel from a second connection.
#include "core/prompts/mcp_catalog_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/prompts/prompt_sync_state.h"
#include "core/runtime/json_rows.h"
#include "core/runtime/settings_store.h"
#include "tests/support/stand_in_server.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::StandInOptions;
using test::StandInServer;
using test::TempDir;

constexpr const char* kTicket = "run-ticket";

StandInOptions catalog_server(std::vector<std::string> args) {
  StandInOptions options;
  options.script = "tests/mcp_client/catalog_server.mjs";
  options.args = std::move(args);
  return options;
}

std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

class McpCatalogSync : public ::testing::Test {
 protected:
  TempDir dir;
  AppState app = test::open_test_library(dir / "data");

  void SetUp() override { ASSERT_TRUE(update_prompt_sync_state(app, std::nullopt, Json{{"ticket", kTicket}})); }

  McpSyncResult sync(const StandInServer& server, std::vector<std::string> categories = {}) {
    McpSyncRequest request;
    request.url = server.origin() + "/mcp";
    request.token = "secret";
    request.categories = std::move(categories);
    request.sync_skills = true;
    request.skills_folder = dir / "skills";
    request.ticket = kTicket;
    return sync_mcp_catalog(app, request);
  }

  std::vector<std::string> stored_titles() {
    std::vector<std::string> titles;
    auto rows = query_json_rows(app, "SELECT title FROM prompts", {});
    EXPECT_TRUE(rows.ok());
    if (rows) {
      for (const Json& row : *rows) titles.push_back(row["title"]);
    }
    return sorted(std::move(titles));
  }

  Json stored(const std::string& title) {
    auto rows = query_json_rows(app,
                                "SELECT p.text, p.model, c.name AS cat, t.thumb_url FROM prompts p "
                                "JOIN prompt_cats c ON c.id=p.cat_id LEFT JOIN prompt_thumbs t ON t.prompt_id=p.id "
                                "WHERE p.title=?",
                                {title});
    EXPECT_TRUE(rows.ok() && rows->size() == 1) << title;
    return rows && rows->size() == 1 ? (*rows)[0] : Json();
  }
};

// The calls the service saw, as "method" or "method name".
std::vector<Json> calls_of(const StandInServer& server, const std::string& method, const std::string& name = "") {
  std::vector<Json> out;
  const Json stats = Json::parse(server.get("/__stats"), nullptr, false);
  if (!stats.is_object()) return out;
  for (const Json& call : stats["calls"]) {
    if (call["method"] == method && (name.empty() || call.value("name", "") == name)) out.push_back(call);
  }
  return out;
}

class McpCatalogSyncReplies : public McpCatalogSync, public ::testing::WithParamInterface<bool> {};

TEST_P(McpCatalogSyncReplies, StoresEveryFamilyAndCallsOnlyReadingTools) {
  StandInServer server{catalog_server(GetParam() ? std::vector<std::string>{"--json"} : std::vector<std::string>{})};
  const McpSyncResult result = sync(server);
  ASSERT_TRUE(result.ok()) << result.error->message;
  EXPECT_FALSE(result.needs_authorization);
  EXPECT_EQ(result.counters["added"], 19);
  EXPECT_EQ(result.counters["totalFetched"], 19);
  EXPECT_EQ(result.counters["skills"], 2);

  EXPECT_EQ(stored_titles(),
            sorted({"Ektar 100", "Portra 160", "分镜 Skill", "分镜技能", "写作指南", "搜索结果 1-1", "搜索结果 1-2",
                    "搜索结果 2-1", "搜索结果 2-2", "搜索结果 3-1", "搜索结果 3-2", "标注提示", "水彩肖像", "胶片质感",
                    "资源里的提示", "赛博夜景", "霓虹街头", "预设·胶片", "预设·影视与艺术风格"}));
  // A listing variant's category files the items that name none.
  EXPECT_EQ(stored("预设·胶片")["cat"], "胶片");
  // A listed prompt with its text, model and thumbnail.
  EXPECT_EQ(stored("霓虹街头"), Json({{"text", "霓虹雨夜的街头，湿润地面反射灯光"},
                                      {"model", "MJ v6"},
                                      {"cat", "光影"},
                                      {"thumb_url", "https://cdn.example.test/neon.png"}}));
  // A prompt with a required argument is fetched with the placeholder only.
  EXPECT_EQ(stored("水彩肖像")["text"], "为[主体描述]绘制水彩肖像（参数：subject）");
  // A listed AIGC label is replaced by the text prompts/get gives.
  EXPECT_EQ(stored("标注提示")["text"], "极简主义产品摄影，白色背景与柔和阴影");
  // An entry known by id is completed through the detail tool.
  EXPECT_EQ(stored("赛博夜景")["text"], "赛博朋克城市夜景，霓虹招牌与飞行汽车");
  EXPECT_EQ(stored("赛博夜景")["model"], "TOVI MCP · 影视与艺术风格");
  EXPECT_TRUE(fs::exists(dir / "skills"));

  // Tools that act are never called, whatever their shape.
  for (const char* tool : {"generate_image", "list_prompt_drafts", "fetch_catalog_dump"})
    EXPECT_TRUE(calls_of(server, "tools/call", tool).empty()) << tool;
  for (const Json& read : calls_of(server, "resources/read")) EXPECT_NE(read["uri"], "res://cover.png");
  EXPECT_EQ(calls_of(server, "resources/read").size(), 4u);

  const auto gets = calls_of(server, "prompts/get");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0]["arguments"], Json({{"subject", "[主体描述]"}}));
  EXPECT_EQ(gets[1]["arguments"], Json::object());
  // The second prompts/list page repeats its cursor: two pages only.
  EXPECT_EQ(calls_of(server, "prompts/list").size(), 2u);
  EXPECT_EQ(calls_of(server, "tools/list").size(), 2u);

  std::vector<Json> searched;
  for (const Json& call : calls_of(server, "tools/call", "search_prompts")) searched.push_back(call["arguments"]);
  EXPECT_EQ(searched, (std::vector<Json>{Json::parse(R"({"language":"zh-CN","limit":50,"page":1})"),
                                         Json::parse(R"({"language":"zh-CN","limit":50,"page":2})"),
                                         Json::parse(R"({"language":"zh-CN","limit":50,"page":3})")}));
  std::vector<Json> browsed;
  for (const Json& call : calls_of(server, "tools/call", "browse_styles")) browsed.push_back(call["arguments"]);
  EXPECT_EQ(browsed,
            (std::vector<Json>{Json::parse(R"({"offset":0,"size":10})"), Json::parse(R"({"offset":10,"size":10})"),
                               Json::parse(R"({"offset":20,"size":10})")}));
  std::vector<Json> films;
  for (const Json& call : calls_of(server, "tools/call", "list_films")) films.push_back(call["arguments"]);
  EXPECT_EQ(films, (std::vector<Json>{Json::object(), Json{{"cursor", "c1"}}}));
  EXPECT_EQ(calls_of(server, "tools/call", "list_categories").size(), 2u);
  // The bare call, then one per category: the discovered ones, then the
  // roots not among them.
  const auto presets = calls_of(server, "tools/call", "list_presets");
  ASSERT_EQ(presets.size(), 18u);
  EXPECT_EQ(presets[0]["arguments"], Json::object());
  EXPECT_EQ(presets[1]["arguments"], Json({{"category", "胶片"}}));
  EXPECT_EQ(presets[2]["arguments"], Json({{"category", "黑白胶片"}}));
  EXPECT_EQ(presets[4]["arguments"], Json({{"category", "影视与艺术风格"}}));
  EXPECT_EQ(calls_of(server, "tools/call", "get_prompt").size(), 3u);

  auto state = read_setting_json(app.db, "prompt_mcp", Json());
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["state"], "syncing");
  EXPECT_EQ((*state)["msg"], "正在读取 MCP 资源列表（0/4）…");
}

INSTANTIATE_TEST_SUITE_P(JsonAndEventStream, McpCatalogSyncReplies, ::testing::Bool());

TEST_F(McpCatalogSync, ChosenCategoriesShapeVariantsAndStorage) {
  StandInServer server{catalog_server({"--json"})};
  const McpSyncResult result = sync(server, {"影视与艺术风格"});
  ASSERT_TRUE(result.ok()) << result.error->message;
  EXPECT_EQ(result.counters["added"], 3);
  EXPECT_EQ(stored_titles(), sorted({"胶片质感", "赛博夜景", "预设·影视与艺术风格"}));
  EXPECT_EQ(result.counters["skipped"], 15);
  const auto presets = calls_of(server, "tools/call", "list_presets");
  ASSERT_EQ(presets.size(), 1u);
  EXPECT_EQ(presets[0]["arguments"], Json({{"category", "影视与艺术风格"}}));
}

TEST_F(McpCatalogSync, RefusalsForLackOfAuthorization) {
  struct Case {
    const char* deny;
    const char* message;  // empty: the run succeeds
  };
  const Case cases[] = {
      {"initialize:401", "MCP 服务需要授权访问（HTTP 401）"},
      {"prompts/list:403", "读取 MCP 提示词需要授权（HTTP 403）"},
      {"tools/list:403", "读取 MCP 工具列表需要授权（HTTP 403）"},
      {"resources/list:401", ""},
  };
  for (const Case& c : cases) {
    StandInServer server{catalog_server({"--json", "--deny", c.deny})};
    const McpSyncResult result = sync(server);
    if (*c.message) {
      ASSERT_FALSE(result.ok()) << c.deny;
      EXPECT_EQ(result.error->message, c.message);
      EXPECT_TRUE(result.needs_authorization) << c.deny;
      EXPECT_TRUE(stored_titles().empty()) << c.deny;
    } else {
      ASSERT_TRUE(result.ok()) << c.deny;
      EXPECT_EQ(result.counters["added"], 16) << c.deny;
    }
  }
}

// The MCP reference server from npm, as it comes: prompts with enum and
// completion arguments, tools of every kind, markdown resources.
TEST_F(McpCatalogSync, SyncsTheReferenceServerAsItComes) {
  StandInOptions options;
  options.script = "tests/mcp_client/everything_server.mjs";
  StandInServer server{options};
  const McpSyncResult result = sync(server);
  ASSERT_TRUE(result.ok()) << result.error->message;
  EXPECT_GE(result.counters["added"].get<int64_t>(), 2);
  const std::vector<std::string> titles = stored_titles();
  for (const char* title : {"Simple Prompt", "architecture.md", "features.md"})
    EXPECT_NE(std::find(titles.begin(), titles.end(), title), titles.end()) << title;
  EXPECT_EQ(stored("Simple Prompt")["text"], "This is a simple prompt without arguments.");
}

TEST_F(McpCatalogSync, AnUnreachableServiceFailsWithoutTheFlag) {
  McpSyncRequest request;
  request.url = "http://example.com/mcp";
  request.ticket = kTicket;
  const McpSyncResult result = sync_mcp_catalog(app, request);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error->message, "仅支持 HTTPS 或本机服务");
  EXPECT_FALSE(result.needs_authorization);
}

TEST_F(McpCatalogSync, CancelFromAnotherConnectionDuringTheToolPhase) {
  const fs::path hold = dir / "hold";
  fs::create_directories(hold);
  StandInServer server{catalog_server({"--json", "--hold", "search_prompts:" + hold.string()})};
  McpSyncResult result;
  std::thread run([&] { result = sync(server); });
  // Waits for the service to hold the first listing call; the test's own
  // time limit ends a run that never gets there.
  while (!fs::exists(hold / "held")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    AppState other = test::open_test_library(dir / "data");
    EXPECT_TRUE(update_prompt_sync_state(other, std::nullopt, Json{{"ticket", "a-newer-run"}}));
  }
  test::write_file(hold / "release", "");
  run.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error->message, "抓取已取消");
  EXPECT_FALSE(result.needs_authorization);
  EXPECT_TRUE(stored_titles().empty());
  // The run ended at its next report: no further page was asked for.
  EXPECT_EQ(calls_of(server, "tools/call", "search_prompts").size(), 1u);
}

}  // namespace
}  // namespace tovi
