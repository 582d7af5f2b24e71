/*
 * Builds the diagnostics report as a stored draft, exports a draft as a ZIP file, clears stored
 * records and answers the crash prompt, with a fresh store connection for each operation. A call
 * arrives as a method table row, whose variant number selects the handler. Preview and export meet
 * only in the drafts table: preview stores the exact report text with its SHA-256 under a random
 * id, and export accepts that id for 24 hours, checks the text again and archives those same
 * bytes. A preview must therefore come before an export. Work that changes several tables runs in
 * one transaction, so a refusal part way is never committed.
 */
#include "core/runtime/diagnostics_report.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/runtime/diagnostics.h"
#include "core/runtime/run_records.h"
#include "core/runtime/version.h"
#include "shared/files.h"
#include "shared/hash.h"
#include "shared/platform_desktop.h"
#include "shared/platform_files.h"
#include "shared/platform_texts.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// The window is compared with last_seen, so an older event that has repeated recently still
// counts.
constexpr int64_t kReportWindowMs = 1209600000;  // 14 days
constexpr int kReportEventLimit = 250;
constexpr int64_t kDraftLifetimeMs = 86400000;  // 24 hours
constexpr int kDraftsKept = 8;
// Counts bytes of report text before archiving; export_draft refuses a longer draft.
constexpr size_t kMaxExportedReport = 200000;

// ---------------------------------------------------------------------------
// The archive

