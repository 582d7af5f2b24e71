// Problem reports through real tovi-core runs: what feedbackPrepare builds
// and stores, the consent of feedbackSend, the status list, cancelling,
// and the checks on titles, descriptions and drafts.
#include "core/feedback/feedback_reports.h"

#include <gtest/gtest.h>

#include "core/runtime/diagnostics_report.h"
#include "shared/hash.h"
#include "tests/core/feedback/feedback_fixtures.h"

namespace tovi::test {
namespace {

// Each test starts a FeedbackStand of its own, so the outbox begins empty, and runs tovi-core
// operations at explicit instants counted from kT0. The normal path is a preview that yields a
// draft id, feedbackPrepare that turns the draft into a stored report, and feedbackSend that must
// hand back that report's id and digest. Results are checked twice: in the JSON the operation
// answers, and in the SQLite rows it leaves behind. States that would need an upload or a long
// wait are written into the rows with SQL. Nothing here is uploaded, as the one flush runs without
// a target.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Builds the second argument of feedbackPrepare. The description key is present even when it is
// empty, so a test of a missing key has to write its own Json.
Json fields(const std::string& title, const std::string& description = "") {
  return {{"title", title}, {"description", description}};
}

// The title and description carry stray blanks on purpose. The title is trimmed and its inner tab
// becomes one space, while the description keeps its line break and loses just the tab at its end.
TEST(FeedbackReports, PrepareBuildsTheEventAndTheArchive) {
  FeedbackStand stand;
  const Json preview = stand.ok("diagnosticsPreview", Json::array(), kT0);
  // Preparing 5 ms after the preview tells the two times apart: the event's timestamp and the
  // row's created_at must be those of the report, not those of the draft.
  const Json prepared = stand.ok(
      "feedbackPrepare", Json::array({preview["draftId"], fields("  导出\t失败 ", "第一行\n第二行\t")}), kT0 + 5);

  const std::string id = prepared["id"];
  // An assertion that ends the test, since the checks below index into the id. It is a UUID
  // written without dashes, which puts the version digit at index 12 and the variant digit at
  // index 16.
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id[12], '4');                                          // version 4
  EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);  // its variant
  EXPECT_EQ(prepared["eventId"], id);
  EXPECT_EQ(prepared["report"], preview["report"]);

