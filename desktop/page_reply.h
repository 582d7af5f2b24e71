// The answer to a page's request: the reply script the page runs and its
// posting to the UI thread, which runs it in the sender's page. Any thread
// may answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/user_event.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// "window.toviReply(" id "," error "," result ")": error is null or a JSON
// string, result null when there is an error.
std::string send_reply(int64_t id, const Json& result, const std::optional<std::string>& error);

// Answers the page of `target` from any thread: posts the reply script to
// the UI thread. Once the loop has ended the answer is dropped.
void post_reply(const LoopProxy& proxy, const ReplyTarget& target, const Json& result,
                const std::optional<std::string>& error);

// post_reply of a value, or of an error as its message and causes.
void post_reply_result(const LoopProxy& proxy, const ReplyTarget& target, const Result<Json>& outcome);

}  // namespace tovi
