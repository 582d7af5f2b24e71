// Numeric addresses and the one rule of which ones are public: the web
// media fetcher and every request to an address a remote service announced
// resolve the host themselves, refuse private and reserved answers, and pin
// curl to the address they checked.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "shared/error.h"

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

// The first address `host` resolves to for a TCP connection to `port`,
// when every answer is public (curl might try any of them). Each caller
// words its own failures: `unresolved` when the name gives no address
// (with the resolver's reason as its cause where there is one), `refused`
// when an answer is not public.
Result<IpAddress> resolve_public_ip(const std::string& host, int port, const char* unresolved,
                                    const UserError& refused);

}  // namespace tovi
