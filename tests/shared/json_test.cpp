#include "shared/json.h"

#include <gtest/gtest.h>

namespace tovi {
namespace {

TEST(JsonTest, CompactTextSortsKeysByByte) {
  Json v = Json::parse(R"({"b":1,"a":{"z":true,"B":null},"é":"x"})");
  EXPECT_EQ(to_compact(v), R"({"a":{"B":null,"z":true},"b":1,"é":"x"})");
}

TEST(JsonTest, Utf8Validation) {
  struct Case { std::string text; bool valid; };
  const Case cases[] = {
      {"plain", true}, {"中文", true}, {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false}, {"\xED\xA0\x80", false}, {"\xE4\xB8", false},
      {"\xFF", false}, {"\xF4\x90\x80\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
  EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(JsonTest, ArgumentReadings) {
  JsonArgs args = args_of(Json::parse(R"([5, "t", 1.5, [1,"x",2,3.0], 18446744073709551615])"));
  EXPECT_EQ(int_or_zero(arg_at(args, 0)), 5);
  EXPECT_EQ(int_or_zero(arg_at(args, 1)), 0);
  EXPECT_EQ(int_or_zero(arg_at(args, 2)), 0);
  EXPECT_EQ(int_or_zero(arg_at(args, 4)), 0);
  EXPECT_EQ(text_or_empty(arg_at(args, 1)), "t");
  EXPECT_EQ(text_or_empty(arg_at(args, 0)), "");
  EXPECT_TRUE(arg_at(args, 9).is_null());
  EXPECT_EQ(id_list(arg_at(args, 3)), (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(args_of(Json::object()).empty());
}

TEST(JsonTest, NestingDeeperThanTheBoundIsRefusedBeforeParsing) {
  const auto nested = [](size_t depth, const std::string& open, const std::string& close, const std::string& inner) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  const std::string refused = "JSON 嵌套层数超过 256 层";
  struct Case {
    std::string label;
    std::string text;
    bool parses;
  };
  const Case cases[] = {
      {"arrays at the bound", nested(kMaxJsonDepth, "[", "]", ""), true},
      {"arrays one past", nested(kMaxJsonDepth + 1, "[", "]", ""), false},
      {"objects at the bound", nested(kMaxJsonDepth, "{\"a\":", "}", "1"), true},
      {"objects one past", nested(kMaxJsonDepth + 1, "{\"a\":", "}", "1"), false},
      {"mixed one past", "{\"id\":" + nested(kMaxJsonDepth, "[", "]", "") + "}", false},
      {"brackets inside a string", "[\"" + std::string(100000, '[') + "\"]", true},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
      {"escaped backslash closes it", "[\"\\\\\"," + nested(kMaxJsonDepth, "[", "]", "") + "]", false},
      {"unbalanced and deep", std::string(size_t{60} << 20, '['), false},
      {"many siblings are not deep", "[" + nested(100000, "[],", "", "[]") + "]", true},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    EXPECT_EQ(parsed.ok(), c.parses) << c.label;
    if (!c.parses) {
      EXPECT_EQ(parsed.error().message, refused) << c.label;
    }
  }
  // Texts within the bound but not JSON still carry the reader's message;
  // a number too large for a double is one of them, not a crash.
  for (const char* text : {"[1,", "1e999", "[-1e400]"}) {
    auto parsed = parse_json(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_NE(parsed.error().message, refused) << text;
  }
}

}  // namespace
}  // namespace tovi
