/*
 * Starts thumbnail fetches on a thread of their own, in two forms. The visible one stores a new
 * ticket first and writes its final "idle" or "error" under it, so a superseded run cannot
 * overwrite its successor's state. The silent one reports nothing and is held to one run by an
 * atomic flag, claimed before the thread starts and released when the job ends or the start fails.
 * Both jobs own their paths and open their own connection, so they do not depend on the starting
 * command's AppState.
 */
#include "core/prompts/prompt_thumb_jobs.h"

#include <unistd.h>

#include "core/prompts/prompt_site_steps.h"
#include "core/prompts/prompt_sync_state.h"
#include "core/prompts/prompt_thumbs.h"
#include "shared/platform_desktop.h"

namespace tovi {

// Lives in this process's memory only, so it does not hold back a silent fetch in another process.
std::atomic<bool> silent_thumb_fetch_running{false};

namespace {

Result<Connection> open_job_connection(const std::filesystem::path& data_dir) {
  return open_database((data_dir / "library.db").string(), SQLITE_OPEN_READWRITE, 20000);
}

// Counts that are missing or not integers read as 0; 3 cached of 5 gives "3/5".
std::string thumbs_message(const Json& answer) {
  const int64_t cached = json_int(json_member(answer, "cached")).value_or(0);
  const int64_t total = json_int(json_member(answer, "total")).value_or(0);
  if (total == 0) return "当前所选提示词缩略图均已就绪";
  return "缩略图获取完成：新增缓存 " + std::to_string(cached) + "/" + std::to_string(total) + " 张";
}

}  // namespace

void fetch_prompt_thumbs_job(PromptThumbsJob job) {
  auto db = open_job_connection(job.data_dir);
  if (!db) return;
  AppState app{job.data_dir, job.resources_dir, std::move(db).value()};
  auto answer = match_prompt_thumbnails(app, site_origin_for(job.url), job.categories, job.limit, job.ticket);
  // A write refused for a foreign ticket means the fetch was superseded.
  if (!answer) {
    (void)update_prompt_sync_state(app, job.ticket, Json{{"state", "error"}, {"msg", answer.error().joined()}});
    return;
  }
  (void)update_prompt_sync_state(app, job.ticket,
                                 Json{{"state", "idle"},
                                      {"msg", thumbs_message(*answer)},
                                      {"lastSync", std::max<int64_t>(now_ms(), 0)},
                                      {"lastResult", *answer}});
}

void fetch_prompt_thumbs_silent(std::filesystem::path data_dir, std::filesystem::path resources_dir,
                                std::vector<int64_t> ids) {
  if (auto db = open_job_connection(data_dir)) {
    AppState app{std::move(data_dir), std::move(resources_dir), std::move(db).value()};
    (void)fetch_thumbs_for_ids(app, ids);
  }
  // Runs after the block above has closed the connection, and also when none could be opened, so a
  // later silent fetch is admitted either way.
  silent_thumb_fetch_running.store(false, std::memory_order_release);
}

Result<Json> start_prompt_thumbs_fetch(AppState& app, PromptThumbsJob job, const ThreadStarter& start_thread) {
  auto ticket = new_prompt_ticket();
  if (!ticket) return std::move(ticket).error();
  // Passes no ticket, so it displaces any running job. It must come before the thread starts,
  // because the job's own writes are tested against this stored ticket.
  TOVI_TRY(update_prompt_sync_state(app, std::nullopt,
                                    Json{{"url", job.url},
                                         {"ticket", *ticket},
                                         {"pid", static_cast<int64_t>(::getpid())},
                                         {"state", "syncing"},
                                         {"msg", "正在准备拉取提示词缩略图…"},
                                         {"needAuth", false}}));
  // Built here because job, with its url, is moved into the closure below.
  Json reply = {{"started", true}, {"ticket", *ticket}, {"url", job.url}};
  job.data_dir = app.data_dir;
  job.resources_dir = app.resources_dir;
  job.ticket = *ticket;
  Status started = start_thread([job = std::move(job)]() mutable { fetch_prompt_thumbs_job(std::move(job)); });
  if (!started) {
    // The state claims a running fetch of this process: it must not.
    (void)update_prompt_sync_state(app, *ticket, Json{{"state", "error"}, {"msg", started.error().joined()}});
    return std::move(started).error();
  }
  return reply;
}

Result<Json> start_silent_thumbs_fetch(AppState& app, std::vector<int64_t> ids, const ThreadStarter& start_thread) {
  bool expected = false;
  // The empty list is tested first so that it never claims the flag, which no job would then
  // clear. The exchange tests and sets in one step, so of two simultaneous commands only one
  // starts a fetch.
  if (ids.empty() || !silent_thumb_fetch_running.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
    return Json{{"started", false}, {"silent", true}};
  Status started =
      start_thread([data_dir = app.data_dir, resources_dir = app.resources_dir, ids = std::move(ids)]() mutable {
        fetch_prompt_thumbs_silent(std::move(data_dir), std::move(resources_dir), std::move(ids));
      });
  if (!started) {
    // Nothing will clear the flag but this: left set, no silent fetch
    // could ever start again in this process.
    silent_thumb_fetch_running.store(false, std::memory_order_release);
    return std::move(started).error();
  }
  return Json{{"started", true}, {"silent", true}};
}

}  // namespace tovi
