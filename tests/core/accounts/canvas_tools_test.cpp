// Choosing canvas tools from a tool table, the schema and reply readers, and
// fetching every page of a tool of the bare platform, whose tools answer by
// a plan written into their names.
#include "core/accounts/canvas_tools.h"

#include "tests/core/accounts/gateway_fixtures.h"

namespace tovi {
namespace {

using test::bare_session;
using test::requests_to;
using test::StandInServer;

// Puts properties into the object schema that a tool table holds for each tool.
Json schema(const Json& properties) { return Json{{"type", "object"}, {"properties", properties}}; }

// One tool that both lists and reads, chosen by its action value. Its paging properties are left
// out of the arguments expected from the choice, which holds only the action and the id.
const Json kCanvasManage = schema(Json::parse(R"({"action":{"enum":["list","get"]},"canvas_id":{"type":"string"},
  "page":{"type":"integer","minimum":1},"page_size":{"type":"integer","maximum":50}})"));

// Without a canvas the choice is for listing; with one it is for reading that canvas. The cases
// cover the preferred names, names recognised by their words, and tools that take an action.
TEST(CanvasToolChoice, ByTableAndPurpose) {
  struct Case {
    const char* what;
    Json tools;
    std::optional<std::string> canvas;
    std::string tool;  // empty: a failure
    Json arguments;    // or the failure's message
  };
  // Offers two possible id properties. canvasId is preferred, so canvas "7" gives the arguments
  // {"canvasId": "7"}.
  const Json id_schema = schema(Json{{"project_id", Json::object()}, {"canvasId", Json::object()}});
  // A null schema means the tool describes no parameters; reading then falls back to projectId.
  // Property names and action values go back exactly as the schema spells them, as with ACTION.
  const std::vector<Case> cases = {
      {"preferred over name order", Json{{"get_canvas", nullptr}, {"read_project", nullptr}}, "x", "read_project",
       Json{{"projectId", "x"}}},
      {"preferred list", Json{{"list_boards", nullptr}, {"list_projects", nullptr}}, std::nullopt, "list_projects",
       Json::object()},
      {"word order wins over name order", Json{{"get_zurar", id_schema}}, "7", "get_zurar", Json{{"canvasId", "7"}}},
      {"a reading name", Json{{"a_tool", nullptr}, {"Read_ZurarPage", schema(Json{{"uuid", Json::object()}})}}, "z",
       "Read_ZurarPage", Json{{"uuid", "z"}}},
      {"search serves for listing", Json{{"search_my_projects", nullptr}}, std::nullopt, "search_my_projects",
       Json::object()},
      {"search does not read", Json{{"search_my_projects", nullptr}}, "x", "", Json("平台没有开放画布读取工具")},
      {"no tool table", Json(), std::nullopt, "", Json("网关未提供工具")},
      {"action tool lists", Json{{"canvas_manage", kCanvasManage}}, std::nullopt, "canvas_manage",
       Json{{"action", "list"}}},
      {"action tool reads", Json{{"canvas_manage", kCanvasManage}}, "c9", "canvas_manage",
       Json{{"action", "get"}, {"canvas_id", "c9"}}},
      {"action tool without an id cannot read", Json{{"CanvasManage", schema(Json{{"Action", {{"enum", {"get"}}}}})}},
       "c9", "", Json("平台没有开放画布读取工具")},
      {"action tool by another spelling", Json{{"Canvas_Manage", schema(Json{{"ACTION", {{"enum", {"list"}}}}})}},
       std::nullopt, "Canvas_Manage", Json{{"ACTION", "list"}}},
  };
  for (const Case& c : cases) {
    // The choice is made from the tool table alone, so the session's address is never meant to be
    // called.
    GatewaySession session = bare_session("c1", "https://unused.example/mcp", c.tools);
    auto choice = pick_canvas_tool(session, c.canvas);
    if (c.tool.empty()) {
      ASSERT_FALSE(choice) << c.what;
      EXPECT_EQ(choice.error().message, c.arguments.get<std::string>()) << c.what;
    } else {
      ASSERT_TRUE(choice) << c.what << ": " << choice.error().joined();
      EXPECT_EQ(choice->name, c.tool) << c.what;
      EXPECT_EQ(choice->arguments, c.arguments) << c.what;
    }
  }
}

TEST(CanvasToolChoice, SchemaAndReplyReaders) {
  // Preference decides between several ids, not their order in the schema, and case and
  // underscores don't matter: Board_Id is found as a board id and beats a plain ID.
  EXPECT_EQ(find_id_property(Json{{"project_id", 1}, {"canvasId", 1}}), "canvasId");
  EXPECT_EQ(find_id_property(Json{{"Board_Id", 1}, {"ID", 1}}), "Board_Id");
  EXPECT_EQ(find_id_property(Json{{"name", 1}}), std::nullopt);
  EXPECT_EQ(find_id_property(Json::array()), std::nullopt);

  // The schema's order decides, not the order of the accepted names. page_size matches "pagesize",
  // the first accepted name, but limit comes first in the schema and wins.
  EXPECT_EQ(find_schema_param({"limit", "page_size"}, {"pagesize", "size", "limit", "perpage"}), "limit");
  EXPECT_EQ(find_schema_param({"Page_No"}, {"page", "pageno"}), "Page_No");
  // Names must match as a whole; "pages" doesn't count as "page".
  EXPECT_EQ(find_schema_param({"pages"}, {"page"}), std::nullopt);

  const std::vector<std::string> cursor = {"nextCursor", "next_cursor"};
  struct Case {
    const char* json;
    // Tells two outcomes apart: nullopt means the key wasn't found, while a null Json means it was
    // found and holds null.
    std::optional<Json> found;
  };
  // The order of the wanted keys decides within an object, so nextCursor beats next_cursor. A null
  // value still ends the search. Nested objects are searched, but arrays are not, so a cursor
  // inside a list item stays hidden.
  for (const Case& c : std::vector<Case>{
           {R"({"next_cursor":"b","nextCursor":"a"})", Json("a")},
           {R"({"data":{"nextCursor":"n"}})", Json("n")},
           {R"({"a":[{"nextCursor":"hidden"}]})", std::nullopt},
           {R"({"nextCursor":null,"next_cursor":"x"})", Json()},
           {R"({"a":{"x":1},"b":{"next_cursor":2}})", Json(2)},
           {R"(["nextCursor"])", std::nullopt},
       }) {
    EXPECT_EQ(json_get_any(Json::parse(c.json), cursor), c.found) << c.json;
  }

  // The nested array of 3 beats the outer one of 2, and the four-letter string isn't counted.
  EXPECT_EQ(largest_array_len(Json::parse(R"({"a":[1,2],"b":{"c":[1,2,3]},"d":"xxxx"})")), 3u);
  // Gives 2, the length of the outer array, because the search doesn't go into an array's items to
  // find the longer one.
  EXPECT_EQ(largest_array_len(Json::parse(R"([[1,2,3,4],1])")), 2u);
  EXPECT_EQ(largest_array_len(Json(5)), 0u);
}

// Each case pairs a schema with a plan for the server, then checks the arguments of each call and
// how many pages were kept.
TEST(CanvasPaging, PagesByScheduleAndSchema) {
  StandInServer server(test::gateway_server_options());
  struct Case {
    const char* what;
    Json properties;
    Json plan;
    std::vector<Json> sent;  // the arguments of each call, in order
    // Can be smaller than the number of calls, because a page identical to the one before it is
    // fetched but not kept.
    size_t pages;
  };
  const Json base = Json{{"q", "x"}};
  // The base arguments must go along with each call, so the expected ones are the base plus the
  // paging values.
  const auto with = [&](Json extra) {
    Json out = base;
    out.update(extra);
    return out;
  };
  // Without a size property a page of 50 counts as full: counts of 50, 50 and 49 give three calls.
  // A schema maximum of 500 is cut to 100, and a maximum of 0 is raised to 1. An explicit hasMore
  // overrides the count either way. Cursors a, b, a stop after the third call, because a was
  // already used.
  const std::vector<Case> cases = {
      {"no paging properties: one call", Json::object(), Json{{"counts", {100}}}, {base}, 1},
      {"page from 1 while pages are full",
       Json{{"page", Json::object()}},
       Json{{"counts", {50, 50, 49}}},
       {with({{"page", 1}}), with({{"page", 2}}), with({{"page", 3}})},
       3},
      {"minimum 0 starts at page 0, maximum 500 gives 100",
       Json{{"page", {{"minimum", 0}}}, {"page_size", {{"maximum", 500}}}},
       Json{{"counts", {100, 3}}},
       {with({{"page", 0}, {"page_size", 100}}), with({{"page", 1}, {"page_size", 100}})},
       2},
      {"default 0 starts at page 0, maximum 0 gives 1",
       Json{{"pageNo", {{"default", 0}}}, {"size", {{"maximum", 0}}}},
       Json{{"counts", {1, 0}}},
       {with({{"pageNo", 0}, {"size", 1}}), with({{"pageNo", 1}, {"size", 1}})},
       2},
      {"limit comes before page_size; offset grows by the size",
       Json{{"limit", {{"maximum", 2}}}, {"page_size", Json::object()}, {"offset", Json::object()}},
       Json{{"counts", {2, 2, 1}}},
       {with({{"limit", 2}, {"offset", 0}}), with({{"limit", 2}, {"offset", 2}}), with({{"limit", 2}, {"offset", 4}})},
       3},
      {"identical pages saying hasMore: called twice, one page",
       Json{{"page", Json::object()}},
       Json{{"counts", {1}}, {"more", {true}}, {"same", true}},
       {with({{"page", 1}}), with({{"page", 2}})},
       1},
      {"hasMore false ends a full page",
       Json{{"page", Json::object()}},
       Json{{"counts", {50}}, {"more", {false}}},
       {with({{"page", 1}})},
       1},
      {"hasMore true goes on below the size",
       Json{{"page", Json::object()}},
       Json{{"counts", {1}}, {"more", {true, false}}},
       {with({{"page", 1}}), with({{"page", 2}})},
       2},
      {"a nested cursor until it repeats",
       Json{{"cursor", Json::object()}},
       Json{{"counts", {1}}, {"cursors", {"a", "b", "a"}}, {"nested", true}},
       {base, with({{"cursor", "a"}}), with({{"cursor", "b"}})},
       3},
      {"an empty cursor ends",
       Json{{"page_token", Json::object()}, {"page", Json::object()}},
       Json{{"counts", {50}}, {"cursors", {""}}},
       {with({{"page", 1}})},
       1},
      {"60 calls at most", Json{{"page", Json::object()}}, Json{{"counts", {1}}, {"more", {true}}},
       std::vector<Json>(kMaxPagedCalls), 60},
  };
  for (const Case& c : cases) {
    const std::string tool = to_compact(c.plan) + c.what;  // a name of its own per case
    GatewaySession session = bare_session("c1", server.origin() + "/mcp/platform", Json{{tool, schema(c.properties)}});
    // The server is shared by all cases and keeps its requests, so only those after this count
    // belong to the current case.
    const size_t before = requests_to(server, "/mcp/platform").size();
    auto pages = call_paged_tool(session, tool, base);
    ASSERT_TRUE(pages) << c.what << ": " << pages.error().joined();
    EXPECT_EQ(pages->size(), c.pages) << c.what;
    const auto calls = requests_to(server, "/mcp/platform");
    // Stops on a wrong number of calls, because the loop below indexes them by the expected list.
    ASSERT_EQ(calls.size() - before, c.sent.size()) << c.what;
    for (size_t i = 0; i < c.sent.size(); ++i) {
      // A null entry means that only the number of calls matters. The 60-call case is a list of
      // such entries.
      if (c.sent[i].is_null()) continue;
      EXPECT_EQ(parse_json(calls[before + i]["body"].get<std::string>()).value()["params"]["arguments"], c.sent[i])
          << c.what << " call " << i;
    }
  }
}

TEST(CanvasPaging, AFailingPageFailsTheFetch) {
  StandInServer server(test::gateway_server_options());
  // The first page is full with 50 items, so a second call follows, and that one fails.
  const std::string tool = to_compact(Json{{"counts", {50}}, {"fail", 2}});
  GatewaySession session =
      bare_session("c1", server.origin() + "/mcp/platform", Json{{tool, schema(Json{{"page", Json::object()}})}});
  auto pages = call_paged_tool(session, tool, Json::object());
  // The good first page isn't returned as a partial result; the caller gets only the error, which
  // names the tool.
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().message, "读取工具 " + tool + " 执行失败");
}

}  // namespace
}  // namespace tovi
