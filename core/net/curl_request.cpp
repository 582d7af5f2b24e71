/*
 * Builds curl configurations, runs curl as a child process and turns what it prints into replies
 * or errors. A request passes the URL policy, becomes configuration lines, is pinned to a checked
 * address when a remote service announced it, and runs through run_curl_process. read_curl_reply
 * then splits the raw output by the byte count that the write-out appended; http_request_checked
 * adds the status rule and the JSON helpers add parsing. follow_announced is a separate path that
 * repeats the checks for each hop and takes its runner from the caller. Nothing is kept between
 * requests.
 */
#include "core/net/curl_request.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "core/net/announced_url.h"
#include "core/net/service_url.h"
#include "shared/platform_desktop.h"
#include "shared/process.h"
#include "shared/text.h"

namespace tovi {
namespace {

// curl's own limits for curl_request: the whole transfer and the body.
constexpr int kRequestMaxSeconds = 90;
// What the runner reads past curl's size limit: headers and the write-out.
constexpr size_t kOutputSlackBytes = size_t{1} << 20;
// The runner's own deadline trails curl's, so curl reports its limits itself.
constexpr int kDeadlineGraceSeconds = 15;

// A decimal number of at most 65535 with an optional leading "+"; else 0.
uint16_t parse_status(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be digits: "20x" stops early and "70000" passes the 16-bit limit, so
  // both give 0, while "+200" gives 200.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > 65535) return 0;
  return static_cast<uint16_t>(value);
}

// The second white-space separated piece of the block's first line.
uint16_t status_of_block(std::string_view block) {
  // "HTTP/1.1 200 OK" yields 200. "HTTP/2 200" has no reason phrase, so its second piece runs to
  // the end of the line. A line of one word yields 0.
  std::string_view line = block.substr(0, block.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const size_t first_end = line.find_first_of(kSpace);
  if (first_end == std::string_view::npos) return 0;
  const size_t second = line.find_first_not_of(kSpace, first_end);
  if (second == std::string_view::npos) return 0;
  const size_t second_end = line.find_first_of(kSpace, second);
  return parse_status(
      line.substr(second, second_end == std::string_view::npos ? std::string_view::npos : second_end - second));
}

// Returns the first match, even when its value is empty. The name must fill exactly the 14 bytes
// before the colon, so a longer name or a space before the colon is passed over.
std::string session_id_of_block(std::string_view block) {
  while (!block.empty()) {
    const size_t end = block.find('\n');
    const std::string_view line = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon != 14) continue;
    if (!equal_ignoring_ascii_case(line.substr(0, colon), "mcp-session-id")) continue;
    return std::string(trim_ascii_space(line.substr(colon + 1)));
  }
  return {};
}

// The separator after a header block: the first CR LF CR LF, else LF LF.
std::optional<std::pair<size_t, size_t>> block_end(std::string_view text) {
  // The pair holds the block's length and the separator's length, so the caller can skip both. LF
  // LF counts only when no CR LF CR LF is left in the text.
  if (size_t at = text.find("\r\n\r\n"); at != std::string_view::npos) return std::pair(at, size_t{4});
  if (size_t at = text.find("\n\n"); at != std::string_view::npos) return std::pair(at, size_t{2});
  return std::nullopt;
}

}  // namespace

std::string escape_curl_config_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// No value is different from an empty one: a flag is written as the bare name, while set with ""
// writes name = "".
CurlConfig& CurlConfig::flag(std::string_view name) {
  lines.emplace_back(std::string(name), std::nullopt);
  return *this;
}

CurlConfig& CurlConfig::set(std::string_view name, std::string_view value) {
  lines.emplace_back(std::string(name), std::string(value));
  return *this;
}

// The string from to_string selects the text overload, so this does not call itself, and numbers
// end up quoted like other values: max-time = "90".
CurlConfig& CurlConfig::set(std::string_view name, long long value) { return set(name, std::to_string(value)); }

CurlConfig& CurlConfig::append(const CurlConfig& other) {
  lines.insert(lines.end(), other.lines.begin(), other.lines.end());
  return *this;
}

std::string curl_config_text(const CurlConfig& config) {
  std::string text;
  for (const auto& [name, value] : config.lines) {
    text += name;
    if (value) text.append(" = \"").append(escape_curl_config_value(*value)).append("\"");
    text += '\n';
  }
  return text;
}

std::filesystem::path curl_resources() {
  const char* resources = std::getenv("TOVI_RESOURCES");
  return resources ? std::filesystem::path(resources) : std::filesystem::path();
}

Result<Command> curl_command(const std::filesystem::path& resources, const CurlConfig& config) {
  auto curl = curl_program(resources);
  if (!curl) return std::move(curl).error();
  Command command;
  command.program = curl->string();
  // "-q" must come first: no .curlrc of the user's adds options of its own.
  command.args = {"-q", "--config", "-"};
  command.stdin_bytes = curl_config_text(config);
  return command;
}

Result<CurlConfig> curl_request_lines(std::string_view url, std::string_view method, const HttpHeaders& headers,
                                      const std::optional<std::string>& body) {
  CurlConfig config;
  config.set("url", url).set("request", method);
  for (const auto& [name, value] : headers) {
    // An escaped line break would still reach the server as one: a header
    // value must never carry a second header or end the block early.
    if (value.find_first_of("\r\n") != std::string::npos) return UserError("无效请求头");
    config.set("header", name + ": " + value);
  }
  // An empty body still writes its line; only an absent one leaves it out.
  if (body) config.set("data-binary", *body);
  return config;
}

Result<std::string> curl_request_config(std::string_view url, std::string_view method, const HttpHeaders& headers,
                                        const std::optional<std::string>& body) {
  auto lines = curl_request_lines(url, method, headers, body);
  if (!lines) return std::move(lines).error();
  return curl_config_text(*lines);
}

// The depth test reads the raw text first. Both failures are plain errors: get_json and
// post_form_json pass them on, while mcp_event_stream_reply skips the line.
Result<Json> parse_network_json(std::string_view text) {
  if (!json_nesting_within(text, kNetworkJsonDepth))
    return UserError("JSON 嵌套层数超过 " + std::to_string(kNetworkJsonDepth) + " 层");
  return parse_json(text);
}

// A timeout, a wait failure, unreadable output and oversize become errors here, but a non-zero
// exit code is returned for the caller to judge. With curl_request's 90 seconds the child gets
// 105, and with its default cap of 60 MiB up to 61 MiB of output is accepted.
Result<CurlExit> run_curl_process(const CurlConfig& config, int max_time_seconds, size_t size_cap) {
  auto command = curl_command(curl_resources(), config);
  if (!command) return std::move(command).error();
  const auto deadline = std::chrono::seconds(max_time_seconds + kDeadlineGraceSeconds);
  const size_t cap = size_cap + kOutputSlackBytes;
  auto run = run_child(*command, deadline, cap);
  if (!run) return std::move(run).error();
  if (run->timed_out) return UserError("网络请求超时");
  if (run->wait_error) return *run->wait_error;
  if (!run->out) return UserError("网络请求失败（无法读取 curl 输出）");
  if (!*run->out) return std::move(*run->out).error();
  if (run->out->value().size() > cap) return UserError("服务响应超出大小上限");
  return CurlExit{run->exit_code, std::move(*run->out).value()};
}

Result<HttpReply> read_curl_reply(std::string_view output) {
  const UserError missing("服务响应缺少 HTTP 标头");
  // The write-out is printed after the body, so the last marker is the right one even when the
  // body holds the same text.
  const size_t marker = output.rfind(kHeaderBytesMarker);
  if (marker == std::string_view::npos) return missing;
  const std::string_view count = trim_ascii_space(output.substr(marker + kHeaderBytesMarker.size()));
  size_t header_bytes = 0;
  const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), header_bytes);
  // A count beyond the marker would make the body length below wrap around.
  if (ec != std::errc() || end != count.data() + count.size() || header_bytes > marker) return missing;
  std::string_view headers = output.substr(0, header_bytes);
  // Interim replies (100 Continue) and proxy replies come before the final
  // block; all of them lie inside the header bytes curl counted.
  std::string_view final_block;
  bool found = false;
  // With a 25-byte "100 Continue" block and a 19-byte "200 OK" block, the count is 44: the first
  // turn takes the interim block, the second the final one, and the body starts at byte 44.
  while (auto sep = block_end(headers)) {
    final_block = headers.substr(0, sep->first);
    headers.remove_prefix(sep->first + sep->second);
    found = true;
    if (!headers.starts_with("HTTP/")) break;
  }
  if (!found) return missing;
  HttpReply reply;
  reply.status = status_of_block(final_block);
  reply.mcp_session_id = session_id_of_block(final_block);
  reply.body = to_valid_utf8(output.substr(header_bytes, marker - header_bytes));
  return reply;
}

