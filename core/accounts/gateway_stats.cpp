// Statistics jobs: how many media items each canvas holds, how many are not
// yet in the library, and their estimated size from one HEAD request per
// kind and canvas.
#include <map>
#include <system_error>
#include <thread>

#include "core/accounts/gateway_canvases.h"
#include "core/accounts/gateway_jobs.h"
#include "core/net/curl_request.h"
#include "core/runtime/settings_store.h"
#include "shared/text.h"

namespace tovi {
namespace {

// One settings row per gateway holds the ticket and outcome of its job, so at most one job per
// gateway is current; a later start overwrites the row.
std::string stats_key(const Gateway& gateway) { return "gatewayStats:" + gateway.id; }

int64_t default_size(const std::string& kind) {
  if (kind == "video") return 8000000;
  if (kind == "audio") return 1000000;
  return 1500000;
}

// The content-length of a 2xx HEAD reply, else the kind's default.
int64_t probe_size(const Gateway& gateway, const std::string& kind, const std::string& url) {
  const int64_t fallback = default_size(kind);
  if (!check_media_url(gateway, url)) return fallback;
  CurlConfig config;
  // globoff stops curl from expanding brackets and braces in the link as a pattern.
  config.flag("head").flag("silent").flag("globoff").set("proto", "=http,https").set("max-time", 6);
  // The link is the platform's word: checked and pinned, never redirected.
  auto run = follow_announced(url, gateway.url, true, config, 0,
                              [](const CurlConfig& hop) { return run_curl_process(hop, 6, 65536); });
  if (!run) return fallback;
  const std::string output = to_valid_utf8(run->output);
  // Only the status line decides: "HTTP/1.1 200 OK" leaves "200 OK" after the first space, which
  // passes by its leading 2.
  std::string_view first = std::string_view(output).substr(0, output.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  const size_t space = first.find_first_of(" \t");
  if (space == std::string_view::npos) return fallback;
  const std::string_view status = trim_ascii_space(first.substr(space));
  if (!status.starts_with('2')) return fallback;
  std::string_view rest = output;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const size_t colon = line.find(':');
    // "content-length" has 14 characters, so the colon's position rules out other lines before the
    // comparison, which ignores case as HTTP header names do.
    if (colon != 14 || !equal_ignoring_ascii_case(line.substr(0, colon), "content-length")) continue;
    const std::string value(trim_ascii_space(line.substr(colon + 1)));
    char* stop = nullptr;
    // strtoll reports overflow only through errno, which it never resets; the test of *stop
    // refuses trailing text such as "12ab".
    errno = 0;
    const long long bytes = std::strtoll(value.c_str(), &stop, 10);
    if (value.empty() || errno != 0 || *stop != '\0' || bytes <= 0) return fallback;
    return bytes;
  }
  return fallback;
}

// Check and insert share one immediate transaction, so a stop cannot slip between them and leave
// an event of a cancelled ticket behind.
Status insert_event(AppState& ctx, const Gateway& gateway, const std::string& ticket, int64_t idx, const Json& event) {
  auto tx = begin_immediate(ctx.db);
  if (!tx) return std::move(tx).error();
  TOVI_TRY(check_stats_ticket(ctx, gateway, ticket));
  auto stmt = prepare(ctx.db, "INSERT INTO tovi_gateway_stat_events VALUES(?,?,?)");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, ticket).bind(2, idx).bind(3, to_compact(event));
  TOVI_TRY(stmt->run());
  return tx->commit();
}

// Holds its own copies because the detached thread outlives the call that started it.
struct StatsJob {
  AppState state;
  Gateway gateway;
  std::vector<Json> canvases;
  std::string ticket;
};

void gateway_stats_thread(StatsJob job) {
  AppState& ctx = job.state;
  // The lambda gathers the early exits into one Status, so the closing row below is written
  // whether the job finished, failed or was cancelled.
  Status ended = [&]() -> Status {
    auto session = open_gateway_session(ctx, job.gateway);
    if (!session) return std::move(session).error();
    for (size_t idx = 0; idx < job.canvases.size(); ++idx) {
      const Json& canvas = job.canvases[idx];
      TOVI_TRY(check_stats_ticket(ctx, job.gateway, job.ticket));
      auto counted = canvas_stats(ctx, *session, canvas, job.ticket);
      // A canvas that fails becomes an error event and the loop goes on. After a cancel, the
      // ticket check in insert_event ends the job instead.
      const Json event =
          counted ? *counted : Json{{"error", counted.error().message}, {"session", json_member(canvas, "session")}};
      TOVI_TRY(insert_event(ctx, job.gateway, job.ticket, static_cast<int64_t>(idx), event));
    }
    return {};
  }();
  const Json error = ended ? Json() : Json(ended.error().message);
  (void)update_setting_json_if_ticket(ctx.db, stats_key(job.gateway), job.ticket,
                                      Json{{"done", true}, {"error", error}, {"ticket", job.ticket}});
}

}  // namespace

