// The list method through the real service, over a library made by addPaths
// (and a few rows set by hand for the states ingest cannot make): every
// view and scope, each filter, the six sorts, paging edges, full-text
// search with CJK and with search syntax in the text, stacking of version
// groups, the visual search modes and the offline marks.
#include <gtest/gtest.h>

#include "core/library/asset_list.h"
#include "core/library/fts.h"
#include "core/runtime/json_rows.h"
#include "tests/core/library/library_methods_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

using Names = std::vector<std::string>;

const Names kPresent = {"海报_V1.png", "海报_V2.png", "海报_final.png", "square.png",
                        "clip.mp4",    "ref.jpg",     "other.png"};
const Names kWithArchived = {"海报_V1.png", "海报_V2.png", "海报_final.png", "square.png",
                             "clip.mp4",    "tone.wav",    "ref.jpg",        "other.png"};

// The sample library with the states the views need: tone.wav archived,
// square.png picked, 海报_V1 and square in project "P", tag "cat" on square
// and ref, ratings, distinct sizes, durations and added times, other.png
// showing a primary version, one gone asset and two in the trash.
struct ListLibrary {
  TempDir dir;
  LibraryService lib{dir / "data"};
  std::map<std::string, int64_t> ids = add_sample_media(lib, dir.path());
  Json project;
  std::string poster_group;

  ListLibrary() {
    project = lib.result("createProject", Json::array({"P"}));
    const auto id = [&](const char* name) { return Json(ids.at(name)); };
    lib.exec("UPDATE assets SET archived=1 WHERE id=?", {id("tone.wav")});
    lib.exec("UPDATE assets SET pick=1 WHERE id=?", {id("square.png")});
    lib.exec("INSERT INTO asset_projects(asset_id,project_id) VALUES(?,?),(?,?)",
             {id("海报_V1.png"), project, id("square.png"), project});
    lib.exec("INSERT INTO tags(id,name) VALUES(1,'cat')");
    lib.exec("INSERT INTO asset_tags(asset_id,tag_id) VALUES(?,1),(?,1)", {id("square.png"), id("ref.jpg")});
    lib.exec("INSERT INTO tool_asset_ratings(asset_id,value) VALUES(?,4),(?,2)", {id("square.png"), id("clip.mp4")});
    struct Facts {
      const char* name;
      int size;
      double duration;
      int added;
    };
    const Facts facts[] = {{"海报_V1.png", 500, 0.1, 1}, {"海报_V2.png", 400, 0.2, 2}, {"海报_final.png", 300, 0.3, 3},
                           {"square.png", 200, 0.4, 4},  {"clip.mp4", 2860, 1.0, 5},   {"tone.wav", 44178, 0.5, 6},
                           {"ref.jpg", 2588, 0.04, 7},   {"other.png", 111, 0.0, 8}};
    for (const auto& f : facts)
      lib.exec("UPDATE assets SET size=?,duration=?,added_at=? WHERE id=?", {f.size, f.duration, f.added, id(f.name)});
    // The primary version of other.png is larger, longer and wider than the file.
    lib.exec(
        "INSERT INTO asset_versions(asset_id,ver_no,path,ext,size,width,height,duration,created_at) "
        "VALUES(?,1,'/elsewhere/other_v1.png','png',9999,100,10,5.0,0)",
        {id("other.png")});
    lib.exec("UPDATE assets SET primary_version_id=(SELECT max(id) FROM asset_versions) WHERE id=?", {id("other.png")});
    poster_group = lib.rows("SELECT grp FROM assets WHERE id=?", {id("海报_V1.png")})[0]["grp"];

    const std::string staged = (dir / "media" / "海报_V1.png").string();
    add_row("gone.png", 1, 30);
    add_row("trashed.png", 2, 20);
    add_row("trashed2.png", 2, 10);
    add_row("recycled.png", 3, 15);
    lib.exec(
        "INSERT INTO native_removed(batch,id,source,dest) VALUES('b0',?,'/x','/no/such/file'),"
        "('b3',?,'/x',?),('b2',?,'/x','/no/such/file')",
        {id("trashed.png"), id("trashed.png"), staged, id("trashed2.png")});
  }

  void add_row(const std::string& name, int missing, int age) {
    lib.exec(
        "INSERT INTO assets(path,name,kind,width,height,size,mtime,added_at,missing) "
        "VALUES(?,?,'image',10,10,10,?,0,?)",
        {"/gone/" + name, name, int64_t{1704067200000} + age * 1000, missing});
    ids[name] = lib.count("SELECT max(id) FROM assets");
    ASSERT_TRUE(reindex_asset_fts(lib.state.db, ids[name]).ok());
  }

  Json list(const Json& query) { return lib.result("list", Json::array({query})); }
};

TEST(AssetList, NoArgumentListsPresentUnarchivedAssetsNewestFirst) {
  ListLibrary l;
  const Json answer = l.lib.result("list", Json::array());
  EXPECT_EQ(item_names(answer), kPresent);
  EXPECT_EQ(answer["mode"], "browse");
  EXPECT_EQ(answer["total"], 7);
  EXPECT_EQ(answer["hasMore"], false);
  EXPECT_EQ(answer["kinds"], Json::parse(R"({"audio":0,"image":6,"video":1})"));
  EXPECT_EQ(answer["atypes"], Json::parse(R"({"成片":1})"));

  // One item in full: the short keys, the rating and the prompt flag.
  const Json square = answer["items"][3];
  EXPECT_EQ(square["k"], "image");
  EXPECT_EQ(square["w"], 40);
  EXPECT_EQ(square["h"], 40);
  EXPECT_EQ(square["bytes"], 200);
  EXPECT_EQ(square["rating"], 4);
  EXPECT_EQ(square["hp"], 1);
  EXPECT_EQ(square["p"], 1);
  EXPECT_EQ(square["cnt"], 1);
  EXPECT_EQ(square["off"], false);
  EXPECT_FALSE(square.contains("trash_path"));
  // The primary version's facts stand for other.png.
  const Json other = answer["items"][6];
  EXPECT_EQ(other["w"], 100);
  EXPECT_EQ(other["h"], 10);
  EXPECT_EQ(other["d"], 5.0);
  EXPECT_EQ(other["bytes"], 9999);
  EXPECT_EQ(other["hp"], 0);
  EXPECT_EQ(other["rating"], 0);
}