  // The expected archive is rebuilt from the draft's stored text, because the ZIP is compared byte
  // for byte and the text's indentation counts. The lambda also closes its connection before the
  // checks go on.
  const std::string draft_text = [&] {
    Connection conn = diag_db(stand.data());
    auto read = prepare(conn, "SELECT report FROM drafts WHERE id=?");
    read->bind(1, preview["draftId"].get<std::string>());
    EXPECT_TRUE(read->step().value());
    return read->text(0);
  }();
  const std::string zip = zip_single_json(draft_text).value();
  const Json& event = prepared["payload"];
  // The first 16 hex digits of the executable's SHA-256 identify the build. The same value is
  // expected as the core_build tag, as app_build and as dist.
  const std::string digest = sha256_file(TOVI_CORE_EXE).value().substr(0, 16);
  EXPECT_EQ(event["event_id"], id);
  // The store counts in milliseconds and the event in seconds with a fraction, so the 5 ms survive
  // as .005.
  EXPECT_EQ(event["timestamp"], (kT0 + 5) / 1000.0);
  EXPECT_EQ(event["platform"], "other");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["logger"], "tovidesign.user_feedback");
  EXPECT_EQ(event["release"], "tovidesign@1.0.58");
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["message"], "导出 失败");
  // The hash covers the cleaned title, a NUL byte and the diagnostic code, so reports with equal
  // title and code share a fingerprint. The character '\0' appends a real byte; the string literal
  // "\0" would append nothing.
  EXPECT_EQ(event["fingerprint"],
            Json::array({"tovidesign-user-report", sha256_hex(std::string("导出 失败") + '\0' + "manual")}));
  // Comparing the whole object also catches a tag that should not be there. The parentheses around
  // Json are needed, as the macro would otherwise split its arguments at the commas inside the
  // braces.
  EXPECT_EQ(event["tags"], (Json{{"report_type", "user_confirmed_bug"},
                                 {"platform", "linux"},
                                 {"arch", "x86_64"},
                                 {"diagnostic_code", "manual"},
                                 {"core_build", digest},
                                 {"tovidesign_diagnostics_sha256", sha256_hex(zip)}}));
  // A report without recorded faults still gets a text for recent diagnostics, but no key for a
  // last time.
  EXPECT_EQ(
      event["contexts"],
      (Json{
          {"app", {{"app_name", "ToviDesign"}, {"app_version", "1.0.58"}, {"app_build", digest}}},
          {"os", {{"name", "Linux"}}},
          {"tovidesign_feedback",
           {{"type", "tovidesign_feedback"}, {"近期诊断", "近期没有已记录的故障"}, {"问题描述", "第一行\n第二行"}}}}));
  EXPECT_EQ(event["extra"],
            (Json{{"diagnostic_report", preview["report"]}, {"diagnostic_sha256", preview["reportSha256"]}}));
  EXPECT_EQ(event["dist"], digest);

  // What is stored is what was shown, bound to the target by its digest.
  Connection conn = diag_db(stand.data());
  // The last two columns are computed: the first is 1 while no consent has been given, the second
  // shows that the archive was bound as a blob and not as text.
  auto stored =
      prepare(conn,
              "SELECT title,state,target,target_key,payload,attachment,sha256,created_at,updated_at,archive_bytes,"
              "consent_at IS NULL,typeof(attachment) FROM feedback_outbox WHERE id=?");
  stored->bind(1, id);
  ASSERT_TRUE(stored->step().value());
  const std::string payload = stored->text(4);
  EXPECT_EQ(stored->text(0), "导出 失败");
  EXPECT_EQ(stored->text(1), "preview");
  EXPECT_EQ(stored->text(2), prepared["target"]);
  EXPECT_EQ(Json::parse(payload), event);
  EXPECT_EQ(stored->text(5), zip);
  EXPECT_EQ(stored->text(6), prepared["sha256"]);
  // The digest joins target key, payload text and archive with NUL bytes, so a change in one of
  // them gives another digest. It is taken over the stored payload text, which is why
  // re-serialised JSON would not do here.
  EXPECT_EQ(stored->text(6), sha256_hex(stored->text(3) + '\0' + payload + '\0' + zip));
  EXPECT_EQ(stored->int64(7), kT0 + 5);
  EXPECT_EQ(stored->int64(8), kT0 + 5);
  EXPECT_EQ(stored->int64(9), static_cast<int64_t>(zip.size()));
  EXPECT_EQ(stored->int64(10), 1);
  EXPECT_EQ(stored->text(11), "blob");
  // Both sizes are byte counts. The Chinese text in the payload therefore weighs more than its
  // number of characters.
  EXPECT_EQ(prepared["bytes"], payload.size() + zip.size());
  EXPECT_EQ(prepared["attachmentBytes"], zip.size());
}

// A draft written by hand, for reports the preview itself never makes.
std::string handmade_draft(const FeedbackStand& stand, const Json& report, int64_t created_at) {
  stand.draft(created_at);  // creates the store
  // The digest and the stored report must come from the same text, or feedbackPrepare refuses the
  // draft as damaged.
  const std::string text = report.dump(2);
  // The id is derived from the content, so the reports put into one store must differ for each id
  // to name one draft.
  const std::string id = sha256_hex(text).substr(0, 32);
  Connection conn = diag_db(stand.data());
  auto insert = prepare(conn, "INSERT INTO drafts(id,created_at,report,sha256) VALUES(?,?,?,?)");
  insert->bind(1, id).bind(2, created_at).bind(3, text).bind(4, sha256_hex(text));
  EXPECT_TRUE(insert->run().ok());
  return id;
}

