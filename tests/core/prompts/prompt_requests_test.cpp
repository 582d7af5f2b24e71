// The prompt library's GET runner against stand-in services on the
// loopback interface, over HTTP and HTTPS.
#include "core/prompts/prompt_requests.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/stand_in_server.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::StandInServer;
using test::TempDir;

// The marker counts only after a newline, so the row that starts with it directly isn't split. In
// the second row the cut falls at the last marker, 201, and the earlier one stays in the body. A
// missing, non-numeric or too large number (70000 doesn't fit 16 bits) gives status 0, but the
// marker still counts as found.
TEST(StatusMarker, TheLastMarkerCarriesTheStatus) {
  struct Case {
    std::string output;
    bool found;
    uint16_t status;
    std::string body;
  };
  const Case cases[] = {
      {"body\n__TOVI_STATUS__:200", true, 200, "body"},
      {"a\n__TOVI_STATUS__:500\nb\n__TOVI_STATUS__:201\n", true, 201, "a\n__TOVI_STATUS__:500\nb"},
      {"\n__TOVI_STATUS__:", true, 0, ""},
      {"\n__TOVI_STATUS__:abc", true, 0, ""},
      {"\n__TOVI_STATUS__:70000", true, 0, ""},
      {"__TOVI_STATUS__:200", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const Case& c : cases) {
    auto split = split_status_marker(c.output);
    ASSERT_EQ(split.has_value(), c.found) << c.output;
    if (!split) continue;
    EXPECT_EQ(split->status, c.status) << c.output;
    EXPECT_EQ(split->body, c.body) << c.output;
  }
}

// The resources directory holds no native/bin/curl, the place where RunCurlRefusals plants its
// own, so these tests run a real curl from elsewhere.
class RunCurl : public ::testing::Test {
 protected:
  TempDir resources;
  ScopedEnv env{"TOVI_RESOURCES", resources.path().c_str()};
  StandInServer server;
  std::string url(const std::string& path) const { return server.origin() + path; }
};

TEST_F(RunCurl, OnlyATwoHundredGivesItsBody) {
  EXPECT_EQ(run_curl(url("/status/200")), "body of 200");
  // An empty body of a 200 is a value, distinct from the missing result of a failure.
  EXPECT_EQ(run_curl(url("/empty")), "");
  EXPECT_FALSE(run_curl(url("/status/404")));
  EXPECT_FALSE(run_curl(url("/status/500")));
  EXPECT_FALSE(run_curl("http://127.0.0.1:1/"));
}

TEST_F(RunCurl, ABodyHoldingTheMarkerIsCutAtCurlsOwn) {
  EXPECT_EQ(run_curl(url("/marker")), "before\n__TOVI_STATUS__:500\nmiddle\n__TOVI_HEADER_BYTES__:3\nafter");
}

TEST_F(RunCurl, FollowsFiveRedirectsButNotSix) {
  EXPECT_EQ(run_curl(url("/redirect/5")), "arrived");
  EXPECT_FALSE(run_curl(url("/redirect/6")));
}

// Curl reads brackets as a range unless told not to, and the quote and backslash must survive
// whatever quoting carries the URL to it.
TEST_F(RunCurl, TheUrlReachesTheServerIntact) {
  auto body = run_curl(url("/echo/q\"b\\s?x=[1]"));
  ASSERT_TRUE(body);
  auto echo = parse_json(*body);
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["url"], "/echo/q\"b\\s?x=[1]");
  EXPECT_EQ((*echo)["method"], "GET");
}

// The number is the nesting depth: 2 gives [[]]. 128 levels are accepted and 129 refused. The last
// two replies are 200s whose bodies aren't JSON.
TEST_F(RunCurl, JsonDocumentsAreBoundedAndMustParse) {
  EXPECT_EQ(fetch_json_document(url("/deep/2")), Json::array({Json::array()}));
  EXPECT_TRUE(fetch_json_document(url("/deep/128")));
  EXPECT_FALSE(fetch_json_document(url("/deep/129")));
  EXPECT_FALSE(fetch_json_document(url("/empty")));
  EXPECT_FALSE(fetch_json_document(url("/status/200")));
}

TEST(RunCurlRefusals, ARefusedUrlStartsNoProcess) {
  TempDir resources;
  ScopedEnv env("TOVI_RESOURCES", resources.path().c_str());
  const fs::path bin = resources.path() / "native" / "bin";
  fs::create_directories(bin);
  // Leaves a file named "ran" beside itself, so the file exists only if a process was started.
  test::write_file(bin / "curl", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n");
  ::chmod((bin / "curl").c_str(), 0755);
  for (const char* url : {"http://example.com/", "ftp://127.0.0.1/", "https://a b/", "https://u@h/"})
    EXPECT_FALSE(run_curl(url)) << url;
  EXPECT_FALSE(fs::exists(bin / "ran"));
  EXPECT_FALSE(run_curl("https://example.com/"));  // the stand-in prints no status
  // The control for the check above: it shows that the planted curl is the one run_curl starts, so
  // its absence earlier meant something.
  EXPECT_TRUE(fs::exists(bin / "ran"));
}

// An HTTPS service on 127.0.0.2 whose certificate curl trusts through
// CURL_CA_BUNDLE, beside a plain HTTP one.
TEST(RunCurlHttps, RedirectsFromHttpsToHttpAreRefused) {
  TempDir dir;
  ScopedEnv resources("TOVI_RESOURCES", dir.path().c_str());
  const fs::path cert = test::make_test_certificate(dir.path(), "127.0.0.2");
  ScopedEnv bundle("CURL_CA_BUNDLE", cert.c_str());
  StandInServer plain;
  StandInServer secure({.host = "127.0.0.2", .routes = {}, .cert = cert, .key = dir.path() / "key.pem"});
  ASSERT_EQ(secure.origin().substr(0, 8), "https://");

  EXPECT_EQ(run_curl(secure.origin() + "/status/200"), "body of 200");
  // 127.0.0.2 stands for a remote service here: a redirect it names, even
  // to itself, may not lead to a loopback address.
  EXPECT_FALSE(run_curl(secure.origin() + "/redirect/2"));
  // The same two hops are allowed when the first URL is itself on this machine.
  EXPECT_EQ(run_curl(plain.origin() + "/redirect/2"), "arrived");
  const std::string down = plain.origin() + "/status/200";
  EXPECT_FALSE(run_curl(secure.origin() + "/to/" + down));
  // From plain HTTP, a hop to HTTPS or HTTP is allowed.
  EXPECT_EQ(run_curl(plain.origin() + "/to/" + secure.origin() + "/status/200"), "body of 200");
  EXPECT_EQ(run_curl(plain.origin() + "/to/" + down), "body of 200");
}

}  // namespace
}  // namespace tovi
