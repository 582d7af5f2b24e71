// The agent configuration, its token in the keyring, the status object, the
// client records and the agentControl operations, on a real library with an
// in-memory keyring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <regex>
#include <set>
#include <thread>

#include "core/agent/agent.h"
#include "core/runtime/json_rows.h"
#include "core/service/router.h"
#include "shared/platform_desktop.h"
#include "tests/core/agent/agent_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {
namespace fs = std::filesystem;

// Exercises the agent settings by planting raw rows in the settings table, calling the library,
// and comparing both the returned values and the exact text stored afterwards. The fixture gives
// each test a new library and puts an in-memory map in place of the system keyring, so a test can
// plant a token, read it back or make the keyring fail. Three stores are checked against each
// other: the settings rows, the keyring map, and the client list in local_api_state(), which
// belongs to the process and not to a library. A test that saves or rotates turns both servers
// off, since those operations restart the server.
void put_setting(AppState& state, const std::string& key, const std::string& value) {
  auto stmt = prepare(state.db, "INSERT OR REPLACE INTO settings(key,value) VALUES(?,?)");
  // ASSERT in a void helper returns from the helper alone. The calling test is marked as failed
  // but carries on.
  ASSERT_TRUE(stmt);
  stmt->bind(1, key).bind(2, value);
  ASSERT_TRUE(stmt->run());
}

std::string get_setting(AppState& state, const std::string& key) {
  auto stmt = prepare(state.db, "SELECT value FROM settings WHERE key=?");
  EXPECT_TRUE(stmt);
  stmt->bind(1, key);
  auto row = stmt->step();
  if (!row || !*row) return "<none>";
  return stmt->text(0);
}

// regex_match must cover the whole string, so surrounding blanks, uppercase digits or a different
// length all fail.
bool is_token(const std::string& token) { return std::regex_match(token, std::regex("sk_[0-9a-f]{48}")); }

// Both servers off, so operations that restart the server start nothing.
void switch_servers_off(AppState& state) {
  // This replaces the whole row, so a port or permission stored earlier is lost and falls back to
  // its default.
  put_setting(state, "localAgent", R"({"apiEnabled":false,"mcpEnabled":false})");
}

// The order of the members matters: state is opened inside dir and while the keyring is already
// installed. Destruction runs in reverse, so the library goes before the keyring is taken out
// again.
struct AgentConfigTest : ::testing::Test {
  TempDir dir;
  MemoryKeyring keyring;
  AppState state = open_test_library(dir / "lib");
};

TEST_F(AgentConfigTest, FreshLibraryGetsDefaultsAndOneStoredToken) {
  const LocalAgentConfig config = load_local_agent_config(state);
  EXPECT_TRUE(config.mcpEnabled);
  EXPECT_TRUE(config.apiEnabled);
  EXPECT_EQ(config.port, 41618);
  EXPECT_FALSE(config.allowModify);
  EXPECT_FALSE(config.allowTools);
  EXPECT_TRUE(is_token(config.token)) << config.token;
  // The three characters of "sk_" plus 48 hex digits make 51.
  EXPECT_EQ(config.token.size(), 51u);
  EXPECT_TRUE(config.token_error.empty());
  EXPECT_EQ(keyring.secrets.at(agent_token_target(state)), config.token);
  // Loading also writes the defaults back. The literal pins the sorted keys and the absence of a
  // token, which must stay out of the database.
  EXPECT_EQ(get_setting(state, "localAgent"),
            R"({"allowModify":false,"allowTools":false,"apiEnabled":true,"mcpEnabled":true,"port":41618})");
  // A second load has to find the token in the keyring; generating again would give a different
  // one.
  EXPECT_EQ(load_local_agent_config(state).token, config.token);
}

