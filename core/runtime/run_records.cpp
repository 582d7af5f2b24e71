/*
 * Notes how runs of the service and the desktop program ended, and turns an unclean end into a
 * diagnostic event and a pending crash prompt. Both use the same idea: a start leaves a mark in
 * the diagnostics store, an orderly end clears it, and a start that still finds the mark knows the
 * previous run never ended properly. Native crashes arrive separately as imported records, with
 * receipts that keep a repeated import from counting one twice. These paths meet in
 * arm_crash_prompt, which runs inside their transactions so that events, marks and prompt are
 * committed together.
 */
#include "core/runtime/run_records.h"

#include "core/runtime/diagnostics.h"
#include "shared/platform_texts.h"

namespace tovi {
namespace {

constexpr size_t kMaxCrashRecords = 32;
// Both window ends are inclusive: with now at 1000000000, times from 827200000 to 1000060000 are
// accepted.
constexpr int64_t kCrashLookbackMs = 172800000;      // 48 hours
constexpr int64_t kCrashLookaheadMs = 60000;         // clocks of two programs may disagree a little
// Must stay longer than the lookback: a receipt deleted while its record could still pass the
// window would let the same crash be imported as new.
constexpr int64_t kReceiptRetentionMs = 1209600000;  // 14 days

// Reads the old flag and writes the new one under one write lock, so two starts cannot both act on
// the same stale flag. Every early return skips the commit, which leaves the flag as it was.
void mark_run_state_in(Connection& conn, bool active) {
  const int64_t now = diagnostics_now_ms();
  auto tx = begin_immediate(conn);
  if (!tx) return;
  auto stored = query_count(conn, "SELECT active FROM run_state WHERE slot=1");
  if (!stored) return;
  if (active && *stored != 0) {
    if (!insert_event(conn, DiagnosticCode::kPreviousRunInterrupted, now)) return;
    if (!arm_crash_prompt(conn, now, true)) return;
    if (!prune_events(conn, now)) return;
  }
  {
    auto write = prepare(conn, "INSERT OR REPLACE INTO run_state(slot,active) VALUES(1,?)");
    if (!write) return;
    write->bind(1, active ? 1 : 0);
    if (!write->run()) return;
  }
  (void)tx->commit();
}

// A row left in the table means the previous run never reached desktop_finish with its token. The
// event carries the time of this start, since the row holds no time of its own.
Result<Json> desktop_begin() {
  auto conn = open_diagnostics_store();
  if (!conn) return std::move(conn).error();
  const int64_t now = diagnostics_now_ms();
  auto tx = begin_immediate(*conn);
  if (!tx) return std::move(tx).error();
  TOVI_TRY(exec_batch(
      *conn,
      "CREATE TABLE IF NOT EXISTS desktop_runs_v1(slot INTEGER PRIMARY KEY CHECK(slot=1), token TEXT NOT NULL)"));
  auto open_run = query_count(*conn, "SELECT count(*) FROM desktop_runs_v1 WHERE slot=1");
  if (!open_run) return std::move(open_run).error();
  if (*open_run > 0) {
    TOVI_TRY(insert_event(*conn, DiagnosticCode::kHostUncleanExit, now));
    TOVI_TRY(arm_crash_prompt(*conn, now, true));
    TOVI_TRY(prune_events(*conn, now));
  }
  // The new token replaces a leftover one, so a late finish from the earlier run matches nothing
  // and cannot close this run.
  auto token = new_diagnostics_id(*conn);
  if (!token) return std::move(token).error();
  {
    auto write = prepare(*conn, "INSERT OR REPLACE INTO desktop_runs_v1(slot,token) VALUES(1,?)");
    if (!write) return std::move(write).error();
    write->bind(1, *token);
    TOVI_TRY(write->run());
  }
  TOVI_TRY(tx->commit());
  return Json{{"token", *token}};
}

// Closes the run only if the token is the one in the slot. A stale token, or a second finish with
// the same one, is no error and answers finished=false.
Result<Json> desktop_finish(const Json& args) {
  auto conn = open_diagnostics_store();
  if (!conn) return std::move(conn).error();
  // The conditional yields a temporary copy whose life this reference extends to the end of the
  // function; the text reference taken from it below relies on that.
  const Json& token = args.is_array() && !args.empty() ? args[0] : Json();
  if (!token.is_string()) return UserError("缺少桌面诊断会话");
  const std::string& text = token.get_ref<const std::string&>();
  if (!is_diagnostics_id(text)) return UserError("无效桌面诊断会话");
  // Deliberately not created here: a finish with no begin ever made is a
  // caller fault that should surface as SQLite's missing-table error.
  auto finish = prepare(*conn, "DELETE FROM desktop_runs_v1 WHERE slot=1 AND token=?");
  if (!finish) return std::move(finish).error();
  finish->bind(1, text);
  TOVI_TRY(finish->run());
  // The change count belongs to the connection's latest write, so no other statement may come
  // between the delete and this line.
  return Json{{"finished", sqlite3_changes(conn->get()) > 0}};
}

// The code pointer refers into the parsed record and is valid only while that Json lives.
struct CrashRecord {
  int64_t record_id = 0;
  int64_t occurred_at = 0;
  const Json* code = nullptr;
};

// Checks id and time but hands the code on unchecked, because the caller judges it only for
// records inside the time window. A record that is not an object fails as one with an invalid id.
Result<CrashRecord> read_crash_record(const Json& record) {
  CrashRecord out;
  const auto member = [&](const char* key) -> const Json* {
    if (!record.is_object()) return nullptr;
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
  };
  const Json* id = member("recordId");
  const std::optional<int64_t> id_value = id ? json_int(*id) : std::nullopt;
  if (!id_value || *id_value < 1) return UserError(kCrashRecordIdInvalid);
  const Json* at = member("occurredAt");
  const std::optional<int64_t> at_value = at ? json_int(*at) : std::nullopt;
  if (!at_value) return UserError(kCrashRecordTimeInvalid);
  out.record_id = *id_value;
  out.occurred_at = *at_value;
  out.code = member("code");
  return out;
}

std::optional<DiagnosticCode> crash_code(const Json* code) {
  if (!code || !code->is_string()) return std::nullopt;
  const auto& name = code->get_ref<const std::string&>();
  if (name == "host_access_violation") return DiagnosticCode::kHostAccessViolation;
  if (name == "host_native_crash") return DiagnosticCode::kHostNativeCrash;
  return std::nullopt;
}

// Everything of one import in one transaction, so a bad record anywhere
// leaves no receipt, event or prompt change of the call behind.
Result<int64_t> import_crashes(Connection& conn, const Json& records, int64_t now) {
  auto tx = begin_immediate(conn);
  if (!tx) return std::move(tx).error();
  TOVI_TRY(exec_batch(conn,
                      "CREATE TABLE IF NOT EXISTS desktop_crash_receipts_v1(record_id INTEGER NOT NULL,"
                      " occurred_at INTEGER NOT NULL, PRIMARY KEY(record_id,occurred_at)) WITHOUT ROWID"));
  int64_t inserted = 0;
  std::optional<int64_t> newest;
  for (const Json& element : records) {
    auto record = read_crash_record(element);
    if (!record) return std::move(record).error();
    // Outside the window the record is too old to matter or its clock is
    // wrong; either way it is no news, whatever its code says.
    if (record->occurred_at < now - kCrashLookbackMs || record->occurred_at > now + kCrashLookaheadMs) continue;
    // An unknown code fails the whole import, but only from here on; a malformed id or time has
    // already failed it even for a record outside the window.
    const auto code = crash_code(record->code);
    if (!code) return UserError("未知原生崩溃类别");
    {
      // The key is the pair of id and time, so an id used again with another time counts as a new
      // crash.
      auto receipt =
          prepare(conn, "INSERT OR IGNORE INTO desktop_crash_receipts_v1(record_id,occurred_at) VALUES(?,?)");
      if (!receipt) return std::move(receipt).error();
      receipt->bind(1, record->record_id).bind(2, record->occurred_at);
      TOVI_TRY(receipt->run());
    }
    // Zero changes means the receipt already existed, from an earlier import or earlier in this
    // array. This has to be read before insert_event runs its own statements on the connection.
    if (sqlite3_changes(conn.get()) == 0) continue;
    TOVI_TRY(insert_event(conn, *code, record->occurred_at));
    ++inserted;
    if (!newest || record->occurred_at > *newest) newest = record->occurred_at;
  }
  // Not forced: crashes no newer than what the prompt has already observed leave it alone.
  if (newest) TOVI_TRY(arm_crash_prompt(conn, *newest, false));
  {
    auto expire = prepare(conn, "DELETE FROM desktop_crash_receipts_v1 WHERE occurred_at<?");
    if (!expire) return std::move(expire).error();
    expire->bind(1, now - kReceiptRetentionMs);
    TOVI_TRY(expire->run());
  }
  TOVI_TRY(prune_events(conn, now));
  TOVI_TRY(tx->commit());
  return inserted;
}

// An empty list still runs the import, which then only expires receipts and prunes events.
Result<Json> import_host_crashes(const Json& args) {
  auto conn = open_diagnostics_store();
  if (!conn) return std::move(conn).error();
  const Json records = args.is_array() ? args : Json::array();
  if (records.size() > kMaxCrashRecords) return UserError("原生崩溃记录数量过多");
  auto inserted = import_crashes(*conn, records, diagnostics_now_ms());
  if (!inserted) return std::move(inserted).error();
  bool pending = false;
  // The prompt is looked up only when something new came in, so a repeated import answers
  // promptPending=false even while an older prompt is pending.
  if (*inserted > 0) {
    auto prompt = pending_crash_prompt(*conn);
    if (!prompt) return std::move(prompt).error();
    pending = prompt->has_value();
  }
  return Json{{"inserted", *inserted}, {"promptPending", pending}};
}

}  // namespace

void mark_run_state(bool active) {
  try {
    auto conn = open_diagnostics_store();
    if (conn) mark_run_state_in(*conn, active);
  } catch (...) {
    // The run flag must never stop the service from starting or ending.
  }
}

Result<Json> record_host_diagnostic(const std::string& category) {
  struct Entry {
    const char* category;
    DiagnosticCode code;
  };
  static constexpr Entry kCategories[] = {
      {"bridge_failed", DiagnosticCode::kBridgeFailed},
      {"capture_failed", DiagnosticCode::kCaptureFailed},
      {"recording_failed", DiagnosticCode::kRecordingFailed},
      {"package_start_failed", DiagnosticCode::kPackageStartFailed},
  };
  for (const auto& entry : kCategories) {
    if (category == entry.category) {
      record_diagnostic_event(entry.code);
      return Json();
    }
  }
  return UserError("未知桌面诊断类别");
}

namespace {

Result<Json> record_host_operation(const Json& args) {
  return record_host_diagnostic(text_or_empty(arg_at(args_of(args), 0)));
}

// Gives desktop_begin, which needs no arguments, the signature that on_array expects.
Result<Json> begin_operation(const Json&) { return desktop_begin(); }

// The run records take the whole argument array.
template <Result<Json> (*operation)(const Json&)>
Result<Json> on_array(const Json& args) {
  if (!args.is_array()) return UserError("桌面诊断参数无效");
  return operation(args);
}

constexpr DiagnosticsOperation kOperations[] = {
    {.name = "diagnosticsRecordHost", .run = record_host_operation},
    {.name = "diagnosticsDesktopBegin", .run = on_array<begin_operation>},
    {.name = "diagnosticsDesktopFinish", .run = on_array<desktop_finish>},
    {.name = "diagnosticsImportHostCrashes", .run = on_array<import_host_crashes>},
};

}  // namespace

std::span<const DiagnosticsOperation> desktop_diagnostics_operations() { return kOperations; }

Status ensure_crash_prompt_table(Connection& conn) {
  return exec_batch(conn,
                    "CREATE TABLE IF NOT EXISTS crash_feedback_prompt_v1(slot INTEGER PRIMARY KEY CHECK(slot=1),"
                    " observed_through INTEGER NOT NULL, pending_id TEXT)");
}

// The first call inserts the row with a pending id whether forced or not. Afterwards, take a row
// with observed_through 100 and no pending id: an unforced 90 changes nothing, an unforced 120
// stores 120 and a new id, and a forced 90 keeps 100 but still sets a new id.
Status arm_crash_prompt(Connection& conn, int64_t observed_through, bool force) {
  TOVI_TRY(ensure_crash_prompt_table(conn));
  auto id = new_diagnostics_id(conn);
  if (!id) return std::move(id).error();
  // A pending prompt keeps its id however often it is armed again, so the
  // interface never meets a second id for a prompt it has not shown yet.
  auto arm =
      prepare(conn,
              "INSERT INTO crash_feedback_prompt_v1(slot,observed_through,pending_id) VALUES(1,?1,?2)"
              " ON CONFLICT(slot) DO UPDATE SET observed_through=max(observed_through,excluded.observed_through),"
              " pending_id=coalesce(pending_id,excluded.pending_id)"
              " WHERE ?3 OR excluded.observed_through>observed_through");
  if (!arm) return std::move(arm).error();
  arm->bind(1, observed_through).bind(2, *id).bind(3, force ? 1 : 0);
  return arm->run();
}

Result<std::optional<std::string>> pending_crash_prompt(Connection& conn) {
  TOVI_TRY(ensure_crash_prompt_table(conn));
  auto read = prepare(conn, "SELECT pending_id FROM crash_feedback_prompt_v1 WHERE slot=1");
  if (!read) return std::move(read).error();
  auto row = read->step();
  if (!row) return std::move(row).error();
  // No row means nothing was ever armed; a null id means the row remains but no prompt is pending.
  // Both answer none.
  if (!*row || read->is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(read->text(0));
}

}  // namespace tovi
