/*
 * Converts addresses between text and bytes, decides which are public, and resolves host names
 * under that rule. resolve_public_ip puts each answer through is_public_ip, which compares leading
 * bits with reserved ranges through in_v4 and in_v6. Bytes stay in network order throughout.
 */
#include "core/net/ip_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace tovi {
namespace {

bool in_v4(const IpAddress& ip, uint8_t a, uint8_t b, uint8_t c, int prefix) {
  const uint32_t value =
      uint32_t{ip.bytes[0]} << 24 | uint32_t{ip.bytes[1]} << 16 | uint32_t{ip.bytes[2]} << 8 | ip.bytes[3];
  const uint32_t net = uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8;
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for prefix 0.
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (value & mask) == (net & mask);
}

// The net holds four bytes, so prefix must not exceed 32. A prefix of 23 compares two whole bytes
// and the top seven bits of the third.
bool in_v6(const IpAddress& ip, std::array<uint8_t, 4> net, int prefix) {
  for (int bit = 0; bit < prefix; ++bit) {
    const int byte = bit / 8, shift = 7 - bit % 8;
    if (((ip.bytes[byte] >> shift) & 1) != ((net[byte] >> shift) & 1)) return false;
  }
  return true;
}

}  // namespace

std::optional<IpAddress> parse_ip(const std::string& text) {
  IpAddress ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::string ip_text(const IpAddress& ip) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.bytes.data(), text, sizeof text);
  return text;
}

bool is_public_ip(const IpAddress& ip) {
  if (ip.v6) {
    // Loopback, link-local and IPv4-mapped addresses all lie outside this block, so they need no
    // entries below.
    if (!in_v6(ip, {0x20, 0x00}, 3)) return false;
    return !in_v6(ip, {0x20, 0x01, 0x00}, 23) && !in_v6(ip, {0x20, 0x01, 0x0d, 0xb8}, 32) &&
           !in_v6(ip, {0x20, 0x02}, 16) && !in_v6(ip, {0x3f, 0xff, 0x00}, 20);
  }
  struct Range {
    uint8_t a, b, c;
    int prefix;
  };
  static constexpr Range kReserved[] = {
      {0, 0, 0, 8},     {10, 0, 0, 8},      {100, 64, 0, 10},  {127, 0, 0, 8},    {169, 254, 0, 16},
      {172, 16, 0, 12}, {192, 0, 0, 24},    {192, 0, 2, 24},   {192, 88, 99, 24}, {192, 168, 0, 16},
      {198, 18, 0, 15}, {198, 51, 100, 24}, {203, 0, 113, 24}, {224, 0, 0, 3},
  };
  for (const Range& r : kReserved) {
    if (in_v4(ip, r.a, r.b, r.c, r.prefix)) return false;
  }
  return true;
}

Result<IpAddress> resolve_public_ip(const std::string& host, int port, const char* unresolved,
                                    const UserError& refused) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return UserError(unresolved, {gai_strerror(rc)});
  // Owns the list from here on, so every return below frees it.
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
    // One bad answer refuses the whole host, even after a public one was found.
    if (!is_public_ip(ip)) return refused;
    if (!first) first = ip;
  }
  if (!first) return UserError(unresolved);
  return *first;
}

}  // namespace tovi