TEST_F(AgentConfigTest, StoredValuesOfTheWrongKindFallBackFieldByField) {
  struct Case {
    std::string stored;
    uint16_t port;
    bool mcp;
    bool modify;
  };
  // The port cases sit on both sides of each limit: 1023 and 65536 fall back to 41618, while 1024
  // and 65535 are kept. Fractions and numeric strings are refused, not converted. The string
  // "false" does not switch MCP off, and a row that is no JSON object gives the defaults
  // throughout.
  const Case cases[] = {
      {R"({"port":1023})", 41618, true, false},
      {R"({"port":65536})", 41618, true, false},
      {R"({"port":-1})", 41618, true, false},
      {R"({"port":41618.5})", 41618, true, false},
      {R"({"port":"8080"})", 41618, true, false},
      {R"({"port":1024})", 1024, true, false},
      {R"({"port":65535})", 65535, true, false},
      {R"({"mcpEnabled":"false"})", 41618, true, false},
      {R"({"mcpEnabled":false,"allowModify":true})", 41618, false, true},
      {R"([1,2])", 41618, true, false},
      {"not json", 41618, true, false},
  };
  for (const auto& c : cases) {
    put_setting(state, "localAgent", c.stored);
    const LocalAgentConfig config = load_local_agent_config(state);
    EXPECT_EQ(config.port, c.port) << c.stored;
    EXPECT_EQ(config.mcpEnabled, c.mcp) << c.stored;
    EXPECT_EQ(config.allowModify, c.modify) << c.stored;
    EXPECT_TRUE(config.apiEnabled) << c.stored;
  }
}

TEST_F(AgentConfigTest, KeyringTokenIsTrimmedAndABlankOneReplaced) {
  const std::string target = agent_token_target(state);
  // The planted token lacks the generated form on purpose: any text that is not blank is accepted
  // once trimmed.
  keyring.secrets[target] = "  sk_stored \n";
  EXPECT_EQ(load_local_agent_config(state).token, "sk_stored");

  // Blanks trim to nothing, which counts as having no token. A new one is made and must also
  // replace the blank entry, or the next load would make yet another.
  keyring.secrets[target] = " \t ";
  const std::string fresh = load_local_agent_config(state).token;
  EXPECT_TRUE(is_token(fresh));
  EXPECT_EQ(keyring.secrets[target], fresh);
}

TEST_F(AgentConfigTest, TokenLeftInTheDatabaseMovesToTheKeyring) {
  // The row holds an old-style token with blanks around it. Loading trims it, stores it in the
  // keyring and rewrites the row without it, keeping port 5000 and spelling out the missing
  // switches.
  put_setting(state, "localAgent", R"({"port":5000,"token":"  sk_old  "})");
  EXPECT_EQ(load_local_agent_config(state).token, "sk_old");
  EXPECT_EQ(keyring.secrets.at(agent_token_target(state)), "sk_old");
  EXPECT_EQ(get_setting(state, "localAgent"),
            R"({"allowModify":false,"allowTools":false,"apiEnabled":true,"mcpEnabled":true,"port":5000})");
}

// Both libraries use the same keyring map, so it is the differing target names that keep the
// second load from finding the first library's token.
TEST_F(AgentConfigTest, EachLibraryHasItsOwnToken) {
  TempDir other_dir;
  AppState other = open_test_library(other_dir / "lib");
  EXPECT_NE(agent_token_target(state), agent_token_target(other));
  EXPECT_NE(load_local_agent_config(state).token, load_local_agent_config(other).token);
}

