// The gateway methods and jobs in this process, on a library with the
// in-memory credential store, against the synced platform of
// tests/mcp_client/gateway_server.mjs: the methods' argument rules, the
// statistics job, and the sync's defences (names claimed without replacing,
// https-only media from an https platform, the size cap, the job's
// connection opened by the method, a journaled canvas rename, waits for
// another writer).
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/accounts/gateway_folder_rename.h"
#include "core/accounts/gateway_jobs.h"
#include "core/accounts/gateway_methods.h"
#include "core/runtime/journal.h"
#include "core/runtime/settings_store.h"
#include "core/service/router.h"
#include "shared/hash.h"
#include "shared/text.h"
#include "tests/core/accounts/gateway_fixtures.h"
#include "tests/core/library/ingest_fixtures.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::StandInServer;

class GatewayJobs : public test::GatewayLibrary {
 protected:
  // These initialisers read library from the base class, which is built first. All three paths lie
  // beside the library folder, not inside it, so synced files under root never mix with the
  // library's own.
  fs::path media = library.parent_path() / "media";
  fs::path plan = library.parent_path() / "plan.json";
  fs::path root = library.parent_path() / "root";
  // Null until start_server runs; add_platform reads its origin, so the server has to be started
  // first.
  std::unique_ptr<StandInServer> server;

  // The empty plan lets a test add a platform whose first sync has nothing to fetch. Tests that
  // need canvases write their own plan over it.
  void SetUp() override {
    ASSERT_TRUE(install_core_methods());
    ASSERT_TRUE(test::make_png(media / "a.png"));
    write_plan(Json::array());
  }

  // The temporary stream closes at the end of the statement, so the whole plan is on disk before
  // the next step. A plan may also be replaced after the server has started, as the statistics
  // test does.
  void write_plan(const Json& canvases) { std::ofstream(plan) << to_compact(Json{{"canvases", canvases}}); }
  // Over https when given a certificate (key.pem beside it).
  void start_server(const fs::path& cert = {}) {
    std::vector<std::string> args = {"--media", media.string(), "--plan", plan.string()};
    test::StandInOptions options = test::gateway_server_options(args);
    if (!cert.empty()) {
      options.cert = cert;
      options.key = cert.parent_path() / "key.pem";
      options.args.insert(options.args.end(), {"--tls", cert.string(), options.key.string()});
    }
    server = std::make_unique<StandInServer>(options);
  }

