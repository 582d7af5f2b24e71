// The account workers and methods in process: a task whose identity
// service is a table of replies, whose credential store is a map and whose
// "browser" answers the loopback callback over a real socket. The real
// tovi-core with a real keyring, browser and HTTPS service is driven in
// auth_service_test.cpp.
#include "core/accounts/auth_flow.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "core/accounts/auth_browser.h"
#include "core/accounts/auth_methods.h"
#include "core/accounts/auth_requests.h"
#include "core/accounts/auth_state_store.h"
#include "shared/base64.h"
#include "shared/hash.h"
#include "tests/support/memory_credentials.h"
#include "tests/support/test_support.h"

namespace tovi::auth_flow_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Failures of the identity service that can stand in the reply table in place of a status and a
// body.
const AccountOutcome kOffline{AccountFailure::kOffline, {}};
const AccountOutcome kInvalid{AccountFailure::kInvalidResponse, {}};

// The endpoint doubles as the prefix that the fake service cuts off each request address. The port
// matters little here, because the fixture marks this configuration as built in and its sign-ins
// listen on a port picked by the system.
const AccountConfig kConfig{"https://id.example.com", "app", "http://127.0.0.1:38927/auth/callback"};

// The query pairs of an address, decoded, in order.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Text without a question mark is taken as a query from its first character.
  const size_t question = text.find('?');
  std::string_view query = question == std::string_view::npos ? text : text.substr(question + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const size_t eq = piece.find('=');
    // A key or value that cannot be decoded becomes a question mark, so the pair keeps its place
    // and the order of keys can still be compared.
    pairs.emplace_back(decode_callback_query_component(piece.substr(0, eq)).value_or("?"),
                       decode_callback_query_component(piece.substr(eq + 1)).value_or("?"));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

// The first match wins, and a missing key gives an empty string, the same as an empty value.
std::string pair_value(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return v;
  return {};
}

// One GET of the loopback callback, as a browser following the service's
// redirect would send it.
void send_callback(const std::string& redirect, const std::string& query) {
  // The last colon is the one before the port, since the scheme has a colon too. stoi stops at the
  // first character that is not a digit, so 4100/auth gives 4100.
  const size_t colon = redirect.rfind(':');
  const int port = std::stoi(redirect.substr(colon + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // A failed connection is passed over in silence; the test then notices that the sign-in does not
  // end as expected.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        "GET /auth/callback?" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[512];
    // Reading on until the peer closes keeps the connection open while the answer is written.
    // Closing earlier could reset it before the listener is done.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }
  ::close(fd);
}

// How the browser behaves: kCallback returns a code, kDeny returns access_denied, kRefuse fails to
// open, and kNever opens but sends no callback, which leaves the sign-in pending for as long as a
// test needs.
enum class Browser { kCallback, kNever, kRefuse, kDeny };

// A task over a fresh library with the service, store and browser of the test.
struct Account {
  // Members are destroyed in reverse order. The task is declared last and released first, while
  // the folder, the store and the mutex that its callbacks use still exist.
  test::TempDir dir;
  fs::path library = dir.path() / "lib";
  test::MemoryStore store;
  std::mutex mutex;
  std::map<std::string, AccountResult<IdentityReply>> replies;  // by path
  std::set<std::string> held;                                   // paths whose request runs until it is cancelled
  // A request is entered on arrival, before any waiting for a held path, so a request still in
  // flight is counted too.
  std::vector<IdentityRequest> requests;
  Browser browser = Browser::kCallback;
  // Read at the moment of the delete, so a test can set it after the task has been made.
  bool refuse_remove = false;
  std::vector<std::string> opened;
  std::vector<std::thread> browsers;
  std::shared_ptr<AccountTask> task;

  // The library is created before the task that works on it. The default replies describe a
  // sign-in that succeeds, and a test replaces just the ones it cares about.
  Account() {
    test::open_test_library(library);
    // Reads and writes go straight to the memory store. The delete is wrapped so that it can be
    // refused on its own while the other two keep working.
    AccountCredentialStore credentials{store.backend.read, store.backend.write, [this](const std::string& target) {
                                         return refuse_remove ? Status(UserError("keyring refused the delete"))
                                                              : store.backend.remove(target);
                                       }};
    // The callbacks hold a pointer to this object and run on the workers' threads. The object must
    // therefore stay where it is until the last worker has ended.
    task = make_account_task(
        account_root(library), [this](const IdentityRequest& r, const CancelCheck& c) { return serve(r, c); },
        credentials);
    // Replaces whatever the environment or the built-in values gave, so the tests do not depend on
    // the machine. No worker exists yet, so the mutex is not needed.
    task->state.config = kConfig;
    task->state.config_from_environment = false;
    task->open_browser = [this](std::string_view address) -> Result<bool> { return open(std::string(address)); };
    reply("/oidc/token", 200, Json{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"expires_in", 3600}});
    reply("/oidc/me", 200, Json{{"sub", "u1"}, {"name", "Ann"}, {"email", "a@example.com"}});
    reply("/oidc/token/revocation", 200, Json());
  }
  ~Account() {
    // Every worker lets go of the task when it ends; wait for that before
    // the service, the store and the folder go.
    bump();
    // A std::thread that is still joinable when destroyed ends the program, so these are joined
    // before the vector goes.
    for (auto& t : browsers) t.join();
    // Workers share ownership of the task, so a count of 1 means that the fixture alone is left.
    // The bound is 24000 times 5 ms, or two minutes.
    for (int i = 0; i < 24000 && task.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(task.use_count(), 1);
  }

  // The fake identity service, called on worker threads. It records the request, waits while the
  // path is held, and then answers from the table.
  AccountResult<IdentityReply> serve(const IdentityRequest& request, const CancelCheck& cancelled) {
    const std::string path = request.url.substr(kConfig.endpoint.size());
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    for (;;) {
      {
        std::lock_guard lock(mutex);
        // The mutex is released between the looks, so that a test can lift the hold in the
        // meantime.
        if (!held.contains(path)) break;
      }
      // Cancellation is noticed only while the path is held. A path that is not held answers even
      // if the worker has been cancelled.
      if (cancelled()) return AccountOutcome{AccountFailure::kCancelled, {}};
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(mutex);
    // The reply is looked up after the wait, so one set during a hold takes effect. A path with no
    // entry makes at() throw, so a request the test did not foresee does not pass unnoticed.
    return replies.at(path);
  }
  // The address is recorded first, so one that is then refused appears in the list as well.
  bool open(const std::string& address) {
    std::lock_guard lock(mutex);
    opened.push_back(address);
    if (browser == Browser::kRefuse) return false;
    // A callback is sent only for an authorization address. The account center page goes through
    // the same function and just reports success.
    if (browser == Browser::kNever || address.find("/oidc/auth?") == std::string::npos) return true;
    const auto pairs = query_pairs(address);
    const std::string redirect = pair_value(pairs, "redirect_uri");
    // The state comes back unchanged, as OAuth requires, and iss carries the issuer in percent
    // encoding.
    std::string query = "state=" + pair_value(pairs, "state") + "&iss=https%3A%2F%2Fid.example.com%2Foidc&";
    query += browser == Browser::kDeny ? "error=access_denied" : "code=c-1";
    // send_callback blocks until the listener closes the connection, so it gets a thread of its
    // own and open can return at once. The cut leaves the address up to /auth, which still
    // contains the port.
    browsers.emplace_back([redirect, query] { send_callback(redirect.substr(0, redirect.rfind('/')), query); });
    return true;
  }
  void reply(const std::string& path, uint16_t status, Json body) {
    std::lock_guard lock(mutex);
    replies.insert_or_assign(path, IdentityReply{status, std::move(body)});
  }
  void fail(const std::string& path, AccountOutcome outcome) {
    std::lock_guard lock(mutex);
    replies.insert_or_assign(path, outcome);
  }
  // Lifting a hold lets the waiting request finish within one poll of about 5 ms.
  void hold(const std::string& path, bool on) {
    std::lock_guard lock(mutex);
    if (on)
      held.insert(path);
    else
      held.erase(path);
  }
  // Returns copies, so the caller can inspect them without the mutex. The address must match in
  // full, so /oidc/token does not pick up requests to /oidc/token/revocation.
  std::vector<IdentityRequest> sent(const std::string& path) {
    std::lock_guard lock(mutex);
    std::vector<IdentityRequest> found;
    for (const auto& r : requests)
      if (r.url == kConfig.endpoint + path) found.push_back(r);
    return found;
  }

  // For calls that must be accepted. A refusal is reported as a failure of the test, and the
  // caller gets a null value instead of a crash.
  Json call(AuthMethod method, const JsonArgs& args = {}) {
    auto status = run_auth_method(task, method, args);
    EXPECT_TRUE(status) << (status ? "" : status.error().joined());
    return status ? *status : Json();
  }
  // The counterpart of call for methods that must be refused; it returns the message shown to the
  // user.
  std::string refusal(AuthMethod method, const JsonArgs& args = {}) {
    auto status = run_auth_method(task, method, args);
    EXPECT_FALSE(status);
    return status ? "" : status.error().message;
  }
  // The status once no worker owns the task (a bound against hangs only).
  Json wait_idle() {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(task->mutex);
        // The status is built under the same lock that saw busy turn false, so no other worker can
        // start between the two.
        if (!task->state.busy) return account_status_json(task->state);
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the worker never finished";
    return Json();
  }
  // Waits for a state while the worker still runs.
  void wait_state(const std::string& name) {
    // The state is sampled every 5 ms for about 10 s, so a short one can be missed. A test should
    // first make the worker stay in it, with a held path or a browser that sends no callback.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(task->mutex);
        if (task->state.state == name) return;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "never reached " << name;
  }
  // Takes the task away from a running worker: the new generation no longer matches the one it
  // started with. An idle task is left as it is.
  void bump() {
    std::lock_guard lock(task->mutex);
    if (task->state.busy) ++task->state.generation, task->state.busy = false;
  }
  std::string target() const { return account_credential_target(kConfig, task->root); }
  // Looks into the map directly, so it is meant for moments when no worker is using the store.
  std::optional<std::string> stored() const {
    auto found = store.entries.find(target());
    if (found == store.entries.end()) return std::nullopt;
    return found->second;
  }
  // Has three answers: no row at all, or a row whose hasSession is true or false. The library is
  // opened anew, so the result is what was written to the database and not what the task holds in
  // memory.
  std::optional<bool> session_row() {
    AppState state = test::open_test_library(library);
    auto stmt = prepare(state.db, "SELECT value FROM local_auth_state WHERE key=?");
    stmt->bind(1, account_state_key("session", kConfig, task->root));
    if (!*stmt->step()) return std::nullopt;
    return parse_json(stmt->text(0))->at("hasSession").get<bool>();
  }
  // What an older version left: its configuration, with the tenant's host
  // in capitals, and a credential under that configuration's target.
  void legacy_credential(const std::string& token) {
    // The host in capitals changes the hashed text and so the target, although it names the same
    // tenant. The token therefore lies where the current target does not point.
    AccountConfig legacy = kConfig;
    legacy.endpoint = "https://ID.example.com";
    test::write_file(library / "auth-config.json", to_compact(auth_config_to_json(legacy)));
    store.entries[account_credential_target(legacy, task->root)] = token;
  }
  // A library that was signed in before: token stored, session row saved.
  void signed_in_before(const std::string& token = "rt-0") {
    store.entries[target()] = token;
    // The task was made before this row existed, so the flag below has to be set by hand.
    ASSERT_TRUE(save_account_session_state(task->root, kConfig, true));
    task->state.can_restore_session = true;
  }
};

// Follows one sign-in from the start call to the stored token, and checks each value where it is
// handed on: the state and challenge in the address, the code and verifier in the exchange, and
// the access token in the profile request.
TEST(AccountSignIn, BrowserCallbackCodeExchangeAndProfile) {
  Account account;
  const Json starting = account.call(AuthMethod::kStart);
  // The call returns while the worker is still running, so the first status shows the beginning
  // and the result has to be waited for.
  EXPECT_EQ(starting["state"], "starting");
  EXPECT_EQ(starting["busy"], true);
  const Json done = account.wait_idle();
  EXPECT_EQ(done["state"], "connected") << done;
  EXPECT_EQ(done["message"], "已登录");
  EXPECT_EQ(done["account"], (Json{{"sub", "u1"}, {"name", "Ann"}, {"email", "a@example.com"}, {"picture", ""}}));
  EXPECT_EQ(done["signedIn"], true);
  EXPECT_EQ(done["onlineVerified"], true);
  EXPECT_EQ(done["canRestoreSession"], true);
  EXPECT_EQ(done["pending"], nullptr);

  // The authorization address: the pairs in order, the listener's own port,
  // a state and a verifier of 43 characters, the verifier's S256 challenge.
  ASSERT_EQ(account.opened.size(), 1u);
  ASSERT_TRUE(account.opened[0].starts_with("https://id.example.com/oidc/auth?client_id=app&"));
  // Blanks in the scope are written as %20 and not as a plus sign. offline_access is the scope
  // that asks for a refresh token.
  EXPECT_NE(account.opened[0].find("&scope=openid%20profile%20email%20offline_access&"), std::string::npos);
  const auto pairs = query_pairs(account.opened[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : pairs) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "response_type", "redirect_uri", "scope", "prompt", "state",
                                            "code_challenge", "code_challenge_method"}));
  EXPECT_EQ(pair_value(pairs, "response_type"), "code");
  EXPECT_EQ(pair_value(pairs, "prompt"), "consent");
  EXPECT_EQ(pair_value(pairs, "code_challenge_method"), "S256");
  // 32 bytes in base64url without padding make 43 characters: 256 bits at 6 bits each, rounded up.
  EXPECT_EQ(pair_value(pairs, "state").size(), 43u);
  const std::string redirect = pair_value(pairs, "redirect_uri");
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/auth/callback")) << redirect;
  EXPECT_NE(redirect, kConfig.redirect_uri);  // the built-in configuration listens where the system says

  const auto exchanges = account.sent("/oidc/token");
  ASSERT_EQ(exchanges.size(), 1u);
  ASSERT_TRUE(exchanges[0].form);
  const FormPairs& form = *exchanges[0].form;
  ASSERT_EQ(form.size(), 5u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"client_id", "app"}));
  EXPECT_EQ(form[1], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
  // OAuth wants the redirect address of the exchange to be the one used in the authorization, so
  // the port picked for this listener must be repeated here.
  EXPECT_EQ(form[2], (std::pair<std::string, std::string>{"redirect_uri", redirect}));
  EXPECT_EQ(form[3], (std::pair<std::string, std::string>{"code", "c-1"}));
  EXPECT_EQ(form[4].first, "code_verifier");
  EXPECT_EQ(form[4].second.size(), 43u);
  // This is the PKCE rule for S256: the challenge is the base64url form of the SHA-256 of the
  // verifier. The service saw the challenge first and gets the verifier with the code.
  EXPECT_EQ(base64url_encode(sha256_digest(form[4].second)), pair_value(pairs, "code_challenge"));
  const auto profile = account.sent("/oidc/me");
  ASSERT_EQ(profile.size(), 1u);
  EXPECT_EQ(profile[0].bearer, "at-1");

  // Only the refresh token is stored, under the library's target.
  EXPECT_EQ(account.store.entries, (std::map<std::string, std::string>{{account.target(), "rt-1"}}));
  EXPECT_EQ(account.session_row(), true);
  std::lock_guard lock(account.task->mutex);
  EXPECT_EQ(account.task->state.access_token, "at-1");
  const uint64_t now = unix_now_secs();
  // The time was set a little before now was read, so it can lie below now plus 3600 but not above
  // it. Five seconds are allowed for the delay.
  EXPECT_GE(account.task->state.verified_until, now + 3600 - 5);
  EXPECT_LE(account.task->state.verified_until, now + 3600);
}

// A signed-in account has to sign out before another sign-in is accepted. The second exchange must
// carry the address of the second listener, not one kept from the first.
TEST(AccountSignIn, SecondSignInListensOnAnotherPortAndSignedInIsRefused) {
  Account account;
  account.call(AuthMethod::kStart);
  EXPECT_EQ(account.wait_idle()["state"], "connected");
  EXPECT_EQ(account.refusal(AuthMethod::kStart), "请先退出当前账户，再登录其他账户");
  account.call(AuthMethod::kLogout);
  EXPECT_EQ(account.wait_idle()["state"], "signed_out");
  account.call(AuthMethod::kStart);
  EXPECT_EQ(account.wait_idle()["state"], "connected");
  ASSERT_EQ(account.opened.size(), 2u);
  const std::string first = pair_value(query_pairs(account.opened[0]), "redirect_uri");
  const std::string second = pair_value(query_pairs(account.opened[1]), "redirect_uri");
  EXPECT_NE(first, second);
  const auto exchanges = account.sent("/oidc/token");
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ((*exchanges[1].form)[2].second, second);
}

// Without a code there is nothing to exchange, so both endings leave the token path unused and the
// store empty, and the pending entry is cleared.
TEST(AccountSignIn, EndingsOfTheBrowserStep) {
  struct Case {
    Browser browser;
    std::string state;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Browser::kRefuse, "browser_unavailable", "无法打开系统浏览器，请检查默认浏览器后重试"},
      {Browser::kDeny, "denied", "此次登录未获授权"},
  };
  for (const Case& c : cases) {
    Account account;
    account.browser = c.browser;
    account.call(AuthMethod::kStart);
    const Json done = account.wait_idle();
    EXPECT_EQ(done["state"], c.state);
    EXPECT_EQ(done["message"], c.message);
    EXPECT_EQ(done["pending"], nullptr);
    EXPECT_TRUE(account.sent("/oidc/token").empty());
    EXPECT_TRUE(account.store.entries.empty());
  }
}