TEST_F(AgentConfigTest, WithoutAKeyringTheTokenLastsOneCallAndTheStatusSaysWhy) {
  // From here reads, writes and removals all fail, so each load generates a token it cannot keep.
  keyring.fail = true;
  const LocalAgentConfig first = load_local_agent_config(state);
  const LocalAgentConfig second = load_local_agent_config(state);
  EXPECT_TRUE(is_token(first.token));
  EXPECT_NE(first.token, second.token) << "a token that cannot be kept must not be taken for a stored one";
  EXPECT_NE(first.token_error.find("系统密钥环凭据保存失败"), std::string::npos) << first.token_error;
  // No settings row is written either while the token cannot be stored.
  EXPECT_EQ(get_setting(state, "localAgent"), "<none>");

  const Json status = local_agent_status(state);
  EXPECT_NE(status["error"].get<std::string>().find("系统密钥环凭据保存失败"), std::string::npos);

  // The switches can still be changed.
  auto saved =
      agent_control({"save", Json{{"apiEnabled", false}, {"mcpEnabled", false}, {"allowModify", true}}}, state);
  // The keyring is still failing here, so saving switches must not depend on keeping a token. The
  // same save turns both servers off, which leaves the restart nothing to start.
  ASSERT_TRUE(saved) << saved.error().joined();
  EXPECT_TRUE(load_local_agent_switches(state).allowModify);
}

TEST_F(AgentConfigTest, GeneratedTokensAreRandomAndWellFormed) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto token = generate_api_token();
    ASSERT_TRUE(token);
    EXPECT_TRUE(is_token(*token));
    seen.insert(*token);
  }
  // The set drops duplicates, so 50 entries mean 50 different tokens. With 192 random bits in
  // each, a chance repeat is not a practical concern.
  EXPECT_EQ(seen.size(), 50u);
}

TEST_F(AgentConfigTest, SaveChecksThePortAndTakesOnlyBooleanSwitches) {
  switch_servers_off(state);
  const std::string token = load_local_agent_config(state).token;

  // The valid allowTools travels with the bad port to show that the port is checked before
  // anything is stored.
  auto refused = agent_control({"save", Json{{"port", 80}, {"allowTools", true}}}, state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "端口范围必须在 1024 ~ 65535 之间");
  EXPECT_FALSE(load_local_agent_config(state).allowTools) << "nothing is stored when the port is refused";

  // Values of the wrong type are skipped one by one without failing the save: the string "8080"
  // leaves the port at 41618 and "yes" leaves allowModify false, while the real boolean is taken.
  // A token in the payload is ignored, since rotateToken is the way to change it.
  auto saved = agent_control(
      {"save", Json{{"port", "8080"}, {"allowTools", true}, {"allowModify", "yes"}, {"token", "sk_mine"}}}, state);
  ASSERT_TRUE(saved) << saved.error().joined();
  LocalAgentConfig config = load_local_agent_config(state);
  EXPECT_EQ(config.port, 41618);
  EXPECT_TRUE(config.allowTools);
  EXPECT_FALSE(config.allowModify);
  EXPECT_EQ(config.token, token);
  EXPECT_EQ((*saved)["config"]["token"], token);

  // A negative number is skipped and the save succeeds, unlike 80 above, which refuses the whole
  // save.
  ASSERT_TRUE(agent_control({"save", Json{{"port", -5}}}, state));
  EXPECT_EQ(load_local_agent_config(state).port, 41618) << "a negative port is ignored";
  ASSERT_TRUE(agent_control({"save", Json{{"port", 2048}}}, state));
  EXPECT_EQ(load_local_agent_config(state).port, 2048);
  // allowTools is still true from the earlier save, so a save changes the fields it is given and
  // keeps the others.
  EXPECT_EQ(get_setting(state, "localAgent"),
            R"({"allowModify":false,"allowTools":true,"apiEnabled":false,"mcpEnabled":false,"port":2048})");
}

TEST_F(AgentConfigTest, RotateTokenReplacesTheStoredToken) {
  switch_servers_off(state);
  const std::string before = load_local_agent_config(state).token;
  auto rotated = agent_control({"rotateToken"}, state);
  ASSERT_TRUE(rotated) << rotated.error().joined();
  // The answer is a status object that already carries the new token. The keyring and the next
  // load must agree with it.
  const std::string after = (*rotated)["config"]["token"];
  EXPECT_TRUE(is_token(after));
  EXPECT_NE(after, before);
  EXPECT_EQ(keyring.secrets.at(agent_token_target(state)), after);
  EXPECT_EQ(load_local_agent_config(state).token, after);

  keyring.fail = true;
  // Loading reports a failing keyring in token_error and still returns a token; rotating fails
  // outright.
  EXPECT_FALSE(agent_control({"rotateToken"}, state)) << "a token that cannot be kept is the operation's error";
}

