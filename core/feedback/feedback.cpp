/*
 * Sends queued feedback reports from the feedback_outbox table to the configured target, one entry
 * a pass. A pass ends stale entries and leases the next due one in a transaction, uploads through
 * a curl child process outside it, then stores the outcome. A report goes out as an event first
 * and, if it has an attachment, as an archive afterwards; the event's acceptance is recorded in
 * between, so a retry does not repeat it. The attempt number given by the lease guards the later
 * updates: a pass whose entry was taken over changes nothing.
 */
#include "core/feedback/feedback.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "core/feedback/feedback_config.h"
#include "core/feedback/feedback_reports.h"
#include "core/net/curl_request.h"
#include "core/runtime/diagnostics.h"
#include "shared/hash.h"
#include "shared/process.h"
#include "shared/text.h"

namespace tovi {
namespace {

constexpr int64_t kLeaseMs = 90000;
// Counted from the first attempt that may have reached the server; past it an unconfirmed event is
// ended as "uncertain" instead of being sent again.
constexpr int64_t kUnconfirmedLimitMs = 270000;
constexpr int64_t kRetrySchedule[] = {15000, 60000, 300000, 900000};  // by attempts made, 1 to 4
constexpr int64_t kLargestServerDelaySeconds = 3600;
constexpr int64_t kDefaultServerDelayMs = 60000;
constexpr size_t kOutputCap = 16384;  // the reader keeps one byte more, which marks an overlong answer
// curl stops itself after 25 s; the runner's own deadline only catches a
// curl that hangs past that.
constexpr auto kRunnerDeadline = std::chrono::seconds(40);
// Must match the write-out text given to curl in upload_feedback_entry, or no answer is recognised
// and each upload counts as a network failure.
constexpr std::string_view kStatusMarker = "\nTOVI_HTTP_STATUS:";

using Outcome = FeedbackUploadOutcome;
using Kind = FeedbackOutcomeKind;

Outcome outcome(Kind kind) { return Outcome{kind, 0, ""}; }
Outcome retry(const char* code, int64_t delay_ms) { return Outcome{Kind::kRetry, delay_ms, code}; }

// ---------------------------------------------------------------------------
// The answer

// A decimal number with an optional sign ("+" only when `minus_allowed` is
// false); a number too large for 64 bits saturates.
std::optional<int64_t> parse_decimal(std::string_view text, bool minus_allowed) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || (minus_allowed && text[0] == '-'))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits were checked above, so overflow is the one failure left, and from_chars leaves the
  // value at 0 then. INT64_MAX can be negated without overflowing.
  if (ec == std::errc::result_out_of_range) value = INT64_MAX;
  return negative ? -value : value;
}

// Reads the first Retry-After header as whole seconds and limits it to an hour: "120" gives
// 120000, "-5" gives 0 and "7200" gives 3600000. A missing header, or one that is no plain number,
// such as an HTTP date, gives the default of 60000.
int64_t server_delay_ms(std::string_view headers) {
  size_t at = headers.find("\r\n");  // past the status line
  while (at != std::string_view::npos) {
    at += 2;
    const size_t end = headers.find("\r\n", at);
    const std::string_view line = headers.substr(at, end == std::string_view::npos ? headers.npos : end - at);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && equal_ignoring_ascii_case(line.substr(0, colon), "retry-after")) {
      const auto seconds = parse_decimal(trim_ascii_space(line.substr(colon + 1)), true);
      if (!seconds) return kDefaultServerDelayMs;
      return std::clamp<int64_t>(*seconds, 0, kLargestServerDelaySeconds) * 1000;
    }
    at = end;
  }
  return kDefaultServerDelayMs;
}

// Dashes are dropped from the server's id alone, so the report id must already be without them to
// match.
bool same_id_without_dashes(const Json& id, std::string_view report_id) {
  if (!id.is_string()) return false;
  std::string plain;
  for (char c : id.get_ref<const std::string&>()) {
    if (c != '-') plain += c;
  }
  return equal_ignoring_ascii_case(plain, report_id);
}

// A success status is not enough for an archive: the receipt must name this report and repeat the
// hash and byte count of what was sent. The size has to be an unsigned JSON number, so a string or
// a negative value does not count.
bool is_archive_receipt(const Json& body, std::string_view report_id, std::string_view attachment) {
  const Json& size = json_member(body, "size");
  return json_member(body, "event_id") == report_id && json_member(body, "diagnostics") == "stored" &&
         json_member(body, "sha256") == sha256_hex(attachment) && size.is_number_unsigned() &&
         size.get<uint64_t>() == attachment.size();
}

