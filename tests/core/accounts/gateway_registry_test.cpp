// The gateway registry on a real library over the in-memory credential
// store: which custom entries become gateways, configuration defaults and
// changes (secrets to the store, never to `settings`), tickets, the status
// object, the folder-name rules and the start-up move of old secrets.
#include "core/accounts/gateway_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/accounts/accounts.h"
#include "core/accounts/gateway_credentials.h"
#include "core/runtime/json_rows.h"
#include "core/runtime/open_checks.h"
#include "core/runtime/settings_store.h"
#include "tests/support/memory_credentials.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Gives each test a new library in its own temporary directory with credentials held in memory.
// Members are built in the order declared, so the memory store is in place before
// `open_test_library` runs and outlives `state`. `fs::canonical` needs an existing path, so only
// the temporary directory is resolved and the library's name is appended after that.
class GatewayRegistry : public ::testing::Test {
 protected:
  test::ScopedMemoryStore scoped;
  test::MemoryStore& store = scoped.store;
  TempDir dir;
  fs::path library = fs::canonical(dir.path()) / "library";
  AppState state = test::open_test_library(library);

  // Lists the gateways anew on each call, so custom entries written with `put` just before are
  // found. An unknown id records a failure and hands back an empty Gateway, so the test runs on
  // instead of stopping here.
  Gateway gateway(const std::string& id) {
    auto gateways = list_gateways(state);
    EXPECT_TRUE(gateways);
    for (const Gateway& g : *gateways)
      if (g.id == id) return g;
    ADD_FAILURE() << "no gateway " << id;
    return {};
  }
  // Passes null as the fallback, so a missing row and a row with unreadable text both come back as
  // `Json()`. Tests compare with `Json()` to show that no row was written.
  Json row(const std::string& key) {
    auto value = read_setting_json(state.db, key, Json());
    EXPECT_TRUE(value);
    return value ? *value : Json();
  }
  // The ASSERT only returns from this helper: a failed write marks the test as failed, but its
  // next statements still run.
  void put(const std::string& key, const Json& value) { ASSERT_TRUE(write_setting_json(state.db, key, value)); }
  // Reads the store directly instead of going through `load_gateway_credential`, so a test sees
  // exactly what was saved. nullopt means nothing is stored, which differs from a stored
  // credential whose key is empty; a read error also gives nullopt but fails the test.
  std::optional<Json> credential(const Gateway& g) {
    auto read = read_gateway_credential(state.db, library, gateway_credential_key(g));
    EXPECT_TRUE(read) << read.error().joined();
    return read ? *read : std::nullopt;
  }
  Json status(const std::string& id) {
    auto s = gateway_status(gateway(id), state);
    EXPECT_TRUE(s) << s.error().joined();
    return s ? *s : Json();
  }
};

TEST_F(GatewayRegistry, BuiltInsFirstThenValidCustomEntries) {
  // Only c12 and c13 pass. The others fail one rule each: no digits after the c, a letter after
  // the digits, another prefix, plain http to a host that is not local, no url, and an entry that
  // is a string instead of an object.
  put("cli_custom", Json::array({
                        Json{{"id", "c"}, {"url", "https://a.example/mcp"}},
                        Json{{"id", "c1a"}, {"url", "https://a.example/mcp"}},
                        Json{{"id", "x1"}, {"url", "https://a.example/mcp"}},
                        Json{{"id", "c3"}, {"url", "http://192.168.1.2/mcp"}},
                        Json{{"id", "c4"}},
                        Json{{"id", "c12"}, {"url", "https://c12.example/mcp"}, {"label", "Mine"}, {"auth", "login"}},
                        Json{{"id", "c13"}, {"url", "http://localhost:8080/mcp"}, {"label", 5}},
                        "c14",
                    }));
  auto gateways = list_gateways(state);
  ASSERT_TRUE(gateways);
  std::vector<std::string> ids;
  // Joins id, code, label and auth so that one comparison checks both the fields and the order.
  // For c13 the numeric label and the absent auth both read as empty, which gives "c13/c13//".
  for (const Gateway& g : *gateways) ids.push_back(g.id + "/" + g.code + "/" + g.label + "/" + g.auth);
  EXPECT_EQ(ids, (std::vector<std::string>{"neowow/nw/NeoWoW/key", "libtv/lt/LibTV/login", "workrally/wr/WorkRally/key",
                                           "c12/c12/Mine/login", "c13/c13//"}));
  EXPECT_EQ((*gateways)[3].url, "https://c12.example/mcp");
  EXPECT_TRUE((*gateways)[0].url.starts_with("https://"));
  EXPECT_TRUE((*gateways)[1].url.ends_with("/mcp"));
  EXPECT_TRUE((*gateways)[2].url.ends_with("/zenstudio/api/mcp"));

  // A list that is an object instead of an array counts as having no custom entries. It is not an
  // error, so the three built-ins remain.
  put("cli_custom", Json{{"id", "c12"}});
  gateways = list_gateways(state);
  ASSERT_TRUE(gateways);
  EXPECT_EQ(gateways->size(), 3u);
}