  Result<Json> call(const std::string& method, const Json& args) {
    // Looks only in the gateway table, so a method of another table ends as an unknown method
    // here.
    const MethodRow* row = find_row(gateway_methods(), method);
    if (!row) return unknown_method_error(method);
    return row->run(state, *row, args_of(args));
  }
  // Records a failure without ending the test and then returns a null Json, so a caller's later
  // checks may fail too as a consequence.
  Json ok(const std::string& method, const Json& args) {
    auto r = call(method, args);
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().joined());
    return r ? *r : Json();
  }
  // Gives back the bare message, without the rest of what joined() would add. An unexpected
  // success gives an empty string, so the caller's comparison fails as well.
  std::string fails(const std::string& method, const Json& args) {
    auto r = call(method, args);
    EXPECT_FALSE(r) << method << " " << to_compact(args);
    return r ? std::string() : r.error().message;
  }

  // A custom gateway on the platform with a key and its root under the
  // test folder, its first sync over.
  Gateway add_platform(const std::string& label = "Studio") {
    // The key matters: an entry without one would go into the browser sign-in instead of syncing.
    const Json added =
        ok("cliAdd", Json::array({{{"label", label}, {"url", server->origin() + "/mcp/sync"}, {"key", "k"}}}));
    const std::string id = added.value("id", "");
    // Adding the platform starts its first sync. Waiting here keeps that job from overlapping with
    // whatever the test starts next.
    wait_for_outcome(id);
    auto gateways = list_gateways(state);
    EXPECT_TRUE(gateways);
    for (const Gateway& g : *gateways)
      if (g.id == id) {
        // The root has to be saved before any canvas is wanted, so that the files land in the test
        // folder where files_under looks for them.
        EXPECT_TRUE(save_gateway_config(g, state, Json{{"root", root.string()}}));
        return g;
      }
    ADD_FAILURE() << "no gateway " << id;
    return {};
  }
  Json wait_for_outcome(const std::string& id) {
    // 1200 rounds of 50 ms give a job about a minute.
    for (int i = 0; i < 1200; ++i) {
      const Json job = setting("gateway:" + id);
      const std::string name = job.value("state", "");
      // Any other state ends the wait, a failed one included, so the caller has to look at the
      // returned row. It also relies on the method having written the busy state before returning:
      // a row still showing an earlier outcome would end the wait at once.
      if (name != "syncing" && name != "login") return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Running out of time is not reported here; the row comes back as it stands and the caller's
    // own checks fail on it.
    return setting("gateway:" + id);
  }
  Json wait_for_stats(const std::string& id) {
    for (int i = 0; i < 1200; ++i) {
      const Json job = setting("gatewayStats:" + id);
      // A row without "done" counts as still running. A job that ended with an error is told apart
      // by the row's "error" field.
      if (job.value("done", false)) return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return setting("gatewayStats:" + id);
  }
  // Wants a single canvas and waits for the sync this starts. The returned job row carries
  // "lastResult", with its counts of failed and fresh items.
  Json want(const Gateway& g, const std::string& session, const std::string& title) {
    ok("nwSetWants", Json::array({Json::array({{{"session", session}, {"want", true}, {"title", title}}}), g.id}));
    return wait_for_outcome(g.id);
  }
  // A folder that does not exist gives an empty list, so a test can ask about a canvas that saved
  // nothing.
  std::vector<fs::path> files_under(const fs::path& folder) {
    std::vector<fs::path> out;
    if (fs::exists(folder))
      for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }
};

// Names the media by file, for the platform to serve under /media. The test with a second server
// builds its items by hand instead, because they need a full "url".
Json item(const std::string& id, const std::string& type, const std::string& media, const std::string& name = "") {
  return Json{{"id", id}, {"type", type}, {"media", media}, {"name", name}};
}

TEST_F(GatewayJobs, AddingPlatformsFollowsTheLabelAndNumberRules) {
  start_server();
  const std::string url = server->origin() + "/mcp/sync";
  // The longest label accepted: 40 characters pass and forty + "y", at 41, is refused.
  const std::string forty(40, 'x');
  struct Case {
    Json form;
    std::string error;
  };
  // In order: a label that is blank once trimmed, one character too many, the name of a built-in
  // platform, and plain http to a host that is not this machine.
  const std::vector<Case> refused = {
      {{{"label", "  "}, {"url", url}}, "平台名无效"},
      {{{"label", forty + "y"}, {"url", url}}, "平台名无效"},
      {{{"label", "NeoWoW"}, {"url", url}}, "已有同名平台"},
      {{{"label", "Remote"}, {"url", "http://example.com/mcp"}}, "仅支持 HTTPS 或本机服务"},
  };
  for (const Case& c : refused) EXPECT_EQ(fails("cliAdd", Json::array({c.form})), c.error) << to_compact(c.form);

  // The next id is the stored number plus one, so 7 gives c8.
  ASSERT_TRUE(write_setting_json(state.db, "cli_custom_seq", 7));
  // The label is 42 characters with its two spaces and is still accepted, so the length is
  // measured after trimming.
  EXPECT_EQ(ok("cliAdd", Json::array({{{"label", " " + forty + " "}, {"url", url}}})), (Json{{"id", "c8"}}));
  // Without a key the entry signs in through the browser at once.
  EXPECT_EQ(setting("gateway:c8").value("state", ""), "login");
  EXPECT_EQ(setting("cli_custom")[0], (Json{{"id", "c8"}, {"label", forty}, {"url", url}, {"auth", "login"}}));
  // A stored number that is not whole is ignored and counting restarts: 2.5 leads to c1, not c3.
  ASSERT_TRUE(write_setting_json(state.db, "cli_custom_seq", 2.5));
  EXPECT_EQ(ok("cliAdd", Json::array({{{"label", "Other"}, {"url", url}, {"key", "k"}}})), (Json{{"id", "c1"}}));
  wait_for_outcome("c1");
  // c8 is still waiting for its browser sign-in, and pausing has to end that too.
  EXPECT_EQ(ok("nwPause", Json::array({"c8"})).value("state", ""), "idle");
  // Compares the entire row, so any field left over from the sign-in would fail here.
  EXPECT_EQ(setting("gateway:c8"), (Json{{"state", "idle"}, {"paused", true}}));
}

TEST_F(GatewayJobs, MethodsNameTheirGatewayAndCheckTheirArguments) {
  start_server();
  const Gateway g = add_platform();
  struct Case {
    std::string method;
    Json args;
    std::string error;
  };
  // One refusal per method. The gateway id comes last in the arguments, after the key or the list
  // of wishes, and a missing id is not the same as an unknown one such as c99.
  const std::vector<Case> cases = {
      {"nwSync", Json::array({"c99"}), "未找到该平台"},
      {"cliLogin", Json::array({g.id}), "该平台使用 API Key"},
      {"nwSetKey", Json::array({"  ", g.id}), "需要有效的密钥"},
      {"nwSetWants", Json::array({"x", g.id}), "需要画布列表"},
      {"cliRemove", Json::array({"libtv"}), "内置服务不可移除"},
  };
  for (const Case& c : cases) EXPECT_EQ(fails(c.method, c.args), c.error) << c.method;
  // Without an id the call is about NeoWoW, which is not connected here.
  const Json listed = ok("nwList", Json::array());
  // Being unconnected is an answer, not a failed call: the list is empty and the reason sits in
  // "error" beside it.
  EXPECT_EQ(listed["list"], Json::array());
  EXPECT_TRUE(listed.contains("error"));
  // The slash becomes a space, since it would otherwise split the name into two path parts. The
  // "?" default makes a reply without a name fail visibly.
  EXPECT_EQ(ok("nwRename", Json::array({"My/Name", g.id})).value("name", std::string("?")), "My Name");
}

TEST_F(GatewayJobs, NewlyWantedCanvasesGetFreeFolders) {
  start_server();
  const Gateway g = add_platform();
  // A folder on disk that no canvas row knows about; its name must count as taken all the same.
  fs::create_directories(root / "T-3");
  // Traced through: s1 takes T, s2 finds it used and takes T-2, s3 skips T-3 because that folder
  // exists and takes T-4. The title " / " has nothing usable left and falls back to 画布. s5 is not
  // wanted and the last wish has no session, so neither gets a row.
  ok("nwSetWants", Json::array({Json::array({{{"session", "s1"}, {"want", true}, {"title", "T"}},
                                             {{"session", "s2"}, {"want", true}, {"title", "T"}},
                                             {{"session", "s3"}, {"want", true}, {"title", "T"}},
                                             {{"session", "s4"}, {"want", true}, {"title", " / "}},
                                             {{"session", "s5"}, {"want", false}, {"title", "U"}},
                                             {{"want", true}, {"title", "V"}}}),
                                g.id}));
  // Read before waiting for the sync, because the method itself has to have settled the folders by
  // the time it returns.
  auto rows = query_json_rows(state, "SELECT session,folder,want FROM " + g.code + "_canvases ORDER BY session", {});
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<Json>{{{"session", "s1"}, {"folder", "T"}, {"want", 1}},
                                      {{"session", "s2"}, {"folder", "T-2"}, {"want", 1}},
                                      {{"session", "s3"}, {"folder", "T-4"}, {"want", 1}},
                                      {{"session", "s4"}, {"folder", "画布"}, {"want", 1}}}));
  // Lets the started sync finish before the fixture and its library are taken down.
  wait_for_outcome(g.id);
}