// ---------------------------------------------------------------------------
// The request

struct FeedbackRequest {
  std::string method;
  std::string content_type;
  std::string key_header;
  std::string url;
  std::string body;
};

// Three lines: envelope header, item header, event. The length is the payload's size in bytes and
// must describe exactly what follows, so the payload goes in as stored, without being serialised
// again.
std::string envelope(const FeedbackTarget& target, const std::string& id, const std::string& payload) {
  return to_compact(Json{{"event_id", id}, {"dsn", target.dsn}}) + "\n" +
         to_compact(Json{{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}}) + "\n" +
         payload + "\n";
}

// An outbox row as the lease returned it. `attempts` already includes the current one and
// identifies this lease in later updates. `first_attempt_before` is the first-attempt time from
// before the lease, kept so that store_outcome can put it back.
struct LeasedEntry {
  std::string id;
  std::string payload;
  std::string attachment;
  std::string sha256;
  int64_t attempts = 0;
  bool event_accepted = false;
  int64_t first_attempt_before = 0;
};

// Both requests carry the same report id, the event in its body and the archive in its address,
// which is how the receipts can be checked against it.
FeedbackRequest feedback_request(const FeedbackTarget& target, const LeasedEntry& entry, FeedbackUploadMode mode) {
  if (mode == FeedbackUploadMode::kEvent) {
    return {
        "POST", "Content-Type: application/x-sentry-envelope",
        "X-Sentry-Auth: Sentry sentry_version=7,sentry_key=" + target.public_key + ",sentry_client=" + kFeedbackClient,
        target.envelope_url, envelope(target, entry.id, entry.payload)};
  }
  return {"PUT", "Content-Type: application/zip", "X-ToviDesign-Project-Key: " + target.public_key,
          "https://" + target.host + "/api/tovidesign/v1/diagnostics/" + target.project + "/" + entry.id,
          entry.attachment};
}

// The request body in a file only this user can read, removed when the
// upload ends: curl's standard input carries its configuration, and an
// archive holds bytes no configuration line can.
struct BodyFile {
  std::string path;
  BodyFile() = default;
  // Two objects with the same path would let the first one destroyed remove a file the other still
  // needs.
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  ~BodyFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  bool write(const std::string& bytes) {
    std::error_code ec;
    std::string name = (std::filesystem::temp_directory_path(ec) / "tovi-feedback-XXXXXX").string();
    if (ec) return false;
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return false;
    // Set before the first byte is written, so a file left incomplete by a failed write is removed
    // as well.
    path = name;
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // An error on close counts as a failed write too, as some file systems report lost data only
    // then.
    return ::close(fd) == 0 && done == bytes.size();
  }
};

// Performs one request and maps whatever happens to an outcome; it never touches the database. The
// body file must outlive run_child, because curl opens it by path. A retry with delay 0 leaves the
// waiting time to the schedule in outcome_row.
Outcome upload_feedback_entry(const FeedbackTarget& target, const LeasedEntry& entry, FeedbackUploadMode mode) {
  FeedbackRequest request = feedback_request(target, entry, mode);
  BodyFile body;
  if (!body.write(request.body)) return retry("network", 0);
  // Only "-q --config -" shows in a process listing: the address, the key
  // and the report's path travel on standard input. The empty "Expect:"
  // header spares a 100 Continue.
  CurlConfig config;
  config.flag("silent").flag("show-error").set("proto", "=https").flag("tlsv1.2").set("connect-timeout", 8);
  config.set("max-time", 25).set("max-filesize", 8192).flag("include").flag("suppress-connect-headers");
  config.set("write-out", "\nTOVI_HTTP_STATUS:%{http_code}").set("request", request.method);
  config.set("header", request.content_type).set("header", "Expect:").set("header", request.key_header);
  config.set("data-binary", "@" + body.path).set("url", request.url);
  // Debian's curl by its absolute path (or the one shipped beside us),
  // never one found on PATH; without it nothing can leave the machine.
  auto command = curl_command(curl_resources(), config);
  if (!command) return outcome(Kind::kOffline);
  auto run = run_child(*command, kRunnerDeadline, kOutputCap);
  if (!run) return outcome(Kind::kOffline);
  // With these curl exit codes no proxy or host was resolved or no connection was made, so the
  // server cannot have seen the report. That is told apart from the failures below, where the
  // request may have arrived: only kOffline lets store_outcome turn the first-attempt clock back.
  if (!run->timed_out && (run->exit_code == 5 || run->exit_code == 6 || run->exit_code == 7))
    return outcome(Kind::kOffline);
  if (run->timed_out || run->wait_error || run->exit_code != 0 || !run->out || !*run->out ||
      run->out->value().size() > kOutputCap)
    return retry("network", 0);
  return parse_feedback_response(run->out->value(), entry.id, mode, entry.attachment);
}

