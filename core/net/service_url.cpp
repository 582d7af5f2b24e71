/*
 * Decides which addresses may be contacted and turns form values into percent-encoded text and
 * back. check_service_url and url_host cut out the authority with one helper, so the policy and
 * the loopback test agree on where the host lies. form_encode passes each non-null member through
 * form_value_text and percent_encode.
 */
#include "core/net/service_url.h"

#include "shared/text.h"

namespace tovi {
namespace {

// Characters that never belong in an address we send: they would split a
// configuration line or hide part of the address from the user.
bool is_forbidden_url_char(char32_t c) { return c < 0x21 || (c >= 0x7F && c <= 0x9F) || is_unicode_space(c); }

std::string_view authority_of(std::string_view url, size_t scheme_end) {
  const std::string_view rest = url.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

Result<std::string> check_service_url(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return UserError("服务地址无效");
  const std::string_view scheme = url.substr(0, scheme_end);
  const std::string_view authority = authority_of(url, scheme_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return UserError("服务地址无效");
  // The path and query are checked too, although only the origin is returned, because a caller may
  // test ok() and go on with the full URL.
  for (size_t at = 0; at < url.size();) {
    const auto [c, len] = utf8_char_at(url, at);
    if (is_forbidden_url_char(c)) return UserError("服务地址无效");
    at += len;
  }
  const std::string origin(url.substr(0, scheme_end + 3 + authority.size()));
  if (scheme == "https") return origin;
  if (scheme == "http" && is_loopback_url(url)) return origin;
  return UserError("仅支持 HTTPS 或本机服务");
}

std::string_view url_host(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::string_view authority = authority_of(url, scheme_end);
  return authority.substr(0, authority.find(':'));
}

bool is_loopback_url(std::string_view url) {
  const std::string_view host = url_host(url);
  return host == "127.0.0.1" || host == "localhost";
}

std::string form_encode(const Json& form) {
  if (!form.is_object()) return {};
  std::string out;
  // nlohmann's object keeps its members in ascending byte order of keys.
  for (const auto& [key, value] : form.items()) {
    // Skipped before the separator is written, so {"a":"x y","b":null,"c":true} gives "a=x%20y&c="
    // with no stray "&".
    if (value.is_null()) continue;
    if (!out.empty()) out += '&';
    out += percent_encode(key);
    out += '=';
    out += percent_encode(form_value_text(value));
  }
  return out;
}

std::string form_value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();
  return {};
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // A plain char may be signed, and a negative value would index kHex out of range below. Byte
    // 0xE6 gives 14 and 6, hence "%E6".
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]), lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        // Skips the "+" rule, so "%2B" stays a plus sign and only a literal "+" becomes a space.
        continue;
      }
    }
    out += c == '+' ? ' ' : c;
  }
  // Repaired only at the end, because one character may come from several escapes, as in
  // "%E4%B8%AD".
  return to_valid_utf8(out);
}

bool has_query(std::string_view url) { return url.find('?') != std::string_view::npos; }

}  // namespace tovi