TEST_F(GatewayJobs, StatisticsCountKindsProbeOncePerKindAndStop) {
  start_server();
  write_plan(
      Json::array({{{"id", "v"},
                    {"name", "Videos"},
                    {"items",
                     {item("1", "video", "sized-5000000.mp4"), item("2", "video", "sized-7.mp4"),
                      item("3", "video", "x.mp4"), item("4", "image", "forbidden.png"), item("5", "image", "a.png")}}},
                   {{"id", "broken"}, {"name", "Broken"}, {"broken", true}, {"items", Json::array()}},
                   {{"id", "empty"}, {"name", "Empty"}, {"items", Json::array()}}}));
  const Gateway g = add_platform();
  // The three canvases stand for a normal one, one the platform answers with an error, and one
  // without items.
  const Json started =
      ok("nwStats",
         Json::array({Json::array({{{"session", "v"}, {"upd", "u1"}}, {{"session", "broken"}}, {{"session", "empty"}}}),
                      g.id}));
  const std::string ticket = started.value("ticket", "");
  EXPECT_EQ(ticket.size(), 43u);
  // The canvas that fails must not fail the job: its error belongs to its own row, and the job's
  // error stays absent or null.
  EXPECT_FALSE(wait_for_stats(g.id).contains("error") && !wait_for_stats(g.id)["error"].is_null());
  // A negative position reads from the beginning, as 0 would.
  const Json poll = ok("nwStatsPoll", Json::array({g.id, ticket, -5}));
  ASSERT_EQ(poll["rows"].size(), 3u) << to_compact(poll);
  EXPECT_EQ(poll["done"], true);
  // The first video is probed at 5000000 bytes and stands for all three, giving 15000000. The
  // first image refuses its probe, so both images count at the fallback of 1500000, giving
  // 3000000. Nothing has been downloaded yet, so all 5 items and all the bytes are also pending.
  EXPECT_EQ(poll["rows"][0], (Json{{"session", "v"},
                                   {"stat",
                                    {{"video", 3},
                                     {"image", 2},
                                     {"audio", 0},
                                     {"pend", 5},
                                     {"bytes", 15000000 + 3000000},
                                     {"pendBytes", 15000000 + 3000000}}}}));
  // Rows keep the order of the request, and the job went on to the empty canvas after this error.
  EXPECT_EQ(poll["rows"][1]["session"], "broken");
  EXPECT_TRUE(poll["rows"][1].contains("error"));
  EXPECT_EQ(poll["rows"][2]["stat"]["bytes"], 0);
  // One HEAD per kind: the second and third videos were never asked for.
  EXPECT_EQ(test::requests_to(*server, "/media/sized-7").size(), 0u);
  // A refused probe is not retried with the next image; the fallback is used for the whole kind.
  EXPECT_EQ(test::requests_to(*server, "/media/a.png").size(), 0u);
  // The "upd" the caller sent is stored with the statistics, which ties the figures to that state
  // of the canvas.
  auto stored = query_json_rows(state, "SELECT upd FROM " + g.code + "_stats WHERE session='v'", {});
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (std::vector<Json>{{{"upd", "u1"}}}));

  // Position 3 is just past the last of the three rows, so a finished job gives an empty page and
  // done.
  EXPECT_EQ(ok("nwStatsPoll", Json::array({g.id, ticket, 3})),
            (Json{{"rows", Json::array()}, {"done", true}, {"error", nullptr}}));
  // A ticket that is not the current one also gets done, without an "error" field, so a caller
  // polling for a replaced job stops asking.
  EXPECT_EQ(ok("nwStatsPoll", Json::array({g.id, "other", 0})), (Json{{"rows", Json::array()}, {"done", true}}));
  // Stopping clears both the job's row and its stored events, even when the job has already
  // finished.
  EXPECT_EQ(ok("nwStatsStop", Json::array({g.id})), Json());
  EXPECT_TRUE(setting("gatewayStats:" + g.id).is_null());
  auto left = query_count(state.db, "SELECT count(*) FROM tovi_gateway_stat_events");
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 0);
}

