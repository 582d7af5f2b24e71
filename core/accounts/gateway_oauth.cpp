/*
 * Signs in to a gateway with OAuth and stores the tokens it gets. oauth_authorize reads the
 * gateway's metadata, registers a client, sends the user to the browser, waits on a local listener
 * for the redirect, and trades the code for tokens. The job's ticket is checked before the browser
 * opens, on each pass of the wait and again before saving, so a replaced or stopped job stores
 * nothing. save_gateway_tokens takes a refreshed token reply as well; with no ticket to check, it
 * compares the stored tokens with those the refresh began from.
 */
#include "core/accounts/gateway_oauth.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <thread>
#include <utility>

#include "core/accounts/gateway_credentials.h"
#include "core/net/curl_request.h"
#include "core/net/oauth_loopback.h"
#include "core/net/service_url.h"
#include "shared/platform_desktop.h"

namespace tovi {
namespace {

using namespace std::chrono_literals;

// Passed to each wait for a request; a pass that brings none goes back to the ticket and time
// checks.
constexpr auto kIdlePause = 220ms;
constexpr auto kReadTimeout = 2s;
constexpr std::string_view kLibtvScope = "libtv:account:read libtv:project:read";

// These replies carry no length: in HTTP/1.0 the body ends when the connection closes.
constexpr std::string_view kNotFoundReply = "HTTP/1.0 404 Not Found\r\n\r\n";
constexpr std::string_view kForbiddenReply = "HTTP/1.0 403 Forbidden\r\n\r\n";
constexpr std::string_view kCancelledReply = "HTTP/1.0 400 Bad Request\r\n\r\nAuthorization cancelled.";
constexpr std::string_view kAcceptedReply =
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nToviDesign: you can close this window.";

bool nonempty_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

Json member_or_null(const Json& object, const char* name) {
  const Json* found = find_member(object, name);
  return found ? *found : Json();
}

// Milliseconds since the epoch when the reply's lifetime is an integer
// that keeps the sum within 64 bits; 0 otherwise.
int64_t token_expiry(const Json& expires_in) {
  const std::optional<int64_t> seconds = json_int(expires_in);
  if (!seconds) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Keeps the multiplication within 64 bits. A lifetime of 3600 passes and becomes 3,600,000 ms; a
  // negative one also passes and gives a time already gone.
  if (*seconds > kMax / 1000 || *seconds < kMin / 1000) return 0;
  const int64_t now = now_ms();
  const int64_t lifetime = *seconds * 1000;
  if (lifetime > 0 && now > kMax - lifetime) return 0;
  return now + lifetime;
}

}  // namespace

// Reads the authorization server's metadata, which is required, and the protected resource's,
// which is not. The three endpoints are checked here, before oauth_authorize uses any of them.
Result<GatewayOAuthMetadata> discover_gateway_oauth(const Gateway& gateway) {
  auto origin = check_service_url(gateway.url);
  if (!origin) return std::move(origin).error();
  const RequestOptions small{.announced_by = "", .max_body_bytes = kSmallReplyBytes};
  auto metadata = get_json(*origin + "/.well-known/oauth-authorization-server", small);
  if (!metadata) return std::move(metadata).error();
  GatewayOAuthMetadata discovered{std::move(metadata).value(), gateway.url};
  // If this document cannot be read or names no resource as text, the gateway's own URL stays the
  // resource.
  if (auto resource = get_json(*origin + "/.well-known/oauth-protected-resource", small)) {
    if (const Json& named = json_member(*resource, "resource"); named.is_string())
      discovered.resource = named.get<std::string>();
  }
  // A gateway reached over plain http may name http endpoints; one reached over https may not, or
  // codes and tokens would leave the encrypted connection.
  const bool local_gateway = gateway.url.starts_with("http://");
  for (const char* name : {"authorization_endpoint", "token_endpoint", "registration_endpoint"}) {
    const std::string endpoint = member_text(discovered.metadata, name);
    if (auto checked = check_service_url(endpoint); !checked) return std::move(checked).error();
    if (!local_gateway && !endpoint.starts_with("https://")) return UserError("仅支持 HTTPS 或本机服务");
  }
  return discovered;
}

// Registers a public client: "none" means the token endpoint expects no client secret. The
// redirect address must be the very one sent later with the authorization and token requests.
Json gateway_registration_request(const Gateway& gateway, const std::string& redirect_uri) {
  Json request = {{"client_name", "ToviDesign"},
                  {"grant_types", {"authorization_code", "refresh_token"}},
                  {"redirect_uris", {redirect_uri}},
                  {"response_types", {"code"}},
                  {"token_endpoint_auth_method", "none"}};
  if (gateway.id == "libtv") request["scope"] = kLibtvScope;
  return request;
}

std::string gateway_authorization_url(const Gateway& gateway, const GatewayOAuthMetadata& discovered,
                                      const std::string& client_id, const std::string& challenge,
                                      const std::string& redirect_uri, const std::string& state) {
  Json query = {{"client_id", client_id},
                {"code_challenge", challenge},
                {"code_challenge_method", "S256"},
                {"redirect_uri", redirect_uri},
                {"resource", discovered.resource},
                {"response_type", "code"},
                {"state", state}};
  if (gateway.id == "libtv") query["scope"] = kLibtvScope;
  const std::string endpoint = member_text(discovered.metadata, "authorization_endpoint");
  // An endpoint that already ends in something like ?v=2 is continued with "&", since a second "?"
  // would spoil its query.
  return endpoint + (has_query(endpoint) ? "&" : "?") + form_encode(query);
}

// Serves requests on the callback listener until one carries this sign-in's state, then answers
// its code. Unrelated requests are refused and the wait goes on; a failed check, the time limit or
// a refusal ends it with an error.
Result<std::string> wait_for_gateway_redirect(const GatewayRedirectWait& wait) {
  const auto start = std::chrono::steady_clock::now();
  const auto limit_seconds = std::chrono::duration_cast<std::chrono::seconds>(wait.limit).count();
  HttpHeadDoor door;
  watch_callback_listener(door, wait.listener, kReadTimeout);
  for (;;) {
    if (wait.check) TOVI_TRY(wait.check());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Both sides are cut to whole seconds, so a limit under one second counts as 0 and times out
    // on the first pass. The steady clock keeps changes to the system time out of it.
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() >= limit_seconds)
      return UserError("授权等待超时");
    auto next = next_callback_request(door, kIdlePause);
    if (!next) return std::move(next).error();
    if (!*next) continue;
    const int fd = (*next)->fd;
    const AcceptedSocket connection{fd};
    const std::string& line = (*next)->line;
    const std::string_view target = request_target(line);
    // "/callback?" is 10 characters long, so the cut below leaves just the pairs:
    // "/callback?code=a&state=b" gives "code=a&state=b". A browser's request for an icon ends here
    // with a 404.
    if (target.size() < 10 || !target.starts_with("/callback?")) {
      send_all(fd, kNotFoundReply);
      continue;
    }
    const std::map<std::string, std::string> query = parse_query_pairs(target.substr(10));
    // State is tested before the code, so a late redirect from an earlier sign-in can neither
    // complete nor cancel this one.
    const auto state = query.find("state");
    if (state == query.end() || state->second != wait.state) {
      send_all(fd, kForbiddenReply);
      continue;
    }
    // The right state without a code is the server's way of reporting a refusal, so waiting longer
    // would bring nothing.
    const auto code = query.find("code");
    if (code == query.end()) {
      send_all(fd, kCancelledReply);
      return UserError("用户或服务拒绝授权");
    }
    send_all(fd, kAcceptedReply);
    return code->second;
  }
}

