// Small text helpers shared across the core: trimming white space the way
// users see it (Unicode spaces, not only ASCII) and hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace tovi {

// `text` without Unicode white space at either end; bytes that are not
// valid UTF-8 count as text, never as space.
std::string trim_unicode_space(const std::string& text);

// Each byte as two lower-case hexadecimal digits, in order.
std::string hex_lower(std::string_view bytes);

}  // namespace tovi
