// The rule for addresses a remote service announces (discovery endpoints,
// redirect targets, thumbnails, shard and media links): they may not lead a
// request to this machine or a private network unless the service that
// announced them is itself on this machine. The host is resolved here, every
// answer checked, and curl is pinned to the checked address (its "resolve"
// option), so a second lookup cannot answer differently.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace tovi {

// The curl "resolve" value (host:port:address) for a request to `url` that
// the service at `service_url` announced; none when that service is on this
// machine (is_loopback_url) and may name local addresses. Fails with
// "服务地址无法解析" when the host does not resolve and with
// "远程服务提供的地址指向本机或局域网" when any of its addresses is
// loopback, private, link-local, unspecified or otherwise not public.
Result<std::optional<std::string>> announced_url_pin(std::string_view url, std::string_view service_url);

}  // namespace tovi
