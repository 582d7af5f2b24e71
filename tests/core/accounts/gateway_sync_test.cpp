// Gateway sync through the real tovi-core inside a private keyring session
// (tests/core/runtime/with_keyring.sh): a platform added with a key, its
// canvases picked and copied into the library with their prompts, the next
// runs fetching only what is missing, and the entry removed and added again.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/accounts/gateway_jobs.h"
#include "core/accounts/gateway_registry.h"
#include "tests/core/accounts/gateway_fixtures.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/fake_browser.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

// A gateway's job state is a JSON value in the settings under "gateway:" and its id. A missing row
// and unreadable text both come back as null.
Json gateway_state(LibraryService& lib, const std::string& id) {
  const auto rows = lib.rows("SELECT value FROM settings WHERE key=?", {"gateway:" + id});
  if (rows.empty()) return Json();
  auto value = parse_json(rows[0]["value"].get<std::string>());
  return value ? *value : Json();
}

// Polls the job row until its state leaves "login" and "syncing".
Json wait_for_outcome(LibraryService& lib, const std::string& id) {
  // 1200 rounds of 50 ms give the job about a minute. After that the last state is returned as it
  // is, so the caller's check fails and the test does not hang.
  for (int i = 0; i < 1200; ++i) {
    const Json state = gateway_state(lib, id);
    const std::string name = state.value("state", "");
    // Any other state counts as the outcome. The new job must already have written its state when
    // polling starts, or the outcome of the run before is returned at once.
    if (name != "syncing" && name != "login") return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return gateway_state(lib, id);
}

int hits(const StandInServer& server, const std::string& file) {
  auto body = parse_json(server.get("/__hits/" + file));
  // -1 marks an unreadable answer, which keeps it apart from 0, a file never fetched.
  return body ? body->value("hits", -1) : -1;
}

// Members are initialised in this order, each path from `base`, and destroyed in reverse, so the
// server stops before the temporary directory is removed.
struct SyncedPlatform {
  TempDir dir;
  // Links in the temporary path are resolved, because the test later compares a path as plain text
  // with the one stored in the assets table.
  fs::path base = fs::canonical(dir.path());
  fs::path data = base / "data";
  fs::path home = base / "home";
  fs::path media = base / "media";
  fs::path plan = base / "plan.json";
  std::unique_ptr<StandInServer> server;

  SyncedPlatform() {
    fs::create_directories(home);
    EXPECT_TRUE(make_png(media / "a.png", "red"));
    EXPECT_TRUE(make_png(media / "b.png", "blue"));
    EXPECT_TRUE(make_png(media / "ref.png", "green"));
    EXPECT_TRUE(make_mp4(media / "clip.mp4"));
    // Both canvases are called "Board", so their folders clash. Of the five items, four have a
    // file made above; missing.png has none and supplies the single failure. n3 is marked as an
    // upload, and x has no name.
    write_plan(
        Json{{"canvases",
              {{{"id", "cv1"},
                {"name", "Board"},
                {"items",
                 {{{"id", "n1"},
                   {"type", "image"},
                   {"name", "Sunset"},
                   {"prompt", "a sunset"},
                   {"model", "m1"},
                   {"media", "a.png"}},
                  {{"id", "n2"}, {"type", "video"}, {"name", "Clip"}, {"prompt", "moving"}, {"media", "clip.mp4"}},
                  {{"id", "n3"}, {"type", "image"}, {"name", "Ref"}, {"source", "upload"}, {"media", "ref.png"}}}}},
               {{"id", "cv2"},
                {"name", "Board"},
                {"items",
                 {{{"id", "x"}, {"type", "image"}, {"media", "b.png"}},
                  {{"id", "y"}, {"type", "image"}, {"name", "Gone"}, {"media", "missing.png"}}}}}}}});
    // Started last, when the media files and the plan it is pointed to exist.
    server =
        std::make_unique<StandInServer>(gateway_server_options({"--media", media.string(), "--plan", plan.string()}));
  }

  // Replaces the whole plan; the pause test calls it while the server is already running.
  void write_plan(const Json& value) { std::ofstream(plan) << to_compact(value); }
  std::string endpoint() const { return server->origin() + "/mcp/sync"; }
  // Copies land under HOME, in a folder named after the gateway's label without its surrounding
  // spaces: " Studio " becomes "Studio 素材".
  fs::path root() const { return home / "Movies" / "Studio 素材"; }
};

std::string stem(const std::string& label, const std::string& key) {
  // The expected name comes from the same function the program uses, with the media address as
  // key. The checks therefore cover where a file lands, not how its name is formed, and with this
  // kind they suit images only.
  return gateway_item_stem(Json{{"label", label}, {"kind", "image"}, {"key", key}});
}

TEST(RealKeyringGatewaySync, AddPickSyncAgainAndRemove) {
  if (!in_private_keyring_session()) GTEST_SKIP() << "needs tests/core/runtime/with_keyring.sh";
  SyncedPlatform platform;
  // HOME is redirected so that the copied media goes to the temporary directory and not to the
  // real home.
  LibraryService lib(platform.data, {{"HOME", platform.home.string()}});

  EXPECT_EQ(lib.result("cliAdd", Json::array({{{"label", " Studio "}, {"url", platform.endpoint()}, {"key", "k1"}}})),
            (Json{{"id", "c1"}}));
  EXPECT_EQ(wait_for_outcome(lib, "c1").value("state", ""), "ok");

  const Json listed = lib.result("nwList", Json::array({"c1"}));
  ASSERT_EQ(listed["list"].size(), 2u) << to_compact(listed);
  EXPECT_EQ(listed["list"][0]["session"], "cv1");

  // Setting the wants also starts the sync awaited below. cv3 is not wanted and gets no row in
  // c1_canvases.
  EXPECT_EQ(lib.result("nwSetWants", Json::array({Json::array({{{"session", "cv1"}, {"want", true}, {"title", "Board"}},
                                                               {{"session", "cv2"}, {"want", true}, {"title", "Board"}},
                                                               {{"session", "cv3"}, {"want", false}}}),
                                                  "c1"})),
            Json());
  // The second canvas of the same name gets the suffix -2, so the two never share a folder.
  EXPECT_EQ(
      lib.rows("SELECT session,folder FROM c1_canvases ORDER BY session"),
      (std::vector<Json>{{{"session", "cv1"}, {"folder", "Board"}}, {{"session", "cv2"}, {"folder", "Board-2"}}}));
  const Json first = wait_for_outcome(lib, "c1");
  // A run with a failed item still ends as "ok"; the failure shows only in the message and in the
  // counts, here 4 fetched and 1 failed out of 5.
  EXPECT_EQ(first.value("state", ""), "ok") << to_compact(first);
  EXPECT_EQ(first["msg"], "部分素材未能下载，请刷新重试");
  EXPECT_EQ(first["lastResult"]["fresh"], 4);
  EXPECT_EQ(first["lastResult"]["failed"], 1);
  EXPECT_EQ(first["lastResult"]["canvases"], 2);

  const std::string a_url = platform.server->origin() + "/media/a.png";
  const fs::path sunset = platform.root() / "Board" / (stem("Sunset", a_url) + ".png");
  EXPECT_TRUE(fs::is_regular_file(sunset)) << sunset;
  // Items marked as uploads go into a subfolder of their canvas, apart from the generated ones.
  EXPECT_TRUE(fs::is_regular_file(platform.root() / "Board" / "上传的参考" /
                                  (stem("Ref", platform.server->origin() + "/media/ref.png") + ".png")));
  EXPECT_TRUE(fs::is_regular_file(platform.root() / "Board-2" /
                                  (stem("", platform.server->origin() + "/media/b.png") + ".png")));
  // No partial download may be left behind, not even for the item that failed.
  for (const auto& entry : fs::recursive_directory_iterator(platform.root()))
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();

  // The prompt and model from the plan reach the asset, its source is named after the gateway's
  // label, and the asset sits in a project named after the canvas.
  EXPECT_EQ(
      lib.rows("SELECT a.prompt,a.model,a.prompt_src,p.name FROM assets a JOIN asset_projects ap ON "
               "ap.asset_id=a.id JOIN projects p ON p.id=ap.project_id WHERE a.path=?",
               {sunset.string()}),
      (std::vector<Json>{{{"prompt", "a sunset"}, {"model", "m1"}, {"prompt_src", "Studio 画布"}, {"name", "Board"}}}));
  // `upd` stays NULL while a canvas is incomplete: cv2 has 1 file of 2 and counts as failed, cv1
  // has all 3.
  EXPECT_EQ(lib.rows("SELECT session,files,total,upd IS NULL AS failed FROM c1_canvases ORDER BY session"),
            (std::vector<Json>{{{"session", "cv1"}, {"files", 3}, {"total", 3}, {"failed", 0}},
                               {{"session", "cv2"}, {"files", 1}, {"total", 2}, {"failed", 1}}}));
  // Only saved files get a row, so the failed item adds none.
  EXPECT_EQ(lib.count("SELECT count(*) FROM c1_files"), 4);

  // The next run fetches nothing it already has.
  EXPECT_EQ(lib.result("nwSync", Json::array({"c1"})), Json());
  const Json second = wait_for_outcome(lib, "c1");
  EXPECT_EQ(second["lastResult"]["fresh"], 0) << to_compact(second);
  // Still the one download of the first run: the file was not even requested again.
  EXPECT_EQ(hits(*platform.server, "a.png"), 1);

  // A file deleted by hand comes back under its own name.
  fs::remove(sunset);
  EXPECT_EQ(lib.result("nwSync", Json::array({"c1"})), Json());
  EXPECT_EQ(wait_for_outcome(lib, "c1")["lastResult"]["fresh"], 1);
  EXPECT_TRUE(fs::is_regular_file(sunset));
  // One download from the first run and one to restore the deleted file; the second run added
  // none.
  EXPECT_EQ(hits(*platform.server, "a.png"), 2);

  // Removed, the number is never given again; tables and projects stay.
  EXPECT_EQ(lib.error("cliRemove", Json::array({"neowow"})), "内置服务不可移除");
  EXPECT_EQ(lib.result("cliRemove", Json::array({"c1"})), true);
  // The state entry outlives the removal, but only as "needkey"; the message and the last result
  // are gone.
  EXPECT_EQ(gateway_state(lib, "c1"), (Json{{"state", "needkey"}}));
  EXPECT_EQ(lib.count("SELECT count(*) FROM projects WHERE name IN ('Board','Board-2')"), 2);
  // The same label and address give a new number, c2, and do not revive c1.
  EXPECT_EQ(lib.result("cliAdd", Json::array({{{"label", "Studio"}, {"url", platform.endpoint()}, {"key", "k1"}}})),
            (Json{{"id", "c2"}}));
  // Adding starts a job, which has to end before the service and the platform are torn down.
  wait_for_outcome(lib, "c2");
}

TEST(RealKeyringGatewaySync, SignInPauseAndDisconnect) {
  if (!in_private_keyring_session()) GTEST_SKIP() << "needs tests/core/runtime/with_keyring.sh";
  SyncedPlatform platform;
  // The pause needs a download that is still under way, which the item with the media "stall"
  // provides.
  platform.write_plan(
      Json{{"canvases",
            {{{"id", "slow"}, {"name", "Slow"}, {"items", {{{"id", "1"}, {"type", "image"}, {"media", "stall"}}}}}}}});
  StandInOptions oauth;
  oauth.script = "tests/mcp_client/oauth_platform.mjs";
  StandInServer signed_in(oauth);
  FakeBrowser browser = make_fake_browser(platform.base / "browser");
  browser.act(BrowserAct::Follow);
  // The service opens the browser, not the test, so the browser's variables go into the service's
  // environment. They must be complete before it is started.
  EnvChanges env = browser.env();
  env["HOME"] = platform.home.string();
  LibraryService lib(platform.data, env);

  // Without a key the entry signs in through the browser, then syncs.
  EXPECT_EQ(lib.result("cliAdd", Json::array({{{"label", "Signed"}, {"url", signed_in.origin() + "/mcp"}}})),
            (Json{{"id", "c1"}}));
  // The wait covers both phases, since "login" and "syncing" each count as still running.
  const Json signed_outcome = wait_for_outcome(lib, "c1");
  EXPECT_EQ(signed_outcome.value("state", ""), "ok") << to_compact(signed_outcome);
  EXPECT_EQ(browser.opened().size(), 1u);
  EXPECT_EQ(lib.error("nwSetKey", Json::array({"k", "c1"})), "需要有效的密钥");

  // A pause during a download: the job stops without an outcome and
  // nothing is imported.
  EXPECT_EQ(lib.result("cliAdd", Json::array({{{"label", "Studio"}, {"url", platform.endpoint()}, {"key", "k1"}}})),
            (Json{{"id", "c2"}}));
  // The job started by adding has to finish first, so that the download seen below belongs to the
  // wants set next.
  wait_for_outcome(lib, "c2");
  lib.result("nwSetWants",
             Json::array({Json::array({{{"session", "slow"}, {"want", true}, {"title", "Slow"}}}), "c2"}));
  // Waits up to two minutes for the server to see the request, so that the pause falls into the
  // download. Running out of time ends the loop quietly; the check after it reports that.
  for (int i = 0; i < 2400 && hits(*platform.server, "stall") < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(hits(*platform.server, "stall"), 1);
  EXPECT_EQ(lib.result("nwPause", Json::array({"c2"})).value("state", ""), "idle");
  // The whole value is compared: a message or a last result from the interrupted run would fail
  // here, and `paused` has to be stored.
  EXPECT_EQ(gateway_state(lib, "c2"), (Json{{"state", "idle"}, {"paused", true}}));
  EXPECT_EQ(lib.count("SELECT count(*) FROM c2_files"), 0);

  const Json status = lib.result("nwDisconnect", Json::array({"c2"}));
  EXPECT_EQ(status.value("state", ""), "needkey") << to_compact(status);
  // Disconnecting also clears the paused flag, leaving nothing but "needkey".
  EXPECT_EQ(gateway_state(lib, "c2"), (Json{{"state", "needkey"}}));
}

}  // namespace
}  // namespace tovi::test
