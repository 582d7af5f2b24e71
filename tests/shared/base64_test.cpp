// Base64 in both alphabets, and the strict reading of stored values.
#include "shared/base64.h"

#include <gtest/gtest.h>

namespace tovi {
namespace {

TEST(Base64, EncodesTheStandardVectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded) << plain;
    auto decoded = base64_decode_strict(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(*decoded, plain);
  }
}

TEST(Base64, UrlSafeHasNoPaddingAndNoPlusOrSlash) {
  EXPECT_EQ(base64url_encode("\xfb\xff\xbf"), "-_-_");
  EXPECT_EQ(base64url_encode("f"), "Zg");
  EXPECT_EQ(base64url_encode(std::string(32, '\xff')).size(), 43u);
}

TEST(Base64, StrictDecodingRefusesEveryNonCanonicalText) {
  for (const char* text : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm9v!A==", "Zm8=Zm9v", "-_-_", "Zg==\n",
                           " Zg=="}) {
    auto decoded = base64_decode_strict(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().message, "Base64 内容无效");
  }
}

}  // namespace
}  // namespace tovi