TEST(AssetList, ViewsAndScopes) {
  ListLibrary l;
  const Json group = l.poster_group;
  struct Case {
    const char* label;
    Json query;
    Names names;
  };
  const Case cases[] = {
      {"archived view", {{"view", {{"type", "archived"}}}}, {"tone.wav"}},
      {"archived scope", {{"scope", "archived"}}, kWithArchived},
      {"archived view and scope", {{"view", {{"type", "archived"}}}, {"scope", "archived"}}, {"tone.wav"}},
      {"missing view", {{"view", {{"type", "missing"}}}}, {"gone.png"}},
      {"missing view, scope all", {{"view", {{"type", "missing"}}}, {"scope", "all"}}, kWithArchived},
      {"trash view", {{"view", {{"type", "trash"}}}}, {"trashed.png", "trashed2.png"}},
      {"asset view", {{"view", {{"type", "asset"}, {"id", l.ids["square.png"]}}}}, {"square.png"}},
      {"asset view of an archived asset", {{"view", {{"type", "asset"}, {"id", l.ids["tone.wav"]}}}}, {"tone.wav"}},
      {"picks", {{"view", {{"type", "picks"}}}}, {"square.png"}},
      {"picks, scope all", {{"view", {{"type", "picks"}}}, {"scope", "all"}}, kPresent},
      {"inbox", {{"view", {{"type", "inbox"}}}}, {"海报_V2.png", "海报_final.png", "clip.mp4", "ref.jpg", "other.png"}},
      {"group", {{"view", {{"type", "group"}, {"id", group}}}}, {"海报_V1.png", "海报_V2.png", "海报_final.png"}},
      {"atype", {{"view", {{"type", "atype"}, {"id", "成片"}}}}, {"海报_final.png"}},
      {"source 2", {{"view", {{"type", "source"}, {"id", 2}}}}, {"other.png"}},
      {"source 1",
       {{"view", {{"type", "source"}, {"id", 1}}}},
       {"海报_V1.png", "海报_V2.png", "海报_final.png", "square.png", "clip.mp4", "ref.jpg"}},
      {"project", {{"view", {{"type", "project"}, {"id", l.project}}}}, {"海报_V1.png", "square.png"}},
      {"project id as text binds as text", {{"view", {{"type", "project"}, {"id", "P"}}}}, {}},
      {"untagged",
       {{"view", {{"type", "untagged"}}}},
       {"海报_V1.png", "海报_V2.png", "海报_final.png", "clip.mp4", "other.png"}},
      {"unknown view", {{"view", {{"type", "whatever"}}}}, kPresent},
      {"view not an object", {{"view", "picks"}}, kPresent},
  };
  for (const auto& c : cases) EXPECT_EQ(item_names(l.list(c.query)), c.names) << c.label;

  for (const Json& bad : {Json(0), Json(-3), Json(1.5), Json("3"), Json()}) {
    EXPECT_EQ(l.lib.error("list", Json::array({{{"view", {{"type", "asset"}, {"id", bad}}}}})), "素材编号无效") << bad;
  }
}

TEST(AssetList, Filters) {
  ListLibrary l;
  struct Case {
    const char* label;
    Json query;
    Names names;
  };
  const Case cases[] = {
      {"hue", {{"hue", "红"}}, {"海报_V1.png"}},
      {"empty hue is no filter", {{"hue", ""}}, kPresent},
      {"kind", {{"kind", "video"}}, {"clip.mp4"}},
      {"atype", {{"atype", "成片"}}, {"海报_final.png"}},
      {"tag", {{"tag", "cat"}}, {"square.png", "ref.jpg"}},
      {"unknown tag", {{"tag", "dog"}}, {}},
      {"portrait", {{"orient", "v"}}, {"海报_final.png"}},
      {"square", {{"orient", "s"}}, {"square.png"}},
      {"landscape (other.png by its primary version)",
       {{"orient", "h"}},
       {"海报_V1.png", "海报_V2.png", "clip.mp4", "ref.jpg", "other.png"}},
      {"orient of two letters", {{"orient", "vv"}}, kPresent},
      {"rating 3", {{"rating", 3}}, {"square.png"}},
      {"rating 2", {{"rating", 2}}, {"square.png", "clip.mp4"}},
      {"rating 0", {{"rating", 0}}, kPresent},
      {"rating 6", {{"rating", 6}}, kPresent},
      {"rating 3.0", {{"rating", 3.0}}, kPresent},
      {"several at once", {{"kind", "image"}, {"tag", "cat"}, {"orient", "h"}}, {"ref.jpg"}},
      {"filters inside a view", {{"view", {{"type", "project"}, {"id", l.project}}}, {"rating", 1}}, {"square.png"}},
  };
  for (const auto& c : cases) EXPECT_EQ(item_names(l.list(c.query)), c.names) << c.label;
}

TEST(AssetList, SixSortsOnBothPaths) {
  ListLibrary l;
  const int64_t v1 = l.ids["海报_V1.png"], square = l.ids["square.png"], ref = l.ids["ref.jpg"];
  // Manual order: square and ref first in the global scope, 海报_V1 last;
  // inside project P only square has a key, and it puts square last.
  l.lib.exec(
      "INSERT INTO asset_manual_order VALUES('global',?,9000000000000,1),('global',?,9000000000000,0),"
      "('global',?,0,0),(?,?,1,0)",
      {square, ref, v1, "project:" + std::to_string(l.project.get<int64_t>()), square});
  struct Case {
    const char* sort;
    Names names;
  };
  const Case cases[] = {
      {"", kPresent},
      {"mtime", kPresent},
      {"name", {"clip.mp4", "other.png", "ref.jpg", "square.png", "海报_final.png", "海报_V1.png", "海报_V2.png"}},
      {"size", {"other.png", "clip.mp4", "ref.jpg", "海报_V1.png", "海报_V2.png", "海报_final.png", "square.png"}},
      {"added", {"other.png", "ref.jpg", "clip.mp4", "square.png", "海报_final.png", "海报_V2.png", "海报_V1.png"}},
      {"duration", {"other.png", "clip.mp4", "square.png", "海报_final.png", "海报_V2.png", "海报_V1.png", "ref.jpg"}},
      {"manual", {"square.png", "ref.jpg", "海报_V2.png", "海报_final.png", "clip.mp4", "other.png", "海报_V1.png"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(item_names(l.list({{"sort", c.sort}})), c.names) << c.sort << " (full)";
    EXPECT_EQ(item_names(l.list({{"sort", c.sort}, {"limit", 50}})), c.names) << c.sort << " (paged)";
  }
  const Json in_project = {{"sort", "manual"}, {"view", {{"type", "project"}, {"id", l.project}}}};
  EXPECT_EQ(item_names(l.list(in_project)), (Names{"海报_V1.png", "square.png"}));

  // Equal keys fall back to the newest id first.
  l.lib.exec("UPDATE assets SET name='same.png'");
  std::vector<int64_t> order;
  const Json same = l.list({{"sort", "name"}, {"limit", 3}});
  for (const Json& item : same["items"]) order.push_back(item["id"]);
  EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend())) << Json(order);
}

