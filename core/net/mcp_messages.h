// The JSON-RPC message rules that every MCP client of the core shares: which
// methods are notifications, and how the answer to one request is found in
// an event-stream reply. The prompt service's client and the gateways'
// transport both send their messages through curl_request.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "shared/json.h"

namespace tovi {

// Whether a method is sent without an id: at least 14 bytes starting with
// "notifications/".
bool is_mcp_notification(std::string_view method);

// The answer to request `id` inside an event-stream body: the first "data:"
// line (CR before LF dropped, the rest trimmed) that parses with the
// network reader and carries that id as a non-negative integer. Other lines
// and messages (server notifications, answers to other requests, string
// ids) are passed over.
std::optional<Json> mcp_event_stream_reply(std::string_view body, uint64_t id);

}  // namespace tovi
