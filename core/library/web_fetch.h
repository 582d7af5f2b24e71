// Fetching media from a web address for the page: only HTTPS to a public
// host name, resolved once here and refused when any address is private or
// reserved, then downloaded by curl pinned to that checked address, with no
// proxy, redirect or client certificate and with fixed time and size
// limits. The address reaches curl on its standard input, never on its
// command line, where any local user could read a signed address.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/ip_address.h"
#include "shared/error.h"

namespace tovi {

// Downloads `address` and stages it in `library` (sniff_web_media);
// answers the staged file's path.
Result<std::filesystem::path> fetch_web_media(const std::filesystem::path& library,
                                              const std::filesystem::path& resources, std::string_view address);

// Exposed for tests only; not part of this module's interface.
// The host of an acceptable address, or the first check's refusal.
Result<std::string> web_address_host(std::string_view address);

// The first address of `host` (port 443) when every address is public.
// One resolution runs at a time in the whole process; another one at the
// same time fails at once with web_host_busy_error.
Result<IpAddress> resolve_web_host(const std::string& host);

}  // namespace tovi
