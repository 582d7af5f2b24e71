// The readers the tool operations share: numeric options with their range
// messages, lengths rounded half away from zero, numbers as command lines
// show them, and the cleaned stem of the names the toolbox makes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "core/toolbox/tool_option_readers.h"
#include "core/toolbox/toolbox_captions.h"

namespace tovi {
namespace {

// Null, a missing key and options that are not an object all give the default of 80 passed in the
// call. Text goes through the float parser, so "+1e1" reads as 10, while a space before the digit
// is refused.
TEST(ToolOptions, ReadNumberOption) {
  struct Case {
    Json options;
    double min;
    double max;
    std::optional<double> value;  // none: fails with `error`
    const char* error;
  };
  const Case cases[] = {
      {Json{{"quality", "90"}}, 1, 100, 90, ""},
      {Json{{"quality", 42}}, 1, 100, 42, ""},
      {Json{{"quality", 99.5}}, 1, 100, 99.5, ""},
      {Json{{"quality", "+1e1"}}, 1, 100, 10, ""},
      {Json{{"quality", nullptr}}, 1, 100, 80, ""},
      {Json::object(), 1, 100, 80, ""},
      {Json("not an object"), 1, 100, 80, ""},
      {Json{{"quality", true}}, 1, 100, std::nullopt, "请输入数值"},
      {Json{{"quality", Json::array()}}, 1, 100, std::nullopt, "请输入数值"},
      {Json{{"quality", 0}}, 1, 100, std::nullopt, "参数 quality 必须在 1 和 100 之间"},
      {Json{{"quality", "1e400"}}, 1, 100, std::nullopt, "参数 quality 必须在 1 和 100 之间"},
      {Json{{"quality", "nan"}}, 1, 100, std::nullopt, "参数 quality 必须在 1 和 100 之间"},
      {Json{{"quality", 0.25}}, 0.5, 86400, std::nullopt, "参数 quality 必须在 0.5 和 86400 之间"},
      {Json{{"quality", ""}}, 1, 100, std::nullopt, "cannot parse float from empty string"},
      {Json{{"quality", "9O"}}, 1, 100, std::nullopt, "invalid float literal"},
      {Json{{"quality", " 9"}}, 1, 100, std::nullopt, "invalid float literal"},
  };
  // Both "1e400" and "nan" are expected to fail the range and not the parsing: the first lies
  // beyond any finite double, and NaN compares false with both bounds, so a check must be written
  // to reject it.
  for (const Case& c : cases) {
    SCOPED_TRACE(to_compact(c.options));
    auto read = read_number_option(c.options, "quality", 80, c.min, c.max);
    if (c.value) {
      ASSERT_TRUE(read.ok()) << read.error().joined();
      EXPECT_EQ(*read, *c.value);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().joined(), c.error);
    }
  }
}

TEST(ToolOptions, RoundingAndNumberText) {
  EXPECT_EQ(round_length(2000.5), 2001);
  EXPECT_EQ(round_length(-2.5), -3);
  EXPECT_EQ(round_length(1500.49), 1500);
  // NaN becomes 0 and values beyond int64 stop at its limits, because converting such a double
  // directly to an integer is undefined behaviour.
  EXPECT_EQ(round_length(std::nan("")), 0);
  EXPECT_EQ(round_length(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(round_length(-1e300), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(number_text(3), "3");
  EXPECT_EQ(number_text(1.5), "1.5");
  EXPECT_EQ(number_text(86400), "86400");
  EXPECT_EQ(number_text(0.5), "0.5");
}

TEST(ToolOptions, CleanedFileStem) {
  const std::string sixty(60, 'a');
  struct Case {
    std::string text;
    size_t limit;
    std::string stem;
  };
  // The limit counts characters, not bytes: four of the six Chinese characters stay, which is 12
  // bytes of UTF-8. Separators and control characters, including U+0085, are dropped, and an
  // invalid byte becomes U+FFFD. The literals are split after a hex escape because "\x85end" would
  // read the e as another hex digit.
  const Case cases[] = {
      {"cat", 48, "cat"},
      {sixty, 48, std::string(48, 'a')},
      {"../../etc/passwd", 48, "....etcpasswd"},
      {"a<b>c:d\"e/f\\g|h?i*j", 48, "abcdefghij"},
      {std::string("tab\there\x7f") + "\xc2\x85" + "end", 48, "tabhereend"},
      {" 草图.v2 ", 48, " 草图.v2 "},
      {"草图草图草图", 4, "草图草图"},
      {std::string("bad\xff"), 48, "bad\xef\xbf\xbd"},
      {"shot%03d", 48, "shot%03d"},
  };
  for (const Case& c : cases) EXPECT_EQ(caption_file_stem(c.text, c.limit), c.stem) << c.text;
}

}  // namespace
}  // namespace tovi
