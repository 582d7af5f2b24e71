// Requests to the identity service: the arguments and configuration a
// stand-in curl receives, the reading of curl's output, and real requests
// through Debian's curl to an HTTPS service on 127.0.0.2 whose certificate
// is made at test time and trusted through CURL_CA_BUNDLE.
#include "core/accounts/auth_requests.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/core/accounts/identity_stand_in.h"
#include "tests/support/recording_curl.h"
#include "tests/support/stand_in_server.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::RecordingCurl;
using test::ScopedEnv;
using test::StandInServer;
using test::TempDir;

// Outcomes that carry no service code. The tests compare them whole, so an outcome with the right
// failure but a filled second member does not match.
const AccountOutcome kOffline{AccountFailure::kOffline, {}};
const AccountOutcome kInvalid{AccountFailure::kInvalidResponse, {}};
const AccountOutcome kCancelled{AccountFailure::kCancelled, {}};

TEST(AuthHttpRequest, FixedHttpsOnlyArgumentsAndTheRequestOnStandardInput) {
  RecordingCurl curl("{}\n200");
  // The URL and the token each hold a quote and a backslash because both end up inside
  // double-quoted config values, where each must gain a backslash. The form value takes another
  // path: percent-encoding turns r"t\1 into r%22t%5C1, which leaves nothing to escape.
  const IdentityRequest request{
      "https://id.example.com/oidc/token?x=\"q\\",
      FormPairs{{"grant_type", "refresh_token"}, {"scope", "openid offline_access"}, {"refresh_token", "r\"t\\1"}},
      "secret\"token\\"};
  auto reply = auth_http_request(request, {});
  ASSERT_TRUE(std::holds_alternative<IdentityReply>(reply));
  EXPECT_EQ(std::get<IdentityReply>(reply).status, 200);
  EXPECT_EQ(std::get<IdentityReply>(reply).body, Json::object());
  const std::string args = test::read_file(curl.bin / "args");
  // curl honours -q only as the first argument, where it keeps a user's own curlrc from changing
  // the request. "--config -" makes curl read everything else from standard input, so the argument
  // list is the same for every request.
  EXPECT_EQ(args, "-q\n--config\n-\n");
  // Compared byte for byte, order included. "=https" permits that protocol alone, globoff keeps
  // brackets and braces in a URL literal, and write-out puts the status on a line of its own after
  // the body, which the reply parser depends on.
  const std::string options =
      "silent\nshow-error\ngloboff\nproto = \"=https\"\nconnect-timeout = \"10\"\nmax-time = \"30\"\n"
      "max-filesize = \"1048576\"\nwrite-out = \"\\n%{http_code}\"\n";
  EXPECT_EQ(test::read_file(curl.bin / "config"),
            "url = \"https://id.example.com/oidc/token?x=\\\"q\\\\\"\n"
            "header = \"Content-Type: application/x-www-form-urlencoded\"\n"
            "data = \"grant_type=refresh_token&scope=openid%20offline_access&refresh_token=r%22t%5C1\"\n"
            "header = \"Authorization: Bearer secret\\\"token\\\\\"\n" +
                options);
  // Other processes can read a command line through /proc, so the token may travel only on
  // standard input.
  EXPECT_EQ(args.find("secret"), std::string::npos);

  // A GET without a form carries no form lines.
  ASSERT_TRUE(std::holds_alternative<IdentityReply>(
      auth_http_request({"https://id.example.com/oidc/me", std::nullopt, "t"}, {})));
  EXPECT_EQ(test::read_file(curl.bin / "config"),
            "url = \"https://id.example.com/oidc/me\"\nheader = \"Authorization: Bearer t\"\n" + options);
}