Result<HttpReply> curl_request(std::string_view url, std::string_view method, const HttpHeaders& headers,
                               const std::optional<std::string>& body, const RequestOptions& options) {
  // Comes first, so a refused address causes no lookup and starts no process.
  TOVI_TRY(check_service_url(url));
  auto config = curl_request_lines(url, method, headers, body);
  if (!config) return std::move(config).error();
  if (!options.announced_by.empty()) {
    auto pin = announced_url_pin(url, options.announced_by);
    if (!pin) return std::move(pin).error();
    // The resolve entry makes curl connect to the checked address instead of looking the name up
    // again, when the answer could differ. An empty pin adds no line.
    if (*pin) config->set("resolve", **pin);
  }
  // include puts the header blocks into the output, where read_curl_reply needs them. globoff
  // makes curl take brackets and braces in the URL literally instead of expanding them into
  // several requests.
  config->flag("silent").flag("show-error").flag("include").flag("globoff");
  config->set("max-time", kRequestMaxSeconds).set("max-filesize", static_cast<long long>(options.max_body_bytes));
  config->set("proto", "=https,http").set("write-out", std::string(kHeaderBytesMarker) + "%{size_header}");
  auto done = run_curl_process(*config, kRequestMaxSeconds, options.max_body_bytes);
  if (!done) return std::move(done).error();
  // 63: curl's refusal of a declared length past the cap.
  if (done->exit_code == 63) return UserError("服务响应超出大小上限");
  if (done->exit_code != 0) return UserError("网络请求失败（curl " + std::to_string(done->exit_code) + "）");
  auto reply = read_curl_reply(done->output);
  // A body of undeclared length is measured here, before anyone parses it.
  if (reply && reply->body.size() > options.max_body_bytes) return UserError("服务响应超出大小上限");
  return reply;
}

