#include "shared/json.h"

#include <malloc.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

namespace tovi {

std::string to_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void append_compact(std::string& out, const Json& value) {
  char digits[24];
  switch (value.type()) {
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::number_integer:
      out.append(digits, std::to_chars(digits, digits + sizeof digits, value.get<Json::number_integer_t>()).ptr);
      return;
    case Json::value_t::number_unsigned:
      out.append(digits, std::to_chars(digits, digits + sizeof digits, value.get<Json::number_unsigned_t>()).ptr);
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    default:
      out += to_compact(value);
  }
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  append_json_string_content(out, text);
  out += '"';
}

void append_json_string_content(std::string& out, std::string_view text) {
  // Most texts (names, kinds, types) are plain ASCII with nothing to
  // escape: those are copied at once, without the UTF-8 check.
  size_t first = 0;  // the first byte that is not plain ASCII
  while (first < text.size()) {
    const auto c = static_cast<unsigned char>(text[first]);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
    ++first;
  }
  if (first == text.size()) {
    out.append(text);
    return;
  }
  // The plain ASCII before `first` is valid UTF-8 on its own.
  if (!is_valid_utf8(text.substr(first))) {
    append_json_string_content(out, to_valid_utf8(text));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;  // start of the run not yet copied
  for (size_t i = first; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text.substr(plain));
}

size_t JsonText::bytes() const {
  size_t total = more ? more_bytes : 0;
  for (const std::string& piece : pieces) total += piece.size();
  return total;
}

bool take_pieces(JsonText& text, const std::function<bool(std::string_view piece)>& take) {
  std::vector<std::string> pieces = std::exchange(text.pieces, {});
  auto more = std::exchange(text.more, nullptr);
  text.more_bytes = 0;
  for (std::string& piece : pieces) {
    if (!piece.empty() && !take(piece)) return false;
    std::string().swap(piece);
  }
  if (!more) return true;
  // One buffer for every made piece: taking a piece allocates nothing.
  std::string piece;
  for (;;) {
    piece.clear();
    if (!more(piece)) return true;
    if (!piece.empty() && !take(piece)) return false;
  }
}

namespace {

void new_line(std::string& out, size_t depth) {
  out += '\n';
  out.append(2 * depth, ' ');
}

}  // namespace

void append_pretty_json(JsonPrettyLayout& layout, std::string_view compact, std::string& out) {
  size_t plain = 0;  // start of the run inside a string not yet copied
  const auto flush = [&](size_t end) {
    out.append(compact.substr(plain, end - plain));
    plain = end;
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (layout.in_string) {
      if (layout.escaped) {
        layout.escaped = false;
      } else if (c == '\\') {
        layout.escaped = true;
      } else if (c == '"') {
        layout.in_string = false;
        flush(i + 1);
      }
      continue;
    }
    // An opened container stays on its line when it closes at once.
    if (layout.opened) {
      layout.opened = false;
      if (c == '}' || c == ']') {
        out += c;
        plain = i + 1;
        continue;
      }
      ++layout.depth;
      new_line(out, layout.depth);
    }
    plain = i + 1;
    switch (c) {
      case '"':
        layout.in_string = true;
        plain = i;
        break;
      case '{':
      case '[':
        out += c;
        layout.opened = true;
        break;
      case '}':
      case ']':
        if (layout.depth > 0) --layout.depth;
        new_line(out, layout.depth);
        out += c;
        break;
      case ',':
        out += ',';
        new_line(out, layout.depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  if (layout.in_string) flush(compact.size());
}

// Whether the brackets balance is left to the parser.
bool JsonNestingScan::feed(std::string_view chunk, size_t limit) {
  for (const char c : chunk) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// A text no longer than the limit cannot nest deeper than it: not scanned.
bool json_nesting_within(std::string_view text, size_t limit) {
  return text.size() <= limit || JsonNestingScan{}.feed(text, limit);
}

namespace {

// What glibc's malloc hands out for a request of `bytes`: a header word,
// rounded up to 16, at least 32.
constexpr size_t heap_chunk(size_t bytes) { return std::max<size_t>(32, (bytes + 8 + 15) & ~size_t{15}); }

// A string's own heap block, beyond the short ones kept inline.
constexpr size_t string_heap(size_t length) { return length < 16 ? 0 : heap_chunk(length + 1); }

// Blocks below this are soon handed out again by malloc once freed; from
// this size up, what a growing array frees stays resident, up to the size
// from which glibc maps blocks of their own and gives them back whole.
constexpr size_t kSmallBlockBytes = size_t{64} << 10;
constexpr size_t kMallocMapThreshold = size_t{32} << 20;

// Counts what nlohmann::json would allocate for the text without building
// it. An array's buffer is counted at the capacity its doubling growth
// ends at; the moment it grew last, its old buffer (half of that) was held
// too: for small arrays the largest such moment of the text is added once,
// since only one array grows at a time; a large array also leaves the
// buffers it outgrew behind (see end_array). An object member is a map node holding its key
// and value. Containers and strings add their own blocks; the reader keeps
// the longest token twice (its text and its value) while reading it.
struct MemoryCount {
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  struct Open {
    bool object;
    size_t elements;
  };

  size_t bytes = 0;
  size_t largest_growth = 0;  // the old buffer of the largest array at its last growth
  size_t longest_token = 0;
  std::vector<Open> open;
  // The top-level "id": whether the next value is it, and what it was.
  bool next_is_id = false;
  std::optional<Json> id;

  void slot() {
    if (open.empty())
      bytes += sizeof(Json);
    else if (!open.back().object)
      ++open.back().elements;
  }
  template <typename T>
  bool scalar(T value) {
    slot();
    if (next_is_id) id = Json(std::move(value));
    next_is_id = false;
    return true;
  }
  bool null() { return scalar(nullptr); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(number_integer_t value) { return scalar(value); }
  bool number_unsigned(number_unsigned_t value) { return scalar(value); }
  bool number_float(number_float_t value, const string_t&) { return scalar(value); }
  bool string(string_t& value) {
    bytes += heap_chunk(sizeof(string_t)) + string_heap(value.size());
    longest_token = std::max(longest_token, value.size());
    return scalar(value);
  }
  bool binary(binary_t&) { return scalar(nullptr); }
  bool start_object(size_t) {
    slot();
    next_is_id = false;
    bytes += heap_chunk(sizeof(Json::object_t));
    open.push_back({true, 0});
    return true;
  }
  bool key(string_t& name) {
    // A map node: the tree's links, the key and the value.
    bytes += heap_chunk(32 + sizeof(string_t) + sizeof(Json)) + string_heap(name.size());
    longest_token = std::max(longest_token, name.size());
    next_is_id = open.size() == 1 && name == "id";
    return true;
  }
  bool end_object() {
    open.pop_back();
    return true;
  }
  bool start_array(size_t) {
    slot();
    next_is_id = false;
    bytes += heap_chunk(sizeof(Json::array_t));
    open.push_back({false, 0});
    return true;
  }
  bool end_array() {
    const size_t elements = open.back().elements;
    open.pop_back();
    if (elements == 0) return true;
    const size_t buffer = heap_chunk(std::bit_ceil(elements) * sizeof(Json));
    if (buffer < kSmallBlockBytes) {
      bytes += buffer;
      largest_growth = std::max(largest_growth, buffer / 2);
    } else {
      // Of a large buffer only the slots in use are ever touched; the old
      // buffer of the last growth was whole, and malloc keeps the earlier
      // ones as resident holes, up to its mapping threshold.
      bytes += heap_chunk(elements * sizeof(Json)) + buffer / 2 + std::min(buffer, kMallocMapThreshold);
    }
    return true;
  }

  std::string error;
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }
};

// Reads a four-digit hexadecimal escape at text[i], or -1.
int hex4(std::string_view text, size_t i) {
  if (i + 4 > text.size()) return -1;
  int value = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char c = text[k];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The text with every escaped surrogate that lacks its pair written as
// U+FFFD, or none when it has no such escape. The reader refuses them, and
// a client that sent one would then never learn which request failed.
std::optional<std::string> replace_lone_surrogates(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::nullopt;
  std::string out;
  size_t copied = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) continue;
    if (text[i + 1] != 'u') {
      ++i;  // the escaped character, whatever it is
      continue;
    }
    const int unit = hex4(text, i + 2);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 1;
      continue;
    }
    if (unit <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      const int low = hex4(text, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;  // a whole pair
        continue;
      }
    }
    out.append(text.substr(copied, i - copied));
    out += "\\ufffd";
    copied = i + 6;
    i += 5;
  }
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

Result<MemoryCount> run_count(std::string_view text) {
  MemoryCount count;
  try {
    Json::sax_parse(text.begin(), text.end(), &count, nlohmann::detail::input_format_t::json, true);
  } catch (const Json::exception& e) {
    return UserError(e.what());
  }
  if (!count.error.empty()) return UserError(count.error);
  return count;
}

// A flat object of plain members, the shape of almost every request line,
// read without the general reader (which sets up its lexer and locale and
// reads a byte at a time through an adapter, most of a short line's cost):
// string keys and values of plain ASCII with nothing escaped, integers of
// up to 18 digits, true, false and null, JSON whitespace between them.
// Anything else (nested values, escapes, non-ASCII, fractions, long
// numbers, a text that is not JSON) is none, and the general reader reads
// it; so this reading never refuses what that one takes, and what it
// takes it builds the same: a later member of the same name replaces the
// earlier one, a number without a sign is unsigned.
class FlatObjectReader {
 public:
  explicit FlatObjectReader(std::string_view text) : text_(text) {}

  std::optional<Json> read() {
    skip_space();
    if (!take('{')) return std::nullopt;
    Json object = Json::object();
    skip_space();
    if (!take('}')) {
      for (;;) {
        std::string_view key;
        if (!plain_string(key)) return std::nullopt;
        skip_space();
        if (!take(':')) return std::nullopt;
        skip_space();
        std::optional<Json> value = scalar();
        if (!value) return std::nullopt;
        object[std::string(key)] = std::move(*value);
        skip_space();
        if (take('}')) break;
        if (!take(',')) return std::nullopt;
        skip_space();
      }
    }
    skip_space();
    if (at_ != text_.size()) return std::nullopt;
    return object;
  }

 private:
  // Up to 18 digits always fit in 64 bits, signed or not.
  static constexpr size_t kMaxDigits = 18;

  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  bool take(char c) {
    if (at_ == text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool take_word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool plain_string(std::string_view& out) {
    if (!take('"')) return false;
    const size_t start = at_;
    for (; at_ < text_.size(); ++at_) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        out = text_.substr(start, at_ - start);
        ++at_;
        return true;
      }
      if (c < 0x20 || c == '\\' || c >= 0x80) return false;
    }
    return false;
  }

  std::optional<Json> scalar() {
    if (at_ == text_.size()) return std::nullopt;
    const char c = text_[at_];
    if (c == '"') {
      std::string_view value;
      if (!plain_string(value)) return std::nullopt;
      return Json(std::string(value));
    }
    if (c == '-' || (c >= '0' && c <= '9')) return integer();
    if (take_word("true")) return Json(true);
    if (take_word("false")) return Json(false);
    if (take_word("null")) return Json(nullptr);
    return std::nullopt;
  }

  std::optional<Json> integer() {
    const bool negative = take('-');
    const size_t start = at_;
    uint64_t value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
      value = value * 10 + static_cast<uint64_t>(text_[at_++] - '0');
    const size_t digits = at_ - start;
    if (digits == 0 || digits > kMaxDigits || (digits > 1 && text_[start] == '0')) return std::nullopt;
    // A fraction or an exponent makes it a float: the general reader's.
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) return std::nullopt;
    if (negative) return Json(-static_cast<Json::number_integer_t>(value));
    return Json(static_cast<Json::number_unsigned_t>(value));
  }

  std::string_view text_;
  size_t at_ = 0;
};

// The floor of the readers that are no door of their own.
JsonFloor& shared_floor() {
  static JsonFloor floor;
  return floor;
}

Result<JsonReading> read_json(std::string_view text, const JsonCount* counted, JsonDoor door, Json* refused_id) {
  if (refused_id) *refused_id = nullptr;
  if (!json_nesting_within(text, kMaxJsonDepth))
    return UserError("JSON 嵌套层数超过 " + std::to_string(kMaxJsonDepth) + " 层");
  const std::optional<std::string> repaired = replace_lone_surrogates(text);
  if (repaired) text = *repaired;
  JsonReading reading;
  if (counted || text.size() > kUncountedJsonBytes) {
    JsonCount count;
    if (counted) {
      count = *counted;
    } else {
      auto fresh = count_json(text);
      if (!fresh) return std::move(fresh).error();
      count = std::move(fresh).value();
    }
    // A mended copy is held beside the text.
    if (repaired) count.bytes += repaired->size();
    reading.cost = count.bytes;
    if (count.bytes > kMaxJsonMemoryRatio * text.size() + kJsonCostAllowance) {
      if (!door.floor.take(count.bytes, door.patience)) {
        if (refused_id) *refused_id = count.id.value_or(Json());
        return UserError(kJsonTooCostly);
      }
      reading.share = JsonFloorShare(&door.floor, count.bytes);
    }
  }
  if (text.size() <= kUncountedJsonBytes) {
    if (std::optional<Json> flat = FlatObjectReader(text).read()) {
      reading.value = std::move(*flat);
      return reading;
    }
  }
  try {
    reading.value = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // Not only parse_error: a number too large for a double is out_of_range.
    return UserError(e.what());
  }
  return reading;
}

}  // namespace

Result<JsonCount> count_json(std::string_view text) {
  auto count = run_count(text);
  if (!count) return std::move(count).error();
  JsonCount out;
  // The text, the values, the growth of the largest array, and the
  // reader's token buffers (each grows by doubling, so it may briefly hold
  // its old and new block: twice the longest token, for each of the two).
  out.bytes = text.size() + count->bytes + count->largest_growth + 4 * count->longest_token;
  out.id = std::move(count->id);
  return out;
}

Result<size_t> json_memory_estimate(std::string_view text) {
  auto count = run_count(text);
  if (!count) return std::move(count).error();
  return count->bytes + count->largest_growth;
}

bool JsonFloor::take(size_t bytes, std::chrono::milliseconds patience) {
  if (bytes > bound_) return false;
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, patience, [&] { return held_ + bytes <= bound_; })) return false;
  held_ += bytes;
  return true;
}

void JsonFloor::give_back(size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  held_ -= bytes;
  cv_.notify_all();
}

size_t JsonFloor::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

JsonFloorShare& JsonFloorShare::operator=(JsonFloorShare&& other) noexcept {
  if (this != &other) {
    release();
    floor_ = std::exchange(other.floor_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

// Giving a share back also hands what was freed back to the system: malloc
// keeps what a thread freed in that thread's arena, so costly documents
// read on many threads one after the other would otherwise all stay
// resident. Holders free their value before they give the share back.
void JsonFloorShare::release() {
  if (floor_ && bytes_) {
    ::malloc_trim(0);
    floor_->give_back(bytes_);
  }
  floor_ = nullptr;
  bytes_ = 0;
}

Result<JsonReading> read_json_at(std::string_view text, JsonDoor door, Json* refused_id) {
  return read_json(text, nullptr, door, refused_id);
}

Result<JsonReading> read_counted_json_at(std::string_view text, const JsonCount& count, JsonDoor door,
                                         Json* refused_id) {
  return read_json(text, &count, door, refused_id);
}

Result<Json> parse_json(std::string_view text, JsonFloor& floor) {
  // Held only while the text is parsed: what the caller keeps afterwards
  // is its own to bound.
  auto reading = read_json_at(text, JsonDoor{floor, std::chrono::seconds(10)});
  if (!reading) return std::move(reading).error();
  return std::move(reading->value);
}

Result<Json> parse_json(std::string_view text) { return parse_json(text, shared_floor()); }

JsonArgs args_of(const Json& value) {
  if (!value.is_array()) return {};
  return JsonArgs(value.begin(), value.end());
}

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when it is invalid.
size_t utf8_sequence_length(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else
    return 0;
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // Runs of ASCII, nearly all of a path's bytes, eight at a time.
    uint64_t word = 0;
    if (i + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t len = utf8_sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

const Json& arg_at(const JsonArgs& args, size_t index) {
  static const Json null_value;
  return index < args.size() ? args[index] : null_value;
}

std::optional<int64_t> json_int(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

int64_t int_or_zero(const Json& value) { return json_int(value).value_or(0); }

std::string text_or_empty(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::vector<int64_t> id_list(const Json& value) {
  std::vector<int64_t> ids;
  if (!value.is_array()) return ids;
  for (const auto& element : value) {
    if (auto id = json_int(element)) ids.push_back(*id);
  }
  return ids;
}

const Json* find_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json& json_member(const Json& object, const char* key) {
  static const Json null_value;
  const Json* found = find_member(object, key);
  return found ? *found : null_value;
}

std::string member_text(const Json& object, const char* key) { return text_or_empty(json_member(object, key)); }

int64_t member_int(const Json& object, const char* key) { return int_or_zero(json_member(object, key)); }

bool member_bool(const Json& object, const char* key, bool fallback) {
  const Json& value = json_member(object, key);
  return value.is_boolean() ? value.get<bool>() : fallback;
}

}  // namespace tovi
