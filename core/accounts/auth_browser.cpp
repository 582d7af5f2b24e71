/*
 * Waits on a listening socket for the browser's sign-in redirect and turns it into an
 * authorization code or a failure. Each arriving request head passes through the peer test, then
 * the request line and header rules, then the query parameter rules. A request that breaks a rule
 * is answered with 400 and the wait goes on, so stray requests can't end a sign-in. A code, a
 * denial, the time limit, a newer generation or a broken listener ends it.
 */
#include "core/accounts/auth_browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>
#include <vector>

#include "shared/http_wire.h"
#include "shared/json.h"
#include "shared/text.h"

namespace tovi {
namespace {

using namespace std::chrono_literals;

// The wait ends once more than 599 whole seconds have passed.
constexpr auto kWaitLimit = 600s;
// Handed to each next_http_arrival call; between calls the loop looks at the generation and the
// time limit again.
constexpr auto kIdlePoll = 50ms;
// Must stay under one second, because set_socket_timeout puts the whole value into tv_usec: 150 ms
// becomes 150000.
constexpr auto kSocketTimeout = 150ms;
// A browser sends its whole request at once; a slow or endless head is
// someone else holding the only receiver.
constexpr auto kHeadBudget = 1s;
constexpr size_t kMaxWaitingHeads = 32;
constexpr size_t kHeadLimit = 8191;
constexpr size_t kMaxCodeBytes = 4096;

// kRefused keeps the wait going; the other two end it.
enum class Verdict { kRefused, kCode, kDenied };

struct Callback {
  Verdict verdict = Verdict::kRefused;
  std::string code;
};

// Closes the accepted connection on every way out of one loop turn.
struct ConnectionFd {
  int fd;
  ~ConnectionFd() { ::close(fd); }
};

bool wait_expired(const CallbackWait& wait) { return wait.now() - wait.start >= kWaitLimit; }

// The reply's bytes; see write_callback_response.
std::string callback_response_text(bool accepted) {
  const std::string_view status = accepted ? "200 OK" : "400 Bad Request";
  const std::string_view body = accepted ? "ToviDesign received the sign-in response. Return to the app; you may close "
                                           "this window."
                                         : "Invalid authentication callback.";
  std::string reply = "HTTP/1.1 ";
  reply.append(status)
      .append("\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ")
      .append(std::to_string(body.size()))
      .append(
          "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
          "Content-Security-Policy: default-src 'none'\r\nConnection: close\r\n\r\n")
      .append(body);
  return reply;
}

bool set_socket_timeout(int fd, int option) {
  timeval limit{};
  limit.tv_usec = std::chrono::duration_cast<std::chrono::microseconds>(kSocketTimeout).count();
  return ::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) == 0;
}

bool is_loopback_peer(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  if (peer.ss_family != AF_INET || length < static_cast<socklen_t>(sizeof(sockaddr_in))) return false;
  return reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

// Empty pieces are kept and there is at least one part, so front() is valid even for empty text:
// "a&&b" gives "a", "" and "b". The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + separator.size());
  }
}

// The request line and headers: a GET of "/auth/callback" with a query,
// HTTP/1.1, exactly one Host naming our listener, no body. The query when
// they pass.
std::optional<std::string_view> callback_query(std::string_view head, const CallbackWait& wait) {
  const std::vector<std::string_view> lines = split(head, "\r\n");
  const std::vector<std::string_view> request_line = split(lines.front(), " ");
  // A doubled space yields an empty fourth part and so fails the count.
  if (request_line.size() != 3 || request_line[0] != "GET" || request_line[2] != "HTTP/1.1") return std::nullopt;
  const std::string_view target = request_line[1];
  const size_t question = target.find('?');
  if (question == std::string_view::npos || target.substr(0, question) != "/auth/callback") return std::nullopt;
  const std::string_view query = target.substr(question + 1);
  if (has_fragment(query)) return std::nullopt;

  int hosts = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    // An empty line has no colon either, so the head must come without its closing blank line.
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = lines[i].substr(0, colon);
    const std::string_view value = trim_ascii_space(lines[i].substr(colon + 1));
    if (equal_ignoring_ascii_case(name, "host")) {
      // A second Host is refused even when it repeats the first. The value must match exactly,
      // port and letter case included.
      if (++hosts > 1 || value != wait.expected_host) return std::nullopt;
    } else if (equal_ignoring_ascii_case(name, "content-length")) {
      if (value != "0") return std::nullopt;
    } else if (equal_ignoring_ascii_case(name, "transfer-encoding")) {
      return std::nullopt;
    }
  }
  if (hosts != 1) return std::nullopt;
  return query;
}