TEST(AssetList, PagingEdges) {
  ListLibrary l;
  struct Case {
    Json query;
    Names names;
    bool more;
  };
  const Case cases[] = {
      {{{"limit", 3}}, {"海报_V1.png", "海报_V2.png", "海报_final.png"}, true},
      {{{"limit", 3}, {"offset", 3}}, {"square.png", "clip.mp4", "ref.jpg"}, true},
      {{{"limit", 3}, {"offset", 6}}, {"other.png"}, false},
      {{{"limit", 3}, {"offset", 7}}, {}, false},
      {{{"limit", 3}, {"offset", 100}}, {}, false},
      {{{"limit", 3}, {"offset", -2}}, {"海报_V1.png", "海报_V2.png", "海报_final.png"}, true},
      {{{"limit", 3}, {"offset", "3"}}, {"海报_V1.png", "海报_V2.png", "海报_final.png"}, true},
      {{{"limit", 7}}, kPresent, false},
      {{{"limit", 0}}, kPresent, false},
      {{{"limit", -1}}, kPresent, false},
      {{{"limit", "3"}}, kPresent, false},
      {{{"limit", 2.0}}, kPresent, false},
  };
  for (const auto& c : cases) {
    const Json answer = l.list(c.query);
    EXPECT_EQ(item_names(answer), c.names) << c.query;
    EXPECT_EQ(answer["hasMore"], c.more) << c.query;
    EXPECT_EQ(answer["total"], 7) << c.query;
    EXPECT_EQ(answer["kinds"], Json::parse(R"({"audio":0,"image":6,"video":1})")) << c.query;
  }
  // The counts of a paged answer are those of the whole filtered set.
  const Json video = l.list({{"kind", "video"}, {"limit", 1}});
  EXPECT_EQ(video["kinds"], Json::parse(R"({"audio":0,"image":0,"video":1})"));
  EXPECT_EQ(video["atypes"], Json::object());
}

TEST(AssetList, PagesAreCappedAndFollowEachOtherWithoutGapsInALargeLibrary) {
  TempDir dir;
  ASSERT_EQ(run_core(dir.path(), {"--bench-seed", "4100"}).exit_code, 0);
  LibraryService lib(dir.path());
  const Json capped = lib.result("list", Json::array({{{"limit", 10000}}}));
  EXPECT_EQ(capped["items"].size(), 4000u);
  EXPECT_EQ(capped["total"], 4100);
  EXPECT_EQ(capped["hasMore"], true);
  const Json rest = lib.result("list", Json::array({{{"limit", 10000}, {"offset", 4000}}}));
  EXPECT_EQ(rest["items"].size(), 100u);
  EXPECT_EQ(rest["hasMore"], false);

  for (const char* sort : {"", "name", "size", "added", "manual", "duration"}) {
    std::vector<int64_t> whole, paged;
    const Json all = lib.result("list", Json::array({{{"sort", sort}}}));
    for (const Json& item : all["items"]) whole.push_back(item["id"]);
    for (int offset = 0; offset < 4100; offset += 700) {
      const Json page = lib.result("list", Json::array({{{"sort", sort}, {"limit", 700}, {"offset", offset}}}));
      for (const Json& item : page["items"]) paged.push_back(item["id"]);
    }
    EXPECT_EQ(paged, whole) << sort;
    EXPECT_EQ(whole.size(), 4100u) << sort;
  }
}

// The id orders that the pages must follow, written as plainly as SQL
// allows: one ORDER BY over the item columns' own expressions.
std::string reference_order(const std::string& sort) {
  const auto version = [](const char* column) {
    return std::string("coalesce((SELECT ") + column +
           " FROM asset_versions WHERE id=assets.primary_version_id AND asset_id=assets.id)," + column + ")";
  };
  if (sort == "name") return "name COLLATE NOCASE";
  if (sort == "size") return version("size") + " DESC";
  if (sort == "added") return "added_at DESC";
  if (sort == "duration") return version("duration") + " DESC";
  if (sort == "manual")
    return "coalesce(amo.sort_mtime,coalesce(assets.mtime,0)) DESC,coalesce(amo.sort_sub,CAST(assets.id AS REAL)) DESC";
  return "mtime DESC";
}

std::vector<int64_t> ids_of(const Json& answer) {
  std::vector<int64_t> ids;
  for (const Json& item : answer["items"]) ids.push_back(item["id"]);
  return ids;
}

