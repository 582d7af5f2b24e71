// The site step of a prompt sync against a stand-in of the public site, in
// process and through the real tovi-core: pages, bundles, address lists,
// the library folder with its maps, named shards in batches, the numbered
// probe, the failure when nothing is found, cancellation, and a sync
// superseded in the middle of its downloads.
#include "core/prompts/prompt_site_steps.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/prompts/prompt_categories.h"
#include "core/prompts/prompt_sync_state.h"
#include "core/runtime/json_rows.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/core/prompts/site_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::StandInServer;
using test::TempDir;

constexpr const char* kNothingFound = "未能从 TOVI 官方页面解析到提示词分片数据，请检查网络或填写个人 Bearer 令牌";

// The shard names of each batch, in the order the server saw the batches:
// every file of one batch is asked for before any of the next.
std::vector<std::set<std::string>> shard_batches(const std::vector<std::string>& paths) {
  static const std::regex shard(R"(/tovi-v3/assets/library-data/(?:base|zh)-n(\d+)\.json)");
  std::vector<std::set<std::string>> batches;
  int last = -1;
  for (const std::string& path : paths) {
    std::smatch m;
    if (!std::regex_match(path, m, shard)) continue;
    const int batch = std::stoi(m[1]) / 24;
    EXPECT_GE(batch, last) << path;
    if (batch != last) batches.emplace_back();
    last = batch;
    batches.back().insert(m[1]);
  }
  return batches;
}

std::vector<size_t> sizes(const std::vector<std::set<std::string>>& batches) {
  std::vector<size_t> out;
  for (const auto& batch : batches) out.push_back(batch.size());
  return out;
}

std::vector<std::string> scratch_folders(const fs::path& data) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(data))
    if (entry.path().filename().string().starts_with("tmp-tovi-sync-")) found.push_back(entry.path().string());
  return found;
}

// The public site's settings aimed at the stand-in: its domain is
// "localhost", its www host localhost:P and its CDN 127.0.0.1:P.
test::EnvChanges site_env(const StandInServer& site) {
  const std::string port = std::to_string(site.port());
  return {{"TOVI_TEST_OFFICIAL_SITE_DOMAIN", "localhost"},
          {"TOVI_TEST_OFFICIAL_SITE_ORIGIN", "http://localhost:" + port},
          {"TOVI_TEST_THUMBNAIL_CDN_ORIGIN", "http://127.0.0.1:" + port}};
}

class SiteSync : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path runs = test::write_counting_curl(dir / "data" / "resources");
  AppState app = test::open_test_library(dir / "data");
  std::vector<std::unique_ptr<ScopedEnv>> settings;

  void aim_at(const StandInServer& site) {
    for (const auto& [name, value] : site_env(site))
      settings.push_back(std::make_unique<ScopedEnv>(name.c_str(), value.c_str()));
    ASSERT_TRUE(update_prompt_sync_state(app, std::nullopt, Json{{"ticket", "job"}}));
  }
  Result<Json> sync(const StandInServer& site) {
    return sync_site_shards(app, "http://localhost:" + std::to_string(site.port()), {}, "job");
  }
  std::vector<Json> rows(const std::string& sql) { return *query_json_rows(app, sql, {}); }
  Json prompt(const std::string& title) {
    const auto found = *query_json_rows(app,
                                        "SELECT p.text,p.model,c.name AS cat,t.thumb_url FROM prompts p "
                                        "LEFT JOIN prompt_cats c ON c.id=p.cat_id "
                                        "LEFT JOIN prompt_thumbs t ON t.prompt_id=p.id WHERE p.title=?1",
                                        {Json(title)});
    return found.size() == 1 ? found[0] : Json();
  }
};

