/*
 * Turns a request's outcome into a script calling toviReply and posts it to the sender's tab.
 */
#include "desktop/page_reply.h"

namespace tovi {

std::string send_reply(int64_t id, const Json& result, const std::optional<std::string>& error) {
  // For id 7 and the error text no, this gives window.toviReply(7,"no",null); JSON encoding quotes
  // and escapes the text.
  return "window.toviReply(" + std::to_string(id) + "," + (error ? to_compact(Json(*error)) : "null") + "," +
         (error ? "null" : to_compact(result)) + ")";
}

void post_reply(const LoopProxy& proxy, const ReplyTarget& target, const Json& result,
                const std::optional<std::string>& error) {
  (void)post_event(proxy, UserEvent(user_event::EvalScript{send_reply(target.request_id, result, error), target.tab}));
}

void post_reply_result(const LoopProxy& proxy, const ReplyTarget& target, const Result<Json>& outcome) {
  if (outcome) {
    post_reply(proxy, target, *outcome, std::nullopt);
  } else {
    post_reply(proxy, target, Json(), outcome.error().joined());
  }
}

}  // namespace tovi
