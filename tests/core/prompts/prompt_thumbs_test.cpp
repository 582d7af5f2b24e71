// Prompt thumbnails against stand-ins of the public site and its CDN, in
// process and through the real tovi-core: the download and its picture
// test, the retry on the other host, batches, title matching, the cache's
// selection, and the promptFetchThumbs command with and without progress.
#include "core/prompts/prompt_thumbs.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/prompts/prompt_site_steps.h"
#include "core/prompts/prompt_sync_state.h"
#include "core/prompts/prompt_thumb_jobs.h"
#include "core/runtime/json_rows.h"
#include "shared/hash.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/core/prompts/site_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::ScopedEnv;
using test::StandInServer;
using test::TempDir;

// A picture of the given signature, padded to `size` bytes with a filler
// that tells pictures apart.
std::string picture(std::string_view head, size_t size = 64, char filler = 'x') {
  // Pads and does not cut: picture(kPng) is the 8 signature bytes plus 56 fillers, while a head
  // longer than size is returned whole.
  std::string bytes(head);
  if (bytes.size() < size) bytes.append(size - bytes.size(), filler);
  return bytes;
}
const std::string kPng = "\x89PNG\r\n\x1a\n";
const std::string kJpeg = "\xff\xd8\xff\xe0";
// The s suffix is needed because the text contains zero bytes. Built from a plain literal, the
// string would end after "RIFF\x10", 5 bytes instead of 16.
const std::string kWebp = "RIFF\x10\0\0\0WEBPVP8 "s;

std::string origin_of(const StandInServer& server, const char* host) {
  return std::string("http://") + host + ":" + std::to_string(server.port());
}

// The site on localhost:P and its CDN on 127.0.0.1:Q, each serving its own
// folder, so that a picture can be missing on one of them.
class Thumbs : public ::testing::Test {
 protected:
  TempDir dir;
  // The counting curl is put into the library's resources folder before the library is opened, so
  // member order matters. The path kept here is what curl_runs reads the recorded runs from.
  fs::path runs = test::write_counting_curl(dir / "data" / "resources");
  AppState app = test::open_test_library(dir / "data");
  fs::path folder = dir / "data" / "prompt_thumbs";
  // Started by serve() and not on construction, so that a test can lay out its files first.
  std::optional<StandInServer> site, cdn;
  // Keeps the environment changes alive until the test ends. As the last member it is destroyed
  // first, which restores the environment while the servers still exist.
  std::vector<std::unique_ptr<ScopedEnv>> settings;

  void SetUp() override {
    fs::create_directories(dir / "site");
    fs::create_directories(dir / "cdn");
  }
  void serve(const std::string& cdn_origin = "") {
    // Both servers must be running before the environment is set, since the origins contain their
    // ports. The ticket "job" is written at the end for runs that check it.
    site.emplace(test::site_options(dir / "site"));
    cdn.emplace(test::site_options(dir / "cdn"));
    const test::EnvChanges env = {
        {"TOVI_TEST_OFFICIAL_SITE_DOMAIN", "localhost"},
        {"TOVI_TEST_OFFICIAL_SITE_ORIGIN", origin_of(*site, "localhost")},
        {"TOVI_TEST_THUMBNAIL_CDN_ORIGIN", cdn_origin.empty() ? origin_of(*cdn, "127.0.0.1") : cdn_origin}};
    for (const auto& [name, value] : env) settings.push_back(std::make_unique<ScopedEnv>(name.c_str(), value.c_str()));
    ASSERT_TRUE(update_prompt_sync_state(app, std::nullopt, Json{{"ticket", "job"}}));
  }
  std::string cdn_url(const std::string& path) { return origin_of(*cdn, "127.0.0.1") + path; }
  void add_prompt(int64_t id, const std::string& title, const std::string& url, int64_t cat = 0) {
    // A category of 0 is stored as NULL, meaning no category.
    ASSERT_TRUE(execute_json(app, "INSERT INTO prompts(id,title,text,cat_id) VALUES(?1,?2,'text',nullif(?3,0))",
                             {Json(id), Json(title), Json(cat)}));
    if (url.empty()) return;
    ASSERT_TRUE(
        execute_json(app, "INSERT INTO prompt_thumbs(prompt_id,thumb_url) VALUES(?1,?2)", {Json(id), Json(url)}));
  }
  std::string local_rel(int64_t id) {
    const auto rows = *query_json_rows(app, "SELECT local_rel FROM prompt_thumbs WHERE prompt_id=?1", {Json(id)});
    return rows.empty() ? "<none>" : rows[0]["local_rel"].get<std::string>();
  }
  // Files under the cache folder, by their path relative to it.
  std::set<std::string> cached_files() {
    std::set<std::string> names;
    // A run that stored nothing may not have created the folder, and iterating over a missing
    // folder would throw.
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.is_regular_file()) names.insert(fs::relative(entry.path(), folder).generic_string());
    return names;
  }
};