TEST_F(SiteSync, ReadsPagesBundlesListsAndShards) {
  test::write_site(dir / "site");
  StandInServer site = test::site_server(dir / "site");
  aim_at(site);
  auto result = sync(site);
  ASSERT_TRUE(result) << result.error().joined();
  // 56 sources: the page's JSON element and the array around its marker
  // (the same prompt twice), the listed file, 50 shards, and the game
  // bundle's two values and the address list's file.
  EXPECT_EQ(*result, (Json{{"ok", true},
                           {"added", 56},
                           {"updated", 0},
                           {"skills", 0},
                           {"skipped", 0},
                           {"shards", 56},
                           {"totalFetched", 56}}));
  const std::string cdn = "http://127.0.0.1:" + std::to_string(site.port());

  // Shards: base and twin paired by name; a missing base leaves the twin.
  for (int i : {0, 5, 24, 49}) {
    const std::string name = test::shard_name(i);
    EXPECT_EQ(prompt("分片 " + name)["text"], "分片 " + name + " 的提示词正文") << name;
  }
  EXPECT_EQ(prompt("n07-0")["text"], "分片 n07 的提示词正文");
  EXPECT_EQ(prompt("分片 n01")["model"], "TOVI · 索引用途");
  const CategoryPlacement portrait = place_prompt_category("", "人像摄影");
  EXPECT_EQ(prompt("分片 n03")["cat"], portrait.child.empty() ? portrait.root : portrait.child);
  EXPECT_EQ(prompt("分片 n02")["thumb_url"], cdn + "/tovi-v3/img/n02.webp");
  // A listed file, its record titled like an article card of the page.
  EXPECT_EQ(prompt("文章卡片")["thumb_url"], cdn + "/tovi-v3/img/card.webp");
  // The page, the game bundle (JSON.parse and an array literal), the
  // address list's file and the API.
  for (const char* title : {"页面内嵌", "解析游戏", "游戏·关卡", "额外文件", "接口条目"})
    EXPECT_FALSE(prompt(title).is_null()) << title;
  EXPECT_EQ(prompt("游戏·关卡")["text"], "单引号里的 \"游戏\" 提示词");

  EXPECT_EQ(sizes(shard_batches(site.requested_paths())), (std::vector<size_t>{24, 24, 2}));
  EXPECT_EQ(test::batch_runs(runs), 14u);  // 6 + 6 + 2 workers
  EXPECT_TRUE(scratch_folders(app.data_dir).empty());
}

TEST_F(SiteSync, ProbesNumberedShardsWhenNoneAreNamed) {
  const fs::path data = dir / "site" / "tovi-v3" / "assets" / "library-data";
  test::write_file(dir / "site" / "cinematique.html",
                   R"(<html data-tovi-origin-static-base="https://elsewhere.example/x/tovi-v3/">)");
  test::write_file(data / "manifest.json", R"({"shardCount": 3.0})");
  for (int i = 0; i < 3; ++i) {
    test::write_file(data / ("base-" + std::to_string(i) + ".json"),
                     Json::array({{{"title", "编号 " + std::to_string(i)},
                                   {"prompt", "编号分片 " + std::to_string(i) + " 的提示词正文"}}})
                         .dump());
  }
  test::write_file(data / "zh-0.json", R"([{"zhPrompt":"编号零的中文提示词"}])");
  test::write_file(data / "base-4.json", R"([{"title":"不可达","prompt":"探测在缺口处停下"}])");
  StandInServer site = test::site_server(dir / "site");
  aim_at(site);
  auto result = sync(site);
  ASSERT_TRUE(result) << result.error().joined();
  EXPECT_EQ((*result)["shards"], 3);
  EXPECT_EQ(prompt("编号 0")["text"], "编号零的中文提示词");
  EXPECT_EQ(prompt("编号 2")["text"], "编号分片 2 的提示词正文");
  EXPECT_TRUE(prompt("不可达").is_null());
  // The float count names no shard; the probe stops at the first gap.
  const auto paths = site.requested_paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/tovi-v3/assets/library-data/base-3.json"), 1);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/tovi-v3/assets/library-data/base-4.json"), 0);
  EXPECT_EQ(test::batch_runs(runs), 0u);
}

