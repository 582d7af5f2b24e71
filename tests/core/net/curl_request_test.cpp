// Outbound requests through curl: the configuration text, the arguments a
// stand-in curl receives, the reader of curl's output, and real requests to
// a stand-in service on 127.0.0.1.
#include "core/net/curl_request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "shared/platform_desktop.h"

#include "tests/support/recording_curl.h"
#include "tests/support/stand_in_server.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::RecordingCurl;
using test::ScopedEnv;
using test::StandInServer;
using test::TempDir;

// Follows a request through curl from both ends: the configuration text written for it, and the
// printed output read back as a reply. The text goes to curl on standard input, and its write-out
// line makes curl add the header byte count after the body, which read_curl_reply uses to split
// headers from body. RecordingCurl stands in for the program where the exact input matters, and
// hand-built output covers the reader's edge cases. The last group sends real requests to a local
// server, to show that escaping, status handling and JSON reading agree with what curl does.
TEST(CurlConfig, LinesInOrderWithEscapes) {
  auto bare = curl_request_config("https://e.com/", "GET", {}, std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, "url = \"https://e.com/\"\nrequest = \"GET\"\n");

  // The URL, the header values and the body share one escaping rule: quotes and backslashes gain a
  // backslash, while the tab in the Authorization value stays a real tab.
  auto full = curl_request_config("https://e.com/a\"b\\c", "POST", {{"Authorization", "Bearer t\tk"}, {"X-B", "\"q\""}},
                                  std::string("{\"a\":\"x\\y\"}"));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full,
            "url = \"https://e.com/a\\\"b\\\\c\"\n"
            "request = \"POST\"\n"
            "header = \"Authorization: Bearer t\tk\"\n"
            "header = \"X-B: \\\"q\\\"\"\n"
            "data-binary = \"{\\\"a\\\":\\\"x\\\\y\\\"}\"\n");
  // Carriage return and line feed become the two-character escapes \r and \n, because a raw line
  // break would end the quoted value. The tab and the UTF-8 bytes pass through unchanged.
  EXPECT_EQ(escape_curl_config_value("a\\\"\r\n\t中"), "a\\\\\\\"\\r\\n\t中");
}

// Header values with a line break are refused and not escaped, since curl turns the escape back
// into a real line break, which would end the header early and start another. A body may contain
// line breaks.
TEST(CurlConfig, LineBreakInAHeaderValueIsRefused) {
  for (const char* value : {"a\nb", "a\rb", "\n"}) {
    auto config = curl_request_config("https://e.com/", "GET", {{"X", value}}, std::nullopt);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message, "无效请求头");
  }
}

// The reply of a stand-in curl run with --include and the header byte count.
constexpr const char* kCreatedReply = "HTTP/1.1 201 Created\r\nX: y\r\n\r\n{\"ok\":true}\n__TOVI_HEADER_BYTES__:30";

TEST(CurlRequest, RunsTheBundledCurlWithItsArgumentsAndTheRequestOnStandardInput) {
  // The count of 30 in kCreatedReply is 22 bytes of status line, 6 of "X: y" and 2 of blank line,
  // each with its line ending, so the body starts at the brace.
  RecordingCurl curl(kCreatedReply);
  auto reply = curl_request("https://e.com/mcp", "POST", {{"Accept", "application/json"}}, std::string("{}"));
  ASSERT_TRUE(reply) << reply.error().joined();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "{\"ok\":true}");
  // curl honours -q only as the first argument; it keeps a user's own curl configuration out of
  // the run. The dash after --config means standard input, so the URL, headers and body never
  // appear in the process arguments.
  EXPECT_EQ(test::read_file(curl.bin / "args"), "-q\n--config\n-\n");
  // The reader depends on two of these lines: include puts the headers in front of the body, and
  // write-out adds their size at the end. globoff keeps brackets and braces in a URL literal, and
  // the size limit is 60 * 1,048,576 = 62,914,560 bytes.
  EXPECT_EQ(test::read_file(curl.bin / "config"),
            "url = \"https://e.com/mcp\"\nrequest = \"POST\"\nheader = \"Accept: application/json\"\n"
            "data-binary = \"{}\"\nsilent\nshow-error\ninclude\ngloboff\nmax-time = \"90\"\n"
            "max-filesize = \"62914560\"\nproto = \"=https,http\"\n"
            "write-out = \"\\n__TOVI_HEADER_BYTES__:%{size_header}\"\n");
}

TEST(CurlRequest, RefusalsStartNoProcess) {
  RecordingCurl curl(kCreatedReply);
  auto header = curl_request("https://e.com/", "GET", {{"X", "a\nInjected: yes"}}, std::nullopt);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().message, "无效请求头");
  auto url = curl_request("http://e.com/", "GET", {}, std::nullopt);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message, "仅支持 HTTPS 或本机服务");
  EXPECT_FALSE(fs::exists(curl.bin / "args"));
}

