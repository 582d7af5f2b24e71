// The core link against the fake core: start-up, the pending table's
// bound, time-outs, reply matching, and every way the link breaks.
#include "desktop/core_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "desktop/desktop_state.h"
#include "desktop/page_methods.h"
#include "shared/process.h"
#include "tests/desktop/fake_core_fixture.h"

namespace tovi {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::FakeCoreProgram;

// start_core asks for the version before it succeeds, so a fake core that is to start needs this
// reply.
const Json kVersion = {{"version", Json{{"result", Json{{"version", "fake"}}}}}};

// Builds the fake core's script: the version reply plus the given rules, where a rule named
// "version" would replace the default.
Json rules_with(const Json& requests) {
  Json all = kVersion;
  // An empty {} arrives as a JSON null, not an object, and update() throws on null.
  if (requests.is_object()) all.update(requests);
  return Json{{"requests", all}};
}

// Starts the fake core with one folder as both library and state. A fatal assertion cannot be used
// in a function that returns a value, so failure gives null and each caller asserts on it.
std::unique_ptr<DesktopState> start(FakeCoreProgram& program) {
  LibraryLocation location;
  location.library_dir = program.data;
  location.state_dir = program.data;
  auto state = start_core(program.program_dir, location, {program.core, program.data / ".diagnostics"});
  EXPECT_TRUE(state) << (state ? "" : state.error().joined());
  return state ? std::move(state).value() : nullptr;
}

size_t pending_count(const CoreClient& client) {
  // The table is shared with the threads making calls, so it is counted under its own mutex.
  std::lock_guard lock(client.link->pending.mutex);
  return client.link->pending.slots.size();
}

TEST(CoreClientTest, StartsTheCoreWithTheRunFoldersAndAsksForVersionFirst) {
  FakeCoreProgram program(rules_with({}));
  auto state = start(program);
  ASSERT_TRUE(state);
  const auto starts = program.events_of("start");
  ASSERT_EQ(starts.size(), 1u);
  // The folders travel in the environment, checked below, and not as arguments.
  EXPECT_EQ(starts[0]["argv"], Json::array());
  EXPECT_EQ(starts[0]["env"]["TOVI_RESOURCES"], program.program_dir.string());
  EXPECT_EQ(starts[0]["env"]["TOVI_DATA_DIR"], program.data.string());
  EXPECT_EQ(starts[0]["env"]["TOVI_DIAGNOSTICS_DIR"], (program.data / ".diagnostics").string());
  const auto lines = program.events_of("service");
  // One line means that start-up sends the version request and nothing else; it carries id 1, the
  // first of the link.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Json::parse(lines[0]["line"].get<std::string>()),
            (Json{{"id", 1}, {"method", "version"}, {"args", Json::array()}}));
  EXPECT_EQ(state->resource_root, program.program_dir);
  EXPECT_GT(state->core_process, 0);
}

TEST(CoreClientTest, AVersionFailureIsTheLibraryOpenFailure) {
  FakeCoreProgram program(Json{{"requests", {{"version", {{"error", "此资料库已在另一个 ToviDesign 进程中打开"}}}}}});
  LibraryLocation location{program.data, program.data, {}, false, false};
  auto state = start_core(program.program_dir, location, {program.core, program.data});
  ASSERT_FALSE(state);
  // The caller sees a general message, while the core's own words are kept as the cause.
  EXPECT_EQ(state.error().message, "资料库未能打开，请检查是否已在其他进程中打开");
  EXPECT_EQ(state.error().causes, std::vector<std::string>{"此资料库已在另一个 ToviDesign 进程中打开"});
  // Dropping the client closed the child's input: the core ends by itself.
  EXPECT_TRUE(eventually([&] { return program.events_of("end").size() == 1; }));
}

TEST(CoreClientTest, TheSixtyFifthConcurrentCallIsRefusedAtOnce) {
  // The slow calls are held until the test lets them go, so that all 64
  // are pending however slowly the callers start.
  test::TempDir gate;
  const std::string go = (gate / "go").string();
  FakeCoreProgram program(rules_with({{"slow", {{"result", "done"}, {"waitForFile", go}}}}));
  auto state = start(program);
  ASSERT_TRUE(state);
  std::atomic<int> succeeded{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 64; ++i)
    callers.emplace_back([&] {
      // The limit is far longer than the test needs, so no call times out and frees its slot
      // early.
      if (core_call(state->core, "slow", {}, 120s)) ++succeeded;
    });
  // Until all 64 are in the table, the next call could still find a free slot and would then wait
  // instead of being refused.
  ASSERT_TRUE(eventually([&] { return pending_count(state->core) == 64; }));
  auto refused = core_call(state->core, "slow", {}, 120s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "后台请求繁忙，请稍后重试");
  // Creating the file releases all the held calls at once.
  test::write_file(go, "");
  for (auto& t : callers) t.join();
  EXPECT_EQ(succeeded.load(), 64);
  // The refused call never reached the child.
  EXPECT_EQ(program.events_of("service").size(), 1u + 64u);
  // The replies freed their slots, so the table takes calls again. The file still exists, so this
  // one is answered without waiting.
  auto again = core_call(state->core, "slow", {}, 120s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "done");
}