TEST_F(Thumbs, StoresOnlyRealPicturesUnderTheirIdsFolder) {
  struct Case {
    int64_t id;
    std::string body;  // "-" for no file: 404
    std::string stored;
  };
  // The folder is the low byte of the id in two hex digits: 300 is 0x12c and goes to 2c, 255 to
  // ff, 1 to 01. The extension follows the signature, not the URL, which has none here. Six bytes
  // of GIF89a are enough, five are not; the 9 MiB body fails on size although its signature is
  // right.
  const std::vector<Case> cases = {
      {300, picture(kPng), "2c/300.png"},
      {1, picture(kJpeg), "01/1.jpg"},
      {2, picture(kWebp), "02/2.webp"},
      {3, picture("GIF87a"), "03/3.gif"},
      {255, "GIF89a", "ff/255.gif"},
      {5, "GIF89", ""},
      {6, "<!doctype html><html><body>出错了</body></html>", ""},
      {7, picture(kPng, 9u << 20), ""},
      {8, "", ""},
      {9, "-", ""},
      {10, "RIFF\0\0\0\0WAVE"s, ""},
  };
  std::vector<PromptThumbJob> jobs;
  for (const Case& c : cases) {
    const std::string path = "/tovi-v3/img/p" + std::to_string(c.id);
    if (c.body != "-") test::write_file(dir / "cdn" / path.substr(1), c.body);
    jobs.push_back({c.id, ""});
  }
  serve();
  // The addresses can be filled in only now, because the CDN's port is known once serve() has run.
  // The files themselves were written before.
  for (size_t i = 0; i < cases.size(); ++i) {
    jobs[i].thumb_url = cdn_url("/tovi-v3/img/p" + std::to_string(cases[i].id));
    add_prompt(cases[i].id, "p", jobs[i].thumb_url);
  }

  auto result = cache_prompt_thumbnails(app.db, folder, jobs);
  ASSERT_TRUE(result) << result.error().joined();
  // 5 stored and 6 failed account for the 11 jobs: a bad picture is counted and does not stop the
  // others. Its row stays, without a path.
  EXPECT_EQ(result->cached, 5);
  EXPECT_EQ(result->failed, 6);
  std::set<std::string> stored;
  for (const Case& c : cases) {
    EXPECT_EQ(local_rel(c.id), c.stored) << c.id;
    if (c.stored.empty()) continue;
    stored.insert(c.stored);
    EXPECT_EQ(test::read_file(folder / c.stored), c.body) << c.id;
  }
  // No temporary file stays beside the pictures.
  EXPECT_EQ(cached_files(), stored);
}

TEST_F(Thumbs, DownloadSendsTheSitesRefererAndFailsPlainly) {
  test::write_file(dir / "cdn" / "ok.png", picture(kPng, 100));
  test::write_file(dir / "cdn" / "empty.png", "");
  serve();
  // The cap is inclusive: a body of 100 bytes passes with a cap of 100 and fails below with 99.
  auto body = download_bytes(cdn_url("/ok.png"), 100);
  ASSERT_TRUE(body) << body.error().joined();
  EXPECT_EQ(*body, picture(kPng, 100));
  // The referer is the site's origin with a slash, even though the picture comes from the CDN's
  // host.
  EXPECT_EQ(parse_json(cdn->get("/__referers"))->back(), origin_of(*site, "localhost") + "/");
  const std::vector<std::string> noted = test::curl_runs(runs);
  ASSERT_EQ(noted.size(), 1u);
  // -q has to come first to make curl ignore the user's own config file. The request is read from
  // standard input through --config -, so neither URL nor referer appears among the arguments.
  // --globoff keeps brackets in a URL literal, and --write-out adds the status and redirect target
  // that tell how the hop ended.
  EXPECT_EQ(noted[0],
            "-q --config - --silent --show-error --fail --globoff --max-time 25 --max-filesize 100 "
            "--proto =https,http --write-out \\n__TOVI_HOP__:%{http_code} %{redirect_url} ");

  struct Case {
    std::string url;
    size_t cap;
    std::string error;
  };
  // The first three reach curl and fail there or on the empty body; with the success above that
  // makes the 4 runs counted at the end, so there is no retry at this level. The last URL is
  // refused beforehand with its own message.
  for (const Case& c : std::vector<Case>{{cdn_url("/missing.png"), 100, "下载失败"},
                                         {cdn_url("/ok.png"), 99, "下载失败"},
                                         {cdn_url("/empty.png"), 100, "下载失败"},
                                         {"http://remote.example/a.png", 100, "仅支持 HTTPS 或本机服务"}}) {
    auto failed = download_bytes(c.url, c.cap);
    ASSERT_FALSE(failed) << c.url;
    EXPECT_EQ(failed.error().joined(), c.error) << c.url;
  }
  // The refused URL started no curl.
  EXPECT_EQ(test::curl_runs(runs).size(), 4u);
}

