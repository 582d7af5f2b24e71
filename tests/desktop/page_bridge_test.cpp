// The texts the page bridge and the workspace views hand to pages: reply
// scripts, message ids, dropped-file records and page addresses.
#include "desktop/page_bridge.h"

#include <gtest/gtest.h>

#include "desktop/page_reply.h"
#include "desktop/workspace_windows.h"

namespace tovi {
namespace {

// Json keeps its object keys sorted, so b and a given in that order come out as a, then b. In the
// last check both a result and an error are passed: the error wins and the result slot is written
// as null.
TEST(PageBridge, ReplyScriptsCarryTheIdTheErrorAndTheResult) {
  EXPECT_EQ(send_reply(7, true, std::nullopt), "window.toviReply(7,null,true)");
  EXPECT_EQ(send_reply(-3, Json{{"b", 1}, {"a", "x"}}, std::nullopt), R"(window.toviReply(-3,null,{"a":"x","b":1}))");
  EXPECT_EQ(send_reply(0, true, std::string("后台请求队列已满，请稍后重试")),
            R"(window.toviReply(0,"后台请求队列已满，请稍后重试",null))");
}

TEST(PageBridge, OnlyIntegerIdsThatFitCount) {
  struct Case {
    const char* message;
    std::optional<int64_t> id;
  };
  // An id counts when it is a JSON integer within int64_t: 9223372036854775807 is the last that
  // passes, while 18446744073709551615 parses as unsigned and is refused.
  const Case cases[] = {
      {R"({"id":12})", 12},
      {R"({"id":-4})", -4},
      {R"({"id":9223372036854775807})", INT64_MAX},
      {R"({"id":1.5})", std::nullopt},
      {R"({"id":18446744073709551615})", std::nullopt},
      {R"({"id":"3"})", std::nullopt},
      {R"({"method":"x"})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(message_id(Json::parse(c.message)), c.id) << c.message;
}

TEST(PageBridge, DroppedFilesAreNamedByTheirLastComponent) {
  // A trailing slash leaves an empty name. The byte \xff is not valid UTF-8 and becomes U+FFFD,
  // bytes EF BF BD, in both fields.
  EXPECT_EQ(to_compact(dropped_paths_json({"/home/u/a b.png", "/tmp/dir/", "plain", "/x/\xff.mp4"})),
            R"([{"name":"a b.png","path":"/home/u/a b.png"},{"name":"","path":"/tmp/dir/"},)"
            R"({"name":"plain","path":"plain"},{"name":")"
            "\xEF\xBF\xBD"
            R"(.mp4","path":"/x/)"
            "\xEF\xBF\xBD"
            R"(.mp4"}])");
  EXPECT_EQ(to_compact(dropped_paths_json({})), "[]");
}

TEST(PageBridge, WorkspacePagesLoadTheAppPageWithTheirQuery) {
  EXPECT_EQ(workspace_page_address(""), "tovi://app/index.html");
  // The query is appended as it stands, space included, so encoding is up to the caller.
  EXPECT_EQ(workspace_page_address("winMode=board&zurarId=a b"), "tovi://app/index.html?winMode=board&zurarId=a b");
}

}  // namespace
}  // namespace tovi
