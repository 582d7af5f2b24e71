// Full Unicode lower-casing, for the features that compare or sort what
// people typed in any script (generator names, skill names). Machine names
// use ascii_lower from shared/text instead.
#pragma once

#include <string>
#include <string_view>

namespace tovi {

// `text` lower-cased by the Unicode rules; bytes that are not UTF-8 become
// U+FFFD first, and NUL bytes are kept.
std::string unicode_lowercase(std::string_view text);

}  // namespace tovi
