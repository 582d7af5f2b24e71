// Shard batch downloads against the site stand-in: workers and their
// folders, the retry of a file the batch run did not deliver, stale files,
// refused URLs, curl's arguments, and an https shard redirected to http.
#include "core/prompts/shard_downloads.h"

#include <gtest/gtest.h>

#include "tests/core/prompts/site_fixtures.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::StandInServer;
using test::TempDir;

// Downloads shards through a curl that notes each run, from a local server over a generated site,
// and compares the returned values with the worker folders, the noted runs and the paths the
// server saw. The members are built in the order they stand: the folder first, then the curl
// inside it, then the environment variable that points to its resources. SetUp writes the site
// before a test starts its server. With eight shards the names are n00 to n07, and n02 lacks its
// base file but has its zh twin.
class ShardDownloads : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path runs = test::write_counting_curl(dir / "resources");
  ScopedEnv resources{"TOVI_RESOURCES", (dir / "resources").c_str()};
  void SetUp() override { test::write_site(dir / "site", {.shards = 8, .missing_base = {2}}); }

  std::vector<std::string> curl_runs() const { return test::curl_runs(runs); }
};

TEST_F(ShardDownloads, OneWorkerPerChunkEachWithItsFolder) {
  StandInServer site = test::site_server(dir / "site");
  const std::string root = site.origin() + test::kLibraryData;
  const std::vector<std::string> names = {"n00", "n01", "n02", "n03", "n04"};
  const auto chunks = parallel_fetch_shards(names, 1, root, dir / "tmp");
  ASSERT_EQ(chunks.size(), 5u);
  for (size_t i = 0; i < chunks.size(); ++i) {
    ASSERT_EQ(chunks[i].size(), 1u);
    EXPECT_TRUE(fs::is_directory(dir / "tmp" / ("w" + std::to_string(i))));
    // The folder outlives the call but the files fetched into it do not.
    EXPECT_TRUE(fs::is_empty(dir / "tmp" / ("w" + std::to_string(i))));
    const ShardPair& pair = chunks[i][0];
    ASSERT_TRUE(pair.zh) << i;
    EXPECT_EQ((*pair.zh)[0]["zhPrompt"], "分片 " + names[i] + " 的提示词正文");
    // A missing base leaves the zh half of the same pair usable, and later pairs keep their
    // places.
    if (i == 2) {
      EXPECT_FALSE(pair.base);
    } else {
      ASSERT_TRUE(pair.base) << i;
      EXPECT_EQ((*pair.base)[0]["title"], "分片 " + names[i]);
    }
  }
  // Five batch runs; the missing base file was asked for once more alone.
  const std::vector<std::string> runs_seen = curl_runs();
  EXPECT_EQ(runs_seen.size(), 6u);
  const std::vector<std::string> paths = site.requested_paths();
  // Two requests for the missing base are the batch and its retry; a single one for its twin shows
  // that a delivered file is not fetched again.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), std::string(test::kLibraryData) + "/base-n02.json"), 2);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), std::string(test::kLibraryData) + "/zh-n02.json"), 1);

  // Three names in chunks of two: two workers.
  EXPECT_EQ(parallel_fetch_shards({"n05", "n06", "n07"}, 2, root, dir / "tmp").size(), 2u);
}

TEST_F(ShardDownloads, BatchRunsCapFilesAndKeepHttpsRedirectsOnHttps) {
  StandInServer site = test::site_server(dir / "site");
  const std::string root = site.origin() + test::kLibraryData;
  auto values = fetch_json_files({root + "/zh-n00.json", root + "/listed.json"}, dir / "w0");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_TRUE(values[0] && values[1]);
  const std::vector<std::string> runs_seen = curl_runs();
  ASSERT_EQ(runs_seen.size(), 1u);
  // The noted line holds the command's arguments followed by the options read on standard input,
  // so one search covers both.
  for (const char* arg : {"-q --config - --silent --globoff --max-redirs 5 --max-time 45", "--max-filesize 62914560",
                          "--proto =https,http", "--proto-redir =https,http"})
    EXPECT_NE(runs_seen[0].find(arg), std::string::npos) << arg << " in " << runs_seen[0];

  // An https shard may not be sent down to plain http, neither by the batch
  // run nor by its retry.
  const fs::path cert = test::make_test_certificate(dir.path(), "127.0.0.2");
  // curl reads its trusted certificates from this variable, so it has to stay set while the HTTPS
  // fetches below run.
  ScopedEnv bundle("CURL_CA_BUNDLE", cert.c_str());
  StandInServer secure =
      test::site_server(dir / "site", {.host = "127.0.0.2", .routes = {}, .cert = cert, .key = dir / "key.pem"});
  // The plain server does have this file, so an empty result comes from the refused redirect and
  // not from a 404 at its target.
  const std::string down = site.origin() + test::kLibraryData + "/base-n01.json";
  test::write_file(dir / "site" / "__redirects.json",
                   Json{{std::string(test::kLibraryData) + "/base-n01.json", down}}.dump());
  const std::string secure_root = secure.origin() + test::kLibraryData;
  values = fetch_json_files({secure_root + "/base-n01.json", secure_root + "/zh-n01.json"}, dir / "w1");
  EXPECT_FALSE(values[0]);
  ASSERT_TRUE(values[1]);
  EXPECT_EQ((*values[1])[0]["id"], "n01-0");
  // Run 0 was the plain http batch above, so run 1 is the HTTPS batch. The trailing " --" makes
  // the match fail if the value went on as "https,http".
  EXPECT_NE(curl_runs()[1].find("--proto-redir =https --"), std::string::npos) << curl_runs()[1];
  const std::vector<std::string> plain = site.requested_paths();
  EXPECT_EQ(std::count(plain.begin(), plain.end(), std::string(test::kLibraryData) + "/base-n01.json"), 0);
}

TEST_F(ShardDownloads, StaleFilesAndRefusedUrlsGiveNothing) {
  StandInServer site = test::site_server(dir / "site");
  // f_0.json is the name the first URL's output gets in this folder, so a leftover there could
  // pass for the result of the failed download.
  test::write_file(dir / "w0" / "f_0.json", R"({"stale":true})");
  auto values = fetch_json_files({site.origin() + "/nowhere.json"}, dir / "w0");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_FALSE(values[0]);
  EXPECT_FALSE(fs::exists(dir / "w0" / "f_0.json"));

  // URLs the policy refuses start no process at all.
  fs::remove(runs);
  values = fetch_json_files({"http://remote.example/a.json", "ftp://127.0.0.1/b.json"}, dir / "w1");
  EXPECT_EQ(values, (std::vector<std::optional<Json>>{std::nullopt, std::nullopt}));
  // The log was removed before the call, and a missing log reads as no runs.
  EXPECT_TRUE(curl_runs().empty());
  EXPECT_TRUE(fetch_json_files({}, dir / "w2").empty());
  // An empty URL list returns without creating its folder.
  EXPECT_FALSE(fs::exists(dir / "w2"));
}

}  // namespace
}  // namespace tovi