TEST_F(Thumbs, RetriesOnceOnTheOtherHost) {
  // Each picture exists on one server only, and its filler, s or c, tells which one answered.
  test::write_file(dir / "site" / "tovi-v3" / "img" / "on-site.png", picture(kPng, 64, 's'));
  test::write_file(dir / "cdn" / "tovi-v3" / "img" / "on-cdn.png", picture(kPng, 64, 'c'));
  serve();
  struct Case {
    std::string url;
    std::optional<char> filler;  // the server that answered
    std::vector<std::string> site_paths, cdn_paths;
  };
  const std::string site_origin = origin_of(*site, "localhost");
  // The retry keeps the path and swaps the host, in either direction. The third address lies
  // outside "/tovi-v3/", so its failure is final and the CDN must see no request.
  const std::vector<Case> cases = {
      {cdn_url("/tovi-v3/img/on-site.png"), 's', {"/tovi-v3/img/on-site.png"}, {"/tovi-v3/img/on-site.png"}},
      {site_origin + "/tovi-v3/img/on-cdn.png", 'c', {"/tovi-v3/img/on-cdn.png"}, {"/tovi-v3/img/on-cdn.png"}},
      // Outside "/tovi-v3/" the site's addresses are its own.
      {site_origin + "/img/missing.png", std::nullopt, {"/img/missing.png"}, {}},
  };
  for (const Case& c : cases) {
    // The servers keep their request lists across cases, so the lengths before the download mark
    // where this case's own requests begin.
    const auto site_before = site->requested_paths().size(), cdn_before = cdn->requested_paths().size();
    auto body = download_thumb_with_fallback(c.url, kThumbMaxBytes);
    if (c.filler) {
      ASSERT_TRUE(body) << c.url;
      EXPECT_EQ(*body, picture(kPng, 64, *c.filler)) << c.url;
    } else {
      EXPECT_FALSE(body) << c.url;
    }
    const auto site_paths = site->requested_paths(), cdn_paths = cdn->requested_paths();
    EXPECT_EQ(std::vector<std::string>(site_paths.begin() + site_before, site_paths.end()), c.site_paths) << c.url;
    EXPECT_EQ(std::vector<std::string>(cdn_paths.begin() + cdn_before, cdn_paths.end()), c.cdn_paths) << c.url;
  }
}

TEST_F(Thumbs, FetchesIdsInBatchesOfTwelveAndOnlyWhatIsMissing) {
  serve();
  std::vector<int64_t> ids;
  for (int64_t id = 1; id <= 30; ++id) {
    test::write_file(dir / "cdn" / "t" / (std::to_string(id) + ".png"), picture(kPng));
    add_prompt(id, "p", cdn_url("/t/" + std::to_string(id) + ".png"));
    ids.push_back(id);
  }
  // Prompt 40 has no thumbnail row. It is passed over without failing the call, and the result
  // stays at 30.
  add_prompt(40, "no address", "");
  ids.push_back(40);
  auto cached = fetch_thumbs_for_ids(app, ids);
  ASSERT_TRUE(cached) << cached.error().joined();
  EXPECT_EQ(*cached, 30);
  // Every download of a batch is asked for before any of the next.
  std::vector<int> batch_of;
  // substr(3) drops "/t/" and stoi stops at the dot: "/t/17.png" gives 17, and (17 - 1) / 12 is
  // batch 1. Ids 1 to 12 form batch 0, 13 to 24 batch 1, and 25 to 30 batch 2, hence the six
  // counted below.
  for (const std::string& path : cdn->requested_paths()) batch_of.push_back((std::stoi(path.substr(3)) - 1) / 12);
  ASSERT_EQ(batch_of.size(), 30u);
  // Order inside a batch is free, as its downloads run together; only the batch numbers must not
  // go back.
  EXPECT_TRUE(std::is_sorted(batch_of.begin(), batch_of.end()));
  EXPECT_EQ(std::count(batch_of.begin(), batch_of.end(), 2), 6);

  // Pictures on disk are not fetched again; a deleted one is.
  fs::remove(folder / "11" / "17.png");
  // The row of prompt 17 still names its file (17 is 0x11, folder 11), so it is the missing file
  // that causes the new download. One more request makes 31.
  cached = fetch_thumbs_for_ids(app, ids);
  ASSERT_TRUE(cached) << cached.error().joined();
  EXPECT_EQ(*cached, 1);
  EXPECT_EQ(cdn->requested_paths().size(), 31u);
  EXPECT_EQ(cdn->requested_paths().back(), "/t/17.png");
  EXPECT_EQ(*fetch_thumbs_for_ids(app, {}), 0);
}