TEST_F(GatewayRegistry, SecretsOfSettingsRows) {
  // A row counts when its key, its access token or its refresh token is a non-empty string, and
  // only under a gateway's id. Numbers, empty strings and tokens that are no object do not count.
  // c3 counts without being listed, since the check sees nothing but the id and the value.
  const std::tuple<std::string, Json, bool> legacy_cases[] = {
      {"neowow", Json{{"key", "k"}}, true},
      {"c3", Json{{"tokens", {{"access", ""}, {"refresh", "r"}}}}, true},
      {"libtv", Json{{"key", ""}, {"tokens", Json::object()}}, false},
      {"libtv", Json{{"key", 1}, {"tokens", {{"exp", 5}}}}, false},
      {"libtv", Json{{"tokens", "t"}}, false},
      {"other", Json{{"key", "k"}}, false},
  };
  for (const auto& [key, value, legacy] : legacy_cases)
    EXPECT_EQ(has_legacy_gateway_secret(key, value), legacy) << key << value;

  EXPECT_TRUE(credential_has_secret(Json{{"key", "k"}}));
  EXPECT_TRUE(credential_has_secret(Json{{"key", ""}, {"tokens", {{"access", "a"}}}}));
  // A refresh token alone is no usable credential here, although the legacy check above does count
  // it as a secret. The start-up move therefore stores such tokens while still reporting
  // `hasCredential` as false.
  EXPECT_FALSE(credential_has_secret(Json{{"key", ""}, {"tokens", {{"refresh", "r"}}}}));
  // The result has exactly two members: a key that is no string becomes empty, absent tokens
  // become null, and other settings such as the name are left out.
  EXPECT_EQ(credential_from_settings(Json{{"key", 7}, {"name", "n"}}), (Json{{"key", ""}, {"tokens", nullptr}}));
  EXPECT_EQ(credential_from_settings(Json{{"key", "k"}, {"tokens", {{"a", 1}}}}),
            (Json{{"key", "k"}, {"tokens", {{"a", 1}}}}));
}

TEST_F(GatewayRegistry, SettingsRowsReadTheirFallbackForNoJson) {
  ASSERT_TRUE(execute_json(state, "INSERT INTO settings VALUES('broken','{not json'),('empty',NULL)", {}));
  EXPECT_EQ(row("broken"), Json());
  auto fallback = read_setting_json(state.db, "empty", Json{{"d", 1}});
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, (Json{{"d", 1}}));
  put("x", Json{{"a", 1}});
  // The second write replaces the whole value instead of merging into it, so "a" is gone
  // afterwards.
  put("x", Json{{"b", 2}});
  EXPECT_EQ(row("x"), (Json{{"b", 2}}));
  // The result is the number of rows removed, so deleting an absent key succeeds with 0.
  EXPECT_EQ(*delete_setting(state.db, "x"), 1);
  EXPECT_EQ(*delete_setting(state.db, "x"), 0);
}