TEST(CurlRequest, WithoutABundledCurlTheSystemOneRuns) {
  TempDir empty;
  EXPECT_EQ(curl_program(empty.path()).value(), fs::path("/usr/bin/curl"));
  // An empty resource path falls back in the same way as a directory without a bundled curl.
  EXPECT_EQ(curl_program({}).value(), fs::path("/usr/bin/curl"));
}

// What curl prints, as read_curl_reply sees it.
std::string printed(const std::string& headers, const std::string& body) {
  return headers + body + std::string(kHeaderBytesMarker) + std::to_string(headers.size());
}

TEST(CurlReplyReader, Cases) {
  struct Case {
    const char* name;
    std::string output;
    uint16_t status;
    std::string session;
    std::string body;
  };
  // The header count spans interim blocks too, and status and session id are taken from the last
  // block inside it. A status that is missing, unreadable or too large for 16 bits, such as 70000,
  // gives 0 and not an error. When marker text also occurs in the body, the last marker is the one
  // that counts.
  const Case cases[] = {
      {"interim then final", printed("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nA: b\r\n\r\n", "{}"), 200, "",
       "{}"},
      {"HTTP/2 without body", printed("HTTP/2 204\r\n\r\n", ""), 204, "", ""},
      {"unreadable status", printed("HTTP/1.1 abc OK\r\n\r\n", "x"), 0, "", "x"},
      {"status above 65535", printed("HTTP/1.1 70000 X\r\n\r\n", ""), 0, "", ""},
      {"status with plus", printed("HTTP/1.1 +201 X\r\n\r\n", ""), 201, "", ""},
      {"no status piece", printed("HTTP/1.1\r\n\r\n", ""), 0, "", ""},
      {"session id in any case, trimmed",
       printed("HTTP/1.1 200 OK\r\nX-Mcp-Session-Id: no\r\nMCP-SESSION-ID:  \tabc \r\nmcp-session-id: second\r\n\r\n",
               ""),
       200, "abc", ""},
      {"session id of the final block only",
       printed("HTTP/1.1 100 Continue\r\nmcp-session-id: early\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", ""), 200, "", ""},
      {"body that begins like a reply", printed("HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 500 No\r\n\r\nrest"), 200, "",
       "HTTP/1.1 500 No\r\n\r\nrest"},
      {"line feeds only", printed("HTTP/1.1 404 Not Found\nA: b\n\n", "gone"), 404, "", "gone"},
      {"invalid UTF-8 in the body",
       printed("HTTP/1.1 200 OK\r\n\r\n",
               "a\xff"
               "b"),
       200, "", "a\uFFFDb"},
      {"marker text inside the body",
       printed("HTTP/1.1 200 OK\r\n\r\n", std::string("x") + std::string(kHeaderBytesMarker) + "0"), 200, "",
       std::string("x") + std::string(kHeaderBytesMarker) + "0"},
  };
  for (const Case& c : cases) {
    auto reply = read_curl_reply(c.output);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().message;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->mcp_session_id, c.session) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
  }
}

TEST(CurlReplyReader, MissingHeadersAreAnError) {
  // A count must be present, numeric, within the printed bytes and cover a complete header block.
  // In the third output 17 is the true length of the status line, but no blank line closes the
  // block; in the fifth, 99 exceeds the 19 bytes printed.
  const std::string outputs[] = {
      "",
      std::string(kHeaderBytesMarker) + "0",
      "HTTP/1.1 200 OK\r\n" + std::string(kHeaderBytesMarker) + "17",
      "HTTP/1.1 200 OK\r\n\r\n",                                           // no write-out at all
      "HTTP/1.1 200 OK\r\n\r\n" + std::string(kHeaderBytesMarker) + "99",  // more than was printed
      "HTTP/1.1 200 OK\r\n\r\n" + std::string(kHeaderBytesMarker) + "x",
  };
  for (const std::string& output : outputs) {
    auto reply = read_curl_reply(output);
    ASSERT_FALSE(reply) << output;
    EXPECT_EQ(reply.error().message, "服务响应缺少 HTTP 标头");
  }
}

// ---------------------------------------------------------------------------
// Real requests to the stand-in service

class CurlAgainstServer : public ::testing::Test {
 protected:
  TempDir resources;  // no native/bin/curl: the system's curl runs
  ScopedEnv env{"TOVI_RESOURCES", resources.path().c_str()};
  StandInServer server;
  std::string url(const std::string& path) const { return server.origin() + path; }
};

TEST_F(CurlAgainstServer, EveryStatusComesBackAndOnlyTwoHundredsPassTheCheck) {
  // 301 marks the edge of the check: curl_request returns it as a normal reply, while
  // http_request_checked turns it into an error like 404 and 500.
  for (int status : {200, 204, 301, 404, 500}) {
    const std::string path = "/status/" + std::to_string(status);
    auto reply = curl_request(url(path), "GET", {}, std::nullopt);
    ASSERT_TRUE(reply) << reply.error().joined();
    EXPECT_EQ(reply->status, status);
    // A 204 reply has no body by the HTTP standard, hence the empty string.
    EXPECT_EQ(reply->body, status == 204 ? "" : "body of " + std::to_string(status));
    auto checked = http_request_checked(url(path), "GET", {}, std::nullopt);
    EXPECT_EQ(checked.ok(), status < 300) << status;
    if (!checked) {
      EXPECT_EQ(checked.error().message, "服务返回 HTTP " + std::to_string(status));
    }
  }
}

