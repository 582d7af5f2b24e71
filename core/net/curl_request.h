// Outbound HTTP through the system's curl: one process per request, the
// whole run written as configuration lines on its standard input (so no
// address, header, path or secret shows on a command line), the raw reply
// read back from its standard output. curl_command is the one place a curl
// command line is built; every feature that talks to the network starts
// curl through it. The gateway connections and the prompt library's
// service client send every POST and every request that needs headers or
// error texts through curl_request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/error.h"
#include "shared/json.h"
#include "shared/process.h"

namespace tovi {

struct HttpReply {
  uint16_t status = 0;         // of the final reply; 0 when its status line is unreadable
  std::string mcp_session_id;  // the "mcp-session-id" header, trimmed; "" when absent
  std::string body;            // valid UTF-8 (invalid sequences as U+FFFD)
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// For a value inside double quotes of a configuration line: backslash
// doubled first, then double quote, CR and LF as \" \r \n. Nothing else
// changes.
std::string escape_curl_config_value(std::string_view text);

// One curl run: every option a line of the configuration curl reads on
// standard input, a switch alone ("silent") or a name and a quoted value
// (url = "..."), in the order added.
struct CurlConfig {
  std::vector<std::pair<std::string, std::optional<std::string>>> lines;
  CurlConfig& flag(std::string_view name);
  CurlConfig& set(std::string_view name, std::string_view value);
  CurlConfig& set(std::string_view name, long long value);
  CurlConfig& append(const CurlConfig& other);
};
// The configuration text: each value through escape_curl_config_value.
std::string curl_config_text(const CurlConfig& config);
// The one curl command line: the curl of curl_program under `resources`
// with "-q --config -" and nothing else, the configuration on its standard
// input. Fails when no curl can be found.
Result<Command> curl_command(const std::filesystem::path& resources, const CurlConfig& config);
// The resources folder curl is looked for under: TOVI_RESOURCES, or none.
std::filesystem::path curl_resources();

// The request lines of one request: the "url" line, the "request"
// line, a "header" line per header in order, and "data-binary" last when
// there is a body. A header value holding CR or LF fails with "无效请求头".
Result<CurlConfig> curl_request_lines(std::string_view url, std::string_view method, const HttpHeaders& headers,
                                      const std::optional<std::string>& body);
// Their configuration text.
Result<std::string> curl_request_config(std::string_view url, std::string_view method, const HttpHeaders& headers,
                                        const std::optional<std::string>& body);

// Nesting deeper than this is refused in every JSON document read from the
// network, before anything is built from it.
inline constexpr size_t kNetworkJsonDepth = 128;
// Exactly one JSON document (white space around it allowed) nesting at most
// kNetworkJsonDepth levels; otherwise the reader's error.
Result<Json> parse_network_json(std::string_view text);

// What curl printed, finished: standard output (capped) and its exit code.
struct CurlExit {
  int exit_code = -1;
  std::string output;
  uint16_t http_status = 0;  // of the last hop, when follow_announced ran it
};
// Runs curl_command (under curl_resources) with `config`.
// curl bounds the transfer itself (`max_time_seconds`, `size_cap`); the
// runner kills it 15 s past that time and stops reading just past that size
// (1 MiB for headers and write-out), failing with "网络请求超时" or
// "服务响应超出大小上限". Fails also when curl cannot be started.
Result<CurlExit> run_curl_process(const CurlConfig& config, int max_time_seconds, size_t size_cap);

// The write-out that tells curl_request where the headers end.
inline constexpr std::string_view kHeaderBytesMarker = "\n__TOVI_HEADER_BYTES__:";

// Reads curl's output of one request made with --include and the header
// byte count written out after kHeaderBytesMarker: the header blocks (the
// interim and proxy ones first, the final one last) end where curl says,
// so a body that starts with "HTTP/" stays body. Fails with
// "服务响应缺少 HTTP 标头" when no header block can be found.
Result<HttpReply> read_curl_reply(std::string_view output);

// The largest reply of curl_request unless the caller asks for less.
inline constexpr size_t kMaxReplyBytes = 62914560;  // 60 MiB
// A discovery document or a token reply carries a few kilobytes; nothing
// larger is read, let alone parsed.
inline constexpr size_t kSmallReplyBytes = size_t{1} << 20;  // 1 MiB

// What a request may reach and how much of its reply is read.
struct RequestOptions {
  // The address of the remote service that announced the URL (a discovery
  // document's endpoint, a link in its reply); "" when the user gave it.
  // An announced URL passes announced_url_pin and curl is pinned to the
  // address that was checked.
  std::string announced_by;
  // A body past this many bytes fails with "服务响应超出大小上限".
  size_t max_body_bytes = kMaxReplyBytes;
};

// One request, every status returned. The URL must pass check_service_url;
// redirects are not followed; curl stops after 90 s and the body cap.
// Fails with the URL policy's error, announced_url_pin's, "无效请求头",
// "服务响应超出大小上限", "网络请求失败（curl <code>）" or
// "服务响应缺少 HTTP 标头".
Result<HttpReply> curl_request(std::string_view url, std::string_view method, const HttpHeaders& headers,
                               const std::optional<std::string>& body, const RequestOptions& options = {});
// curl_request that accepts only 200 to 299, else "服务返回 HTTP <status>".
Result<HttpReply> http_request_checked(std::string_view url, std::string_view method, const HttpHeaders& headers,
                                       const std::optional<std::string>& body, const RequestOptions& options = {});
// Runs one transfer hop by hop instead of letting curl follow redirects:
// `options` (everything but the address) against `url`, then against each
// redirect target, at most `max_redirects` of them. Every target is an
// address the service at `service_url` announced: it passes
// check_service_url and announced_url_pin, curl is pinned to the checked
// address, and an https hop never leads to http. `url` itself is held to
// the same rule when `url_announced`. `run` starts the hop's configuration
// (its own runner, deadline and stop) and answers curl's exit; a hop that
// writes its body to a file must say so with "output" in `options`, since
// the write-out that names the redirect goes to standard output. Fails
// with the rules' errors, "重定向次数过多" or run's error.
using CurlHopRunner = std::function<Result<CurlExit>(const CurlConfig& config)>;
Result<CurlExit> follow_announced(std::string url, std::string_view service_url, bool url_announced,
                                  const CurlConfig& options, int max_redirects, const CurlHopRunner& run);

// GET, 2xx, the body as one JSON document (parse_network_json).
Result<Json> get_json(std::string_view url, const RequestOptions& options = {});
// POST of the form (form_encode) as application/x-www-form-urlencoded, 2xx,
// the body as one JSON document.
Result<Json> post_form_json(std::string_view url, const Json& form, const RequestOptions& options = {});

}  // namespace tovi
