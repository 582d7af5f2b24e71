// The feedback sender against a local HTTPS service: what goes over the
// wire, how answers are classified, the retry schedule and the limits,
// crashes between lease and outcome, and passes of several processes.
#include "core/feedback/feedback.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "core/runtime/diagnostics_report.h"
#include "shared/hash.h"
#include "tests/core/feedback/feedback_fixtures.h"

namespace tovi::test {
namespace {

// Each test but the last queues reports in a FeedbackStand, scripts the service's next answers
// with answer(), runs passes and then compares the outbox row with the requests the service
// logged. Most passes get their instant as an argument, so retry delays and leases are crossed
// without waiting; the test with several processes runs on the real clock. flush() returns true
// when a pass attempted an entry, and false when nothing was due or entries were merely ended
// unsent. The last test needs neither service nor outbox and hands curl output straight to
// parse_feedback_response.
constexpr int64_t kMinute = 60000;

TEST(FeedbackSender, UploadsTheEnvelopeThenTheArchive) {
  FeedbackStand stand;
  // An unusual title is easy to search for in the command lines further down.
  const std::string marker = "独特标题-7f3a";
  const Json prepared = stand.prepare(kT0, marker);
  const std::string id = prepared["id"];
  const Json consent = Json::array({id, prepared["sha256"]});
  EXPECT_EQ(stand.ok("feedbackSend", consent, kT0)["state"], "queued");
  // Giving the same consent again must change nothing; the two requests counted below show that it
  // queued no second upload.
  EXPECT_EQ(stand.ok("feedbackSend", consent, kT0)["state"], "queued");
  const std::string payload = prepared["payload"].dump();
  // Read before the flush, since a finished send empties the payload column. The stored text is
  // needed because the envelope carries it byte for byte.
  const std::string stored_payload = [&] {
    Connection conn = diag_db(stand.data());
    auto read = prepare(conn, "SELECT payload FROM feedback_outbox");
    EXPECT_TRUE(read->step().value());
    return read->text(0);
  }();
  // The archive holds the report indented by two spaces, so dumping it in that form must give the
  // same ZIP.
  const std::string zip = zip_single_json(Json(prepared["report"]).dump(2)).value();

  EXPECT_TRUE(stand.flush(kT0 + 1));
  const auto seen = stand.requests();
  ASSERT_EQ(seen.size(), 2u);
  const SeenRequest& event = seen[0];
  EXPECT_EQ(event.method, "POST");
  EXPECT_EQ(event.url, "/api/2/envelope/");
  EXPECT_EQ(event.headers["content-type"], "application/x-sentry-envelope");
  EXPECT_EQ(event.headers["x-sentry-auth"],
            std::string("Sentry sentry_version=7,sentry_key=") + kPublicKey + ",sentry_client=ToviDesign/1.0.58");
  // curl adds an Expect header by itself to larger uploads and then waits for an interim answer,
  // so its absence has to be checked.
  EXPECT_FALSE(event.headers.contains("expect"));
  // The envelope has three lines: a header with event id and DSN, an item header with the
  // payload's length in bytes, and the payload. Each ends in a line feed, which the length does
  // not include.
  const std::string expected_envelope =
      Json{{"event_id", id}, {"dsn", stand.env().at("TOVI_TEST_FEEDBACK_DSN")}}.dump() + "\n" +
      Json{{"type", "event"}, {"length", stored_payload.size()}, {"content_type", "application/json"}}.dump() + "\n" +
      stored_payload + "\n";
  EXPECT_EQ(event.body, expected_envelope);
  EXPECT_EQ(Json::parse(stored_payload), prepared["payload"]);

  const SeenRequest& archive = seen[1];
  EXPECT_EQ(archive.method, "PUT");
  EXPECT_EQ(archive.url, "/api/tovidesign/v1/diagnostics/2/" + id);
  EXPECT_EQ(archive.headers["content-type"], "application/zip");
  EXPECT_EQ(archive.headers["x-tovidesign-project-key"], kPublicKey);
  EXPECT_EQ(archive.body, zip);

  // curl was found by its absolute path, and nothing but the fixed words
  // showed on its command line: the address, the key and the report went
  // through its standard input.
  for (const auto& request : seen) {
    // Without at least one recorded command line the loops below would check nothing and still
    // pass.
    ASSERT_FALSE(request.curl_command_lines.empty());
    for (const auto& argv : request.curl_command_lines) {
      std::string joined;
      for (const auto& a : argv) joined += a + " ";
      EXPECT_EQ(joined.find(marker), std::string::npos) << joined;
      EXPECT_EQ(joined.find("diagnostic_report"), std::string::npos) << joined;
      EXPECT_EQ(joined.find(kPublicKey), std::string::npos) << joined;
    }
  }
  // curl honours -q only as its first argument, where it skips the user's own configuration file.
  // The dash after --config makes it read its options from standard input.
  const std::vector<std::string> expected_argv = {"/usr/bin/curl", "-q", "--config", "-"};
  const auto& lines = seen[0].curl_command_lines;
  EXPECT_NE(std::find(lines.begin(), lines.end(), expected_argv), lines.end());

  // Once both uploads are confirmed the lease is released and the content is dropped. The row
  // stays, so that a repeated consent, the status list and a cancel can still be answered.
  const OutboxRow row = stand.row(id);
  EXPECT_EQ(row.state, "sent");
  EXPECT_EQ(row.result_code, "accepted");
  EXPECT_EQ(row.attempts, 1);
  EXPECT_EQ(row.event_accepted_at, kT0 + 1);
  EXPECT_EQ(row.lease_until, 0);
  EXPECT_EQ(row.payload_bytes, 0);
  EXPECT_EQ(row.attachment_bytes, 0);
  EXPECT_EQ(stand.ok("feedbackSend", consent, kT0 + 2)["state"], "sent");
  const Json listed = stand.ok("feedbackStatus", Json::array(), kT0 + 2)["reports"][0];
  EXPECT_EQ(listed["state"], "sent");
  EXPECT_EQ(listed["archiveStored"], true);
  EXPECT_EQ(stand.error("feedbackCancel", Json::array({id}), kT0 + 2), "这条报告正在发送、已接收或已经结束，无法取消");
  EXPECT_FALSE(stand.flush(kT0 + 3));  // nothing left
  EXPECT_EQ(stand.requests().size(), 2u);
}

// One scripted answer and the row it should leave. A mode that the script does not mention is
// answered with success, which is how the archive cases get past their event.
struct AnswerCase {
  const char* name;
  Json script;
  int64_t earlier_attempts;  // made before this pass
  std::string state;
  std::string code;
  int64_t delay;                   // next_attempt - now; 0 for none
  std::vector<std::string> modes;  // the requests made
  bool event_accepted;
};

TEST(FeedbackSender, AnswersDecideTheOutcome) {
  const Json ra7200 = {{"Retry-After", "7200"}};
  const Json ra10 = {{"Retry-After", "10"}};
  // The delay is the larger of the retry schedule's step and the wait taken from the answer, which
  // is capped at one hour. So 7200 s becomes 3600000 ms, and 10 s on the second attempt gives way
  // to that step's 60000. A 503 without Retry-After counts as 60 s: it outweighs the first step of
  // 15000 but not the fourth of 900000. The fifth attempt ends the entry whatever the wait.
  const AnswerCase cases[] = {
      {"id with dashes and capitals",
       {{"event", {{"id", "dashes"}}}},
       0,
       "sent",
       "accepted",
       0,
       {"event", "archive"},
       true},
      {"another id", {{"event", {{"id", "other"}}}}, 0, "retry", "service", 15000, {"event"}, false},
      {"429 asking 7200 s",
       {{"event", {{"status", 429}, {"headers", ra7200}}}},
       1,
       "retry",
       "rate",
       3600000,
       {"event"},
       false},
      {"429 asking 10 s",
       {{"event", {{"status", 429}, {"headers", ra10}}}},
       1,
       "retry",
       "rate",
       60000,
       {"event"},
       false},
      {"503 after the first", {{"event", {{"status", 503}}}}, 0, "retry", "service", 60000, {"event"}, false},
      {"503 after the fourth", {{"event", {{"status", 503}}}}, 3, "retry", "service", 900000, {"event"}, false},
      {"503 on the fifth", {{"event", {{"status", 503}}}}, 4, "failed", "attempts", 0, {"event"}, false},
      {"400", {{"event", {{"status", 400}}}}, 0, "failed", "invalid", 0, {"event"}, false},
      {"409 to the event",
       {{"event", {{"status", 409}, {"json", {{"error", "event_pending"}}}}}},
       0,
       "failed",
       "invalid",
       0,
       {"event"},
       false},
      {"409 event_pending to the archive",
       {{"archive", {{"status", 409}, {"json", {{"error", "event_pending"}}}}}},
       0,
       "retry",
       "service",
       60000,
       {"event", "archive"},
       true},
      {"409 otherwise to the archive",
       {{"archive", {{"status", 409}, {"json", {{"error", "gone"}}}}}},
       0,
       "failed",
       "invalid",
       0,
       {"event", "archive"},
       true},
      {"receipt of other bytes",
       {{"archive", {{"receipt", "wrong-sha"}}}},
       0,
       "retry",
       "service",
       15000,
       {"event", "archive"},
       true},
      {"17,000 bytes", {{"event", {{"bytes", 17000}}}}, 0, "retry", "network", 15000, {"event"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeedbackStand stand;
    const std::string id = stand.queued(kT0);
    // Sets the count by hand, so that a single pass can land on any step of the schedule.
    stand.exec("UPDATE feedback_outbox SET attempts=" + std::to_string(c.earlier_attempts));
    stand.answer(c.script);
    EXPECT_TRUE(stand.flush(kT0 + 1));
    const OutboxRow row = stand.row(id);
    EXPECT_EQ(row.state, c.state);
    EXPECT_EQ(row.result_code, c.code);
    EXPECT_EQ(row.attempts, c.earlier_attempts + 1);
    // An entry that is finished, sent or failed, has its next attempt set to 0 instead of a time.
    EXPECT_EQ(row.next_attempt, c.delay == 0 ? 0 : kT0 + 1 + c.delay);
    // The event's acceptance is kept apart from the outcome: an entry can fail on its archive
    // although its event is in.
    EXPECT_EQ(row.event_accepted_at > 0, c.event_accepted);
    // The content is kept only as long as another attempt needs it.
    EXPECT_EQ(row.payload_bytes > 0, c.state == "retry");
    std::vector<std::string> modes;
    for (const auto& r : stand.requests()) modes.push_back(r.mode);
    EXPECT_EQ(modes, c.modes);
  }
}

TEST(FeedbackSender, AnArchiveRetriedAloneOnceTheEventIsIn) {
  FeedbackStand stand;
  const std::string id = stand.queued(kT0);
  // The default success confirms the event, and just the archive is turned away. Its Retry-After
  // of 5 s is shorter than the first step, so the entry waits 15 s.
  stand.answer(
      {{"archive", {{"status", 409}, {"json", {{"error", "event_pending"}}}, {"headers", {{"Retry-After", "5"}}}}}});
  EXPECT_TRUE(stand.flush(kT0));
  EXPECT_EQ(stand.row(id).next_attempt, kT0 + 15000);
  EXPECT_FALSE(stand.flush(kT0 + 14999));  // not due yet
  // An empty script brings back the success answers.
  stand.answer(Json::object());
  EXPECT_TRUE(stand.flush(kT0 + 15000));
  std::vector<std::string> modes;
  for (const auto& r : stand.requests()) modes.push_back(r.mode);
  // The second pass skips the event, as its acceptance was recorded in the first one.
  EXPECT_EQ(modes, (std::vector<std::string>{"event", "archive", "archive"}));
  EXPECT_EQ(stand.row(id).state, "sent");
  EXPECT_EQ(stand.row(id).attempts, 2);
}

TEST(FeedbackSender, OfflineAttemptsEndAsAttemptsNeverUncertain) {
  // The connection is refused, so the service cannot have received anything.
  FeedbackStand stand(true, /*closed=*/true);
  const std::string id = stand.queued(kT0);
  // The waits after attempts one to four. They add up to 1275 s, well past the 270 s allowed to an
  // unconfirmed event; that limit does not apply here because no first attempt time is recorded.
  const int64_t schedule[] = {15000, 60000, 300000, 900000};
  int64_t now = kT0;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    EXPECT_TRUE(stand.flush(now));
    const OutboxRow row = stand.row(id);
    EXPECT_EQ(row.state, "retry");
    EXPECT_EQ(row.result_code, "network");
    EXPECT_EQ(row.attempts, attempt);
    EXPECT_EQ(row.event_first_attempt_at, 0);  // nothing left the machine
    EXPECT_EQ(row.next_attempt, now + schedule[attempt - 1]);
    // Each pass runs exactly when the entry falls due, which also shows that the due instant
    // itself is included.
    now = row.next_attempt;
  }
  // The fifth attempt is still made, and its failure ends the entry.
  EXPECT_TRUE(stand.flush(now));
  EXPECT_EQ(stand.row(id).state, "failed");
  EXPECT_EQ(stand.row(id).result_code, "attempts");
}

TEST(FeedbackSender, AnUnconfirmedEventIsNotSentAgainAfter270Seconds) {
  FeedbackStand stand;
  const std::string id = stand.queued(kT0);
  // A 500 leaves open whether the event was stored, so the time of the first attempt is recorded.
  // The 100 s asked for are longer than the first step and set the next attempt.
  stand.answer({{"event", {{"status", 500}, {"headers", {{"Retry-After", "100"}}}}}});
  EXPECT_TRUE(stand.flush(kT0));
  EXPECT_EQ(stand.row(id).event_first_attempt_at, kT0);
  EXPECT_EQ(stand.row(id).next_attempt, kT0 + 100000);
  EXPECT_TRUE(stand.flush(kT0 + 100000));
  EXPECT_EQ(stand.row(id).event_first_attempt_at, kT0);  // the first attempt's time stays
  // The entry has been due since kT0 + 200000, but 270 s after the first attempt the pass ends it
  // instead of sending it, hence false and still two requests. Sending later could report the same
  // event twice.
  EXPECT_FALSE(stand.flush(kT0 + 270000));
  const OutboxRow row = stand.row(id);
  EXPECT_EQ(row.state, "failed");
  EXPECT_EQ(row.result_code, "uncertain");
  EXPECT_EQ(row.attempts, 2);
  EXPECT_EQ(row.payload_bytes, 0);
  EXPECT_EQ(stand.requests().size(), 2u);
}

TEST(FeedbackSender, OldConsentOrAnotherTargetEndsEntriesUnsent) {
  FeedbackStand stand;
  const std::string old = stand.queued(kT0);
  const std::string fresh = stand.queued(kT0 + 2);
  // One pass ends both entries for different reasons. The older consent is 24 hours and 2 ms old
  // and has expired. The younger is exactly 24 hours old and still valid, but with attachments off
  // the target no longer matches.
  EXPECT_FALSE(stand.flush(kT0 + 2 + kDayMs, stand.env(false)));
  EXPECT_EQ(stand.row(old).state, "expired");
  EXPECT_EQ(stand.row(old).result_code, "expired");
  EXPECT_EQ(stand.row(fresh).state, "failed");
  EXPECT_EQ(stand.row(fresh).result_code, "changed");
  EXPECT_EQ(stand.row(fresh).payload_bytes, 0);
  EXPECT_TRUE(stand.requests().empty());

  const std::string edge = stand.queued(kT0);
  // Same age as the entry refused above, this time with its own target, so it is sent.
  EXPECT_TRUE(stand.flush(kT0 + kDayMs));  // exactly 24 h: still valid
  EXPECT_EQ(stand.row(edge).state, "sent");
}

TEST(FeedbackSender, AnEntryOfAKilledPassIsSentAfterItsLease) {
  FeedbackStand stand;
  const std::string id = stand.queued(kT0);
  stand.answer({{"event", {{"stall", true}}}});
  EnvChanges env = stand.env();
  // This pass is started directly and not through flush(), so its clock has to be set here for the
  // lease to be countable from kT0.
  env["TOVI_TEST_NOW_MS"] = std::to_string(kT0);
  // The pass is killed while its request hangs, between lease and outcome:
  // as soon as the row is leased, however long its start took.
  {
    // The inner scope ends the session, and with it the process, before the row is examined.
    CoreSession pass(stand.data(), env, {"--diagnostics", "feedbackFlushAuthorized"});
    // Polls the row every 20 ms, for two minutes or a little more at most. If the lease never
    // shows up, the checks below fail instead of the test hanging.
    for (int i = 0; i < 6000 && stand.row(id).state != "sending"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  OutboxRow row = stand.row(id);
  EXPECT_EQ(row.state, "sending");
  // The attempt is counted when the lease is taken, not when the outcome is known, so a pass that
  // dies still uses one up.
  EXPECT_EQ(row.attempts, 1);
  EXPECT_EQ(row.lease_until, kT0 + 90000);

  stand.answer(Json::object());
  // One millisecond before the lease ends the entry still belongs to the dead pass; at the end
  // itself another pass may take it over.
  EXPECT_FALSE(stand.flush(kT0 + 89999));
  EXPECT_TRUE(stand.flush(kT0 + 90000));
  row = stand.row(id);
  EXPECT_EQ(row.state, "sent");
  EXPECT_EQ(row.attempts, 2);
}

// Unlike the closed port, the service takes the connection and then stays silent. The result code
// is the same, but the time of the first attempt is set, which starts the limit for unconfirmed
// events.
TEST(FeedbackSender, AStalledServiceIsANetworkFailure) {
  FeedbackStand stand;
  const std::string id = stand.queued(kT0);
  stand.answer({{"event", {{"stall", true}}}});
  EXPECT_TRUE(stand.flush(kT0));
  EXPECT_EQ(stand.row(id).state, "retry");
  EXPECT_EQ(stand.row(id).result_code, "network");
  EXPECT_EQ(stand.row(id).event_first_attempt_at, kT0);  // the request may have arrived
}

// Names of the threads of a process.
std::vector<std::string> thread_names(pid_t pid) {
  // Linux lists each thread of a process as a folder under /proc, with the thread's name in its
  // comm file.
  std::vector<std::string> names;
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(folder.c_str());
  // A process that has already ended has no such folder and yields an empty list, which has_sender
  // reads as no sender.
  if (!dir) return names;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string name = read_file(folder + "/" + entry->d_name + "/comm");
    // The kernel ends the name with a line feed, which would make the comparison in has_sender
    // fail.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

// Linux cuts thread names to 15 characters; this one has 13 and can be compared whole.
bool has_sender(pid_t pid) {
  const auto names = thread_names(pid);
  return std::find(names.begin(), names.end(), "tovi-feedback") != names.end();
}

// A service process and two one-shot passes at a time compete for the same four entries. The
// leases in the shared outbox have to keep any two of them from sending the same one.
TEST(FeedbackSender, ServiceSenderAndOneShotPassesSendEachEntryOnce) {
  FeedbackStand stand;
  {
    CoreSession bare(stand.data(), stand.no_target_env());
    bare.send_line(R"({"id":1,"method":"feedbackStatus"})");
    // Waiting for the answer makes sure that the service has started before its threads are
    // listed. Without a target it runs no sender.
    EXPECT_EQ(Json::parse(bare.read_line())["result"]["available"], false);
    EXPECT_FALSE(has_sender(bare.pid()));
    bare.finish();
  }
  // The real clock throughout: the service's sender runs on it.
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    // The helpers are called directly, because the stand's own ok() demands an instant and these
    // runs need none.
    const Json prepared =
        diag_ok(stand.data(), "feedbackPrepare",
                Json::array({diag_ok(stand.data(), "diagnosticsPreview", "[]", std::nullopt, stand.env())["draftId"],
                             {{"title", "并发 " + std::to_string(i)}}})
                    .dump(),
                std::nullopt, stand.env());
    ids.push_back(prepared["id"]);
    diag_ok(stand.data(), "feedbackSend", Json::array({prepared["id"], prepared["sha256"]}).dump(), std::nullopt,
            stand.env());
  }
  CoreSession service(stand.data(), stand.env());
  service.send_line(R"({"id":1,"method":"feedbackStatus"})");
  EXPECT_EQ(Json::parse(service.read_line())["result"]["available"], true);
  EXPECT_TRUE(has_sender(service.pid()));
  // Repeats until the four entries are sent, for 60 rounds at most, so that a stuck entry ends in
  // failed checks and not in an endless loop.
  for (int round = 0; round < 60; ++round) {
    std::vector<std::thread> passes;
    for (int p = 0; p < 2; ++p) {
      passes.emplace_back([&] { diag_run(stand.data(), "feedbackFlushAuthorized", "[]", std::nullopt, stand.env()); });
    }
    // The threads use the stand by reference and must be joined before their vector goes out of
    // scope, as destroying a running std::thread ends the program.
    for (auto& t : passes) t.join();
    if (diag_int(stand.data(), "SELECT count(*) FROM feedback_outbox WHERE state='sent'") == 4) break;
  }
  // The service is stopped before the log is read, so its sender cannot add requests while they
  // are counted.
  service.finish();
  std::map<std::string, int> events, archives;
  for (const auto& r : stand.requests()) {
    // The event's id is in the first line of its envelope, the archive's in the last part of its
    // address.
    if (r.mode == "event") ++events[Json::parse(r.body.substr(0, r.body.find('\n')))["event_id"].get<std::string>()];
    if (r.mode == "archive") ++archives[r.url.substr(r.url.rfind('/') + 1)];
  }
  for (const auto& id : ids) {
    EXPECT_EQ(stand.row(id).state, "sent") << id;
    // A single attempt per entry shows that none was leased twice, which the request counts alone
    // would not tell.
    EXPECT_EQ(stand.row(id).attempts, 1) << id;
    EXPECT_EQ(events[id], 1) << id;
    EXPECT_EQ(archives[id], 1) << id;
  }
}

TEST(FeedbackSender, ClassificationOfCurlOutput) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string zip = "PK-bytes";
  // Imitates curl's output: the headers, an empty line, the body, and a last line with a marker
  // and the status.
  auto out = [](const std::string& head, const std::string& body, const std::string& status) {
    return head + "\r\n\r\n" + body + "\nTOVI_HTTP_STATUS:" + status;
  };
  // An archive counts as stored when the receipt names the same event, digest and size as the
  // upload.
  const std::string receipt =
      Json{{"event_id", id}, {"diagnostics", "stored"}, {"sha256", sha256_hex(zip)}, {"size", zip.size()}}.dump();
  using K = FeedbackOutcomeKind;
  // The delay is what the answer asks for, before the retry schedule is applied: 30 gives 30000,
  // -5 gives 0, a date gives the default of 60000 and a huge number the cap of 3600000. Header
  // names match in any capitals. Status 000 is what curl prints when no answer came, so it counts
  // as a network failure. Accepted and rejected answers carry no code here.
  const struct {
    const char* name;
    std::string output;
    FeedbackUploadMode mode;
    K kind;
    std::string code;
    int64_t delay;
  } cases[] = {
      {"id", out("HTTP/1.1 200 OK", R"({"id":")" + id + "\"}", "200"), FeedbackUploadMode::kEvent, K::kAccepted, "", 0},
      {"plus status", out("HTTP/1.1 202 OK", R"({"id":")" + id + "\"}", " +202 "), FeedbackUploadMode::kEvent,
       K::kAccepted, "", 0},
      {"no marker", "HTTP/1.1 200 OK\r\n\r\n{}", FeedbackUploadMode::kEvent, K::kRetry, "network", 0},
      {"not UTF-8", out("HTTP/1.1 200 OK", "\xff", "200"), FeedbackUploadMode::kEvent, K::kRetry, "service", 0},
      {"status 000", out("", "", "000"), FeedbackUploadMode::kEvent, K::kRetry, "network", 0},
      {"unreadable status", out("HTTP/1.1 200 OK", "{}", "2x"), FeedbackUploadMode::kEvent, K::kRetry, "network", 0},
      {"408", out("HTTP/1.1 408 X\r\nretry-AFTER:  30 ", "", "408"), FeedbackUploadMode::kEvent, K::kRetry, "service",
       30000},
      {"425 negative", out("HTTP/1.1 425 X\r\nRetry-After: -5", "", "425"), FeedbackUploadMode::kEvent, K::kRetry,
       "service", 0},
      {"500 date", out("HTTP/1.1 500 X\r\nRetry-After: Wed, 21 Oct 2015", "", "500"), FeedbackUploadMode::kEvent,
       K::kRetry, "service", 60000},
      {"429 huge", out("HTTP/1.1 429 X\r\nRetry-After: 99999999999999999999999", "", "429"), FeedbackUploadMode::kEvent,
       K::kRetry, "rate", 3600000},
      {"receipt", out("HTTP/1.1 200 OK", receipt, "200"), FeedbackUploadMode::kArchive, K::kAccepted, "", 0},
      {"receipt by id only", out("HTTP/1.1 200 OK", R"({"id":")" + id + "\"}", "200"), FeedbackUploadMode::kArchive,
       K::kRetry, "service", 0},
      {"404", out("HTTP/1.1 404 X", "", "404"), FeedbackUploadMode::kArchive, K::kRejected, "", 0},
  };
  for (const auto& c : cases) {
    // The ZIP is passed along because an archive receipt is checked against its bytes. An id
    // alone, enough for an event, leads to a retry here.
    const auto got = parse_feedback_response(c.output, id, c.mode, zip);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.result_code, c.code) << c.name;
    EXPECT_EQ(got.delay_ms, c.delay) << c.name;
  }
}

}  // namespace
}  // namespace tovi::test
