// The account methods of the real tovi-core: its sign-in variables point at
// an HTTPS identity service on 127.0.0.2, a stand-in browser is the
// desktop's default for https addresses, and the refresh token goes to a
// real keyring (the RealKeyringAccountTest cases run inside
// tests/core/runtime/with_keyring.sh). The other cases need no keyring or
// show what happens without one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/accounts/auth_config.h"
#include "core/accounts/auth_state_store.h"
#include "core/net/service_url.h"
#include "core/runtime/platform_keyring.h"
#include "tests/core/accounts/identity_stand_in.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/core/runtime/diagnostics_fixtures.h"
#include "tests/support/fake_browser.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

using namespace std::chrono_literals;

// Searched for later in the raw bytes of the database files, so the text has to be distinctive
// enough that it can't turn up there by chance.
constexpr const char* kRefreshToken = "refresh-7f3a9c";
constexpr const char* kAccessToken = "access-91c2d4";
// The whole text the browser must end up showing; the page check compares it exactly, so changed
// wording in the core fails here.
constexpr const char* kAccepted =
    "ToviDesign received the sign-in response. Return to the app; you may close this window.";

// Wraps a JSON body as a 200 answer. The profile route uses it too, not just the token route.
Json token_reply(Json tokens) { return Json{{"status", 200}, {"json", std::move(tokens)}}; }

// The identity service's usual answers.
Json usual_routes() {
  // Answers are keyed by path. A test that needs one different answer copies this table, replaces
  // that entry and hands the whole table to serve() again.
  return Json{
      {"/oidc/token",
       token_reply({{"access_token", kAccessToken}, {"refresh_token", kRefreshToken}, {"expires_in", 3600}})},
      {"/oidc/me", token_reply({{"sub", "user-1"}, {"name", "Ann"}, {"email", "ann@example.com"}})},
      {"/oidc/token/revocation", Json{{"status", 200}, {"body", ""}}},
  };
}

// A loopback port nobody listens on right now.
uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroing the address leaves sin_port at 0, which asks the kernel to pick an unused port at
  // bind.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Reads back the port the kernel chose, since address still holds 0 after bind. It arrives in
  // network byte order, hence the ntohs on return.
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A library, the identity service, the browser and the core's environment
// that joins them.
struct SignInSetup {
  // Declared first because data and browser are built from its path, and members are initialised
  // in declaration order. It is also destroyed last, after everything that uses the folder.
  TempDir dir;
  // The credential target depends on the library path, so symbolic links in the temporary path are
  // resolved here to keep the test's spelling stable. canonical() needs an existing path, so
  // "data" is appended afterwards.
  fs::path data = fs::canonical(dir.path()) / "data";
  IdentityStandIn identity{usual_routes()};
  FakeBrowser browser = make_fake_browser(dir.path() / "browser");
  // The port is picked once per setup. env() and config() both read this member, so the core and
  // the test's own key computation agree on the redirect.
  std::string redirect = "http://127.0.0.1:" + std::to_string(free_port()) + "/auth/callback";

  // Builds the environment in layers: the browser's entries, then the sign-in variables, then
  // extra. Later assignments win, so a test can replace any earlier entry through extra.
  EnvChanges env(EnvChanges extra = {}) const {
    EnvChanges all = browser.env();
    all["TOVI_LOGTO_ENDPOINT"] = identity.origin();
    all["TOVI_LOGTO_CLIENT_ID"] = "app";
    all["TOVI_LOGTO_REDIRECT_URI"] = redirect;
    all["CURL_CA_BUNDLE"] = identity.cert.string();
    for (auto& [k, v] : extra) all[k] = v;
    return all;
  }
  // Must use the same endpoint, client id and redirect as env(). The keyring target and the state
  // row keys are derived from this value, and a difference would make the tests look under other
  // names.
  AccountConfig config() const { return make_auth_config(identity.origin(), "app", redirect).value(); }
  std::string target() const { return account_credential_target(config(), data); }
  // Reads the keyring from the test process, not through the library service. An empty result
  // means no token; a failed read also returns empty, but has already failed the test by then.
  std::optional<std::string> stored() const {
    auto read = credential_store_read(target());
    EXPECT_TRUE(read) << (read ? "" : read.error().joined());
    return read ? *read : std::nullopt;
  }
};

