// An HTTPS identity service on 127.0.0.2 for the account tests: the
// stand-in web service (tests/support/http_stand_in.mjs) with a certificate
// made at test time, to be trusted through CURL_CA_BUNDLE. It answers the
// routes the test writes and approves the authorize step at once, sending
// the browser back to the callback with a code, the state and its issuer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shared/json.h"
#include "tests/support/stand_in_server.h"
#include "tests/support/test_support.h"

namespace tovi::test {

struct IdentityStandIn {
  TempDir dir;
  std::filesystem::path routes = dir.path() / "routes.json";
  std::filesystem::path cert = make_test_certificate(dir.path(), "127.0.0.2");
  std::unique_ptr<StandInServer> server;

  explicit IdentityStandIn(const Json& replies) {
    serve(replies);
    server = std::make_unique<StandInServer>(
        StandInOptions{.host = "127.0.0.2", .routes = routes, .cert = cert, .key = dir.path() / "key.pem"});
  }
  // Replaces every route: path → {status, json | body, headers, stall}.
  void serve(const Json& replies) const { write_file(routes, replies.dump()); }
  std::string origin() const { return server->origin(); }
  // The bodies of the requests to `path` so far, in order.
  std::vector<std::string> bodies(const std::string& path) const {
    std::vector<std::string> found;
    auto all = parse_json(server->get("/__bodies"));
    if (!all || !all->is_array()) return found;
    for (const Json& request : *all)
      if (request.value("path", "") == path) found.push_back(request.value("body", ""));
    return found;
  }
};

}  // namespace tovi::test
