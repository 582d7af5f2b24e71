// The local HTTP server of the service process: a small HTTP/1.1 server on
// 127.0.0.1 with the health probe, the token-guarded REST routes under /v1/
// and MCP over HTTP at /mcp, one request per connection. The service start-up
// and the `save` operation of agentControl call serve_local_api; the request
// helpers are declared here for the tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime/app_state.h"
#include "shared/http_wire.h"

namespace tovi {

// Limits on what one client can make the server hold.
inline constexpr size_t kMaxRequestLineBytes = 16 * 1024;  // request line and each header line
inline constexpr size_t kMaxHeaderLines = 100;
inline constexpr size_t kMaxBodyBytes = 4 * 1024 * 1024;
// Connections still sending their request head, read together on the
// accept thread, each for a few seconds at most; past this many the one
// that has waited longest is let go for a newcomer, so that idle or slow
// clients cannot keep out one whose request is ready.
inline constexpr size_t kMaxPendingHeads = 128;
// What one pending head may hold: a request line and a header line of the
// largest size together, with room to spare.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;
// Requests whose head is in and that are being answered on it alone (the
// health probe, a refusal); past this many a new one is turned away at once.
inline constexpr int kMaxHeadAnswers = 128;
// Requests that passed every check of their head (the token among them)
// and are reading their body or running; the health probe is answered
// beyond this cap.
inline constexpr int kMaxLiveConnections = 32;

// How many requests hold one of those places right now.
int live_local_api_connections();

// Starts, restarts or stops the server to match the stored configuration.
// Never fails: a listener that cannot start leaves its reason in the
// `error` of LocalApiState. A stop or restart waits for the previous
// listener to close, so the same port can be bound again at once.
void serve_local_api(AppState& state);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

std::optional<std::pair<std::string, std::string>> split_query_pair(std::string_view piece);
const std::pair<std::string, std::string>* find_query_pair(const QueryPairs& pairs, std::string_view key);

// A signed 64-bit decimal (optional sign, digits only), else none.
std::optional<int64_t> parse_decimal_i64(std::string_view text);

// Exposed for tests only; not part of this module's interface.
// (path, query) split at the first "?".
std::pair<std::string, std::string> split_request_target(const std::string& target);
// The token of a "Bearer " value (the scheme in any letter case), trimmed; else none.
std::optional<std::string> strip_bearer(const std::string& value);
QueryPairs parse_query(std::string_view query);
std::string decode_query_component(std::string_view text);
std::string query_value(const QueryPairs& pairs, std::string_view key);

// The token a request offers: the Bearer token of the first Authorization
// header, else the X-Tovi-Token header, else the empty text.
std::string request_token(const HeaderList& headers);
// True when `offered` is the configured token; an empty configured token
// (none could be had) matches nothing.
bool token_matches(const std::string& configured, const std::string& offered);

// The one argument of `list` for GET /v1/assets.
Json asset_list_args(const QueryPairs& pairs);

// A browser's Origin that names this machine (http or https to 127.0.0.1,
// localhost or [::1], any port); pages elsewhere are refused.
bool is_loopback_origin(std::string_view origin);
// The Host header a client of this listener sends: 127.0.0.1:<port> or
// localhost:<port>. Anything else is a rebound name or a stray request.
bool is_local_host_header(std::string_view host, uint16_t port);

}  // namespace tovi
