/*
 * Opens working sessions with the linked platforms and sends their requests. open_gateway_session
 * turns the stored credential into one token, renewing it when it is about to expire, and then, by
 * gateway id, sets a fixed tool list, proves the key or performs the MCP handshake. The session it
 * returns carries what later calls share: the token, the request counter and the server's session
 * id, the last two updated by gateway_mcp_request. Calls on one session must therefore follow one
 * another, not overlap. MCP tools are reached through gateway_call_tool, NeoWoW's own interface
 * through neowow_api_request.
 */
#include "core/accounts/gateway_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "core/accounts/gateway_oauth.h"
#include "core/net/curl_request.h"
#include "core/net/mcp_messages.h"
#include "shared/files.h"
#include "shared/platform_desktop.h"

namespace tovi {
namespace {

constexpr int64_t kRefreshMarginMs = 60000;
// Bounds list_tools against a server that keeps handing out new cursors.
constexpr int kMaxToolPages = 60;

bool nonempty_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// A code of a failure message: a number as its JSON text, a string as its
// text, anything else as nothing.
std::string code_text(const Json& code) {
  // Failure messages carry this code and leave out the text the server sent with it.
  if (code.is_number()) return code.dump();
  if (code.is_string()) return code.get<std::string>();
  return {};
}

Json workrally_tools() {
  // Has the shape list_tools produces, tool name to input schema, so callers can treat both kinds
  // of session alike.
  return Json{{"canvas_manage",
               {{"properties",
                 {{"action", {{"enum", {"list", "get"}}}},
                  {"canvas_id", {{"type", "string"}}},
                  {"page", {{"type", "integer"}, {"minimum", 1}}},
                  {"page_size", {{"type", "integer"}, {"maximum", 50}}}}}}}};
}

// The "apiKey" of <home>/.neowow/config.json, where NeoWoW's own tools
// keep it; empty when the file holds none.
Result<std::string> neowow_local_key() {
  const auto path = neowow_config_path();
  if (!path) return UserError("无法确定用户主目录，请先连接 NeoWoW");
  // O_CLOEXEC keeps the descriptor from being inherited by a program started meanwhile.
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return UserError::wrap("请先连接 NeoWoW", os_error(errno));
  std::string text;
  const int err = read_all_capped(fd, kNeowowConfigMaxBytes, text);
  ::close(fd);
  if (err != 0) return os_error(err);
  if (text.size() > kNeowowConfigMaxBytes) return UserError("NeoWoW 本机配置过大，请检查配置后重试");
  auto config = parse_network_json(text);
  if (!config) return std::move(config).error();
  const Json& key = json_member(*config, "apiKey");
  // A missing or non-text key is no error here; session_token turns the empty result into its
  // request to connect.
  return key.is_string() ? key.get<std::string>() : std::string();
}

// The access token of a "login" gateway, refreshed first when it runs out
// within 60 s. The refresh is stored only when it started from the token
// set still stored.
Result<std::string> login_token(AppState& ctx, const Gateway& gateway, const Json& credential) {
  const Json& tokens = json_member(credential, "tokens");
  const Json& access = json_member(tokens, "access");
  if (!nonempty_text(access)) return UserError("请先完成浏览器授权");
  const std::optional<int64_t> exp = json_int(json_member(tokens, "exp"));
  // `exp` is in milliseconds on the clock of now_ms; missing or 0 means no known end, and the
  // token is used as it is. With 90 s left the stored token is returned; with 45 s left it is
  // refreshed, so that it does not run out during the work that follows.
  if (!exp || *exp == 0 || now_ms() + kRefreshMarginMs < *exp) return access.get<std::string>();

  const Json& refresh = json_member(tokens, "refresh");
  if (!nonempty_text(refresh)) return UserError("授权已到期，请重新连接");
  auto discovered = discover_gateway_oauth(gateway);
  if (!discovered) return std::move(discovered).error();
  // A refresh token belongs to the client it was issued to, so the client id comes from the stored
  // token set. The secret is added if that set holds one.
  Json form = {{"client_id", json_member(tokens, "client_id")},
               {"grant_type", "refresh_token"},
               {"refresh_token", refresh},
               {"resource", discovered->resource}};
  if (const Json& secret = json_member(tokens, "client_secret"); nonempty_text(secret)) form["client_secret"] = secret;
  auto reply = post_form_json(member_text(discovered->metadata, "token_endpoint"), form,
                              {.announced_by = gateway.url, .max_body_bytes = kSmallReplyBytes});
  if (!reply) return std::move(reply).error();
  // Without a ticket the store compares against `tokens`, the set this refresh began with. If
  // another refresh or sign-in was stored meanwhile, this fails rather than overwriting the newer
  // set. Storing comes before returning, since a server may replace the refresh token with each
  // use.
  TOVI_TRY(save_gateway_tokens(ctx, gateway, *reply, tokens, std::nullopt));
  return member_text(*reply, "access_token");
}

Result<std::string> session_token(AppState& ctx, const Gateway& gateway, const Json& credential) {
  // Whatever is not "key" takes the browser token path, including an unexpected value in an added
  // gateway's entry.
  if (gateway.auth != "key") return login_token(ctx, gateway, credential);
  std::string key = member_text(credential, "key");
  // A key stored by the library wins. The local one is read anew for each session and is not
  // copied into the credential store.
  if (key.empty() && gateway.id == "neowow") {
    auto local = neowow_local_key();
    if (!local) return std::move(local).error();
    key = std::move(local).value();
  }
  if (key.empty()) return UserError("请先连接" + gateway.label);
  return key;
}

Status list_tools(GatewaySession& session) {
  std::set<std::string> cursors;
  Json params = Json::object();
  for (int request = 0; request < kMaxToolPages; ++request) {
    auto listed = gateway_mcp_request(session, "tools/list", params);
    if (!listed) return std::move(listed).error();
    if (const Json& tools = json_member(*listed, "tools"); tools.is_array()) {
      for (const Json& tool : tools) {
        const Json& name = json_member(tool, "name");
        // A tool without a schema is kept with null, and a name that appears again replaces the
        // earlier entry.
        if (name.is_string()) session.tools[name.get<std::string>()] = json_member(tool, "inputSchema");
      }
    }
    const std::string cursor = member_text(*listed, "nextCursor");
    // An empty cursor marks the last page, and a repeated one would go in circles: with cursors a,
    // b, a the loop ends after the third request. Stopping here or at the page limit keeps the
    // tools found so far and is not a failure.
    if (cursor.empty() || !cursors.insert(cursor).second) break;
    params = Json{{"cursor", cursor}};
  }
  return {};
}

}  // namespace

Result<Json> gateway_mcp_request(GatewaySession& session, std::string_view method, Json params) {
  // Notifications use up a number too, though they send none: if "initialize" has id n, the
  // notification after it takes n+1 and the first "tools/list" is n+2.
  session.request_counter += 1;
  const bool notification = is_mcp_notification(method);
  Json message = {{"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", std::move(params)}};
  // In JSON-RPC the missing id is what marks a notification, to which no reply is due.
  if (!notification) message["id"] = session.request_counter;

  // WorkRally's endpoint refuses a client that offers an event stream.
  const char* accept = session.gateway.id == "workrally" ? "application/json" : "application/json, text/event-stream";
  HttpHeaders headers = {
      {"Content-Type", "application/json"}, {"Accept", accept}, {"Authorization", "Bearer " + session.token}};
  if (!session.mcp_session_id.empty()) headers.emplace_back("mcp-session-id", session.mcp_session_id);

  auto sent = http_request_checked(session.gateway.url, "POST", headers, to_compact(message));
  if (!sent) return std::move(sent).error();
  // The server may assign the id with its first reply and expects it back from then on. A reply
  // without one leaves the known id in place.
  if (!sent->mcp_session_id.empty()) session.mcp_session_id = sent->mcp_session_id;
  if (notification) return Json();

  std::optional<Json> reply;
  // A server may answer with plain JSON or with an event stream. The body is tried as one document
  // first; failing that, the stream is searched for the reply with this request's id.
  if (auto whole = parse_network_json(sent->body))
    reply = std::move(whole).value();
  else
    reply = mcp_event_stream_reply(sent->body, session.request_counter);
  if (!reply) return UserError("MCP 响应无法解析");
  if (const Json& error = json_member(*reply, "error"); !error.is_null())
    return UserError("MCP 请求失败（" + code_text(json_member(error, "code")) + "）");
  // A reply with neither error nor result gives null, which callers read as having no members.
  return json_member(*reply, "result");
}

Result<GatewaySession> open_gateway_session(AppState& ctx, const Gateway& gateway) {
  auto credential = load_gateway_credential(gateway, ctx);
  if (!credential) return std::move(credential).error();
  auto token = session_token(ctx, gateway, *credential);
  if (!token) return std::move(token).error();
  GatewaySession session;
  session.gateway = gateway;
  session.token = std::move(token).value();
  if (gateway.id == "workrally") {
    // Nothing is sent here, so a wrong WorkRally key shows at the first tool call.
    session.tools = workrally_tools();
  } else if (gateway.id == "neowow") {
    // Only proves the key.
    auto profile = neowow_api_request(session, "/user/profile");
    if (!profile) return std::move(profile).error();
  } else {
    // MCP fixes this order: "initialize", then the "initialized" notification, then other
    // requests. The session id from the first reply is already sent along with the second message.
    const Json hello = {{"capabilities", Json::object()},
                        {"clientInfo", {{"name", "ToviDesign"}, {"version", "1.0.0"}}},
                        {"protocolVersion", "2025-06-18"}};
    auto initialized = gateway_mcp_request(session, "initialize", hello);
    if (!initialized) return std::move(initialized).error();
    auto notified = gateway_mcp_request(session, "notifications/initialized", Json::object());
    if (!notified) return std::move(notified).error();
    TOVI_TRY(list_tools(session));
  }
  return session;
}

Result<Json> neowow_api_request(GatewaySession& session, std::string_view path) {
  std::string url = session.gateway.url;
  while (url.ends_with('/')) url.pop_back();
  url += path;
  auto sent = http_request_checked(url, "GET", {{"api-key", session.token}, {"timestamp", std::to_string(now_ms())}},
                                   std::nullopt);
  if (!sent) return std::move(sent).error();
  auto envelope = parse_network_json(sent->body);
  if (!envelope) return std::move(envelope).error();
  const Json& code = json_member(*envelope, "code");
  // Either sign of success is enough, a true "success" or an integer code of 0; an envelope with
  // neither is a failure.
  const bool success = json_member(*envelope, "success") == true || (code.is_number_integer() && code == 0);
  if (!success) return UserError("NeoWoW 读取失败（" + code_text(json_member(*envelope, "errCode")) + "）");
  return json_member(*envelope, "data");
}

Result<Json> gateway_call_tool(GatewaySession& session, const std::string& name, Json arguments) {
  auto result = gateway_mcp_request(session, "tools/call", Json{{"arguments", std::move(arguments)}, {"name", name}});
  if (!result) return std::move(result).error();
  // MCP reports a tool's own failure inside a successful reply, so gateway_mcp_request does not
  // catch it.
  if (json_member(*result, "isError") == true) return UserError("读取工具 " + name + " 执行失败");
  if (const Json& structured = json_member(*result, "structuredContent"); !structured.is_null()) return structured;
  // Text parts are joined before parsing, as a JSON value may be spread over several: "[1," and
  // "2]" become an array of two numbers. Text that does not parse is returned as a JSON string.
  std::string joined;
  const std::vector<std::string> texts = collect_text_content(json_member(*result, "content"));
  for (size_t i = 0; i < texts.size(); ++i) joined += (i == 0 ? "" : "\n") + texts[i];
  if (auto parsed = parse_network_json(joined)) return std::move(parsed).value();
  return Json(std::move(joined));
}

std::vector<std::string> collect_text_content(const Json& content) {
  std::vector<std::string> texts;
  if (!content.is_array()) return texts;
  // Elements without text, such as images, are skipped; the others keep their order.
  for (const Json& element : content)
    if (const Json& text = json_member(element, "text"); text.is_string()) texts.push_back(text.get<std::string>());
  return texts;
}

}  // namespace tovi
