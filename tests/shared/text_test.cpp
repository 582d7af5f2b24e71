#include "shared/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace tovi {
namespace {

TEST(TextTest, DecodeBase64) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::string()},
      {"TWFu", std::string("Man")},
      {"TWE=", std::string("Ma")},
      {"TQ==", std::string("M")},
      {"+/8=", std::string("\xfb\xff")},
      {"TWF", std::nullopt},
      {"TW=u", std::nullopt},
      {"TQ=A", std::nullopt},
      {"TW Fu", std::nullopt},
      {"T-_u", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(decode_base64(text), bytes) << text;
}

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

}  // namespace
}  // namespace tovi