// The status once no worker owns the account (polled; the bound is only
// against a hang).
Json settled(LibraryService& lib) {
  // Polls at 50 ms for up to 1200 rounds, which is 60 seconds of sleeping plus the time of the
  // calls themselves.
  Json status;
  for (int i = 0; i < 1200; ++i) {
    status = lib.result("authStatus", Json::array());
    // A status without a busy field counts as busy, so an incomplete answer is never taken for a
    // settled one.
    if (status.value("busy", true) == false) return status;
    std::this_thread::sleep_for(50ms);
  }
  // Records the failure and still returns the last status, so the caller's expectations can show
  // what the account was stuck on.
  ADD_FAILURE() << "the account never settled: " << status;
  return status;
}

// Every byte the library's database files hold.
std::string library_bytes(const fs::path& data) {
  // Recent commits can still be in the write-ahead log and not in library.db, so a search of the
  // main file alone could miss a leaked token. Files that don't exist are skipped.
  std::string bytes;
  for (const char* name : {"library.db", "library.db-wal", "library.db-shm"})
    if (fs::exists(data / name)) bytes += read_file(data / name);
  return bytes;
}

// Runs one complete sign-in. authStart answers while the work is still going on, so busy must be
// true there, and settled() waits for the outcome. It uses EXPECT because ASSERT can't be used in
// a function that returns a value.
Json signed_in(LibraryService& lib) {
  const Json started = lib.result("authStart", Json::array());
  EXPECT_EQ(started["busy"], true);
  const Json status = settled(lib);
  EXPECT_EQ(status["state"], "connected") << status;
  return status;
}

// One library goes through sign-in, sign-out and a second sign-in in the first process, then a
// restore in a second one. The request counts at the end depend on this exact sequence.
TEST(RealKeyringAccountTest, SignInSignOutAgainAndRestoreInANewProcess) {
  if (!in_private_keyring_session()) GTEST_SKIP() << "needs tests/core/runtime/with_keyring.sh";
  SignInSetup setup;
  // The browser stays open for a minute after each sign-in, like a real one.
  setup.browser.act(BrowserAct::Follow, 60);
  {
    LibraryService lib(setup.data, setup.env());
    const Json connected = signed_in(lib);
    // The profile answer has no picture, so the field must come back as an empty string and not be
    // left out.
    EXPECT_EQ(connected["account"],
              (Json{{"sub", "user-1"}, {"name", "Ann"}, {"email", "ann@example.com"}, {"picture", ""}}));
    EXPECT_EQ(connected["configSource"], "environment");
    EXPECT_EQ(connected["onlineVerified"], true);
    EXPECT_EQ(connected["canRestoreSession"], true);
    EXPECT_EQ(setup.browser.pages(), std::vector<std::string>{kAccepted});
    // The code went back with the redirect the browser was sent to.
    const auto exchanges = setup.identity.bodies("/oidc/token");
    // Stops the test here if the count is wrong, because the next check indexes the first
    // exchange.
    ASSERT_EQ(exchanges.size(), 1u);
    // Only a fragment is compared because the code_verifier value isn't known to the test. The
    // redirect contains ":" and "/", so it has to be percent-encoded to match the form body.
    EXPECT_NE(exchanges[0].find("&redirect_uri=" + percent_encode(setup.redirect) + "&code=code-1&code_verifier="),
              std::string::npos)
        << exchanges[0];

    // The refresh token is in the keyring and nowhere in the library.
    EXPECT_EQ(setup.stored(), kRefreshToken);
    // Taken while the service is still running, so a write-ahead log that is still in use is
    // searched as well.
    const std::string bytes = library_bytes(setup.data);
    EXPECT_EQ(bytes.find(kRefreshToken), std::string::npos);
    EXPECT_EQ(bytes.find(kAccessToken), std::string::npos);

    lib.result("authOpenAccountCenter", Json::array());
    // The sign-in page was the first address opened, so the account centre is the second, at index
    // 1 below.
    ASSERT_TRUE(setup.browser.wait_opened(2, 120s));
    EXPECT_EQ(setup.browser.opened()[1], setup.identity.origin() + "/account/security");

    // Sign-out clears the machine and revokes the token.
    EXPECT_EQ(lib.result("authLogout", Json::array())["state"], "signing_out");
    // authLogout only reports signing_out; the final state and its message are there once the
    // worker has finished.
    const Json out = settled(lib);
    EXPECT_EQ(out["state"], "signed_out");
    EXPECT_EQ(out["message"], "已退出账户");
    EXPECT_EQ(setup.stored(), std::nullopt);
    // Comparing the whole list also proves that the token was revoked exactly once.
    EXPECT_EQ(setup.identity.bodies("/oidc/token/revocation"),
              std::vector<std::string>{std::string("client_id=app&token=") + kRefreshToken});

    // The first browser still runs; it holds neither the lock nor the port.
    signed_in(lib);
  }

  // A new process resumes the session on its first look at the status.
  setup.identity.serve(usual_routes());
  // Uses the same folder and environment, so it finds the session flag and the keyring token left
  // by the second sign-in.
  LibraryService again(setup.data, setup.env());
  const Json first = again.result("authStatus", Json::array());
  // Nothing but this status call has been made, so the status look itself starts the restore and
  // already reports it as running.
  EXPECT_EQ(first["state"], "refreshing");
  EXPECT_EQ(first["busy"], true);
  EXPECT_EQ(first["canRestoreSession"], true);
  const Json restored = settled(again);
  EXPECT_EQ(restored["state"], "connected");
  EXPECT_EQ(restored["account"]["sub"], "user-1");
  // Looks at the status again after the restore. If that started another restore, the count below
  // would be 4 and not 3.
  settled(again);
  const auto refreshes = setup.identity.bodies("/oidc/token");
  ASSERT_EQ(refreshes.size(), 3u);  // two sign-ins, one restore, no second automatic restore
  EXPECT_EQ(refreshes[2], std::string("client_id=app&grant_type=refresh_token&refresh_token=") + kRefreshToken);
}

