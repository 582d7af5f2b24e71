#include "core/prompts/prompt_requests.h"

#include <charconv>
#include <vector>

#include "core/net/curl_request.h"
#include "core/net/service_url.h"
#include "shared/text.h"

namespace tovi {
namespace {

constexpr int kMaxSeconds = 45;
constexpr std::string_view kStatusMarker = "\n__TOVI_STATUS__:";

}  // namespace

std::optional<StatusAndBody> split_status_marker(std::string_view output) {
  const size_t marker = output.rfind(kStatusMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const std::string_view text = trim_ascii_space(output.substr(marker + kStatusMarker.size()));
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  const bool readable = ec == std::errc() && end == text.data() + text.size() && value <= 65535;
  return StatusAndBody{static_cast<uint16_t>(readable ? value : 0), std::string(output.substr(0, marker))};
}

std::optional<std::string> run_curl(std::string_view url, const RequestOptions& options) {
  if (!check_service_url(url)) return std::nullopt;
  CurlConfig config;
  config.set("header", "User-Agent: ToviDesign/1.0").set("header", "Accept: application/json, text/html, */*;q=0.8");
  config.flag("silent").flag("show-error").flag("globoff");
  const size_t cap = options.max_body_bytes;
  config.set("max-time", kMaxSeconds).set("max-filesize", static_cast<long long>(cap));
  config.set("proto", "=https,http");
  // Redirects are the service's word: followed one hop at a time, none to
  // this machine or a private network from a remote service, and an https
  // start never goes on over plain http. A URL another service announced
  // answers to that service from its first hop on.
  const bool announced = !options.announced_by.empty();
  const std::string_view service = announced ? std::string_view(options.announced_by) : url;
  auto done = follow_announced(std::string(url), service, announced, config, 5,
                               [cap](const CurlConfig& hop) { return run_curl_process(hop, kMaxSeconds, cap); });
  if (!done || done->exit_code != 0) return std::nullopt;
  if (done->http_status < 200 || done->http_status > 299) return std::nullopt;
  return to_valid_utf8(done->output);
}

std::optional<Json> fetch_json_document(std::string_view url, const RequestOptions& options) {
  auto body = run_curl(url, options);
  if (!body) return std::nullopt;
  auto value = parse_network_json(*body);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

}  // namespace tovi