// The only cancel signal a job sees: its ticket no longer matches the row. An empty ticket is
// refused outright, since it would otherwise equal the empty text of a row without one.
Status check_stats_ticket(AppState& ctx, const Gateway& gateway, const std::string& ticket) {
  auto row = read_setting_json(ctx.db, stats_key(gateway), Json());
  if (!row) return std::move(row).error();
  if (text_or_empty(json_member(*row, "ticket")) != ticket || ticket.empty()) return UserError("统计已取消");
  return {};
}

// Removes the job's events and its row together; the thread itself is not interrupted but fails at
// its next ticket check. Totals already stored per canvas stay.
Status stop_gateway_stats(AppState& ctx, const Gateway& gateway) {
  auto tx = begin_immediate(ctx.db);
  if (!tx) return std::move(tx).error();
  auto row = read_setting_json(ctx.db, stats_key(gateway), Json());
  if (!row) return std::move(row).error();
  if (const Json& ticket = json_member(*row, "ticket"); ticket.is_string()) {
    auto del = prepare(ctx.db, "DELETE FROM tovi_gateway_stat_events WHERE ticket=?");
    if (!del) return std::move(del).error();
    del->bind(1, ticket.get<std::string>());
    TOVI_TRY(del->run());
  }
  auto gone = delete_setting(ctx.db, stats_key(gateway));
  if (!gone) return std::move(gone).error();
  return tx->commit();
}

// Ticket and job state are obtained before the old job is stopped, so a failure there leaves that
// job running. The new row must be written before the thread starts, or the thread's first ticket
// check would cancel it.
Result<Json> start_gateway_stats(AppState& ctx, const Gateway& gateway, const std::vector<Json>& canvases) {
  auto ticket = new_gateway_ticket();
  if (!ticket) return std::move(ticket).error();
  auto job_state = open_job_state(ctx);
  if (!job_state) return std::move(job_state).error();
  TOVI_TRY(stop_gateway_stats(ctx, gateway));
  TOVI_TRY(write_setting_json(ctx.db, stats_key(gateway), Json{{"done", false}, {"ticket", *ticket}}));
  try {
    std::thread(gateway_stats_thread, StatsJob{std::move(job_state).value(), gateway, canvases, *ticket}).detach();
  } catch (const std::system_error&) {
    const UserError failure("无法启动后台任务");
    // Only while the row is still this job's: a newer start keeps its own.
    (void)update_setting_json_if_ticket(ctx.db, stats_key(gateway), *ticket,
                                        Json{{"done", true}, {"error", failure.message}, {"ticket", *ticket}});
    return failure;
  }
  return Json{{"ticket", *ticket}};
}

Result<Json> canvas_stats(AppState& ctx, GatewaySession& session, const Json& canvas, const std::string& ticket) {
  const Gateway& gateway = session.gateway;
  const std::string id = text_or_empty(json_member(canvas, "session"));
  auto items = read_canvas_items(session, id);
  if (!items) return std::move(items).error();
  Json counts = {{"video", 0}, {"image", 0}, {"audio", 0}, {"pend", 0}, {"bytes", 0}, {"pendBytes", 0}};
  // The first item of a kind sets the size for all of that kind on this canvas: three videos, the
  // first probed at 5000000, add 15000000 to bytes.
  std::map<std::string, int64_t> sizes;
  for (const Json& item : *items) {
    TOVI_TRY(check_stats_ticket(ctx, gateway, ticket));
    const std::string kind = member_text(item, "kind");
    auto size = sizes.find(kind);
    if (size == sizes.end()) size = sizes.emplace(kind, probe_size(gateway, kind, member_text(item, "url"))).first;
    // A kind without a counter still adds to bytes.
    if (counts.contains(kind)) counts[kind] = counts[kind].get<int64_t>() + 1;
    counts["bytes"] = counts["bytes"].get<int64_t>() + size->second;
    // A table name cannot be a bound parameter, hence the concatenation. An item counts as known
    // when a row's url equals either its key or its link.
    auto known = prepare(ctx.db, "SELECT EXISTS(SELECT 1 FROM " + gateway.code + "_files WHERE url IN (?,?))");
    if (!known) return std::move(known).error();
    known->bind(1, member_text(item, "key")).bind(2, member_text(item, "url"));
    auto row = known->step();
    if (!row) return std::move(row).error();
    if (*row && known->int64(0) == 0) {
      counts["pend"] = counts["pend"].get<int64_t>() + 1;
      counts["pendBytes"] = counts["pendBytes"].get<int64_t>() + size->second;
    }
  }
  // The transaction opens only after the probes, so the write lock is not held during network
  // waits; the repeated check keeps a job cancelled meanwhile from storing its totals.
  auto tx = begin_immediate(ctx.db);
  if (!tx) return std::move(tx).error();
  TOVI_TRY(check_stats_ticket(ctx, gateway, ticket));
  auto stmt = prepare(ctx.db, "INSERT OR REPLACE INTO " + gateway.code + "_stats VALUES(?,?,?)");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, id).bind(2, text_or_empty(json_member(canvas, "upd"))).bind(3, to_compact(counts));
  TOVI_TRY(stmt->run());
  TOVI_TRY(tx->commit());
  return Json{{"session", id}, {"stat", counts}};
}

}  // namespace tovi
