// The prompt library's progress-and-cancel document: merge writes under a
// ticket, the ticket test, the status reply field by field, writers in two
// processes at once, and the status through a real tovi-core.
#include "core/prompts/prompt_sync_state.h"
#include "core/runtime/settings_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/prompts/prompt_credentials.h"
#include "tests/support/memory_credentials.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

using test::ScopedEnv;
using test::TempDir;

class PromptSyncState : public ::testing::Test {
 protected:
  TempDir dir;
  AppState app = test::open_test_library(dir.path());
  test::ScopedMemoryStore scoped;
  ScopedEnv default_url{"TOVI_TEST_PROMPT_SERVICE_URL", "https://prompts.example/mcp"};

  Json stored() { return *read_setting_json(app.db, "prompt_mcp", Json()); }
  // Replaces the whole document, past the merge and the ticket test of update_prompt_sync_state,
  // so that a test can plant shapes the normal writer would not produce.
  void store(const Json& value) { ASSERT_TRUE(write_setting_json(app.db, "prompt_mcp", value)); }
};

TEST_F(PromptSyncState, SettingsReadNullForNoRowOrBadText) {
  EXPECT_TRUE(read_setting_json(app.db, "prompt_mcp", Json())->is_null());
  // Text that cannot be parsed reads as the given default, just like a missing row, and the store
  // below can then overwrite it.
  ASSERT_TRUE(exec_batch(app.db, "INSERT INTO settings VALUES('prompt_mcp','{not json')"));
  EXPECT_TRUE(read_setting_json(app.db, "prompt_mcp", Json())->is_null());
  store(Json{{"b", 1}, {"a", "x"}});
  // Compares the stored text itself: keys come out sorted and without spaces, so b before a in the
  // source still gives a before b in the row.
  EXPECT_EQ(
      *query_count(app.db, "SELECT COUNT(*) FROM settings WHERE key='prompt_mcp' AND value='{\"a\":\"x\",\"b\":1}'"),
      1);
}

TEST_F(PromptSyncState, StatusOfAnEmptyLibrary) {
  // Rows 1 and 2 have an address, which makes thumbsLinked 2; row 2 alone has a local path, which
  // makes thumbsCached 1. No picture file is created, so the counts go by the rows and not by the
  // disk.
  ASSERT_TRUE(
      exec_batch(app.db,
                 "INSERT INTO prompt_cats(id,name) VALUES(1,'c');"
                 "INSERT INTO prompts(id,title,text,cat_id) VALUES(1,'t','b',1),(2,'t2','b2',1),(3,'t3','b3',1);"
                 "INSERT INTO prompt_thumbs(prompt_id,thumb_url,local_rel) VALUES(1,'https://c/1',''),"
                 "(2,'https://c/2','prompt_thumbs/2.jpg'),(3,'','');"));
  auto status = prompt_mcp_status(app);
  ASSERT_TRUE(status) << status.error().joined();
  EXPECT_EQ(*status, (Json{{"url", "https://prompts.example/mcp"},
                           {"defaultUrl", "https://prompts.example/mcp"},
                           {"hasCredential", false},
                           {"authMode", "public"},
                           {"state", "idle"},
                           {"msg", ""},
                           {"lastSync", 0},
                           {"lastResult", nullptr},
                           {"needAuth", false},
                           {"thumbsLinked", 2},
                           {"thumbsCached", 1}}));
}

