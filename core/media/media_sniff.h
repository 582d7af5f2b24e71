// Small byte-level helpers of web media intake and type detection: brand
// matching in an ISO base media `ftyp` box and hexadecimal naming.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovi {

// True when the major brand or any whole compatible brand equals one of `codes`.
bool ftyp_brands_include(std::string_view ftyp_data, const std::vector<std::string_view>& codes);

}  // namespace tovi
