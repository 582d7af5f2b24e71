/*
 * Builds a curl resolve entry from an announced URL: host and port are cut from its text, the host
 * is resolved to a checked address, and the three are joined. A loopback service returns before
 * the URL is parsed.
 */
#include "core/net/announced_url.h"

#include <charconv>

#include "core/net/ip_address.h"
#include "core/net/service_url.h"

namespace tovi {
namespace {

// The port of the URL's authority, else the scheme's default; 0 when unreadable.
int port_of(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return 0;
  std::string_view authority = url.substr(scheme_end + 3);
  // Cutting here keeps a colon in the path or query from being read as the port separator.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return url.starts_with("https://") ? 443 : 80;
  const std::string_view digits = authority.substr(colon + 1);
  int port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The digits must fill the rest of the authority: "80a" stops early and an empty port does not
  // parse, so both give 0.
  if (ec != std::errc() || end != digits.data() + digits.size() || port <= 0 || port > 65535) return 0;
  return port;
}

}  // namespace

Result<std::optional<std::string>> announced_url_pin(std::string_view url, std::string_view service_url) {
  if (is_loopback_url(service_url)) return std::optional<std::string>();
  const std::string host(url_host(url));
  const int port = port_of(url);
  if (host.empty() || port == 0) return UserError("服务地址无效");
  auto first =
      resolve_public_ip(host, port, "服务地址无法解析", UserError("远程服务提供的地址指向本机或局域网", {host}));
  if (!first) return std::move(first).error();
  // Brackets keep an IPv6 address's own colons apart from the field separators.
  const std::string address = first->v6 ? "[" + ip_text(*first) + "]" : ip_text(*first);
  return std::optional<std::string>(host + ":" + std::to_string(port) + ":" + address);
}

}  // namespace tovi
