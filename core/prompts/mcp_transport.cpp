/*
 * Sends one JSON-RPC message over HTTP and reduces the answer to one reply kind. The checks run
 * from the outside in: transport error, authorisation status, other HTTP status, body, the
 * JSON-RPC error member, and last the result. The connection record changes on the way, its
 * counter before sending and its session id after a reply, so a later call builds on the earlier
 * ones. The record has no lock, so calls that share it must not overlap.
 */
#include "core/prompts/mcp_transport.h"

#include <limits>
#include <utility>

#include "core/net/curl_request.h"
#include "core/net/mcp_messages.h"
#include "shared/text.h"

namespace tovi {
namespace {

PromptMcpReply failed(UserError error) {
  PromptMcpReply reply;
  reply.kind = PromptMcpReply::Kind::Failed;
  reply.error = std::move(error);
  return reply;
}

// The error's code as a signed 64-bit integer; 0 when it is none.
int64_t error_code(const Json& error) {
  const Json& code = json_member(error, "code");
  // is_number_integer is also true for unsigned values, so those are left to the range check
  // below; a code of 2^63 or more gives 0.
  if (code.is_number_integer() && !code.is_number_unsigned()) return code.get<int64_t>();
  if (code.is_number_unsigned() && code.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(code.get<uint64_t>());
  return 0;
}

}  // namespace

PromptMcpReply prompt_mcp_rpc(PromptMcpConnection& conn, std::string_view method, Json params) {
  conn.next_id += 1;
  const bool notification = is_mcp_notification(method);
  Json request = {{"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", std::move(params)}};
  if (!notification) request["id"] = conn.next_id;

  HttpHeaders headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  if (conn.bearer && !conn.bearer->empty()) headers.emplace_back("Authorization", "Bearer " + *conn.bearer);
  if (!conn.session_id.empty()) headers.emplace_back("mcp-session-id", conn.session_id);

  auto sent = curl_request(conn.url, "POST", headers, to_compact(request));
  if (!sent) return failed(std::move(sent).error());
  const HttpReply& http = *sent;
  if (!http.mcp_session_id.empty()) conn.session_id = http.mcp_session_id;
  if (http.status == 401 || http.status == 403) {
    PromptMcpReply reply;
    reply.kind = PromptMcpReply::Kind::AuthRequired;
    reply.status = http.status;
    return reply;
  }
  if (http.status < 200 || http.status > 299)
    return failed(UserError("MCP 服务返回 HTTP " + std::to_string(http.status)));
  // Comes after the status checks, so a notification still reports an HTTP failure, but its body
  // is not parsed.
  if (notification) return {};

  std::optional<Json> message;
  // next_id still holds the id sent with this request, which is what the event stream is searched
  // for.
  if (auto whole = parse_network_json(http.body))
    message = std::move(whole).value();
  else
    message = mcp_event_stream_reply(http.body, conn.next_id);
  if (!message) return failed(UserError("MCP 响应无法解析"));

  const Json& error = json_member(*message, "error");
  if (!error.is_null()) {
    const int64_t code = error_code(error);
    std::string text = member_text(error, "message");
    // -32601 is the JSON-RPC code for an unknown method. The text test covers services that use
    // another code: -32000 with "Tool Not Found" lands here too.
    if (code == -32601 || ascii_lower(text).find("not found") != std::string::npos) {
      PromptMcpReply reply;
      reply.kind = PromptMcpReply::Kind::MethodNotFound;
      reply.message = std::move(text);
      return reply;
    }
    return failed(UserError("MCP 错误(" + std::to_string(code) + ")：" + text));
  }
  PromptMcpReply reply;
  reply.result = json_member(*message, "result");
  return reply;
}

}  // namespace tovi