TEST_F(PromptSyncState, StatusReportsAnotherProcessesJobAsIdle) {
  struct Case {
    std::string state;
    int64_t pid;
    std::string shown;
  };
  const int64_t own = ::getpid();
  const int64_t other = own + 100000;
  // Only syncing and login depend on the pid: they are shown when it equals this process's own and
  // read as idle otherwise. A state such as error or paused passes through whatever the pid. The
  // pid is compared with its sign, so -own is a stranger too.
  const Case cases[] = {{"syncing", other, "idle"},  {"login", other, "idle"}, {"error", other, "error"},
                        {"syncing", own, "syncing"}, {"login", own, "login"},  {"", own, "idle"},
                        {"paused", other, "paused"}, {"syncing", -own, "idle"}};
  for (const Case& c : cases) {
    store(Json{{"state", c.state},
               {"pid", c.pid},
               {"msg", "正在同步"},
               {"lastSync", 5},
               {"needAuth", true},
               {"lastResult", {{"ok", true}}},
               {"url", "https://other.example/mcp"}});
    auto status = prompt_mcp_status(app);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["state"], c.shown) << c.state << " " << c.pid;
    // Just the state is replaced for a foreign job; message, URL, last sync and result are
    // reported as stored.
    EXPECT_EQ((*status)["msg"], "正在同步");
    EXPECT_EQ((*status)["url"], "https://other.example/mcp");
    EXPECT_EQ((*status)["defaultUrl"], "https://prompts.example/mcp");
    EXPECT_EQ((*status)["lastSync"], 5);
    EXPECT_EQ((*status)["needAuth"], true);
    EXPECT_EQ((*status)["lastResult"], (Json{{"ok", true}}));
  }
  // A field of the wrong type falls back to its default on its own and does not fail the reply:
  // the state 3 reads as idle, and 1.5 gives a lastSync of 0 and is not rounded.
  store(Json{{"state", 3}, {"msg", 4}, {"lastSync", 1.5}, {"needAuth", "yes"}, {"url", ""}, {"pid", "x"}});
  auto odd = prompt_mcp_status(app);
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)["state"], "idle");
  EXPECT_EQ((*odd)["msg"], "");
  EXPECT_EQ((*odd)["lastSync"], 0);
  EXPECT_EQ((*odd)["needAuth"], false);
  EXPECT_EQ((*odd)["url"], "https://prompts.example/mcp");
}

TEST_F(PromptSyncState, AuthModeFollowsTheStoredCredential) {
  const std::string url = "https://prompts.example/mcp";
  // No sync document exists yet, so the mode "key" is derived from the credential alone.
  ASSERT_TRUE(save_prompt_mcp_credential(app.data_dir, url, Json{{"key", "k"}}));
  EXPECT_EQ((*prompt_mcp_status(app))["authMode"], "key");
  EXPECT_EQ((*prompt_mcp_status(app))["hasCredential"], true);
  store(Json{{"authMode", ""}});
  EXPECT_EQ((*prompt_mcp_status(app))["authMode"], "");
  store(Json{{"authMode", "oauth"}});
  EXPECT_EQ((*prompt_mcp_status(app))["authMode"], "oauth");
  // The document still says oauth at this point. Without a credential that is ignored and the mode
  // returns to public.
  ASSERT_TRUE(delete_prompt_mcp_credential(app.data_dir, url));
  EXPECT_EQ((*prompt_mcp_status(app))["authMode"], "public");
  EXPECT_EQ((*prompt_mcp_status(app))["hasCredential"], false);
}

TEST_F(PromptSyncState, PatchesMergeAndNeverStoreSecrets) {
  ASSERT_TRUE(update_prompt_sync_state(app, std::nullopt, Json{{"state", "syncing"}, {"lastResult", {{"a", 1}}}}));
  // The merge goes one level deep: lastResult is replaced as a whole, so {"a":1} does not survive
  // beside {"b":2}. key and tokens are dropped from the patch while msg from the same patch is
  // kept.
  ASSERT_TRUE(update_prompt_sync_state(
      app, std::nullopt,
      Json{{"key", "secret"}, {"tokens", {{"access", "t"}}}, {"msg", "m"}, {"lastResult", {{"b", 2}}}}));
  EXPECT_EQ(stored(), (Json{{"state", "syncing"}, {"msg", "m"}, {"lastResult", {{"b", 2}}}}));
  // A document that is not an object cannot be merged into; the patch then starts a new one.
  store(Json::array({1}));
  ASSERT_TRUE(update_prompt_sync_state(app, std::nullopt, Json{{"msg", "fresh"}}));
  EXPECT_EQ(stored(), (Json{{"msg", "fresh"}}));
}

TEST_F(PromptSyncState, TheTicketDecidesWhoMayWrite) {
  // An empty ticket is not the same as nullopt: it is tested, and passes because a document
  // without a ticket counts as having an empty one. The named ticket t1 fails that same test.
  ASSERT_TRUE(update_prompt_sync_state(app, std::string(), Json{{"msg", "no ticket stored yet"}}));
  auto foreign = update_prompt_sync_state(app, std::string("t1"), Json{{"msg", "lost"}});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "抓取已取消");
  EXPECT_EQ(stored()["msg"], "no ticket stored yet");

  ASSERT_TRUE(update_prompt_sync_state(app, std::nullopt, Json{{"ticket", "t1"}}));
  EXPECT_TRUE(*is_current_ticket(app, "t1"));
  EXPECT_FALSE(*is_current_ticket(app, ""));
  ASSERT_TRUE(update_prompt_sync_state(app, std::string("t1"), Json{{"msg", "mine"}}));
  // A cancel takes the document over without a test.
  ASSERT_TRUE(
      update_prompt_sync_state(app, std::nullopt, Json{{"ticket", ""}, {"state", "idle"}, {"msg", "已取消同步"}}));
  // The cancelled job still holds t1, so its late write fails and cannot turn the state back to
  // syncing.
  EXPECT_FALSE(update_prompt_sync_state(app, std::string("t1"), Json{{"state", "syncing"}}));
  EXPECT_EQ(stored()["state"], "idle");
  EXPECT_TRUE(*is_current_ticket(app, ""));
  // A stored ticket that is not a string counts as none.
  store(Json{{"ticket", 7}});
  EXPECT_TRUE(*is_current_ticket(app, ""));
}

