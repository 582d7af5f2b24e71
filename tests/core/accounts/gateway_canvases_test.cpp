// Finding canvases and their media: the walkers over small documents, the
// NeoWoW folder walk, the LibTV listing with its teams and its read
// attempts, WorkRally's canvas tool, and the annotation from the gateway's
// tables.
#include "core/accounts/gateway_canvases.h"

#include "tests/core/accounts/gateway_fixtures.h"

namespace tovi {
namespace {

using test::bare_session;
using test::requests_to;
using test::StandInServer;

// Each call starts at depth 0 with a fresh seen set, so a repeated session id is dropped within
// one document and not across calls.
std::vector<Json> canvases_of(const char* json) {
  std::set<std::string> seen;
  std::vector<Json> out;
  collect_canvases(Json::parse(json), seen, out, 0);
  return out;
}

// Starts the media walk at depth 0 with a null pointer and an empty string as its context and a
// fresh seen set. Repeated addresses are therefore dropped per call, and the cases below can't
// influence each other.
std::vector<Json> items_of(const Json& value) {
  std::set<std::string> seen;
  std::vector<Json> out;
  collect_canvas_items(value, nullptr, "", seen, out, 0);
  return out;
}

// An array nested `depth` levels around `inner`.
Json nested(Json inner, size_t depth) {
  // Json::array makes the wrapping explicit, since plain braces around one value need not produce
  // an array. The old value is moved into the new array before the assignment, so a depth of 2
  // turns x into [[x]] and a depth of 0 returns x unchanged.
  for (size_t i = 0; i < depth; ++i) inner = Json::array({std::move(inner)});
  return inner;
}

// One document holds the ways a canvas record can look: different names for the id, title, time
// and cover, numbers where text is expected, a repeat, and a record nested in another.
TEST(CanvasWalk, CanvasRecords) {
  // The outer object with id 1 has an empty title and is no canvas itself, yet its children are
  // still walked. The second u1 is dropped as a repeat, and u2 inside it stays unfound, because
  // the walk doesn't descend into a record it has recognised as a canvas.
  const auto found = canvases_of(R"([
    {"id": 1, "title": "", "children": [{"projectUuid": "u1", "id": 9, "name": "One", "updateTime": "1700",
                                         "updated_at": 12, "imageUrl": "https://c/1.png"}]},
    {"projectUuid": "u1", "name": "Again", "inner": {"projectUuid": "u2", "name": "Hidden"}},
    {"canvas_id": 42, "canvasName": "Two", "updateTime": 7, "cover": "x"},
    {"sessionId": "", "uuid": "u3", "project_name": "Three", "updated_at": 18446744073709551615}
  ])");
  // Three remain: u1, 42 and u3. The assertion is fatal because the lines below index into the
  // vector.
  ASSERT_EQ(found.size(), 3u);
  // The numeric id 9 becomes the text "9" in legacy. With both times present, upd takes the text
  // of updateTime, "1700", while updated takes the number 12 from updated_at.
  EXPECT_EQ(found[0], (Json{{"session", "u1"},
                            {"legacy", "9"},
                            {"title", "One"},
                            {"upd", "1700"},
                            {"updated", 12},
                            {"cover", "https://c/1.png"}}));
  // A numeric canvas_id serves as the session in text form. The single updateTime of 7 fills both
  // fields, as the text "7" and as the number 7, and a missing legacy id becomes an empty string.
  EXPECT_EQ(found[1],
            (Json{{"session", "42"}, {"legacy", ""}, {"title", "Two"}, {"upd", "7"}, {"updated", 7}, {"cover", "x"}}));
  // An empty sessionId doesn't count as an id, so the search goes on to uuid.
  EXPECT_EQ(found[2]["session"], "u3");
  // 18446744073709551615 is 2^64-1, which doesn't fit a signed 64-bit integer. Such a time is
  // reported as 0 and the canvas is kept.
  EXPECT_EQ(found[2]["updated"], 0);