TEST(AccountSignIn, ConfiguredPortInUseIsCallbackUnavailable) {
  Account account;
  // The port field stays zero, so the system picks a free port for the blocker, and getsockname
  // below reads which one it was.
  const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length), 0);
  {
    std::lock_guard lock(account.task->mutex);
    // A configuration from the environment listens on exactly the port it names. With the built-in
    // one the worker would ask the system for a port and not meet the blocker.
    account.task->state.config_from_environment = true;
    account.task->state.config->redirect_uri =
        "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/auth/callback";
  }
  account.call(AuthMethod::kStart);
  const Json done = account.wait_idle();
  ::close(blocker);
  EXPECT_EQ(done["state"], "callback_unavailable");
  EXPECT_EQ(done["configSource"], "environment");
  // The listener comes before the browser: if it cannot be set up, no page is opened whose
  // callback nobody could receive.
  EXPECT_TRUE(account.opened.empty());
}

// Shows how a token reply sets the verification time and what ends up in the store. A lifetime of
// 200000 is cut to 86400 seconds, a missing or negative one counts as 300, and 10 stays 10.
TEST(AccountTokens, RepliesOfSignInAndRestore) {
  struct Case {
    std::string name;
    AccountMode mode;
    Json reply;
    std::string state;
    std::optional<uint64_t> verified_for;  // seconds from now
    // What the store holds at the end. A failed restore keeps rt-0, and so does a successful one
    // whose reply has no new refresh token. A sign-in has no earlier token to fall back on, so
    // there the same omission is an error.
    std::optional<std::string> stored;
  };
  // The longest refresh token that is accepted; the last row adds one byte and is refused.
  const std::string longest(2400, 'r');
  const std::vector<Case> cases = {
      {"capped", AccountMode::kRestore, Json{{"access_token", "a"}, {"refresh_token", "r2"}, {"expires_in", 200000}},
       "connected", 86400, "r2"},
      {"no expiry", AccountMode::kRestore, Json{{"access_token", "a"}, {"refresh_token", "r2"}}, "connected", 300,
       "r2"},
      {"negative expiry", AccountMode::kRestore,
       Json{{"access_token", "a"}, {"refresh_token", "r2"}, {"expires_in", -5}}, "connected", 300, "r2"},
      {"restore keeps its token", AccountMode::kRestore, Json{{"access_token", "a"}, {"expires_in", 10}}, "connected",
       10, "rt-0"},
      {"sign-in needs a token", AccountMode::kSignIn, Json{{"access_token", "a"}}, "error", std::nullopt, std::nullopt},
      {"no access token", AccountMode::kRestore, Json{{"refresh_token", "r2"}}, "error", std::nullopt, "rt-0"},
      {"empty access token", AccountMode::kRestore, Json{{"access_token", ""}, {"refresh_token", "r2"}}, "error",
       std::nullopt, "rt-0"},
      {"2400 bytes", AccountMode::kRestore, Json{{"access_token", "a"}, {"refresh_token", longest}}, "connected", 300,
       longest},
      {"2401 bytes", AccountMode::kRestore, Json{{"access_token", "a"}, {"refresh_token", longest + "r"}}, "error",
       std::nullopt, "rt-0"},
  };
  for (const Case& c : cases) {
    Account account;
    if (c.mode == AccountMode::kRestore) account.signed_in_before();
    account.reply("/oidc/token", 200, c.reply);
    account.call(c.mode == AccountMode::kSignIn ? AuthMethod::kStart : AuthMethod::kRefresh);
    const Json done = account.wait_idle();
    EXPECT_EQ(done["state"], c.state) << c.name;
    EXPECT_EQ(account.stored(), c.stored) << c.name;
    if (c.state == "error") {
      EXPECT_EQ(done["message"], "账户服务返回了无效响应，请稍后重试") << c.name;
    }
    if (!c.verified_for) continue;
    std::lock_guard lock(account.task->mutex);
    const uint64_t now = unix_now_secs();
    EXPECT_LE(account.task->state.verified_until, now + *c.verified_for) << c.name;
    // Five seconds are allowed between setting the time and reading the clock here.
    EXPECT_GE(account.task->state.verified_until + 5, now + *c.verified_for) << c.name;
  }
}