TEST(CoreClientTest, AReplyAfterTheTimeOutIsDroppedAndTheLinkStaysOpen) {
  // The call gives up after 100 ms and the reply comes at about 600 ms. The sleep lasts until
  // about 1000 ms, so the late reply has been read before the link is checked.
  FakeCoreProgram program(rules_with({{"late", {{"result", "late"}, {"delayMs", 600}}}}));
  auto state = start(program);
  ASSERT_TRUE(state);
  auto timed_out = core_call(state->core, "late", {}, 100ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message, "请求 late 等待超时；已提交的操作可能仍在后台执行，请刷新确认后再重试");
  std::this_thread::sleep_for(900ms);
  EXPECT_FALSE(state->core.link->closed.load());
  // The answer must be the version's own and not the late reply handed to the wrong caller.
  auto next = core_call(state->core, "version", {}, 10s);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (Json{{"version", "fake"}}));
}

TEST(CoreClientTest, RepliesThatNameNoPendingRequestAreIgnored) {
  // One request draws seven lines, and only the last has its id as a plain number. The first has
  // the same digits in a string, so matching must respect the type; -1 and 1.5 must not be
  // converted into some valid id, and an array has no id at all.
  FakeCoreProgram program(rules_with({{"odd",
                                       {{"lines",
                                         {R"({"id":"$ID","result":"string id"})", R"({"id":-1,"result":"negative"})",
                                          R"({"id":1.5,"result":"fraction"})", R"({"id":424242,"result":"unknown"})",
                                          R"({"result":"no id"})", R"([1,2])", R"({"id":$ID,"result":"mine"})"}}}}}));
  auto state = start(program);
  ASSERT_TRUE(state);
  auto answer = core_call(state->core, "odd", {}, 10s);
  ASSERT_TRUE(answer) << answer.error().joined();
  EXPECT_EQ(*answer, "mine");
  EXPECT_FALSE(state->core.link->closed.load());
}

// A board of the most nodes costs more once read than the shared floor
// allows; its reply still reaches the caller and the link stays open.
TEST(CoreClientTest, AReplyCostlierThanTheSharedFloorIsStillRead) {
  const size_t items = 1'000'000;
  std::string line = R"({"id":$ID,"result":[)";
  // Gives {},{},{} and so on: two million characters of empty objects and 999,999 commas, short as
  // text but costly once each object is held in memory.
  for (size_t i = 0; i < items; ++i) line += i ? ",{}" : "{}";
  line += "]}";
  std::string sent = line;
  // An unquoted $ID is not valid JSON, so the cost is counted on a copy with a number in its
  // place; the fake core still gets the line with $ID.
  sent.replace(sent.find("$ID"), 3, "1");
  const size_t cost = count_json(sent).value().bytes;
  // These three checks keep the test meaningful: the reply exceeds both the shared floor and the
  // ratio to its length, yet fits the board's floor. If the constants change, it fails here rather
  // than passing without testing anything.
  ASSERT_GT(cost, kMaxJsonMemoryFloor);
  ASSERT_LT(cost, kBoardJsonMemoryFloor);
  ASSERT_GT(cost, kMaxJsonMemoryRatio * line.size());
  FakeCoreProgram program(rules_with({{"board", {{"lines", {line}}}}}));
  auto state = start(program);
  ASSERT_TRUE(state);
  auto answer = core_call(state->core, "board", {}, 60s);
  ASSERT_TRUE(answer) << answer.error().joined();
  ASSERT_TRUE(answer->is_array());
  EXPECT_EQ(answer->size(), items);
  // The last element shows that the reply was read to its end.
  EXPECT_EQ((*answer)[items - 1], Json::object());
  EXPECT_FALSE(state->core.link->closed.load());
  auto later = core_call(state->core, "version", {}, 10s);
  ASSERT_TRUE(later) << later.error().joined();
}

TEST(CoreClientTest, TheReplyDecidesSuccessOrFailure) {
  struct Case {
    const char* line;
    bool ok;
    Json result;
    const char* error;
  };
  const Case cases[] = {
      {R"({"id":$ID,"result":{"n":1}})", true, Json{{"n", 1}}, ""},
      {R"({"id":$ID})", true, Json(), ""},
      {R"({"id":$ID,"error":null,"result":5})", true, 5, ""},
      {R"({"id":$ID,"error":"核心的说明"})", false, Json(), "核心的说明"},
      // An error that is there and not a string still fails the call.
      {R"({"id":$ID,"error":{"code":7}})", false, Json(), R"({"code":7})"},
      {R"({"id":$ID,"error":false,"result":1})", false, Json(), "false"},
  };
  Json requests = Json::object();
  // Each line becomes the reply to a method of its own, "case0" to "case5", so one core serves the
  // whole table.
  for (size_t i = 0; i < std::size(cases); ++i) requests["case" + std::to_string(i)] = Json{{"lines", {cases[i].line}}};
  FakeCoreProgram program(rules_with(requests));
  // All cases share this link, so a reply that fails its call must leave the link usable for the
  // next.
  auto state = start(program);
  ASSERT_TRUE(state);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].line);
    auto answer = core_call(state->core, "case" + std::to_string(i), {}, 10s);
    // Fatal, because the value or the error read next exists only if the outcome is the expected
    // one.
    ASSERT_EQ(answer.ok(), cases[i].ok);
    if (cases[i].ok)
      EXPECT_EQ(*answer, cases[i].result);
    else
      EXPECT_EQ(answer.error().message, cases[i].error);
  }
}

