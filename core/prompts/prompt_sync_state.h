// The one progress-and-cancel document of the prompt library's long work
// (syncs, browser sign-ins, thumbnail fetches), kept under the settings key
// "prompt_mcp". A job owns it while its ticket is stored there: every write
// of the job passes that ticket and fails once another took the document
// over. The page polls promptMcpStatus, which reads it.
#pragma once

#include <optional>
#include <string>

#include "core/runtime/app_state.h"

namespace tovi {

// 32 random bytes as unpadded base64url: 43 characters. Job tickets, and
// the state and PKCE verifier of a browser sign-in. Fails with
// "系统随机数生成失败 (0x…)".
Result<std::string> new_prompt_ticket();

// Merges `patch` into the document inside BEGIN IMMEDIATE. With a ticket,
// the stored ticket must be the same (missing counts as "") or the write
// fails with "抓取已取消". "key" and "tokens" are never stored; on any
// failure nothing of the patch is kept.
Status update_prompt_sync_state(AppState& app, const std::optional<std::string>& ticket, const Json& patch);

// Whether `ticket` still owns the document.
Result<bool> is_current_ticket(AppState& app, const std::string& ticket);

// The promptMcpStatus reply: url, defaultUrl, hasCredential, authMode,
// state, msg, lastSync, lastResult, needAuth, thumbsLinked, thumbsCached. A
// "syncing" or "login" of another process reads as "idle": that process
// has ended.
Result<Json> prompt_mcp_status(AppState& app);

}  // namespace tovi