TEST_F(GatewayJobs, AFullPageOfEventsIsNeverDone) {
  start_server();
  const Gateway g = add_platform();
  // Writes the finished job by hand, so the page size alone decides the answer.
  ASSERT_TRUE(exec_batch(state.db, "INSERT INTO settings VALUES('gatewayStats:" + g.id +
                                       "','{\"done\":true,\"error\":null,\"ticket\":\"t\"}')"));
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(
        exec_batch(state.db, "INSERT INTO tovi_gateway_stat_events VALUES('t'," + std::to_string(i) + ",'{}')"));
  const Json poll = ok("nwStatsPoll", Json::array({g.id, "t", 0}));
  EXPECT_EQ(poll["rows"].size(), 100u);
  // The job is done, but a page of exactly 100 rows cannot show whether more follow. The caller
  // has to ask once more from the new position before it is told to stop.
  EXPECT_EQ(poll["done"], false);
}

TEST_F(GatewayJobs, TwoJobsOnOneItemKeepWholeFiles) {
  write_plan(Json::array({{{"id", "c"}, {"name", "C"}, {"items", {item("1", "image", "a.png", "Pic")}}}}));
  start_server();
  const Gateway g = add_platform();
  want(g, "c", "C");
  // With the file rows and the files gone but the canvas row kept, both jobs find the same item
  // still to fetch.
  ASSERT_TRUE(exec_batch(state.db, "DELETE FROM " + g.code + "_files"));
  for (const fs::path& file : files_under(root / "C")) fs::remove(file);
  // Both jobs run under this one ticket, so neither takes itself for a replaced job and gives up.
  ASSERT_TRUE(update_gateway_state(g, state, Json{{"ticket", "t"}}));
  auto run = [&] {
    // Each thread opens its own job state, as a real job does, so they compete through the
    // database and the folder and not through a shared connection.
    auto job = open_job_state(state);
    ASSERT_TRUE(job);
    auto synced = gateway_sync(*job, g, "t");
    EXPECT_TRUE(synced) << (synced ? "" : synced.error().joined());
  };
  std::thread first(run), second(run);
  first.join();
  second.join();
  auto expected = sha256_file(media / "a.png");
  ASSERT_TRUE(expected);
  // How many copies remain is left open; what counts is that each one is complete and that no
  // .part file stays behind.
  const auto kept = files_under(root / "C");
  ASSERT_FALSE(kept.empty());
  for (const fs::path& file : kept) {
    EXPECT_NE(file.extension(), ".part");
    auto hash = sha256_file(file);
    ASSERT_TRUE(hash);
    EXPECT_EQ(*hash, *expected) << file;
  }
  auto paths = query_json_rows(state, "SELECT path FROM " + g.code + "_files", {});
  ASSERT_TRUE(paths);
  // A recorded path has to lead to a file, whichever of the two jobs wrote the row last.
  for (const Json& row : *paths) EXPECT_TRUE(fs::is_regular_file(row["path"].get<std::string>()));
}

