// Small byte-level helpers of web media intake and type detection: brand
// matching in an ISO base media `ftyp` box, the hexadecimal token that names
// staged web drops, and the answer of a host resolution that finds another
// one running.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.h"

namespace tovi {

// True when `major` or any whole 4-byte chunk of `compatible` (the box data
// after the major brand and the minor version) equals one of `codes`. A
// remainder shorter than 4 bytes is ignored; an empty code list never matches.
bool ftyp_brand_matches(std::string_view major, std::string_view compatible,
                        const std::vector<std::string_view>& codes);

// 16 bytes as 32 lower-case hexadecimal digits (hex_lower's encoding).
std::string hex_lower_16(const std::array<uint8_t, 16>& bytes);

// The answer of a web host resolution that finds the process-wide
// resolution lock already taken: resolutions run one at a time.
UserError web_host_busy_error();

}  // namespace tovi
