/*
 * Reads HTTP requests from sockets in two ways. HttpConnectionReader buffers one blocking
 * connection, and the request line, headers and body are drawn from it in turn, so bytes past a
 * line wait in its buffer. The door functions poll a listener and many non-blocking connections
 * from one thread, gather each head in a Pending entry and hand a finished one over as an
 * HttpArrival, whose leftover bytes can enter a reader through put_back. A Pending entry owns its
 * descriptor until it is handed over or closed, and -1 then marks it for removal. Other functions
 * judge body framing, send answers, close connections and open loopback listeners.
 */
#include "shared/http_wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "shared/json.h"
#include "shared/text.h"

namespace tovi {
namespace {

// A reader that hears nothing for this long gives up, whatever its
// deadline.
constexpr int kLongestPollMs = 5000;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Rounded up: a wait truncated to whole milliseconds wakes up to 1 ms early
// and then polls with a zero timeout, over and over, until the moment comes,
// which an idle service's accept loop did at every one of its rounds.
int ms_until(HttpClock::time_point until) {
  // A moment already past gives 0, so poll only looks. One further off than kLongestPollMs gives
  // 5000: fill takes that timeout as a failure, while wait_readable and next_http_arrival go round
  // again and wait for the remainder.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - HttpClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, kLongestPollMs));
}

// Refills the reader's buffer; false at the end of input, on an error or
// past the deadline (`failed` tells them apart).
bool fill(HttpConnectionReader& reader, bool& failed) {
  failed = false;
  for (;;) {
    if (HttpClock::now() >= reader.deadline) {
      failed = true;
      return false;
    }
    pollfd p{reader.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, ms_until(reader.deadline));
    if (ready < 0 && errno == EINTR) continue;
    // Zero means the wait ran out, at the deadline or after 5000 ms of silence; both count as a
    // failure, not as the end of input.
    if (ready <= 0) {
      failed = true;
      return false;
    }
    const ssize_t n = ::recv(reader.fd, reader.buffer, sizeof reader.buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      failed = true;
      return false;
    }
    if (n == 0) return false;
    reader.pos = 0;
    reader.len = static_cast<size_t>(n);
    return true;
  }
}

std::optional<uint64_t> parse_content_length(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t length = 0;
  // from_chars takes no leading space or plus sign, and no minus for an unsigned type; a value
  // past 64 bits sets `ec`. The check on `end` rejects trailing text, so "12" gives 12 while
  // "+12", "12a" and "12, 12" give none.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

void add_header_line(std::string_view line, HeaderList& headers) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  headers.emplace_back(ascii_lower(trim_ascii_space(line.substr(0, colon))),
                       std::string(trim_ascii_space(line.substr(colon + 1))));
}

void close_pending(HttpHeadDoor::Pending& pending) {
  if (pending.fd >= 0) ::close(pending.fd);
  pending.fd = -1;
}

// Sends `answer` without waiting (a client that does not read loses it)
// and lets the connection go. What the client has already sent is read
// first (a bounded amount, without waiting): closing with unread bytes
// resets the connection, which may cost the client the answer.
void answer_pending(HttpHeadDoor::Pending& pending, std::string_view answer) {
  if (pending.fd < 0) return;
  (void)::send(pending.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(pending.fd, SHUT_WR);
  char sink[4096];
  // The bound is tested before each read, and MSG_DONTWAIT makes recv fail once nothing is queued,
  // so one client does not hold up the thread that reads the other heads.
  for (size_t drained = 0; drained < 64 * 1024;) {
    const ssize_t n = ::recv(pending.fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  close_pending(pending);
}

void refuse_pending(const HttpHeadDoor& door, HttpHeadDoor::Pending& pending) { answer_pending(pending, door.refusal); }

// Lets go of a connection whose head will not come: too slow, too long,
// ended early, or pushed out by a newcomer.
void give_up(const HttpHeadDoor& door, HttpHeadDoor::Pending& pending) {
  if (door.answer_given_up) {
    refuse_pending(door, pending);
  } else {
    close_pending(pending);
  }
}

void crowd_out(const HttpHeadDoor& door, HttpHeadDoor::Pending& pending) {
  if (door.crowded_out.empty()) {
    give_up(door, pending);
  } else {
    answer_pending(pending, door.crowded_out);
  }
}

void refuse_oversize(const HttpHeadDoor& door, HttpHeadDoor::Pending& pending) {
  if (door.oversize) {
    answer_pending(pending, door.oversize(pending.bytes));
  } else {
    give_up(door, pending);
  }
}

// Where the head in `bytes` ends: its length without the line end before
// the empty line, and the length with the empty line. Lines before
// `scanned` are known not to be empty; it moves on to the first line not
// yet seen whole.
std::optional<std::pair<size_t, size_t>> find_head_end(std::string_view bytes, size_t& scanned) {
  // For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" the LFs are at 15, 24 and 26. The line starting at 25
  // holds only a CR, so `head` becomes 24, then 23 without the CR before it, and the result is
  // {23, 27}: 23 bytes of head, with anything from offset 27 on left over.
  for (;;) {
    const size_t lf = bytes.find('\n', scanned);
    // `scanned` stays at the start of the unfinished line, so the next call resumes there rather
    // than at the first byte.
    if (lf == std::string_view::npos) return std::nullopt;
    const size_t start = scanned;
    scanned = lf + 1;
    // The request line itself is never the empty line.
    if (start == 0 || lf - start > 1 || (lf - start == 1 && bytes[start] != '\r')) continue;
    size_t head = start - 1;
    if (head > 0 && bytes[head - 1] == '\r') --head;
    return std::pair{head, lf + 1};
  }
}

// What reading the pending connection gave: nothing yet, its arrival, or
// the end of it (closed here).
enum class Progress { kWaiting, kArrived, kGone };

// The head of a connection whose input ended after its request line.
void arrive_at_end(HttpHeadDoor::Pending& pending, HttpArrival& arrival) {
  // Line ends at the tail are cut, so "GET /x\r\n" followed by the end of input gives "GET /x". An
  // unfinished header line is kept as it came, and `rest` stays empty.
  std::string_view head = pending.bytes;
  while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.remove_suffix(1);
  arrival.head = std::string(head);
}

Progress read_pending(HttpHeadDoor& door, HttpHeadDoor::Pending& pending, HttpArrival& arrival) {
  // Each block is searched as soon as it is appended, so the end of the line or head lies in the
  // newest one. `rest` is therefore shorter than this buffer and fits the reader's 8192 bytes in
  // put_back.
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(pending.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::kWaiting;
    if (n < 0) {
      close_pending(pending);
      return Progress::kGone;
    }
    if (n == 0) {
      if (door.whole_head && door.input_end_ends_head && pending.line_checked) {
        arrive_at_end(pending, arrival);
        return Progress::kArrived;
      }
      give_up(door, pending);
      return Progress::kGone;
    }
    pending.bytes.append(buffer, static_cast<size_t>(n));
    if (!pending.line_checked) {
      const size_t lf = pending.bytes.find('\n');
      if (lf == std::string::npos) {
        if (pending.bytes.size() > door.max_head_bytes) {
          refuse_oversize(door, pending);
          return Progress::kGone;
        }
        continue;
      }
      std::string_view line(pending.bytes.data(), lf);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!is_valid_utf8(line)) {
        give_up(door, pending);
        return Progress::kGone;
      }
      // Set once, so that `line_allowed` is asked a single time per connection and later blocks go
      // straight to the search for the empty line.
      pending.line_checked = true;
      if (door.line_allowed && !door.line_allowed(line)) {
        refuse_pending(door, pending);
        return Progress::kGone;
      }
      if (!door.whole_head) {
        arrival.head = std::string(line);
        arrival.rest = pending.bytes.substr(lf + 1);
        return Progress::kArrived;
      }
    }
    const auto end = find_head_end(pending.bytes, pending.scanned);
    if (!end) {
      if (pending.bytes.size() > door.max_head_bytes) {
        refuse_oversize(door, pending);
        return Progress::kGone;
      }
      continue;
    }
    // Only the head counts here, not what follows it. With a limit of 16384, 16000 bytes held and
    // 4096 more arriving, a head that ends at 16300 is accepted although 20096 bytes are held.
    if (end->first > door.max_head_bytes) {
      refuse_oversize(door, pending);
      return Progress::kGone;
    }
    arrival.head = pending.bytes.substr(0, end->first);
    arrival.rest = pending.bytes.substr(end->second);
    return Progress::kArrived;
  }
}

// Takes what the listener has waiting, making room by letting the oldest
// pending connection go.
void accept_waiting(HttpHeadDoor& door) {
  for (int taken = 0; taken < 64; ++taken) {
    const int fd = ::accept4(door.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      // Tested before classify_accept_error, which counts it as kRetry: an empty queue must end
      // the loop, not send it round again.
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (classify_accept_error(err) == HttpAcceptError::kRetry) continue;
      door.last_accept_error = err;
      // kPause and kBroken are treated alike here. Without the pause, poll could report the
      // listener again at once and the thread would spin on the same error.
      door.accept_paused_until = HttpClock::now() + kAcceptErrorPause;
      return;
    }
    door.last_accept_error = 0;
    // New entries go to the back, so the front one is the oldest. The empty test keeps front()
    // valid when `capacity` is 0.
    if (door.pending.size() >= door.capacity && !door.pending.empty()) {
      crowd_out(door, door.pending.front());
      door.pending.erase(door.pending.begin());
    }
    door.pending.push_back({fd, HttpClock::now() + door.head_deadline, {}, false, 0});
  }
}

}  // namespace

const std::string* find_header(const HeaderList& headers, std::string_view lowercase_name) {
  for (const auto& [name, value] : headers) {
    if (name == lowercase_name) return &value;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// One connection's reader

HttpLineRead HttpConnectionReader::read_line(std::string& line, size_t max) {
  line.clear();
  for (;;) {
    if (pos == len) {
      bool failed;
      if (!fill(*this, failed)) {
        if (failed) return HttpLineRead::kFailed;
        // Bytes followed by the end of input come back as kOk; the next call then finds nothing
        // and gives kEnd.
        return line.empty() ? HttpLineRead::kEnd : HttpLineRead::kOk;
      }
    }
    const char* start = buffer + pos;
    const void* lf = std::memchr(start, '\n', len - pos);
    const size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : len - pos;
    line.append(start, take);
    pos += take;
    // The LF does not count but a CR does: with `max` 4, "GET\r\n" has 5 bytes, counts as 4 and
    // passes. Testing after every piece keeps a line without an end from growing more than one
    // buffer past the limit.
    if (line.size() - (lf ? 1 : 0) > max) return HttpLineRead::kTooLong;
    if (lf) return HttpLineRead::kOk;
  }
}

bool HttpConnectionReader::read_exact(std::string& out, size_t count) {
  out.clear();
  out.reserve(count);
  while (out.size() < count) {
    if (pos == len) {
      bool failed;
      if (!fill(*this, failed)) return false;
    }
    const size_t take = std::min(count - out.size(), len - pos);
    out.append(buffer + pos, take);
    pos += take;
  }
  return true;
}

void HttpConnectionReader::put_back(std::string_view bytes) {
  // Replaces whatever the buffer holds, so it belongs before the first read; bytes past the
  // buffer's size are dropped.
  pos = 0;
  len = std::min(bytes.size(), sizeof buffer);
  std::memcpy(buffer, bytes.data(), len);
}

bool HttpConnectionReader::wait_readable(HttpClock::time_point until) {
  // Buffered bytes come first: poll sees only the socket and would wait although a byte is at
  // hand.
  if (pos < len) return true;
  for (;;) {
    if (HttpClock::now() >= until) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, ms_until(until));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready > 0) return true;
  }
}

bool parse_http_request_line(std::string_view line, HttpRequestHead& head) {
  std::vector<std::string_view> words;
  std::string_view rest = trim_ascii_space(line);
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    words.push_back(rest.substr(0, end));
    rest = trim_ascii_space(rest.substr(end));
  }
  if (words.size() < 2) return false;
  head.method = std::string(words[0]);
  head.target = std::string(words[1]);
  head.version = words.size() > 2 ? std::string(words[2]) : std::string();
  return true;
}

HttpHeadRead read_http_request_line(HttpConnectionReader& reader, HttpRequestHead& head, const HttpHeadLimits& limits) {
  std::string line;
  switch (reader.read_line(line, limits.max_line_bytes)) {
    case HttpLineRead::kOk:
      break;
    case HttpLineRead::kTooLong:
      return HttpHeadRead::kLineTooLong;
    default:
      return HttpHeadRead::kClosed;
  }
  if (!is_valid_utf8(line)) return HttpHeadRead::kClosed;
  return parse_http_request_line(line, head) ? HttpHeadRead::kRead : HttpHeadRead::kMalformed;
}

HttpHeadRead read_http_headers(HttpConnectionReader& reader, HttpRequestHead& head, const HttpHeadLimits& limits) {
  std::string line;
  for (;;) {
    const HttpLineRead got = reader.read_line(line, limits.max_line_bytes);
    if (got == HttpLineRead::kEnd) return HttpHeadRead::kRead;
    if (got == HttpLineRead::kTooLong) return HttpHeadRead::kHeaderTooLong;
    if (got == HttpLineRead::kFailed || !is_valid_utf8(line)) return HttpHeadRead::kClosed;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) return HttpHeadRead::kRead;
    if (line.find(':') == std::string::npos) continue;
    // Tested before adding: with the default limit the hundredth header is stored and the next one
    // stops the read. Lines without a colon are passed over above and do not count.
    if (head.headers.size() == limits.max_header_lines) return HttpHeadRead::kTooManyHeaders;
    add_header_line(line, head.headers);
  }
}

std::optional<HttpRequestHead> parse_http_head(std::string_view text) {
  HttpRequestHead head;
  const size_t line_end = text.find('\n');
  // Without an LF, substr(0, npos) is the whole text, so a lone request line, as the door gives
  // when `whole_head` is false, parses to a head without headers.
  if (!parse_http_request_line(text.substr(0, line_end), head)) return std::nullopt;
  if (line_end == std::string_view::npos) return head;
  text.remove_prefix(line_end + 1);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    add_header_line(line, head.headers);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return head;
}

HttpFraming http_body_framing(const HeaderList& headers, size_t max_body_bytes) {
  // Empty until a length is seen, so that a repeated one can be compared: 5 and 5 agree, 5 and 7
  // conflict. With no length the body counts as 0 bytes.
  std::optional<uint64_t> length;
  int hosts = 0;
  for (const auto& [name, value] : headers) {
    if (name == "host") ++hosts;
    if (name == "transfer-encoding") return {HttpFramingFault::kChunked, 0};
    if (name != "content-length") continue;
    const auto declared = parse_content_length(value);
    if (!declared) return {HttpFramingFault::kBadLength, 0};
    if (length && *length != *declared) return {HttpFramingFault::kConflictingLengths, 0};
    length = declared;
  }
  if (hosts > 1) return {HttpFramingFault::kDuplicateHost, 0};
  if (length.value_or(0) > max_body_bytes) return {HttpFramingFault::kTooLarge, 0};
  return {HttpFramingFault::kNone, static_cast<size_t>(length.value_or(0))};
}

// ---------------------------------------------------------------------------
// The door

HttpHeadDoor::~HttpHeadDoor() {
  for (Pending& waiting : pending) close_pending(waiting);
}

std::optional<HttpArrival> next_http_arrival(HttpHeadDoor& door, std::chrono::milliseconds wait) {
  const auto until = HttpClock::now() + wait;
  for (;;) {
    const auto now = HttpClock::now();
    // Heads past their deadline are let go.
    std::erase_if(door.pending, [&](HttpHeadDoor::Pending& waiting) {
      if (waiting.fd >= 0 && waiting.deadline > now) return false;
      give_up(door, waiting);
      return true;
    });
    const bool accepting = now >= door.accept_paused_until;
    std::vector<pollfd> fds;
    fds.reserve(door.pending.size() + 2);
    fds.push_back({door.wake, POLLIN, 0});
    // poll skips entries with a negative descriptor, so a paused listener keeps its slot and the
    // heads still start at index 2.
    fds.push_back({accepting ? door.listener : -1, POLLIN, 0});
    // The wait runs to the earliest of the caller's limit, the end of the pause and the next head
    // deadline, so each is acted on without needing other traffic.
    auto next_event = until;
    if (!accepting) next_event = std::min(next_event, door.accept_paused_until);
    for (const auto& waiting : door.pending) {
      fds.push_back({waiting.fd, POLLIN, 0});
      next_event = std::min(next_event, waiting.deadline);
    }
    const int timeout = ms_until(next_event);
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) door.accept_paused_until = HttpClock::now() + kAcceptErrorPause;
    // A stop goes ahead of everything else; the pending connections stay in the door for
    // refuse_pending_heads, a later call or the destructor.
    if (ready > 0 && fds[0].revents) return std::nullopt;
    if (ready > 0) {
      // Heads first, so that the newcomers below cannot push out one that
      // has just come in.
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        // fds[2] belongs to pending[0], fds[3] to pending[1]. The match holds because entries
        // closed by read_pending stay in place with fd -1 until the loop is over.
        auto& waiting = door.pending[i - 2];
        HttpArrival arrival;
        if (read_pending(door, waiting, arrival) != Progress::kArrived) continue;
        // Takes the descriptor out first, so the erase below drops the entry without closing a
        // connection that now belongs to the arrival. That erase shifts the entries, so neither
        // `waiting` nor the index match may be used after it, and the loop has to end.
        arrival.fd = std::exchange(waiting.fd, -1);
        std::erase_if(door.pending, [](const HttpHeadDoor::Pending& p) { return p.fd < 0; });
        // Accepted sockets are non-blocking, but http_send_all takes EAGAIN for a failure, so the
        // receiver must get a blocking one.
        const int flags = ::fcntl(arrival.fd, F_GETFL);
        if (flags < 0 || ::fcntl(arrival.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
          ::close(arrival.fd);
          break;
        }
        return arrival;
      }
      std::erase_if(door.pending, [](const HttpHeadDoor::Pending& p) { return p.fd < 0; });
      if (fds[1].revents) accept_waiting(door);
    }
    // Tested last, so even a zero `wait` polls once and may give an arrival.
    if (HttpClock::now() >= until) return std::nullopt;
  }
}

