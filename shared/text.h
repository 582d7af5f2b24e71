// Small text helpers shared by every program: trimming white space (the
// Unicode spaces users see, or ASCII only for machine formats), ASCII
// lower-casing for names and extensions, hexadecimal digits and standard
// Base64.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovi {

// `text` without Unicode white space at either end; bytes that are not
// valid UTF-8 count as text, never as space.
std::string trim_unicode_space(const std::string& text);
// The same, as a view into `text`.
std::string_view trim_unicode_space_view(std::string_view text);
// `text` without the ASCII white space " \t\r\n\f\v" at either end, for
// machine formats (HTTP header lines, configuration files); a view into
// `text`.
std::string_view trim_ascii_space(std::string_view text);

// 'A' to 'Z' become 'a' to 'z'; every other byte stays.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
// Equal byte for byte once both are ASCII lower-cased.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// Each byte as two lower-case hexadecimal digits, in order.
std::string hex_lower(std::string_view bytes);

// The bytes of standard Base64 text ("+", "/", "=" padding to a multiple of
// four characters); none for any other character or a bad length.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace tovi
