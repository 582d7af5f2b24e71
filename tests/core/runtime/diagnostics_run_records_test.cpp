// Run records through real tovi-core processes: the desktop program's run,
// its crash receipts, its failure categories and the crash prompt they arm.
#include <gtest/gtest.h>

#include "tests/core/runtime/diagnostics_fixtures.h"

namespace tovi::test {
namespace {

namespace fs = std::filesystem;

// Follows the desktop program's run from begin to finish, the import of its crash records, and the
// prompt that both can arm. Each call is a process of its own, so the run token, the receipts and
// the prompt live on only in diagnostics.db. Beginning while a run is unfinished arms the prompt,
// and so does importing a crash newer than the horizon in observed_through. Showing the prompt
// clears its id but keeps the horizon, so older crashes are logged without asking again. Times are
// given relative to kT0, because the accepted window, expiry and arming all depend on them.
Json crash(int64_t record_id, int64_t occurred_at, const char* code = "host_native_crash") {
  return Json{{"recordId", record_id}, {"occurredAt", occurred_at}, {"code", code}};
}

// Returns Json and not a string because the id is null while no prompt is waiting.
Json pending_id(const fs::path& data, int64_t now = kT0) {
  return diag_ok(data, "diagnosticsPendingCrashPrompt", "[]", now)["id"];
}

TEST(DiagnosticsRunRecords, HostCategoriesRecordTheirCodes) {
  TempDir dir;
  const fs::path data = dir.path();
  struct Case {
    const char* args;
    const char* code;
  };
  const Case cases[] = {
      {R"(["bridge_failed"])", "bridge_failed"},
      {R"(["capture_failed"])", "capture_failed"},
      {R"(["recording_failed", "ignored"])", "recording_failed"},
      {R"(["package_start_failed"])", "package_start_failed"},
  };
  // Each category is recorded one second after the last. The codes differ, so each gets a row of
  // its own and the last row by id is the one just written.
  int64_t at = kT0;
  for (const auto& c : cases) {
    EXPECT_EQ(diag_ok(data, "diagnosticsRecordHost", c.args, at), Json());
    const auto rows = event_rows(data);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().code, c.code);
    at += 1000;
  }
  EXPECT_EQ(event_rows(data)[0].component, "lifecycle");
  // The words must match exactly: a leading space or capitals are refused, and so is a crash code,
  // which belongs to the import.
  const char* const refused[] = {"[]",      R"([" bridge_failed"])",    R"(["BRIDGE_FAILED"])",
                                 R"([18])", R"(["host_native_crash"])", "{}"};
  for (const char* args : refused)
    EXPECT_EQ(diag_error(data, "diagnosticsRecordHost", args, at), "未知桌面诊断类别") << args;
  // Four rows from the accepted categories; the refused calls added none.
  EXPECT_EQ(event_rows(data).size(), 4u);
}

TEST(DiagnosticsRunRecords, UnfinishedDesktopRunIsRecordedAtTheNextBegin) {
  TempDir dir;
  const fs::path data = dir.path();
  // Finishing before any begin ever created the table is SQLite's own error.
  EXPECT_NE(diag_error(data, "diagnosticsDesktopFinish", R"(["00000000000000000000000000000000"])", kT0)
                .find("desktop_runs_v1"),
            std::string::npos);

  // The first begin creates the table that the finish above was missing. It has no earlier run to
  // report, so there is neither an event nor a prompt.
  const std::string first = diag_ok(data, "diagnosticsDesktopBegin", "[]", kT0)["token"];
  EXPECT_TRUE(event_rows(data).empty());
  EXPECT_EQ(pending_id(data), Json());

  const std::string second = diag_ok(data, "diagnosticsDesktopBegin", R"(["ignored"])", kT0 + 10)["token"];
  EXPECT_NE(first, second);
  for (const auto& token : {first, second}) {
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // The event carries the time of the second begin, kT0 + 10, when the unfinished run was noticed,
  // not the time that run began.
  EXPECT_EQ(event_rows(data), (std::vector<EventRow>{{kT0 + 10, kT0 + 10, "desktop", "host_unclean_exit", 1}}));
  const Json prompt = pending_id(data);
  ASSERT_TRUE(prompt.is_string());

  // The old token no longer finishes anything; an upper-case current one
  // has the right form but is not the stored value.
  std::string upper = second;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(diag_ok(data, "diagnosticsDesktopFinish", Json::array({first}).dump(), kT0 + 20),
            Json::parse(R"({"finished":false})"));
  // A token made only of digits is its own upper-case form, and sending it here would finish the
  // run too early.
  if (upper != second) {
    EXPECT_EQ(diag_ok(data, "diagnosticsDesktopFinish", Json::array({upper}).dump(), kT0 + 20),
              Json::parse(R"({"finished":false})"));
  }
  EXPECT_EQ(diag_ok(data, "diagnosticsDesktopFinish", Json::array({second}).dump(), kT0 + 20),
            Json::parse(R"({"finished":true})"));
  // A run can be finished only once; repeating the call answers false, without an error.
  EXPECT_EQ(diag_ok(data, "diagnosticsDesktopFinish", Json::array({second}).dump(), kT0 + 20),
            Json::parse(R"({"finished":false})"));

  // A clean begin after a finish records nothing; a further unclean one
  // keeps the prompt's pending id.
  diag_ok(data, "diagnosticsDesktopBegin", "[]", kT0 + 30);
  EXPECT_EQ(event_rows(data).size(), 1u);
  diag_ok(data, "diagnosticsDesktopBegin", "[]", kT0 + 40);
  EXPECT_EQ(event_rows(data).size(), 2u);
  EXPECT_EQ(pending_id(data), prompt);
  // The id stays the same while the horizon moves on to the latest unclean begin.
  EXPECT_EQ(diag_int(data, "SELECT observed_through FROM crash_feedback_prompt_v1"), kT0 + 40);
}

TEST(DiagnosticsRunRecords, FinishChecksItsToken) {
  TempDir dir;
  const fs::path data = dir.path();
  // The begin creates the table, so the errors below come from the token check and not from
  // SQLite.
  diag_ok(data, "diagnosticsDesktopBegin", "[]", kT0);
  struct Case {
    const char* args;
    const char* message;
  };
  // An array without a text token, a token of the wrong form and arguments that are no array each
  // have their own message. The wrong forms are an empty text, 31 and 33 digits, and 32 characters
  // ending in g.
  const Case cases[] = {
      {"[]", "缺少桌面诊断会话"},
      {"[12]", "缺少桌面诊断会话"},
      {"[null]", "缺少桌面诊断会话"},
      {R"([""])", "无效桌面诊断会话"},
      {R"(["0123456789abcdef0123456789abcde"])", "无效桌面诊断会话"},
      {R"(["0123456789abcdef0123456789abcdef0"])", "无效桌面诊断会话"},
      {R"(["0123456789abcdef0123456789abcdeg"])", "无效桌面诊断会话"},
      {"{}", "桌面诊断参数无效"},
      {R"("0123456789abcdef0123456789abcdef")", "桌面诊断参数无效"},
  };
  for (const auto& c : cases) EXPECT_EQ(diag_error(data, "diagnosticsDesktopFinish", c.args, kT0), c.message) << c.args;
  // Mixed-case digits have the right form, so this passes the check and simply matches no run.
  EXPECT_EQ(diag_ok(data, "diagnosticsDesktopFinish", R"(["0123456789ABCDEF0123456789abcdef"])", kT0),
            Json::parse(R"({"finished":false})"));
}

TEST(DiagnosticsRunRecords, CrashImportStoresEachReceiptOnceAndArmsThePrompt) {
  TempDir dir;
  const fs::path data = dir.path();
  const Json two = Json::array({crash(7, kT0 - 5000, "host_access_violation"), crash(9, kT0 - 1000)});
  EXPECT_EQ(diag_ok(data, "diagnosticsImportHostCrashes", two.dump(), kT0),
            Json::parse(R"({"inserted":2,"promptPending":true})"));
  // The events carry the times of the crashes, not the time of the import.
  EXPECT_EQ(event_rows(data), (std::vector<EventRow>{
                                  {kT0 - 5000, kT0 - 5000, "desktop", "host_access_violation", 1},
                                  {kT0 - 1000, kT0 - 1000, "desktop", "host_native_crash", 1},
                              }));
  // The horizon becomes the newest crash of the batch, kT0 - 1000.
  EXPECT_EQ(diag_int(data, "SELECT observed_through FROM crash_feedback_prompt_v1"), kT0 - 1000);
  const Json prompt = pending_id(data);
  ASSERT_TRUE(prompt.is_string());

  // The same records again: nothing new, and no claim about the prompt.
  EXPECT_EQ(diag_ok(data, "diagnosticsImportHostCrashes", two.dump(), kT0 + 10),
            Json::parse(R"({"inserted":0,"promptPending":false})"));
  EXPECT_EQ(event_rows(data).size(), 2u);
  // A new crash while pending keeps the id and moves the horizon on.
  EXPECT_EQ(diag_ok(data, "diagnosticsImportHostCrashes", Json::array({crash(7, kT0)}).dump(), kT0 + 10),
            Json::parse(R"({"inserted":1,"promptPending":true})"));
  // Record 7 was imported before with another time and code, yet it counted as new, so the record
  // number alone does not identify a receipt.
  EXPECT_EQ(pending_id(data), prompt);
  EXPECT_EQ(diag_int(data, "SELECT observed_through FROM crash_feedback_prompt_v1"), kT0);

  // Shown: an older crash is news for the log but not for the prompt; a
  // newer one arms a fresh prompt.
  EXPECT_EQ(diag_ok(data, "diagnosticsShownCrashPrompt", Json::array({prompt}).dump(), kT0 + 20),
            Json::parse(R"({"shown":true})"));
  // The horizon is kT0 from the import before, so a crash at kT0 - 100 is stored but arms nothing.
  EXPECT_EQ(diag_ok(data, "diagnosticsImportHostCrashes", Json::array({crash(11, kT0 - 100)}).dump(), kT0 + 30),
            Json::parse(R"({"inserted":1,"promptPending":false})"));
  EXPECT_EQ(pending_id(data), Json());
  // kT0 + 25 is past the horizon, so the prompt is armed again, this time with a new id.
  EXPECT_EQ(diag_ok(data, "diagnosticsImportHostCrashes", Json::array({crash(12, kT0 + 25)}).dump(), kT0 + 30),
            Json::parse(R"({"inserted":1,"promptPending":true})"));
  EXPECT_NE(pending_id(data), prompt);
  // Two receipts from the first batch and one from each of the three later imports; the repeated
  // batch added none.
  EXPECT_EQ(diag_int(data, "SELECT count(*) FROM desktop_crash_receipts_v1"), 5);
}

TEST(DiagnosticsRunRecords, ForcedArmingSetsTheHorizonForLaterImports) {
  TempDir dir;
  const fs::path data = dir.path();
  diag_ok(data, "diagnosticsDesktopBegin", "[]", kT0);
  diag_ok(data, "diagnosticsDesktopBegin", "[]", kT0 + 1000);  // forced arming at T
  const Json prompt = pending_id(data);
  EXPECT_EQ(diag_ok(data, "diagnosticsShownCrashPrompt", Json::array({prompt}).dump(), kT0 + 2000)["shown"], true);
  // The crash at kT0 + 500 is older than the horizon of kT0 + 1000 that the unclean begin set, so
  // the prompt already shown must not come back.
  EXPECT_EQ(diag_ok(data, "diagnosticsImportHostCrashes", Json::array({crash(1, kT0 + 500)}).dump(), kT0 + 3000),
            Json::parse(R"({"inserted":1,"promptPending":false})"));
  EXPECT_EQ(pending_id(data), Json());
  // The crash still reaches the log, as the horizon holds back only the prompt.
  EXPECT_EQ(diag_int(data, "SELECT count(*) FROM events WHERE code='host_native_crash'"), 1);
}

TEST(DiagnosticsRunRecords, CrashImportWindowAndLimits) {
  TempDir dir;
  const fs::path data = dir.path();
  constexpr int64_t kHour = 3600000;
  // Outside -48 h .. +60 s a record is skipped whatever its code.
  const Json skipped = Json::array(
      {crash(1, kT0 - 49 * kHour, "bogus"), crash(2, kT0 - 48 * kHour - 1), crash(3, kT0 + 60001, "bogus")});
  // The unknown codes raise no error here, which shows that the time window is checked before the
  // code.
  EXPECT_EQ(diag_ok(data, "diagnosticsImportHostCrashes", skipped.dump(), kT0),
            Json::parse(R"({"inserted":0,"promptPending":false})"));
  // The bounds themselves are inside.
  const Json bounds = Json::array({crash(4, kT0 - 48 * kHour), crash(5, kT0 + 60000)});
  EXPECT_EQ(diag_ok(data, "diagnosticsImportHostCrashes", bounds.dump(), kT0)["inserted"], 2);

  // 32 records are accepted, 33 refused before anything changes.
  Json many = Json::array();
  // Numbers 100 to 132 are all different and the times lie within the window, so only the count
  // can be the reason for refusal.
  for (int i = 0; i < 33; ++i) many.push_back(crash(100 + i, kT0 - i));
  // Built from a pair of iterators, this is a copy of the first 32 records.
  const Json first32(many.begin(), many.begin() + 32);
  EXPECT_EQ(diag_error(data, "diagnosticsImportHostCrashes", many.dump(), kT0), "原生崩溃记录数量过多");
  // Still only the two receipts from the bounds import.
  EXPECT_EQ(diag_int(data, "SELECT count(*) FROM desktop_crash_receipts_v1"), 2);
  EXPECT_EQ(diag_ok(data, "diagnosticsImportHostCrashes", first32.dump(), kT0)["inserted"], 32);
  EXPECT_EQ(diag_ok(data, "diagnosticsImportHostCrashes", "[]", kT0),
            Json::parse(R"({"inserted":0,"promptPending":false})"));
}

TEST(DiagnosticsRunRecords, BadRecordRollsTheWholeImportBack) {
  TempDir dir;
  const fs::path data = dir.path();
  const Json good = crash(1, kT0 - 1000);
  struct Case {
    Json bad;
    const char* message;
  };
  // Number and time must be JSON integers that fit in a signed 64-bit value, and the number must
  // be positive. So 1.0 and 1.8e12 are refused although their values are whole, and
  // 9223372036854775808 is one too large. The "bogus" crash is 47 hours old, inside the window, so
  // here its code is checked and refused.
  const Case cases[] = {
      {Json("text"), "无效崩溃记录编号"},
      {Json::array({1}), "无效崩溃记录编号"},
      {Json{{"occurredAt", kT0}, {"code", "host_native_crash"}}, "无效崩溃记录编号"},
      {crash(0, kT0), "无效崩溃记录编号"},
      {crash(-3, kT0), "无效崩溃记录编号"},
      {Json{{"recordId", 1.5}, {"occurredAt", kT0}, {"code", "host_native_crash"}}, "无效崩溃记录编号"},
      {Json{{"recordId", 1.0}, {"occurredAt", kT0}, {"code", "host_native_crash"}}, "无效崩溃记录编号"},
      {Json{{"recordId", "5"}, {"occurredAt", kT0}, {"code", "host_native_crash"}}, "无效崩溃记录编号"},
      {Json{{"recordId", 9223372036854775808ull}, {"occurredAt", kT0}, {"code", "host_native_crash"}},
       "无效崩溃记录编号"},
      {Json{{"recordId", 2}, {"code", "host_native_crash"}}, "无效崩溃记录时间"},
      {Json{{"recordId", 2}, {"occurredAt", "1800000000000"}, {"code", "host_native_crash"}}, "无效崩溃记录时间"},
      {Json{{"recordId", 2}, {"occurredAt", 1.8e12}, {"code", "host_native_crash"}}, "无效崩溃记录时间"},
      {Json{{"recordId", 2}, {"occurredAt", 9223372036854775808ull}, {"code", "host_native_crash"}},
       "无效崩溃记录时间"},
      {crash(2, kT0 - 47 * 3600000, "bogus"), "未知原生崩溃类别"},
      {Json{{"recordId", 2}, {"occurredAt", kT0}}, "未知原生崩溃类别"},
      {crash(2, kT0, "HOST_NATIVE_CRASH"), "未知原生崩溃类别"},
  };
  for (const auto& c : cases) {
    // The good record comes first, so it may already be written when the bad one is met; only a
    // rollback can take it out again.
    const Json records = Json::array({good, c.bad});
    EXPECT_EQ(diag_error(data, "diagnosticsImportHostCrashes", records.dump(), kT0), c.message) << c.bad;
  }
  // Even the receipts table the import created went with the rollback.
  EXPECT_EQ(diag_int(data, "SELECT count(*) FROM sqlite_master WHERE name='desktop_crash_receipts_v1'"), 0);
  EXPECT_TRUE(event_rows(data).empty());
  // The prompt must roll back with the rest, or it would announce a crash that the log does not
  // hold.
  EXPECT_EQ(pending_id(data), Json());
  // The largest record number is fine.
  EXPECT_EQ(diag_ok(data, "diagnosticsImportHostCrashes", Json::array({crash(9223372036854775807LL, kT0)}).dump(),
                    kT0)["inserted"],
            1);
}

TEST(DiagnosticsRunRecords, ReceiptsExpireAfterFourteenDays) {
  TempDir dir;
  const fs::path data = dir.path();
  // The second crash lies one millisecond after the import's clock, which the window of 60 seconds
  // ahead allows.
  diag_ok(data, "diagnosticsImportHostCrashes", Json::array({crash(1, kT0), crash(2, kT0 + 1)}).dump(), kT0);
  // Fourteen days later an empty import still sweeps: the receipt at kT0 is
  // older than 14 days by 1 ms, the one at kT0 + 1 is exactly 14 days old.
  diag_ok(data, "diagnosticsImportHostCrashes", "[]", kT0 + 14 * kDayMs + 1);
  EXPECT_EQ(diag_int(data, "SELECT count(*) FROM desktop_crash_receipts_v1"), 1);
  // The count alone would not tell which receipt went; the one left must be number 2, exactly at
  // the limit.
  EXPECT_EQ(diag_int(data, "SELECT record_id FROM desktop_crash_receipts_v1"), 2);
}

}  // namespace
}  // namespace tovi::test
