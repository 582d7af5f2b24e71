/*
 * Trims, cuts, counts, escapes and scans text, keeping no state between calls. Unicode trimming
 * and the control-character scan step through it with utf8_char_at, which moves at least one byte
 * a step, so they end on broken input too. Cutting and counting look only for bytes that start a
 * character, those whose top two bits are not 10. The trimmed views point into the caller's text
 * and must not outlive it.
 */
#include "shared/text.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include "shared/json.h"

namespace tovi {

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one UTF-8 character at `at` (text assumed valid where it matters);
// returns its code point and length, or length 1 and U+FFFD for a bad byte.
std::pair<char32_t, size_t> utf8_char_at(std::string_view text, size_t at) {
  // `at` must be below the text's size: its byte is read before any length is checked.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = b(at);
  if (c < 0x80) return {c, 1};
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || at + len > text.size()) return {0xFFFD, 1};
  // The mask keeps the lead byte's payload, 5, 4 or 3 bits for lengths 2, 3 and 4. E3 80 80 gives
  // 3, then 0xC0, then 0x3000.
  char32_t cp = c & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (b(at + i) & 0x3F);
  return {cp, len};
}

std::string trim_unicode_space(const std::string& text) { return std::string(trim_unicode_space_view(text)); }

std::string_view trim_unicode_space_view(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = utf8_char_at(text, begin);
    if (!is_unicode_space(cp)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [cp, len] = utf8_char_at(text, start);
    // A character that does not reach `end` has stray continuation bytes behind it, and those are
    // text: "a", space, 0x80 stays whole.
    if (start + len != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(kSpace);
  // Text of nothing but spaces must leave here, since substr at npos would throw.
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string first_chars(std::string_view text, size_t count) {
  std::string valid = to_valid_utf8(text);
  size_t seen = 0;
  for (size_t i = 0; i < valid.size(); ++i) {
    if ((static_cast<unsigned char>(valid[i]) & 0xC0) == 0x80) continue;
    // Cuts where character number count + 1 starts: 2 of "中ab" stops at byte 4 and gives "中a". A
    // count of 0 stops at byte 0.
    if (seen++ == count) return valid.substr(0, i);
  }
  return valid;
}

std::string last_chars(std::string_view text, size_t count) {
  // The loop compares only after counting one, so a count of 0 would never match and would return
  // the whole text.
  if (count == 0) return {};
  std::string valid = to_valid_utf8(text);
  size_t seen = 0;
  for (size_t i = valid.size(); i-- > 0;) {
    if ((static_cast<unsigned char>(valid[i]) & 0xC0) == 0x80) continue;
    if (++seen == count) return valid.substr(i);
  }
  return valid;
}

size_t char_count(std::string_view text) {
  size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would index before the digits.
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string shortest_decimal(double value) {
  // Fixed notation without a precision is the shortest text that reads back
  // exactly; 1e308 takes 309 digits.
  char buf[400];
  // No terminating zero is written, so res.ptr marks the end.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool has_control_character(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const auto [c, length] = utf8_char_at(text, at);
    // Tests code points, not bytes: "À" is C3 80, whose second byte alone would look like a C1
    // control.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    at += length;
  }
  return false;
}

}  // namespace tovi
