// The address checks and the public address test of web media fetching,
// and what curl is told on its standard input.
#include <gtest/gtest.h>

#include <string>

#include "core/library/web_fetch.h"
#include "core/net/curl_request.h"

namespace tovi::test {
namespace {

// The tests compare whole messages, so a change of wording in the fetch code has to be repeated
// here. The text also shows which check refused an address, not just that one did.
constexpr const char* kHttpsOnly = "网页图片仅支持 HTTPS 地址";
constexpr const char* kInvalid = "网页图片地址无效";
constexpr const char* kHostRefused = "网页图片需使用公开域名，地址中不能包含端口或登录信息";
constexpr const char* kReserved = "网页图片需使用公开域名";

// A host of `length` characters: three labels of 63, one of the rest, ".cn".
std::string long_host(size_t length) {
  // Three labels of 63 with their dots take 192 characters and ".cn" takes 3, so the fourth label
  // gets `length` - 195. For 253 that is 58 letters and for 254 it is 59, both within the 63 a
  // label may have, so only the total length differs. `length` must be at least 196: 195 leaves an
  // empty label, and less wraps around.
  const std::string full(63, 'a');
  return full + "." + full + "." + full + "." + std::string(length - 195, 'b') + ".cn";
}

// Where an address breaks two rules, its row fixes which one answers. A leading space fails the
// scheme check before the character check, a space right after the slashes is refused before the
// host is judged, and a bare localhost fails for its missing dot before the reserved names are
// tried.
TEST(WebFetchAddress, ChecksInOrder) {
  struct Case {
    std::string address;
    std::string expected;
  };  // the host, or the refusal
  // Scheme, host and slash take 24 characters, so 8192 - 24 letters make an address of exactly
  // 8192, which passes, and one letter more is refused. The host comes back in the case it was
  // written in, though reserved names match in either case. They match whole labels: nas.home.arpa
  // is reserved, myhome.arpa is not.
  const Case cases[] = {
      {"https://cdn.example.com/a/b.png?sig=1#x", "cdn.example.com"},
      {"https://CDN.Example.COM", "CDN.Example.COM"},
      {"https://a-b.c0.example.org?x", "a-b.c0.example.org"},
      {"https://x.y2k#frag", "x.y2k"},
      {"HTTPS://cdn.example.com/a.png", kHttpsOnly},
      {"http://cdn.example.com/a.png", kHttpsOnly},
      {" https://cdn.example.com/", kHttpsOnly},
      {"https://cdn.example.com/a b.png", kInvalid},
      {"https://cdn.example.com/a\\b.png", kInvalid},
      {"https://cdn.example.com/\x7f", kInvalid},
      {"https://cdn.example.com/\t", kInvalid},
      {"https://cdn.example.com/\xE5\x9B\xBE.png", kInvalid},
      {"https://cdn.example.com/" + std::string(8192 - 24, 'a'), "cdn.example.com"},
      {"https://cdn.example.com/" + std::string(8192 - 23, 'a'), kInvalid},
      {"https:// cdn.example.com", kInvalid},
      {"https://", kHostRefused},
      {"https:///a.png", kHostRefused},
      {"https://localhost/a.png", kHostRefused},  // no dot
      {"https://cdn.example.com:443/a.png", kHostRefused},
      {"https://user:pw@cdn.example.com/a.png", kHostRefused},
      {"https://93.184.216.34/a.png", kHostRefused},
      {"https://[2001:4860::1]/a.png", kHostRefused},
      {"https://cdn_1.example.com/", kHostRefused},
      {"https://cdn.example.com./", kHostRefused},
      {"https://-cdn.example.com/", kHostRefused},
      {"https://cdn-.example.com/", kHostRefused},
      {"https://cdn..example.com/", kHostRefused},
      {"https://" + std::string(64, 'a') + ".com/", kHostRefused},
      {std::string("https://").append(63, 'a').append(".com/"), std::string(63, 'a').append(".com")},
      {"https://" + long_host(253) + "/", long_host(253)},
      {"https://" + long_host(254) + "/", kHostRefused},
      {"https://cdn.example.123/", kHostRefused},
      {"https://printer.local/a.png", kReserved},
      {"https://PRINTER.LOCAL/a.png", kReserved},
      {"https://home.arpa/", kReserved},
      {"https://Home.Arpa/", kReserved},
      {"https://nas.home.arpa/", kReserved},
      {"https://db.internal/", kReserved},
      {"https://a.localhost/", kReserved},
      {"https://notlocal.com/", "notlocal.com"},
      {"https://local.com/", "local.com"},
      {"https://myhome.arpa/", "myhome.arpa"},
  };
  for (const auto& c : cases) {
    const auto host = web_address_host(c.address);
    EXPECT_EQ(host ? *host : host.error().message, c.expected) << c.address;
  }
}

TEST(WebFetchAddress, PublicAddressesAtBothSidesOfEveryRange) {
  struct Case {
    const char* ip;
    bool is_public;
  };
  const Case cases[] = {
      {"0.0.0.0", false},
      {"0.255.255.255", false},
      {"1.0.0.0", true},
      {"9.255.255.255", true},
      {"10.0.0.0", false},
      {"10.255.255.255", false},
      {"11.0.0.0", true},
      {"100.63.255.255", true},
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"126.255.255.255", true},
      {"127.0.0.1", false},
      {"127.255.255.255", false},
      {"128.0.0.0", true},
      {"169.253.255.255", true},
      {"169.254.0.0", false},
      {"169.254.255.255", false},
      {"169.255.0.0", true},
      {"172.15.255.255", true},
      {"172.16.0.0", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"191.255.255.255", true},
      {"192.0.0.0", false},
      {"192.0.0.255", false},
      {"192.0.1.0", true},
      {"192.0.1.255", true},
      {"192.0.2.0", false},
      {"192.0.2.255", false},
      {"192.0.3.0", true},
      {"192.88.98.255", true},
      {"192.88.99.0", false},
      {"192.88.99.255", false},
      {"192.88.100.0", true},
      {"192.167.255.255", true},
      {"192.168.0.0", false},
      {"192.168.255.255", false},
      {"192.169.0.0", true},
      {"198.17.255.255", true},
      {"198.18.0.0", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"198.51.99.255", true},
      {"198.51.100.0", false},
      {"198.51.100.255", false},
      {"198.51.101.0", true},
      {"203.0.112.255", true},
      {"203.0.113.0", false},
      {"203.0.113.255", false},
      {"203.0.114.0", true},
      {"223.255.255.255", true},
      {"224.0.0.0", false},
      {"255.255.255.255", false},
      {"::", false},
      {"::1", false},
      {"::ffff:8.8.8.8", false},
      {"1fff:ffff::", false},
      {"2000::", true},
      {"2001::", false},
      {"2001:1ff:ffff::", false},
      {"2001:200::", true},
      {"2001:db7:ffff::", true},
      {"2001:db8::", false},
      {"2001:db8:ffff::", false},
      {"2001:db9::", true},
      {"2001:4860::8888", true},
      {"2001:ffff::", true},
      {"2002::", false},
      {"2002:ffff::", false},
      {"2003::", true},
      {"3ffe:ffff::", true},
      {"3fff::", false},
      {"3fff:fff:ffff::", false},
      {"3fff:1000::", true},
      {"3fff:ffff::", true},
      {"4000::", false},
      {"fc00::1", false},
      {"fe80::1", false},
      {"ff02::1", false},
  };
  for (const auto& c : cases) {
    const auto ip = parse_ip(c.ip);
    // This must stop the test, because the next line reads the parsed value.
    ASSERT_TRUE(ip.has_value()) << c.ip;
    EXPECT_EQ(is_public_ip(*ip), c.is_public) << c.ip;
    // The text must survive the round trip, so a new row has to be spelled the way `ip_text`
    // writes it, in lower case and with zeros shortened.
    EXPECT_EQ(ip_text(*ip), c.ip);
  }
}

TEST(WebFetchAddress, CurlReadsTheAddressAsOneQuotedLine) {
  EXPECT_EQ(curl_config_text(CurlConfig().set("url", "https://cdn.example.com/a.png?sig=x")),
            "url = \"https://cdn.example.com/a.png?sig=x\"\n");
  EXPECT_EQ(curl_config_text(CurlConfig().set("url", "https://a.example.com/\"q\"\\")),
            "url = \"https://a.example.com/\\\"q\\\"\\\\\"\n");
}

}  // namespace
}  // namespace tovi::test
