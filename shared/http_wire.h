// The HTTP/1.1 wire of this system's loopback servers (the core's local
// API, the sign-in callback listeners and the desktop's media road): reading
// a request head within a deadline and limits, the framing of its body,
// writing answers and closing so that they arrive, binding a loopback
// listener and keeping an accept loop alive through errors. What a request
// means is left to each server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/error.h"

namespace tovi {

using HttpClock = std::chrono::steady_clock;
// (name, value) in arrival order; names in ASCII lower case, both trimmed.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequestHead {
  std::string method;   // the first word of the request line, as sent
  std::string target;   // the second word
  std::string version;  // the third word, empty when there is none
  HeaderList headers;
};

// The first header with exactly this (lower-case) name.
const std::string* find_header(const HeaderList& headers, std::string_view lowercase_name);

// ---------------------------------------------------------------------------
// Reading from a connection of its own (one thread a connection)

enum class HttpLineRead { kOk, kEnd, kTooLong, kFailed };

// A buffered reader over a blocking connection: the whole read ends at
// `deadline`, and any wait for bytes after 5 s of silence.
struct HttpConnectionReader {
  int fd = -1;
  HttpClock::time_point deadline;
  char buffer[8192];
  size_t pos = 0;
  size_t len = 0;

  // One line up to and including LF, at most `max` bytes before the LF. At
  // the end of input a partial line is still a line.
  HttpLineRead read_line(std::string& line, size_t max);
  // Exactly `count` bytes; false at the end of input, on an error or past
  // the deadline.
  bool read_exact(std::string& out, size_t count);
  // Waits until a byte can be read or `until` passes; true when one can.
  bool wait_readable(HttpClock::time_point until);
  // Bytes already read past a head elsewhere (an arrival's `rest`), to be
  // read first; at most the buffer's size.
  void put_back(std::string_view bytes);
};

struct HttpHeadLimits {
  size_t max_line_bytes = 16 * 1024;  // the request line and each header line
  size_t max_header_lines = 100;
};

enum class HttpHeadRead {
  kRead,
  kClosed,         // end of input, a failed read, the deadline, or bytes that are not UTF-8
  kMalformed,      // fewer than two words in the request line
  kLineTooLong,    // the request line
  kHeaderTooLong,  // a header line
  kTooManyHeaders,
};

// The request line: white-space-separated words, the method and target
// first. A line that is not UTF-8 closes the connection.
HttpHeadRead read_http_request_line(HttpConnectionReader& reader, HttpRequestHead& head,
                                    const HttpHeadLimits& limits = {});
// The header lines up to the empty line (or the end of input). A line
// without ":" is passed over.
HttpHeadRead read_http_headers(HttpConnectionReader& reader, HttpRequestHead& head, const HttpHeadLimits& limits = {});

// Splits a request line (its line end removed or not) into the head's
// method, target and version; false with fewer than two words.
bool parse_http_request_line(std::string_view line, HttpRequestHead& head);
// A whole head as text (request line and header lines separated by CR LF,
// without the closing empty line), parsed as the reader above would.
std::optional<HttpRequestHead> parse_http_head(std::string_view text);

// ---------------------------------------------------------------------------
// The body's framing

enum class HttpFramingFault { kNone, kChunked, kBadLength, kConflictingLengths, kDuplicateHost, kTooLarge };

struct HttpFraming {
  HttpFramingFault fault = HttpFramingFault::kNone;
  size_t content_length = 0;
};

// The body length a head declares, decided before any of the body is read.
// A chunked body is not read at all; two lengths that differ, a length that
// is not plain decimal digits or two Host lines let two readers of the same
// bytes see different requests, so they are faults rather than guesses.
HttpFraming http_body_framing(const HeaderList& headers, size_t max_body_bytes);

// ---------------------------------------------------------------------------
// Many connections from one thread

