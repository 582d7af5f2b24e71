// The diagnostics methods through real tovi-core processes: the preview and
// its drafts, the ZIP export read back by real ZIP readers and compared
// byte for byte with the archive layout, clearing, and the crash prompt.
#include "core/runtime/diagnostics_report.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "shared/hash.h"
#include "tests/core/runtime/diagnostics_fixtures.h"

namespace tovi::test {
namespace {

namespace fs = std::filesystem;

// Checks diagnostics reports from the recorded event through the stored draft to the exported ZIP,
// and then clearing and the crash prompt. Most steps run tovi-core as a separate process, so state
// passes between them only through diagnostics.db in the data folder, which the tests also read
// and edit directly. An export needs the draft id that an earlier preview returned, and the clock
// is passed in wherever age matters. The byte readers here take little-endian numbers out of an
// archive, and expect_layout uses them to compare it field by field with the expected layout.
uint32_t u16(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8;
}

// Joins two little-endian halves, the low one first: the bytes 50 4B 03 04 give 0x4B50 and 0x0403,
// hence 0x04034B50.
uint32_t u32(const std::string& b, size_t at) { return u16(b, at) | u16(b, at + 2) << 16; }

// Every field of the single-entry layout, at its offset, for a text of L bytes.
void expect_layout(const std::string& zip, const std::string& text) {
  const size_t L = text.size();
  // The fixed part is a 30-byte local header, a 46-byte central header, a 22-byte end record and
  // the 16-byte name twice: 30 + 46 + 22 + 32 = 130. A wrong size ends the function here, because
  // the offsets below could then lie outside the string.
  ASSERT_EQ(zip.size(), L + 130);
  // The checksum is taken over the plain text. The entry is stored without compression, so both
  // size fields below also equal L.
  const uint32_t crc =
      static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(L)));
  struct Field {
    size_t offset;
    int size;
    uint32_t value;
  };
  // The local header starts at 0, the central header at 46 + L, after the 30-byte header, the name
  // and the text, and the end record at 108 + L. The value 2048 is the flag for UTF-8 names, and
  // 33 is the DOS date 1980-01-01 (month 1 shifted by 5, plus day 1). The end record gives the
  // central directory's size, 46 + 16 = 62, and its start, 46 + L.
  const Field fields[] = {
      {0, 4, 0x04034B50},
      {4, 2, 20},
      {6, 2, 2048},
      {8, 2, 0},
      {10, 2, 0},
      {12, 2, 33},
      {14, 4, crc},
      {18, 4, static_cast<uint32_t>(L)},
      {22, 4, static_cast<uint32_t>(L)},
      {26, 2, 16},
      {28, 2, 0},
      {46 + L, 4, 0x02014B50},
      {50 + L, 2, 20},
      {52 + L, 2, 20},
      {54 + L, 2, 2048},
      {56 + L, 2, 0},
      {58 + L, 2, 0},
      {60 + L, 2, 33},
      {62 + L, 4, crc},
      {66 + L, 4, static_cast<uint32_t>(L)},
      {70 + L, 4, static_cast<uint32_t>(L)},
      {74 + L, 2, 16},
      {76 + L, 2, 0},
      {78 + L, 2, 0},
      {80 + L, 2, 0},
      {82 + L, 2, 0},
      {84 + L, 4, 0},
      {88 + L, 4, 0},
      {108 + L, 4, 0x06054B50},
      {112 + L, 2, 0},
      {114 + L, 2, 0},
      {116 + L, 2, 1},
      {118 + L, 2, 1},
      {120 + L, 4, 62},
      {124 + L, 4, static_cast<uint32_t>(46 + L)},
      {128 + L, 2, 0},
  };
  for (const auto& f : fields) {
    // The table holds only sizes 2 and 4, so whatever is not 2 is read as four bytes.
    EXPECT_EQ(f.size == 2 ? u16(zip, f.offset) : u32(zip, f.offset), f.value) << "offset " << f.offset;
  }
  EXPECT_EQ(zip.substr(30, 16), "diagnostics.json");
  EXPECT_EQ(zip.substr(46, L), text);
  // The name comes a second time after the central header: 46 + L + 46 = 92 + L.
  EXPECT_EQ(zip.substr(92 + L, 16), "diagnostics.json");
}

