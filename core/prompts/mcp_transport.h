// The client side of the remote prompt service's MCP exchange: JSON-RPC 2.0
// messages POSTed to one endpoint, each answered by a plain JSON body or an
// event stream. One connection record per catalogue run; every call is one
// curl_request and one of four outcomes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/mcp_messages.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

struct PromptMcpConnection {
  std::string url;                    // as the user gave it
  std::string session_id;             // the last non-empty "mcp-session-id" the service sent
  std::optional<std::string> bearer;  // none or empty: no Authorization header
  uint64_t next_id = 0;               // bumped by every call, notifications included
};

struct PromptMcpReply {
  enum class Kind { Ok, AuthRequired, MethodNotFound, Failed };
  Kind kind = Kind::Ok;
  Json result;          // Ok: the reply's "result" (null when absent or a notification)
  uint16_t status = 0;  // AuthRequired: 401 or 403
  std::string message;  // MethodNotFound: the service's message as sent
  UserError error;      // Failed
};

// Sends one request (or notification) and classifies the answer. The
// session id of the reply is kept before its status is judged, so one sent
// with a 403 is used by later calls.
PromptMcpReply prompt_mcp_rpc(PromptMcpConnection& conn, std::string_view method, Json params);

}  // namespace tovi