// Prepares a remembered session by hand, without a sign-in, and lets the service reject its token.
// Both the keyring entry and the session flag must be gone afterwards.
TEST(RealKeyringAccountTest, RevokedRefreshForgetsTheSession) {
  if (!in_private_keyring_session()) GTEST_SKIP() << "needs tests/core/runtime/with_keyring.sh";
  SignInSetup setup;
  // The state store opens an existing database and doesn't create one, so the library has to exist
  // before the session flag can be saved.
  open_test_library(setup.data);
  ASSERT_TRUE(credential_store_write(setup.target(), "old-token"));
  ASSERT_TRUE(save_account_session_state(setup.data, setup.config(), true));
  // invalid_grant is the OAuth error for a refresh token that is expired or revoked, which is why
  // the result is revoked and not a general error.
  setup.identity.serve(Json{{"/oidc/token", Json{{"status", 400}, {"json", {{"error", "invalid_grant"}}}}}});
  LibraryService lib(setup.data, setup.env());
  EXPECT_EQ(lib.result("authStatus", Json::array())["state"], "refreshing");
  const Json status = settled(lib);
  EXPECT_EQ(status["state"], "revoked");
  EXPECT_EQ(status["message"], "登录已过期或已被撤销，请重新登录");
  EXPECT_EQ(status["canRestoreSession"], false);
  EXPECT_EQ(setup.stored(), std::nullopt);
  // The row stays, with hasSession false, and is not deleted. The comparison is on the stored
  // text, so field order and spacing count too.
  EXPECT_EQ(lib.rows("SELECT value FROM local_auth_state WHERE key=?",
                     {account_state_key("session", setup.config(), setup.data)})[0]["value"],
            to_compact(Json{{"credentialKey", setup.target()}, {"hasSession", false}, {"version", 1}}));
}

TEST(RealKeyringAccountTest, TokenRepliesWithoutARefreshTokenOrWithLongLives) {
  if (!in_private_keyring_session()) GTEST_SKIP() << "needs tests/core/runtime/with_keyring.sh";
  SignInSetup setup;
  LibraryService lib(setup.data, setup.env());
  Json routes = usual_routes();
  // Sign-in without a refresh token has nothing to keep.
  routes["/oidc/token"] = token_reply({{"access_token", kAccessToken}});
  setup.identity.serve(routes);
  // Calls authStart directly because signed_in() expects the account to end up connected.
  lib.result("authStart", Json::array());
  const Json refused = settled(lib);
  EXPECT_EQ(refused["state"], "error");
  EXPECT_EQ(refused["message"], "账户服务返回了无效响应，请稍后重试");
  EXPECT_EQ(setup.stored(), std::nullopt);

  // A day at most, whatever the service says; a restore keeps its token.
  routes["/oidc/token"] =
      token_reply({{"access_token", kAccessToken}, {"refresh_token", kRefreshToken}, {"expires_in", 200000}});
  setup.identity.serve(routes);
  // 200000 seconds is well over a day's 86400, and the sign-in must still connect.
  signed_in(lib);
  routes["/oidc/token"] = token_reply({{"access_token", "access-2"}});
  setup.identity.serve(routes);
  // The reply to this refresh carries only a new access token. The refresh token from the sign-in
  // must therefore still be in the keyring at the end.
  lib.result("authRefresh", Json::array());
  const Json restored = settled(lib);
  EXPECT_EQ(restored["state"], "connected");
  EXPECT_EQ(restored["onlineVerified"], true);
  EXPECT_EQ(setup.stored(), kRefreshToken);
}

