// The process modes of tovi-core, driven as a real child process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/runtime/db.h"
#include "core/runtime/migrations.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

namespace fs = std::filesystem;

// Opens read-only so that the check itself can neither create nor migrate the file. A failed open
// gives -1, which no caller expects as a version.
int64_t user_version(const fs::path& db_path) {
  auto conn = open_database(db_path.string(), SQLITE_OPEN_READONLY, 1000);
  EXPECT_TRUE(conn.ok());
  return conn ? query_count(*conn, "PRAGMA user_version").value() : -1;
}

// The data folder does not exist yet, so the run has to create it as well as the library. The
// result is printed as JSON, hence the quotes around the version.
TEST(CoreModes, CallVersionCreatesLibraryAtCurrentSchema) {
  TempDir dir;
  const fs::path data = dir / "lib";
  auto r = run_core(data, {"--call", "version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "\"1.0.58\"\n");
  // The lock file outlives the process that made it. Its presence does not mean the library is in
  // use, as the second run below shows.
  EXPECT_TRUE(fs::exists(data / ".tovi-library.lock"));
  // The number is written out here, while a later test compares with kLibrarySchemaVersion; a new
  // schema version has to be entered here by hand.
  EXPECT_EQ(user_version(data / "library.db"), 6);
  // A second run finds the library as it left it.
  auto again = run_core(data, {"--call", "version", "[]"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "\"1.0.58\"\n");
}

TEST(CoreModes, CapabilitiesAndPermissionsNameThisPlatform) {
  TempDir dir;
  auto caps = run_core(dir.path(), {"--call", "capabilities"});
  ASSERT_EQ(caps.exit_code, 0) << caps.err;
  auto value = Json::parse(caps.out);
  // Platform and architecture are fixed values, so this test holds only for a build on x86_64
  // Linux.
  EXPECT_EQ(value["platform"], "linux");
  EXPECT_EQ(value["arch"], "x86_64");
  EXPECT_EQ(value["protocolVersion"], 2);
  // The whole object is compared, so an extra member fails the test just as a changed reason does.
  EXPECT_EQ(value["features"]["capture"], Json::parse(R"({"available":false,"reason":"当前安装缺少系统采集组件"})"));
  EXPECT_EQ(value["features"]["pdf"], Json::parse(R"({"available":false,"reason":"当前安装缺少画板 PDF 渲染组件"})"));
  EXPECT_TRUE(value["features"].contains("pdfTextSelection"));
  // Keys leave the core sorted.
  EXPECT_LT(caps.out.find("\"arch\""), caps.out.find("\"features\""));

  auto perms = run_core(dir.path(), {"--call", "systemPermissions"});
  // Compared as raw text and not parsed, which also pins the compact form, the key order and the
  // final line break.
  EXPECT_EQ(perms.out, "{\"platform\":\"linux\",\"supported\":false}\n");
}

TEST(CoreModes, MediaImportCapabilityFollowsTheResourcesFolder) {
  TempDir dir;
  const fs::path bin = dir / "resources/native/bin";
  fs::create_directories(bin);
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    // A script with no commands is enough, provided it can be run; the test never needs real media
    // tools.
    write_file(bin / tool, "#!/bin/sh\n");
    fs::permissions(bin / tool, fs::perms::owner_all);
  }
  // With PATH pointing nowhere, an ffmpeg installed on the machine cannot answer for the two stubs
  // in the resources folder.
  auto r = run_core(dir.path(), {"--call", "capabilities"}, "", {{"PATH", "/nonexistent"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["features"]["mediaImport"], Json::parse(R"({"available":true})"));
}

// Goes through three states in one folder: no helper, the helper without model pins, and the
// helper with pins. Only the last is available.
TEST(CoreModes, VisualAiCapabilityProbesTheEmbeddingHelper) {
  TempDir dir;
  auto without = run_core(dir.path(), {"--call", "capabilities"});
  ASSERT_EQ(without.exit_code, 0) << without.err;
  EXPECT_EQ(Json::parse(without.out)["features"]["visualAi"],
            Json::parse(R"({"available":false,"reason":"当前安装缺少视觉检索组件"})"));

  const fs::path bin = dir / "resources/native/bin";
  const fs::path built = fs::path(TOVI_BINARY_DIR) / "native/bin";
  fs::create_directories(bin);
  // These links lead to the real helper and its runtime library in the build tree. Creating a link
  // does not check its target, so a helper that was not built shows up only as a failed
  // expectation further down.
  for (const char* name : {"tovi-clip", "libonnxruntime.so.1"}) fs::create_symlink(built / name, bin / name);
  // The helper alone is not enough: without the model's pins nothing could
  // be installed for it.
  auto unpinned = run_core(dir.path(), {"--call", "capabilities"});
  ASSERT_EQ(unpinned.exit_code, 0) << unpinned.err;
  EXPECT_EQ(Json::parse(unpinned.out)["features"]["visualAi"]["available"], false);

  // The pin only needs the form of one: a size and 64 hex digits. The test puts no model file in
  // place, so availability means that the model could be installed, not that it is.
  const std::string pin = R"({"bytes":1,"sha256":")" + std::string(64, 'a') + R"("})";
  const std::string pins =
      R"({"models":{"chinese-clip":{"onnx/model_quantized.onnx":)" + pin + R"(,"vocab.txt":)" + pin + "}}}";
  auto with = run_core(dir.path(), {"--call", "capabilities"}, "", {{"TOVI_TEST_MODEL_PINS", pins}});
  ASSERT_EQ(with.exit_code, 0) << with.err;
  EXPECT_EQ(Json::parse(with.out)["features"]["visualAi"], Json::parse(R"({"available":true})"));
}

// One command line that must fail. Where opens_library is false, the fault is found before
// start-up, and the folder must be left without a library.
struct FailureCase {
  std::vector<std::string> args;
  std::string stderr_text;
  bool opens_library;  // whether the start-up steps ran (library.db exists)
};

TEST(CoreModes, FailuresPrintOneErrorLineAndExitOne) {
  // An unknown flag or method is reported only after start-up, so library.db exists by then.
  // Faults in the worker and diagnostics arguments here come before any library is opened.
  const FailureCase cases[] = {
      {{"--call"}, "Error: 缺少方法名\n", true},
      {{"--frob"}, "Error: 未知参数 --frob\n", true},
      {{"--worker"}, "Error: 缺少后台方法名\n", false},
      {{"--diagnostics"}, "Error: 缺少诊断操作\n", false},
      {{"--diagnostics", "noSuchOperation"}, "Error: 未知诊断操作\n", false},
      {{"--diagnostics", "diagnosticsDesktopBegin", "{}"}, "Error: 桌面诊断参数无效\n", false},
      {{"--call", "noSuchMethod"}, "Error: 当前原生版本未提供该操作：noSuchMethod\n", true},
      {{"--call", "speechWork"}, "Error: 此方法仅供后台进程使用\n", true},
  };
  for (const auto& c : cases) {
    // Each case needs a folder of its own: a library.db left by an earlier case would break the
    // ones that expect none.
    TempDir dir;
    auto r = run_core(dir.path(), c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    // The full text is compared, so these errors must be one line with no cause section below it.
    EXPECT_EQ(r.err, c.stderr_text) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(fs::exists(dir / "library.db"), c.opens_library) << c.args[0];
  }
}

TEST(CoreModes, JsonArgumentThatDoesNotParseIsTheRunsError) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // 9 characters of "not json " and 60 of x make 69. The message keeps the first 40, that is the 9
  // and 31 of the x, and then an ellipsis. All are ASCII, so the bytes substr counts are
  // characters too.
  const std::string long_text = "not json " + std::string(60, 'x');
  const Case cases[] = {
      {{"--call", "version", "[1,"}, "Error: 方法 version 的参数“[1,”不是有效的 JSON 文本"},
      {{"--call", "list", "not json"}, "Error: 方法 list 的参数“not json”不是有效的 JSON 文本"},
      // A long argument is named by its first 40 characters.
      {{"--call", "list", long_text}, "Error: 方法 list 的参数“" + long_text.substr(0, 40) + "…”不是有效的 JSON 文本"},
      {{"--worker", "speechWork", "{"}, "Error: 后台方法 speechWork 的参数“{”不是有效的 JSON 文本"},
      {{"--diagnostics", "diagnosticsRecordHost", "nope"},
       "Error: 诊断操作 diagnosticsRecordHost 的参数“nope”不是有效的 JSON 文本"},
  };
  // A worker run does not create a library, so one is made here before the worker case comes up.
  ASSERT_EQ(run_core(dir.path(), {"--call", "version"}).exit_code, 0);
  for (const Case& c : cases) {
    auto r = run_core(dir.path(), c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[1];
    EXPECT_EQ(r.out, "");
    // The sentence, then the parser's own words as its cause.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
    // Only the start of the parser's message is matched, which leaves its position and wording
    // free to vary.
    EXPECT_NE(r.err.find("\n\nCaused by:\n    [json.exception.parse_error"), std::string::npos) << r.err;
  }
}

TEST(CoreModes, DeeplyNestedArgumentsAreTheRunsError) {
  TempDir dir;
  // 30,000 levels: past the bound, and still within one command-line word
  // and the 64 KiB of diagnostics input.
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  struct Case {
    std::vector<std::string> args;
    std::string input;
  };
  // The "-" argument makes diagnostics read the text from standard input, so that path is tested
  // beside the command-line one. The second case wraps the text in one more array, the usual form
  // of an argument list.
  const Case cases[] = {
      {{"--call", "version", deep}, ""},
      {{"--call", "list", "[" + deep + "]"}, ""},
      {{"--diagnostics", "diagnosticsRecordHost", "-"}, deep},
      {{"--diagnostics", "diagnosticsRecordHost", deep}, ""},
  };
  for (const auto& c : cases) {
    auto r = run_core(dir.path(), c.args, c.input);
    EXPECT_EQ(r.exit_code, 1) << c.args[0] << " " << c.args[1];
    // The cause is the depth limit's own sentence and not a parser exception. Together with exit
    // code 1 it also rules out a process that died from exhausting its stack.
    EXPECT_NE(r.err.find("不是有效的 JSON 文本\n\nCaused by:\n    JSON 嵌套层数超过 256 层\n"), std::string::npos)
        << c.args[0] << " " << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(CoreModes, WorkerNeedsAnExistingLibraryAndAKnownKind) {
  TempDir dir;
  // "foo" is no known kind either, but the missing library is reported first. The same arguments
  // give the other error once a library exists.
  auto missing = run_core(dir.path(), {"--worker", "foo"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "Error: 资料库文件夹 " + dir.path().string() +
                             " 中还没有资料库：请先运行 tovi-core --cli list 或启动 ToviDesign 来创建它\n");
  EXPECT_FALSE(fs::exists(dir / "library.db")) << "a worker must never create the library";

  ASSERT_EQ(run_core(dir.path(), {"--call", "version"}).exit_code, 0);
  auto unknown = run_core(dir.path(), {"--worker", "foo"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "Error: 未知后台方法\n");
}

TEST(CoreModes, MissingDataFolderVariableFailsWithoutTouchingAnything) {
  TempDir dir;
  // The folder is still passed as the first argument, but the override takes its variable away, so
  // the error has to name that variable.
  auto r = run_core(dir.path(), {"--call", "version"}, "", {{"TOVI_DATA_DIR", kUnset}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("TOVI_DATA_DIR"), std::string::npos) << r.err;
}

TEST(CoreModes, DiagnosticsInputIsBoundedAt64KiB) {
  TempDir dir;
  // Exactly 65,536 bytes of JSON is read whole; one byte more is refused.
  std::string json = "[" + std::string(65536 - 2, ' ') + "]";
  ASSERT_EQ(json.size(), 65536u);
  auto fits = run_core(dir.path(), {"--diagnostics", "noSuchOperation", "-"}, json);
  // The unknown-operation error is the success sign here: the input passed the size check and the
  // run went on to look up the operation.
  EXPECT_EQ(fits.err, "Error: 未知诊断操作\n");
  // The added space leaves the JSON valid, so only its size can be the reason for the refusal.
  auto too_big = run_core(dir.path(), {"--diagnostics", "noSuchOperation", "-"}, json + " ");
  EXPECT_EQ(too_big.exit_code, 1);
  EXPECT_EQ(too_big.err, "Error: 诊断请求过大\n");
}

TEST(CoreModes, SecondLibraryRunOnTheSameFolderFailsAtTheLock) {
  TempDir dir;
  CoreSession service(dir.path());
  service.send_line(R"({"id":1,"method":"version"})");
  // Waiting for the reply proves that the service has finished start-up and holds the lock.
  // Without it the runs below could reach the lock first.
  ASSERT_EQ(service.read_line(), R"({"id":1,"result":"1.0.58"})");

  // The empty argument list starts a second service, so a one-off call, a seeding run and the
  // service mode are all held to the same lock.
  for (std::vector<std::string> args : {std::vector<std::string>{"--call", "version"},
                                        std::vector<std::string>{"--bench-seed", "+1"}, std::vector<std::string>{}}) {
    auto r = run_core(dir.path(), args);
    EXPECT_EQ(r.exit_code, 1);
    // rfind with position 0 tests for a prefix; the system's wording after the cause heading is
    // left open.
    EXPECT_EQ(r.err.rfind("Error: 此资料库已在另一个 ToviDesign 进程中打开\n\nCaused by:\n    ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Diagnostics runs never take the lock.
  auto diag = run_core(dir.path(), {"--diagnostics", "noSuchOperation"});
  EXPECT_EQ(diag.err, "Error: 未知诊断操作\n");

  auto end = service.finish();
  EXPECT_EQ(end.exit_code, 0) << end.err;
  // The same call that was refused above succeeds once the service has ended, so the lock went
  // with it.
  EXPECT_EQ(run_core(dir.path(), {"--call", "version"}).exit_code, 0);
}

TEST(CoreModes, LockIsReleasedWhenTheHolderDies) {
  TempDir dir;
  {
    CoreSession service(dir.path());
    service.send_line(R"({"id":1,"method":"version"})");
    // The reply shows that the lock was really held before the process is killed; otherwise the
    // last run would prove nothing.
    ASSERT_FALSE(service.read_line().empty());
  }  // killed with SIGKILL
  EXPECT_EQ(run_core(dir.path(), {"--call", "version"}).exit_code, 0);
}

// An empty arg stands for the flag given with no count after it, not for an empty word on the
// command line.
struct SeedCase {
  std::string arg;
  uint64_t count;
};

TEST(CoreModes, BenchSeedReadsItsCount) {
  // A leading plus is accepted. Text, a negative number, a missing count and a number too large
  // for uint64_t all fall back to 10000 instead of failing the run.
  const SeedCase cases[] = {{"+3", 3}, {"abc", 10000}, {"-5", 10000}, {"", 10000}, {"99999999999999999999999", 10000}};
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<std::string> args{"--bench-seed"};
    if (!c.arg.empty()) args.push_back(c.arg);
    auto r = run_core(dir.path(), args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"seeded\":" + std::to_string(c.count) + "}\n") << c.arg;
    auto conn = open_database((dir / "library.db").string(), SQLITE_OPEN_READONLY, 1000);
    EXPECT_EQ(query_count(*conn, "SELECT count(*) FROM assets").value(), static_cast<int64_t>(c.count)) << c.arg;
  }
}

TEST(CoreModes, BenchSeedRowsAndRepeatRun) {
  TempDir dir;
  ASSERT_EQ(run_core(dir.path(), {"--bench-seed", "5"}).exit_code, 0);
  // Seeding 6 after 5 must leave 6 rows and not 11: the count is the total wanted, not a number to
  // add.
  auto again = run_core(dir.path(), {"--bench-seed", "6"});
  EXPECT_EQ(again.out, "{\"seeded\":6}\n");
  auto conn = open_database((dir / "library.db").string(), SQLITE_OPEN_READONLY, 1000);
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(query_count(*conn, "SELECT count(*) FROM assets").value(), 6);
  auto rows = prepare(*conn,
                      "SELECT name,dir,path,prompt,model,prompt_src,mtime,btime,added_at,kind,ext "
                      "FROM assets ORDER BY id");
  ASSERT_TRUE(rows.ok());
  const std::string folder = (dir / "bench-media").string();
  const char* models[] = {"Midjourney", "Stable Diffusion", "ComfyUI", "Flux"};
  int64_t first_mtime = 0;
  // Checks the first five rows in id order; the sixth is covered by the count above.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(rows->step().value());
    char name[32];
    std::snprintf(name, sizeof name, "bench_%05d.png", i);
    EXPECT_EQ(rows->text(0), name);
    EXPECT_EQ(rows->text(1), folder);
    EXPECT_EQ(rows->text(2), folder + "/" + name);
    // The four names repeat in turn, so row 4 has index 4 % 4 = 0 and is "Midjourney" again.
    EXPECT_EQ(rows->text(4), models[i % 4]);
    EXPECT_EQ(rows->text(5), "压测");
    if (i == 0) first_mtime = rows->int64(6);
    // Times are checked relative to row 0, since their base is not fixed: each row is one unit
    // older than the row before, so row 3 holds first_mtime - 3. The other two times equal mtime.
    EXPECT_EQ(rows->int64(6), first_mtime - i);
    EXPECT_EQ(rows->int64(7), rows->int64(6));
    EXPECT_EQ(rows->int64(8), rows->int64(6));
    EXPECT_EQ(rows->text(9), "image");
    EXPECT_EQ(rows->text(10), "png");
  }
  EXPECT_FALSE(fs::exists(dir / "bench-media")) << "seeding writes no files";
}

TEST(CoreModes, HelpOfTheCommandLineLeavesTheFolderAlone) {
  TempDir dir;
  run_core(dir.path(), {"--cli", "help"});
  // The lock file is checked as well as the database, because it would betray a start-up that had
  // begun but made no library.
  EXPECT_FALSE(fs::exists(dir / ".tovi-library.lock"));
  EXPECT_FALSE(fs::exists(dir / "library.db"));
}

// The first command a user types on a new folder makes the library, at the
// schema the start-up of the library modes would have made.
TEST(CoreModes, CommandLineAndMcpCreateTheLibraryOnANewFolder) {
  TempDir dir;
  ASSERT_TRUE(make_png(dir / "media/first.png"));
  const std::string folder = (dir / "media").string();
  // Three messages, one per line. The middle one is a notification without an id and gets no
  // answer, which is why two replies are expected below.
  const std::string mcp_input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
      R"("clientInfo":{"name":"probe","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search_assets","arguments":{}}})"
      "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  };
  const Case cases[] = {
      {"cli add", {"--cli", "add", folder}, ""},
      {"cli list", {"--cli", "list"}, ""},
      {"cli mcp", {"--cli", "mcp"}, mcp_input},
      {"mcp", {"--mcp"}, mcp_input},
  };
  for (const auto& c : cases) {
    TempDir fresh;
    // Neither "new" nor "library" exists, so each command has to create the parent folder too.
    const fs::path data = fresh / "new/library";
    const ProcessResult run = run_core(data, c.args, c.input);
    ASSERT_EQ(run.exit_code, 0) << c.name << ": " << run.err;
    EXPECT_EQ(user_version(data / "library.db"), kLibrarySchemaVersion) << c.name;
    // The lock was only held for the start-up.
    EXPECT_EQ(run_core(data, {"--call", "version"}).exit_code, 0) << c.name;

    // Cases without input are the plain commands, which print a single JSON value. Both have a
    // second argument, so reading c.args[1] is in range.
    if (c.input.empty()) {
      auto answer = parse_json(run.out);
      ASSERT_TRUE(answer) << c.name << ": " << run.out;
      if (c.args[1] == "list") {
        EXPECT_EQ((*answer)["total"], 0) << run.out;
        continue;
      }
      ASSERT_TRUE(answer->is_array()) << run.out;
      EXPECT_EQ(answer->size(), 1u) << run.out;
      // A separate process does the listing, which shows that the added picture was stored and not
      // just reported.
      const ProcessResult listed = run_core(data, {"--cli", "list"});
      auto list = parse_json(listed.out);
      ASSERT_TRUE(list) << listed.err;
      EXPECT_EQ((*list)["total"], 1) << listed.out;
      EXPECT_EQ((*list)["items"][0]["n"], "first.png") << listed.out;
      continue;
    }
    std::vector<Json> replies;
    size_t at = 0;
    while (at < run.out.size()) {
      const size_t lf = run.out.find('\n', at);
      // If the last line has no line break, lf is npos and the count becomes huge; substr cuts it
      // to the end of the text, and the step below then ends the loop.
      auto reply = parse_json(run.out.substr(at, lf - at));
      ASSERT_TRUE(reply) << run.out;
      replies.push_back(*reply);
      at = lf == std::string::npos ? run.out.size() : lf + 1;
    }
    ASSERT_EQ(replies.size(), 2u) << c.name << ": " << run.out;
    EXPECT_EQ(replies[0]["result"]["serverInfo"]["name"], "ToviDesign") << c.name;
    const Json& tool = replies[1]["result"];
    // The isError member may be left out of a reply, and then counts as false.
    EXPECT_FALSE(tool.value("isError", false)) << c.name << ": " << run.out;
    // The tool's answer is JSON carried as a string inside the reply, so it has to be parsed a
    // second time.
    auto listed = parse_json(tool["content"][0]["text"].get<std::string>());
    ASSERT_TRUE(listed) << run.out;
    EXPECT_EQ((*listed)["total"], 0) << run.out;
  }
}

// Beside a running service the doors run no start-up of their own: the
// service holds the lock and has made the library already.
TEST(CoreModes, CommandLineBesideARunningServiceUsesItsLibrary) {
  TempDir dir;
  CoreSession service(dir.path());
  service.send_line(R"({"id":1,"method":"version"})");
  // The reply is awaited so that the service already holds the lock when the command line starts.
  ASSERT_EQ(service.read_line(), R"({"id":1,"result":"1.0.58"})");
  // Listing works beside the service, whereas --call on the same folder is refused at the lock.
  const ProcessResult listed = run_core(dir.path(), {"--cli", "list"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  auto list = parse_json(listed.out);
  ASSERT_TRUE(list) << listed.out;
  EXPECT_EQ((*list)["total"], 0) << listed.out;
  auto end = service.finish();
  EXPECT_EQ(end.exit_code, 0) << end.err;
}

// A failure of the file system names the path it failed on, with the
// system's own words only as its cause.
TEST(CoreModes, FileSystemFailuresNameThePath) {
  TempDir dir;
  const fs::path data = dir / "lib";
  ASSERT_EQ(run_core(data, {"--call", "version"}).exit_code, 0);
  const std::string missing = (dir / "missing").string();
  write_file(dir / "plain", "not a folder");
  const fs::path db_is_folder = dir / "db-is-folder";
  // A folder stands where the database file belongs, so the library folder itself is fine and only
  // opening the database fails.
  fs::create_directories(db_is_folder / "library.db");
  const fs::path read_only = dir / "read-only";
  fs::create_directories(read_only);
  // Read and execute without write: the folder can be entered, but the lock file cannot be created
  // in it.
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);

  struct Case {
    const char* what;
    fs::path data;
    std::vector<std::string> args;
    std::string message;
    std::string cause;
  };
  // A vector and not an array, because one more case is added below when the user is not root.
  std::vector<Case> cases = {
      {"addPaths of a missing path",
       data,
       {"--call", "addPaths", to_compact(Json::array({Json::array({missing}), Json::object()}))},
       "无法读取路径：" + missing,
       std::strerror(ENOENT)},
      {"add of a missing path", data, {"--cli", "add", missing}, "无法读取路径：" + missing, std::strerror(ENOENT)},
      {"library folder below a file",
       dir / "plain" / "lib",
       {"--call", "version"},
       "无法创建文件夹：" + (dir / "plain" / "lib").string(),
       std::strerror(ENOTDIR)},
      {"library file that is a folder",
       db_is_folder,
       {"--call", "version"},
       "无法打开资料库：" + (db_is_folder / "library.db").string(),
       "unable to open database file"},
      {"library file that is a folder, command line",
       db_is_folder,
       {"--cli", "list"},
       "无法打开资料库：" + (db_is_folder / "library.db").string(),
       "unable to open database file"},
  };
  // The super-user writes through any mode bits.
  if (::geteuid() != 0)
    cases.push_back({"library folder without write permission",
                     read_only,
                     {"--call", "version"},
                     "无法打开文件：" + (read_only / ".tovi-library.lock").string(),
                     std::strerror(EACCES)});

  for (const Case& c : cases) {
    const ProcessResult run = run_core(c.data, c.args);
    EXPECT_EQ(run.exit_code, 1) << c.what;
    EXPECT_EQ(run.out, "") << c.what;
    // The message with its path must open the error output; the cause on the next check may stand
    // anywhere in it.
    EXPECT_EQ(run.err.rfind("Error: " + c.message + "\n", 0), 0u) << c.what << ": " << run.err;
    EXPECT_NE(run.err.find(c.cause), std::string::npos) << c.what << ": " << run.err;
  }
  // Entries cannot be deleted from a folder without write permission, so the owner's rights come
  // back before dir goes out of scope. The loop uses only EXPECT checks, so a failed case still
  // reaches this line.
  fs::permissions(read_only, fs::perms::owner_all);
}

}  // namespace
}  // namespace tovi::test
