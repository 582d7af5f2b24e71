// The background sync of the prompt library from one prompt service: the
// bearer to send (a pasted key, a stored key, or OAuth tokens refreshed
// shortly before they expire), the browser sign-in when asked or when the
// service demands it, the official site's shards, the service's MCP
// catalogue and, when asked, thumbnails. The starting command returns at
// once with the job's ticket; the job reports only through the sync state.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/app_state.h"

namespace tovi {

// What a command asks of a sync.
struct PromptSyncRequest {
  std::string url;                      // checked by the URL policy
  std::optional<std::string> key;       // trimmed, non-empty
  std::vector<std::string> categories;  // root names; empty: all
  bool sync_skills = true;
  bool fetch_thumbs = false;
  bool login = false;     // sign in through the browser first
  bool auto_auth = true;  // sign in and retry once when the service demands it
};

// The job's own copy of everything it needs: it outlives the command.
struct PromptSyncJob {
  std::filesystem::path data_dir;
  std::filesystem::path resources_dir;
  std::string ticket;
  PromptSyncRequest request;
};

// The official site's origin for a URL on its domain, else the URL's own
// origin (the official one for a URL the policy refuses).
std::string site_origin_for(const std::string& url);

// Starts a thread running `body`; fails when no thread can be started.
using ThreadStarter = std::function<Status(std::function<void()> body)>;
Status start_detached_thread(std::function<void()> body);

// Takes the sync state over with a new ticket and this process's id
// ("login" or "syncing"), starts the job and answers {"started": true,
// "ticket", "url"}. When the thread cannot start, the state ends "error"
// with the reason under the new ticket and the command fails.
Result<Json> start_prompt_sync(AppState& app, PromptSyncRequest request,
                               const ThreadStarter& start_thread = start_detached_thread);

// The thread's body: the whole job on a connection of its own.
void prompt_sync_thread(PromptSyncJob job);
// Runs the job on `app`; its only outcome is the final "idle" or "error"
// of the sync state (nothing when the ticket was taken over).
void prompt_sync_job(AppState& app, const PromptSyncJob& job);

// The bearer for a service: the given key (stored first, and the state
// marked "key"), else the stored key, else the stored access token,
// refreshed when it expires within 60 s. None when there is no credential
// or a needed refresh fails.
Result<std::optional<std::string>> refresh_prompt_mcp_token(AppState& app, const std::string& url,
                                                            const std::optional<std::string>& key);

// The summary with a step's added, updated, skills and skipped added to
// its own (anything but an integer counts 0) and totalFetched set to
// added + updated.
Json merge_sync_counts(Json summary, const Json& result);

}  // namespace tovi
