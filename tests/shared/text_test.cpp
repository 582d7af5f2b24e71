#include "shared/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace tovi {
namespace {

TEST(TextTest, HexLower) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\x00\xAB\x10", 3), "00ab10"},
      {"", ""},
      {"\xFF\x01", "ff01"},
      {"Az", "417a"},
      {std::string(16, '\xff'), std::string(32, 'f')},
  };
  for (const auto& [bytes, hex] : cases) EXPECT_EQ(hex_lower(bytes), hex);
}

TEST(TextTest, Base64IsDecodedStrictly) {
  struct Case { std::string text; std::optional<std::string> bytes; };
  const Case cases[] = {
      {"", std::string()},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"AP8+/w==", std::string("\x00\xFF\x3E\xFF", 4)},
      {"QUJDRA==", "ABCD"},
      {"QQ", std::nullopt},           // padding required
      {"QQ=", std::nullopt},
      {"QUJD\n", std::nullopt},       // no white space
      {"QU JD", std::nullopt},
      {"QUJ\nD", std::nullopt},
      {"QR==", std::nullopt},         // bits beyond the last byte
      {"QUJ=QUJD", std::nullopt},     // padding only at the end
      {"Q===", std::nullopt},
      {"====", std::nullopt},
      {"-_-_", std::nullopt},         // the URL alphabet is not standard Base64
      {"QUJ\x80", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_base64_strict(c.text);
    if (c.bytes) {
      ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error().message;
      EXPECT_EQ(*decoded, *c.bytes) << c.text;
    } else {
      EXPECT_FALSE(decoded.ok()) << c.text;
    }
  }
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
    EXPECT_EQ(std::stod(text), value);
  }
}

}  // namespace
}  // namespace tovi