// ---------------------------------------------------------------------------
// The pass

Status bind_run(Connection& conn, const char* sql, int64_t now, int64_t second) {
  auto stmt = prepare(conn, sql);
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, now).bind(2, second);
  return stmt->run();
}

Status bind_run(Connection& conn, const char* sql, int64_t now, const std::string& second) {
  auto stmt = prepare(conn, sql);
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, now).bind(2, second);
  return stmt->run();
}

// Ends what may no longer be sent: consent too old, another target, an
// event possibly received but never confirmed, the attempts used up.
Status end_stale_entries(Connection& conn, int64_t now, const std::string& target_key) {
  // The order decides the result code, since an entry ended by one statement no longer matches the
  // states of the next. `lease_until<=?1` spares entries another pass is still sending, while a
  // "sending" row whose lease ran out is included. Payload and attachment are wiped with the
  // state. For an unconfirmed event first tried at 1000, the limit is reached when now is 271000.
  TOVI_TRY(bind_run(
      conn,
      "UPDATE feedback_outbox SET state='expired',payload='',attachment=X'',updated_at=?1,result_code='expired'"
      " WHERE consent_at<?2 AND state IN ('queued','retry','sending') AND lease_until<=?1",
      now, now - kFeedbackConsentLifetimeMs));
  TOVI_TRY(
      bind_run(conn,
               "UPDATE feedback_outbox SET state='failed',payload='',attachment=X'',updated_at=?1,result_code='changed'"
               " WHERE target_key<>?2 AND state IN ('queued','retry','sending') AND lease_until<=?1",
               now, target_key));
  TOVI_TRY(bind_run(
      conn,
      "UPDATE feedback_outbox SET state='failed',payload='',attachment=X'',updated_at=?1,result_code='uncertain'"
      " WHERE event_accepted_at=0 AND event_first_attempt_at>0 AND event_first_attempt_at<=?2"
      " AND state IN ('queued','retry','sending') AND lease_until<=?1",
      now, now - kUnconfirmedLimitMs));
  return bind_run(
      conn,
      "UPDATE feedback_outbox SET state='failed',payload='',attachment=X'',updated_at=?1,result_code='attempts'"
      " WHERE attempts>=?2 AND state IN ('queued','retry','sending') AND lease_until<=?1",
      now, int64_t{kFeedbackAttemptLimit});
}

// Must run inside the caller's write transaction, so that two passes cannot take the same entry.
// The attempt is counted before anything is sent, so a crash during the upload still uses one up.
// The lease lasts 90 s: an event and an archive that both run into the 40 s runner deadline take
// 80 s, which still fits. The first-attempt time is set once and kept by later leases.
Result<LeasedEntry> lease_feedback_entry(Connection& conn, int64_t now, const NextFeedbackEntry& next) {
  auto lease =
      prepare(conn,
              "UPDATE feedback_outbox"
              " SET state='sending',attempts=attempts+1,lease_until=?1+90000,updated_at=?1,"
              "event_first_attempt_at=CASE WHEN event_first_attempt_at=0 THEN ?1 ELSE event_first_attempt_at END"
              " WHERE id=?2 RETURNING id,payload,attachment,sha256,attempts,event_accepted_at");
  if (!lease) return std::move(lease).error();
  lease->bind(1, now).bind(2, next.id);
  auto row = lease->step();
  if (!row) return std::move(row).error();
  if (!*row) return no_row_error();
  LeasedEntry entry{lease->text(0),
                    lease->text(1),
                    lease->text(2),
                    lease->text(3),
                    lease->int64(4),
                    lease->int64(5) > 0,
                    next.event_first_attempt_at};
  TOVI_TRY(lease->run());  // finish the statement before the commit
  return entry;
}