namespace {

constexpr std::string_view kHopMarker = "\n__TOVI_HOP__:";

}  // namespace

// Each turn checks the address, runs one transfer and reads the status and redirect target from
// the write-out. With max_redirects 2, hops 0, 1 and 2 may run, and a redirect from hop 2 is an
// error. The exit code is not examined, so the caller has to judge it.
Result<CurlExit> follow_announced(std::string url, std::string_view service_url, bool url_announced,
                                  const CurlConfig& options, int max_redirects, const CurlHopRunner& run) {
  for (int hop = 0;; ++hop) {
    TOVI_TRY(check_service_url(url));
    // A fresh copy per hop keeps the url and resolve lines of earlier hops from piling up.
    CurlConfig config = options;
    if (hop > 0 || url_announced) {
      auto pin = announced_url_pin(url, service_url);
      if (!pin) return std::move(pin).error();
      if (*pin) config.set("resolve", **pin);
    }
    config.set("url", url).set("write-out", std::string(kHopMarker) + "%{http_code} %{redirect_url}");
    auto done = run(config);
    if (!done) return done;
    const size_t marker = done->output.rfind(kHopMarker);
    if (marker == std::string::npos) return done;
    const std::string hop_line = done->output.substr(marker + kHopMarker.size());
    // Cuts the write-out off again, so the caller sees only what the transfer itself printed.
    done->output.resize(marker);
    const size_t space = hop_line.find(' ');
    const std::string status = hop_line.substr(0, space);
    done->http_status = parse_status(status);
    const std::string target =
        space == std::string::npos ? "" : std::string(trim_ascii_space(std::string_view(hop_line).substr(space + 1)));
    // A 304 normally names no target, so it is a final answer like a 200.
    if (!status.starts_with('3') || target.empty()) return done;
    if (hop >= max_redirects) return UserError("重定向次数过多");
    // Only the step down is refused; http may still lead to https.
    if (url.starts_with("https://") && !target.starts_with("https://")) return UserError("仅支持 HTTPS 或本机服务");
    url = target;
  }
}

Result<HttpReply> http_request_checked(std::string_view url, std::string_view method, const HttpHeaders& headers,
                                       const std::optional<std::string>& body, const RequestOptions& options) {
  auto reply = curl_request(url, method, headers, body, options);
  if (!reply) return reply;
  // Redirects are not followed by curl_request, so a 302 is an error here just like a 404.
  if (reply->status < 200 || reply->status > 299) return UserError("服务返回 HTTP " + std::to_string(reply->status));
  return reply;
}

Result<Json> get_json(std::string_view url, const RequestOptions& options) {
  auto reply = http_request_checked(url, "GET", {}, std::nullopt, options);
  if (!reply) return std::move(reply).error();
  return parse_network_json(reply->body);
}

Result<Json> post_form_json(std::string_view url, const Json& form, const RequestOptions& options) {
  auto reply = http_request_checked(url, "POST", {{"Content-Type", "application/x-www-form-urlencoded"}},
                                    form_encode(form), options);
  if (!reply) return std::move(reply).error();
  return parse_network_json(reply->body);
}

}  // namespace tovi