TEST_F(AgentConfigTest, OperationNamesAndTheStatusObject) {
  // The shim path is derived from HOME. Nothing creates this directory, so cliInstalled must be
  // false. The variable is set for the whole process.
  setenv("HOME", (dir / "home").c_str(), 1);
  // No argument and a first argument that is not a string are both answered like "status".
  for (const JsonArgs& args : {JsonArgs{}, JsonArgs{5}, JsonArgs{"status"}}) {
    auto status = agent_control(args, state);
    ASSERT_TRUE(status);
    std::vector<std::string> keys;
    // The object iterates in sorted key order, so the expected list is alphabetical and a missing
    // or additional key fails the comparison.
    for (auto it = status->begin(); it != status->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"cliInstalled", "cliPath", "clients", "config", "error", "execPath",
                                              "listeningUrl", "mcpUrl", "running", "stdioCmd"}));
    EXPECT_EQ((*status)["cliPath"], (dir / "home/.local/bin/tovi").string());
    EXPECT_EQ((*status)["cliInstalled"], false);
    // With no server running, both URLs are built from the configured port, here the default.
    EXPECT_EQ((*status)["listeningUrl"], "http://127.0.0.1:41618/v1");
    EXPECT_EQ((*status)["mcpUrl"], "http://127.0.0.1:41618/mcp");
    EXPECT_EQ((*status)["execPath"], fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ((*status)["stdioCmd"], fs::read_symlink("/proc/self/exe").string() + " --mcp");
    EXPECT_EQ((*status)["running"], false);
    EXPECT_EQ((*status)["clients"], Json::array());
  }
  auto unknown = agent_control({"reboot"}, state);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "未知 agentControl 操作：reboot");

  Result<Json> routed = dispatch_command(state, "agentControl", {"status"});
  EXPECT_TRUE(routed.ok());
  // The name must match in full; a known name with a letter added reaches the router's general
  // refusal.
  Result<Json> near_miss = dispatch_command(state, "agentControlX", {});
  EXPECT_EQ(near_miss.error().joined(), "当前原生版本未提供该操作：agentControlX");
}

TEST_F(AgentConfigTest, AnUnsetOrEmptyHomeHasNoShimPath) {
  // The cast gives both list elements the type const char*; a bare nullptr beside "" would not let
  // the loop's type be deduced.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    if (home)
      setenv("HOME", home, 1);
    else
      unsetenv("HOME");
    auto shim = cli_shim_path();
    ASSERT_FALSE(shim);
    EXPECT_EQ(shim.error().message, "无法获取 HOME 目录");
    // The missing path is an error from cli_shim_path() but not from the status, which leaves
    // cliPath empty.
    const Json status = local_agent_status(state);
    EXPECT_EQ(status["cliPath"], "");
    EXPECT_EQ(status["cliInstalled"], false);
  }
}

TEST_F(AgentConfigTest, TheRunningPortWinsInTheStatusUrls) {
  const uint16_t running = free_port();
  // The pieces join to {"port":N}. The switches are left out and default to on, so the next call
  // starts the server.
  put_setting(state, "localAgent", R"({"port":)" + std::to_string(running) + "}");
  serve_local_api(state);
  // Only the row changes; the server is not restarted and keeps its old port. The URLs must follow
  // the running port while config.port shows the stored 40000.
  put_setting(state, "localAgent", R"({"port":40000})");
  Json status = local_agent_status(state);
  ASSERT_EQ(status["running"], true) << status["error"];
  EXPECT_EQ(status["listeningUrl"], "http://127.0.0.1:" + std::to_string(running) + "/v1");
  EXPECT_EQ(status["config"]["port"], 40000);

  // The new row has no port, so once the server has stopped the URLs show the default 41618 and
  // not 40000.
  switch_servers_off(state);
  serve_local_api(state);
  status = local_agent_status(state);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["listeningUrl"], "http://127.0.0.1:41618/v1");
}

