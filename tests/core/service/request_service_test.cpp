// The request line service: the real tovi-core over its standard streams,
// and the queues in process with a handler the test controls.
#include "core/service/request_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/runtime/json_rows.h"
#include "core/service/router.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

TEST(RequestLines, RepliesCarryTheIdAndSortedKeys) {
  TempDir dir;
  CoreSession core(dir.path());
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"id":1,"method":"version","args":[]})", R"({"id":1,"result":"1.0.58"})"},
      {R"({"method":"version"})", R"({"id":null,"result":"1.0.58"})"},
      {R"({"id":"abc","method":"noSuch"})", R"({"error":"当前原生版本未提供该操作：noSuch","id":"abc"})"},
      {R"({"id":{"k":[1]},"method":7})", R"({"error":"当前原生版本未提供该操作：","id":{"k":[1]}})"},
      {R"({"id":2,"method":"speechWork"})", R"({"error":"此方法仅供后台进程使用","id":2})"},
      {R"({"id":3,"method":"systemPermissions","args":"not a list"})",
       R"({"id":3,"result":{"platform":"linux","supported":false}})"},
      {"{\"id\":4,\"method\":\"version\"}\r", R"({"id":4,"result":"1.0.58"})"},
  };
  for (const auto& c : cases) {
    core.send_line(c.request);
    EXPECT_EQ(core.read_line(), c.reply) << c.request;
  }
  auto end = core.finish();
  EXPECT_EQ(end.exit_code, 0) << end.err;
}

TEST(RequestLines, BadLinesAreAnsweredAndReadingGoesOn) {
  TempDir dir;
  CoreSession core(dir.path());
  const std::string invalid = R"({"error":"无效的 JSON 请求","id":null})";
  const std::string bad_lines[] = {
      "", "{", "not json", "\xFF\xFE{}", "{\"id\":1,\"method\":\"v\xC0\xAF\"}", "[1,2] trailing"};
  for (const auto& line : bad_lines) {
    core.send_line(line);
    EXPECT_EQ(core.read_line(), invalid) << line;
    core.send_line(R"({"id":9,"method":"version"})");
    EXPECT_EQ(core.read_line(), R"({"id":9,"result":"1.0.58"})") << "after " << line;
  }
  EXPECT_EQ(core.finish().exit_code, 0);
}

TEST(RequestLines, OverlongLineIsRefusedAndTheNextOneServed) {
  TempDir dir;
  CoreSession core(dir.path());
  // 64 MiB of content plus one byte: too long, whatever it holds.
  std::string huge = "{\"id\":1,\"method\":\"version\",\"pad\":\"";
  huge.resize((size_t{64} << 20) + 1, 'x');
  std::thread writer([&] {
    core.send_line(huge);
    core.send_line(R"({"id":2,"method":"version"})");
  });
  EXPECT_EQ(core.read_line(60000), R"({"error":"无效的 JSON 请求","id":null})");
  EXPECT_EQ(core.read_line(), R"({"id":2,"result":"1.0.58"})");
  writer.join();
  EXPECT_EQ(core.finish().exit_code, 0);
}

