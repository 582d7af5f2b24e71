// The sign-in callback receiver over real loopback sockets: a table of
// requests refused or accepted, slow and endless heads, a foreign peer, a
// cancel, and the wait limit through a clock the test turns.
#include "core/accounts/auth_browser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/test_support.h"

namespace tovi {
namespace {

using namespace std::chrono_literals;

// Both replies are compared whole, so any change to a status line, header or body shows up as a
// failure. Content-Length counts the bytes of the body and has to change with its words: 87 here,
// 32 in the refusal.
constexpr const char* kAccepted =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 87\r\n"
    "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Security-Policy: default-src 'none'\r\n"
    "Connection: close\r\n\r\n"
    "ToviDesign received the sign-in response. Return to the app; you may close this window.";
constexpr const char* kRefused =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 32\r\n"
    "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Security-Policy: default-src 'none'\r\n"
    "Connection: close\r\n\r\n"
    "Invalid authentication callback.";

// Callbacks that should be accepted carry this state; those with st-0 play the answer to some
// other sign-in.
constexpr const char* kState = "st-1";
constexpr const char* kIssuer = "https://id.example.com/oidc";

// The wait on its own thread over a fresh listener, with a clock the test
// can move forward.
struct Receiver {
  int listener = -1;
  uint16_t port = 0;
  std::shared_ptr<AccountTask> task;
  // Written before the thread starts and not changed afterwards; cancel() changes the task's
  // number, not this one.
  uint64_t generation = 0;
  // Atomic because the test's thread stores it while the waiting thread reads it through the
  // clock.
  std::atomic<int64_t> skew_seconds = 0;
  // Written by the waiting thread without a lock, so it may be read only after the join in
  // finish().
  std::optional<AccountResult<std::string>> result;
  // Set after `result`, so that running() can look without joining.
  std::atomic<bool> done = false;
  std::thread thread;