TEST_F(GatewayRegistry, ConfigurationDefaults) {
  {
    ScopedEnv home("HOME", "/home/someone");
    auto config = load_gateway_config(gateway("workrally"), state);
    ASSERT_TRUE(config);
    EXPECT_EQ(*config, (Json{{"name", "WorkRally"}, {"root", "/home/someone/Movies/WorkRally 素材"}}));
  }
  {
    // A relative HOME is not used, and with USERPROFILE unset no home is left, so the folder is
    // placed under the library itself.
    ScopedEnv home("HOME", "relative/home");
    ScopedEnv profile("USERPROFILE", nullptr);
    auto config = load_gateway_config(gateway("libtv"), state);
    ASSERT_TRUE(config);
    EXPECT_EQ((*config)["root"], (library / "Movies" / "LibTV 素材").string());
  }
  // An empty name falls back to the gateway's label while the root is kept. The legacy key is left
  // out of the loaded configuration and does not count as a credential. The row has no error text,
  // so the message follows from `migration_failed`.
  put("neowow",
      Json{{"name", ""}, {"root", "/media/nw"}, {"key", "legacy"}, {"credentialStorage", "migration_failed"}});
  auto config = load_gateway_config(gateway("neowow"), state);
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, (Json{{"name", "NeoWoW"},
                           {"root", "/media/nw"},
                           {"hasCredential", false},
                           {"credentialStorage", "migration_failed"},
                           {"credentialError", "旧连接凭据尚未迁入系统安全存储，请检查系统权限后重新连接"}}));
  put("neowow", Json::array({1}));
  EXPECT_EQ((*load_gateway_config(gateway("neowow"), state))["name"], "NeoWoW");
}

TEST_F(GatewayRegistry, SavingAKeyStoresItAndNeverTheRow) {
  const Gateway g = gateway("neowow");
  // The change names only the key, yet the stored credential gets both members, with tokens as
  // null. The row receives only the flags that describe the credential.
  ASSERT_TRUE(save_gateway_config(g, state, Json{{"key", "sk-1"}}));
  EXPECT_EQ(credential(g), (Json{{"key", "sk-1"}, {"tokens", nullptr}}));
  const Json saved = row("neowow");
  EXPECT_FALSE(saved.contains("key"));
  EXPECT_FALSE(saved.contains("tokens"));
  EXPECT_EQ(saved["hasCredential"], true);
  EXPECT_EQ(saved["credentialStorage"], "system");
  EXPECT_EQ(saved["credentialError"], "");

  // Clearing both secrets writes an empty credential over the old one and leaves the entry in the
  // store. `hasCredential` turns false because it follows the content, not the presence of an
  // entry.
  ASSERT_TRUE(save_gateway_config(g, state, Json{{"key", ""}, {"tokens", nullptr}}));
  EXPECT_EQ(credential(g), (Json{{"key", ""}, {"tokens", nullptr}}));
  EXPECT_EQ(row("neowow")["hasCredential"], false);

  // Loading joins the stored secrets with the configuration, so the default name appears beside
  // the key and tokens.
  auto loaded = load_gateway_credential(g, state);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["key"], "");
  EXPECT_EQ((*loaded)["tokens"], nullptr);
  EXPECT_EQ((*loaded)["name"], "NeoWoW");

  auto refused = save_gateway_config(g, state, Json::array());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "连接设置格式无效");
}

TEST_F(GatewayRegistry, AStoredValueThatIsNoObjectIsReplaced) {
  const Gateway g = gateway("neowow");
  // A save normally builds on the credential already stored. An array offers no members to keep,
  // so the save starts from an empty credential and does not fail.
  ASSERT_TRUE(write_gateway_credential(state.db, library, gateway_credential_key(g), Json::array({"x"})));
  ASSERT_TRUE(save_gateway_config(g, state, Json{{"key", "k"}}));
  EXPECT_EQ(credential(g), (Json{{"key", "k"}, {"tokens", nullptr}}));
}

TEST_F(GatewayRegistry, ANameBesideALegacyKeyKeepsTheKeyForTheMove) {
  const Gateway g = gateway("workrally");
  put("workrally", Json{{"key", "legacy"}, {"name", "old"}});
  // The change carries no secret, so the store is not touched. Dropping the legacy key here would
  // lose its only copy; the row keeps it and is marked as waiting for the move.
  ASSERT_TRUE(save_gateway_config(g, state, Json{{"name", "new"}}));
  const Json saved = row("workrally");
  EXPECT_EQ(saved["key"], "legacy");
  EXPECT_EQ(saved["name"], "new");
  EXPECT_EQ(saved["credentialStorage"], "migration_pending");
  EXPECT_TRUE(store.entries.empty());

  // As long as the secret sits in the row, loading refuses, so the old key is not used for
  // connections before it has been moved.
  auto refused = load_gateway_credential(g, state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "旧连接凭据尚未迁入系统安全存储，暂不使用旧凭据联网");
}