TEST(AssetList, PagesAndCountsMatchAPlainQueryForEverySortAndFilter) {
  ListLibrary l;
  // Five audio assets with equal names (but for case), sizes, times and
  // durations, a missing time and duration, one showing a smaller and
  // longer primary version and one placed by hand in the global order.
  const int64_t m = 1704067200000;
  struct Row {
    const char* name;
    int size;
    Json mtime;
    int added;
    Json duration;
  };
  const Row rows[] = {{"b", 10, m + 1, 1, nullptr},
                      {"B", 10, m + 1, 2, 2.0},
                      {"a", 30, m, 1, nullptr},
                      {"c", 10, nullptr, 2, 2.0},
                      {"A", 20, m + 1, 0, 1.0}};
  std::vector<int64_t> t;
  for (const Row& r : rows) {
    l.lib.exec(
        "INSERT INTO assets(path,name,kind,atype,width,height,size,mtime,added_at,duration,status) "
        "VALUES(?,?,'audio','voice',1,1,?,?,?,?,1)",
        {std::string("/tie/") + r.name + ".wav", r.name, r.size, r.mtime, r.added, r.duration});
    t.push_back(l.lib.count("SELECT max(id) FROM assets"));
  }
  l.lib.exec("INSERT INTO asset_versions(asset_id,ver_no,path,size,duration,created_at) VALUES(?,1,'/v',5,9.0,0)",
             {t[2]});
  l.lib.exec("UPDATE assets SET primary_version_id=(SELECT max(id) FROM asset_versions) WHERE id=?", {t[2]});
  l.lib.exec("INSERT INTO asset_manual_order VALUES('global',?,?,0.5)", {t[3], m + 5});
  l.lib.exec("UPDATE assets SET pick=1 WHERE id IN (?,?)", {t[1], l.ids["ref.jpg"]});

  // The audio view by hand: ties fall to the newest id.
  const std::map<std::string, std::vector<int64_t>> audio = {
      {"", {t[4], t[1], t[0], t[2], t[3]}},         {"name", {t[4], t[2], t[1], t[0], t[3]}},
      {"size", {t[4], t[3], t[1], t[0], t[2]}},     {"added", {t[3], t[1], t[2], t[0], t[4]}},
      {"duration", {t[2], t[3], t[1], t[4], t[0]}}, {"manual", {t[3], t[4], t[1], t[0], t[2]}},
  };
  for (const auto& [sort, ids] : audio) {
    EXPECT_EQ(ids_of(l.list({{"kind", "audio"}, {"sort", sort}, {"limit", 2}, {"offset", 0}})),
              (std::vector<int64_t>{ids[0], ids[1]}))
        << sort;
    EXPECT_EQ(ids_of(l.list({{"kind", "audio"}, {"sort", sort}, {"limit", 50}})), ids) << sort;
  }

  const int64_t project = l.project.get<int64_t>();
  struct Case {
    const char* label;
    Json query;
    std::string where;
    JsonArgs params;
  };
  const std::vector<Case> cases = {
      {"everything present", Json::object(), "missing=0 AND archived=0", {}},
      {"one kind", {{"kind", "audio"}}, "missing=0 AND archived=0 AND kind=?", {"audio"}},
      {"one type", {{"atype", "voice"}}, "missing=0 AND archived=0 AND atype=?", {"voice"}},
      {"picks", {{"view", {{"type", "picks"}}}}, "missing=0 AND archived=0 AND pick=1", {}},
      {"archived", {{"view", {{"type", "archived"}}}}, "missing=0 AND archived=1", {}},
      {"all scopes", {{"scope", "all"}}, "missing=0 AND archived=0", {}},
      {"gone", {{"view", {{"type", "missing"}}}}, "missing=1", {}},
      {"trash",
       {{"view", {{"type", "trash"}}}},
       "missing=2 AND EXISTS(SELECT 1 FROM native_removed WHERE id=assets.id)",
       {}},
      {"project",
       {{"view", {{"type", "project"}, {"id", project}}}},
       "missing=0 AND archived=0 AND EXISTS(SELECT 1 FROM asset_projects WHERE project_id=? AND asset_id=assets.id)",
       {project}},
      {"tag",
       {{"tag", "cat"}},
       "missing=0 AND archived=0 AND EXISTS(SELECT 1 FROM asset_tags at JOIN tags tg ON tg.id=at.tag_id WHERE "
       "at.asset_id=assets.id AND tg.name=?)",
       {"cat"}},
      {"rating",
       {{"rating", 1}},
       "missing=0 AND archived=0 AND coalesce((SELECT value FROM tool_asset_ratings WHERE asset_id=assets.id),0)>=1",
       {}},
  };
  for (const Case& c : cases) {
    // The counts: one grouped query over the matching rows.
    Json kinds = {{"image", 0}, {"audio", 0}, {"video", 0}};
    Json atypes = Json::object();
    int64_t total = 0;
    for (const Json& g :
         l.lib.rows("SELECT kind,atype,count(*) n FROM assets WHERE " + c.where + " GROUP BY kind,atype", c.params)) {
      const int64_t n = g["n"];
      kinds[g["kind"].get<std::string>()] = kinds.value(g["kind"].get<std::string>(), int64_t{0}) + n;
      if (g["atype"].is_string() && !g["atype"].get<std::string>().empty())
        atypes[g["atype"].get<std::string>()] = atypes.value(g["atype"].get<std::string>(), int64_t{0}) + n;
      total += n;
    }
    for (const char* sort : {"", "mtime", "name", "size", "added", "duration", "manual"}) {
      const std::string label = std::string(c.label) + ", sort " + sort;
      const std::string scope = c.query.contains("view") && c.query["view"]["type"] == "project"
                                    ? "project:" + std::to_string(project)
                                    : "global";
      JsonArgs params{scope};
      params.insert(params.end(), c.params.begin(), c.params.end());
      std::vector<int64_t> expected;
      for (const Json& row : l.lib.rows("SELECT assets.id FROM assets LEFT JOIN asset_manual_order amo ON "
                                        "amo.manual_scope=? AND amo.manual_asset_id=assets.id WHERE " +
                                            c.where + " ORDER BY " + reference_order(sort) + ",assets.id DESC",
                                        params))
        expected.push_back(row["id"]);
      ASSERT_EQ(static_cast<int64_t>(expected.size()), total) << label;

      Json query = c.query;
      query["sort"] = sort;
      EXPECT_EQ(ids_of(l.list(query)), expected) << label << " (full)";
      std::vector<int64_t> paged;
      for (int64_t offset = 0; offset <= total; offset += 3) {
        query["limit"] = 3;
        query["offset"] = offset;
        const Json page = l.list(query);
        const std::vector<int64_t> ids = ids_of(page);
        paged.insert(paged.end(), ids.begin(), ids.end());
        EXPECT_EQ(page["total"], total) << label;
        EXPECT_EQ(page["kinds"], kinds) << label;
        EXPECT_EQ(page["atypes"], atypes) << label;
        EXPECT_EQ(page["hasMore"], offset + static_cast<int64_t>(ids.size()) < total) << label;
      }
      EXPECT_EQ(paged, expected) << label << " (paged)";
    }
  }
  // The present set holds the five audio rows and the seven sample assets.
  EXPECT_EQ(l.list({{"limit", 1}})["total"], 12);
  EXPECT_EQ(l.list({{"view", {{"type", "picks"}}}, {"limit", 1}})["total"], 3);

  // Searches read from their hits, in the order of the sort.
  struct Search {
    const char* q;
    const char* sort;
    std::vector<int64_t> ids;
  };
  const Search searches[] = {
      {"海报", "", {l.ids["海报_V1.png"], l.ids["海报_V2.png"], l.ids["海报_final.png"]}},
      {"海报", "size", {l.ids["海报_V1.png"], l.ids["海报_V2.png"], l.ids["海报_final.png"]}},
      {"海报", "added", {l.ids["海报_final.png"], l.ids["海报_V2.png"], l.ids["海报_V1.png"]}},
      {"cat", "manual", {l.ids["ref.jpg"]}},
      {"no such words", "", {}},
  };
  for (const Search& s : searches)
    EXPECT_EQ(ids_of(l.list({{"q", s.q}, {"sort", s.sort}, {"limit", 2}})), s.ids) << s.q << " " << s.sort;
}

TEST(AssetList, FullTextSearchWithCjkAndSearchSyntax) {
  ListLibrary l;
  struct Case {
    std::string q;
    Names names;
  };
  const Case cases[] = {
      {"霓虹", {"square.png"}},
      {"朋克霓", {"square.png"}},
      {"雨夜 neon", {"square.png"}},
      {"海报", {"海报_V1.png", "海报_V2.png", "海报_final.png"}},
      {"cat", {"ref.jpg"}},
      {"cat (sitting", {"ref.jpg"}},
      {"\"quoted\"", {"ref.jpg"}},
      {"NOT", {"ref.jpg"}},
      {"near*", {"ref.jpg"}},
      {"^col:value", {"ref.jpg"}},
      {"-minus", {"ref.jpg"}},
      {"neon NEAR(cat)", {}},
      {"no such words", {}},
      // No searchable word: no text condition, still a keyword search.
      {"\"", kPresent},
      {"*", kPresent},
      {")(", kPresent},
  };
  for (const auto& c : cases) {
    const Json answer = l.list({{"q", c.q}, {"limit", 1}});
    EXPECT_EQ(item_names(answer), c.names) << c.q;
    EXPECT_EQ(answer["mode"], "keyword") << c.q;
    EXPECT_EQ(answer["hasMore"], false) << c.q;
    EXPECT_EQ(answer["total"], static_cast<int64_t>(c.names.size())) << c.q;
  }
  EXPECT_EQ(l.list({{"q", ""}})["mode"], "browse");
  // Search stays inside the view and the filters.
  EXPECT_EQ(item_names(l.list({{"q", "海报"}, {"orient", "v"}})), Names{"海报_final.png"});
  // In the trash the text filters as well, and a limit pages as usual.
  const Json trash = l.list({{"view", {{"type", "trash"}}}, {"q", "trashed2"}, {"limit", 5}});
  EXPECT_EQ(item_names(trash), Names{"trashed2.png"});
  EXPECT_EQ(trash["mode"], "browse");
}

