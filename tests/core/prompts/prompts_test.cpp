// The prompt library's method rows and how its methods read their argument.
#include "core/prompts/prompts.h"

#include <gtest/gtest.h>

namespace tovi {
namespace {

// Looks up a method row by name and checks the flags that decide which workers serve it, then
// checks how a call's argument list is reduced to one object.
TEST(PromptMethods, StatusIsServedByTheReadWorkers) {
  const MethodRow* status = find_row(prompt_methods(), "promptMcpStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(status->read_only);
  EXPECT_FALSE(status->worker_only);
  EXPECT_EQ(find_row(prompt_methods(), "promptMcpStatusX"), nullptr);
}

TEST(PromptMethods, TheArgumentIsTheFirstObjectOrAnEmptyOne) {
  // An argument that isn't an object is replaced by {}, not unwrapped: the array holding {"a":1}
  // gives {}.
  const std::pair<JsonArgs, Json> cases[] = {
      {{}, Json::object()},
      {{Json{{"url", "https://e/mcp"}}, Json(1)}, Json{{"url", "https://e/mcp"}}},
      {{Json("https://e/mcp")}, Json::object()},
      {{Json()}, Json::object()},
      {{Json::array({Json{{"a", 1}}})}, Json::object()},
  };
  for (const auto& [args, object] : cases) EXPECT_EQ(prompt_argument_object(args), object);
}

}  // namespace
}  // namespace tovi
