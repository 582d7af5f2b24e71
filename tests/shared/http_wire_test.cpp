// The HTTP wire shared by the loopback servers: head parsing and body
// framing against tables, and the head door over real sockets on
// 127.0.0.1 (a crowd pushes out the longest waiting, a refused request
// line is answered at once, a head may come with bytes after it).
#include "shared/http_wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tovi {
namespace {

// Tests the wire from the inside out: splitting a head into words and headers, deciding the body
// length from those headers, sorting accept errors, and then a listening door that collects heads
// from real connections. The door has no thread of its own: it moves on only while a test calls
// next_http_arrival(), so clients can connect and send first and the test decides when they are
// noticed. The fixture opens a fresh listener for each test, which then sets the door's limits
// before the first call.
TEST(HttpWire, HeadsParseIntoWordsAndLowerCaseNames) {
  // Holds the tolerated irregularities: a doubled space between words, capitals in a name, blanks
  // around a value, a line without a colon, which is dropped, and a header with an empty value,
  // which is kept.
  auto head = parse_http_head("GET  /a?b=1 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nRANGE:  bytes=0-9 \r\nbroken\r\nX:\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "GET");
  EXPECT_EQ(head->target, "/a?b=1");
  EXPECT_EQ(head->version, "HTTP/1.1");
  EXPECT_EQ(head->headers, (HeaderList{{"host", "127.0.0.1:9"}, {"range", "bytes=0-9"}, {"x", ""}}));
  EXPECT_EQ(*find_header(head->headers, "range"), "bytes=0-9");
  EXPECT_EQ(find_header(head->headers, "Range"), nullptr) << "names are looked up in lower case";

  // Method and target are enough; a missing version is left empty. One word alone or an empty
  // first line is refused.
  auto bare = parse_http_head("GET /");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->version, "");
  EXPECT_FALSE(parse_http_head("GET"));
  EXPECT_FALSE(parse_http_head("\r\nHost: x"));
}

TEST(HttpWire, FramingIsDecidedBeforeTheBody) {
  struct Case {
    HeaderList headers;
    HttpFramingFault fault;
    size_t length;
  };
  // Repeating the same length is harmless, but two different ones are a fault, and a second host
  // is refused even when equal. The long row of nines does not fit in 64 bits and must count as a
  // bad length instead of wrapping round. With a fault the length stays 0.
  const Case cases[] = {
      {{}, HttpFramingFault::kNone, 0},
      {{{"content-length", "10"}}, HttpFramingFault::kNone, 10},
      {{{"content-length", "10"}, {"content-length", "10"}}, HttpFramingFault::kNone, 10},
      {{{"content-length", "10"}, {"content-length", "11"}}, HttpFramingFault::kConflictingLengths, 0},
      {{{"content-length", "+10"}}, HttpFramingFault::kBadLength, 0},
      {{{"content-length", ""}}, HttpFramingFault::kBadLength, 0},
      {{{"content-length", "99999999999999999999999"}}, HttpFramingFault::kBadLength, 0},
      {{{"content-length", "101"}}, HttpFramingFault::kTooLarge, 0},
      {{{"transfer-encoding", "chunked"}}, HttpFramingFault::kChunked, 0},
      {{{"host", "a"}, {"host", "a"}}, HttpFramingFault::kDuplicateHost, 0},
  };
  for (const auto& c : cases) {
    // The limit is 100 bytes, so 101 is the first length too large.
    const HttpFraming framing = http_body_framing(c.headers, 100);
    EXPECT_EQ(framing.fault, c.fault) << (c.headers.empty() ? "" : c.headers[0].second);
    EXPECT_EQ(framing.content_length, c.length);
  }
}

TEST(HttpWire, AcceptErrorsNeverEndALoopThatCanGoOn) {
  // The first group concerns a single connection, so the loop can go straight on. The second would
  // probably recur at once, so it waits first. In the last the listener itself is unusable and
  // trying again cannot help.
  for (int err : {EAGAIN, EINTR, ECONNABORTED, EPROTO})
    EXPECT_EQ(classify_accept_error(err), HttpAcceptError::kRetry) << err;
  for (int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM, EPERM})
    EXPECT_EQ(classify_accept_error(err), HttpAcceptError::kPause) << err;
  for (int err : {EBADF, EINVAL, ENOTSOCK}) EXPECT_EQ(classify_accept_error(err), HttpAcceptError::kBroken) << err;
}

// The kernel completes the connection from the listener's queue, so this returns before the door
// has accepted anything. The caller closes the descriptor.
int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// The door may already have closed its end; without MSG_NOSIGNAL the signal would end the whole
// test program.
void send_text(int fd, std::string_view text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Whatever the server sent before closing, or "" when it is still open
// after `wait_ms`.
std::string answer_of(int fd, int wait_ms) {
  std::string raw;
  char buffer[1024];
  pollfd p{fd, POLLIN, 0};
  // "<open>" means that nothing arrived and nobody closed within the wait, as opposed to "" for a
  // close without an answer. Once something is readable, the loop below reads on until the other
  // side closes.
  if (::poll(&p, 1, wait_ms) <= 0) return "<open>";
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<size_t>(n));
  return raw;
}

