// The JSON conventions of the core: nlohmann::json (object keys kept in
// ascending byte order by its std::map), compact output, parsing that
// returns a UserError instead of throwing, and the positional argument
// readings that every method handler uses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/error.h"

namespace tovi {

using Json = nlohmann::json;
using JsonArgs = std::vector<Json>;

// Compact JSON text, keys sorted; invalid UTF-8 inside strings becomes U+FFFD.
std::string to_compact(const Json& value);

// The same text behind `out`. A string, an integer, a boolean or null is
// written without the printer, whose set-up (an output adapter on the
// heap, the locale) costs more than a short value's text.
void append_compact(std::string& out, const Json& value);

// Appends the text as a JSON string exactly as to_compact prints it: the
// same escapes, non-ASCII kept as UTF-8, invalid UTF-8 as U+FFFD.
void append_json_string(std::string& out, std::string_view text);
// The same without the quotes: what stands between them. Invalid UTF-8 is
// judged per call, so a text fed in parts is cut between whole characters.
void append_json_string_content(std::string& out, std::string_view text);

// Where compact JSON text fed in parts to append_pretty_json has got to.
struct JsonPrettyLayout {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  bool opened = false;  // a bracket just opened: closed at once, or a line follows
};

// Appends compact JSON text laid out as Json::dump(2) lays out its value
// (two spaces per level, ": " after a key, [] and {} when empty), so that
// a large answer written as text can be shown to people without being
// parsed into a document. Parts may be cut anywhere.
void append_pretty_json(JsonPrettyLayout& layout, std::string_view compact, std::string& out);

// Compact JSON text written in pieces, in order: a large answer built
// straight from its rows is handed to a writer this way, never held as one
// document (nor as one string that must grow by copying).
struct JsonText {
  JsonText() = default;
  explicit JsonText(std::vector<std::string> whole) : pieces(std::move(whole)) {}

  std::vector<std::string> pieces;
  // The text after `pieces`, made as a writer takes it: each call appends
  // the next piece to `out` and answers true, or answers false once all is
  // made. A text whose pieces would otherwise be held all at once (copied
  // out of rows already read) is made this way, so that no more of it
  // exists at a time than a piece, and the writer waiting on its reader
  // holds the rest back. Makes exactly `more_bytes` bytes in all.
  std::function<bool(std::string& out)> more;
  size_t more_bytes = 0;
  size_t bytes() const;
};

// Hands each piece of `text` to `take` in order, the made ones as they are
// made, freeing each once taken; stops at the first piece `take` refuses
// (answers false). True when every piece was taken. Leaves `text` empty.
bool take_pieces(JsonText& text, const std::function<bool(std::string_view piece)>& take);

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
// text and about 100 bytes of memory. What a text costs is counted before
// anything is built (the text itself, its values, the moment a growing
// array holds its old and its new buffer, the reader's own buffers). A text
// costing up to kMaxJsonMemoryRatio times its size, plus a small
// allowance, is read at once; one costing more is read only against the
// floor of the door it came through: kMaxJsonMemoryFloor for all such
// documents that door holds at once, not for each of them.
inline constexpr size_t kMaxJsonMemoryFloor = size_t{64} << 20;
inline constexpr size_t kMaxJsonMemoryRatio = 8;
inline constexpr size_t kJsonCostAllowance = size_t{64} << 10;
// No JSON text costs 64 times its size, so a text up to this size never
// passes the allowance and is not counted.
inline constexpr size_t kUncountedJsonBytes = kJsonCostAllowance / 64;
// A board of the most nodes, each given every key the normaliser knows,
// costs about 73 MiB once read, and a package's header of the most entries
// about 90 MiB: the readers of boards, and of the core's replies that carry
// them, have a floor of this size of their own.
inline constexpr size_t kBoardJsonMemoryFloor = size_t{160} << 20;

struct JsonCount {
  size_t bytes = 0;  // the text's cost once parsed, the text included
  // The top-level "id" member when the text is an object and that member
  // is a number, a text, a boolean or null; none otherwise.
  std::optional<Json> id;
};

// The counting pass: what the text would cost, by a reading that builds
// nothing; the reader's error when it is not JSON.
Result<JsonCount> count_json(std::string_view text);
// The values' part of it alone (the text and the reader's buffers left out).
Result<size_t> json_memory_estimate(std::string_view text);

// The memory a door lets its costly documents (those beyond the ratio)
// hold together. Shared by every thread of the door.
class JsonFloor {
 public:
  explicit JsonFloor(size_t bound = kMaxJsonMemoryFloor) : bound_(bound) {}
  JsonFloor(const JsonFloor&) = delete;
  JsonFloor& operator=(const JsonFloor&) = delete;

  // Takes `bytes`, waiting up to `patience` while other documents hold
  // the floor; false when more than the whole floor is asked for or it was
  // not freed in time.
  bool take(size_t bytes, std::chrono::milliseconds patience);
  void give_back(size_t bytes);
  size_t held() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t held_ = 0;
  const size_t bound_;
};

// A document's share of its door's floor, given back when dropped.
class JsonFloorShare {
 public:
  JsonFloorShare() = default;
  JsonFloorShare(JsonFloor* floor, size_t bytes) : floor_(floor), bytes_(bytes) {}
  JsonFloorShare(JsonFloorShare&& other) noexcept { *this = std::move(other); }
  JsonFloorShare& operator=(JsonFloorShare&& other) noexcept;
  ~JsonFloorShare() { release(); }
  void release();

 private:
  JsonFloor* floor_ = nullptr;
  size_t bytes_ = 0;
};

// How a door reads a text: its floor, how long a costly document may wait
// for it, and what the reading gave besides the value.
struct JsonDoor {
  JsonFloor& floor;
  std::chrono::milliseconds patience{0};
};
struct JsonReading {
  Json value;
  JsonFloorShare share;  // held as long as the value is
  size_t cost = 0;       // what the counting pass gave (the text included)
};

// The refusal of a text whose values would take more than its door allows.
inline constexpr const char* kJsonTooCostly = "JSON 文档中的值过多，超出可读取的上限";

// Parses a whole text as one JSON value; the error carries the reader's
// message. Every door reads its JSON here, so every bound is kept here:
// - a text nesting deeper than kMaxJsonDepth is refused by a linear scan
//   before anything is built;
// - a text larger than the allowance could cost is first counted, so that
//   a document that is not JSON, or whose values would take more memory
//   than its door allows, is refused without building its values; on a
//   refusal `refused_id` (when given) is set to the id the count read, or
//   null;
// - an escaped surrogate without its pair (a "backslash u D800" alone)
//   reads as U+FFFD, as invalid UTF-8 does on output, so that the request
//   it is in is still answered.
Result<JsonReading> read_json_at(std::string_view text, JsonDoor door, Json* refused_id = nullptr);
// The same for a text already counted (a door that had to know the cost
// before reading, to budget it).
Result<JsonReading> read_counted_json_at(std::string_view text, const JsonCount& count, JsonDoor door,
                                         Json* refused_id = nullptr);
// A reader that is no door of its own (files, replies of other services):
// one floor for all of them, held while the text is parsed.
Result<Json> parse_json(std::string_view text);
// The same against a floor of the caller's.
Result<Json> parse_json(std::string_view text, JsonFloor& floor);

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