TEST(FeedbackReports, EventFollowsTheReportsFirstEvent) {
  FeedbackStand stand;
  // Each row gives a report and what the event should say about it. The first has two events and
  // takes code and time from the leading one. The second has a number as code and a word as time,
  // which count as absent, and a capitalised platform, which is not recognised. The third has a
  // negative build number, which is dropped. The fourth has a code in other capitals: it is kept
  // as the tag but gets the general label.
  const struct {
    Json report;
    std::string code;
    std::string label;
    Json last_seen;  // the context's time text, null when absent
    std::string system;
    Json build;
  } cases[] = {
      {{{"platform", "windows"},
        {"architecture", "x64"},
        {"windowsBuild", 22631},
        {"events", Json::array({{{"code", "import_failed"}, {"lastSeen", kT0}}, {{"code", "open_failed"}}})}},
       "import_failed",
       "素材导入失败",
       "2027-01-15 08:00:00",
       "Windows",
       "22631"},
      {{{"platform", "Windows"}, {"events", Json::array({{{"code", 7}, {"lastSeen", "soon"}}})}},
       "manual",
       "近期没有已记录的故障",
       Json(),
       "未知系统",
       Json()},
      {{{"platform", "macos"}, {"windowsBuild", -1}, {"events", Json::array({{{"code", "host_native_crash"}}})}},
       "host_native_crash",
       "ToviDesign 桌面程序留下了原生崩溃记录",
       Json(),
       "macOS",
       Json()},
      {{{"events", Json::array({{{"code", "Import_Failed"}}})}},
       "Import_Failed",
       "近期有其他故障记录",
       Json(),
       "未知系统",
       Json()},
  };
  for (const auto& c : cases) {
    const std::string draft = handmade_draft(stand, c.report, kT0);
    const Json prepared = stand.ok("feedbackPrepare", Json::array({draft, fields("卡住")}), kT0);
    const Json& event = prepared["payload"];
    SCOPED_TRACE(c.report.dump());
    EXPECT_EQ(event["tags"]["diagnostic_code"], c.code);
    // A report that names no platform is expected to give a null tag, which is what the default of
    // value() stands for here.
    EXPECT_EQ(event["tags"]["platform"], c.report.value("platform", Json()));
    const Json& context = event["contexts"]["tovidesign_feedback"];
    EXPECT_EQ(context["近期诊断"], c.label);
    // Reading with a null default lets one line cover both a time that is shown and a key that is
    // left out.
    EXPECT_EQ(context.value("最近记录时间（UTC）", Json()), c.last_seen);
    // These reports are prepared with an empty description, which must leave the key out instead
    // of storing an empty text.
    EXPECT_FALSE(context.contains("问题描述"));
    EXPECT_EQ(event["contexts"]["os"]["name"], c.system);
    EXPECT_EQ(event["contexts"]["os"].value("build", Json()), c.build);
  }
}

// One draft serves every row, so preparing a report does not use its draft up.
TEST(FeedbackReports, TitlesAndDescriptions) {
  FeedbackStand stand;
  const std::string draft = stand.draft(kT0);
  const std::string kTitleError = "请输入 1 至 160 个字符的问题标题";
  const std::string kDescriptionError = "问题说明最多 4000 个字符，并且不能包含控制字符";
  // Lengths count characters, not bytes: 160 times 字 is 480 bytes and passes, 161 is refused.
  // U+0085 and U+3000 act as blanks in a title, yet U+0085 is refused in a description, where tab,
  // line feed and carriage return are allowed. Some literals are cut in two so that a hex escape
  // ends where it should; "\x85b" would read the b as a third digit.
  const struct {
    Json fields;
    std::string stored_title;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {fields(" \t两个\t 词  "), "两个 词", ""},
      {fields("a\xC2\x85"
              "b\u3000c"),
       "a b c", ""},
      {fields(" \t\n\u3000"), "", kTitleError},
      {Json{{"description", "x"}}, "", kTitleError},
      {fields(repeat("字", 160)), repeat("字", 160), ""},
      {fields(repeat("字", 161)), "", kTitleError},
      {fields("响\x07铃"), "", kTitleError},
      {fields("控\xC2\x9F"
              "制"),
       "", kTitleError},
      {fields("好", "制表\t换行\n回车\r结束"), "好", ""},
      {fields("好", "  \n"), "好", ""},
      {fields("好", "响\x07铃"), "", kDescriptionError},
      {fields("好",
              "下\xC2\x85"
              "一行"),
       "", kDescriptionError},
      {fields("好", repeat("字", 4000)), "好", ""},
      {fields("好", repeat("字", 4001)), "", kDescriptionError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.dump());
    const Json args = Json::array({draft, c.fields});
    if (c.stored_title.empty()) {
      EXPECT_EQ(stand.error("feedbackPrepare", args, kT0), c.error);
    } else {
      EXPECT_EQ(stand.ok("feedbackPrepare", args, kT0)["payload"]["message"], c.stored_title);
    }
  }
}

