/*
 * Recognises notification methods and finds one request's answer in an event stream. Both
 * functions are stateless.
 */
#include "core/net/mcp_messages.h"

#include <utility>

#include "core/net/curl_request.h"

namespace tovi {

bool is_mcp_notification(std::string_view method) {
  return method.size() >= 14 && method.starts_with("notifications/");
}

std::optional<Json> mcp_event_stream_reply(std::string_view body, uint64_t id) {
  size_t start = 0;
  // A final line without LF is still read; start then passes the size and ends the loop.
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (!line.starts_with("data:")) continue;
    auto message = parse_network_json(line.substr(5));
    // An unreadable message does not end the search, since the answer may follow it.
    if (!message) continue;
    const Json& message_id = json_member(*message, "id");
    if (message_id.is_number_unsigned() && message_id.get<uint64_t>() == id) return std::move(message).value();
  }
  return std::nullopt;
}

}  // namespace tovi
