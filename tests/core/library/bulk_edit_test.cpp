// Bulk edits through the real service: one table of calls over a library
// made by addPaths, each with the rows it must leave and the `prev` it must
// answer; a move between projects undone with its own answer; a call that
// fails half way leaving nothing; the archive flag with one shared time;
// and a write that waits for another connection's transaction instead of
// failing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/core/library/library_methods_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

// The rows of a query answer as a set: the ids of a, b and c follow the
// order in which ingest met the files, not their names.
Json as_set(Json rows) {
  std::sort(rows.begin(), rows.end(), [](const Json& x, const Json& y) { return x.dump() < y.dump(); });
  return rows;
}

// The sample library with three projects; a, b, c are 海报_V1, 海报_V2 and square.
struct EditLibrary {
  TempDir dir;
  LibraryService lib{dir / "data"};
  std::map<std::string, int64_t> ids = add_sample_media(lib, dir.path());
  int64_t a = ids.at("海报_V1.png"), b = ids.at("海报_V2.png"), c = ids.at("square.png");
  Json p1 = lib.result("createProject", Json::array({"p1"}));
  Json p2 = lib.result("createProject", Json::array({"p2"}));
  Json p3 = lib.result("createProject", Json::array({"p3"}));

  // The ids as a SQL list, for the checking queries.
  std::string in(std::initializer_list<int64_t> list) const {
    std::string text;
    for (int64_t id : list) text += (text.empty() ? "" : ",") + std::to_string(id);
    return "(" + text + ")";
  }
  std::vector<std::string> search(const std::string& q) {
    return item_names(lib.result("list", Json::array({{{"q", q}}})));
  }
};

TEST(BulkEdit, IdsThatNameNothingAreSaidSo) {
  EditLibrary l;
  const int64_t a = l.a;
  struct Case {
    const char* method;
    Json args;
    std::string error;
  };
  const Case refused[] = {
      {"update", Json::array({Json::array({99999}), {{"note", "x"}}}), "素材 99999 不存在"},
      {"addTag", Json::array({Json::array({99999}), "new tag"}), "素材 99999 不存在"},
      {"addTag", Json::array({Json::array({99998, 99999}), "new tag"}), "素材 99998、99999 不存在"},
      {"setPick", Json::array({Json::array({99999}), 1}), "素材 99999 不存在"},
      {"addToProject", Json::array({Json::array({a}), 99999}), "项目 99999 不存在"},
      {"moveToProject", Json::array({Json::array({a}), 99999}), "项目 99999 不存在"},
      {"removeFromProject", Json::array({Json::array({a}), 99999}), "项目 99999 不存在"},
  };
  const std::vector<Json> links = l.lib.rows("SELECT asset_id,project_id FROM asset_projects ORDER BY 1,2");
  for (const Case& c : refused) EXPECT_EQ(l.lib.error(c.method, c.args), c.error) << c.method << " " << c.args;
  // Nothing of a refused call was written.
  EXPECT_EQ(l.lib.count("SELECT count(*) FROM tags WHERE name='new tag'"), 0);
  EXPECT_EQ(l.lib.rows("SELECT asset_id,project_id FROM asset_projects ORDER BY 1,2"), links);

  // Named beside real assets, the unknown ids are the answer's errors and
  // the real ones are edited.
  EXPECT_EQ(l.lib.result("update", Json::array({Json::array({a, 99999}), {{"note", "kept"}}})),
            (Json{{"prev", Json::array()}, {"errors", {"素材 99999 不存在"}}}));
  EXPECT_EQ(l.lib.rows("SELECT note FROM assets WHERE id=?", {a}), (std::vector<Json>{{{"note", "kept"}}}));
  EXPECT_EQ(l.lib.result("addTag", Json::array({Json::array({99999, a}), "只此一个"})),
            (Json{{"prev", Json::array()}, {"errors", {"素材 99999 不存在"}}}));
  EXPECT_EQ(l.lib.rows("SELECT x.asset_id FROM asset_tags x JOIN tags t ON t.id=x.tag_id WHERE t.name='只此一个'"),
            (std::vector<Json>{{{"asset_id", a}}}));
  // A look-up of an unknown asset still answers null.
  EXPECT_EQ(l.lib.result("get", Json::array({99999})), Json());
}

