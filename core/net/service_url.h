// The outbound URL policy and the form codecs. Every request to an address
// that a user typed or a server announced passes check_service_url first;
// token requests and redirect queries use the percent codecs. The gateway
// connections and the prompt library's service client both build on this.
#pragma once

#include <string>
#include <string_view>

#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// "https" to any host, "http" only to 127.0.0.1 or localhost (any port); no
// user information, no white space or control characters anywhere. The
// answer is the origin: the URL's text through the end of its authority.
// Fails with "服务地址无效" or "仅支持 HTTPS 或本机服务".
Result<std::string> check_service_url(std::string_view url);

// The host of a URL's authority (up to its first ":"), or "" without "://".
std::string_view url_host(std::string_view url);
// True when the host is exactly "127.0.0.1" or "localhost": this machine.
bool is_loopback_url(std::string_view url);

// An object's members in key order as percent-encoded key=value pairs
// joined by "&"; null members are left out; anything but an object gives "".
std::string form_encode(const Json& form);
// A string's text, a number's JSON text, "" for anything else.
std::string form_value_text(const Json& value);
// Every UTF-8 byte but A-Z a-z 0-9 - . _ ~ as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);
// "%" and two hex digits as that byte, "+" as a space, other bytes (and
// broken escapes) unchanged; the result made valid UTF-8.
std::string percent_decode(std::string_view text);
bool has_query(std::string_view url);

}  // namespace tovi
