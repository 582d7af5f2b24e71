// The page bridge: what a page posts with window.ipc.postMessage
// ({id, method, args}), answered with page_reply's reply script. The desktop
// method table (page_methods) says which names are answered on this side;
// every other name is forwarded to tovi-core unchanged, and a library edit
// that succeeded is announced to the other pages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "desktop/user_event.h"
#include "shared/json.h"

namespace tovi {

struct DesktopState;

// A message's `id` when it is an integer that fits a signed 64-bit value.
std::optional<int64_t> message_id(const Json& message);

// Handles one page message on an IPC pool worker: at most one answer, in
// the sender's page; text that is not JSON is dropped unanswered.
void dispatch_ipc(const std::shared_ptr<DesktopState>& state, const LoopProxy& proxy, TabId sender,
                  const std::string& text, bool from_main_page);

}  // namespace tovi