TEST_F(PromptSyncState, AFailedWriteKeepsNothing) {
  ASSERT_TRUE(exec_batch(app.db,
                         "CREATE TRIGGER refuse_prompt_mcp BEFORE UPDATE ON settings WHEN NEW.key='prompt_mcp' "
                         "BEGIN SELECT RAISE(ABORT,'refused'); END;"));
  store(Json{{"msg", "before"}});  // inserted: the trigger only refuses updates
  auto failed = update_prompt_sync_state(app, std::nullopt, Json{{"msg", "after"}});
  ASSERT_FALSE(failed);
  // The failed update must roll back its transaction. Left open, it would hold the database and
  // take in whatever this connection writes next.
  EXPECT_FALSE(in_transaction(app.db));
  EXPECT_EQ(stored()["msg"], "before");
}

TEST_F(PromptSyncState, TicketsAre43UrlSafeCharacters) {
  auto a = new_prompt_ticket();
  auto b = new_prompt_ticket();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

TEST_F(PromptSyncState, TwoProcessesWritingAtOnceLoseNoField) {
  constexpr int kWrites = 40;
  std::vector<pid_t> children;
  for (const char* prefix : {"a", "b"}) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Each child opens its own connection, because an SQLite connection must not be used across
      // a fork.
      auto own = open_state_rw();
      int failures = own ? 0 : 1;
      // The children write different keys, a0 to a39 and b0 to b39, so a key can go missing only
      // if one process merges into a document it read before the other's write.
      for (int i = 0; own && i < kWrites; ++i)
        if (!update_prompt_sync_state(*own, std::nullopt, Json{{prefix + std::to_string(i), i}})) ++failures;
      // _exit skips destructors and the test framework's shutdown, which would otherwise remove
      // the parent's temporary folder from the child. The number of failures, at most 40, fits
      // into an exit code.
      _exit(failures);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Json state = stored();
  // 2 * 40 = 80 fields. Each write is a read, a merge and a write back, so the count holds only if
  // those three happen as one step between processes.
  EXPECT_EQ(state.size(), 2u * kWrites);
  EXPECT_EQ(state["a39"], 39);
  EXPECT_EQ(state["b0"], 0);
}

TEST(PromptStatusInService, AnotherProcessesSyncReadsAsIdle) {
  TempDir dir;
  {
    // The inner block closes this connection before the service opens the same library. Pid 1
    // cannot be the service's own, so the stored syncing has to read as idle.
    AppState app = test::open_test_library(dir.path());
    ASSERT_TRUE(write_setting_json(app.db, "prompt_mcp",
                                   Json{{"state", "syncing"}, {"pid", 1}, {"msg", "正在连接"}, {"ticket", "t"}}));
    // A library seeded before: start-up leaves its sync state as it is.
    ASSERT_TRUE(write_setting_json(app.db, "toviPromptLibrarySeed", "v6"));
  }
  // The service is a process of its own, out of reach of an in-process credential store. The dead
  // bus address keeps it from the session's credentials, so hasCredential does not depend on the
  // machine.
  test::CoreSession core(dir.path(), {{"TOVI_TEST_PROMPT_SERVICE_URL", "https://prompts.example/mcp"},
                                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
  core.send_line(R"({"id":1,"method":"promptMcpStatus","args":[]})");
  auto reply = parse_json(core.read_line());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], 1);
  const Json& status = (*reply)["result"];
  EXPECT_EQ(status["state"], "idle");
  EXPECT_EQ(status["msg"], "正在连接");
  EXPECT_EQ(status["url"], "https://prompts.example/mcp");
  EXPECT_EQ(status["hasCredential"], false);
  EXPECT_EQ(status["authMode"], "public");
  // finish also checks that the service shuts down in good order after answering.
  EXPECT_EQ(core.finish().exit_code, 0);
}

}  // namespace
}  // namespace tovi