TEST(AssetList, VisualSearchWithoutAModelFindsNothing) {
  ListLibrary l;
  struct Case {
    Json query;
    std::string mode;
    Names names;
  };
  const Case cases[] = {
      {{{"similarImageBase64", "data:image/png;base64,iVBORw0KGgo="}}, "similar_unavailable", {}},
      {{{"similarImageBase64", "aGk="}, {"similarTo", 3}, {"q", "霓虹"}}, "similar_unavailable", {}},
      {{{"similarTo", 3}}, "similar", {}},
      {{{"similarTo", -1}, {"q", "霓虹"}}, "similar", {}},
      {{{"similarImageBase64", ""}, {"q", "霓虹"}}, "keyword", {"square.png"}},
      {{{"similarTo", "3"}, {"limit", 2}}, "browse", {"海报_V1.png", "海报_V2.png"}},
  };
  for (const auto& c : cases) {
    const Json answer = l.list(c.query);
    EXPECT_EQ(answer["mode"], c.mode) << c.query;
    EXPECT_EQ(item_names(answer), c.names) << c.query;
  }
}

TEST(AssetList, StackingCollapsesVersionGroupsButKeepsTheCounts) {
  ListLibrary l;
  const Json stacked = l.list({{"stack", true}, {"limit", 2}});
  EXPECT_EQ(item_names(stacked), (Names{"海报_V1.png", "square.png", "clip.mp4", "ref.jpg", "other.png"}));
  EXPECT_EQ(stacked["items"][0]["cnt"], 3);
  EXPECT_EQ(stacked["items"][1]["cnt"], 1);
  EXPECT_EQ(stacked["total"], 7);
  EXPECT_EQ(stacked["kinds"]["image"], 6);
  EXPECT_EQ(stacked["hasMore"], false);

  // Inside the group's own view nothing is stacked.
  const Json group = l.list({{"stack", true}, {"view", {{"type", "group"}, {"id", l.poster_group}}}});
  EXPECT_EQ(item_names(group), (Names{"海报_V1.png", "海报_V2.png", "海报_final.png"}));
  // Items without a group pass unchanged; "stack" must be a boolean.
  l.lib.exec("UPDATE assets SET grp=NULL WHERE name='海报_V2.png'");
  l.lib.exec("UPDATE assets SET grp='' WHERE name='海报_final.png'");
  EXPECT_EQ(item_names(l.list({{"stack", true}})), kPresent);
  EXPECT_EQ(l.list({{"stack", 1}, {"limit", 2}})["hasMore"], true);
}

// The whole list written row by row into text is the document printed, byte
// for byte, in process and as the service's reply line: zero hits, every
// column kind (text, integers, reals, NULL), quotes, control characters,
// CJK, an emoji and invalid UTF-8 in a name, with every source reachable
// and with one unplugged; and the roads that still build the document
// (a page, stacking, the trash) print the same as before.
TEST(AssetList, WholeListsAreWrittenAsTheDocumentPrinted) {
  ListLibrary l;
  const int64_t odd = l.ids.at("ref.jpg");
  l.lib.exec(
      "UPDATE assets SET name=CAST(x'7765697264012209225c0a09e6b5b7f09f9880c3a9ff2e6a7067' AS TEXT),atype='插画',"
      "duration=1e300,color=NULL WHERE id=?",
      {odd});
  l.lib.exec("UPDATE assets SET atype='ref' WHERE id=?", {l.ids.at("square.png")});
  ASSERT_TRUE(reindex_asset_fts(l.lib.state.db, odd).ok());
  struct Case {
    Json query;
    int64_t total;
  };
  const Case cases[] = {
      {{{"q", "海报"}}, 3},
      {{{"q", "海报"}, {"limit", 1}, {"offset", 2}}, 3},  // a search lists every hit
      {{{"q", "no such words"}}, 0},
      {{{"q", "weird"}, {"sort", "name"}}, 1},
      {{{"q", "png"}, {"sort", "size"}}, 5},
      {{{"q", "\""}, {"sort", "duration"}}, 7},  // no searchable word
      {Json::object(), 7},
      {{{"sort", "manual"}}, 7},
      {{{"view", {{"type", "archived"}}}}, 1},
      {{{"q", "海报"}, {"stack", true}}, 3},
      {{{"view", {{"type", "trash"}}}}, 2},
      {{{"limit", 2}}, 7},
  };
  int id = 1000;
  for (const bool unplugged : {false, true}) {
    if (unplugged) fs::rename(l.dir / "other", l.dir / "unplugged");
    for (const Case& c : cases) {
      auto document = list_assets(l.lib.state, c.query);
      ASSERT_TRUE(document.ok()) << c.query;
      EXPECT_EQ((*document)["total"], c.total) << c.query;
      const std::string printed = to_compact(*document);
      auto text = list_assets_text(l.lib.state, c.query);
      ASSERT_TRUE(text.ok()) << c.query;
      EXPECT_EQ(text->bytes(), printed.size()) << c.query;
      std::string joined;
      take_pieces(*text, [&](std::string_view piece) {
        joined += piece;
        return true;
      });
      EXPECT_EQ(joined, printed) << c.query;

      ++id;
      l.lib.core.send_line(to_compact(Json{{"id", id}, {"method", "list"}, {"args", Json::array({c.query})}}));
      EXPECT_EQ(l.lib.core.read_line(), "{\"id\":" + std::to_string(id) + ",\"result\":" + printed + "}") << c.query;
    }
  }
  // What the odd row answers, read back from the printed text.
  auto weird = list_assets(l.lib.state, Json{{"q", "weird"}});
  ASSERT_TRUE(weird.ok());
  const Json& item = (*weird)["items"][0];
  EXPECT_EQ(item["n"], "weird\x01\"\t\"\\\n\t海😀é\xEF\xBF\xBD.jpg");
  EXPECT_EQ(item["atype"], "插画");
  EXPECT_EQ(item["d"], 1e300);
  EXPECT_TRUE(item["c"].is_null());
  EXPECT_EQ(item["off"], false);
  EXPECT_EQ((*weird)["atypes"], (Json{{"插画", 1}}));
}