  // Nine levels of arrays around a canvas still find it; ten do not.
  const Json canvas = Json{{"id", "deep"}, {"name", "Deep"}};
  std::set<std::string> seen;
  std::vector<Json> out;
  collect_canvases(nested(canvas, 9), seen, out, 0);
  EXPECT_EQ(out.size(), 1u);
  out.clear();
  // Without this the id "deep" would still count as seen, and the next walk would come back empty
  // for that reason instead of the depth limit.
  seen.clear();
  collect_canvases(nested(canvas, 10), seen, out, 0);
  EXPECT_TRUE(out.empty());
}

// Covers which addresses count as media, how their kind is decided, and which details of the
// surrounding node travel with them.
TEST(CanvasWalk, MediaItems) {
  struct Case {
    const char* what;
    const char* json;
    std::vector<std::pair<std::string, std::string>> items;  // url, kind
  };
  // Expected items stand in walk order, which follows the sorted member names of a JSON object and
  // not the order in the text: audio_src comes before image and videoLink although it is written
  // last. Two addresses that differ in the query alone share a key, so ?s=2 is dropped after ?s=1.
  // A node's type gives the kind for its url member, but not for link.
  const std::vector<Case> cases = {
      {"same key twice keeps the first form",
       R"({"a":"https://x/p.PNG?s=1","b":"https://x/p.PNG?s=2"})",
       {{"https://x/p.PNG?s=1", "image"}}},
      {"covers, avatars and thumbs are never items",
       R"({"coverUrl":"https://x/a.png","Avatar":"https://x/b.png","thumbSmall":"https://x/c.mp4"})",
       {}},
      {"kind by member name",
       R"({"videoLink":"https://x/v","image":"http://x/i","audio_src":"https://x/a#t"})",
       {{"https://x/a#t", "audio"}, {"http://x/i", "image"}, {"https://x/v", "video"}}},
      {"kind by the node's type under an output member",
       R"({"id":"n","type":"video","url":"https://x/clip"})",
       {{"https://x/clip", "video"}}},
      {"no kind under another member", R"({"id":"n","type":"video","link":"https://x/clip"})", {}},
      {"outputs outside a node have no kind", R"({"outputs":["https://x/clip"]})", {}},
      {"not a web address", R"({"file":"ftp://x/a.png","other":"x/a.png"})", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    // The table compares address and kind alone; the remaining fields are checked on two full
    // nodes below.
    for (const Json& item : items_of(Json::parse(c.json))) got.emplace_back(item["url"], item["kind"]);
    EXPECT_EQ(got, c.items) << c.what;
  }

  // The first node keeps its details in data and its address in result, so facts from one branch
  // must reach an address in another. The second has its details directly on the node and
  // competing ids, uuid and nodeId.
  const auto items = items_of(Json::parse(R"({"nodes":[
    {"nodeKey": "k1", "title": "T", "data": {"universalPrompt": "a cat", "model": "m2", "label": "L", "mediaSource": "upload"},
     "result": {"url": "https://x/out/photo.JPG?sig=1"}},
    {"uuid": "u", "nodeId": 7, "prompt": "outer", "modelName": "m3", "name": "N", "files": ["https://x/f.Mp3"]}]})"));
  ASSERT_EQ(items.size(), 2u);
  // The key is the address without its query and keeps its case, while ext is lowered from JPG to
  // jpg and leads to the kind image. The label "L" inside data wins over the node's title "T", and
  // the mediaSource "upload" sets the upload flag.
  EXPECT_EQ(items[0], (Json{{"url", "https://x/out/photo.JPG?sig=1"},
                            {"key", "https://x/out/photo.JPG"},
                            {"ext", "jpg"},
                            {"kind", "image"},
                            {"node", "k1"},
                            {"label", "L"},
                            {"prompt", "a cat"},
                            {"model", "m2"},
                            {"upload", true}}));
  // nodeId wins over uuid and its number 7 becomes text. The member name files says nothing about
  // the kind, so audio comes from the ending .Mp3. Without a mediaSource the upload flag is false.
  EXPECT_EQ(items[1], (Json{{"url", "https://x/f.Mp3"},
                            {"key", "https://x/f.Mp3"},
                            {"ext", "mp3"},
                            {"kind", "audio"},
                            {"node", "7"},
                            {"label", "N"},
                            {"prompt", "outer"},
                            {"model", "m3"},
                            {"upload", false}}));

  // Within 24 levels an address is found; beyond, it is ignored.
  const Json media = Json{{"image", "https://x/deep.png"}};
  // Twenty-three arrays plus the object itself make 24 containers around the address, the deepest
  // that still works. One more array makes 25 and the result is empty.
  EXPECT_EQ(items_of(nested(media, 23)).size(), 1u);
  EXPECT_TRUE(items_of(nested(media, 24)).empty());
}

TEST(CanvasWalk, TeamIds) {
  std::set<int64_t> ids;
  // Ids are taken from members named for a team, whatever their case or underscore, and from plain
  // id members below a team or teams member. That context carries downward, so the owner inside
  // team.info contributes 31.
  find_team_id(Json::parse(R"({"teamId":"88","team_ID":"+12","user":{"id":5,"teams":[{"id":77},{"id":"-3"},{"id":"x"}]},
                             "team":{"info":{"id":0,"owner":{"id":31}}},"spaces":[{"id":4}]})"),
               false, ids, 0);
  // Text is accepted as well as numbers, with "+12" read as 12. The ids 0 and "-3" are dropped for
  // not being positive and "x" for not being a number, while 5 and 4 belong to a user and a space.
  EXPECT_EQ(ids, (std::set<int64_t>{12, 31, 77, 88}));
  ids.clear();
  // With the flag set to true the walk starts as if already inside a team, so a bare id of 6
  // counts. The set is cleared first because the function adds to what it is given.
  find_team_id(Json::parse(R"([{"id": 6}])"), true, ids, 0);
  EXPECT_EQ(ids, (std::set<int64_t>{6}));
}

// Checks the merged listing, then the exact requests behind it, then a refused reply and the
// reading of one canvas.
TEST(CanvasListing, NeowowWalksEachFolderOnce) {
  StandInServer server(test::gateway_server_options());
  // The base address ends in a slash on purpose: the request paths checked below must not contain
  // a double slash.
  GatewaySession session = bare_session("neowow", server.origin() + "/nw/ok/");
  session.token = "nk";
  auto listed = list_canvases(session);
  ASSERT_TRUE(listed) << listed.error().joined();
  ASSERT_EQ(listed->size(), 97u);
  EXPECT_EQ(listed->front()["session"], "s4");
  EXPECT_EQ(listed->front()["title"], "Canvas 4");
  EXPECT_EQ(
      listed->back(),
      (Json{{"session", "inner"}, {"legacy", ""}, {"title", "Inner"}, {"upd", "1700"}, {"updated", 9}, {"cover", ""}}));
  std::vector<std::string> urls;
  for (const Json& request : requests_to(server, "/nw/ok/agent")) urls.push_back(request["url"]);
  const std::string list = "/nw/ok/agent/story-canvas/session/list/v3?pageNum=";
  const std::string rest = "&pageSize=100&sortField=updateTime&sortOrder=desc";
  // The top level is read page by page until page 2, then the folder from its own page 1. A folder
  // walked twice would show up as a fourth request. The slash in the folder id is sent as %2F,
  // which keeps it inside the query value.
  EXPECT_EQ(urls,
            (std::vector<std::string>{list + "1" + rest, list + "2" + rest, list + "1" + rest + "&folderId=f%2F1"}));

  GatewaySession broken = bare_session("neowow", server.origin() + "/nw/not-list");
  broken.token = "nk";
  auto refused = list_canvases(broken);
  // A reply without a usable list is an error; returning an empty listing would look like an
  // account without canvases.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "无效的 NeoWoW 画布清单");

  auto read = read_canvas_items(session, "a b/c");
  ASSERT_TRUE(read) << read.error().joined();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0]["kind"], "video");
  EXPECT_EQ((*read)[0]["prompt"], "p");
  // The canvas id is escaped as one path segment: the space becomes %20 and the slash %2F, so the
  // id can't add a level to the path.
  EXPECT_EQ(requests_to(server, "/nw/ok/agent/story-canvas/session/a%20b%2Fc").size(), 1u);
}

