// The background work of promptFetchThumbs: a fetch with progress in the
// sync state under a ticket of its own (title matching, then the chosen
// categories' pictures), and a silent one for a list of prompt ids that
// admits one run at a time and never touches the sync state.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/prompts/prompt_sync_job.h"
#include "core/runtime/app_state.h"

namespace tovi {

// Set while a silent fetch runs.
extern std::atomic<bool> silent_thumb_fetch_running;

struct PromptThumbsJob {
  std::filesystem::path data_dir;
  std::filesystem::path resources_dir;
  std::string url;
  std::vector<std::string> categories;
  int64_t limit = 0;
  std::string ticket;
};

// Matches and caches on a connection of its own; the outcome lands in the
// sync state as "idle" with a summary, or "error".
void fetch_prompt_thumbs_job(PromptThumbsJob job);
// Caches the ids' missing pictures, then clears silent_thumb_fetch_running.
void fetch_prompt_thumbs_silent(std::filesystem::path data_dir, std::filesystem::path resources_dir,
                                std::vector<int64_t> ids);

// Takes the sync state over ("syncing" under a new ticket), starts the job
// and answers {"started": true, "ticket", "url"}. When the thread cannot
// start, the state ends "error" and the command fails.
Result<Json> start_prompt_thumbs_fetch(AppState& app, PromptThumbsJob job,
                                       const ThreadStarter& start_thread = start_detached_thread);
// {"started", "silent": true}: false without ids or while a silent fetch
// runs. When the thread cannot start the flag is cleared and the command
// fails.
Result<Json> start_silent_thumbs_fetch(AppState& app, std::vector<int64_t> ids,
                                       const ThreadStarter& start_thread = start_detached_thread);

}  // namespace tovi