// The item query with one lookup per row for the primary version and the
// rating, sorted by the statement, for the search "crowd": the reference
// that the written list must answer, with the offline marks and counts
// made from its rows.
Json crowd_reference(LibraryService& lib) {
  const auto match = fts_match_expression("crowd");
  EXPECT_TRUE(match);
  std::vector<Json> rows = lib.rows(
      "SELECT id,kind k,name n,coalesce((SELECT width FROM asset_versions WHERE id=assets.primary_version_id AND "
      "asset_id=assets.id),width) w,coalesce((SELECT height FROM asset_versions WHERE "
      "id=assets.primary_version_id AND asset_id=assets.id),height) h,coalesce((SELECT duration FROM "
      "asset_versions WHERE id=assets.primary_version_id AND asset_id=assets.id),duration) d,status s,pick p,grp "
      "g,color c,tv,frames f,source_id,1 cnt,coalesce((SELECT size FROM asset_versions WHERE "
      "id=assets.primary_version_id AND asset_id=assets.id),size) bytes,atype,coalesce((SELECT value FROM "
      "tool_asset_ratings WHERE asset_id=assets.id),0) rating,CASE WHEN trim(coalesce(prompt,''))<>'' THEN 1 ELSE "
      "0 END hp FROM assets WHERE missing=0 AND archived=0 AND id IN (SELECT rowid >> 4 FROM assets_fts WHERE "
      "assets_fts MATCH ?) ORDER BY mtime DESC,assets.id DESC",
      {match.value_or("")});
  Json kinds{{"audio", 0}, {"image", 0}, {"video", 0}};
  Json atypes = Json::object();
  for (Json& row : rows) {
    row["off"] = false;
    kinds[row["k"].get<std::string>()] = kinds[row["k"].get<std::string>()].get<int64_t>() + 1;
    if (const std::string atype = row["atype"]; !atype.empty()) atypes[atype] = atypes.value(atype, 0) + 1;
  }
  const auto total = static_cast<int64_t>(rows.size());
  return Json{{"items", std::move(rows)}, {"total", total},   {"mode", "keyword"},
              {"kinds", kinds},           {"atypes", atypes}, {"hasMore", false}};
}

// `hits` assets found by "crowd" in the sample library: some share a
// modification time, some show a primary version, some are rated, one is
// found twice (its name and a body text), and the times the order must
// compare as SQLite does are there: none, a real equal to an integer time
// (the id decides), a real between two integer times.
std::map<std::string, int64_t> add_crowd(LibraryService& lib, int hits) {
  std::map<std::string, int64_t> crowd;
  for (int i = 0; i < hits; ++i) {
    const std::string name = "crowd_" + std::to_string(i) + (i % 3 == 0 ? ".mp4" : ".png");
    lib.exec(
        "INSERT INTO assets(path,name,kind,width,height,size,duration,mtime,added_at,atype,prompt,source_id) "
        "VALUES(?,?,?,?,?,?,?,?,?,?,?,1)",
        {"/crowd/" + name, name, i % 3 == 0 ? "video" : "image", 10 + i, 20, 1000 + i, i % 3 == 0 ? 1.5 : 0.0,
         int64_t{1704067200000} + (i / 4) * 1000, i, i % 5 == 0 ? "成片" : "", i % 2 == 0 ? "a crowd" : " "});
    const int64_t id = lib.count("SELECT max(id) FROM assets");
    crowd[name] = id;
    if (i % 7 == 0) {
      lib.exec(
          "INSERT INTO asset_versions(asset_id,ver_no,path,ext,size,width,height,duration,created_at) "
          "VALUES(?,1,'/crowd/v.png','png',?,640,480,9.5,0)",
          {id, 50000 + i});
      lib.exec("UPDATE assets SET primary_version_id=(SELECT max(id) FROM asset_versions) WHERE id=?", {id});
    }
    if (i % 11 == 0) lib.exec("INSERT INTO tool_asset_ratings(asset_id,value) VALUES(?,?)", {id, 1 + i % 5});
    EXPECT_TRUE(reindex_asset_fts(lib.state.db, id).ok());
  }
  EXPECT_TRUE(reindex_body_fts(lib.state.db, crowd.at("crowd_8.png"), 1, "a crowd in the text").ok());
  lib.exec("UPDATE assets SET mtime=NULL WHERE id IN (?,?)", {crowd.at("crowd_5.png"), crowd.at("crowd_6.mp4")});
  // crowd_40 .. crowd_43 hold the integer time 1704067210000.
  lib.exec("UPDATE assets SET mtime=1704067210000.0 WHERE id=?", {crowd.at("crowd_17.png")});
  lib.exec("UPDATE assets SET mtime=1704067210000.5 WHERE id=?", {crowd.at("crowd_2.png")});
  return crowd;
}

// The whole text, taken out of `text`; it must be as long as it said.
std::string joined_text(JsonText& text) {
  const size_t said = text.bytes();
  std::string joined;
  EXPECT_TRUE(take_pieces(text, [&](std::string_view piece) {
    joined += piece;
    return true;
  }));
  EXPECT_EQ(joined.size(), said);
  return joined;
}

// A search with many hits answers what the item query with one lookup per
// row for the primary version and the rating, sorted by the statement,
// answered (crowd_reference, run on the same library); then, with a time
// held as text, what only the statement's own order places.
TEST(AssetList, ASearchWithManyHitsAnswersWhatPerRowLookupsAnswered) {
  ListLibrary l;
  constexpr int kHits = 300;
  const std::map<std::string, int64_t> crowd = add_crowd(l.lib, kHits);
  const auto reference = [&] { return crowd_reference(l.lib); };
  // The answer in process, the same bytes as the reference printed, and
  // through the service.
  int id = 0;
  const auto answer = [&](const Json& expected) {
    const Json query{{"q", "crowd"}, {"limit", 20}, {"offset", 40}};
    auto text = list_assets_text(l.lib.state, query);
    EXPECT_TRUE(text.ok());
    if (!text.ok()) return Json();
    EXPECT_EQ(joined_text(*text), to_compact(expected));
    l.lib.core.send_line(to_compact(Json{{"id", ++id}, {"method", "list"}, {"args", Json::array({query})}}));
    const Json reply = Json::parse(l.lib.core.read_line());
    EXPECT_EQ(reply["result"], expected);
    return reply["result"];
  };
  const Json result = answer(reference());

  // What the reference holds: every hit once, newest first and the higher
  // id first within one time, the version's and the rating's values.
  const Json& items = result["items"];
  ASSERT_EQ(items.size(), size_t{kHits});
  const auto names_at = [&](std::initializer_list<size_t> places) {
    Names names;
    for (size_t place : places) names.push_back(items[place]["n"]);
    return names;
  };
  EXPECT_EQ(names_at({0, 1, 2}), (Names{"crowd_299.png", "crowd_298.png", "crowd_297.mp4"}));
  // Of the times 1704067210000: the real above them, then the four and the
  // real equal to them by id.
  const size_t tied = kHits - 44;  // crowd_2's place: crowd_44 .. crowd_299 come first
  EXPECT_EQ(names_at({tied - 1, tied, tied + 1, tied + 2, tied + 3, tied + 4, tied + 5}),
            (Names{"crowd_44.png", "crowd_2.png", "crowd_43.png", "crowd_42.mp4", "crowd_41.png", "crowd_40.png",
                   "crowd_17.png"}));
  EXPECT_EQ(names_at({kHits - 3, kHits - 2, kHits - 1}), (Names{"crowd_0.mp4", "crowd_6.mp4", "crowd_5.png"}));
  const Json& first = items[kHits - 3];  // crowd_0: a version and a rating
  EXPECT_EQ(first["w"], 640);
  EXPECT_EQ(first["h"], 480);
  EXPECT_EQ(first["d"], 9.5);
  EXPECT_EQ(first["bytes"], 50000);
  EXPECT_EQ(first["rating"], 1);
  EXPECT_EQ(first["hp"], 1);
  EXPECT_EQ(first["atype"], "成片");
  const Json& plain = items[kHits - 4];  // crowd_1: neither
  EXPECT_EQ(plain["n"], "crowd_1.png");
  EXPECT_EQ(plain["w"], 11);
  EXPECT_EQ(plain["bytes"], 1001);
  EXPECT_EQ(plain["rating"], 0);
  EXPECT_EQ(plain["hp"], 0);
  EXPECT_EQ(result["kinds"], (Json{{"audio", 0}, {"image", 200}, {"video", 100}}));
  EXPECT_EQ(result["atypes"], (Json{{"成片", 60}}));

  // A time held as text sorts above every number.
  l.lib.exec("UPDATE assets SET mtime='later' WHERE id=?", {crowd.at("crowd_9.mp4")});
  const Json with_text = answer(reference());
  ASSERT_EQ(with_text["items"].size(), size_t{kHits});
  EXPECT_EQ(with_text["items"][0]["n"], "crowd_9.mp4");
  EXPECT_EQ(with_text["items"][1]["n"], "crowd_299.png");
}