// A tool description with paging. The listing takes its page size from the maximum given here,
// which is why the calls below carry page_size 20.
const Json kPagedList = Json{{"properties", {{"page", {{"type", "integer"}}}, {"page_size", {{"maximum", 20}}}}}};

// Projects come from the plain listing first and then from one further listing for each team id
// that was found.
TEST(CanvasListing, LibtvAddsItsTeamsProjects) {
  StandInServer server(test::gateway_server_options());
  // Tools map a name to its input description, which may be null. get_team_detail requires a
  // teamId, so it can't be called while team ids are still being looked for and is absent from the
  // expected calls.
  const Json tools = {{"list_projects", kPagedList},
                      {"whoami", nullptr},
                      {"get_team_detail", {{"required", {"teamId"}}}},
                      {"list_accounts", Json::object()}};
  GatewaySession session = bare_session("libtv", server.origin() + "/mcp/platform", tools);
  auto listed = list_canvases(session);
  ASSERT_TRUE(listed) << listed.error().joined();
  std::vector<std::string> sessions;
  for (const Json& canvas : *listed) sessions.push_back(canvas["session"]);
  EXPECT_EQ(sessions, (std::vector<std::string>{"p-me", "shared", "p-77", "p-88"}));
  EXPECT_EQ((*listed)[0]["legacy"], "11");

  std::vector<std::string> called;
  for (const Json& request : requests_to(server, "/mcp/platform")) {
    // Reads a tool name from each logged request, so this relies on the listing sending nothing
    // but tool calls. The session already carries its tools and needs no request to fetch them.
    const Json body = parse_json(request["body"].get<std::string>()).value();
    called.push_back(body["params"]["name"].get<std::string>() + to_compact(body["params"]["arguments"]));
  }
  // The order matters: the account's own projects, then the argument-free account tools, then the
  // teams in ascending order, 77 before 88. Team listings repeat the paging arguments and add the
  // teamId as a number.
  EXPECT_EQ(called, (std::vector<std::string>{R"(list_projects{"page":1,"page_size":20})", "list_accounts{}",
                                              "whoami{}", R"(list_projects{"page":1,"page_size":20,"teamId":77})",
                                              R"(list_projects{"page":1,"page_size":20,"teamId":88})"}));
}