// Ends a waiting sign-in in two ways on the same service, first by cancelling and then by signing
// out. The second pass also shows that a cancelled sign-in doesn't block a new one.
TEST(RealKeyringAccountTest, CancelAndSignOutWhilePending) {
  if (!in_private_keyring_session()) GTEST_SKIP() << "needs tests/core/runtime/with_keyring.sh";
  SignInSetup setup;
  setup.browser.act(BrowserAct::Never);
  LibraryService lib(setup.data, setup.env());
  for (const char* method : {"authCancel", "authLogout"}) {
    lib.result("authStart", Json::array());
    // Opened pages add up over both passes, so the second pass waits for a count of 2.
    ASSERT_TRUE(setup.browser.wait_opened(method == std::string("authCancel") ? 1 : 2, 120s));
    // Starts as an object because value() throws on a null Json, and the loop condition reads it
    // before the first status call.
    Json status = Json::object();
    for (int i = 0; i < 600 && status.value("state", "") != "pending"; ++i) {
      status = lib.result("authStatus", Json::array());
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status["state"], "pending");
    EXPECT_TRUE(status["pending"]["expiresAt"].is_number_unsigned());
    const Json after = lib.result(method, Json::array());
    // Cancelling gives its final state in the reply itself, while signing out goes through
    // signing_out and reaches signed_out later.
    EXPECT_EQ(after["state"], method == std::string("authCancel") ? "cancelled" : "signing_out");
    const Json done = settled(lib);
    EXPECT_EQ(done["state"], method == std::string("authCancel") ? "cancelled" : "signed_out") << method;
    // The lock is let go once the old worker notices.
    for (int i = 0; i < 200; ++i) {
      // Tries the lock the way another process would. Closing the descriptor also drops a lock the
      // attempt has just taken, so the probe never keeps it from the next authStart. The wait is
      // at most 200 times 20 ms, or 4 seconds of sleeping.
      const int fd = ::open((setup.data / ".auth-session.lock").c_str(), O_RDWR | O_CLOEXEC);
      const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      ::close(fd);
      if (free) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_EQ(setup.stored(), std::nullopt);
  // No redirect came back, so there was no code to exchange and the token address must not have
  // been called.
  EXPECT_TRUE(setup.identity.bodies("/oidc/token").empty());
}

// Covers a revocation that hangs and then one that can't reach the service at all. Signing out on
// this machine must succeed in both.
TEST(RealKeyringAccountTest, SignOutWithTheServiceDownAndStartsDuringASignOut) {
  if (!in_private_keyring_session()) GTEST_SKIP() << "needs tests/core/runtime/with_keyring.sh";
  SignInSetup setup;
  LibraryService lib(setup.data, setup.env());
  signed_in(lib);
  // A revocation that does not come back: starts are refused meanwhile.
  Json routes = usual_routes();
  routes["/oidc/token/revocation"] = Json{{"stall", true}};
  setup.identity.serve(routes);
  lib.result("authLogout", Json::array());
  // True once the service has received the revocation request. Waiting for it makes sure the
  // sign-out is really held up at that step when the refused starts are tried.
  const auto revoking = [&] {
    const auto paths = setup.identity.server->requested_paths();
    return std::find(paths.begin(), paths.end(), "/oidc/token/revocation") != paths.end();
  };
  for (int i = 0; i < 6000 && !revoking(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(revoking());
  EXPECT_EQ(lib.error("authStart", Json::array()), "账户请求正在处理中");
  EXPECT_EQ(lib.error("authRefresh", Json::array()), "账户请求正在处理中");
  // A second sign-out takes over; there is nothing left to revoke.
  lib.result("authLogout", Json::array());
  EXPECT_EQ(settled(lib)["message"], "已退出账户");

  signed_in(lib);
  // Taken before the server goes away, because the target is computed from the identity service's
  // origin.
  const std::string target = setup.target();
  // Destroys the server, so the revocation that follows has nothing to connect to.
  setup.identity.server.reset();
  lib.result("authLogout", Json::array());
  const Json out = settled(lib);
  EXPECT_EQ(out["state"], "signed_out");
  // The message tells the user that only the local half is confirmed; the state is still
  // signed_out and the keyring entry is gone.
  EXPECT_EQ(out["message"], "已从本机退出；远程授权撤销未确认");
  EXPECT_EQ(credential_store_read(target).value(), std::nullopt);
}

TEST(AccountServiceTest, NoBrowserIsReportedAndRecorded) {
  SignInSetup setup;
  // An XDG configuration that names no handler for https.
  const fs::path empty = setup.dir.path() / "empty";
  fs::create_directories(empty);
  // Passed as extra, so these folders replace any the browser's environment may have set.
  EnvChanges env = setup.env({{"XDG_DATA_HOME", empty.string()}, {"XDG_CONFIG_HOME", empty.string()}});
  {
    // The inner scope ends the service before the diagnostics report for the same folder is read.
    LibraryService lib(setup.data, env);
    lib.result("authStart", Json::array());
    const Json status = settled(lib);
    EXPECT_EQ(status["state"], "browser_unavailable");
    EXPECT_EQ(status["message"], "无法打开系统浏览器，请检查默认浏览器后重试");
  }
  const Json report = diag_ok(setup.data, "diagnosticsPreview")["report"];
  std::vector<std::string> codes;
  // Events without a code yield an empty string here, where a plain lookup could fail. Other
  // events may be present; only one request_failed is needed.
  for (const Json& event : report["events"]) codes.push_back(event.value("code", ""));
  EXPECT_NE(std::find(codes.begin(), codes.end(), "request_failed"), codes.end()) << report["events"];
}

// Points the session bus at a socket that doesn't exist, so no keyring can be reached. The sign-in
// must then end without an account, and the token must not fall back into the database.
TEST(AccountServiceTest, WithoutASecretServiceNothingIsSaved) {
  SignInSetup setup;
  LibraryService lib(setup.data, setup.env({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}}));
  lib.result("authStart", Json::array());
  const Json status = settled(lib);
  EXPECT_EQ(status["state"], "storage_error");
  EXPECT_EQ(status["message"], "无法访问系统安全凭据存储，登录信息未保存；请检查系统权限后重试");
  EXPECT_EQ(status["account"], nullptr);
  EXPECT_EQ(library_bytes(setup.data).find(kRefreshToken), std::string::npos);
}

TEST(AccountServiceTest, LockHeldElsewhereAndTheFixedConfiguration) {
  SignInSetup setup;
  LibraryService lib(setup.data, setup.env());
  // O_CREAT makes this work whether or not the service has created the lock file yet.
  const int fd = ::open((setup.data / ".auth-session.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // A flock belongs to the open file description, so the service's own attempt on the same file is
  // refused until this descriptor is closed.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(lib.error("authStart", Json::array()), "另一窗口正在处理账户，请稍后重试");
  // Reading the status doesn't need the lock, and the refused start has left no trace in it.
  EXPECT_EQ(lib.result("authStatus", Json::array())["state"], "signed_out");
  ::close(fd);

  const Json current = auth_config_to_json(setup.config());
  // Configuring the values already in force is accepted as harmless. Any other endpoint is
  // refused, and the status afterwards must still show the original configuration.
  const Json accepted = lib.result("authConfigure", Json::array({current}));
  EXPECT_EQ(accepted["message"], "账户服务已由应用提供，可直接登录");
  Json other = current;
  other["endpoint"] = "https://other.example.com";
  EXPECT_EQ(lib.error("authConfigure", Json::array({other})),
            "账户服务由 ToviDesign 统一提供，无需手动配置，请直接登录");
  EXPECT_EQ(lib.result("authStatus", Json::array())["config"], current);
  EXPECT_EQ(lib.error("authOpenAccountCenter", Json::array()), "请先登录账户");
  EXPECT_EQ(lib.error("authCancel", Json::array()), "当前没有可取消的登录");
}

}  // namespace
}  // namespace tovi::test