// The parts' read answers the bytes of one read, for any number of parts
// and of slices of the hits they claim (more slices asked for than there
// are hits among them), and falls
// back to the statement's order for a time held as text just as one read
// does. The read is split only once the text matches as many rows as the
// gate asks (the library holds 300 hits): a search with fewer hits opens
// no other connection.
TEST(AssetList, ASearchReadInPartsAnswersWhatOneReadAnswers) {
  ListLibrary l;
  add_crowd(l.lib, 300);
  const Json query{{"q", "crowd"}};
  int snapshots = 0;
  struct Case {
    int parts;
    int64_t min_hits;
    int slices_per_part;
    int snapshots;  // 1 where the read was split
  };
  const auto in_parts = [&](const Case& c, bool text_time) {
    const SearchReadParts reading{c.parts, c.min_hits, [&] { ++snapshots; }, c.slices_per_part};
    auto text = list_assets_text_in_parts(l.lib.state, query, reading);
    EXPECT_TRUE(text.ok());
    if (!text.ok()) return std::string();
    // The items are made as the text is taken, not held as pieces; a
    // time held as text is placed by the statement's order, row by row.
    EXPECT_EQ(text->pieces.size() == 1 && text->more, !text_time);
    return joined_text(*text);
  };
  for (const bool text_time : {false, true}) {
    if (text_time) l.lib.exec("UPDATE assets SET mtime='later' WHERE name='crowd_9.mp4'");
    const Json reference = crowd_reference(l.lib);
    ASSERT_EQ(reference["total"], 300);
    EXPECT_EQ(reference["items"][0]["n"], text_time ? "crowd_9.mp4" : "crowd_299.png");
    const Case cases[] = {
        {2, 1, 1, 1},       {3, 1, 4, 1},  {4, 1, 1, 1},    {4, 1, 4, 1},   {4, 1, 16, 1},
        {7, 1, 4, 1},       {40, 1, 4, 1}, {40, 1, 16, 1},  {4, 300, 4, 1}, {4, 301, 4, 0},
        {4, 1000000, 4, 0}, {1, 1, 4, 0},  {0, 8192, 4, 0},
    };
    for (const Case& c : cases) {
      snapshots = 0;
      const std::string text = in_parts(c, text_time);
      const std::string label = std::to_string(c.parts) + " parts, " + std::to_string(c.min_hits) + " hits, " +
                                std::to_string(c.slices_per_part) + " slices each, text time " +
                                std::to_string(text_time);
      EXPECT_EQ(text, to_compact(reference)) << label;
      EXPECT_EQ(snapshots, c.snapshots) << label;
    }
  }
  // A prefix that is no whole word is counted as a prefix: "crow" matches
  // the 300 hits only as the start of "crowd".
  const Json prefix{{"q", "crow"}};
  auto one = list_assets_text_in_parts(l.lib.state, prefix, SearchReadParts{1, 1, {}});
  ASSERT_TRUE(one.ok());
  const std::string one_text = joined_text(*one);
  EXPECT_EQ(Json::parse(one_text)["total"], 300);
  for (const int64_t min_hits : {300, 301}) {
    snapshots = 0;
    auto split = list_assets_text_in_parts(l.lib.state, prefix, SearchReadParts{4, min_hits, [&] { ++snapshots; }});
    ASSERT_TRUE(split.ok());
    EXPECT_EQ(joined_text(*split), one_text) << min_hits;
    EXPECT_EQ(snapshots, min_hits == 300 ? 1 : 0) << min_hits;
  }
}

// The parts look the hits up by id with the search's own conditions
// beside them: each filter answers in parts what one read answers, and
// both hold exactly the hits that pass it.
TEST(AssetList, AFilteredSearchReadInPartsAnswersWhatOneReadAnswers) {
  ListLibrary l;
  add_crowd(l.lib, 300);
  l.lib.exec("UPDATE assets SET pick=1 WHERE name GLOB 'crowd_*' AND id % 4=0");
  l.lib.exec("UPDATE assets SET archived=1 WHERE name GLOB 'crowd_*' AND id % 9=0");
  const auto match = fts_match_expression("crowd");
  ASSERT_TRUE(match);
  const std::string hits = " AND id IN (SELECT rowid >> 4 FROM assets_fts WHERE assets_fts MATCH ?)";
  struct Case {
    Json query;
    std::string passing;  // the hits that pass, as a condition on assets
  };
  const Case cases[] = {
      {Json{{"q", "crowd"}}, "missing=0 AND archived=0"},
      {Json{{"q", "crowd"}, {"kind", "video"}}, "missing=0 AND archived=0 AND kind='video'"},
      {Json{{"q", "crowd"}, {"atype", "成片"}}, "missing=0 AND archived=0 AND atype='成片'"},
      {Json{{"q", "crowd"}, {"rating", 2}},
       "missing=0 AND archived=0 AND coalesce((SELECT value FROM tool_asset_ratings WHERE asset_id=assets.id),0)>=2"},
      {Json{{"q", "crowd"}, {"view", {{"type", "picks"}}}}, "missing=0 AND archived=0 AND pick=1"},
      {Json{{"q", "crowd"}, {"view", {{"type", "archived"}}}}, "missing=0 AND archived=1"},
  };
  for (const Case& c : cases) {
    const std::string label = to_compact(c.query);
    const int64_t expected = l.lib.count("SELECT count(*) FROM assets WHERE " + c.passing + hits, {*match});
    ASSERT_GT(expected, 0) << label;
    ASSERT_LT(expected, 300) << label;
    auto one = list_assets_text_in_parts(l.lib.state, c.query, SearchReadParts{1, 1, {}});
    ASSERT_TRUE(one.ok()) << label;
    const std::string one_text = joined_text(*one);
    EXPECT_EQ(Json::parse(one_text)["total"], expected) << label;
    int snapshots = 0;
    auto split = list_assets_text_in_parts(l.lib.state, c.query, SearchReadParts{4, 1, [&] { ++snapshots; }, 4});
    ASSERT_TRUE(split.ok()) << label;
    EXPECT_EQ(joined_text(*split), one_text) << label;
    EXPECT_EQ(snapshots, 1) << label;
  }
}

