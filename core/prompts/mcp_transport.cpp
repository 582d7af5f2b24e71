#include "core/prompts/mcp_transport.h"

#include <limits>
#include <utility>

#include "core/accounts/curl_request.h"
#include "shared/text.h"

namespace tovi {
namespace {

PromptMcpReply failed(UserError error) {
  PromptMcpReply reply;
  reply.kind = PromptMcpReply::Kind::Failed;
  reply.error = std::move(error);
  return reply;
}

// The answer to request `id` inside an event-stream body: the first "data:"
// line that parses and carries that id; other lines and messages (server
// notifications, answers to other requests) are passed over.
std::optional<Json> event_stream_answer(std::string_view body, uint64_t id) {
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (!line.starts_with("data:")) continue;
    auto message = parse_network_json(line.substr(5));
    if (!message) continue;
    const Json& message_id = json_member(*message, "id");
    if (message_id.is_number_unsigned() && message_id.get<uint64_t>() == id) return std::move(message).value();
  }
  return std::nullopt;
}

// The error's code as a signed 64-bit integer; 0 when it is none.
int64_t error_code(const Json& error) {
  const Json& code = json_member(error, "code");
  if (code.is_number_integer() && !code.is_number_unsigned()) return code.get<int64_t>();
  if (code.is_number_unsigned() && code.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(code.get<uint64_t>());
  return 0;
}

}  // namespace

bool is_mcp_notification(std::string_view method) {
  return method.size() >= 14 && method.starts_with("notifications/");
}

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
  if (notification) return {};

  std::optional<Json> message;
  if (auto whole = parse_network_json(http.body))
    message = std::move(whole).value();
  else
    message = event_stream_answer(http.body, conn.next_id);
  if (!message) return failed(UserError("MCP 响应无法解析"));

  const Json& error = json_member(*message, "error");
  if (!error.is_null()) {
    const int64_t code = error_code(error);
    std::string text = member_text(error, "message");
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
