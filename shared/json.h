// The JSON conventions of the core: nlohmann::json (object keys kept in
// ascending byte order by its std::map), compact output, parsing that
// returns a UserError instead of throwing, and the positional argument
// readings that every method handler uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/error.h"

namespace tovi {

using Json = nlohmann::json;
using JsonArgs = std::vector<Json>;

// Compact JSON text, keys sorted; invalid UTF-8 inside strings becomes U+FFFD.
std::string to_compact(const Json& value);

// Appends the text as a JSON string exactly as to_compact prints it: the
// same escapes, non-ASCII kept as UTF-8, invalid UTF-8 as U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// Compact JSON text written in pieces, in order: a large answer built
// straight from its rows is handed to a writer this way, never held as one
// document (nor as one string that must grow by copying).
struct JsonText {
  std::vector<std::string> pieces;
  size_t bytes() const;
};

// Arrays and objects may nest this deep in any JSON the core reads. Copying,
// printing and comparing a value recurse once per level, so a deeper value
// from a client would end the process on its stack.
inline constexpr size_t kMaxJsonDepth = 256;

// The brackets of a text outside its strings, fed in pieces: a reader of
// lines runs it as bytes arrive, so that an over-deep line is refused
// without being held or parsed.
struct JsonNestingScan {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  // False as soon as an array or object nests deeper than `limit`.
  bool feed(std::string_view chunk, size_t limit);
};

// True when no array or object in the text nests deeper than `limit`: a
// linear scan of brackets outside strings, cheap enough to run before any
// parse of text from outside.
bool json_nesting_within(std::string_view text, size_t limit);

// A parsed value costs many times its text: an empty object is 2 bytes of
// text and about 100 bytes of memory. A text whose values would take more
// than this, and more than kMaxJsonMemoryRatio times its own size, is
// refused before anything is built (see parse_json).
inline constexpr size_t kMaxJsonMemoryFloor = size_t{64} << 20;
inline constexpr size_t kMaxJsonMemoryRatio = 8;

// What the values of a JSON text would take in memory once parsed, counted
// by a pass that builds nothing; the reader's error when it is not JSON.
Result<size_t> json_memory_estimate(std::string_view text);

// Parses a whole text as one JSON value; the error carries the reader's
// message. Every door reads its JSON here, so every bound is kept here:
// - a text nesting deeper than kMaxJsonDepth is refused by a linear scan
//   before anything is built;
// - a text of more than a megabyte is first read by a pass that builds
//   nothing, so that a document that is not JSON, or whose values would
//   take more memory than the bounds above allow, is refused without
//   building its values;
// - an escaped surrogate without its pair (a "backslash u D800" alone)
//   reads as U+FFFD, as invalid UTF-8 does on output, so that the request
//   it is in is still answered.
Result<Json> parse_json(std::string_view text);

// The elements of an array, or an empty list for any other value.
JsonArgs args_of(const Json& value);

bool is_valid_utf8(std::string_view text);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Positional argument readings: a missing position reads as null.
const Json& arg_at(const JsonArgs& args, size_t index);
// A JSON integer within signed 64 bits, else none.
std::optional<int64_t> json_int(const Json& value);
int64_t int_or_zero(const Json& value);
// A JSON string, else the empty text.
std::string text_or_empty(const Json& value);
// The one reader of an object's member: the value, or JSON null when
// `object` is no object or has no such key. The typed readings below give
// their fallback for a missing member or one of another type.
const Json& json_member(const Json& object, const char* key);
// The same member by address: none when it is missing, so that a member
// holding null can be told from a missing one.
const Json* find_member(const Json& object, const char* key);
std::string member_text(const Json& object, const char* key);  // fallback ""
int64_t member_int(const Json& object, const char* key);       // int_or_zero
bool member_bool(const Json& object, const char* key, bool fallback);

// The integer elements of an array, others skipped; no array gives none.
std::vector<int64_t> id_list(const Json& value);

}  // namespace tovi
