#include "core/runtime/diagnostics.h"

#include <time.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "shared/platform_desktop.h"
#include "shared/test_hooks.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

constexpr int kCurrentVersion = 5;
constexpr int kBusyTimeoutMs = 600;
constexpr int64_t kFoldWindowMs = 60000;
constexpr int64_t kEventRetentionMs = 1209600000;  // 14 days
constexpr int kEventCap = 1000;

struct CodeEntry {
  const char* name;
  const char* component;
};

// Indexed by the code's number; names and components are a stored format.
constexpr CodeEntry kCodes[kDiagnosticCodeCount] = {
    {"previous_run_interrupted", "lifecycle"},
    {"open_failed", "database"},
    {"startup_check_failed", "database"},
    {"journal_setup_failed", "database"},
    {"upgrade_backup_failed", "database"},
    {"migration_failed", "database"},
    {"settings_initialization_failed", "database"},
    {"file_recovery_failed", "recovery"},
    {"storage_backfill_failed", "recovery"},
    {"job_recovery_failed", "recovery"},
    {"toolbox_failed", "background"},
    {"import_failed", "background"},
    {"prompt_index_failed", "background"},
    {"search_index_failed", "background"},
    {"visual_index_failed", "background"},
    {"speech_failed", "background"},
    {"model_operation_failed", "background"},
    {"catalog_monitor_failed", "background"},
    {"bridge_failed", "lifecycle"},
    {"uncaught_exception", "interface"},
    {"unhandled_rejection", "interface"},
    {"capture_failed", "desktop"},
    {"recording_failed", "desktop"},
    {"asset_write_failed", "library"},
    {"package_start_failed", "desktop"},
    {"request_failed", "account"},
    {"host_unclean_exit", "desktop"},
    {"host_access_violation", "desktop"},
    {"host_native_crash", "desktop"},
    {"leftovers_reclaimed", "recovery"},
};

const CodeEntry* code_entry(DiagnosticCode code) {
  const int n = static_cast<int>(code);
  if (n < 0 || n >= kDiagnosticCodeCount) return nullptr;
  return &kCodes[n];
}

// Texts that reach a report are only ever words of the code table. A row
// that holds anything else was not written by this program (a foreign or
// hand-edited file) and may carry anything, tokens included, so it is
// never copied out.
std::string known_word(const std::string& text, bool component) {
  for (const auto& entry : kCodes) {
    if (text == (component ? entry.component : entry.name)) return text;
  }
  return "redacted";
}

// The 600 ms busy timeout, polled every millisecond. SQLite's own handler
// backs off to 100 ms naps, so after one slow commit every waiter is asleep
// while the lock sits free, and a handful of recorders starting together
// (the desktop's one-shot runs beside the service) ran out of time and
// dropped their events. Waiting here is just as bounded, and the lock is
// taken as soon as it is free. SQLite calls the handler on the waiting
// thread, with count 0 when a statement starts to wait, so the budget is
// per statement as with SQLite's own timeout.
int busy_wait(void*, int count) {
  using Clock = std::chrono::steady_clock;
  thread_local Clock::time_point started;
  thread_local std::chrono::milliseconds limit{kBusyTimeoutMs};
  const Clock::time_point now = Clock::now();
  if (count == 0) {
    started = now;
    limit = limit_raised_by("TOVI_TEST_DIAGNOSTICS_BUSY_MS", std::chrono::milliseconds(kBusyTimeoutMs));
  }
  if (now - started >= limit) return 0;
  const timespec nap{0, 1000000};
  ::nanosleep(&nap, nullptr);
  return 1;
}