TEST(AuthHttpRequest, NothingStartsForALineBreakInTheTokenOrAnEarlyCancel) {
  RecordingCurl curl("{}\n200");
  // A line break would end the header line inside curl's config, so such a token is refused as
  // invalid before any process is started.
  for (const char* token : {"a\nb", "a\rb"}) {
    EXPECT_EQ(std::get<AccountOutcome>(auth_http_request({"https://id.example.com/oidc/me", std::nullopt, token}, {})),
              kInvalid);
  }
  EXPECT_EQ(std::get<AccountOutcome>(
                auth_http_request({"https://id.example.com/oidc/me", std::nullopt, std::nullopt}, [] { return true; })),
            kCancelled);
  // Covers all three requests at once: the recorder would have left this file behind if any of
  // them had run it.
  EXPECT_FALSE(fs::exists(curl.bin / "args"));
}

TEST(AuthHttpRequest, ReadsTheStatusAfterTheLastLineFeed) {
  RecordingCurl curl("{}\n200");
  struct Case {
    std::string output;
    int exit_code;
    std::variant<IdentityReply, AccountOutcome> expected;
  };
  // The text after the last line feed is the status, the rest is the JSON body, and a blank body
  // reads as null. In the fourth case the \n inside the string is a JSON escape, not a line feed,
  // so the split still falls before 400. 65536 is one more than 16 bits hold. The long string is
  // 1048576 characters plus 8 of JSON around it, which exceeds the size limit. The last two show
  // that a failing exit code outweighs output that would parse: 7 is a refused connection, 28 a
  // timeout.
  const std::vector<Case> cases = {
      {"{\"a\":1}\n201", 0, IdentityReply{201, Json{{"a", 1}}}},
      {"  \n \n204", 0, IdentityReply{204, Json(nullptr)}},
      {"\n000", 0, IdentityReply{0, Json(nullptr)}},
      {"[\"x\\ny\"]\n\n400", 0, IdentityReply{400, Json::array({"x\ny"})}},
      {"{}", 0, kInvalid},
      {"{}\n", 0, kInvalid},
      {"{}\n2x0", 0, kInvalid},
      {"{}\n65536", 0, kInvalid},
      {"{}\n-1", 0, kInvalid},
      {"<html></html>\n500", 0, kInvalid},
      {"{}{}\n200", 0, kInvalid},
      {"\"\xff\"\n200", 0, kInvalid},
      {std::string(129, '[') + std::string(129, ']') + "\n200", 0, kInvalid},
      {"{\"a\":\"" + std::string(1048576, 'x') + "\"}\n200", 0, kInvalid},
      {"{}\n200", 7, kOffline},
      {"{}\n200", 28, kOffline},
  };
  for (const Case& c : cases) {
    curl.answer(c.output, c.exit_code);
    const auto reply = auth_http_request({"https://id.example.com/oidc/token", FormPairs{}, std::nullopt}, {});
    // The label is cut to 40 characters because one case is over a megabyte long.
    EXPECT_EQ(reply, c.expected) << c.output.substr(0, 40);
  }
}

TEST(FormEncoding, PairsInOrderWithSpacesAsPercentTwenty) {
  const FormPairs pairs = {
      {"scope", "openid profile email"}, {"redirect_uri", "http://127.0.0.1:1/auth/callback"}, {"k~-._", "中"}};
  // Letters, digits and -._~ stay as they are, in keys too. Everything else is encoded byte by
  // byte, so 中 becomes its three UTF-8 bytes E4 B8 AD.
  EXPECT_EQ(form_urlencode_pairs(pairs),
            (std::vector<std::string>{"scope=openid%20profile%20email",
                                      "redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Fauth%2Fcallback", "k~-._=%E4%B8%AD"}));
  EXPECT_EQ(form_urlencode({{"a", "1"}, {"b", "x y"}}), "a=1&b=x%20y");
  EXPECT_EQ(form_urlencode({}), "");
}

// The curl processes that are our own children right now.
int curl_children() {
  int count = 0;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = ::readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    // Skips entries of /proc that are not processes, and processes that ended since the directory
    // was read.
    if (!std::getline(stat, line)) continue;
    // The line reads "pid (name) state parent ...", and a name may itself contain spaces or
    // parentheses. Taking the first "(" and the last ")" handles this: "42 (a) b) S 7" gives the
    // name "a) b" and the parent 7.
    const size_t close = line.rfind(')');
    const size_t open = line.find('(');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    // A child that has exited but was not waited for still has its entry here, so a count of zero
    // also means that curl was reaped.
    if (name == "curl" && parent == ::getpid()) ++count;
  }
  ::closedir(proc);
  return count;
}

