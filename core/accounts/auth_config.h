// The product account's configuration and the names that key its stored
// data: which identity tenant and Native App the sign-in talks to (from the
// sign-in variables of the environment, else the build's own tenant), the
// loopback redirect, the credential target and the state-row keys. The
// account task, the state store and the sign-in flows build on this.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

struct AccountConfig {
  std::string endpoint;      // "https://" host and optional port; no path, no trailing "/"
  std::string client_id;     // the Native App ID, trimmed
  std::string redirect_uri;  // the loopback callback

  bool operator==(const AccountConfig&) const = default;
};

inline constexpr std::string_view kDefaultAccountRedirectUri = "http://127.0.0.1:38927/auth/callback";

// The endpoint normalised (trimmed, trailing "/" removed) and checked, the
// client id trimmed and checked; the redirect is the default one. Each rule
// fails with its own sentence, in a fixed order.
Result<AccountConfig> validate_auth_config(std::string_view endpoint, std::string_view client_id);
// The port of "http://127.0.0.1:<port>/auth/callback"; the address is
// always 127.0.0.1. A port must be written without leading zeros.
Result<uint16_t> validate_redirect_uri(std::string_view uri);
// validate_auth_config, then a non-empty redirect URI that passes
// validate_redirect_uri is kept as given.
Result<AccountConfig> make_auth_config(std::string_view endpoint, std::string_view client_id,
                                       std::string_view redirect_uri);

// {"clientId", "endpoint", "redirectUri"}.
Json auth_config_to_json(const AccountConfig& config);
// A stored configuration read back (members that are not text read as
// empty), kept only when it names the same tenant (endpoint ignoring ASCII
// case) and exactly the same client id as `current`.
std::optional<AccountConfig> auth_config_from_json(const Json& value, const AccountConfig& current);

// The build's own tenant and Native App, checked; none only when the build
// was given values that do not pass (a defect the tests catch).
std::optional<AccountConfig> builtin_account_config();

struct AccountConfigChoice {
  std::optional<AccountConfig> config;
  bool from_environment = false;
};
// TOVI_LOGTO_ENDPOINT and TOVI_LOGTO_CLIENT_ID (both non-empty once
// trimmed, with TOVI_LOGTO_REDIRECT_URI as the optional redirect) when they
// make a valid configuration; else, silently, the built-in one.
AccountConfigChoice choose_account_config();

// The library folder as the account code keys it: absolute against the
// current folder, "." and ".." resolved, no trailing separator; links are
// not followed.
std::filesystem::path account_root(const std::filesystem::path& library);
// "ToviDesign.Logto." and the SHA-256 (lower-case hex) of endpoint, LF,
// client id, LF, root. The redirect takes no part, so a different listener
// port keeps the same target.
std::string account_credential_target(const AccountConfig& config, const std::filesystem::path& root);
// prefix ":" target.
std::string account_state_key(std::string_view prefix, const AccountConfig& config, const std::filesystem::path& root);

// Whole seconds since the Unix epoch; 0 when the clock is before it.
uint64_t unix_now_secs();

}  // namespace tovi
