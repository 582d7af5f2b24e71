// Base64 (RFC 4648): the standard alphabet with padding for values kept in
// the credential store, and the URL-safe alphabet without padding for
// tickets, states and verifiers that travel in URLs and JSON.
#pragma once

#include <string>
#include <string_view>

#include "shared/error.h"

namespace tovi {

// Standard alphabet, "=" padding.
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet ("-" and "_"), no padding.
std::string base64url_encode(std::string_view bytes);

// Decodes the standard alphabet, accepting only the canonical form: a
// length that is a multiple of four, padding only at the end, and zero bits
// in what the last character carries beyond the data. Anything else is
// refused, so one value has exactly one stored text.
Result<std::string> base64_decode_strict(std::string_view text);

}  // namespace tovi