void put16(std::string& out, uint32_t value) {
  // ZIP numbers are little-endian, so the low byte goes first whatever the byte order of the
  // machine.
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

// The low half goes first: 0x04034B50 becomes 0x4B50 and then 0x0403, which gives the bytes 50 4B
// 03 04, the "PK" mark of a local header.
void put32(std::string& out, uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

constexpr char kEntryName[] = "diagnostics.json";
// sizeof counts the closing zero byte, hence the minus one: 16 characters. The header sizes and
// offsets below are computed from this length.
constexpr uint32_t kEntryNameLength = sizeof kEntryName - 1;
constexpr uint32_t kVersion = 20;
// Bit 11 of the general purpose flags, which marks the entry name as UTF-8.
constexpr uint32_t kUtf8NameFlag = 2048;
constexpr uint32_t kStored = 0;
constexpr uint32_t kDosTime = 0;
// The format is (year - 1980) * 512 + month * 32 + day, so 1 January 1980 is 0 + 32 + 1 = 33.
constexpr uint32_t kDosDate = 33;  // 1980-01-01: the archive carries no real time, so it is reproducible

// ---------------------------------------------------------------------------
// Preview

// Two-space indentation, sorted keys, "[]" for an empty list, no final line
// break: the exact bytes that are hashed, exported and attached.
std::string report_text(const Json& report) { return report.dump(2, ' ', false, Json::error_handler_t::replace); }

// Newest events come first, with the higher id first among equal times, so the limit of 250 cuts
// off the oldest. The column order of the SELECT must stay as it is, because diagnostic_event_json
// reads columns 0 to 4 by position.
Result<Json> read_report_events(Connection& conn, int64_t now) {
  auto read = prepare(conn,
                      "SELECT first_seen,last_seen,component,code,occurrences FROM events WHERE last_seen>=?"
                      " ORDER BY last_seen DESC, id DESC LIMIT ?");
  if (!read) return std::move(read).error();
  read->bind(1, now - kReportWindowMs).bind(2, kReportEventLimit);
  Json events = Json::array();
  for (;;) {
    auto row = read->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    events.push_back(diagnostic_event_json(*read));
  }
  return events;
}

// Events are read and the draft is stored in one immediate transaction, so no other process can
// change the store between the two.
Result<Json> preview() {
  auto conn = open_diagnostics_store();
  if (!conn) return std::move(conn).error();
  // Read once, so the event window, generatedAt, the draft's created_at and the expiry cut all
  // refer to the same moment.
  const int64_t now = diagnostics_now_ms();
  auto tx = begin_immediate(*conn);
  if (!tx) return std::move(tx).error();
  auto events = read_report_events(*conn, now);
  if (!events) return std::move(events).error();
  const std::optional<uint32_t> build = windows_build_number();
  // Only fixed words, numbers and code-table names go in: the report holds
  // no message, path, token or other user text, so it is safe to hand out.
  Json report = {
      {"schemaVersion", 1},
      {"generatedAt", now},
      {"appVersion", kAppVersion},
      {"platform", kPlatformName},
      {"architecture", kArchName},
      {"windowsBuild", build && *build != 0 ? Json(*build) : Json()},
      {"events", std::move(events).value()},
  };
  // The text is made once, and the same string is hashed and stored. It has to be made before the
  // return below moves the report away.
  const std::string text = report_text(report);
  const std::string sha = sha256_hex(text);
  auto id = new_diagnostics_id(*conn);
  if (!id) return std::move(id).error();
  {
    auto insert = prepare(*conn, "INSERT INTO drafts(id,created_at,report,sha256) VALUES(?,?,?,?)");
    if (!insert) return std::move(insert).error();
    insert->bind(1, *id).bind(2, now).bind(3, text).bind(4, sha);
    TOVI_TRY(insert->run());
  }
  {
    // Runs after the insert, so the new draft counts as one of the eight kept: with eight live
    // drafts already stored, a ninth pushes out the oldest. The rowid settles the order of drafts
    // made in the same millisecond.
    auto trim = prepare(*conn,
                        "DELETE FROM drafts WHERE created_at<?1 OR rowid NOT IN"
                        " (SELECT rowid FROM drafts ORDER BY created_at DESC, rowid DESC LIMIT ?2)");
    if (!trim) return std::move(trim).error();
    trim->bind(1, now - kDraftLifetimeMs).bind(2, kDraftsKept);
    TOVI_TRY(trim->run());
  }
  TOVI_TRY(tx->commit());
  // The caller gets the report as JSON to show, but the checksum belongs to the stored text, which
  // is what an export uses.
  return Json{{"draftId", *id}, {"reportSha256", sha}, {"report", std::move(report)}};
}

// ---------------------------------------------------------------------------
// Export

bool is_zip_target(const fs::path& target) {
  // A relative path would depend on the working directory of this process, which the caller may
  // not know.
  if (!target.is_absolute()) return false;
  const std::string ext = target.extension().string();
  // The extension includes its dot, so ".ZIP" has four characters and the loop compares positions
  // 1 to 3 without regard to case. "a.zip.txt" yields ".txt" and is refused.
  if (ext.size() != 4 || ext[0] != '.') return false;
  for (size_t i = 1; i < 4; ++i) {
    if (ascii_lower(ext[i]) != "zip"[i - 1]) return false;
  }
  return true;
}

// Text and checksum as read from the row. Nothing has compared them yet; export_draft does that.
struct Draft {
  std::string report;
  std::string sha256;
};

// Holds the keys of the report and of its event objects in one flat list, whatever level they
// occur at. A key newly added to the report must be added here too, or every export of such a
// draft fails its check.
bool is_report_key(const std::string& key) {
  static const char* const kKeys[] = {"schemaVersion", "generatedAt",  "appVersion", "platform",
                                      "architecture",  "windowsBuild", "events",     "firstSeen",
                                      "lastSeen",      "component",    "code",       "occurrences"};
  for (const char* known : kKeys) {
    if (key == known) return true;
  }
  return false;
}

// The preview writes nothing but fixed words and numbers. A draft holding
// any other text was written by someone else and could carry a token or a
// signed address, so it never leaves in an archive, checksum or not.
bool only_fixed_words(const Json& value) {
  // Walks the whole tree and stops at the first key or string that is not on the lists. Numbers,
  // booleans and null fall to the default and pass, which covers the times, the counts and a null
  // windowsBuild.
  switch (value.type()) {
    case Json::value_t::object:
      for (const auto& [key, member] : value.items()) {
        if (!is_report_key(key) || !only_fixed_words(member)) return false;
      }
      return true;
    case Json::value_t::array:
      for (const auto& element : value) {
        if (!only_fixed_words(element)) return false;
      }
      return true;
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      // The version is compared with the one now running, so a draft stored by a build with
      // another version text does not pass and has to be previewed again.
      return text == kAppVersion || text == kPlatformName || text == kArchName || text == "redacted" ||
             is_diagnostic_word(text);
    }
    default:
      return true;
  }
}

bool is_clean_report(const std::string& text) {
  // Text that does not parse is refused, and so is any top level other than an object: a bare
  // "redacted" would pass the word check but is not a report.
  auto value = parse_json(text);
  return value && value->is_object() && only_fixed_words(*value);
}

Result<Draft> live_draft(Connection& conn, const std::string& id, int64_t now) {
  // Every draft id we hand out has this form; anything else (a path piece
  // included) cannot name a live draft and must not reach a file name.
  if (!is_diagnostics_id(id)) return UserError("诊断预览已失效，请重新预览");
  // Old rows are deleted only when a new preview is made, so the age is tested here as well. The
  // limit matches that deletion: a draft exactly 24 hours old still counts, one a millisecond
  // older does not.
  auto read = prepare(conn, "SELECT report,sha256 FROM drafts WHERE id=? AND created_at>=?");
  if (!read) return std::move(read).error();
  read->bind(1, id).bind(2, now - kDraftLifetimeMs);
  auto row = read->step();
  if (!row) return std::move(row).error();
  if (!*row) return UserError("诊断预览已失效，请重新预览");
  return Draft{read->text(0), read->text(1)};
}

// Writes the whole archive, flushes it to the disk and closes it.
Status write_and_close(int fd, const std::string& bytes) {
  // The first error is the one reported. A failed write skips the flush, but close runs in every
  // case so that the descriptor is not leaked, and its own error counts because some file systems
  // report a lost write only there.
  int err = write_all(fd, bytes);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return os_error(err, "写入诊断 ZIP 失败");
  return {};
}

Result<Json> export_draft(const JsonArgs& args) {
  auto conn = open_diagnostics_store();
  if (!conn) return std::move(conn).error();
  const std::string draft_id = text_or_empty(arg_at(args, 0));
  const std::string target_text = text_or_empty(arg_at(args, 1));
  const fs::path target = target_text;
  if (!is_zip_target(target)) return UserError("请选择诊断 ZIP 的保存位置");
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as an
  // existing name.
  if (fs::exists(fs::symlink_status(target, ec))) return UserError("同名文件已存在，请选择新的文件名");

  const int64_t now = diagnostics_now_ms();
  auto draft = live_draft(*conn, draft_id, now);
  if (!draft) return std::move(draft).error();
  // The length is tested first, so an oversized text is neither hashed nor parsed.
  if (draft->report.size() > kMaxExportedReport || sha256_hex(draft->report) != draft->sha256 ||
      !is_clean_report(draft->report))
    return UserError("诊断预览校验失败");
  auto archive = zip_single_json(draft->report);
  if (!archive) return std::move(archive).error();

  // Unique per process, moment and draft, so two exports to one target
  // never share a temporary file; the final move then lets only one win.
  fs::path temp = target;
  // The temporary file lies next to the target, so the move stays within one folder. "report.zip"
  // becomes "report.<pid>.<ms>.<id>.part". The id can go into the name because live_draft has
  // already refused anything but 32 hexadecimal digits.
  temp.replace_extension(std::to_string(::getpid()) + "." + std::to_string(now) + "." + draft_id + ".part");
  // O_EXCL makes the open fail if the name exists, so the cleanup below can only remove a file
  // that this call created.
  const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno, "无法创建诊断 ZIP 临时文件");
  Status written = write_and_close(fd, *archive);
  if (written) written = move_file_write_through(temp, target);
  if (!written) {
    fs::remove(temp, ec);  // best effort: the failure to report is the write or move
    return std::move(written).error();
  }
  // Both archive values describe the bytes in memory that were written; the file is not read back.
  return Json{{"path", target_text},
              {"reportSha256", draft->sha256},
              {"archiveSha256", sha256_hex(*archive)},
              {"size", archive->size()}};
}