TEST_F(CurlAgainstServer, InterimReplySessionHeaderAndBodiesThatLookLikeMarkers) {
  auto interim = curl_request(url("/interim"), "GET", {}, std::nullopt);
  ASSERT_TRUE(interim) << interim.error().joined();
  EXPECT_EQ(interim->status, 200);
  EXPECT_EQ(interim->body, "{}");

  auto session = curl_request(url("/session"), "POST", {}, std::string("{}"));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->mcp_session_id, "sess-42");

  // This body carries a complete marker with the count 3; splitting there would cut the body
  // short, so the reader must use the one curl appends after it.
  auto marker = curl_request(url("/marker"), "GET", {}, std::nullopt);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->body, "before\n__TOVI_STATUS__:500\nmiddle\n__TOVI_HEADER_BYTES__:3\nafter");

  auto http_body = curl_request(url("/http-body"), "GET", {}, std::nullopt);
  ASSERT_TRUE(http_body);
  EXPECT_EQ(http_body->status, 200);
  EXPECT_EQ(http_body->body, "HTTP/1.1 200 OK\r\n\r\nnot a header block");

  auto latin = curl_request(url("/latin1"), "GET", {}, std::nullopt);
  ASSERT_TRUE(latin);
  EXPECT_EQ(latin->body, "a\uFFFDb");
}

TEST_F(CurlAgainstServer, RedirectsAreNotFollowed) {
  auto reply = curl_request(url("/redirect/1"), "GET", {}, std::nullopt);
  ASSERT_TRUE(reply);
  // curl follows redirects only when told to, and the configuration checked above has no such
  // line, so the 302 itself is the reply.
  EXPECT_EQ(reply->status, 302);
}

TEST_F(CurlAgainstServer, TheRequestArrivesAsWritten) {
  // Quotes, backslashes, a tab and a line break must survive two steps, the escaping here and
  // curl's own unescaping, and reach the server unchanged.
  auto reply = curl_request(url("/echo/a\"b\\c?x=1"), "PUT", {{"Authorization", "Bearer s3cr\"t"}, {"X-Tab", "a\tb"}},
                            std::string("line1\nline2\\"));
  ASSERT_TRUE(reply) << reply.error().joined();
  auto echo = parse_json(reply->body);
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["method"], "PUT");
  EXPECT_EQ((*echo)["url"], "/echo/a\"b\\c?x=1");
  EXPECT_EQ((*echo)["body"], "line1\nline2\\");
  const Json& headers = (*echo)["headers"];
  auto header = [&](const std::string& name) {
    // The echoed headers are one flat array of name, value, name, value, so the loop steps by two.
    // Writing the bound as i + 1 < size keeps it from wrapping around on an empty array.
    for (size_t i = 0; i + 1 < headers.size(); i += 2)
      if (headers[i] == name) return headers[i + 1].get<std::string>();
    return std::string("<absent>");
  };
  EXPECT_EQ(header("Authorization"), "Bearer s3cr\"t");
  EXPECT_EQ(header("X-Tab"), "a\tb");
}

TEST_F(CurlAgainstServer, JsonReadersBoundTheNesting) {
  // 128 levels is the deepest nesting accepted; one more is refused with its own message.
  auto ok = get_json(url("/deep/128"));
  ASSERT_TRUE(ok) << ok.error().joined();
  EXPECT_TRUE(ok->is_array());
  auto deep = get_json(url("/deep/129"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "JSON 嵌套层数超过 128 层");
  auto not_json = get_json(url("/status/200"));
  EXPECT_FALSE(not_json);
  // This body is not JSON either, yet the error names the status, so the status is checked before
  // the body is parsed.
  auto failed = get_json(url("/status/404"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "服务返回 HTTP 404");
}

TEST_F(CurlAgainstServer, PostFormJsonSendsTheEncodedForm) {
  auto echo = post_form_json(url("/echo"), Json{{"grant_type", "refresh_token"}, {"refresh_token", "a b+c"}});
  ASSERT_TRUE(echo) << echo.error().joined();
  EXPECT_EQ((*echo)["method"], "POST");
  // The space becomes %20 and the plus %2B; a bare plus would be read back as a space by a form
  // decoder.
  EXPECT_EQ((*echo)["body"], "grant_type=refresh_token&refresh_token=a%20b%2Bc");
  const Json& headers = (*echo)["headers"];
  // Searches names and values alike for the exact text, so a content type with a charset added
  // would not match.
  EXPECT_NE(std::find(headers.begin(), headers.end(), Json("application/x-www-form-urlencoded")), headers.end());
}

TEST_F(CurlAgainstServer, ACurlFailureNamesItsExitCode) {
  // Nothing listens on port 1.
  auto reply = curl_request("http://127.0.0.1:1/", "GET", {}, std::nullopt);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "网络请求失败（curl 7）");
}

}  // namespace
}  // namespace tovi