TEST_F(SiteSync, ACountedManifestIsFetchedInBatches) {
  const fs::path data = dir / "site" / "tovi-v3" / "assets" / "library-data";
  test::write_file(dir / "site" / "cinematique.html", R"(<html data-tovi-static-base="/tovi-v3/">)");
  test::write_file(data / "manifest.json", R"({"shardCount": 900})");
  for (int i = 0; i < 500; ++i) {
    const std::string n = std::to_string(i);
    test::write_file(data / ("base-" + n + ".json"), Json::array({{{"title", "计数 " + n}}}).dump());
    test::write_file(data / ("zh-" + n + ".json"), Json::array({{{"zhPrompt", "计数分片 " + n + " 的提示词"}}}).dump());
  }
  StandInServer site = test::site_server(dir / "site");
  aim_at(site);
  auto result = sync(site);
  ASSERT_TRUE(result) << result.error().joined();
  EXPECT_EQ((*result)["shards"], 500);
  EXPECT_EQ(prompt("计数 499")["text"], "计数分片 499 的提示词");
  const auto paths = site.requested_paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/tovi-v3/assets/library-data/base-500.json"), 0);
  // 20 batches of 24 names over 6 workers, then 20 names over 5 workers of 4.
  EXPECT_EQ(test::batch_runs(runs), 20u * 6u + 5u);
}

TEST_F(SiteSync, NothingFoundIsAnErrorAndStoresNothing) {
  // The API's items alone do not count as a source.
  test::write_file(dir / "site" / "cinematique.html", "<html></html>");
  test::write_file(dir / "site" / "api" / "prompt-collections",
                   R"({"items":[{"title":"接口条目","prompt":"来自接口的提示词内容"}]})");
  StandInServer site = test::site_server(dir / "site");
  aim_at(site);
  auto result = sync(site);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().joined(), kNothingFound);
  EXPECT_EQ(*query_count(app.db, "SELECT COUNT(*) FROM prompts WHERE title='接口条目'"), 0);

  // A policy-refused origin is the policy's error.
  EXPECT_EQ(sync_site_shards(app, "http://remote.example", {}, "job").error().joined(), "仅支持 HTTPS 或本机服务");
}

// The manifest's links are the site's word. A remote site (HTTPS on
// 127.0.0.2) cannot aim the sync at a service on this machine, here one on
// 127.0.0.3 that only its resolved address gives away; a site on this
// machine may link to it. Both take test certificates curl trusts.
TEST_F(SiteSync, AManifestLinkToThisMachineIsFollowedOnlyForALocalSite) {
  const auto certificate = [&](const std::string& ip) {
    fs::create_directories(dir / ip);
    return test::make_test_certificate(dir / ip, ip);
  };
  const fs::path remote_cert = certificate("127.0.0.2");
  const fs::path local_cert = certificate("127.0.0.3");
  test::write_file(dir / "bundle.pem", test::read_file(remote_cert) + test::read_file(local_cert));
  ScopedEnv trust{"CURL_CA_BUNDLE", (dir / "bundle.pem").c_str()};
  // What a hostile manifest points at.
  StandInServer local({.host = "127.0.0.3", .routes = {}, .cert = local_cert, .key = dir / "127.0.0.3" / "key.pem"});
  const auto write_linked_site = [&](const fs::path& root) {
    test::write_site(root, {.shards = 2, .missing_base = {}});
    const fs::path manifest = root / "tovi-v3" / "assets" / "library-data" / "manifest.json";
    Json linked = Json::parse(test::read_file(manifest));
    linked["files"].push_back(local.origin() + "/echo/stolen.json");
    test::write_file(manifest, linked.dump());
  };
  write_linked_site(dir / "remote");
  StandInServer remote = test::site_server(
      dir / "remote", {.host = "127.0.0.2", .routes = {}, .cert = remote_cert, .key = dir / "127.0.0.2" / "key.pem"});
  write_linked_site(dir / "site");
  StandInServer site = test::site_server(dir / "site");
  aim_at(site);

  auto result = sync_site_shards(app, remote.origin(), {}, "job");
  ASSERT_TRUE(result) << result.error().joined();
  EXPECT_EQ(prompt("分片 n01")["text"], "分片 n01 的提示词正文");
  EXPECT_TRUE(local.requested_paths().empty());

  auto here = sync(site);
  ASSERT_TRUE(here) << here.error().joined();
  EXPECT_EQ(local.requested_paths(), std::vector<std::string>{"/echo/stolen.json"});
}