// The subject is required and the other three fields are not. A name, email or picture that is
// missing or not a string becomes empty, and unknown fields are dropped.
TEST(AccountTokens, ProfileFromUserinfo) {
  const std::string long_name = std::string(600, 'x');
  const std::string wide(600 * 3, 'x');
  std::string chinese;
  for (int i = 0; i < 600; ++i) chinese += "名";
  std::string chinese_cut;
  // 512 characters of three bytes each make 1536 bytes, so the limit counts characters and not
  // bytes, and the cut does not split one.
  for (int i = 0; i < 512; ++i) chinese_cut += "名";
  struct Case {
    Json userinfo;
    // None means that the profile is refused. A subject of 257 characters is refused outright,
    // while a name that is too long is shortened.
    std::optional<Json> account;
  };
  const std::vector<Case> cases = {
      {Json{{"sub", "u"}, {"name", "N"}, {"email", "e"}, {"picture", "p"}, {"extra", 1}},
       Json{{"sub", "u"}, {"name", "N"}, {"email", "e"}, {"picture", "p"}}},
      {Json{{"sub", std::string(256, 's')}, {"name", 5}, {"email", nullptr}},
       Json{{"sub", std::string(256, 's')}, {"name", ""}, {"email", ""}, {"picture", ""}}},
      {Json{{"sub", "u"}, {"name", long_name}, {"picture", chinese}},
       Json{{"sub", "u"}, {"name", std::string(512, 'x')}, {"email", ""}, {"picture", chinese_cut}}},
      {Json{{"sub", std::string(257, 's')}}, std::nullopt},
      {Json{{"sub", ""}}, std::nullopt},
      {Json{{"sub", 7}}, std::nullopt},
      {Json{{"name", "N"}}, std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(account_from_userinfo(c.userinfo), c.account) << c.userinfo;
}

// Among these replies only invalid_grant and invalid_token end the session. After the others the
// account stays visible and the credential stays stored, so the user can try again without a new
// sign-in.
TEST(AccountRestore, OutcomesOfARefresh) {
  struct Case {
    AccountResult<IdentityReply> reply;
    std::string state;
    std::string message;
    bool account_kept;
    // Stands for three things that must agree: the stored token, the session row and the
    // canRestoreSession flag.
    bool credential_kept;
  };
  const std::vector<Case> cases = {
      {kOffline, "offline", "连接身份服务失败，可重试；本地资料库仍可使用", true, true},
      {kInvalid, "error", "账户服务返回了无效响应，请稍后重试", true, true},
      {IdentityReply{400, Json{{"error", "invalid_grant"}}}, "revoked", "登录已过期或已被撤销，请重新登录", false,
       false},
      {IdentityReply{401, Json{{"error", "invalid_token"}}}, "revoked", "登录已过期或已被撤销，请重新登录", false,
       false},
      {IdentityReply{400, Json{{"error", "expired_token"}}}, "expired", "登录请求已过期，请重新登录", true, true},
      {IdentityReply{403, Json{{"error", "access_denied"}}}, "denied", "此次登录未获授权", true, true},
      {IdentityReply{500, Json()}, "error", "账户服务暂未接受登录请求，请重试或联系 ToviDesign 支持", true, true},
  };
  for (const Case& c : cases) {
    Account account;
    account.signed_in_before();
    // A connected account whose re-verification meets this reply.
    {
      std::lock_guard lock(account.task->mutex);
      account.task->state.state = "connected";
      account.task->state.account = Json{{"sub", "u0"}};
      account.task->state.access_token = "old";
    }
    {
      std::lock_guard lock(account.mutex);
      // Written to the table directly, because a row holds either a reply or a failure and the two
      // helpers take one kind each.
      account.replies.insert_or_assign("/oidc/token", c.reply);
    }
    account.call(AuthMethod::kRefresh);
    const Json done = account.wait_idle();
    EXPECT_EQ(done["state"], c.state) << c.state;
    EXPECT_EQ(done["message"], c.message) << c.state;
    EXPECT_EQ(!done["account"].is_null(), c.account_kept) << c.state;
    EXPECT_EQ(done["signedIn"], c.account_kept) << c.state;
    EXPECT_EQ(account.stored().has_value(), c.credential_kept) << c.state;
    // After a revocation the row must still exist and say false; a missing row would not compare
    // equal.
    EXPECT_EQ(account.session_row(), c.credential_kept) << c.state;
    EXPECT_EQ(done["canRestoreSession"], c.credential_kept) << c.state;
  }
}

// The failed delete decides the final state, so it reads storage_error and not revoked. The
// account is dropped all the same, since its authorization is gone.
TEST(AccountRestore, RevokedSessionWhoseCleanUpFails) {
  Account account;
  account.signed_in_before();
  account.reply("/oidc/token", 400, Json{{"error", "invalid_grant"}});
  account.refuse_remove = true;
  account.call(AuthMethod::kRefresh);
  const Json done = account.wait_idle();
  EXPECT_EQ(done["state"], "storage_error");
  EXPECT_EQ(done["message"], "授权已失效，系统凭据清理失败，请重试退出账户");
  EXPECT_EQ(done["account"], nullptr);
}

// A refresh with nothing stored is accepted and ends quietly. It writes a session row that says
// false and sends no token request.
TEST(AccountRestore, NoStoredSessionSignsOut) {
  Account account;
  account.call(AuthMethod::kRefresh);
  const Json done = account.wait_idle();
  EXPECT_EQ(done["state"], "signed_out");
  EXPECT_EQ(done["message"], "尚未登录");
  EXPECT_EQ(done["canRestoreSession"], false);
  EXPECT_EQ(account.session_row(), false);
  EXPECT_TRUE(account.sent("/oidc/token").empty());
}

// The refresh uses the old token, and its reply is stored under the current target. Comparing the
// whole store shows that the old entry has been removed as well.
TEST(AccountRestore, CredentialOfAnOlderConfigurationIsAdopted) {
  Account account;
  account.legacy_credential("rt-legacy");
  account.call(AuthMethod::kRefresh);
  EXPECT_EQ(account.wait_idle()["state"], "connected");
  EXPECT_EQ(account.store.entries, (std::map<std::string, std::string>{{account.target(), "rt-1"}}));
  const auto refreshes = account.sent("/oidc/token");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(*refreshes[0].form,
            (FormPairs{{"client_id", "app"}, {"grant_type", "refresh_token"}, {"refresh_token", "rt-legacy"}}));
  EXPECT_EQ(account.session_row(), true);
}

TEST(AccountStorage, StoreFailuresEndInStorageError) {
  struct Case {
    std::string name;
    AuthMethod method;
    // Zero refuses the very first write; none sets no limit on writes.
    std::optional<size_t> writes_before_failure;
    bool all_fail;
  };
  const std::vector<Case> cases = {
      {"sign-in write refused", AuthMethod::kStart, 0, false},
      {"restore read refused", AuthMethod::kRefresh, std::nullopt, true},
  };
  for (const Case& c : cases) {
    Account account;
    if (c.method == AuthMethod::kRefresh) account.signed_in_before();
    account.store.writes_before_failure = c.writes_before_failure;
    // Set after the earlier sign-in has been prepared, so the token is there and the failure comes
    // from reading it.
    if (c.all_fail) account.store.fail = "no secret service";
    account.call(c.method);
    const Json done = account.wait_idle();
    EXPECT_EQ(done["state"], "storage_error") << c.name;
    EXPECT_EQ(done["message"], "无法访问系统安全凭据存储，登录信息未保存；请检查系统权限后重试") << c.name;
    EXPECT_EQ(done["account"], nullptr) << c.name;
    // The refresh token is stored before the profile is requested, so a store that fails ends the
    // work before that request.
    EXPECT_TRUE(account.sent("/oidc/me").empty()) << c.name;
  }
}

// The new token is written before the session row. When the row fails, the token is not taken
// back, and a later restore can still use it.
TEST(AccountStorage, SessionRowThatCannotBeSavedKeepsTheCredential) {
  Account account;
  account.signed_in_before();
  // The hold keeps the worker at the token request, so the table disappears before the session row
  // is due.
  account.hold("/oidc/token", true);
  account.call(AuthMethod::kRefresh);
  // The library's table goes away while the refresh runs.
  {
    AppState state = test::open_test_library(account.library);
    ASSERT_TRUE(exec_batch(state.db, "DROP TABLE local_auth_state;"));
  }
  account.hold("/oidc/token", false);
  const Json done = account.wait_idle();
  EXPECT_EQ(done["state"], "storage_error");
  EXPECT_EQ(done["message"], "本机账户恢复状态未能保存；凭据仍在系统安全存储，可重试恢复登录");
  EXPECT_EQ(account.stored(), "rt-1");
}

TEST(AccountCancel, CancelWhilePendingAndTheWorkerStaysSilent) {
  Account account;
  account.browser = Browser::kNever;
  account.call(AuthMethod::kStart);
  // A cancel would already be accepted while starting. Waiting for pending makes sure that there
  // is an expiry entry for it to clear.
  account.wait_state("pending");
  {
    std::lock_guard lock(account.task->mutex);
    EXPECT_TRUE(account.task->state.pending.has_value());
  }
  // Cancel answers with the final state at once and does not wait for the worker to stop.
  const Json cancelled = account.call(AuthMethod::kCancel);
  EXPECT_EQ(cancelled["state"], "cancelled");
  EXPECT_EQ(cancelled["message"], "已取消请求");
  EXPECT_EQ(cancelled["busy"], false);
  EXPECT_EQ(cancelled["pending"], nullptr);
  // The old worker still holds the lock until it notices.
  EXPECT_EQ(account.refusal(AuthMethod::kCancel), "当前没有可取消的登录");
  const fs::path lock_path = account.library / ".auth-session.lock";
  for (int i = 0; i < 400; ++i) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    // A flock belongs to the open file and not to the process, so this new descriptor conflicts
    // with the worker's even though both are in one process. Getting the lock means that the
    // worker has let go.
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (free) break;
    std::this_thread::sleep_for(5ms);
  }
  // Asked again after the wait, to see that the abandoned worker did not write its own ending over
  // the cancelled state.
  EXPECT_EQ(account.call(AuthMethod::kStatus)["state"], "cancelled");
  EXPECT_TRUE(account.store.entries.empty());
}

// Being busy is not enough: a running refresh cannot be cancelled, and the refusal leaves it to
// finish normally.
TEST(AccountCancel, OnlyStartingOrPendingSignInsCanBeCancelled) {
  Account account;
  EXPECT_EQ(account.refusal(AuthMethod::kCancel), "当前没有可取消的登录");
  account.signed_in_before();
  account.hold("/oidc/token", true);
  account.call(AuthMethod::kRefresh);
  EXPECT_EQ(account.refusal(AuthMethod::kCancel), "当前没有可取消的登录");
  account.hold("/oidc/token", false);
  EXPECT_EQ(account.wait_idle()["state"], "connected");
}

TEST(AccountLock, SecondStartIsRefusedWhileTheLockIsHeld) {
  Account account;
  // Another descriptor, as another window's core would hold it.
  const fs::path lock_path = account.library / ".auth-session.lock";
  // The file is created if no worker has done so yet. Holding it through a separate descriptor
  // blocks the task just as another process would.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const Json before = account.call(AuthMethod::kStatus);
  EXPECT_EQ(account.refusal(AuthMethod::kStart), "另一窗口正在处理账户，请稍后重试");
  EXPECT_EQ(account.refusal(AuthMethod::kRefresh), "另一窗口正在处理账户，请稍后重试");
  // The same status as before shows that the refused calls did not leave the task busy or in a new
  // state.
  EXPECT_EQ(account.call(AuthMethod::kStatus), before);
  ::close(fd);

  // Our own running worker holds it the same way.
  account.browser = Browser::kNever;
  account.call(AuthMethod::kStart);
  EXPECT_EQ(account.refusal(AuthMethod::kRefresh), "另一窗口正在处理账户，请稍后重试");
  account.call(AuthMethod::kCancel);
}

TEST(AccountSignOut, EndingsOfASignOut) {
  struct Case {
    std::string name;
    bool stored;
    bool revocation_fails;
    bool delete_fails;
    std::string state;
    std::string message;
    // The number of revocation requests sent. It is zero when the delete fails, because the local
    // entry is removed first and the revocation follows only after that.
    size_t revocations;
  };
  const std::vector<Case> cases = {
      {"revoked", true, false, false, "signed_out", "已退出账户", 1},
      {"service down", true, true, false, "signed_out", "已从本机退出；远程授权撤销未确认", 1},
      {"nothing stored", false, false, false, "signed_out", "已退出账户", 0},
      {"delete refused", true, false, true, "storage_error", "系统安全凭据清理失败，请重试退出账户", 0},
  };
  for (const Case& c : cases) {
    Account account;
    if (c.stored) account.signed_in_before("rt-9");
    // An unreachable service does not keep the user signed in. The local sign-out completes, and
    // the message says that the remote revocation is unconfirmed.
    if (c.revocation_fails) account.fail("/oidc/token/revocation", kOffline);
    account.refuse_remove = c.delete_fails;
    const Json now = account.call(AuthMethod::kLogout);
    // The account is gone from the first answer already, while the worker may still be cleaning
    // up.
    EXPECT_EQ(now["account"], nullptr) << c.name;
    const Json done = account.wait_idle();
    EXPECT_EQ(done["state"], c.state) << c.name;
    EXPECT_EQ(done["message"], c.message) << c.name;
    const auto revocations = account.sent("/oidc/token/revocation");
    ASSERT_EQ(revocations.size(), c.revocations) << c.name;
    // Rows without a request have no first element to look at.
    if (c.revocations) {
      EXPECT_EQ(*revocations[0].form, (FormPairs{{"client_id", "app"}, {"token", "rt-9"}}));
    }
    if (c.state == "signed_out") {
      EXPECT_FALSE(account.stored()) << c.name;
      EXPECT_EQ(account.session_row(), false) << c.name;
    }
  }
}

// Signing out also clears the entry found through the old configuration file, so a later refresh
// cannot adopt it. No revocation is sent for that token.
TEST(AccountSignOut, EntryOfAnOlderConfigurationGoesToo) {
  Account account;
  account.legacy_credential("rt-legacy");
  account.call(AuthMethod::kLogout);
  const Json done = account.wait_idle();
  EXPECT_EQ(done["message"], "已退出账户");
  EXPECT_TRUE(account.store.entries.empty());
  EXPECT_TRUE(account.sent("/oidc/token/revocation").empty());
}

TEST(AccountSignOut, DuringPendingAndDuringARefresh) {
  {
    Account account;
    account.browser = Browser::kNever;
    account.call(AuthMethod::kStart);
    account.wait_state("pending");
    // A sign-out does not wait for a pending sign-in to end; it takes over the task at once.
    EXPECT_EQ(account.call(AuthMethod::kLogout)["state"], "signing_out");
    const Json done = account.wait_idle();
    EXPECT_EQ(done["state"], "signed_out");
    EXPECT_TRUE(account.store.entries.empty());
  }
  {
    // A refresh request in flight is stopped; the restore writes nothing.
    Account account;
    account.signed_in_before();
    // The hold is not lifted in this block, so the refresh can end only by being cancelled. The
    // revocation has a path of its own and is not held.
    account.hold("/oidc/token", true);
    account.call(AuthMethod::kRefresh);
    account.call(AuthMethod::kLogout);
    const Json done = account.wait_idle();
    EXPECT_EQ(done["state"], "signed_out");
    EXPECT_TRUE(account.store.entries.empty());
    EXPECT_TRUE(account.sent("/oidc/me").empty());
  }
}

TEST(AccountStatus, AutomaticRestoreOnceAndReverificationNearTheEnd) {
  Account account;
  account.signed_in_before();
  // The task was made when no session row existed, which used up the one automatic restore.
  // Clearing the flag lets the next status call start it.
  account.task->state.restore_attempted = false;
  account.hold("/oidc/token", true);
  const Json first = account.call(AuthMethod::kStatus);
  EXPECT_EQ(first["state"], "refreshing");
  EXPECT_EQ(first["busy"], true);
  account.hold("/oidc/token", false);
  EXPECT_EQ(account.wait_idle()["state"], "connected");
  EXPECT_EQ(account.sent("/oidc/token").size(), 1u);

  // 61 s of verification left: nothing starts; 59 s: a re-verification.
  struct Case {
    uint64_t left;
    // Counts from the start of the test, so 1 means that no refresh was added and 2 means one
    // more.
    size_t refreshes;
  };
  for (const Case c : {Case{61, 1}, Case{59, 2}}) {
    {
      std::lock_guard lock(account.task->mutex);
      // Moves the end of the verification close to now instead of waiting for an hour to pass.
      account.task->state.verified_until = unix_now_secs() + c.left;
    }
    account.call(AuthMethod::kStatus);
    account.wait_idle();
    EXPECT_EQ(account.sent("/oidc/token").size(), c.refreshes) << c.left;
  }
}

TEST(AccountMethods, SignOutInProgressRefusesStarts) {
  Account account;
  account.signed_in_before();
  // Keeps the sign-out worker busy, so both starts arrive while it runs. They are refused with the
  // message for a busy task, not with the one for another window.
  account.hold("/oidc/token/revocation", true);
  account.call(AuthMethod::kLogout);
  EXPECT_EQ(account.refusal(AuthMethod::kStart), "账户请求正在处理中");
  EXPECT_EQ(account.refusal(AuthMethod::kRefresh), "账户请求正在处理中");
  account.hold("/oidc/token/revocation", false);
  EXPECT_EQ(account.wait_idle()["state"], "signed_out");
  // The refused starts left the lock file free.
  account.browser = Browser::kCallback;
  account.call(AuthMethod::kStart);
  EXPECT_EQ(account.wait_idle()["state"], "connected");
}

// Configure accepts just the values already in force and changes nothing. A different client, an
// invalid port, null and plain text get the same refusal, and the configuration reads the same
// afterwards.
TEST(AccountMethods, ConfigurationIsNeverChanged) {
  Account account;
  const Json current = auth_config_to_json(kConfig);
  Json other = current;
  other["clientId"] = "other";
  Json bad_port = current;
  bad_port["redirectUri"] = "http://127.0.0.1:0/auth/callback";
  const Json accepted = account.call(AuthMethod::kConfigure, {current});
  EXPECT_EQ(accepted["message"], "账户服务已由应用提供，可直接登录");
  EXPECT_EQ(accepted["config"], current);
  for (const Json& value : {other, bad_port, Json(), Json("text")}) {
    EXPECT_EQ(account.refusal(AuthMethod::kConfigure, {value}),
              "账户服务由 ToviDesign 统一提供，无需手动配置，请直接登录")
        << value;
  }
  EXPECT_EQ(account.call(AuthMethod::kStatus)["config"], current);
}

TEST(AccountMethods, AccountCenterOpensForASignedInAccount) {
  Account account;
  EXPECT_EQ(account.refusal(AuthMethod::kOpenAccountCenter), "请先登录账户");
  account.call(AuthMethod::kStart);
  EXPECT_EQ(account.wait_idle()["state"], "connected");
  account.call(AuthMethod::kOpenAccountCenter);
  // The list also holds the authorization address from the sign-in, so the last entry is the one
  // to check. The page address is the endpoint with a fixed path added.
  EXPECT_EQ(account.opened.back(), "https://id.example.com/account/security");
  // This method reports a browser that does not open as a refusal of the call, whereas a sign-in
  // reports it later through its state.
  account.browser = Browser::kRefuse;
  EXPECT_EQ(account.refusal(AuthMethod::kOpenAccountCenter), "无法打开系统浏览器");
}

}  // namespace
}  // namespace tovi::auth_flow_test
