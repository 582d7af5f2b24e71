// The diagnostics store: its file, schema versions, the code table, and how
// recording folds repeats and prunes old events, across real processes.
#include "core/runtime/diagnostics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "tests/core/runtime/diagnostics_fixtures.h"

namespace tovi::test {
namespace {

namespace fs = std::filesystem;

// Pins the table in both directions, number to name and component, and name back to number. The
// events table stores component and code as text, so a renamed code would no longer match rows
// that are already on disk.
TEST(DiagnosticsStore, CodeTableNamesEveryNumberWithItsComponent) {
  struct Case {
    int number;
    const char* name;
    const char* component;
  };
  const Case cases[] = {
      {0, "previous_run_interrupted", "lifecycle"},
      {1, "open_failed", "database"},
      {2, "startup_check_failed", "database"},
      {3, "journal_setup_failed", "database"},
      {4, "upgrade_backup_failed", "database"},
      {5, "migration_failed", "database"},
      {6, "settings_initialization_failed", "database"},
      {7, "file_recovery_failed", "recovery"},
      {8, "storage_backfill_failed", "recovery"},
      {9, "job_recovery_failed", "recovery"},
      {10, "toolbox_failed", "background"},
      {11, "import_failed", "background"},
      {12, "prompt_index_failed", "background"},
      {13, "search_index_failed", "background"},
      {14, "visual_index_failed", "background"},
      {15, "speech_failed", "background"},
      {16, "model_operation_failed", "background"},
      {17, "catalog_monitor_failed", "background"},
      {18, "bridge_failed", "lifecycle"},
      {19, "uncaught_exception", "interface"},
      {20, "unhandled_rejection", "interface"},
      {21, "capture_failed", "desktop"},
      {22, "recording_failed", "desktop"},
      {23, "asset_write_failed", "library"},
      {24, "package_start_failed", "desktop"},
      {25, "request_failed", "account"},
      {26, "host_unclean_exit", "desktop"},
      {27, "host_access_violation", "desktop"},
      {28, "host_native_crash", "desktop"},
      {29, "leftovers_reclaimed", "recovery"},
  };
  // Comes before the loop so that a code added to the enum without a row here stops the test,
  // instead of going unchecked.
  ASSERT_EQ(std::size(cases), static_cast<size_t>(kDiagnosticCodeCount));
  for (const auto& c : cases) {
    // Casting from the plain number ties each enumerator's value to its name, so reordering the
    // enum fails here as well.
    const auto code = static_cast<DiagnosticCode>(c.number);
    EXPECT_STREQ(diagnostic_code_name(code), c.name);
    EXPECT_STREQ(diagnostic_code_component(code), c.component);
    EXPECT_EQ(diagnostic_code_by_name(c.name), code);
  }
  // 30 is the first number past the table and -1 the one below it. Both must give null, which
  // callers can test for.
  EXPECT_EQ(diagnostic_code_name(static_cast<DiagnosticCode>(30)), nullptr);
  EXPECT_EQ(diagnostic_code_name(static_cast<DiagnosticCode>(-1)), nullptr);
  // The name differs from "open_failed" only in its capital, so the lookup has to be
  // case-sensitive and report a miss as an empty optional.
  EXPECT_FALSE(diagnostic_code_by_name("Open_failed").has_value());
}

// Checks what one open does to a path where nothing exists yet: folders, schema version,
// connection settings, tables and indexes.
TEST(DiagnosticsStore, FreshFileGetsTheVersionedTablesAndSettings) {
  TempDir dir;
  const fs::path diag = dir / "a/b/diag";  // missing parents are made
  auto conn = open_diagnostics_db(diag);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EXPECT_EQ(query_count(*conn, "PRAGMA user_version").value(), 5);
  // SQLite keeps synchronous and secure_delete per connection, not in the file, so they are read
  // on the very connection the opener returned.
  EXPECT_EQ(query_count(*conn, "PRAGMA synchronous").value(), 2);  // FULL
  EXPECT_EQ(query_count(*conn, "PRAGMA secure_delete").value(), 1);
  {
    // In "delete" mode SQLite removes the rollback journal after a transaction, so no write-ahead
    // log stays beside the database.
    auto mode = prepare(*conn, "PRAGMA journal_mode");
    ASSERT_TRUE(mode->step().value());
    EXPECT_EQ(mode->text(0), "delete");
  }
  EXPECT_EQ(query_count(*conn,
                        "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN"
                        " ('run_state','events','drafts','feedback_outbox')")
                .value(),
            4);
  // Counting by name leaves out the automatic indexes SQLite makes for the text primary keys.
  EXPECT_EQ(query_count(*conn,
                        "SELECT count(*) FROM sqlite_master WHERE type='index' AND name IN"
                        " ('events_latest','events_code_latest','feedback_outbox_pending')")
                .value(),
            3);
  // The 15 columns of a version-2 outbox plus archive_bytes, event_first_attempt_at and
  // event_accepted_at make 18.
  EXPECT_EQ(query_count(*conn, "SELECT count(*) FROM pragma_table_info('feedback_outbox')").value(), 18);
  // The file keeps its format for the next opener.
  conn = open_diagnostics_db(diag);
  // The second open ran before its result replaced the old connection, so it also had to succeed
  // while the first was still open.
  ASSERT_TRUE(conn.ok());
  EXPECT_TRUE(fs::exists(diag / "diagnostics.db"));
}

// An outbox as version-2 files had it: without the three later columns.
void make_version_2_file(const fs::path& diag) {
  // SQLite creates a missing file but not a missing folder, so the folder has to come first.
  fs::create_directories(diag);
  // Uses the general opener because open_diagnostics_db would build the current schema, leaving
  // nothing to migrate.
  auto conn = open_database((diag / "diagnostics.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 600);
  // A failed ASSERT returns from this helper only; the calling test carries on with whatever file
  // exists by then.
  ASSERT_TRUE(conn.ok());
  // The rows differ in attachment length (4, 5 and 0 bytes), attempts and consent, so that each
  // value the migration fills in can be told apart.
  ASSERT_TRUE(
      exec_batch(*conn,
                 "CREATE TABLE run_state(slot INTEGER PRIMARY KEY CHECK(slot=1), active INTEGER NOT NULL);"
                 "CREATE TABLE events(id INTEGER PRIMARY KEY, first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL,"
                 " component TEXT NOT NULL, code TEXT NOT NULL, occurrences INTEGER NOT NULL);"
                 "CREATE TABLE drafts(id TEXT PRIMARY KEY, created_at INTEGER NOT NULL, report TEXT NOT NULL,"
                 " sha256 TEXT NOT NULL);"
                 "CREATE TABLE feedback_outbox(id TEXT PRIMARY KEY, title TEXT NOT NULL, state TEXT NOT NULL,"
                 " target TEXT NOT NULL, target_key TEXT NOT NULL, payload TEXT NOT NULL, attachment BLOB NOT NULL,"
                 " sha256 TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, consent_at INTEGER,"
                 " attempts INTEGER NOT NULL DEFAULT 0, next_attempt INTEGER NOT NULL DEFAULT 0,"
                 " lease_until INTEGER NOT NULL DEFAULT 0, result_code TEXT NOT NULL DEFAULT '');"
                 // id, attachment bytes, state, created, updated, consent, attempts
                 "INSERT INTO feedback_outbox(id,title,state,target,target_key,payload,attachment,sha256,created_at,"
                 " updated_at,consent_at,attempts) VALUES"
                 " ('never','t','preview','x','k','{}',x'00010203',    's',500,600,NULL,0),"
                 " ('tried','t','retry',  'x','k','{}',x'0001020304',  's',500,600,300,2),"
                 " ('noconsent','t','sent','x','k','{}',x'',          's',700,400,NULL,1);"
                 "PRAGMA user_version=2;")
          .ok());
}

// A single open has to carry the file from version 2 to 5 and fill the three new columns from data
// already in each row.
TEST(DiagnosticsStore, OlderFilesAreMigratedInPlace) {
  TempDir dir;
  make_version_2_file(dir / "diag");
  auto conn = open_diagnostics_db(dir / "diag");
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EXPECT_EQ(query_count(*conn, "PRAGMA user_version").value(), 5);
  struct Row {
    const char* id;
    int64_t archive_bytes;
    int64_t first_attempt;
  };
  // archive_bytes is the attachment's length. "never" has no attempts, so its first attempt stays
  // 0. "tried" takes the smallest of 300, 500 and 600. "noconsent" has a null consent, which is
  // skipped, leaving the smaller of 700 and 400.
  const Row expected[] = {
      {"never", 4, 0},
      // Retried: the earliest of consent, creation and update, at least 1.
      {"tried", 5, 300},
      {"noconsent", 0, 400},
  };
  for (const auto& row : expected) {
    auto stmt = prepare(*conn,
                        "SELECT archive_bytes,event_first_attempt_at,event_accepted_at FROM feedback_outbox"
                        " WHERE id=?");
    stmt->bind(1, row.id);
    // A true step means the row is still there, so the migration has not dropped it.
    ASSERT_TRUE(stmt->step().value()) << row.id;
    EXPECT_EQ(stmt->int64(0), row.archive_bytes) << row.id;
    EXPECT_EQ(stmt->int64(1), row.first_attempt) << row.id;
    // Acceptance is not inferred from the state: even the row marked "sent" gets 0.
    EXPECT_EQ(stmt->int64(2), 0) << row.id;
  }
}

// Covers the step from version 4 to 5, which changes event_first_attempt_at only in rows that are
// still waiting, have no acceptance time and already hold a first attempt.
TEST(DiagnosticsStore, VersionFourLowersOnlyOpenRetries) {
  TempDir dir;
  {
    // The current opener builds the tables, and the batch then stamps the file back to 4, so the
    // next open runs the last step on these rows. The block closes this connection first.
    auto conn = open_diagnostics_db(dir / "diag");
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(
        exec_batch(*conn,
                   "INSERT INTO feedback_outbox(id,title,state,target,target_key,payload,attachment,sha256,created_at,"
                   " updated_at,consent_at,attempts,event_first_attempt_at,event_accepted_at) VALUES"
                   " ('queued','t','queued','x','k','{}',x'','s',500,900,200,1,800,0),"
                   " ('accepted','t','retry','x','k','{}',x'','s',500,900,200,1,800,1000),"
                   " ('sent','t','sent','x','k','{}',x'','s',500,900,200,1,800,0),"
                   " ('unset','t','queued','x','k','{}',x'','s',500,900,200,1,0,0);"
                   "PRAGMA user_version=4;")
            .ok());
  }
  auto conn = open_diagnostics_db(dir / "diag");
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(query_count(*conn, "PRAGMA user_version").value(), 5);
  // "queued" drops from 800 to its consent time of 200, the earliest of 200, 500 and 900.
  // "accepted" keeps 800 because its acceptance time is set, "sent" because of its state, and
  // "unset" stays 0 because there is no first attempt to lower.
  const std::pair<const char*, int64_t> expected[] = {{"queued", 200}, {"accepted", 800}, {"sent", 800}, {"unset", 0}};
  for (const auto& [id, first] : expected) {
    auto stmt = prepare(*conn, "SELECT event_first_attempt_at FROM feedback_outbox WHERE id=?");
    stmt->bind(1, id);
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->int64(0), first) << id;
  }
}

TEST(DiagnosticsStore, NewerFileIsRefusedAndLeftAlone) {
  TempDir dir;
  const fs::path data = dir / "lib";
  // Made by hand, because going through the library's opener would create a version-5 store here.
  fs::create_directories(data / ".diagnostics");
  {
    Connection conn = diag_db(data);
    // Version 6 is just one above the current 5, the smallest step that must be refused.
    ASSERT_TRUE(exec_batch(conn, "CREATE TABLE future(x); PRAGMA user_version=6;").ok());
  }
  const std::string before = read_file(diag_db_path(data));
  // The message says that the diagnostics database was created by a newer version.
  EXPECT_EQ(diag_error(data, "diagnosticsPreview"), "诊断数据库由更新版本创建");
  EXPECT_EQ(diag_error(data, "diagnosticsDesktopBegin"), "诊断数据库由更新版本创建");
  // Recording swallows the refusal like any other failure.
  EXPECT_EQ(diag_ok(data, "diagnosticsRecordUi", R"(["uncaught_exception"])"), Json());
  EXPECT_EQ(diag_int(data, "PRAGMA user_version"), 6);
  // Comparing the bytes catches more than the version number does: an added table or a changed
  // journal mode would show too.
  EXPECT_EQ(read_file(diag_db_path(data)), before);
}

TEST(DiagnosticsStore, FolderComesFromTheEnvironment) {
  TempDir dir;
  const fs::path data = dir / "lib";
  // Without TOVI_DIAGNOSTICS_DIR the store sits in the data folder.
  EXPECT_EQ(diag_ok(data, "diagnosticsRecordHost", R"(["capture_failed"])", kT0, {{"TOVI_DIAGNOSTICS_DIR", kUnset}}),
            Json());
  // event_rows reads the .diagnostics folder inside the data folder, so finding the row there
  // shows where the fallback wrote.
  EXPECT_EQ(event_rows(data), (std::vector<EventRow>{{kT0, kT0, "desktop", "capture_failed", 1}}));

  // With neither variable there is nowhere to write: recording is silent,
  // the other operations say so.
  const EnvChanges none{{"TOVI_DIAGNOSTICS_DIR", kUnset}, {"TOVI_DATA_DIR", kUnset}};
  // A path nothing has touched yet, so the existence check at the end can show that no call
  // created it.
  const fs::path elsewhere = dir / "other";
  EXPECT_EQ(diag_ok(elsewhere, "diagnosticsRecordUi", R"(["uncaught_exception"])", kT0, none), Json());
  EXPECT_EQ(diag_ok(elsewhere, "diagnosticsRecordHost", R"(["bridge_failed"])", kT0, none), Json());
  // The message says that the diagnostics folder is unavailable.
  EXPECT_EQ(diag_error(elsewhere, "diagnosticsPreview", "[]", kT0, none), "诊断目录不可用");
  EXPECT_EQ(diag_error(elsewhere, "diagnosticsDesktopBegin", "[]", kT0, none), "诊断目录不可用");
  EXPECT_FALSE(fs::exists(elsewhere));

  // A folder that cannot be made: recording still answers normally.
  write_file(dir / "plain-file", "x");
  // The parent is a regular file, so the folder cannot be made whatever the user's rights are.
  EXPECT_EQ(diag_ok(data, "diagnosticsRecordUi", R"(["uncaught_exception"])", kT0,
                    {{"TOVI_DIAGNOSTICS_DIR", (dir / "plain-file/diag").string()}}),
            Json());
  // Only the presence of an error is checked here, not its wording.
  EXPECT_FALSE(
      diag_error(data, "diagnosticsPreview", "[]", kT0, {{"TOVI_DIAGNOSTICS_DIR", (dir / "plain-file/diag").string()}})
          .empty());
}

// The window slides: a new event is compared with the row's last_seen, not its first_seen, and
// only with rows of the same code.
TEST(DiagnosticsStore, RepeatsFoldWithinSixtySecondsOfTheLastOccurrence) {
  TempDir dir;
  const fs::path data = dir.path();
  struct Step {
    int64_t at;
    const char* kind;
  };
  const Step steps[] = {
      {kT0, "uncaught_exception"},          {kT0 + 60000, "uncaught_exception"},  // exactly 60 s after: same row
      {kT0 + 60000, "unhandled_rejection"},                                       // same component, other code: own row
      {kT0 + 120001, "uncaught_exception"},                                       // 60,001 ms after the last: new row
      {kT0 + 150000, "uncaught_exception"},
  };
  // Each step is a separate run, so folding can rely only on what the store holds, not on memory.
  for (const auto& s : steps) diag_ok(data, "diagnosticsRecordUi", Json::array({s.kind}).dump(), s.at);
  // The second event comes 60,000 ms after the first and folds. The one at 120,001 is 60,001 ms
  // after last_seen and opens a row, which the event at 150,000 joins, being 29,999 ms later.
  EXPECT_EQ(event_rows(data), (std::vector<EventRow>{
                                  {kT0, kT0 + 60000, "interface", "uncaught_exception", 2},
                                  {kT0 + 60000, kT0 + 60000, "interface", "unhandled_rejection", 1},
                                  {kT0 + 120001, kT0 + 150000, "interface", "uncaught_exception", 2},
                              }));
}

// Records inside the test process, with the clock set through the environment. A window measured
// from first_seen would split this hour into many rows.
TEST(DiagnosticsStore, CodeRecordedEveryThirtySecondsForAnHourStaysOneRow) {
  TempDir dir;
  ASSERT_EQ(setenv("TOVI_DIAGNOSTICS_DIR", (dir / ".diagnostics").c_str(), 1), 0);
  // Both ends are included, so there are 121 recordings, the last at 120 * 30,000 = 3,600,000 ms
  // after the first.
  for (int i = 0; i <= 120; ++i) {
    ASSERT_EQ(setenv("TOVI_TEST_NOW_MS", std::to_string(kT0 + i * 30000).c_str(), 1), 0);
    // The outcome of the call is not checked; a lost event would show as a count below 121.
    record_diagnostic_event(DiagnosticCode::kSpeechFailed);
  }
  // Later tests in this process, and the programs they start, would otherwise inherit the frozen
  // time.
  unsetenv("TOVI_TEST_NOW_MS");
  EXPECT_EQ(event_rows(dir.path()), (std::vector<EventRow>{{kT0, kT0 + 3600000, "background", "speech_failed", 121}}));
}

// Two limits apply on recording: a count of 1000 rows and an age of 14 days. The first half fills
// the table to the count limit with young rows, the second ages two of them.
TEST(DiagnosticsStore, RecordingPrunesOldRowsAndKeepsTheNewestThousand) {
  TempDir dir;
  const fs::path data = dir.path();
  diag_ok(data, "diagnosticsRecordUi", R"(["uncaught_exception"])", kT0);  // creates the file
  {
    Connection conn = diag_db(data);
    ASSERT_TRUE(exec_batch(conn, "DELETE FROM events").ok());
    // One transaction gives the thousand inserts a single commit instead of one each.
    auto tx = begin_immediate(conn);
    for (int64_t id = 1; id <= 1000; ++id) {
      auto insert = prepare(conn,
                            "INSERT INTO events(id,first_seen,last_seen,component,code,occurrences)"
                            " VALUES(?,?,?,'library','asset_write_failed',1)");
      // One day old is well inside the age limit, and the equal times leave only the id to decide
      // which row goes first.
      insert->bind(1, id).bind(2, kT0 - kDayMs).bind(3, kT0 - kDayMs);
      ASSERT_TRUE(insert->run().ok());
    }
    ASSERT_TRUE(tx->commit().ok());
  }
  // A new code's row makes 1001: among equal times the lowest id goes.
  diag_ok(data, "diagnosticsRecordHost", R"(["bridge_failed"])", kT0);
  EXPECT_EQ(diag_int(data, "SELECT count(*) FROM events"), 1000);
  EXPECT_EQ(diag_int(data, "SELECT min(id) FROM events"), 2);
  // The row just added is the newest, so the trim must not take it.
  EXPECT_EQ(diag_int(data, "SELECT count(*) FROM events WHERE code='bridge_failed'"), 1);

  // Exactly 14 days old stays; 14 days and 1 ms old goes at the next
  // recording of any code, even one that only folds.
  const int64_t now = kT0 + 1000;
  {
    Connection conn = diag_db(data);
    // Both rows sit on the edge as seen from the coming recording's clock: id 2 exactly on it, id
    // 3 one millisecond beyond.
    for (const auto& [id, last_seen] : {std::pair{2, now - 14 * kDayMs}, std::pair{3, now - 14 * kDayMs - 1}}) {
      auto age = prepare(conn, "UPDATE events SET last_seen=? WHERE id=?");
      age->bind(1, last_seen).bind(2, id);
      ASSERT_TRUE(age->run().ok());
    }
  }
  // Only 1000 ms after the previous bridge_failed, so this folds into that row and adds none, yet
  // pruning still has to run.
  diag_ok(data, "diagnosticsRecordHost", R"(["bridge_failed"])", now);
  EXPECT_EQ(diag_int(data, "SELECT count(*) FROM events WHERE id=2"), 1);
  EXPECT_EQ(diag_int(data, "SELECT count(*) FROM events WHERE id=3"), 0);
  EXPECT_EQ(diag_int(data, "SELECT occurrences FROM events WHERE code='bridge_failed'"), 2);
  // 1000 rows, less the expired id 3, with nothing added by the fold.
  EXPECT_EQ(diag_int(data, "SELECT count(*) FROM events"), 999);
}

TEST(DiagnosticsStore, ConcurrentRecordersLoseNoEvent) {
  // A recorder waits at most 600 ms for the store's lock and then drops its
  // event, as it must. On a saturated disk or a busy machine the first
  // recorder's creation of the file alone (four fsyncs) holds the lock longer
  // than that, so the store lives in memory-backed storage where the system
  // has it and the recorders here may wait two minutes: what is under test is
  // that racing recorders lose nothing to each other.
  const fs::path memory = "/dev/shm";
  TempDir dir(fs::is_directory(memory) ? memory : fs::temp_directory_path());
  const fs::path data = dir / "lib";  // not there yet: the recorders race to create it
  constexpr int kProcesses = 12;
  const char* const kinds[] = {"uncaught_exception", "unhandled_rejection"};
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element without a lock and without
  // the vector moving.
  std::vector<ProcessResult> results(kProcesses);
  for (int i = 0; i < kProcesses; ++i) {
    // The index is captured by value because the loop changes it; the rest may be captured by
    // reference because the threads are joined before those objects go away.
    threads.emplace_back([&, i] {
      // The shared timestamp makes events of one kind fold whatever order the processes finish in.
      results[i] = diag_run(data, "diagnosticsRecordUi", Json::array({kinds[i % 2]}).dump(), kT0,
                            {{"TOVI_TEST_DIAGNOSTICS_BUSY_MS", "120000"}});
    });
  }
  for (auto& t : threads) t.join();
  // A clean exit is not proof of a stored event, since recording swallows its failures. The counts
  // below give that proof.
  for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto rows = event_rows(data);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    // Twelve processes alternate between two kinds, so each row must count 6. An unlocked read and
    // update would let two of them write the same total.
    EXPECT_EQ(row.occurrences, kProcesses / 2) << row;
    EXPECT_EQ(row.first_seen, kT0);
    EXPECT_EQ(row.last_seen, kT0);
  }
  EXPECT_NE(rows[0].code, rows[1].code);
  // The processes that raced to create the file must have left it at the current version.
  EXPECT_EQ(diag_int(data, "PRAGMA user_version"), 5);
}

// Text in the store that is not from the code table must reach neither the preview nor the saved
// draft.
TEST(DiagnosticsStore, ReportNeverCopiesForeignTextsOut) {
  TempDir dir;
  const fs::path data = dir.path();
  diag_ok(data, "diagnosticsRecordUi", R"(["uncaught_exception"])", kT0);
  {
    Connection conn = diag_db(data);
    // Written straight into the table, because the recording methods accept only known kinds.
    ASSERT_TRUE(exec_batch(conn,
                           "INSERT INTO events(first_seen,last_seen,component,code,occurrences)"
                           " VALUES(1800000000001,1800000000001,'token=abc','https://x.example/?sig=secret',3)")
                    .ok());
  }
  const Json preview = diag_ok(data, "diagnosticsPreview", "[]", kT0 + 5);
  // The foreign row is kept, not dropped: its two texts become "redacted", while its times and
  // count pass through unchanged.
  ASSERT_EQ(preview["report"]["events"].size(), 2u);
  EXPECT_EQ(preview["report"]["events"][0],
            Json::parse(R"({"code":"redacted","component":"redacted","firstSeen":1800000000001,)"
                        R"("lastSeen":1800000000001,"occurrences":3})"));
  // The preview also saves its report as a draft, so the stored copy is searched for pieces of the
  // inserted texts.
  EXPECT_EQ(diag_int(data, "SELECT count(*) FROM drafts WHERE instr(report,'secret')>0 OR instr(report,'token')>0"), 0);
}

}  // namespace
}  // namespace tovi::test
