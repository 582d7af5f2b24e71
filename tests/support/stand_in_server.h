// A stand-in web service on the loopback interface for tests of outbound
// requests (tests/support/http_stand_in.mjs under Node): started per test,
// ended when the fixture is dropped. An HTTPS twin takes a certificate that
// make_test_certificate writes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tovi::test {

struct StandInOptions {
  std::string host = "127.0.0.1";
  std::filesystem::path routes;  // JSON file: path → {status, headers, body | json}
  std::filesystem::path cert;    // with key: serve HTTPS
  std::filesystem::path key;
  // Another server program to start in its place (argv, found on PATH),
  // which prints the same {"port":N} line once it listens; `cert` still
  // decides the origin's scheme. The model hub (model_hub.py) runs so.
  std::vector<std::string> command{};
  // Another Node server under tests/ that prints {"port":N} the same way
  // (relative to the source tree), with its own arguments.
  std::string script = "tests/support/http_stand_in.mjs";
  std::vector<std::string> args{};
};

class StandInServer {
 public:
  explicit StandInServer(StandInOptions options = {});
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://host:port" or "https://host:port".
  const std::string& origin() const { return origin_; }
  // The paths requested so far, in order.
  std::vector<std::string> requested_paths() const;
  // The body of a GET of `path` on this server ("" when it fails).
  std::string get(const std::string& path) const;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  uint16_t port_ = 0;
  std::string origin_;
};

// A self-signed certificate and key for `ip` (subjectAltName IP), made by
// `openssl req` in `folder`; returns the certificate's path (key.pem beside).
std::filesystem::path make_test_certificate(const std::filesystem::path& folder, const std::string& ip);

// The stand-in model hub (tests/support/model_hub.py) serving the files
// under `root` over HTTPS with the certificate `ca` of make_test_certificate
// (its key beside it); each request adds a "path\trange" line to `log`.
std::unique_ptr<StandInServer> start_model_hub(const std::filesystem::path& root, const std::filesystem::path& ca,
                                               const std::filesystem::path& log);

}  // namespace tovi::test
