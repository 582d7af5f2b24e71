#include "core/net/announced_url.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <memory>

#include "core/net/ip_address.h"
#include "core/net/service_url.h"

namespace tovi {
namespace {

// The port of the URL's authority, else the scheme's default; 0 when unreadable.
int port_of(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return 0;
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return url.starts_with("https://") ? 443 : 80;
  const std::string_view digits = authority.substr(colon + 1);
  int port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port <= 0 || port > 65535) return 0;
  return port;
}

}  // namespace

Result<std::optional<std::string>> announced_url_pin(std::string_view url, std::string_view service_url) {
  if (is_loopback_url(service_url)) return std::optional<std::string>();
  const std::string host(url_host(url));
  const int port = port_of(url);
  if (host.empty() || port == 0) return UserError("服务地址无效");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return UserError("服务地址无法解析", {gai_strerror(rc)});
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
  std::optional<IpAddress> first;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    IpAddress ip;
    if (a->ai_family == AF_INET) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4);
    } else if (a->ai_family == AF_INET6) {
      ip.v6 = true;
      std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    // Every answer, not only the first: curl might try any of them.
    if (!is_public_ip(ip)) return UserError("远程服务提供的地址指向本机或局域网", {host});
    if (!first) first = ip;
  }
  if (!first) return UserError("服务地址无法解析");
  const std::string address = first->v6 ? "[" + ip_text(*first) + "]" : ip_text(*first);
  return std::optional<std::string>(host + ":" + std::to_string(port) + ":" + address);
}

}  // namespace tovi