// Calls next_http_arrival until it gives a connection (bounded).
std::optional<HttpArrival> arrival_of(HttpHeadDoor& door) {
  // At 100 ms a turn this gives up after about 20 seconds.
  for (int turn = 0; turn < 200; ++turn) {
    if (auto arrival = next_http_arrival(door, std::chrono::milliseconds(100))) return arrival;
  }
  return std::nullopt;
}

struct HttpHeadDoorTest : ::testing::Test {
  HttpHeadDoor door;
  uint16_t port = 0;

  void SetUp() override {
    door.listener = bind_loopback_listener(0, 64);
    ASSERT_GE(door.listener, 0);
    // Adds the flag to those already set. With it, an accept that finds no connection returns at
    // once instead of holding up the test.
    ASSERT_EQ(::fcntl(door.listener, F_SETFL, ::fcntl(door.listener, F_GETFL) | O_NONBLOCK), 0);
    auto bound = listener_port(door.listener);
    ASSERT_TRUE(bound);
    port = *bound;
    // Long enough that no head runs out of time during a test, so a closed connection must have
    // another cause.
    door.head_deadline = std::chrono::milliseconds(60000);
  }
  void TearDown() override { ::close(door.listener); }
};

TEST_F(HttpHeadDoorTest, ACrowdPushesOutTheLongestWaitingNotANewHead) {
  // With four places, the fifth idle client pushes out the first, the sixth the second, and the
  // real one the third. Connections 3 to 5 remain.
  door.capacity = 4;
  std::vector<int> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(connect_to(port));
    send_text(idle.back(), "GET /");
    // Each is taken in before the next comes.
    EXPECT_FALSE(next_http_arrival(door, std::chrono::milliseconds(50)));
  }
  const int client = connect_to(port);
  send_text(client, "GET /real HTTP/1.1\r\nHost: h\r\n\r\nnext");
  auto arrival = arrival_of(door);
  ASSERT_TRUE(arrival);
  EXPECT_EQ(arrival->head, "GET /real HTTP/1.1\r\nHost: h");
  // Bytes that came in behind the blank line are handed on, not lost; the blank line itself is in
  // neither part.
  EXPECT_EQ(arrival->rest, "next");
  ::close(arrival->fd);
  // The three longest waiting were let go without an answer; the newest
  // three still wait.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(answer_of(idle[i], 20000), "") << i;
  // No waiting is needed, because the door is not running at this point.
  for (int i = 3; i < 6; ++i) EXPECT_EQ(answer_of(idle[i], 0), "<open>") << i;
  for (int fd : idle) ::close(fd);
  ::close(client);
}

TEST_F(HttpHeadDoorTest, ARefusedRequestLineIsAnsweredBeforeTheRestOfItsHead) {
  door.line_allowed = [](std::string_view line) { return line.starts_with("GET /ok"); };
  door.refusal = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  const int stray = connect_to(port);
  // Only the request line is sent, without the blank line that ends a head, so an answer shows
  // that the line alone decided.
  send_text(stray, "GET /other HTTP/1.1\r\n");
  const int client = connect_to(port);
  send_text(client, "GET /ok HTTP/1.1\r\n\r\n");
  auto arrival = arrival_of(door);
  ASSERT_TRUE(arrival);
  EXPECT_EQ(arrival->head, "GET /ok HTTP/1.1");
  ::close(arrival->fd);
  EXPECT_EQ(answer_of(stray, 20000), door.refusal);
  ::close(stray);
  ::close(client);
}

TEST_F(HttpHeadDoorTest, RequestLinesAloneAndHeadsGivenUpOn) {
  // The arrival now comes as soon as the first line is complete, and header bytes already received
  // end up in its rest.
  door.whole_head = false;
  door.max_head_bytes = 64;
  door.refusal = "no";
  door.answer_given_up = true;
  const int too_long = connect_to(port);
  // One byte over the limit and without a line end, so no request line can be found in it. The
  // other client's 31 bytes stay well below 64.
  send_text(too_long, std::string(65, 'a'));
  const int client = connect_to(port);
  send_text(client, "GET /cb?x=1 HTTP/1.1\r\nHost: h\r\n");
  auto arrival = arrival_of(door);
  ASSERT_TRUE(arrival);
  EXPECT_EQ(arrival->head, "GET /cb?x=1 HTTP/1.1");
  EXPECT_EQ(arrival->rest, "Host: h\r\n");
  ::close(arrival->fd);
  EXPECT_EQ(answer_of(too_long, 20000), "no");
  ::close(too_long);
  ::close(client);
}

}  // namespace
}  // namespace tovi