  Receiver() {
    test::TempDir dir;
    task = make_account_task(dir.path(), {}, {});
    // Non-blocking, so an accept with no client waiting returns at once instead of holding the
    // thread where no cancel could reach it.
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 here, so the kernel picks a free one and receivers do not collide;
    // getsockname then reads back which it was. It must be known before host() is called for the
    // wait below.
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 8), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
    // The start is real time, while the clock adds the skew afresh at each call: storing 600 makes
    // ten minutes seem to have passed at the next reading, with no sleep. The lambda holds `this`,
    // so the Receiver has to outlive the thread.
    CallbackWait wait{listener, host(), kState, kIssuer, std::chrono::steady_clock::now(), [this] {
                        return std::chrono::steady_clock::now() + std::chrono::seconds(skew_seconds.load());
                      }};
    // `wait` is captured by value because the local one ends with the constructor, while the
    // thread goes on using it.
    thread = std::thread([this, wait] {
      result = wait_for_sign_in_callback(wait, *task, generation);
      done = true;
    });
  }
  // Cancels first, so that a test that leaves early does not sit in the join until the time limit.
  // The listener is closed only after the join; closed sooner, its number could be given to
  // another socket while the thread still used it.
  ~Receiver() {
    cancel();
    if (thread.joinable()) thread.join();
    ::close(listener);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  void cancel() {
    std::lock_guard lock(task->mutex);
    // A number other than the one the wait was started with is what cancels it. Calling this twice
    // stores the same value, so the destructor may repeat a test's own cancel.
    task->state.generation = generation + 1;
  }
  // Blocks until the wait has ended, and may be called once only: a second join on the same thread
  // throws. The destructor finds the thread no longer joinable and skips its own join.
  AccountResult<std::string> finish() {
    thread.join();
    return *result;
  }
  bool running() const { return !done; }
};

int connect_to(uint16_t port, const char* source = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (source) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // The receiver may refuse and close while bytes are still being sent; without MSG_NOSIGNAL the
    // resulting SIGPIPE would end the whole test program. A failed send is passed over, as the
    // tests judge by the reply.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

// Everything the receiver writes until it closes the connection.
std::string read_reply(int fd) {
  std::string reply;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // A reset ends the reading just as an orderly close does, leaving whatever arrived before it.
    // An empty reply therefore means the connection ended without an answer. The descriptor is
    // closed here, so callers must not use it again.
    if (got <= 0) break;
    reply.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return reply;
}

// The sending side stays open while the reply is read, so the receiver has to decide from the
// bytes it has, not from an end of stream.
std::string round_trip(uint16_t port, std::string_view request, const char* source = nullptr) {
  const int fd = connect_to(port, source);
  send_all(fd, request);
  return read_reply(fd);
}

// Each line in `extra` must bring its own \r\n; the last \r\n written here is the blank line that
// ends the head.
std::string get(const std::string& target, const std::string& host, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

TEST(CallbackReceiver, RequestsRefusedOrAccepted) {
  struct Case {
    std::string name;
    // The request, given the listener's host.
    std::function<std::string(const std::string& host)> request;
    // `{}` in the table makes the first alternative, an empty string, and that marks a request to
    // be refused. A non-empty string is the code the wait must return, and an outcome is the
    // failure it must return.
    std::variant<std::string, AccountOutcome> expected;  // a refused request: the code of the follow-up
  };
  const std::string ok = "/auth/callback?code=c1&state=st-1";
  // Both denial cases expect this same outcome, even the one that sends error=x: the word from the
  // request is not passed on.
  const AccountOutcome denied = AccountOutcome::service_error("access_denied");
  // In the escapes case the parameter name is escaped too: st%61te has to be read as state, and
  // a%2Fb+c%7e as "a/b c~". The Content-Length 5 case without a body must be refused on its head
  // alone, since the five bytes never come.
  const std::vector<Case> cases = {
      {"plain", [&](const std::string& h) { return get(ok, h); }, "c1"},
      {"with issuer",
       [](const std::string& h) {
         return get("/auth/callback?code=c2&state=st-1&iss=https%3A%2F%2Fid.example.com%2Foidc", h);
       },
       "c2"},
      {"escapes and plus", [](const std::string& h) { return get("/auth/callback?code=a%2Fb+c%7e&st%61te=st-1", h); },
       "a/b c~"},
      {"Content-Length 0", [&](const std::string& h) { return get(ok, h, "Content-Length:  0 \r\n"); }, "c1"},
      {"other headers", [&](const std::string& h) { return get(ok, h, "User-Agent: x\r\nACCEPT: */*\r\n"); }, "c1"},
      {"host name case", [&](const std::string& h) { return "GET " + ok + " HTTP/1.1\r\nhOsT:" + h + "  \r\n\r\n"; },
       "c1"},
      {"denial", [](const std::string& h) { return get("/auth/callback?error=access_denied&state=st-1", h); }, denied},
      {"denial of any kind",
       [](const std::string& h) { return get("/auth/callback?state=st-1&error=x&error_description=y", h); }, denied},
      {"an old state", [](const std::string& h) { return get("/auth/callback?code=c&state=st-0", h); }, {}},
      {"no state", [](const std::string& h) { return get("/auth/callback?code=c", h); }, {}},
      {"POST", [&](const std::string& h) { return "POST " + ok + " HTTP/1.1\r\nHost: " + h + "\r\n\r\n"; }, {}},
      {"HTTP/1.0", [&](const std::string& h) { return "GET " + ok + " HTTP/1.0\r\nHost: " + h + "\r\n\r\n"; }, {}},
      {"two spaces", [&](const std::string& h) { return "GET  " + ok + " HTTP/1.1\r\nHost: " + h + "\r\n\r\n"; }, {}},
      {"trailing slash", [](const std::string& h) { return get("/auth/callback/?code=c&state=st-1", h); }, {}},
      {"no query", [](const std::string& h) { return get("/auth/callback", h); }, {}},
      {"fragment", [](const std::string& h) { return get("/auth/callback?code=c&state=st-1#x", h); }, {}},
      {"Host localhost", [&](const std::string& h) { return get(ok, "localhost" + h.substr(h.find(':'))); }, {}},
      {"Host other port", [&](const std::string& h) { return get(ok, "127.0.0.1:1"); }, {}},
      {"two Hosts", [&](const std::string& h) { return get(ok, h, "Host: " + h + "\r\n"); }, {}},
      {"no Host", [&](const std::string&) { return "GET " + ok + " HTTP/1.1\r\n\r\n"; }, {}},
      {"header without colon", [&](const std::string& h) { return get(ok, h, "Broken\r\n"); }, {}},
      {"Content-Length 5 with a body",
       [&](const std::string& h) { return get(ok, h, "Content-Length: 5\r\n") + "hello"; },
       {}},
      {"Content-Length 5", [&](const std::string& h) { return get(ok, h, "Content-Length: 5\r\n"); }, {}},
      {"Transfer-Encoding", [&](const std::string& h) { return get(ok, h, "Transfer-Encoding: chunked\r\n"); }, {}},
      {"a second request", [&](const std::string& h) { return get(ok, h) + get(ok, h); }, {}},
      {"repeated state",
       [](const std::string& h) { return get("/auth/callback?code=c&state=st-1&state=st-1", h); },
       {}},
      {"empty code", [](const std::string& h) { return get("/auth/callback?code=&state=st-1", h); }, {}},
      {"long code",
       [](const std::string& h) { return get("/auth/callback?code=" + std::string(4097, 'c') + "&state=st-1", h); },
       {}},
      {"code and error", [](const std::string& h) { return get("/auth/callback?code=c&error=x&state=st-1", h); }, {}},
      {"neither code nor error", [](const std::string& h) { return get("/auth/callback?state=st-1", h); }, {}},
      {"wrong iss",
       [](const std::string& h) {
         // Decodes to an issuer that differs from kIssuer in its last letter only.
         return get("/auth/callback?code=c&state=st-1&iss=https%3A%2F%2Fid.example.com%2Foidd", h);
       },
       {}},
      {"piece without =", [](const std::string& h) { return get("/auth/callback?code=c&state=st-1&flag", h); }, {}},
      {"% and one digit", [](const std::string& h) { return get("/auth/callback?code=c%4&state=st-1", h); }, {}},
      {"% and non-hex", [](const std::string& h) { return get("/auth/callback?code=c%zz1&state=st-1", h); }, {}},
      {"escaped control character",
       [](const std::string& h) { return get("/auth/callback?code=c%0A&state=st-1", h); },
       {}},
      {"escaped C1 control", [](const std::string& h) { return get("/auth/callback?code=c%C2%85&state=st-1", h); }, {}},
      {"escaped broken UTF-8", [](const std::string& h) { return get("/auth/callback?code=c%FF&state=st-1", h); }, {}},
      {"head not UTF-8", [&](const std::string& h) { return get(ok, h, "X: \xff\r\n"); }, {}},
  };
  for (const Case& c : cases) {
    // A fresh receiver for each case, because an accepted callback ends the wait. The request is
    // built only now, as its Host needs this receiver's port.
    Receiver receiver;
    const std::string reply = round_trip(receiver.port, c.request(receiver.host()));
    const bool refused = std::holds_alternative<std::string>(c.expected) && std::get<std::string>(c.expected).empty();
    if (refused) {
      EXPECT_EQ(reply, kRefused) << c.name;
      // The wait goes on, and a correct callback still ends it.
      EXPECT_EQ(round_trip(receiver.port, get(ok, receiver.host())), kAccepted) << c.name;
      EXPECT_EQ(std::get<std::string>(receiver.finish()), "c1") << c.name;
      continue;
    }
    // A denial is a proper answer as well: the browser gets the same page as for a code, and only
    // the result differs.
    EXPECT_EQ(reply, kAccepted) << c.name;
    EXPECT_EQ(receiver.finish(), (AccountResult<std::string>(c.expected))) << c.name;
  }
}

TEST(CallbackReceiver, SlowEndlessAndForeignClientsAreRefused) {
  // One receiver serves every client in this test, which also shows that no refusal disturbs the
  // next request.
  Receiver receiver;
  const std::string ok = get("/auth/callback?code=c1&state=st-1", receiver.host());

  // The head spread over more than a second.
  int fd = connect_to(receiver.port);
  send_all(fd, ok.substr(0, 10));
  std::this_thread::sleep_for(1200ms);
  send_all(fd, ok.substr(10));
  EXPECT_EQ(read_reply(fd), kRefused);

  // 8,192 bytes and still no blank line.
  fd = connect_to(receiver.port);
  // The filler alone is 8,192 bytes, so the request line in front of it carries the head past that
  // size. It goes out at once, so slowness is not what gets it refused.
  send_all(fd, "GET /auth/callback?code=c1&state=st-1 HTTP/1.1\r\nX: " + std::string(8192, 'x'));
  EXPECT_EQ(read_reply(fd), kRefused);

  // A connection that ends before its head does.
  fd = connect_to(receiver.port);
  // Only the sending direction is shut down below, so the refusal can still be read.
  send_all(fd, ok.substr(0, 20));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_reply(fd), kRefused);

  // Another address of the loopback network is not 127.0.0.1.
  EXPECT_EQ(round_trip(receiver.port, ok, "127.0.0.2"), kRefused);

  EXPECT_TRUE(receiver.running());
  EXPECT_EQ(round_trip(receiver.port, ok), kAccepted);
  EXPECT_EQ(std::get<std::string>(receiver.finish()), "c1");
}

TEST(CallbackReceiver, SlowClientsDoNotHoldUpTheBrowser) {
  Receiver receiver;
  // Local clients that begin a head and say no more (fewer than the
  // listener's backlog, which the test's listener keeps short).
  std::vector<int> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(connect_to(receiver.port));
    // The head lacks its blank line, so the receiver cannot yet judge it.
    send_all(slow.back(), "GET /auth/callback?code=c1&state=st-1 HTTP/1.1\r\n");
  }
  // Another callback is answered while none of them has been let go.
  EXPECT_EQ(round_trip(receiver.port, get("/auth/callback?code=c2&state=st-0", receiver.host())), kRefused);
  // The callback above carried st-0, so its refusal left the wait running and the slow sockets can
  // be looked at before an accepted callback ends it.
  int still_open = 0;
  for (int fd : slow) {
    pollfd ended{fd, POLLIN, 0};
    // With a timeout of 0 poll only looks. A refused client has a reply or an end of stream to
    // read, so a result of 0 means that its connection is still held open. One such client is
    // enough, as a slow machine may have refused some by now.
    if (::poll(&ended, 1, 0) == 0) ++still_open;
  }
  EXPECT_GT(still_open, 0) << "the callback waited until every slow client was refused";
  EXPECT_EQ(round_trip(receiver.port, get("/auth/callback?code=c2&state=st-1", receiver.host())), kAccepted);
  EXPECT_EQ(std::get<std::string>(receiver.finish()), "c2");
  for (int fd : slow) ::close(fd);
}

TEST(CallbackReceiver, CancelEndsTheWaitWithinAPoll) {
  Receiver receiver;
  // Gives the thread time to be inside its wait, so that the cancel meets a running wait and not
  // one about to start.
  std::this_thread::sleep_for(120ms);
  const auto cancelled_at = std::chrono::steady_clock::now();
  receiver.cancel();
  const auto result = receiver.finish();
  // Long before the receiver's own 600 s: the cancel, not a time limit,
  // ended it (a busy machine may take seconds over the one 50 ms poll).
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 120s);
  // std::get throws if the wait returned a code instead, which fails the test too.
  EXPECT_EQ(std::get<AccountOutcome>(result), (AccountOutcome{AccountFailure::kCancelled, {}}));
}

TEST(CallbackReceiver, CancelDuringARequestClosesItWithoutAReply) {
  Receiver receiver;
  const int fd = connect_to(receiver.port);
  send_all(fd, "GET /auth/callback?code=c1&state=st-1 HTTP/1.1\r\n");
  // Time for the receiver to accept the connection and read the unfinished head, so that the
  // cancel falls in the middle of a request.
  std::this_thread::sleep_for(200ms);
  receiver.cancel();
  // Not even the refusal is sent.
  EXPECT_EQ(read_reply(fd), "");
  EXPECT_EQ(std::get<AccountOutcome>(receiver.finish()), (AccountOutcome{AccountFailure::kCancelled, {}}));
}

TEST(CallbackReceiver, ExpiresAfterSixHundredSeconds) {
  {
    Receiver receiver;
    // Real time adds to the skew, so about one second is left for the round trip and the check
    // that the wait still runs.
    receiver.skew_seconds = 599;
    EXPECT_EQ(round_trip(receiver.port, get("/auth/callback?code=c&state=st-0", receiver.host())), kRefused);
    EXPECT_TRUE(receiver.running());
    // No client connects after this, so the wait has to notice the passed limit by itself.
    receiver.skew_seconds = 600;
    EXPECT_EQ(receiver.finish(), (AccountResult<std::string>(AccountOutcome::service_error("expired_token"))));
  }
  {
    // A request that arrives as the time runs out is refused, even a correct one.
    Receiver receiver;
    const int fd = connect_to(receiver.port);
    send_all(fd, "GET /auth/callback?code=c1&state=st-1 HTTP/1.1\r\n");
    std::this_thread::sleep_for(200ms);
    // Moved before the rest of the head is sent; the other way round, the receiver could accept
    // the finished callback while time was left.
    receiver.skew_seconds = 600;
    send_all(fd, "Host: " + receiver.host() + "\r\n\r\n");
    EXPECT_EQ(read_reply(fd), kRefused);
    EXPECT_EQ(receiver.finish(), (AccountResult<std::string>(AccountOutcome::service_error("expired_token"))));
  }
}

TEST(CallbackReceiver, ListenerFailureEndsTheWait) {
  Receiver receiver;
  // A listener that stops listening fails its accept with EINVAL.
  ::shutdown(receiver.listener, SHUT_RDWR);
  // Read before the destructor runs its own cancel, so the outcome comes from the failed listener.
  EXPECT_EQ(std::get<AccountOutcome>(receiver.finish()), (AccountOutcome{AccountFailure::kCallbackUnavailable, {}}));
}

// nullopt is a refusal, while an empty component decodes to an empty string. %C2%9F and %C2%A0
// stand on either side of a border: U+009F is the last C1 control and refused, U+00A0 is a space
// and kept. A control character is refused when it stands unescaped too, as \x01 shows.
TEST(QueryComponent, DecodesOrRefuses) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", ""},
      {"a+b", "a b"},
      {"%41%6a%6A", "Ajj"},
      {"%E4%B8%AD", "中"},
      {"中", "中"},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"%4g", std::nullopt},
      {"%09", std::nullopt},
      {"%7F", std::nullopt},
      {"%C2%9F", std::nullopt},
      {"%C2%A0", "\u00a0"},
      {"%FF", std::nullopt},
      {"\x01", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(decode_callback_query_component(text), expected) << text;
  EXPECT_TRUE(has_fragment("a#b"));
  EXPECT_FALSE(has_fragment("ab"));
}

}  // namespace
}  // namespace tovi