// ---------------------------------------------------------------------------
// Clear and the crash prompt

Result<Json> clear_all() {
  auto conn = open_diagnostics_store();
  if (!conn) return std::move(conn).error();
  auto tx = begin_immediate(*conn);
  if (!tx) return std::move(tx).error();
  // Comes first because it can refuse while a report is being sent. Returning here leaves drafts
  // and events as they were.
  TOVI_TRY(clear_feedback_outbox(*conn));
  // The batch below updates this table, and an UPDATE on a missing table would fail the whole
  // clearing.
  TOVI_TRY(ensure_crash_prompt_table(*conn));
  // The run flag, the desktop run and the crash receipts stay: they describe
  // what is running now, not what has been reported.
  TOVI_TRY(exec_batch(*conn,
                      "DELETE FROM drafts; DELETE FROM events; UPDATE crash_feedback_prompt_v1 SET pending_id=NULL;"));
  TOVI_TRY(tx->commit());
  return Json();
}

Result<Json> pending_prompt() {
  auto conn = open_diagnostics_store();
  if (!conn) return std::move(conn).error();
  auto id = pending_crash_prompt(*conn);
  if (!id) return std::move(id).error();
  // With no prompt waiting, the id is null rather than an error.
  return Json{{"id", id->has_value() ? Json(**id) : Json()}};
}