TEST(DiagnosticsReport, ZipOfAThousandByteReport) {
  const std::string text(1000, 'x');
  auto zip = zip_single_json(text);
  ASSERT_TRUE(zip.ok());
  expect_layout(*zip, text);
  EXPECT_EQ(zip->size(), 1130u);
  // The end record starts at 1108 here, and its field at 1124 points to the central directory: 30
  // + 16 + 1000 = 1046.
  EXPECT_EQ(u32(*zip, 1000 + 124), 1046u);
  EXPECT_EQ(zip_single_json(text).value(), *zip);  // the same text gives the same bytes
  // With no text L is 0, so the archive is exactly the 130 fixed bytes and the central header
  // follows the first name directly.
  auto empty = zip_single_json("");
  ASSERT_TRUE(empty.ok());
  expect_layout(*empty, "");
}

TEST(DiagnosticsReport, PreviewWritesADraftOfTheRecentEvents) {
  TempDir dir;
  const fs::path data = dir.path();
  // Empty log: `events` is written as [] on its key's line.
  const Json empty = diag_ok(data, "diagnosticsPreview", "[]", kT0);
  EXPECT_EQ(empty["report"], Json::parse(R"({"appVersion":"1.0.58","architecture":"x86_64","events":[],)"
                                         R"("generatedAt":1800000000000,"platform":"linux","schemaVersion":1,)"
                                         R"("windowsBuild":null})"));
  {
    // The block closes the test's own connection before further processes write to the same file.
    Connection conn = diag_db(data);
    auto draft = prepare(conn, "SELECT id,created_at,report,sha256 FROM drafts");
    ASSERT_TRUE(draft->step().value());
    EXPECT_EQ(draft->text(0), empty["draftId"]);
    EXPECT_EQ(draft->int64(1), kT0);
    // The exact text is compared, not just its parsed value, because the checksum and later the
    // archive are made from these bytes: sorted keys, two spaces of indent and no final newline.
    EXPECT_EQ(draft->text(2),
              "{\n  \"appVersion\": \"1.0.58\",\n  \"architecture\": \"x86_64\",\n  \"events\": [],\n"
              "  \"generatedAt\": 1800000000000,\n  \"platform\": \"linux\",\n  \"schemaVersion\": 1,\n"
              "  \"windowsBuild\": null\n}");
    EXPECT_EQ(draft->text(3), sha256_hex(draft->text(2)));
    EXPECT_EQ(draft->text(3), empty["reportSha256"]);
  }

  // Events of the last 14 days, newest first (ties by id), nested layout.
  diag_ok(data, "diagnosticsRecordHost", R"(["bridge_failed"])", kT0 - 14 * kDayMs - 1);  // too old at kT0
  // Exactly 14 days before the preview, so the limit itself is still included; the event before it
  // is one millisecond older.
  diag_ok(data, "diagnosticsRecordHost", R"(["capture_failed"])", kT0 - 14 * kDayMs);
  // This event and the next share one time, so only their ids can order them. The page event is
  // recorded later, gets the higher id and is therefore listed first.
  diag_ok(data, "diagnosticsRecordHost", R"(["recording_failed"])", kT0 - 5);
  diag_ok(data, "diagnosticsRecordUi", R"(["unhandled_rejection"])", kT0 - 5);
  diag_ok(data, "diagnosticsRecordUi", R"(["uncaught_exception"])", kT0 - 7);
  {
    // The report filters by time itself; keep the too-old row in the file.
    Connection conn = diag_db(data);
    // 1209600001 is 14 times 86400000 plus one, which puts this row one millisecond outside the
    // window.
    ASSERT_TRUE(
        exec_batch(conn, "UPDATE events SET last_seen=1800000000000-1209600001 WHERE code='bridge_failed'").ok());
  }
  const Json preview = diag_ok(data, "diagnosticsPreview", "[]", kT0);
  EXPECT_EQ(preview_codes(preview), (std::vector<std::string>{"unhandled_rejection", "recording_failed",
                                                              "uncaught_exception", "capture_failed"}));
  // 1799999999995 is kT0 - 5. A single occurrence has the same first and last time.
  EXPECT_EQ(preview["report"]["events"][1],
            Json::parse(R"({"code":"recording_failed","component":"desktop","firstSeen":1799999999995,)"
                        R"("lastSeen":1799999999995,"occurrences":1})"));
  Connection conn = diag_db(data);
  auto draft = prepare(conn, "SELECT report FROM drafts WHERE id=?");
  // The earlier preview left a draft of its own, so this one has to be looked up by its id.
  draft->bind(1, preview["draftId"].get<std::string>());
  ASSERT_TRUE(draft->step().value());
  const std::string text = draft->text(0);
  EXPECT_EQ(Json::parse(text), preview["report"]);
  // The parsed comparison above cannot see whitespace; these searches pin the indent of nested
  // objects and the break between two events.
  EXPECT_NE(text.find("  \"events\": [\n    {\n      \"code\": \"unhandled_rejection\",\n"), std::string::npos);
  EXPECT_NE(text.find("\n    },\n    {\n"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
}

TEST(DiagnosticsReport, ReportListsAtMostTwoHundredFiftyEvents) {
  TempDir dir;
  const fs::path data = dir.path();
  // Running the program first creates the events table that the inserts below need, and adds the
  // newest event.
  diag_ok(data, "diagnosticsRecordUi", R"(["uncaught_exception"])", kT0);
  {
    Connection conn = diag_db(data);
    // One transaction covers all 300 inserts, so they become visible to the next process together
    // at the commit.
    auto tx = begin_immediate(conn);
    for (int i = 0; i < 300; ++i) {
      // Writing the rows directly keeps 300 separate events with one and the same code, where
      // recording them through the program could fold repeats into one row.
      auto insert = prepare(conn,
                            "INSERT INTO events(first_seen,last_seen,component,code,occurrences)"
                            " VALUES(?1,?1,'library','asset_write_failed',1)");
      // `?1` fills both time columns, and each row is one millisecond older than the one before,
      // which makes the order certain.
      insert->bind(1, kT0 - 1000 - i);
      ASSERT_TRUE(insert->run().ok());
    }
    ASSERT_TRUE(tx->commit().ok());
  }
  const Json preview = diag_ok(data, "diagnosticsPreview", "[]", kT0);
  const Json& events = preview["report"]["events"];
  ASSERT_EQ(events.size(), 250u);
  EXPECT_EQ(events[0]["code"], "uncaught_exception");
  // Index 0 is the page event, so index n holds the row with i = n - 1, and the last one listed
  // has i = 248. Of 301 events the 51 oldest are left out.
  EXPECT_EQ(events[249]["lastSeen"], kT0 - 1000 - 248);
}

TEST(DiagnosticsReport, DraftsAreKeptEightAtATimeForADay) {
  TempDir dir;
  const fs::path data = dir.path();
  std::vector<std::string> ids;
  // All ten drafts carry the same creation time, so age alone cannot tell which ones have to go.
  for (int i = 0; i < 10; ++i) ids.push_back(diag_ok(data, "diagnosticsPreview", "[]", kT0)["draftId"]);
  EXPECT_EQ(diag_int(data, "SELECT count(*) FROM drafts"), 8);
  for (size_t i = 0; i < ids.size(); ++i) {
    Connection conn = diag_db(data);
    auto stmt = prepare(conn, "SELECT count(*) FROM drafts WHERE id=?");
    stmt->bind(1, ids[i]);
    ASSERT_TRUE(stmt->step().value());
    // Ten drafts less the eight kept leaves two to drop, and these must be the first two made,
    // indexes 0 and 1.
    EXPECT_EQ(stmt->int64(0), i >= 2 ? 1 : 0) << i;
  }
  // This draft has not aged at all at kT0; it is refused because the limit of eight pushed it out.
  EXPECT_EQ(diag_error(data, "diagnosticsExport", Json::array({ids[0], (dir / "first.zip").string()}).dump(), kT0),
            "诊断预览已失效，请重新预览");
  // At exactly 24 hours a draft still exports; one millisecond later it is gone.
  EXPECT_EQ(diag_run(data, "diagnosticsExport", Json::array({ids[9], (dir / "a.zip").string()}).dump(), kT0 + kDayMs)
                .exit_code,
            0);
  EXPECT_EQ(
      diag_error(data, "diagnosticsExport", Json::array({ids[9], (dir / "b.zip").string()}).dump(), kT0 + kDayMs + 1),
      "诊断预览已失效，请重新预览");
  // The next preview sweeps the expired ones.
  diag_ok(data, "diagnosticsPreview", "[]", kT0 + kDayMs + 1);
  // The eight older drafts were all made at kT0 and are now past their day, so only the new one is
  // left.
  EXPECT_EQ(diag_int(data, "SELECT count(*) FROM drafts"), 1);
}

TEST(DiagnosticsReport, ExportWritesTheArchiveThatRealReadersOpen) {
  TempDir dir;
  const fs::path data = dir / "lib";
  diag_ok(data, "diagnosticsRecordUi", R"(["uncaught_exception"])", kT0 - 10);
  diag_ok(data, "diagnosticsRecordHost", R"(["package_start_failed"])", kT0 - 5);
  const Json preview = diag_ok(data, "diagnosticsPreview", "[]", kT0);
  const std::string draft = preview["draftId"];
  // The stored text is read before any export, so the archive is compared with what the preview
  // saved. The lambda returns a string, which rules out ASSERT_TRUE inside it, since that needs a
  // function returning void.
  const std::string text = [&] {
    Connection conn = diag_db(data);
    auto stmt = prepare(conn, "SELECT report FROM drafts");
    EXPECT_TRUE(stmt->step().value());
    return stmt->text(0);
  }();

  fs::create_directories(dir / "out");
  const fs::path target = dir / "out/诊断 报告.ZIP";  // capitals and non-ASCII are fine
  // Both method names must do the same work. Using one draft for both also shows that an export
  // does not use it up.
  for (const char* method : {"diagnosticsExport", "exportDiagnostics"}) {
    // The second run needs its own path, because an existing file is refused.
    const fs::path path = std::string(method) == "diagnosticsExport" ? target : dir / "out/again.zip";
    const Json answer = diag_ok(data, method, Json::array({draft, path.string()}).dump(), kT0 + 1);
    const std::string zip = read_file(path);
    EXPECT_EQ(answer, (Json{{"path", path.string()},
                            {"reportSha256", preview["reportSha256"]},
                            {"archiveSha256", sha256_hex(zip)},
                            {"size", text.size() + 130}}));
    expect_layout(zip, text);
    // The file written by the process must equal what the library function builds from the same
    // text in this process.
    EXPECT_EQ(zip, zip_single_json(text).value());
  }
  // No temporary file is left beside the archives.
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir / "out")) {
    ++files;
    EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
  }
  // Together with the name check this means that the folder holds the two archives and nothing
  // else.
  EXPECT_EQ(files, 2u);

  auto unzip = run_process({"unzip", "-t", target.string()});
  EXPECT_EQ(unzip.exit_code, 0) << unzip.out << unzip.err;
  EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;
  // Unpacking into `(i,)` fails unless there is exactly one entry, and testzip reads the data
  // against its checksum.
  auto python = run_process({"python3", "-c",
                             "import sys, zipfile\n"
                             "z = zipfile.ZipFile(sys.argv[1])\n"
                             "assert z.testzip() is None\n"
                             "(i,) = z.infolist()\n"
                             "print(i.filename, i.compress_type, i.date_time, i.file_size, i.flag_bits)\n"
                             "sys.stdout.buffer.write(z.read(i))\n",
                             target.string()});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  // The 0 after the name is the stored method, the date comes from the DOS value 33, and 2048 is
  // the flag field. The raw text follows the first line.
  EXPECT_EQ(python.out, "diagnostics.json 0 (1980, 1, 1, 0, 0, 0) " + std::to_string(text.size()) + " 2048\n" + text);
}

