#include "shared/text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tovi
