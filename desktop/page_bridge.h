// The page bridge: what a page posts with window.ipc.postMessage
// ({id, method, args}) and the reply script that answers it. The desktop
// method table (page_methods) says which names are answered on this side;
// every other name is forwarded to tovi-core unchanged, and a library edit
// that succeeded is announced to the other pages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "desktop/event_loop_state.h"
#include "shared/json.h"

namespace tovi {

struct DesktopState;

// "window.toviReply(" id "," error "," result ")": error is null or a JSON
// string, result null when there is an error.
std::string send_reply(int64_t id, const Json& result, const std::optional<std::string>& error);

// Answers the page of `target` from any thread: posts the reply script to
// the UI thread. Once the loop has ended the answer is dropped.
void post_reply(const LoopProxy& proxy, const ReplyTarget& target, const Json& result,
                const std::optional<std::string>& error);

// post_reply of a value, or of an error as its message and causes.
void post_reply_result(const LoopProxy& proxy, const ReplyTarget& target, const Result<Json>& outcome);

// Handles one page message on an IPC pool worker: at most one answer, in
// the sender's page; text that is not JSON is dropped unanswered.
void dispatch_ipc(const std::shared_ptr<DesktopState>& state, const LoopProxy& proxy, TabId sender,
                  const std::string& text, bool from_main_page);

}  // namespace tovi