TEST(DiagnosticsReport, ExportRefusesBadTargetsAndStaleOrAlteredDrafts) {
  TempDir dir;
  const fs::path data = dir / "lib";
  const std::string draft = diag_ok(data, "diagnosticsPreview", "[]", kT0)["draftId"];
  // The content is known so that the refusal can be shown to leave the file untouched.
  write_file(dir / "taken.zip", "mine");
  // The link's target does not exist, so a check that follows links would take the name for free.
  // The name is occupied all the same and must be refused.
  fs::create_symlink(dir / "nowhere", dir / "dangling.zip");
  struct Case {
    Json args;
    const char* message;
  };
  // Each message stands for one kind of refusal: a path that is not an absolute .zip path or not
  // text at all, a name already in use, and a draft id that finds no draft. Rows of the last kind
  // use a good path, so only the id can be at fault.
  const Case cases[] = {
      {Json::array({draft, "relative/out.zip"}), "请选择诊断 ZIP 的保存位置"},
      {Json::array({draft, (dir / "out.json").string()}), "请选择诊断 ZIP 的保存位置"},
      {Json::array({draft, (dir / "out").string()}), "请选择诊断 ZIP 的保存位置"},
      {Json::array({draft, (dir / "out.zip.tmp").string()}), "请选择诊断 ZIP 的保存位置"},
      {Json::array({draft}), "请选择诊断 ZIP 的保存位置"},
      {Json::array({draft, 5}), "请选择诊断 ZIP 的保存位置"},
      {Json::array({draft, (dir / "taken.zip").string()}), "同名文件已存在，请选择新的文件名"},
      {Json::array({draft, (dir / "dangling.zip").string()}), "同名文件已存在，请选择新的文件名"},
      {Json::array({"0123456789abcdef0123456789abcdef", (dir / "x.zip").string()}), "诊断预览已失效，请重新预览"},
      {Json::array({"../../etc/passwd", (dir / "x.zip").string()}), "诊断预览已失效，请重新预览"},
      {Json::array({nullptr, (dir / "x.zip").string()}), "诊断预览已失效，请重新预览"},
  };
  // Every case runs at kT0 with the draft just made, so expiry cannot be what refuses it.
  for (const auto& c : cases) EXPECT_EQ(diag_error(data, "diagnosticsExport", c.args.dump(), kT0), c.message) << c.args;
  EXPECT_EQ(read_file(dir / "taken.zip"), "mine");

  // A missing folder fails at the temporary file and leaves nothing.
  EXPECT_FALSE(
      diag_error(data, "diagnosticsExport", Json::array({draft, (dir / "no/x.zip").string()}).dump(), kT0).empty());

  // Exporting twice to one path: the second is refused, the first stays.
  const std::string target = (dir / "once.zip").string();
  // This first export also shows that the draft survived all the refusals above.
  diag_ok(data, "diagnosticsExport", Json::array({draft, target}).dump(), kT0);
  const std::string first = read_file(target);
  EXPECT_EQ(diag_error(data, "diagnosticsExport", Json::array({draft, target}).dump(), kT0),
            "同名文件已存在，请选择新的文件名");
  EXPECT_EQ(read_file(target), first);

  // A draft changed outside the program no longer matches its checksum, and
  // an oversized one is refused even when its checksum fits.
  {
    Connection conn = diag_db(data);
    // The added space leaves the JSON valid and changes only the bytes, so it is the stored
    // checksum that no longer fits.
    auto edit = prepare(conn, "UPDATE drafts SET report=report||' ' WHERE id=?");
    edit->bind(1, draft);
    ASSERT_TRUE(edit->run().ok());
  }
  EXPECT_EQ(diag_error(data, "diagnosticsExport", Json::array({draft, (dir / "edited.zip").string()}).dump(), kT0),
            "诊断预览校验失败");
  {
    const std::string big(200001, ' ');
    Connection conn = diag_db(data);
    auto edit = prepare(conn, "UPDATE drafts SET report=?, sha256=? WHERE id=?");
    edit->bind(1, big).bind(2, sha256_hex(big)).bind(3, draft);
    ASSERT_TRUE(edit->run().ok());
  }
  EXPECT_EQ(diag_error(data, "diagnosticsExport", Json::array({draft, (dir / "big.zip").string()}).dump(), kT0),
            "诊断预览校验失败");
  // A draft rewritten with its checksum to carry other texts (a token, a
  // signed address) is refused too: only fixed words ever leave.
  const std::string planted[] = {
      R"({"appVersion":"1.0.58","events":[{"code":"token=abc123","component":"desktop"}]})",
      R"({"appVersion":"https://x.example/a?X-Amz-Signature=f00"})",
      R"({"apiKey":1})",
      "not json",
  };
  // Each round overwrites the text and checksum of the same draft row, so the rounds do not depend
  // on each other.
  for (const auto& text : planted) {
    {
      Connection conn = diag_db(data);
      auto edit = prepare(conn, "UPDATE drafts SET report=?, sha256=? WHERE id=?");
      edit->bind(1, text).bind(2, sha256_hex(text)).bind(3, draft);
      ASSERT_TRUE(edit->run().ok());
    }
    EXPECT_EQ(diag_error(data, "diagnosticsExport", Json::array({draft, (dir / "planted.zip").string()}).dump(), kT0),
              "诊断预览校验失败")
        << text;
  }
  // A refusal must come before the target file appears, so none of these names may exist.
  for (const char* name : {"x.zip", "edited.zip", "big.zip", "planted.zip"})
    EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
}