// The entry must still be what the user agreed to send to this target.
bool entry_intact(const FeedbackTarget& target, const LeasedEntry& entry) {
  auto event = parse_json(entry.payload);
  if (!event || json_member(*event, "event_id") != entry.id) return false;
  return feedback_entry_digest(target.target_key, entry.payload, entry.attachment) == entry.sha256;
}

// An entry that fails the integrity check is rejected without any request. Otherwise the event
// goes first, and the archive follows only once the event's acceptance is stored; if the archive
// then fails, the next attempt finds event_accepted set and sends the archive alone.
Result<Outcome> send_entry(Connection& conn, const FeedbackTarget& target, const LeasedEntry& entry) {
  if (!entry_intact(target, entry)) return outcome(Kind::kRejected);
  if (!entry.event_accepted) {
    Outcome sent = upload_feedback_entry(target, entry, FeedbackUploadMode::kEvent);
    if (sent.kind != Kind::kAccepted) return sent;
    auto accepted =
        prepare(conn, "UPDATE feedback_outbox SET event_accepted_at=? WHERE id=? AND state='sending' AND attempts=?");
    if (!accepted) return std::move(accepted).error();
    accepted->bind(1, diagnostics_now_ms()).bind(2, entry.id).bind(3, entry.attempts);
    TOVI_TRY(accepted->run());
    // The row was cleared or leased again during the upload, so the archive must not follow. The
    // error also makes the caller skip store_outcome.
    if (sqlite3_changes(conn.get()) != 1) return UserError("反馈报告状态已变更");
  }
  if (entry.attachment.empty()) return outcome(Kind::kAccepted);
  return upload_feedback_entry(target, entry, FeedbackUploadMode::kArchive);
}

struct OutcomeRow {
  const char* state;
  std::string result_code;
  int64_t next_attempt;
};

// Turns an outcome into the row's next state. The attempt limit applies to outcomes that would be
// retried, so a success on the last attempt still counts as sent. A server delay can lengthen the
// scheduled wait but not shorten it: with 120000 asked for, attempt 1 waits 120000 instead of
// 15000, while attempt 3 keeps its 300000.
OutcomeRow outcome_row(const Outcome& result, int64_t attempts, int64_t now) {
  const bool retrying = result.kind == Kind::kOffline || result.kind == Kind::kRetry;
  if (retrying && attempts >= kFeedbackAttemptLimit) return {"failed", "attempts", 0};
  const int64_t scheduled = kRetrySchedule[std::clamp<int64_t>(attempts, 1, 4) - 1];
  switch (result.kind) {
    case Kind::kAccepted:
      return {"sent", "accepted", 0};
    case Kind::kOffline:
      return {"retry", "network", now + scheduled};
    case Kind::kRetry:
      return {"retry", result.result_code,
              now + std::max(scheduled, std::clamp<int64_t>(result.delay_ms, 0, kLargestServerDelaySeconds * 1000))};
    case Kind::kRejected:
      break;
  }
  return {"failed", "invalid", 0};
}

// Every state but "retry" is final and wipes payload and attachment. After an offline attempt the
// first-attempt time returns to its value before the lease, so time without a connection does not
// bring an unconfirmed event closer to "uncertain". Once the event is accepted that time is left
// alone.
Status store_outcome(Connection& conn, const LeasedEntry& entry, const Outcome& result) {
  const int64_t now = diagnostics_now_ms();
  const OutcomeRow row = outcome_row(result, entry.attempts, now);
  auto store =
      prepare(conn,
              "UPDATE feedback_outbox SET state=?1,result_code=?2,next_attempt=?3,lease_until=0,updated_at=?4,"
              "payload=CASE WHEN ?1='retry' THEN payload ELSE '' END,"
              "attachment=CASE WHEN ?1='retry' THEN attachment ELSE X'' END,"
              "event_first_attempt_at=CASE WHEN ?7 AND event_accepted_at=0 THEN ?8 ELSE event_first_attempt_at END"
              " WHERE id=?5 AND attempts=?6 AND state='sending'");
  if (!store) return std::move(store).error();
  store->bind(1, row.state).bind(2, row.result_code).bind(3, row.next_attempt).bind(4, now).bind(5, entry.id);
  store->bind(6, entry.attempts).bind(7, result.kind == Kind::kOffline ? 1 : 0).bind(8, entry.first_attempt_before);
  // No row changed: the entry was cleared or taken over meanwhile.
  return store->run();
}

