// Plain GETs of public pages, JSON documents and OAuth metadata for the
// prompt library: the body of a 2xx reply or nothing. Callers take nothing
// as "try the next candidate", so no reason is ever reported. POSTs and
// requests that need headers or error texts use curl_request instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/curl_request.h"
#include "shared/json.h"

namespace tovi {

// The body of a 2xx reply, following at most 5 redirects (never from https
// down to http), within 45 s and `options.max_body_bytes` (60 MiB unless
// asked for less); nothing for a URL the policy refuses (no process is
// started), a failing curl or any other status. A URL a remote service
// announced (`options.announced_by`) is held to announced_url_pin before
// its first hop as every redirect is.
std::optional<std::string> run_curl(std::string_view url, const RequestOptions& options = {});
// run_curl's body as one JSON value (nesting at most 128 levels), or nothing.
std::optional<Json> fetch_json_document(std::string_view url, const RequestOptions& options = {});

// The status and body curl printed with the "__TOVI_STATUS__" write-out:
// the status is what follows the last marker; nothing without a marker.
struct StatusAndBody {
  uint16_t status = 0;
  std::string body;
};
std::optional<StatusAndBody> split_status_marker(std::string_view output);

}  // namespace tovi