// Each step runs the statements for one found version and falls through
// to the next, so a file of any older version ends at the current one.
Status migrate_from(Connection& conn, int64_t version) {
  if (version <= 0) {
    TOVI_TRY(exec_batch(conn,
                        "CREATE TABLE IF NOT EXISTS run_state(slot INTEGER PRIMARY KEY CHECK(slot=1),"
                        " active INTEGER NOT NULL);"
                        "CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY, first_seen INTEGER NOT NULL,"
                        " last_seen INTEGER NOT NULL, component TEXT NOT NULL, code TEXT NOT NULL,"
                        " occurrences INTEGER NOT NULL);"
                        "CREATE INDEX IF NOT EXISTS events_latest ON events(last_seen DESC);"
                        "CREATE INDEX IF NOT EXISTS events_code_latest ON events(code,last_seen DESC);"
                        "CREATE TABLE IF NOT EXISTS drafts(id TEXT PRIMARY KEY, created_at INTEGER NOT NULL,"
                        " report TEXT NOT NULL, sha256 TEXT NOT NULL);"));
  }
  if (version <= 1) {
    // A version-1 file never had an outbox: it gets the current table at
    // once and skips the column additions that only older outboxes need.
    TOVI_TRY(
        exec_batch(conn,
                   "CREATE TABLE IF NOT EXISTS feedback_outbox(id TEXT PRIMARY KEY, title TEXT NOT NULL,"
                   " state TEXT NOT NULL CHECK(state IN ('preview','queued','sending','retry','sent','cancelled',"
                   "'failed','expired')),"
                   " target TEXT NOT NULL, target_key TEXT NOT NULL, payload TEXT NOT NULL, attachment BLOB NOT NULL,"
                   " sha256 TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,"
                   " consent_at INTEGER, attempts INTEGER NOT NULL DEFAULT 0, next_attempt INTEGER NOT NULL DEFAULT 0,"
                   " lease_until INTEGER NOT NULL DEFAULT 0, result_code TEXT NOT NULL DEFAULT '',"
                   " event_accepted_at INTEGER NOT NULL DEFAULT 0, archive_bytes INTEGER NOT NULL DEFAULT 0,"
                   " event_first_attempt_at INTEGER NOT NULL DEFAULT 0);"
                   "CREATE INDEX IF NOT EXISTS feedback_outbox_pending ON feedback_outbox(state,next_attempt);"
                   "PRAGMA user_version=5;"));
  } else if (version <= 3) {
    if (version == 2) {
      TOVI_TRY(exec_batch(conn,
                          "ALTER TABLE feedback_outbox ADD COLUMN event_accepted_at INTEGER NOT NULL DEFAULT 0;"
                          "ALTER TABLE feedback_outbox ADD COLUMN archive_bytes INTEGER NOT NULL DEFAULT 0;"
                          "UPDATE feedback_outbox SET archive_bytes=length(CAST(attachment AS BLOB));"));
    }
    TOVI_TRY(exec_batch(conn,
                        "ALTER TABLE feedback_outbox ADD COLUMN event_first_attempt_at INTEGER NOT NULL DEFAULT 0;"
                        "UPDATE feedback_outbox SET event_first_attempt_at="
                        "max(1,min(coalesce(consent_at,created_at),created_at,updated_at)) WHERE attempts>0;"
                        "PRAGMA user_version=4;"));
  }
  if (version <= 4) {
    // Only lowers the first-attempt time, so an old retry may end early but
    // the outbox's duplicate protection is never stretched.
    TOVI_TRY(exec_batch(conn,
                        "UPDATE feedback_outbox SET event_first_attempt_at="
                        "max(1,min(event_first_attempt_at,coalesce(consent_at,created_at),created_at,updated_at))"
                        " WHERE attempts>0 AND event_first_attempt_at>0 AND event_accepted_at=0"
                        " AND state IN ('queued','retry','sending');"
                        "PRAGMA user_version=5;"));
  }
  return {};
}

void record_event(DiagnosticCode code) {
  const CodeEntry* entry = code_entry(code);
  if (!entry) return;
  auto conn = open_diagnostics_store();
  if (!conn) return;
  const int64_t now = diagnostics_now_ms();
  auto tx = begin_immediate(*conn);
  if (!tx) return;
  {
    // Newest row of this name seen within the last minute, if any.
    auto fold = prepare(*conn,
                        "UPDATE events SET last_seen=?1, occurrences=occurrences+1 WHERE id=(SELECT id FROM events"
                        " WHERE code=?2 AND last_seen>=?3 ORDER BY last_seen DESC, id DESC LIMIT 1)");
    if (!fold) return;
    fold->bind(1, now).bind(2, entry->name).bind(3, now - kFoldWindowMs);
    if (!fold->run()) return;
  }
  if (sqlite3_changes(conn->get()) == 0 && !insert_event(*conn, code, now)) return;
  if (!prune_events(*conn, now)) return;
  (void)tx->commit();
}

}  // namespace

const char* diagnostic_code_name(DiagnosticCode code) {
  const CodeEntry* entry = code_entry(code);
  return entry ? entry->name : nullptr;
}

const char* diagnostic_code_component(DiagnosticCode code) {
  const CodeEntry* entry = code_entry(code);
  return entry ? entry->component : nullptr;
}