TEST_F(GatewayRegistry, ARefusedStoreLeavesTheRowAsItWas) {
  const Gateway g = gateway("libtv");
  put("libtv", Json{{"name", "before"}});
  // With no writes allowed, reading still works and the first write fails. The new name must not
  // reach the row without its tokens, so the row stays as it was.
  store.writes_before_failure = 0;
  auto saved = save_gateway_config(g, state, Json{{"name", "after"}, {"tokens", {{"access", "a"}}}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "无法保存系统安全凭据，连接信息未更新");
  EXPECT_EQ(row("libtv"), (Json{{"name", "before"}}));
  // A transaction left open by the failed save would take in the later statements on this
  // connection.
  EXPECT_FALSE(in_transaction(state.db));

  store.writes_before_failure.reset();
  // Now reading fails as well. The message changes from saving to reading because a save with a
  // secret reads the stored credential before it writes.
  store.fail = "keyring locked";
  saved = save_gateway_config(g, state, Json{{"key", "k"}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "无法读取系统安全凭据存储");
  EXPECT_NE(saved.error().joined().find("keyring locked"), std::string::npos);
  // A change without a secret never asks the store.
  EXPECT_TRUE(save_gateway_config(g, state, Json{{"name", "after"}}));
  auto loaded = load_gateway_credential(g, state);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "无法读取系统安全凭据存储，请检查系统权限后重新连接");
}

TEST_F(GatewayRegistry, TicketsLetOnlyTheCurrentJobWrite) {
  const Gateway g = gateway("libtv");
  // Starts the job by writing its ticket to the "gateway:libtv" row. Later ticketed writes are
  // compared with that value.
  ASSERT_TRUE(update_gateway_state(g, state, Json{{"state", "syncing"}, {"ticket", "t1"}}));
  EXPECT_TRUE(check_gateway_ticket(g, state, "t1"));
  // The patch repeats the ticket, and t1 is still accepted further down.
  ASSERT_TRUE(update_ticketed_setting(g, state, "t1", Json{{"state", "ok"}, {"ticket", "t1"}}));
  EXPECT_EQ(row("gateway:libtv")["state"], "ok");

  // An empty ticket is refused just like an outdated one, and both give the message of a cancelled
  // operation.
  for (const char* stale : {"t0", ""}) {
    auto refused = update_ticketed_setting(g, state, stale, Json{{"state", "error"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "操作已取消");
    EXPECT_EQ(check_gateway_ticket(g, state, stale).error().message, "操作已取消");
  }
  EXPECT_EQ(row("gateway:libtv")["state"], "ok");

  // Refreshed tokens of a job that lost its ticket are not kept.
  auto kept = persist_session_credential(g, state, Json{{"tokens", {{"access", "new"}}}}, g, state, "t0");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message, "操作已取消");
  EXPECT_TRUE(store.entries.empty());
  EXPECT_EQ(row("libtv"), Json());
  // The same call with the current ticket succeeds, which shows that the refusal above came from
  // the ticket alone.
  ASSERT_TRUE(persist_session_credential(g, state, Json{{"tokens", {{"access", "new"}}}}, g, state, "t1"));
  EXPECT_EQ(credential(g), (Json{{"key", ""}, {"tokens", {{"access", "new"}}}}));
}

TEST_F(GatewayRegistry, StatusShowsWhatTheRowsSay) {
  const Gateway g = gateway("libtv");
  ASSERT_TRUE(ensure_gateway_tables(g, state.db));
  ASSERT_TRUE(execute_json(state, "INSERT INTO projects(name,created_at) VALUES('Folder A',1)", {}));
  // The four rows cover the choices: s1 has a folder with a project, s2 has neither folder nor
  // file count, s3 names a folder without a project, and s4 is unwanted. A NULL `want` still
  // counts as wanted, so only s4 is left out.
  ASSERT_TRUE(execute_json(state,
                           "INSERT INTO lt_canvases(session,title,folder,files,at,total,want) VALUES"
                           "('s1','Title 1','Folder A',3,10,2,0),('s2','Title 2',NULL,NULL,30,7,1),"
                           "('s3','Title 3','Folder C',5,20,9,NULL),('s4','Unwanted',NULL,0,40,4,0)",
                           {}));
  put("libtv", Json{{"hasCredential", true}, {"titles", "x"}, {"last", {{"at", 1}}}});
  put("gateway:libtv", Json{{"state", "ok"}, {"msg", "done"}, {"paused", true}, {"progress", 5}});
  auto project = query_json_rows(state, "SELECT id FROM projects WHERE name='Folder A'", {});
  ASSERT_TRUE(project);
  const Json project_id = (*project)[0]["id"];
  const Json shown = status("libtv");
  Json canvases = Json::parse(R"([
      {"session":"s2","title":"Title 2","files":0,"done":0,"total":7,"projectId":null},
      {"session":"s3","title":"Folder C","files":5,"done":5,"total":9,"projectId":null},
      {"session":"s1","title":"Folder A","files":3,"done":3,"total":3,"projectId":null}])");
  // The database assigned the project's id, so it is filled in here. Index 2 is s1, because the
  // newest `at` comes first: 30, 20, 10.
  canvases[2]["projectId"] = project_id;
  EXPECT_EQ(shown["canvases"], canvases);
  // Sums the files, 0 + 5 + 3, not the canvases' own totals. In s1 the total of 2 is below its 3
  // files and is therefore shown as 3.
  EXPECT_EQ(shown["total"], 8);
  EXPECT_EQ(shown["state"], "ok");
  EXPECT_EQ(shown["msg"], "done");
  EXPECT_EQ(shown["hasKey"], true);
  EXPECT_EQ(shown["paused"], true);
  // The row holds the string "x" for titles; a value that is no array is shown as an empty list.
  EXPECT_EQ(shown["titles"], Json::array());
  EXPECT_EQ(shown["last"], (Json{{"at", 1}}));
  EXPECT_EQ(shown["progress"], 5);
  EXPECT_EQ(shown["lastResult"], nullptr);
  EXPECT_EQ(shown["credentialStorage"], nullptr);
  EXPECT_EQ(shown["custom"], false);
  EXPECT_EQ(shown["transport"], "mcp");
  EXPECT_EQ(shown["auth"], "login");
  EXPECT_EQ(shown["pinKnown"], nullptr);
}

TEST_F(GatewayRegistry, AJobOfAnEndedProcessShowsAtRest) {
  const Gateway g = gateway("workrally");
  ASSERT_TRUE(ensure_gateway_tables(g, state.db));
  // The test's own process id stands for a job that is still running, so only the cases using it
  // keep "syncing".
  const Json mine = static_cast<int64_t>(::getpid());
  // A busy state whose pid does not fit falls back to "idle" with a credential, or to "needkey"
  // without one or when `verified` is exactly false; "yes" does not count as false. An "error"
  // state stays whatever its pid, and a credential error outranks even a running job.
  const std::tuple<Json, Json, std::string> cases[] = {
      // config, job state, shown state
      {Json{{"hasCredential", true}}, Json{{"state", "syncing"}, {"pid", 999999999}}, "idle"},
      {Json{{"hasCredential", true}, {"verified", false}}, Json{{"state", "syncing"}, {"pid", 999999999}}, "needkey"},
      {Json{{"hasCredential", true}, {"verified", "yes"}}, Json{{"state", "login"}, {"pid", -1}}, "idle"},
      {Json{{"hasCredential", true}}, Json{{"state", "syncing"}, {"pid", mine}}, "syncing"},
      {Json{{"hasCredential", true}}, Json{{"state", "syncing"}, {"pid", "1"}}, "idle"},
      {Json::object(), Json{{"state", ""}}, "needkey"},
      {Json{{"hasCredential", true}}, Json{{"state", 3}}, "idle"},
      {Json{{"hasCredential", true}}, Json{{"state", "error"}, {"pid", 1}}, "error"},
      {Json{{"hasCredential", true}, {"credentialError", "blocked"}}, Json{{"state", "syncing"}, {"pid", mine}},
       "error"},
  };
  for (const auto& [config, job, shown] : cases) {
    put("workrally", config);
    put("gateway:workrally", job);
    EXPECT_EQ(status("workrally")["state"], shown) << config << job;
  }
  // The credential error also replaces the job's own message, so "old" is not shown.
  put("workrally", Json{{"credentialError", "blocked"}});
  put("gateway:workrally", Json{{"msg", "old"}});
  EXPECT_EQ(status("workrally")["msg"], "blocked");
}

TEST_F(GatewayRegistry, NeoWowIsLocalWhenItsOwnToolsAreConfigured) {
  const fs::path home = library / "home";
  ScopedEnv env("HOME", home.c_str());
  ASSERT_TRUE(ensure_gateway_tables(gateway("neowow"), state.db));
  EXPECT_EQ(status("neowow")["local"], false);
  // A directory with the file's name exists but is no configuration file, so the gateway must not
  // count as local. It is removed below to make room for a real file at the same path.
  fs::create_directories(home / ".neowow" / "config.json");
  EXPECT_EQ(status("neowow")["local"], false);
  fs::remove(home / ".neowow" / "config.json");
  test::write_file(home / ".neowow" / "config.json", "{}");
  const Json shown = status("neowow");
  EXPECT_EQ(shown["local"], true);
  EXPECT_EQ(shown["transport"], "https-api");
}

TEST_F(GatewayRegistry, AStatusWithoutItsTablesFails) {
  // The built-ins' tables come with the library; an added gateway's come
  // only with its addition.
  const Gateway never_added{"c9", "C9", "c9", "key", "https://example.com/mcp"};
  // The table name is built from the gateway's code, so the error names `c9_canvases`.
  auto shown = gateway_status(never_added, state);
  ASSERT_FALSE(shown);
  EXPECT_NE(shown.error().message.find("c9_canvases"), std::string::npos);
  EXPECT_TRUE(gateway_status(gateway("libtv"), state));
}

TEST(GatewayFolderNames, Rules) {
  // The limit of 80 counts characters, not bytes: 79 letters and one 画 fit, and the second 画 is
  // cut. In " . .x " the outer spaces and the first dot go, then the space behind it, and the
  // second dot stays. A name with nothing left becomes 画布.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(100, 'a'), std::string(80, 'a')},
      {"a/b", "a b"},
      {"..hidden", "hidden"},
      {" . .x ", ".x"},
      {"", "画布"},
      {"...", "画布"},
      {"a\tb:c*d?e\"f<g>h|i\\j", "a b c d e f g h i j"},
      {"画布\u0085名", "画布 名"},
      {std::string(79, 'a') + "画画", std::string(79, 'a') + "画"},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(gateway_folder_name(text), name) << text;
  // The slash becomes a space and the cut after 3 characters leaves it at the end: this function
  // does not trim, unlike `gateway_folder_name`.
  EXPECT_EQ(sanitize_file_name("ab/cd", 3), "ab ");
}

// Library snapshots drop the secrets of exactly the keys the registry
// treats as gateways'.
TEST_F(GatewayRegistry, SnapshotsScrubExactlyTheReservedKeys) {
  const char* keys[] = {"libtv", "neowow", "workrally", "prompt_mcp", "c1", "c0099", "c", "c1a", "C1", "cx", "libtv2"};
  for (const char* key : keys) put(key, Json{{"key", "secret"}, {"name", "n"}});
  ASSERT_TRUE(scrub_snapshot(state.db));
  // The expectation comes from the registry's own check instead of a fixed list, so the test fails
  // as soon as the scrubbing and `is_reserved_gateway_id` disagree on one of these keys.
  for (const char* key : keys) EXPECT_EQ(row(key).contains("key"), !is_reserved_gateway_id(key)) << key;
}

// ---------------------------------------------------------------------------
// The start-up move, in process.

TEST_F(GatewayRegistry, StartUpMovesLegacySecrets) {
  // c4 uses plain http to a remote host and is not accepted as a gateway, so the move must leave
  // its row alone, key included.
  put("cli_custom", Json::array({Json{{"id", "c3"}, {"url", "https://c3.example/mcp"}},
                                 Json{{"id", "c4"}, {"url", "http://remote.example/mcp"}}}));
  put("neowow", Json{{"key", "nk"}, {"name", "Mine"}});
  put("libtv", Json{{"tokens", {{"access", ""}, {"refresh", "r"}}}});
  put("workrally", Json{{"key", ""}, {"tokens", Json::object()}, {"name", "w"}});
  put("c3", Json{{"key", "c3-new"}});
  put("c4", Json{{"key", "c4-key"}});
  // The credential key is the id, a newline and the url. This one is stored beforehand to show
  // that an existing credential wins over the "c3-new" in the row.
  ASSERT_TRUE(write_gateway_credential(state.db, library, "c3\nhttps://c3.example/mcp", Json{{"key", "c3-stored"}}));

  ASSERT_TRUE(migrate_gateway_credentials(state));
  EXPECT_EQ(
      row("neowow"),
      (Json{{"name", "Mine"}, {"hasCredential", true}, {"credentialStorage", "system"}, {"credentialError", ""}}));
  EXPECT_EQ(credential(gateway("neowow")), (Json{{"key", "nk"}, {"tokens", nullptr}}));
  // The tokens are moved unchanged, but with an empty access token they do not count as a usable
  // credential.
  EXPECT_EQ(row("libtv")["hasCredential"], false);
  EXPECT_EQ(credential(gateway("libtv")), (Json{{"key", ""}, {"tokens", {{"access", ""}, {"refresh", "r"}}}}));
  // Empty members hold no secret, so they are dropped from the row without a store entry and
  // without the credential flags.
  EXPECT_EQ(row("workrally"), (Json{{"name", "w"}}));
  EXPECT_EQ(credential(gateway("workrally")), std::nullopt);
  EXPECT_EQ(row("c3")["hasCredential"], true);
  EXPECT_EQ(credential(gateway("c3")), (Json{{"key", "c3-stored"}}));
  EXPECT_EQ(row("c4"), (Json{{"key", "c4-key"}}));
  // A DELETE without a condition succeeds on an empty table but fails on a missing one, so this
  // checks that each gateway's tables exist, including those of the added c3.
  for (const char* table : {"nw_files", "lt_canvases", "wr_stats", "c3_canvases"})
    EXPECT_TRUE(execute_json(state, std::string("DELETE FROM ") + table, {})) << table;

  // A second start finds nothing to do.
  const auto before = store.entries;
  auto settings = query_json_rows(state, "SELECT * FROM settings ORDER BY key", {});
  ASSERT_TRUE(migrate_gateway_credentials(state));
  EXPECT_EQ(store.entries, before);
  EXPECT_EQ(*query_json_rows(state, "SELECT * FROM settings ORDER BY key", {}), *settings);
}

TEST_F(GatewayRegistry, AnUnreachableStoreKeepsTheSecretAndMarksTheGateway) {
  put("neowow", Json{{"key", "nk"}});
  put("libtv", Json{{"hasCredential", true}, {"name", "n"}});
  store.fail = "no secret service";
  // The move reports success although the store failed, so the library can still start. The
  // failure is recorded in the rows instead.
  ASSERT_TRUE(migrate_gateway_credentials(state));
  EXPECT_EQ(row("neowow"), (Json{{"key", "nk"},
                                 {"credentialStorage", "migration_failed"},
                                 {"credentialError", "系统安全凭据迁移失败，旧凭据已保留；请检查系统权限后重新连接"}}));
  // This row has no secret to move, only the claim that a credential exists. It gets an error
  // about confirming that credential, and no `credentialStorage`.
  EXPECT_EQ(row("libtv"),
            (Json{{"hasCredential", true},
                  {"name", "n"},
                  {"credentialError", "系统安全凭据范围确认失败，原凭据已保留；请检查系统权限后重试连接"}}));
  const Json shown = status("neowow");
  EXPECT_EQ(shown["state"], "error");
  EXPECT_EQ(shown["hasKey"], false);
  EXPECT_EQ(shown["credentialStorage"], "migration_failed");
  // The status does not repeat the error text saved in the row; for `migration_failed` it shows
  // the message that asks the user to reconnect.
  EXPECT_EQ(shown["msg"], "旧连接凭据尚未迁入系统安全存储，请检查系统权限后重新连接");
}

TEST_F(GatewayRegistry, TablesThatCannotBeMadeStopTheStartUp) {
  put("cli_custom", Json::array({Json{{"id", "c3"}, {"url", "https://c3.example/mcp"}}}));
  // Tables and indexes share one set of names, so this index blocks the creation of the `c3_files`
  // table. Unlike an unreachable store, that makes the whole move fail.
  ASSERT_TRUE(execute_json(state, "CREATE INDEX c3_files ON settings(value)", {}));
  auto migrated = migrate_gateway_credentials(state);
  ASSERT_FALSE(migrated);
  EXPECT_NE(migrated.error().message.find("c3_files"), std::string::npos) << migrated.error().joined();
}

}  // namespace
}  // namespace tovi