Status oauth_authorize(AppState& ctx, const Gateway& gateway, const std::string& ticket) {
  auto discovered = discover_gateway_oauth(gateway);
  if (!discovered) return std::move(discovered).error();
  auto state = random_url_text();
  if (!state) return std::move(state).error();
  auto verifier = random_url_text();
  if (!verifier) return std::move(verifier).error();
  // Only this hash travels through the browser. The verifier itself is sent with the code in the
  // token request, which lets the server see that both come from the same client.
  const std::string challenge = pkce_s256_challenge(*verifier);

  // Held until the sign-in returns, then closed with its socket.
  auto listener = bind_oauth_callback_listener(false);
  if (!listener) return std::move(listener).error();
  const std::string& redirect_uri = listener->redirect_uri;

  // The endpoints are the gateway's word: they may not lead to this machine
  // or a private network unless the gateway itself is on this machine.
  const RequestOptions announced{.announced_by = gateway.url, .max_body_bytes = kSmallReplyBytes};
  auto registered = http_request_checked(member_text(discovered->metadata, "registration_endpoint"), "POST",
                                         {{"Content-Type", "application/json"}},
                                         to_compact(gateway_registration_request(gateway, redirect_uri)), announced);
  if (!registered) return std::move(registered).error();
  auto client = parse_network_json(registered->body);
  if (!client) return std::move(client).error();
  const Json& client_id = json_member(*client, "client_id");
  if (!nonempty_text(client_id)) return UserError("授权服务没有返回客户端编号");

  const std::string url =
      gateway_authorization_url(gateway, *discovered, client_id.get<std::string>(), challenge, redirect_uri, *state);
  const auto check = [&] { return check_gateway_ticket(gateway, ctx, ticket); };
  // Discovery and registration may have taken a while; a job stopped meanwhile must not open a
  // browser window.
  TOVI_TRY(check());
  TOVI_TRY(open_in_browser(url));
  auto code = wait_for_gateway_redirect({listener->fd, *state, check});
  if (!code) return std::move(code).error();

  Json form = {{"client_id", client_id},       {"code", *code},
               {"code_verifier", *verifier},   {"grant_type", "authorization_code"},
               {"redirect_uri", redirect_uri}, {"resource", discovered->resource}};
  // Sent only when the registration reply gave one, as some servers do even for a client
  // registered with "none".
  if (const Json& secret = json_member(*client, "client_secret"); nonempty_text(secret)) form["client_secret"] = secret;
  auto tokens = post_form_json(member_text(discovered->metadata, "token_endpoint"), form, announced);
  if (!tokens) return std::move(tokens).error();
  TOVI_TRY(check());
  return save_gateway_tokens(ctx, gateway, *tokens, *client, ticket);
}