TEST(FeedbackReports, DraftsMustBeFreshAndUnchanged) {
  FeedbackStand stand;
  const std::string draft = stand.draft(kT0);
  const Json args = Json::array({draft, fields("旧")});
  // The late call comes first: it is refused one millisecond past 24 hours, and the next call, at
  // exactly 24 hours, shows that the limit itself is still valid and that the refusal left the
  // draft usable.
  EXPECT_EQ(stand.error("feedbackPrepare", args, kT0 + kDayMs + 1), "诊断预览已失效，请重新预览");
  EXPECT_EQ(stand.ok("feedbackPrepare", args, kT0 + kDayMs)["payload"]["message"], "旧");
  EXPECT_EQ(stand.error("feedbackPrepare", Json::array({"0123", fields("旧")}), kT0), "诊断预览已失效，请重新预览");

  // Changes the stored text but not the sha256 column beside it, so the draft is found and fresh
  // but no longer matches its digest.
  stand.exec("UPDATE drafts SET report=replace(report,'linux','Linux')");
  EXPECT_EQ(stand.error("feedbackPrepare", args, kT0), "诊断预览校验失败");
  EXPECT_EQ(diag_int(stand.data(), "SELECT count(*) FROM feedback_outbox"), 1);  // the failure stored nothing
}

// The same report is prepared with and without attachments. The draft is written by hand to reach
// the needed size.
TEST(FeedbackReports, UploadCapCountsPayloadAndArchive) {
  // About 150 kB of report (100 kB compact): the event alone fits, the event
  // and its ZIP do not.
  Json events = Json::array();
  for (int i = 0; i < 1500; ++i) events.push_back({{"code", "import_failed"}, {"occurrences", i}, {"lastSeen", kT0}});
  const Json report = {{"platform", "linux"}, {"events", events}};
  {
    FeedbackStand stand(true);
    const std::string draft = handmade_draft(stand, report, kT0);
    EXPECT_EQ(stand.error("feedbackPrepare", Json::array({draft, fields("大")}), kT0),
              "诊断包超出发送上限，可在本机保存 ZIP");
  }
  // With attachments off no archive is built, so its size is 0, its digest tag is missing and the
  // payload alone is measured against the cap.
  FeedbackStand stand(false);
  const std::string draft = handmade_draft(stand, report, kT0);
  const Json prepared = stand.ok("feedbackPrepare", Json::array({draft, fields("大")}), kT0);
  EXPECT_EQ(prepared["attachmentBytes"], 0);
  EXPECT_FALSE(prepared["payload"]["tags"].contains("tovidesign_diagnostics_sha256"));
  EXPECT_GT(prepared["bytes"].get<int64_t>(), 100000);
}

TEST(FeedbackReports, OnlyTheNewestEightPreviewsStay) {
  FeedbackStand stand;
  const std::string kept_queued = stand.queued(kT0);
  std::vector<std::string> previews;
  // The previews are made from kT0 + 1000 to kT0 + 9000. The ninth pushes out the one at index 0
  // and leaves index 1, while the queued entry neither counts towards the eight nor gets removed.
  for (int i = 0; i < 9; ++i) previews.push_back(stand.prepare(kT0 + 1000 * (i + 1))["id"]);
  EXPECT_EQ(diag_int(stand.data(), "SELECT count(*) FROM feedback_outbox WHERE state='preview'"), 8);
  // row() returns a default OutboxRow when the id is not found, so an empty state means that the
  // row is gone.
  EXPECT_EQ(stand.row(previews[0]).state, "");
  EXPECT_EQ(stand.row(previews[1]).state, "preview");
  EXPECT_EQ(stand.row(kept_queued).state, "queued");

  // Housekeeping: previews older than 24 h go; finished entries after 30 days.
  stand.exec("UPDATE feedback_outbox SET state='sent',updated_at=" + std::to_string(kT0) + " WHERE id='" + kept_queued +
             "'");
  // At this instant the sent entry is 30 days and 9 seconds old and the newest old preview exactly
  // 30 days, so both limits are passed and the count of 1 is the report prepared here.
  stand.prepare(kT0 + 9000 + 30 * kDayMs);
  EXPECT_EQ(diag_int(stand.data(), "SELECT count(*) FROM feedback_outbox"), 1);
}

