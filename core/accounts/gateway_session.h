// One opened connection to a gateway for one operation on one thread: the
// credential turned into a usable token (refreshed when it is about to run
// out), and for platforms reached over MCP the table of tools they offer.
// NeoWoW is spoken to over its REST interface, every other platform with
// JSON-RPC messages POSTed to its endpoint.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/gateway_registry.h"
#include "core/runtime/app_state.h"

namespace tovi {

struct GatewaySession {
  Gateway gateway;
  std::string token;            // OAuth access token or API key
  std::string mcp_session_id;   // the last non-empty one a reply carried
  Json tools = Json::object();  // tool name → its input schema (null without one)
  uint64_t request_counter = 0;
};

// NeoWoW's own local configuration may be at most this long.
inline constexpr size_t kNeowowConfigMaxBytes = 1048576;

// One JSON-RPC request or notification on the session. A notification
// gives null; a request the reply's "result" (null without one), found in
// a JSON body or in an event stream. Fails with the request's error,
// "MCP 响应无法解析" or "MCP 请求失败（<code>）".
Result<Json> gateway_mcp_request(GatewaySession& session, std::string_view method, Json params);

// Reads the credential, refreshes a token that runs out within 60 s, and
// proves the key (NeoWoW) or lists the tools (MCP). WorkRally's tools are a
// fixed table and its open sends nothing.
Result<GatewaySession> open_gateway_session(AppState& ctx, const Gateway& gateway);

// A GET of NeoWoW's REST interface: the envelope's "data", or
// "NeoWoW 读取失败（<errCode>）".
Result<Json> neowow_api_request(GatewaySession& session, std::string_view path);

// "tools/call": the structured content, else the content texts joined by
// a line feed as JSON (or as a string when they are no JSON).
Result<Json> gateway_call_tool(GatewaySession& session, const std::string& name, Json arguments);

// The "text" of each element of a tool result's "content" array that has
// one, in order.
std::vector<std::string> collect_text_content(const Json& content);

}  // namespace tovi