Callback check_callback(std::string_view head, const CallbackWait& wait) {
  const auto query = callback_query(head, wait);
  if (!query) return {};
  std::map<std::string, std::string> params;
  for (const std::string_view piece : split(*query, "&")) {
    const size_t equals = piece.find('=');
    if (equals == std::string_view::npos) return {};
    auto key = decode_callback_query_component(piece.substr(0, equals));
    auto value = decode_callback_query_component(piece.substr(equals + 1));
    // Keys are compared after decoding, so "st%61te" collides with "state"; emplace then reports
    // false and the whole request is refused rather than one value winning.
    if (!key || !value || !params.emplace(std::move(*key), std::move(*value)).second) return {};
  }
  const auto state = params.find("state");
  // Checked before code and error are looked at, so a denial with the wrong state can't end the
  // wait.
  if (state == params.end() || state->second != wait.expected_state) return {};
  // The issuer is optional, but one that is given has to match.
  if (const auto issuer = params.find("iss"); issuer != params.end() && issuer->second != wait.expected_issuer)
    return {};
  const auto code = params.find("code");
  const bool has_error = params.contains("error");
  if (code != params.end()) {
    if (has_error || code->second.empty() || code->second.size() > kMaxCodeBytes) return {};
    return {Verdict::kCode, code->second};
  }
  if (has_error) return {Verdict::kDenied, {}};
  return {};
}

}  // namespace

std::optional<std::string> decode_callback_query_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both hex digits must lie inside the text: "%4" is refused, while "%41" gives 4 * 16 + 1 =
      // 65, "A".
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_digit_value(text[i + 1]);
      const int low = hex_digit_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  // Tested on the decoded bytes, since one character may span several escapes ("%C3%A9") and a
  // control character may hide in one ("%0A").
  if (!is_valid_utf8(out) || has_control_character(out)) return std::nullopt;
  return out;
}

bool has_fragment(std::string_view text) { return text.find('#') != std::string_view::npos; }

void write_callback_response(int connection, bool accepted) {
  const std::string reply = callback_response_text(accepted);
  // Without a send limit, a peer that stops reading could hold up the waiting loop.
  if (!set_socket_timeout(connection, SO_SNDTIMEO)) return;
  // The browser may already have gone; the outcome does not depend on it.
  (void)http_send_all(connection, reply);
}

AccountResult<std::string> wait_for_sign_in_callback(const CallbackWait& wait, AccountTask& task, uint64_t generation) {
  // Heads are read together, so a slow or endless one holds only its own
  // connection, for a second at most, and is refused like any other.
  HttpHeadDoor door;
  door.listener = wait.listener;
  door.head_deadline = std::chrono::duration_cast<std::chrono::milliseconds>(kHeadBudget);
  door.capacity = kMaxWaitingHeads;
  door.max_head_bytes = kHeadLimit;
  door.refusal = callback_response_text(false);
  door.answer_given_up = true;
  for (;;) {
    if (account_task_stale(task, generation)) return AccountOutcome{AccountFailure::kCancelled, {}};
    if (wait_expired(wait)) {
      refuse_pending_heads(door);
      return AccountOutcome::service_error("expired_token");
    }
    auto arrival = next_http_arrival(door, kIdlePoll);
    // Other accept errors leave the listener in use, and the next turn tries again.
    if (door.last_accept_error && classify_accept_error(door.last_accept_error) == HttpAcceptError::kBroken)
      return AccountOutcome{AccountFailure::kCallbackUnavailable, {}};
    if (!arrival) continue;
    // Owns the descriptor from here on, so each return and the end of the turn close it, after any
    // reply has been written.
    const ConnectionFd connection{arrival->fd};
    // A byte after the head is a body or a second request: refused.
    Callback callback;
    // A request failing these tests keeps the default verdict, kRefused, and gets the 400 reply.
    if (is_loopback_peer(arrival->fd) && arrival->rest.empty() && is_valid_utf8(arrival->head))
      callback = check_callback(arrival->head, wait);
    // Time has passed since the checks at the top of the loop; a code that arrives for an
    // overtaken sign-in must not be returned.
    if (account_task_stale(task, generation)) return AccountOutcome{AccountFailure::kCancelled, {}};
    if (wait_expired(wait)) {
      write_callback_response(arrival->fd, false);
      refuse_pending_heads(door);
      return AccountOutcome::service_error("expired_token");
    }
    // A denial is a well-formed callback too, so the browser gets the 200 page for it although the
    // sign-in fails.
    write_callback_response(arrival->fd, callback.verdict != Verdict::kRefused);
    if (callback.verdict == Verdict::kCode) return std::move(callback.code);
    if (callback.verdict == Verdict::kDenied) return AccountOutcome::service_error("access_denied");
  }
}

}  // namespace tovi