// Builds the token record and saves it. With a ticket, `client` is the registration reply; without
// one it must be the token record the refresh started from, because the guard reads its access and
// refresh members.
Status save_gateway_tokens(AppState& ctx, const Gateway& gateway, const Json& token_reply, const Json& client,
                           const std::optional<std::string>& ticket) {
  const Json& access = json_member(token_reply, "access_token");
  if (!nonempty_text(access)) return UserError("未获得访问授权");

  Json stored_tokens;
  if (ticket) {
    auto credential = read_gateway_credential(ctx.db, ctx.data_dir, gateway_credential_key(gateway));
    if (!credential) return UserError::wrap("无法读取系统安全凭据存储", credential.error());
    if (*credential) stored_tokens = json_member(**credential, "tokens");
  } else {
    auto credential = load_gateway_credential(gateway, ctx);
    if (!credential) return std::move(credential).error();
    stored_tokens = json_member(*credential, "tokens");
  }

  // A server may leave refresh_token out when the old one stays valid, so the stored one is kept
  // then; if there is none either, the text is empty.
  std::string refresh;
  if (const Json& given = json_member(token_reply, "refresh_token"); given.is_string())
    refresh = given.get<std::string>();
  else if (const Json& kept = json_member(stored_tokens, "refresh"); kept.is_string())
    refresh = kept.get<std::string>();

  const Json tokens = {{"access", access},
                       {"client_id", member_or_null(client, "client_id")},
                       {"client_secret", member_or_null(client, "client_secret")},
                       {"exp", token_expiry(json_member(token_reply, "expires_in"))},
                       {"refresh", std::move(refresh)}};
  const auto guard = [&](const Json& current) -> Status {
    if (ticket) return check_gateway_ticket(gateway, ctx, *ticket);
    // A refresh that raced with another refresh, a sign-in or a
    // disconnect started from tokens that are no longer stored.
    const Json& now_stored = json_member(current, "tokens");
    // Say two refreshes start from access A1 and the first stores A2. The second still carries A1,
    // finds A2 stored and is turned away, so it does not overwrite the newer tokens.
    if (json_member(now_stored, "access") != json_member(client, "access") ||
        json_member(now_stored, "refresh") != json_member(client, "refresh"))
      return UserError("连接状态已改变");
    return {};
  };
  return save_gateway_config_guarded(gateway, ctx, Json{{"tokens", tokens}, {"verified", true}}, guard);
}

// Success means only that the system took the URL; whether the user finishes is learned from the
// redirect.
Status open_in_browser(std::string_view url) {
  auto opened = open_external(url);
  if (!opened) return std::move(opened).error();
  if (!*opened) return UserError("无法打开系统浏览器");
  return {};
}

}  // namespace tovi
