// The prompt service client's transport against a bare Node endpoint on
// 127.0.0.1: ids and headers as sent, the session id kept from any reply,
// the four outcomes and the event-stream reading.
#include "core/prompts/mcp_transport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/stand_in_server.h"

namespace tovi {
namespace {

using Kind = PromptMcpReply::Kind;
using test::StandInOptions;
using test::StandInServer;

// The script behaves differently for each path, so the tests choose a behaviour through the URL
// and need no further options.
StandInOptions raw_server() {
  StandInOptions options;
  options.script = "tests/mcp_client/raw_mcp_server.mjs";
  return options;
}

class McpTransport : public ::testing::Test {
 protected:
  // The test framework builds a new fixture for each test, so each one gets a server of its own.
  StandInServer server{raw_server()};

  PromptMcpConnection connection(const std::string& path) {
    // Starts without token or session id and with the counter at 0. The counter is raised before
    // it is used, so the first call carries id 1.
    return PromptMcpConnection{server.origin() + path, "", std::nullopt, 0};
  }
};

// The headers the endpoint received, as name/value pairs in order.
std::vector<std::pair<std::string, std::string>> received_headers(const Json& result) {
  std::vector<std::pair<std::string, std::string>> out;
  // Expects a result from /echo, the path that returns the headers it received. They come as one
  // flat array in which name and value alternate, hence the step of two in the loop.
  const Json& raw = result["headers"];
  for (size_t i = 0; i + 1 < raw.size(); i += 2) out.emplace_back(raw[i], raw[i + 1]);
  return out;
}

std::vector<std::string> header_names(const Json& result) {
  std::vector<std::string> names;
  for (const auto& [name, value] : received_headers(result)) {
    // Keeps only the headers the transport sets on purpose. Others, such as Host, would tie the
    // comparison to the HTTP library. Names are compared exactly as sent, including upper and
    // lower case.
    if (name == "Content-Type" || name == "Accept" || name == "Authorization" || name == "mcp-session-id")
      names.push_back(name);
  }
  return names;
}

TEST_F(McpTransport, IdsCountEveryCallAndNotificationsCarryNone) {
  PromptMcpConnection conn = connection("/echo");
  // An empty token is different from no token at all; this checks that the empty one does not
  // produce an Authorization header with nothing after it.
  conn.bearer = "";
  PromptMcpReply first = prompt_mcp_rpc(conn, "initialize", Json::object());
  ASSERT_EQ(first.kind, Kind::Ok) << first.error.message;
  EXPECT_EQ(first.result["request"], Json::parse(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{}})"));
  // An empty token and an empty session id send neither header.
  EXPECT_EQ(header_names(first.result), (std::vector<std::string>{"Content-Type", "Accept"}));

  PromptMcpReply note = prompt_mcp_rpc(conn, "notifications/initialized", Json::object());
  EXPECT_EQ(note.kind, Kind::Ok);
  EXPECT_TRUE(note.result.is_null());
  // The notification uses up number 2 although nothing answers to it, so the next request carries
  // 3.
  EXPECT_EQ(conn.next_id, 2u);

  conn.bearer = "tok";
  conn.session_id = "s-1";
  PromptMcpReply third = prompt_mcp_rpc(conn, "prompts/list", Json{{"cursor", "c"}});
  ASSERT_EQ(third.kind, Kind::Ok);
  EXPECT_EQ(third.result["request"]["id"], 3);
  EXPECT_EQ(third.result["request"]["params"], Json({{"cursor", "c"}}));
  EXPECT_EQ(header_names(third.result),
            (std::vector<std::string>{"Content-Type", "Accept", "Authorization", "mcp-session-id"}));
  const std::vector<std::pair<std::string, std::string>> wanted = {
      {"Accept", "application/json, text/event-stream"}, {"Authorization", "Bearer tok"}, {"mcp-session-id", "s-1"}};
  for (const auto& [name, value] : wanted) {
    // Searches for whole pairs at any position, since the order of the headers was already checked
    // through the names.
    const auto headers = received_headers(third.result);
    EXPECT_NE(std::find(headers.begin(), headers.end(), std::make_pair(name, value)), headers.end()) << name;
  }
}

TEST(McpNotification, PrefixOfAtLeastFourteenBytes) {
  // The bare prefix of 14 bytes is enough. Without the slash it is 13 bytes and fails, and the
  // prefix must stand at the very start of the name.
  EXPECT_TRUE(is_mcp_notification("notifications/"));
  EXPECT_TRUE(is_mcp_notification("notifications/initialized"));
  EXPECT_FALSE(is_mcp_notification("notifications"));
  EXPECT_FALSE(is_mcp_notification("tools/notifications/x"));
}

TEST_F(McpTransport, NotificationReplyBodyIsNotRead) {
  // The same /garbage path makes an ordinary request fail as unparsable, so success here shows
  // that the body is left alone for a notification.
  for (const char* path : {"/empty", "/garbage"}) {
    PromptMcpConnection conn = connection(path);
    PromptMcpReply reply = prompt_mcp_rpc(conn, "notifications/initialized", Json::object());
    EXPECT_EQ(reply.kind, Kind::Ok) << path;
    EXPECT_TRUE(reply.result.is_null()) << path;
  }
}

TEST_F(McpTransport, EventStreamTakesTheFirstDataLineWithTheRequestId) {
  struct Case {
    const char* path;
    // A marker inside the result that tells which of the possible answers was taken.
    const char* which;
  };
  for (const Case& c : {Case{"/stream", "answer"}, Case{"/stream-crlf", "answer"}, Case{"/other-id", "plain"}}) {
    PromptMcpConnection conn = connection(c.path);
    conn.next_id = 5;  // the request carries 6; the stream first answers 7
    PromptMcpReply reply = prompt_mcp_rpc(conn, "tools/list", Json::object());
    ASSERT_EQ(reply.kind, Kind::Ok) << c.path << ": " << reply.error.message;
    EXPECT_EQ(reply.result["which"], c.which) << c.path;
  }
  PromptMcpConnection conn = connection("/no-result");
  PromptMcpReply bare = prompt_mcp_rpc(conn, "tools/list", Json::object());
  EXPECT_EQ(bare.kind, Kind::Ok);
  // A reply without a result member still counts as Ok, so callers have to be prepared for a null
  // result.
  EXPECT_TRUE(bare.result.is_null());
}

TEST_F(McpTransport, StatusesAndErrorsMapToOutcomes) {
  struct Case {
    const char* path;
    Kind kind;
    // Set only when authorization is lacking. Other HTTP errors leave it at 0 and name the status
    // in the error text.
    uint16_t status;
    const char* text;  // the Failed error or the MethodNotFound message
  };
  // A method counts as missing either by code -32601 or by a message that contains "not found" in
  // any case. Other errors keep their code in the text; a code that is absent or fractional is
  // shown as 0.
  const Case cases[] = {
      {"/unauthorized", Kind::AuthRequired, 401, ""},
      {"/forbidden-session", Kind::AuthRequired, 403, ""},
      {"/server-error", Kind::Failed, 0, "MCP 服务返回 HTTP 500"},
      {"/garbage", Kind::Failed, 0, "MCP 响应无法解析"},
      {"/stream-none", Kind::Failed, 0, "MCP 响应无法解析"},
      {"/error-32601", Kind::MethodNotFound, 0, "Method missing"},
      {"/error-not-found", Kind::MethodNotFound, 0, "Prompt NOT FOUND here"},
      {"/error-other", Kind::Failed, 0, "MCP 错误(-32602)：bad params"},
      {"/error-no-code", Kind::Failed, 0, "MCP 错误(0)：odd"},
      {"/error-fraction", Kind::Failed, 0, "MCP 错误(0)：odd"},
  };
  for (const Case& c : cases) {
    PromptMcpConnection conn = connection(c.path);
    PromptMcpReply reply = prompt_mcp_rpc(conn, "prompts/list", Json::object());
    EXPECT_EQ(reply.kind, c.kind) << c.path;
    EXPECT_EQ(reply.status, c.status) << c.path;
    // The text sits in a different member depending on the outcome. For the AuthRequired rows this
    // reads the error message, which stays empty.
    const std::string& text = c.kind == Kind::MethodNotFound ? reply.message : reply.error.message;
    EXPECT_EQ(text, c.text) << c.path;
  }
}

TEST_F(McpTransport, SessionIdIsKeptFromRefusalsAndSentLater) {
  PromptMcpConnection conn = connection("/forbidden-session");
  EXPECT_EQ(prompt_mcp_rpc(conn, "initialize", Json::object()).kind, Kind::AuthRequired);
  // The id has to be stored before the outcome is decided, or a 403 would lose it.
  EXPECT_EQ(conn.session_id, "s-403");
  // Only the address changes. The connection stays the same, so the session id carries over until
  // another reply replaces it, here even one with status 500.
  conn.url = server.origin() + "/server-error";
  EXPECT_EQ(prompt_mcp_rpc(conn, "initialize", Json::object()).kind, Kind::Failed);
  EXPECT_EQ(conn.session_id, "s-500");
  // A reply without the header leaves it as it was.
  conn.url = server.origin() + "/echo";
  PromptMcpReply echoed = prompt_mcp_rpc(conn, "initialize", Json::object());
  EXPECT_EQ(conn.session_id, "s-500");
  bool sent = false;
  for (const auto& [name, value] : received_headers(echoed.result))
    sent = sent || (name == "mcp-session-id" && value == "s-500");
  // Checks the id on the wire and not just in the connection: the one kept from the 500 reply goes
  // out with the next request.
  EXPECT_TRUE(sent);
}

TEST(McpTransportFailure, RefusedUrlFailsWithThePolicyMessage) {
  PromptMcpConnection conn{"http://example.com/mcp", "", std::nullopt, 0};
  PromptMcpReply reply = prompt_mcp_rpc(conn, "initialize", Json::object());
  EXPECT_EQ(reply.kind, Kind::Failed);
  EXPECT_EQ(reply.error.message, "仅支持 HTTPS 或本机服务");
  // The counter moved from 0 to 1 although the address was refused, so a failed call uses up an id
  // as well.
  EXPECT_EQ(conn.next_id, 1u);
}

}  // namespace
}  // namespace tovi