TEST(DiagnosticsReport, ClearEmptiesTheLogButNotTheRunRecords) {
  TempDir dir;
  const fs::path data = dir.path();
  // The first begin opens a run, and the second finds it unfinished. That gives one event and a
  // pending prompt; the import below adds the second event.
  diag_ok(data, "diagnosticsDesktopBegin", "[]", kT0);
  diag_ok(data, "diagnosticsDesktopBegin", "[]", kT0 + 1);  // unclean: event and prompt
  diag_ok(data, "diagnosticsImportHostCrashes",
          R"([{"recordId":1,"occurredAt":1800000000000,"code":"host_native_crash"}])", kT0 + 2);
  diag_ok(data, "diagnosticsPreview", "[]", kT0 + 3);
  {
    Connection conn = diag_db(data);
    // The lease end of 9000000000000 lies far beyond the clock used here, so the report counts as
    // being sent. The run_state row is there to show later that a clear leaves it alone.
    ASSERT_TRUE(
        exec_batch(conn,
                   "INSERT INTO run_state VALUES(1,1);"
                   "INSERT INTO feedback_outbox(id,title,state,target,target_key,payload,attachment,sha256,created_at,"
                   " updated_at,lease_until) VALUES('s','t','sending','x','k','{}',x'','s',1,1,9000000000000);")
            .ok());
  }
  // A report being sent under a live lease blocks the whole clear.
  EXPECT_EQ(diag_error(data, "diagnosticsClear", "[]", kT0 + 4), "正在提交报告，请等本次发送结束后再清除记录");
  // The refused clear must have removed nothing: both events, the draft and the prompt are still
  // there.
  EXPECT_EQ(event_rows(data).size(), 2u);
  EXPECT_EQ(diag_int(data, "SELECT count(*) FROM drafts"), 1);
  EXPECT_TRUE(diag_ok(data, "diagnosticsPendingCrashPrompt", "[]", kT0)["id"].is_string());

  {
    Connection conn = diag_db(data);
    // Only the lease is changed and the state stays 'sending', so it is the lease time that
    // decides whether a clear may go on.
    ASSERT_TRUE(exec_batch(conn, "UPDATE feedback_outbox SET lease_until=0").ok());
  }
  EXPECT_EQ(diag_ok(data, "diagnosticsClear", "[]", kT0 + 5), Json());
  EXPECT_TRUE(event_rows(data).empty());
  EXPECT_EQ(diag_int(data, "SELECT count(*) FROM drafts"), 0);
  EXPECT_EQ(diag_int(data, "SELECT count(*) FROM feedback_outbox"), 0);
  EXPECT_EQ(diag_ok(data, "diagnosticsPendingCrashPrompt", "[]", kT0)["id"], Json());
  // The pending id is gone but the horizon stays at kT0 + 1, set by the second begin. The imported
  // crash at kT0 was older and did not move it.
  EXPECT_EQ(diag_int(data, "SELECT observed_through FROM crash_feedback_prompt_v1"), kT0 + 1);
  EXPECT_EQ(diag_int(data, "SELECT active FROM run_state"), 1);
  EXPECT_EQ(diag_int(data, "SELECT count(*) FROM desktop_runs_v1"), 1);
  EXPECT_EQ(diag_int(data, "SELECT count(*) FROM desktop_crash_receipts_v1"), 1);
  // Clearing a fresh store works too.
  TempDir fresh;
  // This folder has no diagnostics.db yet, and the call runs on the real clock.
  EXPECT_EQ(diag_ok(fresh.path(), "diagnosticsClear"), Json());
}

