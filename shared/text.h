// Small text helpers shared by every program: trimming white space (the
// Unicode spaces users see, or ASCII only for machine formats), ASCII
// lower-casing for names and extensions, hexadecimal digits and the shortest
// exact decimal form of a number.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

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

// The first `count` Unicode scalar values of `text`, invalid UTF-8 replaced.
std::string first_chars(std::string_view text, size_t count);
// The last `count` Unicode scalar values of `text`, invalid UTF-8 replaced.
std::string last_chars(std::string_view text, size_t count);
// The number of Unicode scalar values of valid UTF-8 `text` (the bytes
// that start a character).
size_t char_count(std::string_view text);

// 'A' to 'Z' become 'a' to 'z'; every other byte stays.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
// Equal byte for byte once both are ASCII lower-cased.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// The white space of Unicode that trimming removes: ASCII's, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_space(char32_t c);
// The UTF-8 character at byte `at` (text assumed valid where it matters):
// its code point and length, or U+FFFD and length 1 for a byte that starts
// no character.
std::pair<char32_t, size_t> utf8_char_at(std::string_view text, size_t at);
// True when the text holds a C0 control, DEL or a C1 control (U+0080 to
// U+009F); bytes that are not valid UTF-8 are not controls.
bool has_control_character(std::string_view text);

// A finite double in the shortest decimal text that reads back as the same
// value, never with an exponent: 0.25, 1, 1000000. The bytes do not depend
// on the locale.
std::string shortest_decimal(double value);

// `text` with & < > " and ' replaced by their character references, for
// text and attribute values of the HTML pages the programs build.
std::string html_escape(std::string_view text);

// Each byte as two lower-case hexadecimal digits, in order.
std::string hex_lower(std::string_view bytes);
// The value of one hexadecimal digit (either case), -1 for any other byte.
int hex_digit_value(char c);

}  // namespace tovi
