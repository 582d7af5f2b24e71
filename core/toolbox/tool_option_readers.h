// The readers the tool operations share for their option values: numbers
// with their range messages, words out of a fixed list, lengths rounded
// half away from zero and numbers as command lines show them. Nothing here
// touches the library.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/runtime/app_state.h"

namespace tovi {

// The number under `key` of `options` (a JSON number or a decimal string),
// `fallback` when absent or null; it must lie within [min, max].
Result<double> read_number_option(const Json& options, const char* key, double fallback, double min, double max);

// The text option under `key`: a value that is no string counts as
// `fallback`; a string must be one of `allowed`, else "不支持的选项" with a
// cause that names the option, the value given and the values allowed.
Result<std::string> read_text_option(const Json& options, const char* key, const char* fallback,
                                     std::initializer_list<const char*> allowed);

// A computed length rounded half away from zero, saturating at the ends of
// the 64-bit range; NaN gives 0.
int64_t round_length(double value);
// A number in its shortest decimal form (3, 1.5, 24), as command lines and
// messages show it.
std::string number_text(double value);

}  // namespace tovi
