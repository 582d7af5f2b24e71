// Shared pieces of the feedback tests: a local HTTPS error-reporting
// service (tests/support/feedback_service.mjs) with a certificate curl
// trusts through CURL_CA_BUNDLE, tovi-core pointed at it through the
// TOVI_TEST_FEEDBACK_… settings, and readings of the outbox rows.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shared/base64.h"
#include "shared/json.h"
#include "tests/core/runtime/diagnostics_fixtures.h"
#include "tests/support/stand_in_server.h"

namespace tovi::test {

inline constexpr const char* kPublicKey = "d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f";

// The feedback settings of a build whose service host is `host`.
inline EnvChanges feedback_settings(const std::string& host, bool attachments = true) {
  const std::string dsn = std::string("https://") + kPublicKey + "@" + host + "/2";
  return {{"TOVI_TEST_FEEDBACK_HOST", host},
          {"TOVI_TEST_FEEDBACK_DSN", dsn},
          {"TOVI_TEST_FEEDBACK_CONFIG",
           Json{{"dsn", dsn}, {"environment", "production"}, {"attachments", attachments}}.dump()}};
}

// What the service saw of one request.
struct SeenRequest {
  std::string method;
  std::string url;
  std::string mode;  // "event", "archive" or ""
  Json headers;
  std::string body;
  std::vector<std::vector<std::string>> curl_command_lines;
};

struct OutboxRow {
  std::string state;
  std::string result_code;
  int64_t attempts = 0;
  int64_t next_attempt = 0;
  int64_t lease_until = 0;
  int64_t event_first_attempt_at = 0;
  int64_t event_accepted_at = 0;
  int64_t payload_bytes = 0;
  int64_t attachment_bytes = 0;
};

class FeedbackStand {
 public:
  // attachments: the configuration's flag; closed: a target on a port
  // where nothing listens.
  explicit FeedbackStand(bool attachments = true, bool closed = false) : attachments_(attachments) {
    data_ = dir_.path() / "data";
    std::filesystem::create_directories(data_);
    script_ = dir_.path() / "script.json";
    log_ = dir_.path() / "requests.jsonl";
    write_file(log_, "");
    cert_ = make_test_certificate(dir_.path(), "127.0.0.1");
    StandInOptions options;
    options.script = "tests/support/feedback_service.mjs";
    options.cert = cert_;
    options.key = dir_.path() / "key.pem";
    options.args = {"--script", script_.string(), "--log", log_.string()};
    server_ = std::make_unique<StandInServer>(options);
    if (closed) server_.reset();  // the port it had is closed again
    host_ = "127.0.0.1:" + std::to_string(server_ ? server_->port() : closed_port());
  }

  const std::filesystem::path& data() const { return data_; }
  // The environment of every tovi-core run against this service.
  EnvChanges env(bool attachments) const {
    EnvChanges env = feedback_settings(host_, attachments);
    env["CURL_CA_BUNDLE"] = cert_.string();
    return env;
  }
  EnvChanges env() const { return env(attachments_); }
  EnvChanges no_target_env() const {
    EnvChanges env = feedback_settings(host_, attachments_);
    env["TOVI_TEST_FEEDBACK_CONFIG"] = "{}";
    return env;
  }

  // What the service answers next, by mode ("event", "archive").
  void answer(const Json& script) const { write_file(script_, script.dump()); }

  std::vector<SeenRequest> requests() const {
    std::vector<SeenRequest> seen;
    const std::string text = read_file(log_);
    size_t at = 0;
    while (at < text.size()) {
      const size_t end = text.find('\n', at);
      const Json line = Json::parse(text.substr(at, end - at));
      at = end + 1;
      SeenRequest r{
          line["method"],  line["url"],           line["mode"].is_string() ? line["mode"].get<std::string>() : "",
          line["headers"], decoded(line["body"]), {}};
      for (const auto& argv : line["curl"]) r.curl_command_lines.push_back(argv.get<std::vector<std::string>>());
      seen.push_back(std::move(r));
    }
    return seen;
  }

  Json ok(const std::string& op, const Json& args, int64_t now, EnvChanges env = {}) const {
    return diag_ok(data_, op, args.dump(), now, env.empty() ? this->env() : env);
  }
  std::string error(const std::string& op, const Json& args, int64_t now, EnvChanges env = {}) const {
    return diag_error(data_, op, args.dump(), now, env.empty() ? this->env() : env);
  }
  // A fresh preview's draft id at `now`.
  std::string draft(int64_t now) const {
    return ok("diagnosticsPreview", Json::array(), now)["draftId"].get<std::string>();
  }
  // feedbackPrepare of a fresh preview.
  Json prepare(int64_t now, const std::string& title = "导出失败") const {
    return ok("feedbackPrepare", Json::array({draft(now), {{"title", title}, {"description", ""}}}), now);
  }
  // A prepared report with consent given at `now`; its id.
  std::string queued(int64_t now, const std::string& title = "导出失败") const {
    const Json prepared = prepare(now, title);
    const Json sent = ok("feedbackSend", Json::array({prepared["id"], prepared["sha256"]}), now);
    EXPECT_EQ(sent["state"], "queued");
    return prepared["id"].get<std::string>();
  }
  // One `--diagnostics feedbackFlushAuthorized` pass.
  bool flush(int64_t now, EnvChanges env = {}) const {
    const Json done = ok("feedbackFlushAuthorized", Json::array(), now, env);
    return done["processed"] == true;
  }

  OutboxRow row(const std::string& id) const {
    Connection conn = diag_db(data_);
    auto stmt = prepare_row(conn);
    OutboxRow r;
    if (!stmt) return r;
    stmt->bind(1, id);
    auto found = stmt->step();
    if (!found || !*found) return r;
    r = {stmt->text(0),  stmt->text(1),  stmt->int64(2), stmt->int64(3), stmt->int64(4),
         stmt->int64(5), stmt->int64(6), stmt->int64(7), stmt->int64(8)};
    return r;
  }

  void exec(const std::string& sql) const {
    Connection conn = diag_db(data_);
    ASSERT_TRUE(exec_batch(conn, sql).ok()) << sql;
  }

 private:
  static std::string decoded(const Json& text) {
    auto bytes = base64_decode_strict(text.get<std::string>());
    return bytes ? *bytes : std::string();
  }

  static Result<Stmt> prepare_row(Connection& conn) {
    return tovi::prepare(
        conn,
        "SELECT state,result_code,attempts,next_attempt,lease_until,event_first_attempt_at,event_accepted_at,"
        "length(payload),length(attachment) FROM feedback_outbox WHERE id=?");
  }

  // A loopback port that was free a moment ago and is closed now.
  static uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  TempDir dir_;
  bool attachments_;
  std::filesystem::path data_;
  std::filesystem::path script_;
  std::filesystem::path log_;
  std::filesystem::path cert_;
  std::unique_ptr<StandInServer> server_;
  std::string host_;
};

}  // namespace tovi::test