// The peak resident memory of a process, in KiB, from /proc.
size_t peak_resident_kib(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

std::string nested(size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string text;
  text.reserve(depth * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(RequestLines, DeeplyNestedLinesAreRefusedAndTheServiceStaysUp) {
  TempDir dir;
  CoreSession core(dir.path());
  const std::string invalid = R"({"error":"无效的 JSON 请求","id":null})";
  constexpr size_t kDeep = 100000;
  struct Case {
    std::string label;
    std::string line;
    std::string reply;
  };
  const std::string at_bound = nested(kMaxJsonDepth - 1, "[", "", "]");
  const Case cases[] = {
      {"deep id", R"({"id":)" + nested(kDeep, "[", "", "]") + R"(,"method":"version"})", invalid},
      {"deep object argument",
       R"({"id":1,"method":"update","args":[[1],)" + nested(kDeep, R"({"note":)", "1", "}") + "]}", invalid},
      {"deep array argument", R"({"id":2,"method":"list","args":[)" + nested(kDeep, "[", "", "]") + "]}", invalid},
      {"60 MiB of [", std::string(size_t{60} << 20, '['), invalid},
      {"an id just within the bound is echoed", R"({"id":)" + at_bound + R"(,"method":"version"})",
       R"({"id":)" + at_bound + R"(,"result":"1.0.58"})"},
      {"brackets inside strings do not count", R"({"id":")" + std::string(kDeep, '[') + R"(","method":"version"})",
       R"({"id":")" + std::string(kDeep, '[') + R"(","result":"1.0.58"})"},
  };
  for (const auto& c : cases) {
    std::thread writer([&] { core.send_line(c.line); });
    EXPECT_EQ(core.read_line(60000), c.reply) << c.label;
    writer.join();
    core.send_line(R"({"id":9,"method":"version"})");
    EXPECT_EQ(core.read_line(), R"({"id":9,"result":"1.0.58"})") << "after " << c.label;
  }
  // Refused before anything is built: the 60 MiB line is held once as text,
  // never as a document of millions of nested values.
  const size_t peak_kib = peak_resident_kib(core.pid());
  EXPECT_GT(peak_kib, 0u);
  EXPECT_LT(peak_kib, 192u * 1024) << "peak resident memory " << peak_kib << " KiB";
  auto end = core.finish();
  EXPECT_EQ(end.exit_code, 0) << end.err;
}

TEST(RequestLines, FlatDocumentsTooCostlyToBuildAreRefusedUnderTheirIdAndTheServiceStaysUp) {
  TempDir dir;
  CoreSession core(dir.path());
  // `head`, then `item` repeated to `bytes`, its last separator dropped, then `close`.
  const auto flat = [](const std::string& head, const std::string& item, const std::string& close, size_t bytes) {
    std::string line = head;
    while (line.size() < bytes) line += item;
    line.pop_back();
    return line + close;
  };
  constexpr size_t kLarge = size_t{20} << 20;
  constexpr size_t kSmall = size_t{1} << 20;
  const std::string version = R"("result":"1.0.58"})";
  struct Case {
    std::string label;
    std::string line;
    std::string reply;
  };
  const Case cases[] = {
      {"20 MiB of empty objects, the id first", flat(R"({"id":1,"method":"version","args":[)", "{},", "]}", kLarge),
       R"({"error":"无效的 JSON 请求","id":1})"},
      {"the id after the values", flat(R"({"method":"version","args":[)", "{},", R"(],"id":"tail"})", kLarge),
       R"({"error":"无效的 JSON 请求","id":"tail"})"},
      {"no id", flat(R"({"method":"version","args":[)", "{},", "]}", kLarge),
       R"({"error":"无效的 JSON 请求","id":null})"},
      {"an id that is an object is not read", flat(R"({"id":{"n":1},"method":"version","args":[)", "{},", "]}", kLarge),
       R"({"error":"无效的 JSON 请求","id":null})"},
      {"an id inside the values is not the request's",
       flat(R"({"method":"version","args":[)", R"({"id":5},)", "]}", kLarge),
       R"({"error":"无效的 JSON 请求","id":null})"},
      {"20 MiB of numbers that is not JSON at its end",
       flat(R"({"id":1,"method":"version","args":[)", "1,", ",]}", kLarge),
       R"({"error":"无效的 JSON 请求","id":null})"},
      // Within eight times its size: read at once.
      {"20 MiB of seven-digit numbers", flat(R"({"id":2,"method":"version","args":[)", "1234567,", "]}", kLarge),
       R"({"id":2,)" + version},
      // Beyond it but within the door's floor: read too.
      {"1 MiB of empty objects", flat(R"({"id":3,"method":"version","args":[)", "{},", "]}", kSmall),
       R"({"id":3,)" + version},
  };
  for (const auto& c : cases) {
    std::thread writer([&] { core.send_line(c.line); });
    EXPECT_EQ(core.read_line(60000), c.reply) << c.label;
    writer.join();
    core.send_line(R"({"id":9,"method":"version"})");
    EXPECT_EQ(core.read_line(), R"({"id":9,"result":"1.0.58"})") << "after " << c.label;
  }
  // Built, the refused lines would take over a gigabyte; refused, only their text.
  const size_t peak_kib = peak_resident_kib(core.pid());
  EXPECT_GT(peak_kib, 0u);
  EXPECT_LT(peak_kib, 256u * 1024) << "peak resident memory " << peak_kib << " KiB";
  EXPECT_EQ(core.finish().exit_code, 0);
}

TEST(RequestLines, AnEscapedLoneSurrogateStillGetsItsRequestAnswered) {
  TempDir dir;
  CoreSession core(dir.path());
  core.send_line(R"({"id":5,"method":"version","args":["\ud800"]})");
  EXPECT_EQ(core.read_line(), R"({"id":5,"result":"1.0.58"})");
  EXPECT_EQ(core.finish().exit_code, 0);
}

// The replies the reading thread makes itself (a method that needs no
// connection, a bad line) leave once every whole line read is sorted,
// before the rest of a line still being sent arrives; in the order read.
TEST(RequestLines, RepliesOfTheReadingThreadLeaveBeforeAHalfSentLineEnds) {
  TempDir dir;
  CoreSession core(dir.path());
  const std::string invalid = R"({"error":"无效的 JSON 请求","id":null})";
  const struct {
    std::string whole;
    std::vector<std::string> replies;
  } kCases[] = {
      {"{\"id\":1,\"method\":\"version\"}\n", {R"({"id":1,"result":"1.0.58"})"}},
      {"{\n", {invalid}},
      {"{\"id\":2,\"method\":\"version\"}\n{\n{\"id\":\"3\",\"method\":\"version\"}\n",
       {R"({"id":2,"result":"1.0.58"})", invalid, R"({"id":"3","result":"1.0.58"})"}},
  };
  int half = 100;
  for (const auto& c : kCases) {
    core.send(c.whole + "{\"id\":" + std::to_string(half) + ",\"meth");
    for (const std::string& reply : c.replies) EXPECT_EQ(core.read_line(), reply) << c.whole;
    core.send("od\":\"version\"}\n");
    EXPECT_EQ(core.read_line(), R"({"id":)" + std::to_string(half) + R"(,"result":"1.0.58"})");
    ++half;
  }
  EXPECT_EQ(core.finish().exit_code, 0);
}

TEST(RequestLines, LastLineWithoutNewlineIsStillServed) {
  TempDir dir;
  auto r = run_core(dir.path(), {}, "{\"id\":1,\"method\":\"version\"}\n{\"id\":2,\"method\":\"version\"}");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Read requests are answered by parallel workers, in any order.
  const std::string one = "{\"id\":1,\"result\":\"1.0.58\"}\n", two = "{\"id\":2,\"result\":\"1.0.58\"}\n";
  EXPECT_TRUE(r.out == one + two || r.out == two + one) << r.out;
}

TEST(RequestLines, ReadOnlyFlagsAndFailureCodesSitOnTheRows) {
  auto rows = core_method_rows();
  ASSERT_TRUE(rows.ok()) << rows.error().joined();
  std::set<std::string> read_only;
  std::map<std::string, DiagnosticCode> codes;
  for (const MethodRow& row : *rows) {
    if (row.read_only) read_only.emplace(row.name);
    if (row.failure_code) codes.emplace(row.name, *row.failure_code);
  }
  EXPECT_EQ(read_only,
            (std::set<std::string>{
                "aiStatus",           "allModels",       "allTags",        "canUndoRemoval", "canUndoTrash",
                "capabilities",       "getRating",       "inspectPaths",   "list",           "modelList",
                "nativeImportResult", "nativeJobStatus", "nativeProgress", "paths",          "previewPaths",
                "promptMcpStatus",    "promptsAll",      "resolveMedia",   "setting",        "smartFolderList",
                "speechQuery",        "speechStatus",    "stats",          "storageRoots",   "summary",
                "systemInfo",         "version",         "versionList",    "webServices",    "workspaceNotes",
                "zurarAssets",        "zurarGet",        "zurarList"}));
  EXPECT_EQ(codes,
            (std::map<std::string, DiagnosticCode>{{"addTag", DiagnosticCode::kAssetWriteFailed},
                                                   {"captureRecordingDiscard", DiagnosticCode::kRecordingFailed},
                                                   {"captureRecordingFinalize", DiagnosticCode::kRecordingFailed},
                                                   {"captureRecordingReserve", DiagnosticCode::kRecordingFailed},
                                                   {"nativeMigrate", DiagnosticCode::kMigrationFailed},
                                                   {"nativeQueuePaths", DiagnosticCode::kImportFailed},
                                                   {"removeTag", DiagnosticCode::kAssetWriteFailed},
                                                   {"rescan", DiagnosticCode::kImportFailed},
                                                   {"speechIndex", DiagnosticCode::kSpeechFailed},
                                                   {"speechInstall", DiagnosticCode::kSpeechFailed},
                                                   {"storageBackup", DiagnosticCode::kMigrationFailed},
                                                   {"storageReconnect", DiagnosticCode::kMigrationFailed},
                                                   {"storageRestore", DiagnosticCode::kMigrationFailed},
                                                   {"toolboxFlowRun", DiagnosticCode::kToolboxFailed},
                                                   {"toolboxPluginRun", DiagnosticCode::kToolboxFailed},
                                                   {"toolboxRun", DiagnosticCode::kToolboxFailed},
                                                   {"trash", DiagnosticCode::kAssetWriteFailed},
                                                   {"undoTrash", DiagnosticCode::kAssetWriteFailed},
                                                   {"update", DiagnosticCode::kAssetWriteFailed}}));
  for (const char* name : {"", "List", "capabilities ", "stats "}) EXPECT_EQ(find_method(name), nullptr) << name;
}

TEST(RequestLines, ReadNamesWithoutARowAnswerTheUnknownError) {
  TempDir dir;
  CoreSession core(dir.path());
  const std::vector<std::string> names = {};
  for (const std::string& name : names) {
    core.send_line(to_compact(Json{{"id", name}, {"method", name}}));
    EXPECT_EQ(core.read_line(),
              to_compact(Json{{"error", std::string("当前原生版本未提供该操作：") + name}, {"id", name}}));
  }
  EXPECT_EQ(core.finish().exit_code, 0);
}

// A large burst sent without waiting for replies, to the read queue, the
// write queue, a method answered by the reading thread and one answering
// text, with bad lines among them, in pieces cut across lines: replies of
// many threads reach the pipe together, and each request is still
// answered once, by a whole line under its own id.
TEST(RequestLines, ALargeBurstIsAnsweredOnceEachUnderItsId) {
  TempDir dir;
  CoreSession core(dir.path());
  constexpr int kRequests = 40000;
  const auto request = [](int i) -> std::string {
    switch (i % 8) {
      case 3:
        return Json{{"id", "s" + std::to_string(i)}, {"method", "version"}}.dump();
      case 5:
        return Json{{"id", i}, {"method", "systemPermissions"}}.dump();
      case 6:
        return Json{{"id", i}, {"method", "list"}, {"args", Json::array({Json::object()})}}.dump();
      case 7:
        return i % 16 == 7 ? std::string("{") : Json{{"id", i}, {"method", "version"}}.dump();
      default:
        return Json{{"id", i}, {"method", "version"}}.dump();
    }
  };
  std::thread sender([&] {
    std::string all;
    for (int i = 0; i < kRequests; ++i) all += request(i) + "\n";
    constexpr size_t kPiece = 4093;
    for (size_t at = 0; at < all.size(); at += kPiece) core.send(all.substr(at, kPiece));
  });
  std::map<std::string, int> seen;
  int invalid = 0;
  for (int i = 0; i < kRequests; ++i) {
    const std::string line = core.read_line();
    ASSERT_FALSE(line.empty()) << "after " << i << " replies";
    const Json reply = Json::parse(line, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << line;
    if (reply["id"].is_null()) {
      EXPECT_EQ(reply, Json({{"error", "无效的 JSON 请求"}, {"id", nullptr}}));
      ++invalid;
      continue;
    }
    // A burst may outrun the workers: a request the full queue refused is
    // answered at once, under its id, and counts as its one reply.
    EXPECT_TRUE(reply.contains("result") || reply.value("error", "") == "后台请求过多，请稍后重试") << line;
    const std::string id = reply["id"].is_string() ? reply["id"].get<std::string>() : reply["id"].dump();
    ++seen[id];
  }
  sender.join();
  int expected_invalid = 0;
  for (int i = 0; i < kRequests; ++i) {
    const std::string text = request(i);
    if (text == "{") {
      ++expected_invalid;
      continue;
    }
    const Json id = Json::parse(text)["id"];
    const std::string key = id.is_string() ? id.get<std::string>() : id.dump();
    EXPECT_EQ(seen[key], 1) << text;
  }
  EXPECT_EQ(invalid, expected_invalid);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kRequests - expected_invalid));
  auto end = core.finish();
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_EQ(end.out, "");
}

// Large text replies, written from their own pieces, among many short ones
// in flight: each large one comes back whole with every row, and each short
// one once, neither cut into the other.
TEST(RequestLines, LargeTextRepliesAmongManyShortOnesComeBackWhole) {
  TempDir dir;
  constexpr int kAssets = 2000;
  auto seeded = run_core(dir.path(), {"--bench-seed", std::to_string(kAssets)});
  ASSERT_EQ(seeded.exit_code, 0) << seeded.err;
  CoreSession core(dir.path());
  const std::string page = R"({"method":"list","args":[{"limit":4000,"offset":0,"view":{"type":"all"}}],"id":)";
  constexpr int kRequests = 6000;
  constexpr int kEvery = 500;  // one page among this many
  std::thread sender([&] {
    std::string batch;
    for (int i = 0; i < kRequests; ++i) {
      batch +=
          i % kEvery == 0 ? page + std::to_string(i) + "}\n" : Json{{"id", i}, {"method", "version"}}.dump() + "\n";
      if (batch.size() >= 4096) core.send(std::exchange(batch, std::string()));
    }
    core.send(batch);
  });
  std::map<int, int> seen;
  size_t largest = 0;
  for (int i = 0; i < kRequests; ++i) {
    const std::string line = core.read_line();
    ASSERT_FALSE(line.empty()) << "after " << i << " replies";
    const Json reply = Json::parse(line, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << line.substr(0, 200);
    const int id = reply["id"].get<int>();
    ++seen[id];
    if (reply.contains("error")) {
      EXPECT_EQ(reply["error"], "后台请求过多，请稍后重试");
    } else if (id % kEvery == 0) {
      EXPECT_EQ(reply["result"]["items"].size(), static_cast<size_t>(kAssets)) << id;
      largest = std::max(largest, line.size());
    } else {
      EXPECT_EQ(reply["result"], "1.0.58");
    }
  }
  sender.join();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kRequests));
  for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id;
  // Larger than a line copied behind the others: written from its pieces.
  EXPECT_GT(largest, size_t{64} << 10);
  EXPECT_EQ(core.finish().exit_code, 0);
}

// In process: a service on pipes whose handler holds "slow" requests until
// the test lets them go.
class QueueService {
 public:
  explicit QueueService(const std::filesystem::path& data) {
    AppState startup = open_test_library(data);
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    to_service_ = in[1];
    from_service_ = out[0];
    service_in_ = in[0];
    service_out_ = out[1];
    thread_ = std::thread([this, st = std::move(startup)]() mutable {
      result_ = serve_requests(std::move(st), service_in_, service_out_,
                               [this](AppState&, const Json& request, const MethodRow*) { return handle(request); });
      ::close(service_out_);
    });
  }

  ~QueueService() {
    release();
    if (to_service_ >= 0) ::close(to_service_);
    if (thread_.joinable()) thread_.join();
    ::close(service_in_);
    ::close(from_service_);
  }

  void send_line(const std::string& line) {
    std::string bytes = line + "\n";
    ASSERT_EQ(::write(to_service_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_input() {
    ::close(to_service_);
    to_service_ = -1;
  }
  std::string read_line() {
    std::string line;
    char c;
    while (::read(from_service_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // The next line, or "" when none came within `limit` (a generous cap,
  // so that a service that never answers fails the test instead of
  // holding it).
  std::string read_line_within(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string line;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd ready{from_service_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return "";
      char c;
      if (::read(from_service_, &c, 1) != 1) return "";
      if (c == '\n') return line;
      line += c;
    }
  }
  void wait_until_holding(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return holding_ == n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  Status join() {
    thread_.join();
    return result_;
  }
  // The most request bytes any handler call saw held.
  size_t most_held_seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return most_held_;
  }

 private:
  Json handle(const Json& request) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      most_held_ = std::max(most_held_, queued_request_bytes());
    }
    if (request.value("slow", false)) {
      std::unique_lock<std::mutex> lock(mu_);
      ++holding_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    return Json{{"id", request["id"]}, {"result", request.value("method", "")}};
  }

  int to_service_ = -1, from_service_ = -1, service_in_ = -1, service_out_ = -1;
  std::thread thread_;
  Status result_;
  std::mutex mu_;
  std::condition_variable cv_;
  int holding_ = 0;
  bool released_ = false;
  size_t most_held_ = 0;
};

// A large text reply is made piece by piece only as its reader takes it:
// while the reader reads slowly, no more of the reply exists than what
// the pipe holds and the piece being written, and the line comes whole.
TEST(RequestLines, ALargeTextReplyIsMadeOnlyAsFastAsItsReaderTakesIt) {
  TempDir dir;
  AppState startup = open_test_library(dir.path());
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const int pipe_bytes = fcntl(out[1], F_GETPIPE_SZ);
  ASSERT_GT(pipe_bytes, 0);
  constexpr size_t kPiece = size_t{256} << 10;
  constexpr int kPieces = 64;
  std::atomic<size_t> made{0};
  const auto handler = [&](AppState&, const Json& request, const MethodRow*) {
    JsonText text(std::vector<std::string>{"\""});
    auto count = std::make_shared<int>(0);
    text.more = [&made, count](std::string& piece) {
      if (*count > kPieces) return false;
      if (*count == kPieces) {
        piece += '"';
      } else {
        piece.append(kPiece, static_cast<char>('a' + *count % 26));
      }
      ++*count;
      made += piece.size();
      return true;
    };
    text.more_bytes = kPieces * kPiece + 1;
    return Reply(request["id"], std::move(text));
  };
  Status served;
  std::thread service([&, st = std::move(startup)]() mutable {
    served = serve_requests(std::move(st), in[0], out[1], handler);
    ::close(out[1]);
  });
  const std::string request = R"({"id":7,"method":"list"})"
                              "\n";
  ASSERT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ::close(in[1]);

  std::string line;
  size_t most_ahead = 0;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    line.append(buffer, static_cast<size_t>(n));
    // What was made beyond what was read: in the pipe, or being written.
    most_ahead = std::max(most_ahead, made.load() - std::min(made.load(), line.size()));
  }
  service.join();
  ::close(in[0]);
  ::close(out[0]);
  EXPECT_TRUE(served.ok());
  EXPECT_LE(most_ahead, static_cast<size_t>(pipe_bytes) + 2 * kPiece);
  EXPECT_EQ(made.load(), kPieces * kPiece + 1);
  const std::string head = R"({"id":7,"result":")";
  ASSERT_EQ(line.size(), head.size() + kPieces * kPiece + 3);
  EXPECT_EQ(line.substr(0, head.size()), head);
  EXPECT_EQ(line.substr(line.size() - 3), "\"}\n");
  for (int i = 0; i < kPieces; ++i) {
    const size_t at = head.size() + i * kPiece;
    EXPECT_EQ(line[at], 'a' + i % 26) << i;
    EXPECT_EQ(line[at + kPiece - 1], 'a' + i % 26) << i;
  }
}

TEST(RequestQueues, FullReadQueueIsRefusedAtOnceWhileWritesAndVersionGoOn) {
  TempDir dir;
  QueueService service(dir.path());
  for (int i = 0; i < 4; ++i) service.send_line(Json{{"id", i}, {"method", "list"}, {"slow", true}}.dump());
  service.wait_until_holding(4);
  for (int i = 4; i < 4 + 128; ++i) service.send_line(Json{{"id", i}, {"method", "list"}}.dump());
  service.send_line(R"({"id":"over","method":"paths"})");
  EXPECT_EQ(service.read_line(), R"({"error":"后台请求过多，请稍后重试","id":"over"})");
  service.send_line(R"({"id":"w","method":"trash"})");
  EXPECT_EQ(service.read_line(), R"({"id":"w","result":"trash"})");
  // Needs no connection: answered by the reading thread, not queued.
  service.send_line(R"({"id":"v","method":"version"})");
  EXPECT_EQ(service.read_line(), R"({"id":"v","result":"version"})");

  service.release();
  std::set<int> answered;
  for (int i = 0; i < 132; ++i) answered.insert(Json::parse(service.read_line())["id"].get<int>());
  EXPECT_EQ(answered.size(), 132u);
  service.close_input();
  EXPECT_TRUE(service.join().ok());
}

// One request at a time, each sent after the previous reply, to both
// queues: every one is answered, whether a receiver is still watching its
// queue when the request comes or has gone to sleep (the pauses outlast
// any watch), and input ending right after a reply still ends the service.
TEST(RequestQueues, RequestsOneAtATimeAreEachAnsweredAwakeOrAsleep) {
  TempDir dir;
  QueueService service(dir.path());
  const struct {
    const char* method;
    int pause_ms;
  } kCases[] = {{"list", 0}, {"trash", 0}, {"list", 5}, {"trash", 5}, {"paths", 0}, {"list", 20}, {"trash", 20}};
  int id = 0;
  for (int round = 0; round < 30; ++round) {
    for (const auto& c : kCases) {
      if (c.pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
      service.send_line(Json{{"id", id}, {"method", c.method}}.dump());
      EXPECT_EQ(service.read_line(), Json({{"id", id}, {"result", c.method}}).dump()) << c.method;
      ++id;
    }
  }
  service.close_input();
  EXPECT_TRUE(service.join().ok());
  EXPECT_EQ(service.read_line(), "");
}

// Requests sent alone, some held by their handler: whichever thread read a
// held one, the lines after it are still read and answered while it is
// held, by a free read worker or the writer.
TEST(RequestQueues, LinesAfterAHeldLoneRequestAreStillAnswered) {
  TempDir dir;
  QueueService service(dir.path());
  int id = 0;
  for (int held = 1; held <= 3; ++held) {
    // Quick ones first, so the reading has been lent to a worker.
    for (int i = 0; i < 3; ++i) {
      service.send_line(Json{{"id", ++id}, {"method", "list"}}.dump());
      EXPECT_EQ(service.read_line(), Json({{"id", id}, {"result", "list"}}).dump());
    }
    service.send_line(Json{{"id", -held}, {"method", "list"}, {"slow", true}}.dump());
    service.wait_until_holding(held);
    for (const char* method : {"paths", "trash", "version"}) {
      service.send_line(Json{{"id", ++id}, {"method", method}}.dump());
      EXPECT_EQ(service.read_line(), Json({{"id", id}, {"result", method}}).dump());
    }
  }
  service.release();
  std::set<int> answered;
  for (int i = 0; i < 3; ++i) answered.insert(Json::parse(service.read_line())["id"].get<int>());
  EXPECT_EQ(answered, (std::set<int>{-1, -2, -3}));
  service.close_input();
  EXPECT_TRUE(service.join().ok());
  EXPECT_EQ(service.read_line(), "");
}

TEST(RequestQueues, EndOfInputDrainsWhatIsQueued) {
  TempDir dir;
  QueueService service(dir.path());
  service.send_line(R"({"id":0,"method":"trash","slow":true})");
  service.wait_until_holding(1);
  for (int i = 1; i <= 20; ++i) service.send_line(Json{{"id", i}, {"method", i % 2 ? "list" : "trash"}}.dump());
  service.close_input();
  service.release();
  std::set<int> answered;
  for (int i = 0; i <= 20; ++i) answered.insert(Json::parse(service.read_line())["id"].get<int>());
  EXPECT_EQ(answered.size(), 21u);
  EXPECT_TRUE(service.join().ok());
  EXPECT_EQ(service.read_line(), "");
}

// A method that needs no connection is answered where it is read and
// holds nothing of the budget meanwhile: it is answered while a queued
// request holds all of it.
TEST(RequestQueues, VersionIsAnsweredWhileAQueuedRequestHoldsTheWholeBudget) {
  TempDir dir;
  std::string held = Json{{"id", 0}, {"method", "trash"}, {"slow", true}}.dump();
  held.pop_back();
  held += ",\"pad\":\"";
  held.resize(100000, 'x');
  held += "\"}";
  // The bound lowered to what the held line costs as the reader counts it.
  const size_t cost = count_json(held).value().bytes + held.size();
  ScopedEnv bound{"TOVI_TEST_QUEUED_REQUEST_BYTES", std::to_string(cost).c_str()};
  QueueService service(dir.path());
  service.send_line(held);
  service.wait_until_holding(1);
  EXPECT_EQ(queued_request_bytes(), cost);
  for (int i = 1; i <= 3; ++i) {
    service.send_line(Json{{"id", i}, {"method", "version"}}.dump());
    EXPECT_EQ(service.read_line_within(std::chrono::seconds(60)), Json({{"id", i}, {"result", "version"}}).dump());
  }
  EXPECT_EQ(queued_request_bytes(), cost);
  service.release();
  EXPECT_EQ(service.read_line_within(std::chrono::seconds(60)), R"({"id":0,"result":"trash"})");
  service.close_input();
  EXPECT_TRUE(service.join().ok());
  EXPECT_EQ(queued_request_bytes(), 0u);
}

TEST(RequestQueues, LargeLinesWaitForQueuedBytesToDrain) {
  TempDir dir;
  constexpr int kLines = 20;
  constexpr size_t kLineBytes = 1000000;
  const auto line = [&](int i) {
    std::string text = Json{{"id", i}, {"method", "trash"}, {"slow", i == 0}}.dump();
    text.pop_back();
    text += ",\"pad\":\"";
    text.resize(kLineBytes - 2, 'x');
    return text + "\"}";
  };
  // What a line costs once parsed is what it holds of the budget. The
  // bound lowered from 256 MiB to eight lines' worth: the same waits
  // without moving 600 MiB through the parser.
  const size_t cost = count_json(line(10)).value().bytes;
  ASSERT_GT(cost, kLineBytes);
  const size_t kBound = 8 * cost + cost / 2;
  ScopedEnv bound{"TOVI_TEST_QUEUED_REQUEST_BYTES", std::to_string(kBound).c_str()};
  QueueService service(dir.path());
  std::atomic<bool> all_sent{false};
  std::thread sender([&] {
    for (int i = 0; i < kLines; ++i) service.send_line(line(i));
    all_sent = true;
  });
  service.wait_until_holding(1);
  // Behind the held request the reader takes lines up to the bound: eight
  // of them, the held one among them; the ninth would pass it, so the reader
  // waits and the sender cannot finish.
  const size_t fits = kBound / cost;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A failure still lets the held request go below, so the sender ends.
  while (queued_request_bytes() < fits * cost) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the reader took " << queued_request_bytes() << " bytes in 60 s, not the " << fits * cost
                    << " of the lines that fit";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(queued_request_bytes(), kBound);
  EXPECT_FALSE(all_sent.load());

  service.release();
  std::set<int> answered;
  for (int i = 0; i < kLines; ++i) {
    const Json reply = Json::parse(service.read_line());
    EXPECT_EQ(reply["result"], "trash");
    answered.insert(reply["id"].get<int>());
  }
  sender.join();
  EXPECT_EQ(answered.size(), static_cast<size_t>(kLines));
  EXPECT_LE(service.most_held_seen(), kBound);
  service.close_input();
  EXPECT_TRUE(service.join().ok());
  EXPECT_EQ(queued_request_bytes(), 0u);
}

}  // namespace
}  // namespace tovi::test