TEST(DiagnosticsReport, CrashPromptIsShownOnce) {
  TempDir dir;
  const fs::path data = dir.path();
  // Asking before anything was recorded is no error and answers a null id.
  EXPECT_EQ(diag_ok(data, "diagnosticsPendingCrashPrompt"), Json::parse(R"({"id":null})"));
  diag_ok(data, "diagnosticsDesktopBegin", "[]", kT0);
  diag_ok(data, "diagnosticsDesktopBegin", "[]", kT0 + 1);
  const std::string id = diag_ok(data, "diagnosticsPendingCrashPrompt")["id"];
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* args;
    const char* message;
  };
  // A missing or non-text id gets one message, and text that is not 32 hexadecimal digits gets the
  // other. The last case has the right length but ends in z.
  const Case refused[] = {
      {"[]", "缺少崩溃反馈页编号"},
      {"[7]", "缺少崩溃反馈页编号"},
      {"{}", "缺少崩溃反馈页编号"},
      {R"(["short"])", "无效崩溃反馈页编号"},
      {R"(["0123456789abcdef0123456789abcdez"])", "无效崩溃反馈页编号"},
  };
  for (const auto& c : refused) EXPECT_EQ(diag_error(data, "diagnosticsShownCrashPrompt", c.args), c.message) << c.args;
  // An id made only of digits has no upper-case form, and sending it unchanged would really mark
  // the prompt as shown.
  if (upper != id) {
    EXPECT_EQ(diag_ok(data, "diagnosticsShownCrashPrompt", Json::array({upper}).dump()),
              Json::parse(R"({"shown":false})"));
  }
  // The first call clears the pending id. The same call again finds nothing to clear and answers
  // false, not an error.
  EXPECT_EQ(diag_ok(data, "diagnosticsShownCrashPrompt", Json::array({id}).dump()), Json::parse(R"({"shown":true})"));
  EXPECT_EQ(diag_ok(data, "diagnosticsShownCrashPrompt", Json::array({id}).dump()), Json::parse(R"({"shown":false})"));
  EXPECT_EQ(diag_ok(data, "diagnosticsPendingCrashPrompt"), Json::parse(R"({"id":null})"));
}

TEST(DiagnosticsReport, PageFailuresFoldAndUnknownKindsAreRefused) {
  TempDir dir;
  const fs::path data = dir.path();
  EXPECT_EQ(diag_ok(data, "diagnosticsRecordUi", R"(["uncaught_exception"])", kT0), Json());
  EXPECT_EQ(diag_ok(data, "diagnosticsRecordUi", R"(["uncaught_exception"])", kT0 + 59000), Json());
  // The second failure comes 59 seconds later and joins the first row: first_seen stays, last_seen
  // moves on and the count becomes 2.
  EXPECT_EQ(event_rows(data), (std::vector<EventRow>{{kT0, kT0 + 59000, "interface", "uncaught_exception", 2}}));
  // The last case is a valid desktop category, which shows that the page method accepts only its
  // own words.
  for (const char* args : {"[]", R"(["uncaughtException"])", R"([19])", R"(["bridge_failed"])"})
    EXPECT_EQ(diag_error(data, "diagnosticsRecordUi", args), "未知界面诊断类别") << args;
}

}  // namespace
}  // namespace tovi::test