TEST_F(SiteSync, AChangedTicketEndsTheRunBeforeAnythingIsStored) {
  test::write_site(dir / "site", {.shards = 3, .missing_base = {}});
  StandInServer site = test::site_server(dir / "site");
  aim_at(site);
  ASSERT_TRUE(update_prompt_sync_state(app, std::nullopt, Json{{"ticket", "another"}}));
  auto result = sync(site);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().joined(), "抓取已取消");
  EXPECT_EQ(*query_count(app.db, "SELECT COUNT(*) FROM prompts WHERE title LIKE '分片%'"), 0);
  EXPECT_TRUE(site.requested_paths().empty());
}

// Through the real tovi-core.
class SiteSyncService : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path runs = test::write_counting_curl(dir / "data" / "resources");
  std::optional<test::LibraryService> core;

  void start(const StandInServer& site) {
    test::EnvChanges env = site_env(site);
    env["TOVI_SKILLS_HOME"] = (dir / "home").string();
    core.emplace(dir / "data", env);
  }
  Json status() { return core->result("promptMcpStatus", Json::array()); }
  std::string url(const StandInServer& site) { return "http://localhost:" + std::to_string(site.port()) + "/mcp"; }
  bool idle_or_error() {
    const std::string state = status()["state"];
    return state == "idle" || state == "error";
  }
};

TEST_F(SiteSyncService, ASyncOfTheSiteEndsIdleWithItsShards) {
  test::write_site(dir / "site");
  StandInServer site = test::site_server(dir / "site");
  start(site);
  core->result("promptMcpSync", Json::array({{{"url", url(site)}}}));
  ASSERT_TRUE(test::eventually([&] { return idle_or_error(); }));
  const Json end = status();
  ASSERT_EQ(end["state"], "idle") << end.dump();
  // The site gave 56 prompts; the prompt service beside it is missing, which
  // the site's success forgives.
  EXPECT_EQ(end["lastResult"]["added"], 56) << end.dump();
  EXPECT_EQ(end["msg"], "同步完成：新增 56 条，更新 0 条，Skills 0 项，缩略图 0 张");
  EXPECT_EQ(sizes(shard_batches(site.requested_paths())), (std::vector<size_t>{24, 24, 2}));
  EXPECT_EQ(test::batch_runs(runs), 14u);
  EXPECT_TRUE(scratch_folders(dir / "data").empty());
}

TEST_F(SiteSyncService, ASupersededSyncLeavesTheNextOnesShardsIntact) {
  test::write_site(dir / "site", {.shards = 50, .missing_base = {}});
  // The first run is stopped inside its last batch and the second inside
  // its first, both with a worker w0 writing f_1.json.
  const std::string first_hold = std::string(test::kLibraryData) + "/zh-n48.json";
  test::write_file(dir / "site" / "__hold.json",
                   Json::array({{{"path", first_hold}, {"nth", 1}},
                                {{"path", std::string(test::kLibraryData) + "/zh-n00.json"}, {"nth", 2}}})
                       .dump());
  StandInServer site = test::site_server(dir / "site");
  start(site);
  core->result("promptMcpSync", Json::array({{{"url", url(site)}}}));
  ASSERT_TRUE(test::eventually([&] { return site.get("/__held") == "1"; }));
  core->result("promptMcpSync", Json::array({{{"url", url(site)}}}));
  ASSERT_TRUE(test::eventually([&] { return site.get("/__held") == "2"; }));
  // Each run downloads into a folder of its own.
  EXPECT_EQ(scratch_folders(dir / "data").size(), 2u);
  site.get("/__release");

  ASSERT_TRUE(test::eventually([&] { return idle_or_error(); }));
  ASSERT_EQ(status()["state"], "idle") << status().dump();
  const std::vector<Json> shards = core->rows("SELECT title,text FROM prompts WHERE title LIKE '分片 n%'");
  EXPECT_EQ(shards.size(), 50u);
  for (const Json& row : shards) {
    const std::string title = row["title"];
    EXPECT_EQ(row["text"], title + " 的提示词正文");
  }
  // The superseded run ends at its next report and takes its folder along.
  EXPECT_TRUE(test::eventually([&] { return scratch_folders(dir / "data").empty(); }));
}

}  // namespace
}  // namespace tovi
