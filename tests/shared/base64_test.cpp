// Base64 in both alphabets, and the strict reading of stored values.
#include "shared/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace tovi {
namespace {

// Runs tables of text through the encoder and the strict decoder, in both directions where the
// text is canonical. A refused text has to come back as an error and never as partial bytes, while
// an empty text is a success with no bytes. The URL-safe form is only encoded here, and the strict
// decoder refuses its alphabet.
TEST(Base64, EncodesTheStandardVectors) {
  const std::pair<const char*, const char*> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"},
                                                       {"\xfb\xff\xbf", "+/+/"}};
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
  // 32 bytes are ten groups of three, giving 40 characters, and two bytes over, giving 3 more;
  // padding would make it 44.
  EXPECT_EQ(base64url_encode(std::string(32, '\xff')).size(), 43u);
}

TEST(Base64, StrictDecodingRefusesEveryNonCanonicalText) {
  // "Zh==" and "Zm9=" have the right length and alphabet, but their last character sets bits that
  // belong to no byte. A lenient decoder would read "Zh==" as "f", just like "Zg==", so two texts
  // would stand for one value.
  for (const char* text :
       {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm9v!A==", "Zm8=Zm9v", "-_-_", "Zg==\n", " Zg=="}) {
    auto decoded = base64_decode_strict(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().message, "Base64 内容无效");
  }
}

TEST(Base64, DecodesPaddedGroupsAndRefusesBrokenOnes) {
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
  for (const auto& [text, bytes] : cases) {
    auto decoded = base64_decode_strict(text);
    // A refusal is turned into none, which keeps it apart from the empty string that the first row
    // expects.
    EXPECT_EQ(decoded ? std::optional<std::string>(*decoded) : std::nullopt, bytes) << text;
  }
}

TEST(Base64, StrictDecodingTable) {
  struct Case {
    std::string text;
    // None means that the text must be refused; an empty string means that it decodes to no bytes.
    std::optional<std::string> bytes;
  };
  // The row starting with a zero byte gives its length, since the string would otherwise end
  // before its first byte. The last row holds a byte beyond ASCII, which is negative where char is
  // signed.
  const Case cases[] = {
      {"", std::string()},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"AP8+/w==", std::string("\x00\xFF\x3E\xFF", 4)},
      {"QUJDRA==", "ABCD"},
      {"QQ", std::nullopt},  // padding required
      {"QQ=", std::nullopt},
      {"QUJD\n", std::nullopt},  // no white space
      {"QU JD", std::nullopt},
      {"QUJ\nD", std::nullopt},
      {"QR==", std::nullopt},      // bits beyond the last byte
      {"QUJ=QUJD", std::nullopt},  // padding only at the end
      {"Q===", std::nullopt},
      {"====", std::nullopt},
      {"-_-_", std::nullopt},  // the URL alphabet is not standard Base64
      {"QUJ\x80", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decoded = base64_decode_strict(c.text);
    // Asks whether bytes are expected at all, not whether there are any, so the empty row is
    // checked as a success.
    if (c.bytes) {
      ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error().message;
      EXPECT_EQ(*decoded, *c.bytes) << c.text;
    } else {
      EXPECT_FALSE(decoded.ok()) << c.text;
    }
  }
}

}  // namespace
}  // namespace tovi