// The connections of one listener whose request heads are being read
// together: a slow or silent client holds one of `capacity` places for at
// most `head_deadline` from its accept and delays nobody else's head. When
// every place is taken, the longest-waiting connection is let go for the
// newcomer, so a crowd of idle connections cannot keep a real client out.
// A head ends at its first empty line (lines end in LF, a CR before it
// allowed).
struct HttpHeadDoor {
  int listener = -1;  // non-blocking; not closed by the door
  // When readable, next_http_arrival returns at once with none: a stop.
  int wake = -1;
  std::chrono::milliseconds head_deadline{5000};
  size_t capacity = 64;
  size_t max_head_bytes = 16 * 1024;
  // False: a connection is handed over as soon as its request line is in
  // (the rest of its head unread). True: once its whole head is in.
  bool whole_head = true;
  // With whole heads: the end of input after the request line ends the
  // head as its empty line would; otherwise the connection is given up.
  bool input_end_ends_head = false;
  // Asked as soon as a request line is in; a connection it refuses is sent
  // `refusal` and closed without its head being read further.
  std::function<bool(std::string_view request_line)> line_allowed;
  std::string refusal;
  // Whether a connection given up on (too slow, too long, not UTF-8, ended
  // before its head, or pushed out by a newcomer) is sent `refusal` too;
  // otherwise it is closed without an answer.
  bool answer_given_up = false;
  // Sent to a connection pushed out by a newcomer, when not empty (else it
  // is let go like the others given up on).
  std::string crowded_out;
  // The answer to a head that grows past `max_head_bytes`, made from what
  // came of it; when unset, that connection is given up on.
  std::function<std::string(std::string_view head_so_far)> oversize;

  struct Pending {
    int fd = -1;
    HttpClock::time_point deadline;
    std::string bytes;
    bool line_checked = false;
    size_t scanned = 0;  // where the line not yet seen whole starts
  };
  std::vector<Pending> pending;
  HttpClock::time_point accept_paused_until{};
  int last_accept_error = 0;  // the error that paused accepting, until the next accept succeeds

  HttpHeadDoor() = default;
  HttpHeadDoor(const HttpHeadDoor&) = delete;
  HttpHeadDoor& operator=(const HttpHeadDoor&) = delete;
  ~HttpHeadDoor();  // closes the pending connections
};

struct HttpArrival {
  int fd = -1;       // blocking again; the receiver closes it
  std::string head;  // the request line alone, or the whole head without the line end before its empty line
  std::string rest;  // bytes read past the head
};

// Accepts and reads for at most `wait`, and gives the first connection
// whose request line or head (as the door asks) is in; none when no head
// came within the wait. Accept errors never end the door: a lack of
// descriptors or memory, and any other error, pauses accepting for a
// moment while the pending heads are still read.
std::optional<HttpArrival> next_http_arrival(HttpHeadDoor& door, std::chrono::milliseconds wait);
// Sends `refusal` to every connection still in its head and lets them go.
void refuse_pending_heads(HttpHeadDoor& door);

// ---------------------------------------------------------------------------
// Writing and closing

// Every byte, retrying after signals; false when the connection fails or
// its send time limit passes.
bool http_send_all(int fd, std::string_view bytes);
// The reason text of the statuses these servers answer.
const char* http_reason_phrase(int status);
// Half-closes and reads what the client still sends (at most `drain_bytes`,
// for at most two seconds, ending after a quarter of a second of silence),
// so that closing with unread bytes does not reset the connection before
// the client has read the answer; then closes it.
void http_finish_connection(int fd, size_t drain_bytes);

// ---------------------------------------------------------------------------
// Listening

// A listening socket on 127.0.0.1:port (0: one the system picks), close on
// exec, with SO_REUSEADDR so that a restart binds again while connections
// of the last listener close; another program's listener still refuses it.
// -1 with errno set when it cannot be had.
int bind_loopback_listener(uint16_t port, int backlog);
// The port a listener was bound to.
Result<uint16_t> listener_port(int listener);

enum class HttpAcceptError {
  kRetry,   // nothing waiting, a signal or a client that gave up: accept again
  kPause,   // out of descriptors or memory, or anything else: pause, then retry
  kBroken,  // the listener itself is unusable
};
HttpAcceptError classify_accept_error(int err);
// How long an accept loop waits after a kPause error.
inline constexpr std::chrono::milliseconds kAcceptErrorPause{250};

}  // namespace tovi
