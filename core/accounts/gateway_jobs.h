// The background work of a gateway: the job that signs in (when asked) and
// copies the media of every wanted canvas into the library, and the
// statistics job that counts what each canvas holds before the user picks.
// Each job runs on a thread of its own with its own connection, opened by
// the method that starts it, and stops once the job row no longer carries
// its ticket.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/accounts/gateway_session.h"
#include "core/runtime/app_state.h"

namespace tovi {

// Adds one downloaded file to the library in the canvas's project: the ids
// of the assets made for it. The library's ingest is above this folder, so
// start-up hands it in.
using GatewayFileIndexer = Result<std::vector<int64_t>> (*)(AppState& state, const std::string& path, int64_t project);
void set_gateway_file_indexer(GatewayFileIndexer indexer);

// Downloads stop past this size (4 GiB unless the build says otherwise).
uint64_t gateway_media_max_bytes();

// The job row's ticket: 32 random bytes, URL-safe Base64 without padding.
Result<std::string> new_gateway_ticket();

// Opens the job's own read-write connection to library.db (busy time-out
// 20 s) on the starting thread, so a library that cannot be opened fails
// the method instead of leaving a job that never ends.
Result<AppState> open_job_state(const AppState& ctx);

// Writes {"ticket", "state": "login" or "syncing", "pid"} and starts the
// job thread. A thread that cannot start writes the failed outcome.
Status start_gateway_job(AppState& ctx, const Gateway& gateway, bool sign_in);

struct GatewayJob {
  AppState state;
  Gateway gateway;
  std::string ticket;
  bool sign_in = false;
};
void gateway_job_thread(GatewayJob job);
// The sync itself: {"fresh", "canvases", "failed", "at"}.
Result<Json> gateway_sync(AppState& ctx, const Gateway& gateway, const std::string& ticket);

// The file name of one canvas item without its "-n" suffix and extension,
// and its extension.
std::string gateway_item_stem(const Json& item);
std::string gateway_item_ext(const Json& item);
// "平台返回的媒体地址必须使用 HTTPS" when a gateway reached over https names
// media over plain http, else check_service_url.
Status check_media_url(const Gateway& gateway, const std::string& url);

// Statistics jobs ("gatewayStats:<id>").
Result<Json> start_gateway_stats(AppState& ctx, const Gateway& gateway, const std::vector<Json>& canvases);
Status stop_gateway_stats(AppState& ctx, const Gateway& gateway);
Status check_stats_ticket(AppState& ctx, const Gateway& gateway, const std::string& ticket);
Result<Json> canvas_stats(AppState& ctx, GatewaySession& session, const Json& canvas, const std::string& ticket);
inline constexpr const char* kStatEventsQuery =
    "SELECT body FROM tovi_gateway_stat_events WHERE ticket=? AND idx>=? ORDER BY idx LIMIT 100";

// Test-only seam: runs before a job or statistics thread opens its
// connection; a failure is the open's failure. Nothing in the product sets
// it; an empty function removes it.
void set_gateway_job_open_hook_for_testing(std::function<Status()> hook);

}  // namespace tovi