void refuse_pending_heads(HttpHeadDoor& door) {
  for (auto& waiting : door.pending) refuse_pending(door, waiting);
  door.pending.clear();
}

// ---------------------------------------------------------------------------
// Writing and closing

bool http_send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, and the loop goes on with the remainder. MSG_NOSIGNAL
    // turns a closed peer into a false return instead of SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

const char* http_reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    // A status not listed above is sent with the text of 500, so a newly used one needs its own
    // case.
    default:
      return "Internal Server Error";
  }
}

// Takes over `fd`, which the caller must not use afterwards. With `drain_bytes` 0 nothing is read
// and the close follows the shutdown directly.
void http_finish_connection(int fd, size_t drain_bytes) {
  ::shutdown(fd, SHUT_WR);
  char sink[8192];
  size_t drained = 0;
  const auto until = HttpClock::now() + std::chrono::seconds(2);
  while (drained < drain_bytes && HttpClock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 250) <= 0) break;
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ::close(fd);
}

// ---------------------------------------------------------------------------
// Listening

int bind_loopback_listener(uint16_t port, int backlog) {
  // This socket is blocking. accept_waiting calls accept4 until EAGAIN, so a listener meant for
  // HttpHeadDoor has to be made non-blocking first.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
    // close may change errno, so the reason bind or listen failed is kept for the caller.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

Result<uint16_t> listener_port(int listener) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return os_error(errno);
  return ntohs(address.sin_port);
}

HttpAcceptError classify_accept_error(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
      return HttpAcceptError::kRetry;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
    case EFAULT:
      return HttpAcceptError::kBroken;
    default:
      // Errors not listed, EMFILE and ENFILE among them, may pass with time, so they pause
      // accepting rather than condemn the listener.
      return HttpAcceptError::kPause;
  }
}

}  // namespace tovi
