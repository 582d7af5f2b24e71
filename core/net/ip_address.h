// Numeric addresses and the one rule of which ones are public: the web
// media fetcher and every request to an address a remote service announced
// resolve the host themselves, refuse private and reserved answers, and pin
// curl to the address they checked.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tovi {

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // an IPv4 address in the first four
};
std::optional<IpAddress> parse_ip(const std::string& text);
std::string ip_text(const IpAddress& ip);
// False for loopback, private, link-local, shared, documentation,
// benchmark, multicast and other reserved ranges; IPv6 only inside 2000::/3.
bool is_public_ip(const IpAddress& ip);

}  // namespace tovi
