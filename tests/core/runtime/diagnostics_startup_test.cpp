// What the library runs of tovi-core leave in the diagnostics store: failed
// start-up steps, failed methods, and the run flag of the service, read
// back through one-shot `--diagnostics` runs that work whatever state the
// library is in.
#include <signal.h>

#include <gtest/gtest.h>

#include "tests/core/runtime/diagnostics_fixtures.h"

namespace tovi::test {
namespace {

namespace fs = std::filesystem;

// The codes and counts of the preview's events, newest first.
std::vector<std::pair<std::string, int64_t>> reported(const fs::path& data, EnvChanges env = {}) {
  const Json preview = diag_ok(data, "diagnosticsPreview", "[]", std::nullopt, env);
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& e : preview["report"]["events"]) out.emplace_back(e["code"], e["occurrences"]);
  return out;
}

using Reported = std::vector<std::pair<std::string, int64_t>>;

TEST(DiagnosticsStartup, UnwritableDataFolderRecordsOpenFailed) {
  TempDir dir;
  write_file(dir / "file", "not a folder");
  const fs::path data = dir / "file/data";  // cannot be created, even by root
  const EnvChanges env{{"TOVI_DIAGNOSTICS_DIR", (dir / "diag").string()}};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--call", "version"}}) {
    auto r = run_core(data, args, "", env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
  }
  // Both failures within a minute: one row, counted twice.
  EXPECT_EQ(reported(data, env), (Reported{{"open_failed", 2}}));
  // The service never got the lock, so its run flag was never raised.
  EXPECT_EQ(diag_ok(data, "diagnosticsPendingCrashPrompt", "[]", std::nullopt, env)["id"], Json());
}

TEST(DiagnosticsStartup, DamagedLibraryRecordsStartupCheckFailed) {
  TempDir dir;
  const fs::path data = dir / "lib";
  std::string garbage;
  for (int i = 0; i < 8192; ++i) garbage += static_cast<char>((i * 7919) % 251);
  write_file(data / "library.db", garbage);
  auto r = run_core(data, {"--call", "version"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(reported(data), (Reported{{"startup_check_failed", 1}}));

  // A service start fails the same way, and still lowers its run flag.
  auto service = run_core(data, {});
  EXPECT_EQ(service.exit_code, 1);
  EXPECT_EQ(reported(data), (Reported{{"startup_check_failed", 2}}));
  EXPECT_EQ(diag_int(data, "SELECT active FROM run_state"), 0);

  // Every diagnostics operation works beside the damaged library.
  const std::string token = diag_ok(data, "diagnosticsDesktopBegin")["token"];
  EXPECT_EQ(diag_ok(data, "diagnosticsDesktopFinish", Json::array({token}).dump())["finished"], true);
  const std::string draft = diag_ok(data, "diagnosticsPreview")["draftId"];
  diag_ok(data, "diagnosticsExport", Json::array({draft, (dir / "report.zip").string()}).dump());
  EXPECT_TRUE(fs::exists(dir / "report.zip"));
  EXPECT_EQ(read_file(data / "library.db"), garbage);
}

TEST(DiagnosticsStartup, DiagnosticsRunBesideAServiceThatHoldsTheLibrary) {
  TempDir dir;
  const fs::path data = dir.path();
  CoreSession service(data);
  service.send_line(R"({"id":1,"method":"version"})");
  ASSERT_EQ(service.read_line(), R"({"id":1,"result":"1.0.58"})");
  EXPECT_EQ(diag_int(data, "SELECT active FROM run_state"), 1);

  // A second library run fails at the lock and records it, leaving the
  // first service's run flag alone.
  EXPECT_EQ(run_core(data, {"--call", "version"}).exit_code, 1);
  EXPECT_EQ(reported(data), (Reported{{"open_failed", 1}}));
  EXPECT_EQ(diag_int(data, "SELECT active FROM run_state"), 1);

  // The service answers the diagnostics methods itself, on the same store.
  service.send_line(R"({"id":2,"method":"diagnosticsRecordUi","args":["unhandled_rejection"]})");
  EXPECT_EQ(service.read_line(), R"({"id":2,"result":null})");
  service.send_line(R"({"id":3,"method":"diagnosticsRecordUi","args":["nope"]})");
  EXPECT_EQ(service.read_line(), R"({"error":"未知界面诊断类别","id":3})");
  service.send_line(R"({"id":4,"method":"diagnosticsPendingCrashPrompt"})");
  EXPECT_EQ(service.read_line(), R"({"id":4,"result":{"id":null}})");
  EXPECT_EQ(reported(data), (Reported{{"unhandled_rejection", 1}, {"open_failed", 1}}));

  auto end = service.finish();
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_EQ(diag_int(data, "SELECT active FROM run_state"), 0);
}

TEST(DiagnosticsStartup, FailedMethodsRecordTheirCode) {
  TempDir dir;
  const fs::path data = dir.path();
  CoreSession service(data);
  struct Case {
    const char* method;
    Json args;
    const char* code;
  };
  // Each call fails: arguments missing or naming no asset.
  const Case cases[] = {
      {"nativeQueuePaths", Json::array(), "import_failed"},
      {"trash", Json::array({Json::array({987654})}), "asset_write_failed"},
      {"toolboxRun", Json::array(), "toolbox_failed"},   // no tool named
      {"noSuchMethodAnywhere", Json::array(), nullptr},  // fails, but records nothing
  };
  Reported expected;
  int id = 0;
  for (const auto& c : cases) {
    service.send_line(Json{{"id", ++id}, {"method", c.method}, {"args", c.args}}.dump());
    const Json reply = Json::parse(service.read_line());
    ASSERT_TRUE(reply.contains("error")) << c.method << ": " << reply;
    if (c.code) expected.insert(expected.begin(), {c.code, 1});
    EXPECT_EQ(reported(data), expected) << c.method;
  }
  EXPECT_EQ(service.finish().exit_code, 0);
}

TEST(DiagnosticsStartup, ServiceThatDidNotEndIsReportedAtTheNextStart) {
  TempDir dir;
  const fs::path data = dir.path();
  auto start = [&](CoreSession& service) {
    service.send_line(R"({"id":1,"method":"version"})");
    ASSERT_EQ(service.read_line(), R"({"id":1,"result":"1.0.58"})");
  };
  {
    CoreSession first(data);
    start(first);
    ::kill(first.pid(), SIGKILL);
    first.finish();
  }
  EXPECT_TRUE(reported(data).empty());
  EXPECT_EQ(diag_int(data, "SELECT active FROM run_state"), 1);
  {
    CoreSession second(data);
    start(second);
    EXPECT_EQ(reported(data), (Reported{{"previous_run_interrupted", 1}}));
    EXPECT_TRUE(diag_ok(data, "diagnosticsPendingCrashPrompt")["id"].is_string());
    EXPECT_EQ(diag_int(data, "SELECT active FROM run_state"), 1);  // this run is active now
    EXPECT_EQ(second.finish().exit_code, 0);
  }
  // After a clean end the next start records nothing.
  CoreSession third(data);
  start(third);
  EXPECT_EQ(reported(data), (Reported{{"previous_run_interrupted", 1}}));
  EXPECT_EQ(third.finish().exit_code, 0);
  EXPECT_EQ(diag_int(data, "SELECT active FROM run_state"), 0);
}

}  // namespace
}  // namespace tovi::test