// A real HTTPS identity service for the whole suite of cases below.
struct IdentityService {
  // Must stay the first member: the initialisers below read its certificate, directory, server and
  // origin, and members are built in declaration order and destroyed in reverse.
  test::IdentityStandIn stand_in{Json{{"/none", Json::object()}}};
  ScopedEnv bundle{"CURL_CA_BUNDLE", stand_in.cert.c_str()};
  ScopedEnv resources{"TOVI_RESOURCES", stand_in.dir.path().c_str()};
  // Not owned; it is valid only as long as stand_in is.
  StandInServer* server = stand_in.server.get();
  std::shared_ptr<AccountTask> task = make_account_task(stand_in.dir.path(), auth_http_request, {});
  AccountConfig config = validate_auth_config(stand_in.origin(), "app").value();

  void route(const std::string& path, const Json& reply) { stand_in.serve(Json{{path, reply}}); }
  // Takes the task's mutex, so a caller must not already hold it. The value is a snapshot: a
  // request given it counts as cancelled once the task's generation has moved on.
  uint64_t generation() {
    std::lock_guard lock(task->mutex);
    return task->state.generation;
  }
};

TEST(IdentityRequest, RepliesOfARealServiceBecomeValuesOrServiceCodes) {
  IdentityService service;
  struct Case {
    std::string name;
    Json route;
    std::variant<Json, AccountOutcome> expected;
  };
  // An "error" member wins even over status 200. Its text is passed on up to 80 characters; a
  // longer one, one with a hyphen or a non-string becomes authorization_error. An empty 500 gets
  // that code too, since a blank body reads as null, while HTML is not JSON and so is an invalid
  // reply. The redirect is not followed but reported as an error.
  const std::vector<Case> cases = {
      {"tokens", Json{{"status", 200}, {"json", {{"access_token", "at"}, {"expires_in", 3600}}}},
       Json{{"access_token", "at"}, {"expires_in", 3600}}},
      {"empty 200", Json{{"status", 200}, {"body", ""}}, Json(nullptr)},
      {"invalid_grant", Json{{"status", 400}, {"json", {{"error", "invalid_grant"}}}},
       AccountOutcome::service_error("invalid_grant")},
      {"error in a 200", Json{{"status", 200}, {"json", {{"error", "slow_down"}, {"access_token", "at"}}}},
       AccountOutcome::service_error("slow_down")},
      {"HTML 500", Json{{"status", 500}, {"body", "<html><body>down</body></html>"}}, kInvalid},
      {"empty 500", Json{{"status", 500}, {"body", ""}}, AccountOutcome::service_error("authorization_error")},
      {"81 characters", Json{{"status", 400}, {"json", {{"error", std::string(81, 'e')}}}},
       AccountOutcome::service_error("authorization_error")},
      {"80 characters", Json{{"status", 400}, {"json", {{"error", std::string(80, 'e')}}}},
       AccountOutcome::service_error(std::string(80, 'e'))},
      {"hyphen", Json{{"status", 400}, {"json", {{"error", "invalid-grant"}}}},
       AccountOutcome::service_error("authorization_error")},
      {"error not text", Json{{"status", 401}, {"json", {{"error", 5}}}},
       AccountOutcome::service_error("authorization_error")},
      {"redirect", Json{{"status", 302}, {"headers", {{"Location", "/oidc/me"}}}, {"body", ""}},
       AccountOutcome::service_error("authorization_error")},
  };
  for (const Case& c : cases) {
    service.route("/oidc/token", c.route);
    auto result = identity_request(*service.task, service.generation(), service.config, "/oidc/token",
                                   FormPairs{{"grant_type", "authorization_code"}}, std::nullopt);
    EXPECT_EQ(result, c.expected) << c.name;
  }
}