TEST_F(Thumbs, APictureWhoseRowCannotBeUpdatedCountsAsFailed) {
  test::write_file(dir / "cdn" / "a.png", picture(kPng));
  serve();
  add_prompt(1, "a", cdn_url("/a.png"));
  add_prompt(2, "b", cdn_url("/a.png"));
  // The trigger makes the database refuse prompt 2 alone, while its download works exactly like
  // that of prompt 1. Storing the picture is thus not enough to count as cached: the row has to
  // take the path too.
  ASSERT_TRUE(exec_batch(app.db,
                         "CREATE TRIGGER refuse BEFORE UPDATE OF local_rel ON prompt_thumbs WHEN OLD.prompt_id=2 "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  auto result = cache_prompt_thumbnails(app.db, folder, {{1, cdn_url("/a.png")}, {2, cdn_url("/a.png")}});
  ASSERT_TRUE(result) << result.error().joined();
  EXPECT_EQ(result->cached, 1);
  EXPECT_EQ(result->failed, 1);
  EXPECT_EQ(local_rel(1), "01/1.png");
  EXPECT_EQ(local_rel(2), "");
}

TEST_F(Thumbs, TwoFetchesOfOnePromptLeaveOneWholePicture) {
  // Two servers serve different 2 MiB pictures for one prompt at once.
  test::write_file(dir / "site" / "p.png", picture(kPng, 2u << 20, 's'));
  test::write_file(dir / "cdn" / "p.png", picture(kPng, 2u << 20, 'c'));
  serve();
  // The two pictures differ in filler, so a file mixed from both would match neither hash.
  const std::set<std::string> whole = {sha256_hex(picture(kPng, 2u << 20, 's')),
                                       sha256_hex(picture(kPng, 2u << 20, 'c'))};
  for (int round = 0; round < 4; ++round) {
    ThumbDownload first, second;
    {
      // The threads are joined when the inner block ends, so first and second are complete before
      // they are read. From the second round on, both also replace a picture that is already
      // there.
      std::jthread a([&] { first = download_prompt_thumb({44, origin_of(*site, "localhost") + "/p.png"}, folder); });
      std::jthread b([&] { second = download_prompt_thumb({44, cdn_url("/p.png")}, folder); });
    }
    EXPECT_EQ(first.local_rel, "2c/44.png");
    EXPECT_EQ(second.local_rel, "2c/44.png");
    // Either download may win, but the file must be one of them whole, and no temporary file may
    // be left from the loser.
    EXPECT_TRUE(whole.contains(sha256_hex(test::read_file(folder / "2c" / "44.png"))));
    EXPECT_EQ(cached_files(), std::set<std::string>{"2c/44.png"});
  }
}

// Title matching over the site fixture: its page has the article "文章卡片"
// (card.webp); the index below gives records with pictures their titles.
class ThumbMatching : public Thumbs {
 protected:
  std::string site_origin;
  void SetUp() override {
    // This replaces the base class's set-up and does not call serve(): a single server plays both
    // hosts here, since these tests are about titles and not about the retry.
    test::write_site(dir / "site", {.shards = 0, .missing_base = {}});
    const fs::path data = dir / "site" / "tovi-v3" / "assets" / "library-data";
    // r1 carries two translated titles beside its plain one, and shares the plain one with r2, so
    // the tests can tell which record wins. r3 is missing from the picture map below and so has a
    // title without a picture.
    test::write_file(
        data / "index.json",
        Json{{"entries",
              Json::array({{{"id", "r1"}, {"_titles", {{"zh", "文章卡片"}, {"en", "Card EN"}}}, {"title", "记录标题"}},
                           {{"id", "r2"}, {"title", "记录标题"}},
                           {{"id", "r3"}, {"title", "无图记录"}}})}}
            .dump());
    test::write_file(data / "images.json", R"({"cards":{"r1":"img/r1.webp","r2":"img/r2.webp"}})");
    for (const char* name : {"card", "r1", "r2"})
      test::write_file(dir / "site" / "tovi-v3" / "img" / (std::string(name) + ".webp"), picture(kWebp));
    // The site's CDN is the site's own server on 127.0.0.1.
    site.emplace(test::site_options(dir / "site"));
    site_origin = origin_of(*site, "localhost");
    for (const auto& [name, value] :
         test::EnvChanges{{"TOVI_TEST_OFFICIAL_SITE_DOMAIN", "localhost"},
                          {"TOVI_TEST_OFFICIAL_SITE_ORIGIN", site_origin},
                          {"TOVI_TEST_THUMBNAIL_CDN_ORIGIN", origin_of(*site, "127.0.0.1")}})
      settings.push_back(std::make_unique<ScopedEnv>(name.c_str(), value.c_str()));
    ASSERT_TRUE(update_prompt_sync_state(app, std::nullopt, Json{{"ticket", "job"}}));
  }
  std::string picture_url(const std::string& name) {
    return origin_of(*site, "127.0.0.1") + "/tovi-v3/img/" + name + ".webp";
  }
  std::string thumb_url(int64_t id) {
    const auto rows = *query_json_rows(app, "SELECT thumb_url FROM prompt_thumbs WHERE prompt_id=?1", {Json(id)});
    return rows.empty() ? "<none>" : rows[0]["thumb_url"].get<std::string>();
  }
};

TEST_F(ThumbMatching, GivesExactTitlesTheSitesPicturesAndCachesThem) {
  add_prompt(1, "文章卡片", "");
  add_prompt(2, "  Card EN ", "");
  add_prompt(3, "记录标题", "");
  add_prompt(4, "card en", "");
  add_prompt(5, "无图记录", "");
  add_prompt(6, "文章卡片", "https://elsewhere.example/keep.png");
  add_prompt(7, "Card EN", "");
  // Prompt 7 already has a row, but without an address, so it still takes part in the matching.
  // Its old path zz/7.png and the time 5 must both give way.
  ASSERT_TRUE(execute_json(
      app, "INSERT INTO prompt_thumbs(prompt_id,thumb_url,local_rel,updated_at) VALUES(7,'','zz/7.png',5)", {}));

  // An empty category list and a limit of 0 mean no restriction.
  auto result = match_prompt_thumbnails(app, site_origin, {}, 0, "job");
  ASSERT_TRUE(result) << result.error().joined();
  // Headings win over record titles, earlier records over later ones.
  EXPECT_EQ(thumb_url(1), picture_url("card"));
  // Blanks around a title are ignored, as for "  Card EN ", but case is not: "card en" of prompt 4
  // finds nothing. An address that already exists, as for prompt 6, is kept even though the title
  // would match.
  EXPECT_EQ(thumb_url(2), picture_url("r1"));
  EXPECT_EQ(thumb_url(3), picture_url("r1"));
  EXPECT_EQ(thumb_url(4), "<none>");
  EXPECT_EQ(thumb_url(5), "<none>");
  EXPECT_EQ(thumb_url(6), "https://elsewhere.example/keep.png");
  EXPECT_EQ(thumb_url(7), picture_url("r1"));
  // The remote address cannot be fetched here; the rest are cached.
  EXPECT_EQ(*result, (Json{{"ok", true}, {"cached", 4}, {"failed", 1}, {"total", 5}}));
  // Of the five prompts with an address (1, 2, 3, 6 and 7) just number 6 is missing. The new file
  // of prompt 7 lies under 07, not under its old path.
  EXPECT_EQ(cached_files(), (std::set<std::string>{"01/1.webp", "02/2.webp", "03/3.webp", "07/7.webp"}));
  EXPECT_EQ(*query_count(app.db, "SELECT updated_at FROM prompt_thumbs WHERE prompt_id=7") > 5, true);
  const Json state = *prompt_mcp_status(app);
  // Progress is written before a batch starts. Five pictures fit into one batch, so the message
  // stays at 0/5 after the run; the closing summary is left to the caller.
  EXPECT_EQ(state["msg"], "正在获取并缓存提示词缩略图（0/5 · 已缓存 0 张）…");
}

TEST_F(ThumbMatching, AnOriginOffTheSiteOnlyCachesByCategoryAndLimit) {
  // 肖像 is a child of 人像. Prompt 1 is in the child, prompt 2 in the other top category, and prompt
  // 3 in none.
  ASSERT_TRUE(exec_batch(
      app.db, "INSERT INTO prompt_cats(id,name,parent_id) VALUES(1,'人像',NULL),(2,'肖像',1),(3,'风景',NULL);"));
  add_prompt(1, "文章卡片", picture_url("r1"), 2);
  add_prompt(2, "b", picture_url("r1"), 3);
  add_prompt(3, "c", picture_url("r2"));
  add_prompt(4, "记录标题", "");
  struct Case {
    std::vector<std::string> categories;
    int64_t limit;
    std::set<std::string> files;
  };
  // A category is chosen by its top-level name and brings its children: 人像 finds prompt 1 through
  // 肖像, while 肖像 itself finds nothing. Prompt 3 has no category and appears only when none is
  // asked for. The limit takes the lowest ids first.
  for (const Case& c : std::vector<Case>{{{}, 0, {"01/1.webp", "02/2.webp", "03/3.webp"}},
                                         {{"人像"}, 0, {"01/1.webp"}},
                                         {{"肖像"}, 0, {}},
                                         {{"风景", "人像"}, 0, {"01/1.webp", "02/2.webp"}},
                                         {{}, 2, {"01/1.webp", "02/2.webp"}}}) {
    // A deleted picture is fetched again.
    fs::remove_all(folder);
    auto result = match_prompt_thumbnails(app, origin_of(*site, "127.0.0.1"), c.categories, c.limit, "job");
    ASSERT_TRUE(result) << result.error().joined();
    const auto n = static_cast<int64_t>(c.files.size());
    EXPECT_EQ(*result, (Json{{"ok", true}, {"cached", n}, {"failed", 0}, {"total", n}})) << c.limit;
    EXPECT_EQ(cached_files(), c.files);
  }
  // No page was read and no title matched.
  for (const std::string& path : site->requested_paths()) EXPECT_TRUE(path.starts_with("/tovi-v3/img/")) << path;
  EXPECT_EQ(thumb_url(4), "<none>");
  // The one the limit left out, then nothing.
  EXPECT_EQ(*match_prompt_thumbnails(app, origin_of(*site, "127.0.0.1"), {}, 0, "job"),
            (Json{{"ok", true}, {"cached", 1}, {"failed", 0}, {"total", 1}}));
  EXPECT_EQ(*match_prompt_thumbnails(app, origin_of(*site, "127.0.0.1"), {}, 0, "job"),
            (Json{{"ok", true}, {"cached", 0}, {"failed", 0}, {"total", 0}}));
}

TEST_F(ThumbMatching, AChangedTicketEndsTheRun) {
  add_prompt(1, "文章卡片", "");
  // Another run has taken the document over. The ticket is tested before the first request, so the
  // site must not be asked for anything.
  ASSERT_TRUE(update_prompt_sync_state(app, std::nullopt, Json{{"ticket", "another"}}));
  auto result = match_prompt_thumbnails(app, site_origin, {}, 0, "job");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().joined(), "抓取已取消");
  EXPECT_TRUE(site->requested_paths().empty());
}

TEST(SilentThumbFetch, AThreadThatCannotStartLeavesTheNextFetchFree) {
  TempDir dir;
  AppState app = test::open_test_library(dir / "data");
  // The running flag is shared by the whole process. If a refused thread did not give it back, no
  // later silent fetch could start.
  auto refused = start_silent_thumbs_fetch(
      app, {1}, [](std::function<void()>) -> Status { return UserError("无法启动后台线程"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().joined(), "无法启动后台线程");
  EXPECT_FALSE(silent_thumb_fetch_running.load());

  std::function<void()> pending;
  const ThreadStarter keep = [&](std::function<void()> body) -> Status {
    pending = std::move(body);
    return {};
  };
  // An empty list is answered without a start and without taking the flag, otherwise the next call
  // could not start.
  EXPECT_EQ(*start_silent_thumbs_fetch(app, {}, keep), (Json{{"started", false}, {"silent", true}}));
  EXPECT_EQ(*start_silent_thumbs_fetch(app, {1}, keep), (Json{{"started", true}, {"silent", true}}));
  // One at a time.
  EXPECT_EQ(*start_silent_thumbs_fetch(app, {2}, keep), (Json{{"started", false}, {"silent", true}}));
  // Runs the kept body on this thread. Its end clears the flag, which also leaves it free for
  // tests that follow in the same process.
  pending();
  EXPECT_FALSE(silent_thumb_fetch_running.load());
}

// Through the real tovi-core; the site and its CDN are one stand-in, on
// localhost and on 127.0.0.1.
class ThumbService : public ::testing::Test {
 protected:
  TempDir dir;
  std::optional<StandInServer> site;
  std::optional<test::LibraryService> core;

  void start() {
    // The site comes first because the service receives its address, port included, through the
    // environment at start-up.
    site.emplace(test::site_options(dir / "site"));
    core.emplace(dir / "data", test::EnvChanges{{"TOVI_TEST_OFFICIAL_SITE_DOMAIN", "localhost"},
                                                {"TOVI_TEST_OFFICIAL_SITE_ORIGIN", origin_of(*site, "localhost")},
                                                {"TOVI_TEST_THUMBNAIL_CDN_ORIGIN", origin_of(*site, "127.0.0.1")},
                                                {"TOVI_SKILLS_HOME", (dir / "home").string()}});
    // Without the built-in prompts the ids are the test's own.
    core->exec("DELETE FROM prompts");
  }
  // Prompt `id` with its picture served as /tovi-v3/img/<id>.png.
  void add_prompt(int64_t id, const std::string& body) {
    // Needs start() to have run, for both the service and the port in the address.
    test::write_file(dir / "site" / "tovi-v3" / "img" / (std::to_string(id) + ".png"), body);
    core->exec("INSERT INTO prompts(id,title,text) VALUES(?1,'p','text')", {Json(id)});
    core->exec("INSERT INTO prompt_thumbs(prompt_id,thumb_url) VALUES(?1,?2)",
               {Json(id), Json(origin_of(*site, "127.0.0.1") + "/tovi-v3/img/" + std::to_string(id) + ".png")});
  }
  // Each pair names a picture and which request for it, counted from 1, the site keeps waiting
  // until /__release. /__held tells how many are waiting, so a test can look at the service in the
  // middle of a run.
  void hold(const std::vector<std::pair<int64_t, int>>& pictures) {
    Json holds = Json::array();
    for (const auto& [id, nth] : pictures)
      holds.push_back({{"path", "/tovi-v3/img/" + std::to_string(id) + ".png"}, {"nth", nth}});
    test::write_file(dir / "site" / "__hold.json", holds.dump());
  }
  std::string url() { return origin_of(*site, "localhost") + "/mcp"; }
  Json status() { return core->result("promptMcpStatus", Json::array()); }
  // An error also ends the wait, so a failed run shows its state at once and not as a timeout.
  bool idle_or_error() {
    const std::string state = status()["state"];
    return state == "idle" || state == "error";
  }
  Json fetch(Json args) {
    args["url"] = url();
    const Json reply = core->result("promptFetchThumbs", Json::array({args}));
    EXPECT_EQ(reply["started"], true) << reply.dump();
    // This wait relies on the command having left idle before it replied; otherwise the idle of
    // the previous run would end it at once.
    EXPECT_TRUE(test::eventually([&] { return idle_or_error(); }));
    return status();
  }
  fs::path cached(const std::string& rel) { return dir / "data" / "prompt_thumbs" / rel; }
};

TEST_F(ThumbService, AFetchWithProgressReportsEachBatchAndItsSummary) {
  start();
  std::string first;
  // The bodies are 364 to 413 bytes long, so each of the 50 pictures is different and a mix-up of
  // ids would show.
  for (int64_t id = 300; id < 350; ++id) {
    add_prompt(id, picture(kPng, 64 + static_cast<size_t>(id)));
    if (id == 300) first = picture(kPng, 364);
  }
  // These are the first pictures of the batches: 50 prompts at 24 a batch give 24, 24 and 2,
  // starting at 300, 324 and 348.
  hold({{300, 1}, {324, 1}, {348, 1}});
  const Json reply = core->result("promptFetchThumbs", Json::array({{{"url", url()}}}));
  EXPECT_EQ(reply["started"], true);
  EXPECT_EQ(reply["url"], url());
  EXPECT_TRUE(reply["ticket"].is_string());
  for (const int done : {0, 24, 48}) {
    // While a batch's first picture is held the batch cannot finish, so the message read here is
    // the one written before it: 0, then 24, then 48 done.
    ASSERT_TRUE(test::eventually([&] { return site->get("/__held") == "1"; })) << done;
    const std::string n = std::to_string(done);
    EXPECT_EQ(status()["msg"], "正在获取并缓存提示词缩略图（" + n + "/50 · 已缓存 " + n + " 张）…");
    site->get("/__release");
  }
  ASSERT_TRUE(test::eventually([&] { return idle_or_error(); }));
  Json end = status();
  EXPECT_EQ(end["state"], "idle") << end.dump();
  EXPECT_EQ(end["msg"], "缩略图获取完成：新增缓存 50/50 张");
  EXPECT_EQ(end["lastResult"], (Json{{"ok", true}, {"cached", 50}, {"failed", 0}, {"total", 50}}));
  EXPECT_EQ(end["thumbsLinked"], 50);
  EXPECT_EQ(end["thumbsCached"], 50);
  EXPECT_EQ(test::read_file(cached("2c/300.png")), first);
  EXPECT_EQ(core->count("SELECT COUNT(*) FROM prompt_thumbs WHERE local_rel='2c/300.png' AND prompt_id=300"), 1);

  // Deleted pictures come again, at most `limit` a run.
  fs::remove(cached("2c/300.png"));
  fs::remove(cached("2d/301.png"));
  // Two pictures are missing, 300 and 301 (folders 2c and 2d). A limit of 1 fetches the lower id
  // and also sets the total to 1.
  end = fetch({{"limit", 1}});
  EXPECT_EQ(end["msg"], "缩略图获取完成：新增缓存 1/1 张");
  EXPECT_EQ(test::read_file(cached("2c/300.png")), first);
  EXPECT_FALSE(fs::exists(cached("2d/301.png")));
  // A limit that is not a number counts as none; the one picture still missing, 301, is fetched.
  EXPECT_EQ(fetch({{"limit", "x"}})["msg"], "缩略图获取完成：新增缓存 1/1 张");
  // No prompt here has a category, so nothing is selected. The message is the same as when every
  // picture is already there.
  EXPECT_EQ(fetch({{"categories", Json::array({"人像"})}})["msg"], "当前所选提示词缩略图均已就绪");
  EXPECT_EQ(fetch({})["msg"], "当前所选提示词缩略图均已就绪");
  EXPECT_EQ(core->error("promptFetchThumbs", Json::array({{{"url", "http://remote.example/mcp"}}})),
            "仅支持 HTTPS 或本机服务");
}

TEST_F(ThumbService, ASilentFetchTakesItsIdsOnceAndOneRunAtATime) {
  start();
  for (const int64_t id : {1, 2, 3}) add_prompt(id, picture(kPng));
  hold({{1, 1}});
  const Json before = status();
  // The list is cleaned before use: the second 3, 0, the text and the negative number fall away,
  // which leaves 3 and 1.
  const Json silent = {{"silent", true}, {"ids", {3, 1, 3, 0, "x", -2}}};
  EXPECT_EQ(core->result("promptFetchThumbs", Json::array({silent})), (Json{{"started", true}, {"silent", true}}));
  ASSERT_TRUE(test::eventually([&] { return site->get("/__held") == "1"; }));
  // The first run is still held on picture 1, so this call must report that it did not start.
  EXPECT_EQ(core->result("promptFetchThumbs", Json::array({silent})), (Json{{"started", false}, {"silent", true}}));
  site->get("/__release");
  // A silent fetch has no state to poll, so its end is seen by a new one being allowed to start.
  // That one asks for prompt 1, already on disk, and adds no request to the list compared below.
  ASSERT_TRUE(test::eventually([&] {
    return core->result("promptFetchThumbs", Json::array({{{"silent", true}, {"ids", Json::array({1})}}}))["started"] ==
           true;
  }));
  EXPECT_TRUE(fs::exists(cached("01/1.png")));
  EXPECT_TRUE(fs::exists(cached("03/3.png")));
  EXPECT_FALSE(fs::exists(cached("02/2.png")));
  std::vector<std::string> paths = site->requested_paths();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/tovi-v3/img/1.png", "/tovi-v3/img/3.png"}));
  // The sync state is not the silent fetch's.
  EXPECT_EQ(status()["msg"], before["msg"]);
  EXPECT_EQ(core->result("promptFetchThumbs", Json::array({{{"silent", true}, {"ids", Json::array()}}})),
            (Json{{"started", false}, {"silent", true}}));
}

TEST_F(ThumbService, SilentAndProgressFetchesAtOnceLeaveWholePictures) {
  start();
  std::set<std::string> served;
  // Each picture has its own filler, so its hash identifies it.
  for (const int64_t id : {1, 2, 3}) {
    add_prompt(id, picture(kPng, 1u << 20, static_cast<char>('a' + id)));
    served.insert(sha256_hex(picture(kPng, 1u << 20, static_cast<char>('a' + id))));
  }
  // Both runs are held on prompt 1's picture, then let go together.
  hold({{1, 1}, {1, 2}});
  // The two kinds of fetch do not shut each other out: both start, and both are seen waiting for
  // the same picture.
  EXPECT_EQ(core->result("promptFetchThumbs", Json::array({{{"url", url()}}}))["started"], true);
  EXPECT_EQ(core->result("promptFetchThumbs", Json::array({{{"silent", true}, {"ids", {1, 2, 3}}}}))["started"], true);
  ASSERT_TRUE(test::eventually([&] { return site->get("/__held") == "2"; }));
  site->get("/__release");
  ASSERT_TRUE(test::eventually([&] { return idle_or_error(); }));
  // There is no prompt 9, so this probe writes nothing into the folder that is examined next.
  ASSERT_TRUE(test::eventually([&] {
    return core->result("promptFetchThumbs", Json::array({{{"silent", true}, {"ids", Json::array({9})}}}))["started"] ==
           true;
  }));
  // Comparing the set of hashes covers two things: a torn picture or a leftover temporary file
  // would add a hash that was not served, and a missing picture would take one away.
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "data" / "prompt_thumbs"))
    if (entry.is_regular_file()) found.insert(sha256_hex(test::read_file(entry.path())));
  EXPECT_EQ(found, served);
}

TEST_F(ThumbService, ASyncAskedForThumbnailsReportsThoseCached) {
  test::write_site(dir / "site", {.shards = 3, .missing_base = {}});
  // Only these two pictures exist on the site, so 2 is the expected count both in the job's result
  // and in the status taken from the rows.
  for (const char* name : {"card", "n02"})
    test::write_file(dir / "site" / "tovi-v3" / "img" / (std::string(name) + ".webp"), picture(kWebp));
  start();
  core->result("promptMcpSync", Json::array({{{"url", url()}, {"fetchThumbs", true}}}));
  ASSERT_TRUE(test::eventually([&] { return idle_or_error(); }));
  const Json end = status();
  ASSERT_EQ(end["state"], "idle") << end.dump();
  EXPECT_EQ(end["lastResult"]["thumbsCached"], 2) << end.dump();
  EXPECT_EQ(end["thumbsCached"], 2);
}

}  // namespace
}  // namespace tovi
