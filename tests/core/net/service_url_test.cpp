// The outbound URL policy and the form codecs, case by case.
#include "core/net/service_url.h"

#include <gtest/gtest.h>

namespace tovi::service_url_test {
namespace {

// Pins down the URL policy and the form codecs as plain text functions, with no request sent.
// check_service_url answers with the origin of an accepted URL or with one of the two sentences
// below, and the tables fix which one wins when several rules are broken. The codec tests cover
// both directions, including input that is not well formed.
constexpr const char* kInvalid = "服务地址无效";
constexpr const char* kRefused = "仅支持 HTTPS 或本机服务";

TEST(CheckServiceUrl, AcceptsAndAnswersTheOrigin) {
  // The origin ends at the first slash, question mark or hash, so an @ in the path is not taken
  // for user information. A port is kept as written, and a host outside ASCII is returned
  // unconverted.
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com/mcp?x=1", "https://example.com"},
      {"https://example.com", "https://example.com"},
      {"https://example.com#frag", "https://example.com"},
      {"https://example.com?q", "https://example.com"},
      {"https://user.example/a@b", "https://user.example"},
      {"http://127.0.0.1:8080/mcp", "http://127.0.0.1:8080"},
      {"http://localhost/", "http://localhost"},
      {"http://localhost:1", "http://localhost:1"},
      {"https://例子.测试/路径", "https://例子.测试"},
      {"https://e.com/a\"b\\c", "https://e.com"},
  };
  for (const auto& [url, origin] : cases) {
    auto checked = check_service_url(url);
    ASSERT_TRUE(checked) << url << ": " << checked.error().message;
    EXPECT_EQ(*checked, origin) << url;
  }
}

TEST(CheckServiceUrl, RefusesWithTheRightSentence) {
  const std::pair<const char*, const char*> cases[] = {
      {"example.com", kInvalid},
      {"https://", kInvalid},
      {"https:///path", kInvalid},
      {"https://user:pw@example.com/", kInvalid},
      {"https://example.com/a b", kInvalid},
      {"https://example.com/?q=a\tb", kInvalid},
      {"ftp://exa mple.com/", kInvalid},  // white space is found before the scheme is judged
      {"https://example.com/\u3000", kInvalid},
      {"https://example.com/\u00a0", kInvalid},
      {"https://example.com/\u2009", kInvalid},
      {"https://example.com/\u0085", kInvalid},
      {"https://example.com/\x7f", kInvalid},
      {"HTTPS://example.com/", kRefused},
      {"http://example.com/", kRefused},
      {"http://127.0.0.1.evil.example/", kRefused},
      {"http://localhost.evil.example/", kRefused},
      {"http://localhostx:80/", kRefused},
      {"http://[::1]:80/", kRefused},
      {"file://localhost/etc/passwd", kRefused},
  };
  for (const auto& [url, message] : cases) {
    auto checked = check_service_url(url);
    ASSERT_FALSE(checked) << url;
    EXPECT_EQ(checked.error().message, message) << url;
    EXPECT_TRUE(checked.error().causes.empty());
  }
}

TEST(CheckServiceUrl, LoopbackIsTheExactHost) {
  EXPECT_TRUE(is_loopback_url("http://127.0.0.1:9/x"));
  EXPECT_TRUE(is_loopback_url("https://localhost/x"));
  EXPECT_FALSE(is_loopback_url("https://127.0.0.2/x"));
  EXPECT_FALSE(is_loopback_url("https://localhost.example/x"));
  EXPECT_EQ(url_host("https://a.example:443/p"), "a.example");
}

TEST(FormEncode, SortedKeysNullsLeftOutSpacesAsPercent) {
  EXPECT_EQ(form_encode(Json{{"b", "x y"}, {"a", 1}, {"c", nullptr}}), "a=1&b=x%20y");
  // Booleans and arrays keep their key with an empty value, while a null drops the key altogether.
  EXPECT_EQ(form_encode(Json{{"t", true}, {"list", Json::array({1})}, {"f", 1.5}}), "f=1.5&list=&t=");
  EXPECT_EQ(form_encode(Json::array({1, 2})), "");
  EXPECT_EQ(form_encode(Json("a=b")), "");
  EXPECT_EQ(form_encode(Json()), "");
  EXPECT_EQ(form_encode(Json::object()), "");
  EXPECT_EQ(form_encode(Json{{"redirect uri", "http://127.0.0.1:1/cb?a=b&c"}}),
            "redirect%20uri=http%3A%2F%2F127.0.0.1%3A1%2Fcb%3Fa%3Db%26c");
}

TEST(PercentCodecs, EncodeEveryByteButTheUnreserved) {
  // These are the unreserved characters; other text is escaped byte by byte, so one Chinese
  // character yields three escapes.
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("中"), "%E4%B8%AD");
  EXPECT_EQ(percent_encode("a+b /"), "a%2Bb%20%2F");
}

TEST(PercentCodecs, DecodeKeepsBrokenEscapes) {
  // In "%%41" the first percent sign has no two hex digits after it and stays, then %41 becomes A.
  // "%2B" gives a plus and not a space, so decoded text is not decoded again. A lone FF byte is
  // invalid UTF-8 and is replaced.
  const std::pair<const char*, const char*> cases[] = {
      {"%41", "A"}, {"%4a%4A", "JJ"},    {"a+b", "a b"},    {"%", "%"},       {"%4", "%4"},   {"%zz", "%zz"},
      {"%2B", "+"}, {"%E4%B8%AD", "中"}, {"%FF", "\uFFFD"}, {"100%", "100%"}, {"%%41", "%A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
  // A bare question mark already counts as a query, even with nothing after it.
  EXPECT_TRUE(has_query("https://a/?"));
  EXPECT_FALSE(has_query("https://a/#x"));
}

}  // namespace
}  // namespace tovi::service_url_test