TEST(IdentityRequest, QuotesAndBackslashesArriveUnchanged) {
  IdentityService service;
  // Complements the recorded config: here the real curl undoes the quoting, and the service echoes
  // what reached it.
  const std::string url = service.server->origin() + "/echo?v=a\"b\\c";
  auto reply = auth_http_request({url, FormPairs{{"code", "x\"y\\z w"}}, "tok\"en\\"}, {});
  ASSERT_TRUE(std::holds_alternative<IdentityReply>(reply));
  const Json& echo = std::get<IdentityReply>(reply).body;
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["url"], "/echo?v=a\"b\\c");
  EXPECT_EQ(echo["body"], "code=x%22y%5Cz%20w");
  const Json& headers = echo["headers"];
  bool bearer = false;
  bool form = false;
  // The echo lists headers flat, as name, value, name, value, hence the step of two.
  for (size_t i = 0; i + 1 < headers.size(); i += 2) {
    if (headers[i] == "Authorization") bearer = headers[i + 1] == "Bearer tok\"en\\";
    if (headers[i] == "Content-Type") form = headers[i + 1] == "application/x-www-form-urlencoded";
  }
  EXPECT_TRUE(bearer);
  EXPECT_TRUE(form);
  EXPECT_EQ(service.server->requested_paths(), std::vector<std::string>{"/echo?v=a\"b\\c"});
}

TEST(IdentityRequest, CancelStopsAStalledReplyAndLeavesNoCurl) {
  IdentityService service;
  service.route("/oidc/token", Json{{"stall", true}});
  // Read before the worker starts, so that the increment further down makes this number stale.
  const uint64_t generation = service.generation();
  // Atomic because it is read while the worker runs. The result and the time points are plain
  // variables, which is fine only because the worker's are read after join.
  std::atomic<bool> finished = false;
  std::chrono::steady_clock::time_point cancelled_at;
  std::chrono::steady_clock::time_point returned_at;
  std::variant<Json, AccountOutcome> result;
  std::thread worker([&] {
    result =
        identity_request(*service.task, generation, service.config, "/oidc/token", FormPairs{{"a", "b"}}, std::nullopt);
    returned_at = std::chrono::steady_clock::now();
    finished = true;
  });
  // Wait until the request has reached the service, so the cancel meets a
  // running curl.
  for (int i = 0; i < 6000 && service.server->requested_paths().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(service.server->requested_paths().empty());
  EXPECT_FALSE(finished);
  {
    // The time is taken before the lock is released, so a worker that needs the lock to see the
    // new generation cannot return earlier than cancelled_at.
    std::lock_guard lock(service.task->mutex);
    ++service.task->state.generation;
    cancelled_at = std::chrono::steady_clock::now();
  }
  worker.join();
  EXPECT_EQ(std::get<AccountOutcome>(result), kCancelled);
  // Well below curl's own 30 s, even on a busy machine: the cancel, not a
  // limit, ended it.
  EXPECT_LT(returned_at - cancelled_at, std::chrono::seconds(15));
  EXPECT_EQ(curl_children(), 0);
}

TEST(IdentityRequest, ClosedPortIsOfflineAndPlainHttpIsNeverContacted) {
  IdentityService service;
  // Binding with port 0 lets the kernel choose a free port, which getsockname then reports. The
  // socket never listens and is closed before use, so a connection to that port is refused.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  const std::string closed = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/oidc/me";
  EXPECT_EQ(std::get<AccountOutcome>(auth_http_request({closed, std::nullopt, "t"}, {})), kOffline);

  StandInServer plain;
  EXPECT_EQ(std::get<AccountOutcome>(
                auth_http_request({plain.origin() + "/oidc/token", FormPairs{{"a", "b"}}, std::nullopt}, {})),
            kOffline);
  // The outcome alone would look the same after a failed exchange; the empty list shows that no
  // request reached the server.
  EXPECT_TRUE(plain.requested_paths().empty());
}

}  // namespace
}  // namespace tovi