TEST(FeedbackReports, ConsentOnlyForWhatWasShown) {
  FeedbackStand stand;
  const Json prepared = stand.prepare(kT0);
  const Json id = prepared["id"];
  const std::string kChanged = "报告内容、目标或预览有效期已变化，请重新确认";
  // A wrong digest, another target and an outdated preview are all answered with the same text.
  // The row must stay a preview, or the valid consent further down could not succeed.
  EXPECT_EQ(stand.error("feedbackSend", Json::array({id, std::string(64, '0')}), kT0), kChanged);
  EXPECT_EQ(stand.row(id).state, "preview");
  // The host is the same; turning attachments off is enough to make the target a different one.
  EXPECT_EQ(stand.error("feedbackSend", Json::array({id, prepared["sha256"]}), kT0, stand.env(false)), kChanged);
  EXPECT_EQ(stand.error("feedbackSend", Json::array({id, prepared["sha256"]}), kT0 + kDayMs + 1), kChanged);

  const Json sent = stand.ok("feedbackSend", Json::array({id, prepared["sha256"]}), kT0 + 10);
  EXPECT_EQ(sent, (Json{{"id", id}, {"eventId", id}, {"state", "queued"}}));
  // The query yields 1 when both times equal the instant of consent, which makes the entry due at
  // once.
  EXPECT_EQ(diag_int(stand.data(), "SELECT consent_at=next_attempt AND consent_at=" + std::to_string(kT0 + 10) +
                                       " FROM feedback_outbox"),
            1);
  // Repeated: the entry's current state, whatever became of it.
  stand.exec("UPDATE feedback_outbox SET state='sent'");
  EXPECT_EQ(stand.ok("feedbackSend", Json::array({id, prepared["sha256"]}), kT0 + 20)["state"], "sent");
}

TEST(FeedbackReports, CancelOnlyWhatIsNotBeingSent) {
  FeedbackStand stand;
  const std::string queued = stand.queued(kT0);
  const std::string sending = stand.queued(kT0);
  const std::string sent = stand.queued(kT0);
  const Json preview = stand.prepare(kT0)["id"];
  // The lease is written by hand to hold an entry in the middle of a send without a running pass.
  stand.exec("UPDATE feedback_outbox SET state='sending',lease_until=" + std::to_string(kT0 + 90000) + " WHERE id='" +
             sending + "'");
  stand.exec("UPDATE feedback_outbox SET state='sent' WHERE id='" + sent + "'");

  EXPECT_EQ(stand.ok("feedbackCancel", Json::array({queued}), kT0 + 1), (Json{{"id", queued}, {"state", "cancelled"}}));
  const OutboxRow row = stand.row(queued);
  EXPECT_EQ(row.state, "cancelled");
  // Cancelling keeps the row for the list but drops the report's content, payload and archive
  // alike.
  EXPECT_EQ(row.payload_bytes, 0);
  EXPECT_EQ(row.attachment_bytes, 0);
  EXPECT_EQ(stand.ok("feedbackCancel", Json::array({preview}), kT0 + 1)["state"], "cancelled");
  const std::string kBusy = "这条报告正在发送、已接收或已经结束，无法取消";
  // An entry being sent, one already sent, one cancelled before and an id that does not exist get
  // the same refusal.
  for (const std::string& id : {sending, sent, queued, std::string("unknown")}) {
    EXPECT_EQ(stand.error("feedbackCancel", Json::array({id}), kT0 + 2), kBusy) << id;
  }
  EXPECT_EQ(stand.row(sending).state, "sending");
  // Clearing waits for the live lease, and goes ahead once it ran out.
  EXPECT_EQ(stand.error("diagnosticsClear", Json::array(), kT0 + 3), "正在提交报告，请等本次发送结束后再清除记录");
  // A lease that ends exactly now counts as run out, so no extra millisecond is needed.
  stand.ok("diagnosticsClear", Json::array(), kT0 + 90000);
  EXPECT_EQ(diag_int(stand.data(), "SELECT count(*) FROM feedback_outbox"), 0);
}