// A write that commits after the first connection took its snapshot and
// before the other parts opened theirs is in no part: the answer is the
// library as it was, a new newest hit absent and a renamed one under its
// old name; the next search answers both changes.
TEST(AssetList, APartsReadIsTheSnapshotsWhenAWriteCommitsBetweenTheirStarts) {
  ListLibrary l;
  const std::map<std::string, int64_t> crowd = add_crowd(l.lib, 300);
  const Json before = crowd_reference(l.lib);
  auto conn = open_database((l.lib.data_dir / "library.db").string(), SQLITE_OPEN_READWRITE, 20000);
  ASSERT_TRUE(conn.ok());
  AppState writer{l.lib.data_dir, l.lib.state.resources_dir, std::move(*conn)};
  int writes = 0;
  const auto write = [&] {
    ++writes;
    ASSERT_TRUE(execute_json(writer,
                             "INSERT INTO assets(path,name,kind,width,height,size,mtime,added_at,source_id) "
                             "VALUES('/crowd/crowd_new.png','crowd_new.png','image',10,10,10,1804067200000,0,1)",
                             {})
                    .ok());
    ASSERT_TRUE(reindex_asset_fts(writer.db, query_count(writer.db, "SELECT max(id) FROM assets").value()).ok());
    ASSERT_TRUE(
        execute_json(writer, "UPDATE assets SET name='crowd_renamed.png' WHERE id=?", {crowd.at("crowd_1.png")}).ok());
    ASSERT_TRUE(reindex_asset_fts(writer.db, crowd.at("crowd_1.png")).ok());
  };
  const Json query{{"q", "crowd"}};
  auto during = list_assets_text_in_parts(l.lib.state, query, SearchReadParts{4, 1, write});
  ASSERT_TRUE(during.ok());
  ASSERT_EQ(writes, 1);
  const std::string during_text = joined_text(*during);
  EXPECT_EQ(during_text, to_compact(before));
  const Json was = Json::parse(during_text);
  EXPECT_EQ(was["total"], 300);
  EXPECT_EQ(was["items"][0]["n"], "crowd_299.png");
  EXPECT_EQ(was["items"][296]["n"], "crowd_1.png");

  const Json after = crowd_reference(l.lib);
  auto next = list_assets_text_in_parts(l.lib.state, query, SearchReadParts{4, 1, {}});
  ASSERT_TRUE(next.ok());
  const std::string next_text = joined_text(*next);
  EXPECT_EQ(next_text, to_compact(after));
  const Json now = Json::parse(next_text);
  EXPECT_EQ(now["total"], 301);
  EXPECT_EQ(now["items"][0]["n"], "crowd_new.png");
  EXPECT_EQ(now["items"][297]["n"], "crowd_renamed.png");
}

// Where the snapshot cannot be shared the list is still the library's
// one state: a copy in a rollback journal and a copy whose log has had
// nothing written since it was opened offer no snapshot and are read on
// one connection; a copy whose file the parts cannot open (moved away
// once the snapshot is taken) has its parts read by the first connection.
TEST(AssetList, ASearchWithoutASnapshotToShareIsReadOnOneConnection) {
  ListLibrary l;
  add_crowd(l.lib, 300);
  const std::string reference = to_compact(crowd_reference(l.lib));
  struct Case {
    const char* name;
    const char* journal;
    bool write_after_open;
    bool move_file;
    int snapshots;
  };
  const Case cases[] = {
      {"rollback journal", "DELETE", false, false, 0},
      {"empty log", "WAL", false, false, 0},
      {"parts cannot open the file", "WAL", true, true, 1},
  };
  for (const Case& c : cases) {
    const fs::path folder = l.dir / "copies" / c.name;
    fs::create_directories(folder);
    const fs::path file = folder / "library.db";
    l.lib.exec("VACUUM INTO ?", {file.string()});
    {
      auto setup = open_database(file.string(), SQLITE_OPEN_READWRITE, 20000);
      ASSERT_TRUE(setup.ok()) << c.name;
      ASSERT_TRUE(exec_batch(*setup, std::string("PRAGMA journal_mode=") + c.journal).ok()) << c.name;
    }
    auto conn = open_database(file.string(), SQLITE_OPEN_READWRITE, 20000);
    ASSERT_TRUE(conn.ok()) << c.name;
    AppState copy{folder, l.lib.state.resources_dir, std::move(*conn)};
    if (c.write_after_open) {
      ASSERT_TRUE(exec_batch(copy.db, "UPDATE assets SET name=name WHERE id=1").ok());
    }
    int snapshots = 0;
    const auto taken = [&] {
      ++snapshots;
      if (c.move_file) fs::rename(file, folder / "moved.db");
    };
    auto text = list_assets_text_in_parts(copy, Json{{"q", "crowd"}}, SearchReadParts{4, 1, taken});
    if (c.move_file) fs::rename(folder / "moved.db", file);
    ASSERT_TRUE(text.ok()) << c.name;
    EXPECT_EQ(joined_text(*text), reference) << c.name;
    EXPECT_EQ(snapshots, c.snapshots) << c.name;
  }
}

TEST(AssetList, OfflineMarks) {
  ListLibrary l;
  const Json trash = l.list({{"view", {{"type", "trash"}}}, {"limit", 10}});
  ASSERT_EQ(item_names(trash), (Names{"trashed.png", "trashed2.png"}));
  // The newest batch's staged file decides; the path itself is not sent.
  EXPECT_EQ(trash["items"][0]["off"], false);
  EXPECT_EQ(trash["items"][1]["off"], true);
  EXPECT_FALSE(trash["items"][0].contains("trash_path"));

  fs::rename(l.dir / "other", l.dir / "unplugged");
  const Json answer = l.list(Json::object());
  for (const Json& item : answer["items"]) EXPECT_EQ(item["off"], item["n"] == "other.png") << item["n"];
}

}  // namespace
}  // namespace tovi::test
