/*
 * Runs a browser sign-in from endpoint discovery to stored tokens. The loopback listener is bound
 * before the client is registered, because its redirect address goes into the registration, the
 * authorisation query and the code exchange alike. After the browser opens, the wait loop picks
 * out the redirect that carries the expected state, and its code is traded for tokens while that
 * browser socket is held open. SignInClient carries what these steps share, and the ticket ties
 * the wait and the final state update to the job that started them.
 */
#include "core/prompts/prompt_authorize.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "core/net/curl_request.h"
#include "core/net/service_url.h"
#include "core/prompts/prompt_credentials.h"
#include "core/prompts/prompt_endpoints.h"
#include "core/prompts/prompt_sync_state.h"
#include "shared/platform_desktop.h"
#include "shared/text.h"

namespace tovi {
namespace {

using namespace std::chrono_literals;

// The wait ends once more than 299 whole seconds have passed.
constexpr auto kWaitSeconds = 299;
// Length of one listener wait. The loop looks at the ticket and the clock only between waits, so a
// longer value makes a cancel slower to notice.
constexpr auto kIdlePoll = 200ms;
constexpr auto kReceiveTimeout = 2s;

// None of these answers carries a Content-Length. In HTTP/1.0 the closing of the connection then
// marks the end of the body, so the socket has to be closed once the text is sent.
constexpr std::string_view kNotFound = "HTTP/1.0 404 Not Found\r\n\r\n";
constexpr std::string_view kForbidden = "HTTP/1.0 403 Forbidden\r\n\r\n";
constexpr std::string_view kNoCode = "HTTP/1.0 400 Bad Request\r\n\r\nAuthorization cancelled.";
constexpr std::string_view kPageHead =
    "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
    "<!doctype html><meta charset=utf-8><title>ToviDesign</title><body style='background:#0f0f0f;"
    "color:#f5f5f5;font-family:-apple-system,sans-serif;display:grid;place-items:center;height:90vh'><div>";
constexpr std::string_view kSuccessBody =
    "<h2>TOVI MCP 授权完成</h2><p>请返回 ToviDesign，提示词库抓取将自动继续。</p>";

// The type test must come first: get_ref throws when the value is not a string.
bool nonempty_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// The registered client: the service's answer to dynamic registration.
Result<Json> register_client(const std::string& endpoint, const std::string& redirect_uri, const std::string& scope,
                             const std::string& service_url) {
  // The "none" method registers a public client, which proves itself with the PKCE verifier
  // instead of a secret. If the service returns a secret all the same, finish_sign_in sends and
  // stores it.
  const Json body = {{"client_name", "ToviDesign"},
                     {"redirect_uris", Json::array({redirect_uri})},
                     {"grant_types", Json::array({"authorization_code", "refresh_token"})},
                     {"response_types", Json::array({"code"})},
                     {"token_endpoint_auth_method", "none"},
                     {"scope", scope}};
  // The endpoint is the service's word: it may not lead to this machine or
  // a private network unless the service itself is on this machine.
  auto reply = curl_request(endpoint, "POST", {{"Content-Type", "application/json"}}, body.dump(),
                            {.announced_by = service_url, .max_body_bytes = kSmallReplyBytes});
  if (!reply) return std::move(reply).error();
  if (reply->status < 200 || reply->status > 299)
    return UserError("OAuth 客户端动态注册失败（HTTP " + std::to_string(reply->status) + "）");
  return parse_network_json(reply->body);
}

// The values that the browser step and the code exchange must agree on. They are filled in by
// authorize_prompt_mcp and only read by finish_sign_in.
struct SignInClient {
  OAuthMetadata metadata;
  Json registration;
  std::string redirect_uri;
  std::string verifier;
};

// Trades the code for tokens, stores them and marks the connection as
// signed in: everything the page answered to the browser depends on.
Result<std::string> finish_sign_in(AppState& app, const std::string& url, const SignInClient& client,
                                   const std::string& code, const std::optional<std::string>& ticket) {
  const Json& server = client.metadata.authorization_server;
  const std::string client_id = member_text(client.registration, "client_id");
  const Json& client_secret = json_member(client.registration, "client_secret");
  // The redirect_uri has to equal the one in the authorisation request, and code_verifier has to
  // hash to the code_challenge sent there; otherwise a conforming token endpoint refuses the code.
  Json form = {{"grant_type", "authorization_code"},
               {"code", code},
               {"redirect_uri", client.redirect_uri},
               {"client_id", client_id},
               {"code_verifier", client.verifier}};
  if (!client.metadata.resource.empty()) form["resource"] = client.metadata.resource;
  // The built-in client's registration holds just a client_id, so this is skipped for it.
  if (nonempty_text(client_secret)) form["client_secret"] = client_secret;
  auto reply = post_form_urlencoded(member_text(server, "token_endpoint"), form, url);
  if (!reply) return std::move(reply).error();
  const Json& access = json_member(*reply, "access_token");
  if (!nonempty_text(access)) return UserError("授权未返回 access_token");

  // Starting from the stored entry keeps its key; only the tokens are replaced. The old tokens
  // must still be in the entry while the new set is built, since refresh_token_or_stored falls
  // back on them when the reply brings no refresh token.
  Json entry = load_prompt_mcp_credential(app.data_dir, url);
  if (!entry.is_object()) entry = Json::object();
  const Json* reply_refresh = find_member(*reply, "refresh_token");
  entry["tokens"] = {
      {"access", access},
      {"refresh", refresh_token_or_stored(reply_refresh ? *reply_refresh : Json(), entry).value_or("")},
      {"client_id", client_id},
      {"client_secret", nonempty_text(client_secret) ? client_secret : Json()},
      {"exp", token_expiry_ms(json_member(*reply, "expires_in"))},
      {"resource", client.metadata.resource},
      {"token_endpoint", json_member(server, "token_endpoint")},
  };
  // The tokens are saved before the state is updated, so hasCredential is not announced for tokens
  // that could not be stored. If the state update fails, the sign-in reports an error although the
  // tokens are already saved.
  TOVI_TRY(save_prompt_mcp_credential(app.data_dir, url, entry));
  TOVI_TRY(update_prompt_sync_state(
      app, ticket, Json{{"url", url}, {"hasCredential", true}, {"authMode", "oauth"}, {"needAuth", false}}));
  return access.get<std::string>();
}

}  // namespace

// The source gives up the descriptor, so its destructor does not close the connection the new
// object now owns.
HeldCallback::HeldCallback(HeldCallback&& other) noexcept : code(std::move(other.code)), connection(other.connection) {
  other.connection = -1;
}

HeldCallback::~HeldCallback() {
  if (connection >= 0) ::close(connection);
}

std::optional<std::string> refresh_token_or_stored(const Json& reply_refresh, const Json& entry) {
  if (reply_refresh.is_string()) return reply_refresh.get<std::string>();
  const Json& stored = json_member(json_member(entry, "tokens"), "refresh");
  if (stored.is_string()) return stored.get<std::string>();
  return std::nullopt;
}

std::optional<int64_t> now_ms_plus(int64_t offset_ms) {
  int64_t sum = 0;
  if (__builtin_add_overflow(now_ms(), offset_ms, &sum)) return std::nullopt;
  return sum;
}

int64_t token_expiry_ms(const Json& expires_in) {
  const std::optional<int64_t> seconds = json_int(expires_in);
  if (!seconds || *seconds < 0) return 0;
  int64_t offset = 0;
  // An expires_in of 3600 gives an offset of 3,600,000 ms. Above 9,223,372,036,854,775 seconds the
  // product no longer fits and the expiry counts as unknown.
  if (__builtin_mul_overflow(*seconds, int64_t{1000}, &offset)) return 0;
  return now_ms_plus(offset).value_or(0);
}

std::string authorization_url(const std::string& endpoint, const std::string& encoded_query) {
  // "/auth" becomes "/auth?scope=a", while "/auth?t=1" becomes "/auth?t=1&scope=a". The query must
  // already be encoded.
  return endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + encoded_query;
}

Result<HeldCallback> wait_for_prompt_callback(AppState& app, const OAuthCallbackListener& listener,
                                              const std::string& expected_state,
                                              const std::optional<std::string>& ticket) {
  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  HttpHeadDoor door;
  watch_callback_listener(door, listener.fd, kReceiveTimeout);
  for (;;) {
    // Without a ticket there is nothing to cancel, and the time limit alone bounds an unanswered
    // wait. A failure to read the current ticket also ends the wait.
    if (ticket) {
      auto current = is_current_ticket(app, *ticket);
      if (!current) return std::move(current).error();
      if (!*current) return UserError("授权已取消");
    }
    // The limit is 299 + 1 = 300 seconds: at 299.9 s the loop goes on, at 300 s it stops. The test
    // runs before each poll, so requests for other paths cannot extend the wait.
    if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(kWaitSeconds + 1))
      return UserError("浏览器授权超时，请重试");
    auto next = next_callback_request(door, kIdlePoll);
    if (!next) return std::move(next).error();
    if (!*next) continue;
    AcceptedSocket connection{(*next)->fd};
    const std::string& line = (*next)->line;
    // No request line means there is nothing to judge, so the connection is dropped without an
    // answer.
    if (line.empty()) continue;
    const std::string_view target = request_target(line);
    // This test makes the substr below valid. The text after the prefix is parsed as query pairs,
    // so the prefix has to reach up to where the query begins.
    if (!target.starts_with(listener.path_prefix)) {
      send_all(connection.fd, kNotFound);
      continue;
    }
    const auto pairs = parse_query_pairs(target.substr(listener.path_prefix.size()));
    const auto state = pairs.find("state");
    // The state is checked before the code, so a request that does not carry this sign-in's state
    // can neither supply a code nor end the wait as a refusal.
    if (state == pairs.end() || state->second != expected_state) {
      send_all(connection.fd, kForbidden);
      continue;
    }
    const auto code = pairs.find("code");
    // An OAuth refusal comes back with the state and an error but no code. As the state matched,
    // it is the answer to this sign-in and waiting longer is pointless.
    if (code == pairs.end()) {
      send_all(connection.fd, kNoCode);
      return UserError("用户或授权服务拒绝了访问请求");
    }
    HeldCallback held;
    held.code = code->second;
    // Setting the old field to -1 moves the descriptor into held, which closes it when the caller
    // drops the result.
    held.connection = std::exchange(connection.fd, -1);
    return held;
  }
}

