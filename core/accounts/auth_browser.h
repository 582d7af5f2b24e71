// The receiver of the identity service's redirect after a browser sign-in:
// a wait on the sign-in flow's loopback listener that accepts exactly one
// narrowly shaped HTTP/1.1 GET of "/auth/callback" carrying the expected
// state, answers every connection it reads with a short plain-text page, and
// ends with the code, a denial, the time limit or a cancel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/accounts/auth.h"

namespace tovi {

using AccountClock = std::function<std::chrono::steady_clock::time_point()>;

struct CallbackWait {
  int listener = -1;            // the flow's socket on 127.0.0.1: non-blocking, close-on-exec; not closed here
  std::string expected_host;    // "127.0.0.1:" and the listener's port
  std::string expected_state;   // the state of the authorization URL
  std::string expected_issuer;  // endpoint + "/oidc"
  std::chrono::steady_clock::time_point start;  // when the browser was opened
  AccountClock now = std::chrono::steady_clock::now;
};

// Accepts connections until one carries a valid callback: its code, or the
// service code "access_denied" for a denial. Ends as "expired_token" once
// more than 599 whole seconds have passed since `wait.start`, as Cancelled
// once the task has moved past `generation`, as CallbackUnavailable when
// the listener fails.
AccountResult<std::string> wait_for_sign_in_callback(const CallbackWait& wait, AccountTask& task, uint64_t generation);

// The accepted ("200 OK") or refused ("400 Bad Request") reply, written
// with a 150 ms limit; a failed write is ignored.
void write_callback_response(int connection, bool accepted);

// "+" as a space, "%" and two hex digits as that byte; none for a broken
// escape, invalid UTF-8 or a control character in the result.
std::optional<std::string> decode_callback_query_component(std::string_view text);
bool has_fragment(std::string_view text);

}  // namespace tovi