TEST_F(GatewayJobs, BadDownloadsFailTheirItemAndLeaveNothing) {
  // Lowers the size cap so that the endless download is cut off after 200000 bytes. It stays in
  // force until the test ends, which covers the sync.
  test::ScopedEnv cap("TOVI_TEST_GATEWAY_MEDIA_MAX_BYTES", "200000");
  write_plan(Json::array({{{"id", "c"},
                           {"name", "C"},
                           {"items",
                            {item("1", "video", "missing.mp4"), item("2", "video", "endless.mp4"),
                             item("3", "image", "redirect.png"), item("4", "image", "a.png")}}}}));
  start_server();
  const Gateway g = add_platform();
  // Three items fail in different ways: a missing file, a body that passes the cap, and a
  // redirect. The fourth is sound and must still be saved.
  const Json outcome = want(g, "c", "C");
  EXPECT_EQ(outcome["lastResult"]["failed"], 3) << to_compact(outcome);
  EXPECT_EQ(outcome["lastResult"]["fresh"], 1);
  // Just the good image: the download cut off at the cap leaves no partial file.
  EXPECT_EQ(files_under(root / "C").size(), 1u);
  auto upd = query_json_rows(state, "SELECT upd FROM " + g.code + "_canvases", {});
  ASSERT_TRUE(upd);
  // With failed items the canvas keeps a null "upd", so it is not recorded as brought up to date.
  EXPECT_EQ((*upd)[0]["upd"], nullptr);
}