void answer_sign_in_page(int connection, const Status& outcome) {
  // kPageHead leaves its div and body open; both outcomes add their text and share the closing
  // tags below.
  std::string page(kPageHead);
  if (outcome)
    page += kSuccessBody;
  else
    page += "<h2>TOVI MCP 授权失败</h2><p>" + html_escape(outcome.error().joined()) + "</p>";
  page += "</div></body>";
  send_all(connection, page);
}

Result<std::string> authorize_prompt_mcp(AppState& app, const std::string& url,
                                         const std::optional<std::string>& ticket) {
  SignInClient client;
  auto metadata = discover_oauth_metadata(url);
  if (!metadata) return std::move(metadata).error();
  client.metadata = std::move(metadata).value();
  const Json& server = client.metadata.authorization_server;

  const Json& registration_endpoint = json_member(server, "registration_endpoint");
  // Registration needs an endpoint that is named and also passes check_service_url. Failing
  // either, only the built-in tenant can go on, with its fixed client id; other services are told
  // to use a token before a port is bound or a browser opened.
  const bool registers =
      nonempty_text(registration_endpoint) && check_service_url(registration_endpoint.get<std::string>());
  if (!registers && !client.metadata.is_builtin_tenant)
    return UserError("当前 MCP 服务未开启动态客户端注册（DCR），请在「Bearer 密钥」栏填入个人访问令牌后同步");

  // Only the built-in client's redirect is registered on the fixed port.
  auto listener = bind_oauth_callback_listener(!registers);
  if (!listener) return std::move(listener).error();
  client.redirect_uri = listener->redirect_uri;
  const std::string scope = prompt_mcp_scopes(client.metadata);

  if (registers) {
    auto registration = register_client(registration_endpoint.get<std::string>(), client.redirect_uri, scope, url);
    if (!registration) return std::move(registration).error();
    client.registration = std::move(registration).value();
  } else {
    client.registration = Json{{"client_id", builtin_prompt_client_id()}};
  }
  // Checked before the browser opens, so that a registration reply without an id does not send the
  // user through a sign-in that cannot be completed.
  const Json& client_id = json_member(client.registration, "client_id");
  if (!nonempty_text(client_id)) return UserError("授权服务未返回客户端编号");

  // State and verifier are two separate values because the state travels through the browser's
  // address, while the verifier stays here until the code exchange. The browser sees only its S256
  // challenge.
  auto state = new_prompt_ticket();
  if (!state) return std::move(state).error();
  auto verifier = new_prompt_ticket();
  if (!verifier) return std::move(verifier).error();
  client.verifier = std::move(verifier).value();

  Json query = {{"response_type", "code"},
                {"client_id", client_id},
                {"redirect_uri", client.redirect_uri},
                {"state", *state},
                {"code_challenge", pkce_s256_challenge(client.verifier)},
                {"code_challenge_method", "S256"},
                {"scope", scope}};
  if (!client.metadata.resource.empty()) query["resource"] = client.metadata.resource;
  // There are two ways to fail: the call itself returns an error, or it succeeds with false
  // because no browser was opened.
  auto opened = open_external(authorization_url(member_text(server, "authorization_endpoint"), form_encode(query)));
  if (!opened) return std::move(opened).error();
  if (!*opened) return UserError("无法打开系统浏览器");

  auto callback = wait_for_prompt_callback(app, *listener, *state, ticket);
  if (!callback) return std::move(callback).error();
  // The browser's connection stays open through the exchange (curl bounds
  // it), so the page tells what really happened.
  auto access = finish_sign_in(app, url, client, callback->code, ticket);
  answer_sign_in_page(callback->connection, access ? Status() : Status(access.error()));
  return access;
}

}  // namespace tovi