// Each case offers a set of tools and names a canvas, and pins which read attempts follow one
// another and whose result or failure is reported.
TEST(CanvasListing, LibtvReadAttempts) {
  StandInServer server(test::gateway_server_options());
  const Json readers = {{"read_project", nullptr}, {"get_project_snapshot", nullptr}};
  // A tool that covers several actions through an enum. It offers get here and takes a canvas_id,
  // which makes it usable as a further way to read a canvas.
  const Json action = {
      {"canvas_manage", {{"properties", {{"action", {{"enum", {"get"}}}}, {"canvas_id", Json::object()}}}}}};
  struct Case {
    const char* what;
    Json tools;
    std::string canvas;
    std::vector<std::string> urls;  // or the failure's message alone
    // Left empty when the sequence of calls isn't checked.
    std::vector<std::string> calls;
  };
  // For "full" the nodes and the media section are enough. For "bare" these two bring no media, so
  // a third call asks for section "all". For "broken" the failure of the last reader tried is the
  // one reported, unless the action tool can still deliver.
  const std::vector<Case> cases = {
      {"covered by read_project",
       readers,
       "full",
       {"https://cdn.test/r/full.png"},
       {R"(read_project{"projectId":"full","view":"nodes"})",
        R"(get_project_snapshot{"projectId":"full","section":"media"})"}},
      {"no media yet: the whole snapshot",
       readers,
       "bare",
       {"https://cdn.test/all/bare.mp4"},
       {R"(read_project{"projectId":"bare","view":"nodes"})",
        R"(get_project_snapshot{"projectId":"bare","section":"media"})",
        R"(get_project_snapshot{"projectId":"bare","section":"all"})"}},
      {"all failed: the last failure", readers, "broken", {"读取工具 get_project_snapshot 执行失败"}, {}},
      {"all failed: the action tool",
       [&] {
         // Works on a copy because readers is shared by the other cases; update adds canvas_manage
         // beside the two failing readers.
         Json t = readers;
         t.update(action);
         return t;
       }(),
       "broken",
       {"https://cdn.test/w/broken"},
       {}},
      {"nothing to read with", Json{{"list_projects", nullptr}}, "x", {"LibTV 未开放画布读取接口"}, {}},
  };
  for (const Case& c : cases) {
    GatewaySession session = bare_session("libtv", server.origin() + "/mcp/platform", c.tools);
    // The server and its log are shared by all cases, so this count marks where the requests of
    // the current case begin.
    const size_t before = requests_to(server, "/mcp/platform").size();
    auto items = read_canvas_items(session, c.canvas);
    std::vector<std::string> got;
    if (items) {
      for (const Json& item : *items) got.push_back(item["url"]);
    } else {
      // A failure is stored as a single entry, which lets one comparison cover both outcomes.
      got.push_back(items.error().message);
    }
    EXPECT_EQ(got, c.urls) << c.what;
    if (c.calls.empty()) continue;
    std::vector<std::string> called;
    const auto requests = requests_to(server, "/mcp/platform");
    for (size_t i = before; i < requests.size(); ++i) {
      const Json body = parse_json(requests[i]["body"].get<std::string>()).value();
      called.push_back(body["params"]["name"].get<std::string>() + to_compact(body["params"]["arguments"]));
    }
    EXPECT_EQ(called, c.calls) << c.what;
  }
}