TEST_F(GatewayJobs, MediaItemMessages) {
  test::ScopedEnv cap("TOVI_TEST_GATEWAY_MEDIA_MAX_BYTES", "200000");
  const Gateway https{"c5", "Secure", "c5", "key", "https://127.0.0.1:9/mcp"};
  const Gateway local{"c6", "Local", "c6", "key", "http://127.0.0.1:9/mcp"};
  // The rule follows the platform's own scheme: the same loopback address is refused for an https
  // platform and accepted for a local http one.
  EXPECT_EQ(check_media_url(https, "http://127.0.0.1:9/a.png").error().message, "平台返回的媒体地址必须使用 HTTPS");
  EXPECT_TRUE(check_media_url(local, "http://127.0.0.1:9/a.png"));
  EXPECT_EQ(gateway_media_max_bytes(), 200000u);
  struct Case {
    Json item;
    std::string name;
  };
  // Four bytes of the key's digest make the eight hex digits that keep items with equal labels
  // apart.
  const std::string hash = hex_lower(sha256_digest("k").substr(0, 4));
  // In order: a plain label, an empty label replaced by the kind, a label with nothing usable that
  // becomes 画布, and an upper-case extension made lower-case. An unknown or empty extension falls
  // back by kind, to mp3 for audio and mp4 for video.
  const std::vector<Case> names = {
      {{{"label", "Sun"}, {"kind", "image"}, {"ext", "webp"}, {"key", "k"}}, "Sun_" + hash + ".webp"},
      {{{"label", ""}, {"kind", "audio"}, {"ext", "xyz"}, {"key", "k"}}, "audio_" + hash + ".mp3"},
      {{{"label", " .. "}, {"kind", "video"}, {"ext", ""}, {"key", "k"}}, "画布_" + hash + ".mp4"},
      {{{"label", "x"}, {"kind", "image"}, {"ext", "PNG"}, {"key", "k"}}, "x_" + hash + ".png"},
  };
  for (const Case& c : names)
    EXPECT_EQ(gateway_item_stem(c.item) + "." + gateway_item_ext(c.item), c.name) << to_compact(c.item);
}

TEST_F(GatewayJobs, HttpsPlatformNeverSendsTheCoreToLoopbackMedia) {
  fs::create_directories(library.parent_path() / "tls");
  const fs::path cert = test::make_test_certificate(library.parent_path() / "tls", "127.0.0.1");
  // Lets the client accept the test certificate. It has to be set before the platform is added,
  // since that already connects over https.
  test::ScopedEnv bundle("CURL_CA_BUNDLE", cert.c_str());
  // A second server over plain http that holds the media. It exists to show that no request
  // reaches it.
  StandInServer loopback(test::gateway_server_options({"--media", media.string()}));
  write_plan(Json::array({{{"id", "c"},
                           {"name", "C"},
                           {"items",
                            {{{"id", "1"}, {"type", "image"}, {"url", loopback.origin() + "/media/a.png"}},
                             {{"id", "2"}, {"type", "video"}, {"url", loopback.origin() + "/media/sized-5.mp4"}}}}}}));
  start_server(cert);
  ASSERT_TRUE(server->origin().starts_with("https://"));
  const Gateway g = add_platform();
  const Json outcome = want(g, "c", "C");
  EXPECT_EQ(outcome["lastResult"]["failed"], 2) << to_compact(outcome);
  // The statistics probe media as well, so they need the same check as the sync.
  const Json started = ok("nwStats", Json::array({Json::array({{{"session", "c"}}}), g.id}));
  wait_for_stats(g.id);
  const Json poll = ok("nwStatsPoll", Json::array({g.id, started["ticket"], 0}));
  // Neither item may be probed, so each counts at its kind's fallback: 1500000 for the image and
  // 8000000 for the video.
  EXPECT_EQ(poll["rows"][0]["stat"]["bytes"], 1500000 + 8000000) << to_compact(poll);
  EXPECT_EQ(test::requests_to(loopback, "/media").size(), 0u);
}