TEST(FeedbackReports, StatusListsTheOutboxWithOrWithoutATarget) {
  FeedbackStand stand;
  const std::string first = stand.queued(kT0);
  const std::string second = stand.queued(kT0 + 1);
  stand.prepare(kT0 + 2);  // previews are never listed
  // This moves the first entry's change time to kT0 + 5, past the second's kT0 + 1, and the first
  // is expected at the head of the list.
  stand.exec(
      "UPDATE feedback_outbox SET state='failed',result_code='uncertain',attempts=2,event_accepted_at=0,"
      "updated_at=updated_at+5 WHERE id='" +
      first + "'");
  stand.exec("UPDATE feedback_outbox SET state='sent',result_code='accepted',event_accepted_at=1 WHERE id='" + second +
             "'");

  const Json status = stand.ok("feedbackStatus", Json::array(), kT0 + 3);
  // The port differs from run to run, so just the start of the label is checked and the rest is
  // reused in the expected list.
  const std::string label = status["target"];
  EXPECT_TRUE(status["available"]);
  EXPECT_EQ(label.rfind("https://127.0.0.1:", 0), 0u);
  EXPECT_EQ(status["environment"], "production");
  EXPECT_EQ(status["release"], "tovidesign@1.0.58");
  EXPECT_EQ(status["projectId"], "2");
  EXPECT_EQ(status["projectKeySha256"], sha256_hex(kPublicKey));
  const int64_t archive = stand.row(first).attachment_bytes;
  // The expected list says that an archive is required, which holds only if the row really carries
  // one.
  ASSERT_GT(archive, 0);
  const Json expected = Json::array({
      {{"id", first},
       {"eventId", first},
       {"title", "导出失败"},
       {"state", "failed"},
       {"attempts", 2},
       {"message", "服务可能已收到事件。请保留报告编号并查询，避免重复提报"},
       {"target", label},
       {"eventReceived", false},
       {"archiveRequired", true},
       {"archiveStored", false}},
      {{"id", second},
       {"eventId", second},
       {"title", "导出失败"},
       {"state", "sent"},
       {"attempts", 0},
       {"message", ""},
       {"target", label},
       {"eventReceived", true},
       {"archiveRequired", true},
       {"archiveStored", true}},
  });
  EXPECT_EQ(status["reports"], expected);

  // Without a target the fields about it are null, but the stored entries are still listed, each
  // with the label it was prepared for.
  const Json bare = stand.ok("feedbackStatus", Json::array(), kT0 + 3, stand.no_target_env());
  EXPECT_EQ(bare, (Json{{"available", false},
                        {"target", nullptr},
                        {"environment", nullptr},
                        {"release", nullptr},
                        {"projectId", nullptr},
                        {"projectKeySha256", nullptr},
                        {"reports", expected}}));
  const std::string kNoTarget = "此版本未配置在线提报，可保存本机诊断包";
  EXPECT_EQ(stand.error("feedbackPrepare", Json::array({stand.draft(kT0), fields("x")}), kT0, stand.no_target_env()),
            kNoTarget);
  // The digest is wrong too, yet the missing target is what gets reported. A flush in the same
  // situation is no error and just processes nothing.
  EXPECT_EQ(stand.error("feedbackSend", Json::array({first, "x"}), kT0, stand.no_target_env()), kNoTarget);
  EXPECT_EQ(stand.ok("feedbackFlushAuthorized", Json::array(), kT0, stand.no_target_env()),
            (Json{{"processed", false}}));
}

TEST(FeedbackReports, StatusMessagesByResultCode) {
  FeedbackStand stand;
  const std::string id = stand.queued(kT0);
  const std::pair<const char*, const char*> cases[] = {
      {"expired", "发送同意已过期，请重新预览"},
      {"changed", "发送目标已变化，请重新确认"},
      {"attempts", "多次未能确认接收，请在重新预览后提交"},
      {"invalid", "服务拒绝了报告，或当前发布配置已无法使用"},
      {"service", "服务暂时不可用，稍后重试"},
      {"rate", "提交速率受限，稍后重试"},
      {"network", "暂时无法连接，应用会使用同一报告编号重试"},
      {"accepted", ""},
      {"", ""},
      {"other", ""},
  };
  for (const auto& [code, message] : cases) {
    // Only the code changes while the entry stays queued, so the message follows from the code and
    // not from the state. A code without a text of its own gives an empty message.
    stand.exec(std::string("UPDATE feedback_outbox SET result_code='") + code + "'");
    EXPECT_EQ(stand.ok("feedbackStatus", Json::array(), kT0)["reports"][0]["message"], message) << code;
  }
}

}  // namespace
}  // namespace tovi::test