// One tool serves both the listing and the reading here, chosen through its action argument.
TEST(CanvasListing, WorkrallyUsesItsCanvasTool) {
  StandInServer server(test::gateway_server_options());
  GatewaySession session = bare_session("workrally", server.origin() + "/mcp/workrally");
  // The enum must contain both list and get for the two calls below. The limits in the description
  // shape the paging: a minimum of 1 for page and a maximum of 50 for page_size.
  session.tools = Json{{"canvas_manage",
                        {{"properties",
                          {{"action", {{"enum", {"list", "get"}}}},
                           {"canvas_id", {{"type", "string"}}},
                           {"page", {{"type", "integer"}, {"minimum", 1}}},
                           {"page_size", {{"type", "integer"}, {"maximum", 50}}}}}}}};
  auto listed = list_canvases(session);
  ASSERT_TRUE(listed) << listed.error().joined();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["session"], "w1");
  auto items = read_canvas_items(session, "w1");
  ASSERT_TRUE(items) << items.error().joined();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0]["prompt"], "a cat");
  EXPECT_EQ((*items)[0]["model"], "m1");
  std::vector<Json> arguments;
  for (const Json& request : requests_to(server, "/mcp/workrally"))
    arguments.push_back(parse_json(request["body"].get<std::string>()).value()["params"]["arguments"]);
  // Exactly two requests: the single canvas of page 1 doesn't lead to a second page, and get sends
  // no paging arguments although the tool describes them.
  EXPECT_EQ(arguments, (std::vector<Json>{Json{{"action", "list"}, {"page", 1}, {"page_size", 50}},
                                          Json{{"action", "get"}, {"canvas_id", "w1"}}}));
}

// Gives the suite its own name while taking the temporary library and its open database from the
// shared fixture.
class CanvasAnnotation : public test::GatewayLibrary {};

TEST_F(CanvasAnnotation, AddsTheLocalStateAndFollowsLegacyIds) {
  // The third value, "lt", is the prefix of the gateway's tables, as the lt_canvases and lt_stats
  // rows below show.
  const Gateway libtv{"libtv", "LibTV", "lt", "login", "https://unused.example/mcp"};
  ASSERT_TRUE(ensure_gateway_tables(libtv, state.db));
  // The rows differ on purpose: local state stored under a legacy id, a row full of NULLs,
  // statistics for another update stamp (u9 against u1), and statistics that don't parse.
  ASSERT_TRUE(exec_batch(state.db,
                         "INSERT INTO lt_canvases(session,title,folder,files,total,want) VALUES"
                         "('old-1','A','Folder A',3,5,1),('same','B',NULL,NULL,NULL,NULL);"
                         "INSERT INTO lt_stats VALUES('new-1','u1','{\"video\":2}'),('same','u9','{\"video\":1}'),"
                         "('plain','u1','not json');"));
  std::vector<Json> canvases = {
      Json{{"session", "new-1"}, {"legacy", "old-1"}, {"upd", "u1"}, {"cover", "https://c/a.png"}},
      Json{{"session", "same"}, {"legacy", "same"}, {"upd", "u1"}, {"cover", "http://c/b.png"}},
      Json{{"session", "plain"}, {"legacy", ""}, {"upd", "u1"}, {"cover", 5}},
  };
  ASSERT_TRUE(annotate_canvas_list(state, libtv, canvases));
  // Local state is found through the legacy id old-1, while the statistics are found under the
  // current id new-1 with the matching stamp u1.
  EXPECT_EQ(canvases[0], (Json{{"session", "new-1"},
                               {"legacy", "old-1"},
                               {"upd", "u1"},
                               {"cover", "https://c/a.png"},
                               {"want", true},
                               {"done", 3},
                               {"total", 5},
                               {"local", "Folder A"},
                               {"stat", {{"video", 2}}}}));
  // NULL columns turn into false, 0 and an empty folder. The statistics stored for u9 are left out
  // because the canvas now stands at u1, and the http cover is blanked.
  EXPECT_EQ(canvases[1], (Json{{"session", "same"},
                               {"legacy", "same"},
                               {"upd", "u1"},
                               {"cover", ""},
                               {"want", false},
                               {"done", 0},
                               {"total", 0},
                               {"local", ""}}));
  // Unreadable statistics are left out without failing the whole annotation, and a cover that
  // isn't text becomes an empty string.
  EXPECT_FALSE(canvases[2].contains("stat"));
  EXPECT_EQ(canvases[2]["cover"], "");
}

}  // namespace
}  // namespace tovi