TEST_F(GatewayJobs, AJobThatCannotOpenTheLibraryFailsItsMethod) {
  start_server();
  const Gateway g = add_platform();
  // Taken before the calls to show below that a job which never started leaves the row as it was.
  const Json before = setting("gateway:" + g.id);
  set_gateway_job_open_hook_for_testing([] { return Status(UserError("unable to open database file")); });
  // The connection is opened before the method answers, so the error reaches the caller and is not
  // lost in a background thread.
  EXPECT_EQ(fails("nwSync", Json::array({g.id})), "unable to open database file");
  EXPECT_EQ(fails("nwStats", Json::array({Json::array(), g.id})), "unable to open database file");
  // The hook is global to the process; left in place it would fail the jobs of later tests.
  set_gateway_job_open_hook_for_testing(nullptr);
  // No busy state may remain, because no job is running that would ever clear it.
  EXPECT_EQ(setting("gateway:" + g.id), before);
  EXPECT_TRUE(setting("gatewayStats:" + g.id).is_null());
}

TEST_F(GatewayJobs, WishesWaitForAnotherWriter) {
  start_server();
  const Gateway g = add_platform();
  std::atomic<bool> holding{false};
  std::thread writer([&] {
    auto other = open_database((library / "library.db").string(), SQLITE_OPEN_READWRITE, 20000);
    ASSERT_TRUE(other);
    // BEGIN IMMEDIATE takes the write lock at once, so by the time "holding" is set the method is
    // sure to meet it.
    ASSERT_TRUE(exec_batch(*other, "BEGIN IMMEDIATE; INSERT INTO projects(name,created_at) VALUES('held',0);"));
    holding = true;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(exec_batch(*other, "COMMIT;"));
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Starts while the lock is held and has to wait for it instead of failing. Names must be looked
  // up after the lock is gained: read earlier, "held" would still look free.
  ok("nwSetWants", Json::array({Json::array({{{"session", "held"}, {"want", true}, {"title", "held"}}}), g.id}));
  writer.join();
  auto rows = query_json_rows(state, "SELECT folder FROM " + g.code + "_canvases", {});
  ASSERT_TRUE(rows);
  // The project the other writer made was seen: its name is taken.
  EXPECT_EQ(*rows, (std::vector<Json>{{{"folder", "held-2"}}}));
  wait_for_outcome(g.id);
}

TEST_F(GatewayJobs, RenamingACanvasMovesItsFolderAndRows) {
  write_plan(Json::array({{{"id", "c"}, {"name", "Old"}, {"items", {item("1", "image", "a.png", "Pic")}}}}));
  start_server();
  const Gateway g = add_platform();
  want(g, "c", "Old");
  // The name the sync chose is taken from disk; at(0) throws if the sync saved nothing.
  const fs::path old_file = files_under(root / "Old").at(0);
  fs::create_directories(root / "Taken");
  struct Case {
    std::string name;
    Json answer;
  };
  // Refusals come back as an "error" inside a successful answer. Renaming to the present name is
  // accepted, and a folder on disk blocks a name even when no canvas uses it.
  const std::vector<Case> cases = {
      {" ", {{"error", "名字不能为空"}}},
      {"Old", {{"ok", true}}},
      {"Taken", {{"error", "本地目录不可用或目标已存在"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ok("nwRenameCanvas", Json::array({"c", c.name, g.id})), c.answer) << c.name;
  EXPECT_EQ(ok("nwRenameCanvas", Json::array({"c", "New", g.id})), (Json{{"ok", true}}));
  // Only the folder changes; the file keeps its name.
  const fs::path new_file = root / "New" / old_file.filename();
  EXPECT_TRUE(fs::is_regular_file(new_file));
  EXPECT_FALSE(fs::exists(root / "Old"));
  // One row covers three tables: the path in the gateway's files, the asset at the new path, and
  // the project under its new name.
  auto rows = query_json_rows(state,
                              "SELECT (SELECT path FROM " + g.code +
                                  "_files) AS f,(SELECT count(*) FROM assets "
                                  "WHERE path=?1) AS a,(SELECT count(*) FROM projects WHERE name='New') AS p",
                              {new_file.string()});
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<Json>{{{"f", new_file.string()}, {"a", 1}, {"p", 1}}}));
  // The file index follows too, so the asset still resolves to its file.
  auto located = query_json_rows(state, "SELECT absolute_path FROM file_locations WHERE absolute_path LIKE ?1",
                                 {"%" + old_file.filename().string()});
  ASSERT_TRUE(located);
  // The pattern matches the file name in any folder, so an entry left at the old path would show
  // up as a second row.
  EXPECT_EQ(*located, (std::vector<Json>{{{"absolute_path", new_file.string()}}}));
}

TEST_F(GatewayJobs, ARenameStoppedAfterTheMoveIsPutBackAtTheNextStart) {
  write_plan(Json::array({{{"id", "c"}, {"name", "Old"}, {"items", {item("1", "image", "a.png", "Pic")}}}}));
  start_server();
  const Gateway g = add_platform();
  want(g, "c", "Old");
  // The rename runs in a fresh process of this program: a fork of this one
  // could inherit a lock another thread held at that moment and hang.
  auto child = test::run_process({"/proc/self/exe", "--gtest_filter=GatewayRenameChild.*"},
                                 {{"TOVI_TEST_RENAME_LIBRARY", library.string()}, {"TOVI_TEST_RENAME_GATEWAY", g.id}});
  // 42 comes only from the child's hook. A child that skipped, failed or finished the rename would
  // end with another code.
  ASSERT_EQ(child.exit_code, 42) << child.out << child.err;
  // The state a crash leaves: the folder has its new name while the canvas row still has the old
  // one.
  EXPECT_TRUE(fs::exists(root / "New"));
  EXPECT_FALSE(fs::exists(root / "Old"));
  // Does what the next start would do, limited to the gateway's kinds of file operation. The
  // unfinished rename is undone, not completed.
  ASSERT_TRUE(recover_file_operations(state, gateway_file_operation_kinds()));
  EXPECT_TRUE(fs::exists(root / "Old"));
  EXPECT_FALSE(fs::exists(root / "New"));
  auto folder = query_json_rows(state, "SELECT folder FROM " + g.code + "_canvases", {});
  ASSERT_TRUE(folder);
  EXPECT_EQ((*folder)[0]["folder"], "Old");
  // No operation may stay prepared, or a later start would try to undo it again.
  auto prepared = query_count(state.db, "SELECT count(*) FROM file_operations WHERE state='prepared'");
  ASSERT_TRUE(prepared);
  EXPECT_EQ(*prepared, 0);
}

// The child of ARenameStoppedAfterTheMoveIsPutBackAtTheNextStart: renames
// the canvas and ends the process with 42 just after the folder moved.
TEST(GatewayRenameChild, StopsAfterTheMove) {
  // Both variables are set only by the parent test, so an ordinary run of the whole program skips
  // this one.
  const char* library = std::getenv("TOVI_TEST_RENAME_LIBRARY");
  const char* gateway = std::getenv("TOVI_TEST_RENAME_GATEWAY");
  if (!library || !gateway) GTEST_SKIP() << "started by ARenameStoppedAfterTheMoveIsPutBackAtTheNextStart";
  ASSERT_TRUE(install_core_methods());
  AppState own = test::open_test_library(library);
  // _exit ends the process on the spot, without destructors or clean-up, so the journal and the
  // tables stay exactly as they were at the move.
  set_file_operation_step_hook_for_testing([](std::string_view step) {
    if (step == "moved 1") _exit(42);
  });
  const MethodRow* rename = find_row(gateway_methods(), "nwRenameCanvas");
  ASSERT_NE(rename, nullptr);
  auto renamed = rename->run(own, *rename, args_of(Json::array({"c", "New", gateway})));
  // Reached only if the hook never fired; the failed test gives an exit code other than 42, which
  // the parent notices.
  FAIL() << "the rename ended without reaching the move: "
         << (renamed ? to_compact(*renamed) : renamed.error().joined());
}

}  // namespace
}  // namespace tovi