std::optional<DiagnosticCode> diagnostic_code_by_name(std::string_view name) {
  for (int i = 0; i < kDiagnosticCodeCount; ++i) {
    if (name == kCodes[i].name) return static_cast<DiagnosticCode>(i);
  }
  return std::nullopt;
}

int64_t diagnostics_now_ms() {
  if (const char* text = std::getenv("TOVI_TEST_NOW_MS")) {
    int64_t value = 0;
    const char* end = text + std::strlen(text);
    auto [stop, ec] = std::from_chars(text, end, value);
    if (ec == std::errc() && stop == end && stop != text) return value < 0 ? 0 : value;
  }
  return now_ms();
}

Result<fs::path> diagnostics_dir() {
  if (const char* dir = std::getenv("TOVI_DIAGNOSTICS_DIR")) return fs::path(dir);
  if (const char* data = std::getenv("TOVI_DATA_DIR")) return fs::path(data) / ".diagnostics";
  return UserError("诊断目录不可用");
}

Result<Connection> open_diagnostics_db(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return os_error(ec.value(), "无法创建诊断目录");
  auto conn = open_database((dir / "diagnostics.db").string(),
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, kBusyTimeoutMs);
  if (!conn) return conn;
  if (sqlite3_busy_handler(conn->get(), busy_wait, nullptr) != SQLITE_OK) return sqlite_error(*conn);
  auto version = query_count(*conn, "PRAGMA user_version");
  if (!version) return std::move(version).error();
  if (*version > kCurrentVersion) return UserError("诊断数据库由更新版本创建");
  TOVI_TRY(exec_batch(*conn, "PRAGMA synchronous=FULL; PRAGMA secure_delete=ON;"));
  if (*version == kCurrentVersion) return conn;

  auto tx = begin_immediate(*conn);
  if (!tx) return std::move(tx).error();
  // Another process may have migrated while we waited for the lock.
  auto locked_version = query_count(*conn, "PRAGMA user_version");
  if (!locked_version) return std::move(locked_version).error();
  if (*locked_version > kCurrentVersion) return UserError("诊断数据库由更新版本创建");
  TOVI_TRY(migrate_from(*conn, *locked_version));
  TOVI_TRY(tx->commit());
  return conn;
}

Result<Connection> open_diagnostics_store() {
  auto dir = diagnostics_dir();
  if (!dir) return std::move(dir).error();
  return open_diagnostics_db(*dir);
}

void record_diagnostic_event(DiagnosticCode code) {
  // Recording is best-effort by contract: a failure here must never turn
  // into a second failure of the caller, whatever throws below.
  try {
    record_event(code);
  } catch (...) {
  }
}

UserError record_step_failure(DiagnosticCode code, UserError error) {
  record_diagnostic_event(code);
  return error;
}

Status prune_events(Connection& conn, int64_t now) {
  auto prune = prepare(conn,
                       "DELETE FROM events WHERE last_seen<?1 OR id NOT IN"
                       " (SELECT id FROM events ORDER BY last_seen DESC, id DESC LIMIT ?2)");
  if (!prune) return std::move(prune).error();
  prune->bind(1, now - kEventRetentionMs).bind(2, kEventCap);
  return prune->run();
}

Status insert_event(Connection& conn, DiagnosticCode code, int64_t at) {
  const CodeEntry* entry = code_entry(code);
  if (!entry) return UserError("未知诊断事件代码");
  auto insert =
      prepare(conn, "INSERT INTO events(first_seen,last_seen,component,code,occurrences) VALUES(?1,?1,?2,?3,1)");
  if (!insert) return std::move(insert).error();
  insert->bind(1, at).bind(2, entry->component).bind(3, entry->name);
  return insert->run();
}

bool is_diagnostic_word(std::string_view text) {
  for (const auto& entry : kCodes) {
    if (text == entry.name || text == entry.component) return true;
  }
  return false;
}

Json diagnostic_event_json(const Stmt& row) {
  return Json{{"firstSeen", row.int64(0)},
              {"lastSeen", row.int64(1)},
              {"component", known_word(row.text(2), true)},
              {"code", known_word(row.text(3), false)},
              {"occurrences", row.int64(4)}};
}

Result<std::string> new_diagnostics_id(Connection& conn) {
  auto stmt = prepare(conn, "SELECT lower(hex(randomblob(16)))");
  if (!stmt) return std::move(stmt).error();
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!*row) return UserError("无法生成诊断编号");
  return stmt->text(0);
}

bool is_diagnostics_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace tovi