// A line that is not exactly one JSON value, even an empty one, breaks the link just as the core's
// exit does. Calls in flight get the reason; later ones only learn that the link is closed.
TEST(CoreClientTest, TheLinkBreaksForGoodOnABadLineOrTheEndOfOutput) {
  struct Case {
    Json rule;
    const char* first;
  };
  const Case cases[] = {
      {Json{{"lines", {"not json"}}}, "后端响应格式错误或连接中断"},
      {Json{{"lines", {""}}}, "后端响应格式错误或连接中断"},
      {Json{{"lines", {R"({"id":$ID,"result":1} trailing)"}}}, "后端响应格式错误或连接中断"},
      {Json{{"silent", true}, {"exit", 0}}, "后端进程已退出"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    // "hold" is never answered, so only the breaking of the link can end that call before its 30
    // seconds.
    FakeCoreProgram program(rules_with({{"break", c.rule}, {"hold", {{"silent", true}}}}));
    auto state = start(program);
    ASSERT_TRUE(state);
    // A call that was waiting when the link broke fails with the same text.
    Result<Json> held = Json();
    std::thread holder([&] { held = core_call(state->core, "hold", {}, 30s); });
    // The two lines are the start-up version and "hold": the held call has reached the core before
    // "break" is sent.
    ASSERT_TRUE(eventually([&] { return program.events_of("service").size() == 2; }));
    auto broken = core_call(state->core, "break", {}, 10s);
    // The thread writes to held, so it may be read only after the join.
    holder.join();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, c.first);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message, c.first);
    auto later = core_call(state->core, "version", {}, 10s);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, "后端连接已关闭");
  }
}

TEST(CoreClientTest, AWriteToADeadCoreClosesTheLink) {
  init_process_platform();  // a write to a closed pipe must be EPIPE, not death
  int to_core[2], from_core[2];
  ASSERT_EQ(pipe2(to_core, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_core, O_CLOEXEC), 0);
  close(to_core[0]);  // nobody reads the requests: the core is gone
  // The client takes over the two ends it is given: it writes to to_core[1] and reads from
  // from_core[0]. The test closes just the ends it kept.
  auto client = connect_core(to_core[1], from_core[0]);
  ASSERT_TRUE(client);
  auto answer = core_call(*client, "version", {}, 10s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "后端连接已关闭");
  EXPECT_TRUE(client->link->closed.load());
  auto later = core_call(*client, "version", {}, 10s);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "后端连接已关闭");
  // Held open until now so that the client's reader saw no end of output; the failed write alone
  // must have closed the link.
  close(from_core[1]);
}

TEST(CoreClientTest, LettingGoOfTheClientClosesTheCoresInput) {
  int to_core[2], from_core[2];
  // Close-on-exec keeps a child started elsewhere from inheriting a write end, which would hold
  // back the end of input awaited below.
  ASSERT_EQ(pipe2(to_core, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_core, O_CLOEXEC), 0);
  { auto client = connect_core(to_core[1], from_core[0]); }
  char byte;
  // A read gives 0 only once every write end is closed; if the dropped client had kept its end,
  // this would block.
  EXPECT_EQ(read(to_core[0], &byte, 1), 0);  // end of input
  close(to_core[0]);
  close(from_core[1]);
}

// Long storage work gets 1800 seconds, exports, rescans and tool runs 600, the others here 30.
// Names match by exact case, so "StorageRestore" falls to 30.
TEST(CoreClientTest, EachMethodHasItsTimeLimit) {
  const std::pair<const char*, long> cases[] = {
      {"storageRestore", 1800}, {"storageBackup", 1800}, {"storageReconnect", 1800},       {"zurarExport", 600},
      {"rescan", 600},          {"toolboxRun", 600},     {"storageReconnectFinalize", 30}, {"version", 30},
      {"StorageRestore", 30},
  };
  for (const auto& [method, seconds] : cases) EXPECT_EQ(method_time_limit(method).count(), seconds) << method;
}

TEST(CoreClientTest, UnscriptedRequestsReachTheRealCore) {
  // No request is scripted, not even the version, so start-up itself already depends on the real
  // core.
  FakeCoreProgram program(Json{{"real", TOVI_CORE_EXE}});
  auto state = start(program);
  ASSERT_TRUE(state);
  auto version = core_call_default_timeout(state->core, "version", {});
  ASSERT_TRUE(version) << version.error().joined();
  // The scripted version is an object, {"version":"fake"}; a plain string shows that the real core
  // answered.
  ASSERT_TRUE(version->is_string());
  EXPECT_FALSE(version->get<std::string>().empty());
}

}  // namespace
}  // namespace tovi