TEST_F(AgentConfigTest, ClientsAreKeyedByNameAndTransport) {
  // A blank name becomes "AI Agent" and the version is trimmed. The final false records the
  // contact without counting a call, hence 0 calls below.
  record_agent_client(state, "   ", " 1.0 ", "http", false);
  record_agent_client(state, "Coder", "", "http", true);
  record_agent_client(state, "Coder", "2.1", "stdio", true);
  // The trimmed name matches the earlier Coder entry over http and raises it to 2 calls; the stdio
  // entry stays separate at 1.
  record_agent_client(state, " Coder ", "", "http", true);

  auto stored = parse_json(get_setting(state, "localAgentClients"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 3u);
  std::map<std::string, Json> by_key;
  for (const auto& e : *stored) by_key[e["name"].get<std::string>() + "/" + e["transport"].get<std::string>()] = e;
  EXPECT_EQ(by_key["AI Agent/http"]["version"], "1.0");
  EXPECT_EQ(by_key["AI Agent/http"]["calls"], 0);
  EXPECT_EQ(by_key["Coder/http"]["calls"], 2);
  EXPECT_EQ(by_key["Coder/stdio"]["calls"], 1);
  EXPECT_EQ(by_key["Coder/stdio"]["version"], "2.1");

  const Json status = local_agent_status(state);
  ASSERT_EQ(status["clients"].size(), 3u);
  // Entries are matched by name and transport, not by position, because contacts made within the
  // same millisecond have no certain order.
  for (const auto& c : status["clients"])
    EXPECT_EQ(c, by_key[c["name"].get<std::string>() + "/" + c["transport"].get<std::string>()]);
}

TEST_F(AgentConfigTest, TheStoredListKeepsTheTwentyNewest) {
  Json list = Json::array();
  // lastSeen runs from 1 to 20, so c1 is the oldest. The string added afterwards is no client
  // record and must be dropped without taking a place.
  for (int i = 1; i <= 20; ++i)
    list.push_back(
        {{"calls", 1}, {"lastSeen", i}, {"name", "c" + std::to_string(i)}, {"transport", "http"}, {"version", ""}});
  list.push_back("not an object");
  put_setting(state, "localAgentClients", to_compact(list));
  record_agent_client(state, "newcomer", "", "http", false);

  auto stored = parse_json(get_setting(state, "localAgentClients"));
  ASSERT_TRUE(stored);
  // The newcomer makes 21 records and c1 falls out, leaving the newcomer followed by c20 down to
  // c2.
  ASSERT_EQ(stored->size(), 20u);
  EXPECT_EQ((*stored)[0]["name"], "newcomer");
  EXPECT_EQ((*stored)[1]["name"], "c20");
  EXPECT_EQ((*stored)[19]["name"], "c2") << "the oldest contact is pushed out";

  // The status shows this process's contacts first; the stored list only
  // when the process has seen nobody.
  local_api_state().clients.clear();
  EXPECT_EQ(local_agent_status(state)["clients"], *stored);
}

TEST_F(AgentConfigTest, TheProcessListKeepsTheTwentyNewest) {
  // One contact more than the limit, so client0 is the one pushed out.
  for (int i = 0; i < 21; ++i) {
    record_agent_client(state, "client" + std::to_string(i), "", "stdio", false);
    // Contacts a millisecond apart, so that "oldest" means one of them.
    const int64_t seen = now_ms();
    while (now_ms() == seen) std::this_thread::yield();
  }
  std::lock_guard<std::mutex> guard(local_api_state().lock);
  const auto& clients = local_api_state().clients;
  ASSERT_EQ(clients.size(), 20u);
  EXPECT_EQ(clients.front().name, "client20");
  EXPECT_EQ(clients.back().name, "client1");
}

TEST_F(AgentConfigTest, StoredValuesOfTheWrongShapeAreRepairedAndCallsSaturate) {
  put_setting(state, "localAgentClients", R"({"not":"a list"})");
  record_agent_client(state, "one", "", "http", true);
  // lastSeen depends on the clock, so it is taken from the process list; the match also shows that
  // both lists got the same time for this contact.
  EXPECT_EQ(get_setting(state, "localAgentClients"), R"([{"calls":1,"lastSeen":)" +
                                                         std::to_string(local_api_state().clients[0].lastSeen) +
                                                         R"(,"name":"one","transport":"http","version":""}])");

  // The first count is the largest 64-bit unsigned value, where adding one would wrap to 0; it
  // must stay put. The count "x" is treated as 0 and becomes 1.
  put_setting(state, "localAgentClients",
              R"([{"calls":18446744073709551615,"extra":true,"lastSeen":1,"name":"one","transport":"http"},)"
              R"({"calls":"x","lastSeen":2,"name":"two","transport":"http"}])");
  {
    // The process list keeps its own counter and is set to the limit separately. The inner scope
    // releases the lock before the next contact updates that list.
    std::lock_guard<std::mutex> guard(local_api_state().lock);
    local_api_state().clients[0].calls = std::numeric_limits<uint64_t>::max();
  }
  record_agent_client(state, "one", "", "http", true);
  record_agent_client(state, "two", "", "http", true);
  auto stored = parse_json(get_setting(state, "localAgentClients"));
  ASSERT_TRUE(stored);
  std::map<std::string, Json> by_name;
  for (const auto& e : *stored) by_name[e["name"]] = e;
  EXPECT_EQ(by_name["one"]["calls"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(by_name["one"]["extra"], true) << "other keys of an element stay";
  EXPECT_EQ(by_name["two"]["calls"], 1);
  std::lock_guard<std::mutex> guard(local_api_state().lock);
  for (const auto& c : local_api_state().clients) {
    if (c.name == "one") {
      EXPECT_EQ(c.calls, std::numeric_limits<uint64_t>::max());
    }
  }
}

TEST_F(AgentConfigTest, ConcurrentContactsAreAllCounted) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      // Each thread opens its own connection, so it is the database transaction that must keep the
      // updates apart. Any lost update would leave the total below 8 * 25 = 200.
      auto own = open_state_rw();
      ASSERT_TRUE(own);
      for (int i = 0; i < kCalls; ++i) record_agent_client(*own, "busy", "", "http", true);
    });
  }
  for (auto& t : threads) t.join();
  auto stored = parse_json(get_setting(state, "localAgentClients"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0]["calls"], kThreads * kCalls) << "the list is read and written in one transaction";
}

TEST_F(AgentConfigTest, ConcurrentFirstLoadsAgreeOnOneToken) {
  constexpr int kThreads = 6;
  // The vector has its full size before the threads start and each writes its own element, so no
  // lock is needed; the results are read after the joins.
  std::vector<std::string> tokens(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&tokens, t] {
      auto own = open_state_rw();
      ASSERT_TRUE(own);
      tokens[t] = load_local_agent_config(*own).token;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& token : tokens) EXPECT_EQ(token, tokens[0]);
  // Agreement among the threads is not enough: a late writer could leave a different token in the
  // keyring than the one they were given.
  EXPECT_EQ(keyring.secrets.at(agent_token_target(state)), tokens[0]);
}

TEST_F(AgentConfigTest, TheProgramPathIsThisProgram) {
  auto path = gui_executable_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, fs::read_symlink("/proc/self/exe"));
}

}  // namespace
}  // namespace tovi::test
