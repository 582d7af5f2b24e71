/*
 * Takes a stored diagnostic draft to a consented outbox entry and reports on it afterwards.
 * Prepare checks the user's texts, builds the event and optional ZIP, and stores both as a preview
 * with a digest. Send queues that preview only if the caller returns the same digest while target
 * and age still fit. Status lists entries past the preview state, and cancel empties one that is
 * not being sent. These methods share state through the feedback_outbox table, whose state column
 * decides what may happen next. Nothing is uploaded here: next_feedback_entry only picks the entry
 * that is due.
 */
#include "core/feedback/feedback_reports.h"

#include <array>
#include <vector>

#include "core/runtime/diagnostics.h"
#include "core/runtime/diagnostics_report.h"
#include "core/runtime/text_case.h"
#include "core/runtime/version.h"
#include "shared/hash.h"
#include "shared/platform_desktop.h"
#include "shared/platform_texts.h"
#include "shared/text.h"

namespace tovi {
namespace {

constexpr size_t kTitleChars = 160;
constexpr size_t kDescriptionChars = 4000;
constexpr size_t kMaxReportBytes = 200000;
// Bounds event JSON and ZIP together, in bytes. The report counts twice when attachments are on:
// inside the event and compressed in the ZIP.
constexpr size_t kMaxUploadBytes = 245760;
constexpr int64_t kFinishedKeptMs = 2592000000;  // 30 days
constexpr int kPreviewsKept = 8;
constexpr int kStatusRows = 25;

constexpr const char* kNoTarget = "此版本未配置在线提报，可保存本机诊断包";

// ---------------------------------------------------------------------------
// Texts the user typed

// Pieces between runs of white space, joined by one space.
std::string collapse_space(std::string_view text) {
  std::string out;
  // A gap is only remembered, and written once another character follows. Leading and trailing
  // space therefore vanish: "  a   b " becomes "a b".
  bool gap = false;
  for (size_t at = 0; at < text.size();) {
    const auto [c, length] = utf8_char_at(text, at);
    if (is_unicode_space(c)) {
      gap = !out.empty();
    } else {
      if (gap) out += ' ';
      gap = false;
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

Result<std::string> normalised_title(const Json& fields) {
  const std::string title = collapse_space(member_text(fields, "title"));
  const size_t chars = char_count(title);
  // Checked after collapsing, so a title of spaces alone is empty here and refused.
  if (chars < 1 || chars > kTitleChars || has_control_character(title))
    return UserError("请输入 1 至 160 个字符的问题标题");
  return title;
}

// An empty description is valid; build_event then leaves its field out. The length is measured
// after trimming.
Result<std::string> normalised_description(const Json& fields) {
  const std::string description = trim_unicode_space(member_text(fields, "description"));
  bool clean = char_count(description) <= kDescriptionChars;
  for (size_t at = 0; clean && at < description.size();) {
    const auto [c, length] = utf8_char_at(description, at);
    const bool line_space = c == '\t' || c == '\n' || c == '\r';
    // Tab, line feed and carriage return pass; the other characters below 0x20 fail, as do DEL and
    // 0x80 to 0x9F.
    if ((c < 0x20 && !line_space) || (c >= 0x7F && c <= 0x9F)) clean = false;
    at += length;
  }
  if (!clean) return UserError("问题说明最多 4000 个字符，并且不能包含控制字符");
  return description;
}

// ---------------------------------------------------------------------------
// The event

constexpr std::array<const char*, kDiagnosticCodeCount> kCodeLabels = {
    "应用核心的上一次运行中断",
    "资料库数据库打开失败",
    "资料库数据库启动检查失败",
    "资料库数据库日志初始化失败",
    "升级前备份失败",
    "资料库数据库升级失败",
    "初始化设置失败",
    "文件恢复失败",
    "补齐存储记录失败",
    "后台任务恢复失败",
    "工具执行失败",
    "素材导入失败",
    "提示词索引更新失败",
    "搜索索引更新失败",
    "图像索引更新失败",
    "语音处理失败",
    "本机模型操作失败",
    "素材目录监视失败",
    "客户端与核心通信失败",
    "客户端界面发生异常",
    "客户端界面的异步操作发生异常",
    "系统屏幕采集失败",
    "录屏失败",
    "素材写入失败",
    "应用启动组件失败",
    "账户服务请求失败",
    kHostUncleanExitLabel,
    kHostAccessViolationLabel,
    kHostNativeCrashLabel,
    "已清理中断操作留下的暂存文件",
};

const char* system_name(const Json& platform) {
  if (platform == "macos") return "macOS";
  if (platform == "linux") return "Linux";
  if (platform == "windows") return "Windows";
  return "未知系统";
}

// SQLite's own calendar, so the text matches what the store shows elsewhere.
Result<std::optional<std::string>> format_utc_millis(Connection& conn, int64_t ms) {
  // Dividing by 1000.0 keeps the arithmetic in floating point. 1700000000123 gives "2023-11-14
  // 22:13:20". SQLite returns NULL for a time outside its calendar, which becomes an empty
  // optional and not an error.
  auto stmt = prepare(conn, "SELECT strftime('%Y-%m-%d %H:%M:%S', ?1 / 1000.0, 'unixepoch')");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, ms);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!*row || stmt->is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(stmt->text(0));
}

const Json& first_event(const Json& report) {
  // Static because a reference to it is returned. The other result points into the report, which
  // must outlive it.
  static const Json kNull;
  const Json& events = json_member(report, "events");
  return events.is_array() && !events.empty() ? events[0] : kNull;
}

// The text is the stored form that the hash covers and the ZIP is made from; the value is its
// parsed form, used in the event and in the answer.
struct ReportDraft {
  std::string text;
  std::string sha256;
  Json value;
};

Result<Json> build_event(Connection& conn, const FeedbackTarget& target, const std::string& id,
                         const std::string& title, const std::string& description, const ReportDraft& draft,
                         const std::string& attachment, int64_t now) {
  const Json& first = first_event(draft.value);
  const Json& code_value = json_member(first, "code");
  const std::string code = code_value.is_string() ? code_value.get<std::string>() : "manual";
  // Lower-casing makes "Crash" and "crash" with the same diagnostic code share a fingerprint. The
  // NUL keeps title and code apart.
  std::string fingerprint_text = unicode_lowercase(title);
  fingerprint_text += '\0';
  fingerprint_text += code;

  Json context = {{"type", "tovidesign_feedback"}, {"近期诊断", diagnostic_code_label(code)}};
  const Json& last_seen = json_member(first, "lastSeen");
  if (last_seen.is_number_integer()) {
    auto when = format_utc_millis(conn, last_seen.get<int64_t>());
    if (!when) return std::move(when).error();
    if (*when) context["最近记录时间（UTC）"] = **when;
  }
  if (!description.empty()) context["问题描述"] = description;

  const Json& platform = json_member(draft.value, "platform");
  Json os = {{"name", system_name(platform)}};
  const Json& windows_build = json_member(draft.value, "windowsBuild");
  if (windows_build.is_number_unsigned()) os["build"] = std::to_string(windows_build.get<uint64_t>());

  Json tags = {{"report_type", "user_confirmed_bug"},
               {"platform", platform},
               {"arch", json_member(draft.value, "architecture")},
               {"diagnostic_code", code}};
  Json app = {{"app_name", kFeedbackAppName}, {"app_version", kAppVersion}};
  // Ties the event to its archive by hash, so the ZIP must exist before the event is built.
  if (!attachment.empty()) tags["tovidesign_diagnostics_sha256"] = sha256_hex(attachment);

  Json event = {
      {"event_id", id},
      {"timestamp", static_cast<double>(now) / 1000.0},
      {"platform", "other"},
      {"level", "error"},
      {"logger", "tovidesign.user_feedback"},
      {"release", kFeedbackRelease},
      {"environment", target.environment},
      {"message", title},
      {"fingerprint", Json::array({"tovidesign-user-report", sha256_hex(fingerprint_text)})},
      {"extra", {{"diagnostic_report", draft.value}, {"diagnostic_sha256", draft.sha256}}},
  };
  // Without a digest all three build fields are left out. Tags and app are completed here because
  // they are moved into the event just below.
  if (const auto& digest = core_build_digest()) {
    event["dist"] = *digest;
    tags["core_build"] = *digest;
    app["app_build"] = *digest;
  }
  event["tags"] = std::move(tags);
  event["contexts"] = {{"app", std::move(app)}, {"os", std::move(os)}, {"tovidesign_feedback", std::move(context)}};
  return event;
}

// A version-4 random id as 32 lower-case hex digits.
Result<std::string> new_report_id() {
  unsigned char bytes[16];
  TOVI_TRY(random_bytes(bytes, sizeof bytes));
  // Sets the version and variant bits: 0xAB becomes 0x4B here, and in byte 8 0xEB becomes 0xAB.
  // The remaining 122 bits stay random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// ---------------------------------------------------------------------------
// The methods

Result<ReportDraft> read_draft(Connection& conn, const std::string& draft_id, int64_t now) {
  // The age limit is part of the query, so an expired draft and an unknown id get the same answer.
  auto read = prepare(conn, "SELECT report,sha256 FROM drafts WHERE id=? AND created_at>=?");
  if (!read) return std::move(read).error();
  read->bind(1, draft_id).bind(2, now - kFeedbackConsentLifetimeMs);
  auto row = read->step();
  if (!row) return std::move(row).error();
  if (!*row) return UserError("诊断预览已失效，请重新预览");
  ReportDraft draft{read->text(0), read->text(1), Json()};
  // The hash is computed again from the stored text before that text goes into a report; a
  // mismatch or an oversized text ends the preparation.
  if (draft.text.size() > kMaxReportBytes || sha256_hex(draft.text) != draft.sha256)
    return UserError("诊断预览校验失败");
  auto value = parse_json(draft.text);
  if (!value) return std::move(value).error();
  draft.value = std::move(value).value();
  return draft;
}

// The texts are checked before the transaction starts, so bad input never takes the write lock.
// Reading the draft, tidying, inserting and trimming then form one transaction, and an early
// return leaves before the commit.
Result<Json> prepare_feedback_report(Connection& conn, const FeedbackTarget& target, const std::string& draft_id,
                                     const Json& fields, int64_t now) {
  auto title = normalised_title(fields);
  if (!title) return std::move(title).error();
  auto description = normalised_description(fields);
  if (!description) return std::move(description).error();

  auto tx = begin_immediate(conn);
  if (!tx) return std::move(tx).error();
  auto draft = read_draft(conn, draft_id, now);
  if (!draft) return std::move(draft).error();
  auto id = new_report_id();
  if (!id) return std::move(id).error();
  std::string attachment;
  // With attachments off the ZIP stays empty and archive_bytes is 0, which the status later shows
  // as no archive required.
  if (target.attachments) {
    auto zip = zip_single_json(draft->text);
    if (!zip) return std::move(zip).error();
    attachment = std::move(zip).value();
  }
  auto event = build_event(conn, target, *id, *title, *description, *draft, attachment, now);
  if (!event) return std::move(event).error();
  // Serialised once: these bytes are measured, hashed and stored, so the digest covers exactly
  // what the outbox holds.
  const std::string payload = to_compact(*event);
  // A payload of 200000 bytes leaves room for a ZIP of 45760; one byte more is refused.
  if (payload.size() + attachment.size() > kMaxUploadBytes) return UserError("诊断包超出发送上限，可在本机保存 ZIP");
  const std::string digest = feedback_entry_digest(target.target_key, payload, attachment);

  {
    // AND binds tighter than OR, so this drops previews past the consent lifetime and also entries
    // untouched for 30 days, unless they are sending, queued or retrying. Those three stay however
    // old they are.
    auto tidy = prepare(conn,
                        "DELETE FROM feedback_outbox WHERE (state='preview' AND created_at<?1) OR updated_at<?2"
                        " AND state NOT IN ('sending','queued','retry')");
    if (!tidy) return std::move(tidy).error();
    tidy->bind(1, now - kFeedbackConsentLifetimeMs).bind(2, now - kFinishedKeptMs);
    TOVI_TRY(tidy->run());
  }
  {
    // Parameter 8 fills both created_at and updated_at. consent_at is not set here; send_method
    // does that.
    auto insert =
        prepare(conn,
                "INSERT INTO feedback_outbox(id,title,state,target,target_key,payload,attachment,sha256,created_at,"
                "updated_at,archive_bytes) VALUES(?1,?2,'preview',?3,?4,?5,?6,?7,?8,?8,?9)");
    if (!insert) return std::move(insert).error();
    insert->bind(1, *id).bind(2, *title).bind(3, target.label).bind(4, target.target_key).bind(5, payload);
    insert->bind(7, digest).bind(8, now).bind(9, static_cast<int64_t>(attachment.size()));
    // The attachment is bytes: a BLOB, zero-length when there is none.
    if (sqlite3_bind_blob64(insert->get(), 6, attachment.data(), attachment.size(), SQLITE_TRANSIENT) != SQLITE_OK)
      return sqlite_error(conn);
    TOVI_TRY(insert->run());
  }
  {
    // LIMIT -1 means no limit and OFFSET skips the newest eight, so of ten previews the two oldest
    // go. It runs after the insert so that the new preview counts too; rowid settles equal times.
    auto keep = prepare(conn,
                        "DELETE FROM feedback_outbox WHERE id IN (SELECT id FROM feedback_outbox WHERE state='preview'"
                        " ORDER BY created_at DESC,rowid DESC LIMIT -1 OFFSET ?)");
    if (!keep) return std::move(keep).error();
    keep->bind(1, kPreviewsKept);
    TOVI_TRY(keep->run());
  }
  TOVI_TRY(tx->commit());
  // The payload text is already stored, so the parsed report and event can be moved out. The
  // sha256 given here is what the caller must hand back to send_method.
  return Json{{"id", *id},
              {"eventId", *id},
              {"target", target.label},
              {"report", std::move(draft->value)},
              {"payload", std::move(event).value()},
              {"sha256", digest},
              {"bytes", payload.size() + attachment.size()},
              {"attachmentBytes", attachment.size()}};
}

Result<Json> prepare_method(const JsonArgs& args) {
  // The target is loaded first: without one the store is not even opened.
  const auto target = load_feedback_config();
  if (!target) return UserError(kNoTarget);
  auto conn = open_diagnostics_store();
  if (!conn) return std::move(conn).error();
  return prepare_feedback_report(*conn, *target, text_or_empty(arg_at(args, 0)), arg_at(args, 1), diagnostics_now_ms());
}

Result<Json> send_method(const JsonArgs& args) {
  const auto target = load_feedback_config();
  if (!target) return UserError(kNoTarget);
  auto conn = open_diagnostics_store();
  if (!conn) return std::move(conn).error();
  const std::string id = text_or_empty(arg_at(args, 0));
  const std::string digest = text_or_empty(arg_at(args, 1));
  const int64_t now = diagnostics_now_ms();
  {
    // One guarded UPDATE both checks and queues, so of two callers racing with the same consent
    // only one changes the row. The digest binds consent to the content shown, and the target key
    // to the place it goes. The age runs from the creation of the preview, not of the draft.
    // Setting next_attempt to now makes the entry due at once.
    auto consent = prepare(*conn,
                           "UPDATE feedback_outbox SET state='queued',consent_at=?1,updated_at=?1,next_attempt=?1"
                           " WHERE id=?2 AND state='preview' AND sha256=?3 AND target_key=?4 AND created_at>=?5");
    if (!consent) return std::move(consent).error();
    consent->bind(1, now).bind(2, id).bind(3, digest).bind(4, target->target_key);
    consent->bind(5, now - kFeedbackConsentLifetimeMs);
    TOVI_TRY(consent->run());
  }
  // sqlite3_changes speaks of the latest change on this connection, so it must be read before
  // another statement writes.
  if (sqlite3_changes(conn->get()) == 1) return Json{{"id", id}, {"eventId", id}, {"state", "queued"}};
  // A repeated consent answers what has become of the entry since.
  auto current = prepare(
      *conn, "SELECT state FROM feedback_outbox WHERE id=? AND sha256=? AND target_key=? AND consent_at IS NOT NULL");
  if (!current) return std::move(current).error();
  current->bind(1, id).bind(2, digest).bind(3, target->target_key);
  auto row = current->step();
  if (!row) return std::move(row).error();
  if (!*row) return UserError("报告内容、目标或预览有效期已变化，请重新确认");
  // If the same consent arrives again after the upload, the answer is "sent" and nothing is queued
  // twice. An entry cancelled after consent answers "cancelled".
  return Json{{"id", id}, {"eventId", id}, {"state", current->text(0)}};
}

const char* result_message(std::string_view code) {
  static constexpr std::pair<std::string_view, const char*> kMessages[] = {
      {"uncertain", "服务可能已收到事件。请保留报告编号并查询，避免重复提报"},
      {"expired", "发送同意已过期，请重新预览"},
      {"changed", "发送目标已变化，请重新确认"},
      {"attempts", "多次未能确认接收，请在重新预览后提交"},
      {"invalid", "服务拒绝了报告，或当前发布配置已无法使用"},
      {"service", "服务暂时不可用，稍后重试"},
      {"rate", "提交速率受限，稍后重试"},
      {"network", "暂时无法连接，应用会使用同一报告编号重试"},
  };
  for (const auto& [name, message] : kMessages) {
    if (name == code) return message;
  }
  // A code outside the table, such as the empty one, gives an empty message instead of an error.
  return "";
}

// One listed row: id,title,state,attempts,result_code,target,event_accepted_at,archive_bytes.
Json feedback_entry_json(const Stmt& row) {
  // Columns are read by position, so this must change together with the SELECT in status_method.
  const std::string state = row.text(2);
  // The archive counts as stored only once the whole entry is sent. An event already accepted
  // while its ZIP is outstanding shows eventReceived true and archiveStored false.
  const bool archive = row.int64(7) > 0;
  return Json{{"id", row.text(0)},          {"eventId", row.text(0)},
              {"title", row.text(1)},       {"state", state},
              {"attempts", row.int64(3)},   {"message", result_message(row.text_view(4))},
              {"target", row.text(5)},      {"eventReceived", row.int64(6) > 0},
              {"archiveRequired", archive}, {"archiveStored", archive && state == "sent"}};
}

Result<Json> status_method() {
  // A missing target is no error here: earlier entries remain listed, with available set to false.
  const auto target = load_feedback_config();
  auto conn = open_diagnostics_store();
  if (!conn) return std::move(conn).error();
  auto list =
      prepare(*conn,
              "SELECT id,title,state,attempts,result_code,target,event_accepted_at,archive_bytes FROM feedback_outbox"
              " WHERE state<>'preview' ORDER BY updated_at DESC,rowid DESC LIMIT ?");
  if (!list) return std::move(list).error();
  list->bind(1, kStatusRows);
  Json reports = Json::array();
  for (;;) {
    auto row = list->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    reports.push_back(feedback_entry_json(*list));
  }
  if (!target) {
    return Json{{"available", false},           {"target", nullptr},    {"environment", nullptr},
                {"release", nullptr},           {"projectId", nullptr}, {"projectKeySha256", nullptr},
                {"reports", std::move(reports)}};
  }
  // The project key itself is not in the answer, just its SHA-256.
  return Json{{"available", true},
              {"target", target->label},
              {"environment", target->environment},
              {"release", kFeedbackRelease},
              {"projectId", target->project},
              {"projectKeySha256", sha256_hex(target->public_key)},
              {"reports", std::move(reports)}};
}

Result<Json> cancel_method(const JsonArgs& args) {
  auto conn = open_diagnostics_store();
  if (!conn) return std::move(conn).error();
  const std::string id = text_or_empty(arg_at(args, 0));
  // An entry in the sending state is excluded, since its upload may be under way. The contents are
  // wiped at once, but the row stays listed until a later prepare finds it 30 days old. No target
  // is needed, so cancelling works without a configured service.
  auto cancel = prepare(*conn,
                        "UPDATE feedback_outbox SET state='cancelled',payload='',attachment=X'',updated_at=?1"
                        " WHERE id=?2 AND state IN ('preview','queued','retry')");
  if (!cancel) return std::move(cancel).error();
  cancel->bind(1, diagnostics_now_ms()).bind(2, id);
  TOVI_TRY(cancel->run());
  // No changed row also covers an unknown id, which gets this same message.
  if (sqlite3_changes(conn->get()) != 1) return UserError("这条报告正在发送、已接收或已经结束，无法取消");
  return Json{{"id", id}, {"state", "cancelled"}};
}

// These values travel as the integer variant of a MethodRow and are cast back in feedback_handle.
enum class FeedbackMethod { kPrepare, kSend, kStatus, kCancel };

Result<Json> feedback_method(AppState&, const MethodRow& row, const JsonArgs& args) {
  return json_result(feedback_handle(row, args));
}

constexpr int variant_of(FeedbackMethod method) { return static_cast<int>(method); }

// The four rows share one run function; only the variant tells them apart. A new method needs an
// enum value, a row and a case in feedback_handle.
constexpr MethodRow kRows[] = {
    {.name = "feedbackPrepare", .run = feedback_method, .variant = variant_of(FeedbackMethod::kPrepare)},
    {.name = "feedbackSend", .run = feedback_method, .variant = variant_of(FeedbackMethod::kSend)},
    {.name = "feedbackStatus", .run = feedback_method, .variant = variant_of(FeedbackMethod::kStatus)},
    {.name = "feedbackCancel", .run = feedback_method, .variant = variant_of(FeedbackMethod::kCancel)},
};

}  // namespace

MethodRows feedback_methods() { return kRows; }

Result<Json> feedback_handle(const MethodRow& row, const JsonArgs& args) {
  switch (static_cast<FeedbackMethod>(row.variant)) {
    case FeedbackMethod::kPrepare:
      return prepare_method(args);
    case FeedbackMethod::kSend:
      return send_method(args);
    case FeedbackMethod::kStatus:
      return status_method();
    case FeedbackMethod::kCancel:
      return cancel_method(args);
  }
  // Reached only when a row carries a variant outside the enum.
  return UserError("未知诊断操作");
}

// The digest shown at preview, returned with consent and stored with the entry. The separators are
// unambiguous: the key is hex, compact JSON escapes NUL, and the ZIP, which may contain NUL bytes,
// comes last. A changed layout would no longer match digests already stored.
std::string feedback_entry_digest(std::string_view target_key, std::string_view payload, std::string_view attachment) {
  std::string bytes;
  bytes.reserve(target_key.size() + payload.size() + attachment.size() + 2);
  bytes.append(target_key);
  bytes += '\0';
  bytes.append(payload);
  bytes += '\0';
  bytes.append(attachment);
  return sha256_hex(bytes);
}

Result<std::optional<NextFeedbackEntry>> next_feedback_entry(Connection& conn, int64_t now,
                                                             std::string_view target_key) {
  // Sending entries are included so that one whose lease ran out, for example after a crash, is
  // picked up again; a lease still running hides its entry. Consent lasts 86400000 ms, or 24
  // hours, and still holds at exactly that age. This only reads: the caller has to take the lease
  // in the same transaction, or two senders could pick the same entry.
  auto next =
      prepare(conn,
              "SELECT id,event_first_attempt_at FROM feedback_outbox"
              " WHERE target_key=?2 AND consent_at IS NOT NULL AND consent_at>=?1-86400000"
              " AND state IN ('queued','retry','sending') AND next_attempt<=?1 AND lease_until<=?1 AND attempts<?3"
              " ORDER BY next_attempt,created_at LIMIT 1");
  if (!next) return std::move(next).error();
  next->bind(1, now).bind(2, target_key).bind(3, kFeedbackAttemptLimit);
  auto row = next->step();
  if (!row) return std::move(row).error();
  // Nothing due is a normal result, an empty optional, and distinct from a database error.
  if (!*row) return std::optional<NextFeedbackEntry>();
  return std::optional<NextFeedbackEntry>(NextFeedbackEntry{next->text(0), next->int64(1)});
}

const char* diagnostic_code_label(std::string_view code) {
  // "manual" is the code build_event uses when the draft has no event with a code.
  if (code == "manual") return "近期没有已记录的故障";
  const auto known = diagnostic_code_by_name(code);
  if (!known) return "近期有其他故障记录";
  // The enum value is the index, so kCodeLabels must keep the order of the diagnostic codes. A
  // label missing at the end still compiles and leaves a null pointer there.
  return kCodeLabels[static_cast<size_t>(*known)];
}

}  // namespace tovi