Result<Json> shown_prompt(const JsonArgs& args) {
  auto conn = open_diagnostics_store();
  if (!conn) return std::move(conn).error();
  const Json& id = arg_at(args, 0);
  if (!id.is_string()) return UserError("缺少崩溃反馈页编号");
  const std::string& text = id.get_ref<const std::string&>();
  if (!is_diagnostics_id(text)) return UserError("无效崩溃反馈页编号");
  TOVI_TRY(ensure_crash_prompt_table(*conn));
  // The id must match the one still pending, so a late answer to an earlier prompt cannot dismiss
  // a newer one.
  auto shown = prepare(*conn, "UPDATE crash_feedback_prompt_v1 SET pending_id=NULL WHERE slot=1 AND pending_id=?");
  if (!shown) return std::move(shown).error();
  shown->bind(1, text);
  TOVI_TRY(shown->run());
  // True only when the update changed a row. A second call with the same id gives false, since
  // pending_id is NULL by then.
  return Json{{"shown", sqlite3_changes(conn->get()) > 0}};
}

Result<Json> record_ui(const JsonArgs& args) {
  // Only the kind is read from the arguments, so no text of the page's error reaches the store.
  // Recording reports no failure, so a normal return means just that the kind was known.
  const std::string kind = text_or_empty(arg_at(args, 0));
  if (kind == "uncaught_exception") {
    record_diagnostic_event(DiagnosticCode::kUncaughtException);
  } else if (kind == "unhandled_rejection") {
    record_diagnostic_event(DiagnosticCode::kUnhandledRejection);
  } else {
    return UserError("未知界面诊断类别");
  }
  return Json();
}

}  // namespace

Result<std::string> zip_single_json(std::string_view report) {
  // Sizes and offsets are 32-bit fields; the end record sits at 108 + L.
  if (report.size() > std::numeric_limits<uint32_t>::max() - 130u) return UserError("诊断报告过大，无法打包");
  // The check above makes this cast lossless: the longest accepted report has 4294967165 bytes.
  const auto size = static_cast<uint32_t>(report.size());
  // The inner call returns zlib's starting value for a CRC, and the outer one runs it over the
  // report.
  const auto crc = static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(report.data()), static_cast<uInt>(size)));

  std::string out;
  // 130 is everything but the report: 30 + 16 for the local header and name, 46 + 16 for the
  // directory record and name, 22 for the end record.
  out.reserve(report.size() + 130);
  // Local file header.
  put32(out, 0x04034B50);
  put16(out, kVersion);
  put16(out, kUtf8NameFlag);
  put16(out, kStored);
  put16(out, kDosTime);
  put16(out, kDosDate);
  put32(out, crc);
  // Compressed size, then original size; they are equal because the entry is stored as it is.
  put32(out, size);
  put32(out, size);
  put16(out, kEntryNameLength);
  put16(out, 0);
  out.append(kEntryName, kEntryNameLength);
  out.append(report);
  // Central directory, one record.
  put32(out, 0x02014B50);
  put16(out, kVersion);  // made by
  put16(out, kVersion);  // needed to extract
  put16(out, kUtf8NameFlag);
  put16(out, kStored);
  put16(out, kDosTime);
  put16(out, kDosDate);
  put32(out, crc);
  put32(out, size);
  put32(out, size);
  put16(out, kEntryNameLength);
  put16(out, 0);  // extra field
  put16(out, 0);  // comment
  put16(out, 0);  // disk number start
  put16(out, 0);  // internal attributes
  put32(out, 0);  // external attributes
  put32(out, 0);  // offset of the local header
  out.append(kEntryName, kEntryNameLength);
  // End of central directory.
  put32(out, 0x06054B50);
  // The number of this disk and of the disk where the directory starts, both 0. The two ones that
  // follow count the entries on this disk and in total.
  put16(out, 0);
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  put32(out, 46 + kEntryNameLength);         // central directory size: 62
  // For a report of 100 bytes the directory starts at 146 and the end record at 208, and the
  // archive has 230 bytes.
  put32(out, 30 + kEntryNameLength + size);  // its offset: 46 + L
  put16(out, 0);
  return out;
}

