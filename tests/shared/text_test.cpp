/*
 * Checks the hex, decimal and control-character helpers against exact expected values, including
 * empty text, embedded NUL bytes and invalid UTF-8.
 */
#include "shared/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace tovi {
namespace {

TEST(TextTest, HexLower) {
  // The explicit length of 3 keeps the leading NUL byte, which a plain C string would take as its
  // end.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\x00\xAB\x10", 3), "00ab10"},      {"", ""}, {"\xFF\x01", "ff01"}, {"Az", "417a"},
      {std::string(16, '\xff'), std::string(32, 'f')},
  };
  for (const auto& [bytes, hex] : cases) EXPECT_EQ(hex_lower(bytes), hex);
}

TEST(TextTest, ShortestDecimalReadsBackWithoutExponent) {
  const std::pair<double, std::string> cases[] = {
      {0.0, "0"},
      {1.0, "1"},
      {612.0, "612"},
      {0.1, "0.1"},
      {841.89, "841.89"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {1.0 / 3, "0.3333333333333333"},
      {-0.25, "-0.25"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(shortest_decimal(value), text);
    // Parsing the expected text back shows that the table entry itself loses nothing: 16 digits
    // are enough for 1.0 / 3.
    EXPECT_EQ(std::stod(text), value);
  }
}

TEST(TextTest, ControlCharactersAreC0DelAndC1) {
  // Code points count, not raw bytes: U+00A0 lies just past C1, and the invalid bytes FF FE are no
  // control character.
  const std::pair<std::string, bool> cases[] = {
      {"plain 中文", false}, {"tab\t", true},   {"\x7f", true},      {"\u0080", true},
      {"\u009f", true},      {"\u00a0", false}, {"\xff\xfe", false}, {std::string(1, '\0'), true},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(has_control_character(text), expected) << text;
}

TEST(TextTest, HexDigitValues) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  for (const char c : {'g', 'G', ' ', '%', '\0'}) EXPECT_EQ(hex_digit_value(c), -1) << int(c);
}

}  // namespace
}  // namespace tovi
