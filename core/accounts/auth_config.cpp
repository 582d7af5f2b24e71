/*
 * Turns endpoint, client id and redirect text from the environment, the build or stored JSON into
 * a checked AccountConfig, and derives the names that key stored account data. Each configuration
 * passes through validate_auth_config; make_auth_config adds the optional redirect for the
 * environment and JSON readers. The credential target hashes the normalised endpoint, so changing
 * the normalisation would leave credentials already stored under a target that is no longer looked
 * up.
 */
#include "core/accounts/auth_config.h"

#include <charconv>
#include <chrono>
#include <cstdlib>

#include "shared/hash.h"
#include "shared/paths.h"
#include "shared/text.h"

#ifndef TOVI_ACCOUNT_ENDPOINT
#error "TOVI_ACCOUNT_ENDPOINT must name the identity tenant of the build"
#endif
#ifndef TOVI_ACCOUNT_CLIENT_ID
#error "TOVI_ACCOUNT_CLIENT_ID must name the Native App ID of the build"
#endif

namespace tovi {
namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool only_bytes(std::string_view text, std::string_view extra) {
  for (const char c : text)
    if (!is_ascii_alnum(c) && extra.find(c) == std::string_view::npos) return false;
  return true;
}

bool only_digits(std::string_view text) {
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A decimal value of 1 to 65535 made of digits only; else none.
std::optional<uint16_t> port_value(std::string_view digits) {
  // The digit check keeps out signs and spaces; leading zeros pass, so "00443" gives 443.
  if (digits.empty() || !only_digits(digits)) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Digits too long for an unsigned set ec, while "65536" parses and is refused by the range.
  if (ec != std::errc() || end != digits.data() + digits.size() || value < 1 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// The variable's text, none when unset or not valid UTF-8.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

Result<AccountConfig> validate_auth_config(std::string_view endpoint, std::string_view client_id) {
  if (has_control_character(endpoint)) return UserError("Logto 地址包含无效字符");
  std::string_view normal = trim_unicode_space_view(endpoint);
  while (!normal.empty() && normal.back() == '/') normal.remove_suffix(1);
  constexpr std::string_view kScheme = "https://";
  if (!normal.starts_with(kScheme)) return UserError("Logto 地址必须使用 HTTPS");
  const std::string_view authority = normal.substr(kScheme.size());
  // The allowed bytes leave out "/", "?", "#" and "@", which is what refuses a path, a query, a
  // fragment or login details; brackets are out as well, so an IPv6 literal fails.
  if (authority.empty() || authority.size() > 253 || !only_bytes(authority, "-.:") || authority.front() == '.' ||
      authority.find("..") != std::string_view::npos)
    return UserError("请输入 Logto 租户的 HTTPS 根地址，不含路径、参数或登录信息");
  const size_t colon = authority.find(':');
  if (colon == 0) return UserError("Logto 地址缺少主机名");
  // Only the first colon splits, so "host:1:2" leaves "1:2" as the port and fails, as does "host:"
  // with an empty one.
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (port.starts_with('+')) port.remove_prefix(1);
    if (!port_value(port)) return UserError("Logto 端口无效");
  }
  if (has_control_character(client_id)) return UserError("App ID 包含无效字符");
  const std::string_view id = trim_unicode_space_view(client_id);
  if (id.empty() || id.size() > 256 || !only_bytes(id, "-._")) return UserError("请输入有效的 Native App ID");
  return AccountConfig{std::string(normal), std::string(id), std::string(kDefaultAccountRedirectUri)};
}

Result<uint16_t> validate_redirect_uri(std::string_view uri) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  constexpr std::string_view kPath = "/auth/callback";
  if (uri.size() <= 16 || !uri.starts_with(kPrefix))
    return UserError("回调必须是 http://127.0.0.1:固定端口/auth/callback");
  // The prefix has 17 bytes and the path 14, so more than 31 leaves at least one byte between them
  // and the subtraction below cannot wrap. The default URI has 36 bytes, which leaves the 5 digits
  // "38927".
  if (uri.size() <= 31 || !uri.ends_with(kPath)) return UserError("登录回调路径或端口无效");
  const std::string_view digits = uri.substr(kPrefix.size(), uri.size() - kPrefix.size() - kPath.size());
  if (!only_digits(digits)) return UserError("登录回调路径或端口无效");
  const auto port = port_value(digits);
  if (!port || digits.front() == '0') return UserError("登录回调需要固定的非零端口");
  return *port;
}

Result<AccountConfig> make_auth_config(std::string_view endpoint, std::string_view client_id,
                                       std::string_view redirect_uri) {
  auto config = validate_auth_config(endpoint, client_id);
  // An empty redirect is not an error: the default one set by validate_auth_config stays.
  if (!config || redirect_uri.empty()) return config;
  TOVI_TRY(validate_redirect_uri(redirect_uri));
  config->redirect_uri = std::string(redirect_uri);
  return config;
}

Json auth_config_to_json(const AccountConfig& config) {
  return Json{{"clientId", config.client_id}, {"endpoint", config.endpoint}, {"redirectUri", config.redirect_uri}};
}

std::optional<AccountConfig> auth_config_from_json(const Json& value, const AccountConfig& current) {
  auto config = make_auth_config(member_text(value, "endpoint"), member_text(value, "clientId"),
                                 member_text(value, "redirectUri"));
  if (!config) return std::nullopt;
  if (!equal_ignoring_ascii_case(config->endpoint, current.endpoint) || config->client_id != current.client_id)
    return std::nullopt;
  return std::move(config).value();
}

std::optional<AccountConfig> builtin_account_config() {
  auto config = validate_auth_config(TOVI_ACCOUNT_ENDPOINT, TOVI_ACCOUNT_CLIENT_ID);
  if (!config) return std::nullopt;
  return std::move(config).value();
}

AccountConfigChoice choose_account_config() {
  const auto endpoint = environment_text("TOVI_LOGTO_ENDPOINT");
  const auto client_id = environment_text("TOVI_LOGTO_CLIENT_ID");
  if (endpoint && client_id && !trim_unicode_space_view(*endpoint).empty() &&
      !trim_unicode_space_view(*client_id).empty()) {
    // A redirect variable that is unset or not UTF-8 counts as empty and gets the default; one
    // that is set but malformed discards the environment's endpoint and client id as well.
    const auto redirect = environment_text("TOVI_LOGTO_REDIRECT_URI");
    auto config = make_auth_config(*endpoint, *client_id, redirect.value_or(""));
    if (config) return {std::move(config).value(), true};
  }
  return {builtin_account_config(), false};
}

std::filesystem::path account_root(const std::filesystem::path& library) {
  std::error_code ec;
  std::filesystem::path root = std::filesystem::absolute(library, ec);
  if (ec) root = library;
  root = root.lexically_normal();
  // "/lib/" and "/lib" are one library: one task, one credential target.
  if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
  return root;
}

std::string account_credential_target(const AccountConfig& config, const std::filesystem::path& root) {
  // A checked endpoint and client id cannot contain LF, so the separators keep the three fields
  // apart: moving bytes from one field to the next changes the hashed text.
  return "ToviDesign.Logto." + sha256_hex(config.endpoint + "\n" + config.client_id + "\n" + path_text(root));
}

std::string account_state_key(std::string_view prefix, const AccountConfig& config, const std::filesystem::path& root) {
  return std::string(prefix) + ":" + account_credential_target(config, root);
}

uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count would turn into a huge unsigned time, hence the clamp.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

}  // namespace tovi