TEST(BulkEdit, EachCallLeavesItsRowsAndAnswersItsPrev) {
  EditLibrary l;
  const int64_t a = l.a, b = l.b, c = l.c;
  const Json p1 = l.p1, p2 = l.p2, p3 = l.p3;
  const std::string abc = l.in({a, b, c});
  const std::string facts =
      "SELECT id,note,prompt,prompt_src,model,model_manual,atype,atype_manual FROM assets WHERE id IN" + l.in({a, b});
  const std::string links = "SELECT asset_id,project_id FROM asset_projects";
  const std::string tag_links = "SELECT t.name,x.asset_id FROM asset_tags x JOIN tags t ON t.id=x.tag_id";
  auto fact_row = [](int64_t id, Json note, Json prompt, Json src, Json model, int model_manual, Json atype,
                     int atype_manual) {
    return Json{{"id", id},         {"note", note},
                {"prompt", prompt}, {"prompt_src", src},
                {"model", model},   {"model_manual", model_manual},
                {"atype", atype},   {"atype_manual", atype_manual}};
  };

  struct Case {
    const char* what;
    const char* method;
    Json args;
    std::string check;  // a query whose rows the call must leave
    Json rows;
    Json prev = Json::array();
  };
  const Case cases[] = {
      {"update sets the four facts and marks them as the user's", "update",
       Json::array({{a, b}, {{"note", "夜景"}, {"prompt", "neon"}, {"model", "Flux"}, {"atype", "海报"}}}), facts,
       Json::array({fact_row(a, "夜景", "neon", "手动", "Flux", 1, "海报", 1),
                    fact_row(b, "夜景", "neon", "手动", "Flux", 1, "海报", 1)})},
      {"a key present with null stores NULL; absent keys stay", "update",
       Json::array({{a}, {{"note", nullptr}, {"other", "ignored"}}}), facts,
       Json::array({fact_row(a, nullptr, "neon", "手动", "Flux", 1, "海报", 1),
                    fact_row(b, "夜景", "neon", "手动", "Flux", 1, "海报", 1)})},
      {"an element that is no integer matches no asset", "update",
       Json::array({{"x", Json::array({a})}, {{"note", "n"}}}), "SELECT count(*) n FROM assets WHERE note='n'",
       Json::array({{{"n", 0}}})},
      {"addTag makes one tag row and a link per asset", "addTag", Json::array({{a, b, c}, "赛博"}), tag_links,
       Json::array({{{"name", "赛博"}, {"asset_id", a}},
                    {{"name", "赛博"}, {"asset_id", b}},
                    {{"name", "赛博"}, {"asset_id", c}}})},
      {"addTag of a tag already there adds nothing", "addTag", Json::array({{a}, "赛博"}),
       "SELECT count(*) n FROM tags", Json::array({{{"n", 1}}})},
      {"removeTag drops the link and keeps the tag", "removeTag", Json::array({{a}, "赛博"}),
       "SELECT (SELECT count(*) FROM tags) tags,(SELECT count(*) FROM asset_tags) links",
       Json::array({{{"tags", 1}, {"links", 2}}})},
      {"removeTag of a name nobody carries changes nothing", "removeTag", Json::array({{a, b}, "无此标签"}),
       "SELECT count(*) links FROM asset_tags", Json::array({{{"links", 2}}})},
      {"setPick writes the value as sent", "setPick", Json::array({{a, c}, 1}),
       "SELECT id,pick FROM assets WHERE id IN" + abc,
       Json::array({{{"id", a}, {"pick", 1}}, {{"id", b}, {"pick", 0}}, {{"id", c}, {"pick", 1}}})},
      {"groupVersions gives one new key to all and marks it manual", "groupVersions", Json::array({{a, b, c}}),
       "SELECT count(DISTINCT grp) keys,min(grp) GLOB 'tovi-[0-9]*' shaped,min(grp_manual) manual FROM assets WHERE "
       "id IN" +
           abc,
       Json::array({{{"keys", 1}, {"shaped", 1}, {"manual", 1}}})},
      {"ungroup clears the key and keeps it manual", "ungroup", Json::array({{c}}),
       "SELECT grp,grp_manual FROM assets WHERE id=" + std::to_string(c),
       Json::array({{{"grp", nullptr}, {"grp_manual", 1}}})},
      {"addToProject links each asset", "addToProject", Json::array({{a, b}, p1}), links,
       Json::array({{{"asset_id", a}, {"project_id", p1}}, {{"asset_id", b}, {"project_id", p1}}})},
      {"addToProject twice keeps one link", "addToProject", Json::array({{a, a}, p2}), links,
       Json::array({{{"asset_id", a}, {"project_id", p1}},
                    {{"asset_id", a}, {"project_id", p2}},
                    {{"asset_id", b}, {"project_id", p1}}})},
      {"removeFromProject drops that link only", "removeFromProject", Json::array({{b}, p1}), links,
       Json::array({{{"asset_id", a}, {"project_id", p1}}, {{"asset_id", a}, {"project_id", p2}}})},
      {"moveToProject answers the former links and leaves the new one", "moveToProject", Json::array({{a, b}, p3}),
       links, Json::array({{{"asset_id", a}, {"project_id", p3}}, {{"asset_id", b}, {"project_id", p3}}}),
       Json::array({{a, p1}, {a, p2}})},
      {"restoreProjects answers the links it took and puts back the given ones", "restoreProjects",
       Json::array({{a}, {{a, p1}, {a, p2}}}), links,
       Json::array({{{"asset_id", a}, {"project_id", p1}},
                    {{"asset_id", a}, {"project_id", p2}},
                    {{"asset_id", b}, {"project_id", p3}}}),
       Json::array({{a, p3}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(l.lib.result(c.method, c.args), (Json{{"prev", c.prev}}));
    EXPECT_EQ(as_set(l.lib.rows(c.check)), as_set(c.rows));
  }
  // The text edits refreshed the search rows: tags, notes and prompts are found.
  EXPECT_EQ(l.search("赛博"), (std::vector<std::string>{"海报_V2.png", "square.png"}));
  EXPECT_EQ(l.search("夜景"), (std::vector<std::string>{"海报_V2.png"}));
  EXPECT_EQ(l.search("neon").size(), 3u);  // a, b and square's own prompt
}

TEST(BulkEdit, MoveAndRestoreMakeARoundTripWithTheirOwnAnswers) {
  EditLibrary l;
  l.lib.result("addToProject", Json::array({{l.a}, l.p1}));
  l.lib.result("addToProject", Json::array({{l.a, l.b}, l.p2}));
  const auto links = [&] { return Json(l.lib.rows("SELECT asset_id,project_id FROM asset_projects ORDER BY 1,2")); };
  const Json before = links();
  // The page keeps the answer of the move and hands its prev back to undo it.
  const Json moved = l.lib.result("moveToProject", Json::array({{l.a, l.b, l.c}, l.p3}));
  EXPECT_EQ(moved["prev"], Json::array({{l.a, l.p1}, {l.a, l.p2}, {l.b, l.p2}}));
  const Json restored = l.lib.result("restoreProjects", Json::array({{l.a, l.b, l.c}, moved["prev"]}));
  EXPECT_EQ(restored["prev"], Json::array({{l.a, l.p3}, {l.b, l.p3}, {l.c, l.p3}}));
  EXPECT_EQ(links(), before);
}

TEST(BulkEdit, AFailingCallLeavesEveryRowAsItWas) {
  EditLibrary l;
  l.lib.result("addToProject", Json::array({{l.a, l.b}, l.p1}));
  const auto links = [&] { return Json(l.lib.rows("SELECT asset_id,project_id FROM asset_projects ORDER BY 1,2")); };
  const Json before = links();
  // The pairs are read after every asset's links were taken away; anything
  // but a pair fails the call, and the links taken come back with the rollback.
  for (const Json& pairs :
       {Json::array({{l.a, l.p2}, {l.b}}), Json::array({{l.a, l.p2}, 5}), Json::array({{l.a, l.p2, l.p3}})}) {
    EXPECT_NE(l.lib.error("restoreProjects", Json::array({{l.a, l.b}, pairs})).find("参数数量"), std::string::npos)
        << pairs;
    EXPECT_EQ(links(), before) << pairs;
  }
  // Not an array: nothing chosen, nothing restored, nothing changed.
  EXPECT_EQ(l.lib.result("restoreProjects", Json::array({l.a, "x"})), (Json{{"prev", Json::array()}}));
  EXPECT_EQ(links(), before);
}

TEST(BulkEdit, ArchiveTakesIntegersOnlyAndSharesOneTime) {
  EditLibrary l;
  const int64_t a = l.a, b = l.b, c = l.c;
  EXPECT_EQ(l.lib.result("archiveAssets", Json::array({{a, std::to_string(b), c, 1.5}})), true);
  const auto state = [&](int64_t id) {
    return l.lib.rows("SELECT archived,archived_at FROM assets WHERE id=?", {id})[0];
  };
  EXPECT_EQ(state(a)["archived"], 1);
  EXPECT_EQ(state(b), (Json{{"archived", 0}, {"archived_at", nullptr}}));
  EXPECT_TRUE(state(a)["archived_at"].is_number_integer());
  EXPECT_EQ(state(a)["archived_at"], state(c)["archived_at"]);
  // Archived assets leave the default view.
  EXPECT_EQ(item_names(l.lib.result("list", Json::array({Json::object()}))).size(), 6u);

  EXPECT_EQ(l.lib.result("unarchiveAssets", Json::array({{a, c}})), true);
  for (int64_t id : {a, c}) EXPECT_EQ(state(id), (Json{{"archived", 0}, {"archived_at", nullptr}}));
  EXPECT_EQ(l.lib.result("archiveAssets", Json::array({"not a list"})), true);
}

// A second connection of another program holds a write transaction while
// the move runs: the move waits for it (and then sees what it wrote)
// instead of failing with "database is locked".
TEST(BulkEdit, AWriteWaitsForAnotherConnectionsTransaction) {
  TempDir dir;
  ASSERT_EQ(run_core(dir / "data", {"--bench-seed", "50"}).exit_code, 0);
  LibraryService lib(dir / "data");
  const Json target = lib.result("createProject", Json::array({"target"}));
  const Json other = lib.result("createProject", Json::array({"other"}));

  ASSERT_TRUE(exec_batch(lib.state.db, "BEGIN IMMEDIATE"));
  lib.exec("INSERT INTO asset_projects VALUES(7,?)", {other});
  lib.core.send_line(to_compact(Json{{"id", "move"}, {"method", "moveToProject"}, {"args", {{7, 8}, target}}}));
  // No answer while the other transaction is open.
  EXPECT_EQ(lib.core.read_line(1000), "");
  ASSERT_TRUE(exec_batch(lib.state.db, "COMMIT"));
  const auto reply = parse_json(lib.core.read_line());
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, (Json{{"id", "move"}, {"result", {{"prev", {{7, other}}}}}}));
  EXPECT_EQ(Json(lib.rows("SELECT asset_id,project_id FROM asset_projects ORDER BY 1")),
            Json::array({{{"asset_id", 7}, {"project_id", target}}, {{"asset_id", 8}, {"project_id", target}}}));
}

}  // namespace
}  // namespace tovi::test
