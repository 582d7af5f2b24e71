// The browser sign-in to a prompt service: the OAuth 2.0 authorization-code
// flow with PKCE, a loopback listener receiving the browser's redirect, and
// the token set stored in the service URL's credential entry. A sync job
// runs it on its own thread and cancels it by replacing its ticket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/prompts/prompt_oauth.h"
#include "core/runtime/app_state.h"

namespace tovi {

// Signs in through the browser and answers the access token. The tokens go
// only into the credential store; the sync state learns {url,
// hasCredential, authMode "oauth", needAuth false} under the ticket. With
// a ticket, a cancel ends the wait for the browser within one poll.
Result<std::string> authorize_prompt_mcp(AppState& app, const std::string& url,
                                         const std::optional<std::string>& ticket);

// The refresh token to keep: the reply's when it has one (an empty one
// included), else the text stored at tokens.refresh of the entry, else none.
std::optional<std::string> refresh_token_or_stored(const Json& reply_refresh, const Json& entry);

// The wall clock in milliseconds plus `offset_ms`, or none on overflow.
std::optional<int64_t> now_ms_plus(int64_t offset_ms);
// The expiry of a token reply: now + 1000 × expires_in when that is a
// non-negative integer and nothing overflows, else 0 (no known expiry).
int64_t token_expiry_ms(const Json& expires_in);

// The authorization endpoint with the query appended after "?", or after
// "&" when the endpoint already holds a query.
std::string authorization_url(const std::string& endpoint, const std::string& encoded_query);

// A browser connection kept open while the code is exchanged, so that the
// page it shows tells the outcome; closed when dropped.
struct HeldCallback {
  std::string code;
  int connection = -1;

  HeldCallback() = default;
  HeldCallback(HeldCallback&& other) noexcept;
  HeldCallback& operator=(HeldCallback&&) = delete;
  HeldCallback(const HeldCallback&) = delete;
  ~HeldCallback();
};

// Waits for the redirect carrying `expected_state` and a code. Requests for
// other paths get 404 and a wrong or missing state 403, and the wait goes
// on; a redirect without a code gets 400 and ends with
// "用户或授权服务拒绝了访问请求". Ends with "授权已取消" once the ticket is
// no longer current and with "浏览器授权超时，请重试" after 300 s.
Result<HeldCallback> wait_for_prompt_callback(AppState& app, const OAuthCallbackListener& listener,
                                              const std::string& expected_state,
                                              const std::optional<std::string>& ticket);

// Writes the page that ends the sign-in to the browser: the success page,
// or the failure's text HTML-escaped.
void answer_sign_in_page(int connection, const Status& outcome);

}  // namespace tovi
