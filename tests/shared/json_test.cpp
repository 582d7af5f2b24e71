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

}  // namespace
}  // namespace tovi