// Never returns. It pauses 1 s after an entry was handled, to drain a queue quickly, and 4 s when
// nothing was due or the pass failed; an error is dropped and the next pass tries again.
void feedback_sender_loop() {
  for (;;) {
    auto handled = flush_feedback_outbox();
    std::this_thread::sleep_for(handled && *handled ? std::chrono::seconds(1) : std::chrono::seconds(4));
  }
}

}  // namespace

FeedbackUploadOutcome parse_feedback_response(std::string_view output, std::string_view report_id,
                                              FeedbackUploadMode mode, std::string_view attachment) {
  if (!is_valid_utf8(output)) return retry("service", 0);
  // The last marker is the one curl appended; the same text inside the server's answer must not be
  // taken for it.
  const size_t marker = output.rfind(kStatusMarker);
  if (marker == std::string_view::npos) return retry("network", 0);
  const std::string_view response = output.substr(0, marker);
  const int64_t status =
      parse_decimal(trim_ascii_space(output.substr(marker + kStatusMarker.size())), false).value_or(0);
  const size_t blank = response.find("\r\n\r\n");
  // Without a blank line the whole response counts as body, and any server delay falls back to the
  // default.
  const std::string_view headers = blank == std::string_view::npos ? std::string_view() : response.substr(0, blank);
  const std::string_view body_text = blank == std::string_view::npos ? response : response.substr(blank + 4);
  auto parsed = parse_json(trim_ascii_space(body_text));
  const Json body = parsed ? std::move(parsed).value() : Json();
  const bool archive = mode == FeedbackUploadMode::kArchive;

  if (status >= 200 && status <= 299) {
    const bool accepted = archive ? is_archive_receipt(body, report_id, attachment)
                                  : same_id_without_dashes(json_member(body, "id"), report_id);
    // A success status without a matching receipt is retried, because the report may not have been
    // stored.
    return accepted ? outcome(Kind::kAccepted) : retry("service", 0);
  }
  // curl writes 000 when it got no HTTP answer, and an unreadable status also ends up as 0.
  if (status == 0) return retry("network", 0);
  if (status == 408 || status == 425 || (status >= 500 && status <= 599))
    return retry("service", server_delay_ms(headers));
  if (status == 429) return retry("rate", server_delay_ms(headers));
  if (status == 409 && archive && json_member(body, "error") == "event_pending")
    return retry("service", server_delay_ms(headers));
  // Every other status is final, redirects included, and so is a 409 for an event.
  return outcome(Kind::kRejected);
}

// True means an entry was handled, whatever its outcome; false means that no target is configured
// or nothing is due. The lease is committed before the upload starts, so the write lock is not
// held while curl runs and a crash leaves a row whose lease simply runs out.
Result<bool> flush_feedback_outbox() {
  const auto target = load_feedback_config();
  if (!target) return false;
  auto conn = open_diagnostics_store();
  if (!conn) return std::move(conn).error();
  const int64_t now = diagnostics_now_ms();

  std::optional<LeasedEntry> entry;
  {
    auto tx = begin_immediate(*conn);
    if (!tx) return std::move(tx).error();
    TOVI_TRY(end_stale_entries(*conn, now, target->target_key));
    auto next = next_feedback_entry(*conn, now, target->target_key);
    if (!next) return std::move(next).error();
    if (*next) {
      auto leased = lease_feedback_entry(*conn, now, **next);
      if (!leased) return std::move(leased).error();
      entry = std::move(leased).value();
    }
    TOVI_TRY(tx->commit());
  }
  if (!entry) return false;

  // The requests run outside any transaction; the lease keeps other passes off.
  auto result = send_entry(*conn, *target, *entry);
  // No outcome is stored on this path: unless someone else changed it, the row stays "sending"
  // with its lease.
  if (!result) return std::move(result).error();
  TOVI_TRY(store_outcome(*conn, *entry, *result));
  return true;
}

Result<Json> feedback_flush_authorized() {
  auto handled = flush_feedback_outbox();
  if (!handled) return std::move(handled).error();
  return Json{{"processed", *handled}};
}

// Without a configuration no thread is started, so one added later is not noticed until this is
// called again. The loop itself loads the configuration anew in every pass.
void start_feedback_sender() {
  if (!load_feedback_config()) return;
  std::thread sender(feedback_sender_loop);
  // Named here rather than by the thread itself, so that the name is set
  // by the time the service answers its first request.
  pthread_setname_np(sender.native_handle(), "tovi-feedback");
  sender.detach();
}

}  // namespace tovi