namespace {

enum class DiagnosticsMethod { kRecordUi, kPreview, kExport, kClear, kPendingCrashPrompt, kShownCrashPrompt };

// The value comes from a cast integer, so a number outside the enum is possible; it matches no
// case and reaches the error after the switch.
Result<Json> diagnostics_call(DiagnosticsMethod method, const JsonArgs& args) {
  switch (method) {
    case DiagnosticsMethod::kRecordUi:
      return record_ui(args);
    case DiagnosticsMethod::kPreview:
      return preview();
    case DiagnosticsMethod::kExport:
      return export_draft(args);
    case DiagnosticsMethod::kClear:
      return clear_all();
    case DiagnosticsMethod::kPendingCrashPrompt:
      return pending_prompt();
    case DiagnosticsMethod::kShownCrashPrompt:
      return shown_prompt(args);
  }
  return UserError("未知诊断操作");
}

Result<Json> diagnostics_method(AppState&, const MethodRow& row, const JsonArgs& args) {
  return json_result(run_diagnostics_method(row, args));
}

constexpr int variant_of(DiagnosticsMethod method) { return static_cast<int>(method); }

// Two names lead to the same export. The variant is what tells the rows apart, since they all
// share one handler.
constexpr MethodRow kRows[] = {
    {.name = "diagnosticsRecordUi", .run = diagnostics_method, .variant = variant_of(DiagnosticsMethod::kRecordUi)},
    {.name = "diagnosticsPreview", .run = diagnostics_method, .variant = variant_of(DiagnosticsMethod::kPreview)},
    {.name = "diagnosticsExport", .run = diagnostics_method, .variant = variant_of(DiagnosticsMethod::kExport)},
    {.name = "exportDiagnostics", .run = diagnostics_method, .variant = variant_of(DiagnosticsMethod::kExport)},
    {.name = "diagnosticsClear", .run = diagnostics_method, .variant = variant_of(DiagnosticsMethod::kClear)},
    {.name = "diagnosticsPendingCrashPrompt",
     .run = diagnostics_method,
     .variant = variant_of(DiagnosticsMethod::kPendingCrashPrompt)},
    {.name = "diagnosticsShownCrashPrompt",
     .run = diagnostics_method,
     .variant = variant_of(DiagnosticsMethod::kShownCrashPrompt)},
};

}  // namespace

MethodRows diagnostics_methods() { return kRows; }

Result<Json> run_diagnostics_method(const MethodRow& row, const JsonArgs& args) {
  // The row must come from kRows. A variant number from another table would be read as one of
  // these methods.
  return diagnostics_call(static_cast<DiagnosticsMethod>(row.variant), args);
}

// Only a live lease blocks the deletion: with lease_until 5000, a call at 4999 is refused and one
// at 5000 goes through. The test and the delete need the caller's transaction around them, or
// another process could start sending in between.
Status clear_feedback_outbox(Connection& diagnostics) {
  auto sending =
      prepare(diagnostics, "SELECT EXISTS(SELECT 1 FROM feedback_outbox WHERE state='sending' AND lease_until>?)");
  if (!sending) return std::move(sending).error();
  sending->bind(1, diagnostics_now_ms());
  auto row = sending->step();
  if (!row) return std::move(row).error();
  if (*row && sending->int64(0) != 0) return UserError("正在提交报告，请等本次发送结束后再清除记录");
  return exec_batch(diagnostics, "DELETE FROM feedback_outbox;");
}

}  // namespace tovi
