#include "shared/json.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace tovi {

std::string to_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void append_json_string(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) {
    append_json_string(out, to_valid_utf8(text));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;  // start of the run not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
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
  out += '"';
}

size_t JsonText::bytes() const {
  size_t total = 0;
  for (const std::string& piece : pieces) total += piece.size();
  return total;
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

bool json_nesting_within(std::string_view text, size_t limit) { return JsonNestingScan{}.feed(text, limit); }

namespace {

// What glibc's malloc hands out for a request of `bytes`: a header word,
// rounded up to 16, at least 32.
constexpr size_t heap_chunk(size_t bytes) { return std::max<size_t>(32, (bytes + 8 + 15) & ~size_t{15}); }

// A string's own heap block, beyond the short ones kept inline.
constexpr size_t string_heap(size_t length) { return length < 16 ? 0 : heap_chunk(length + 1); }

// Counts what nlohmann::json would allocate for the text without building
// it. An array element is counted at twice its slot, since a growing vector
// holds up to twice what it uses; an object member is a map node holding
// its key and value. Containers and strings add their own blocks.
struct MemoryCount {
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  size_t bytes = 0;
  // Whether the value now being read sits in an object (its slot was
  // counted with its key) or in an array; the top value has a slot of 16.
  std::vector<bool> in_object;

  void slot() {
    if (in_object.empty())
      bytes += sizeof(Json);
    else if (!in_object.back())
      bytes += 2 * sizeof(Json);
  }
  bool scalar() {
    slot();
    return true;
  }
  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(number_integer_t) { return scalar(); }
  bool number_unsigned(number_unsigned_t) { return scalar(); }
  bool number_float(number_float_t, const string_t&) { return scalar(); }
  bool string(string_t& value) {
    slot();
    bytes += heap_chunk(sizeof(string_t)) + string_heap(value.size());
    return true;
  }
  bool binary(binary_t&) { return scalar(); }
  bool start_object(size_t) {
    slot();
    bytes += heap_chunk(sizeof(Json::object_t));
    in_object.push_back(true);
    return true;
  }
  bool key(string_t& name) {
    // A map node: the tree's links, the key and the value.
    bytes += heap_chunk(32 + sizeof(string_t) + sizeof(Json)) + string_heap(name.size());
    return true;
  }
  bool end_object() {
    in_object.pop_back();
    return true;
  }
  bool start_array(size_t) {
    slot();
    bytes += heap_chunk(sizeof(Json::array_t));
    in_object.push_back(false);
    return true;
  }
  bool end_array() {
    in_object.pop_back();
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

// Texts up to this size cannot take more than the memory floor once parsed
// (no JSON text costs 64 times its size), so they skip the counting pass.
constexpr size_t kCountedTextBytes = kMaxJsonMemoryFloor / 64;

}  // namespace

Result<size_t> json_memory_estimate(std::string_view text) {
  MemoryCount count;
  try {
    Json::sax_parse(text.begin(), text.end(), &count, nlohmann::detail::input_format_t::json, true);
  } catch (const Json::exception& e) {
    return UserError(e.what());
  }
  if (!count.error.empty()) return UserError(count.error);
  return count.bytes;
}

Result<Json> parse_json(std::string_view text) {
  if (!json_nesting_within(text, kMaxJsonDepth))
    return UserError("JSON 嵌套层数超过 " + std::to_string(kMaxJsonDepth) + " 层");
  const std::optional<std::string> repaired = replace_lone_surrogates(text);
  if (repaired) text = *repaired;
  if (text.size() > kCountedTextBytes) {
    auto estimate = json_memory_estimate(text);
    if (!estimate) return std::move(estimate).error();
    if (*estimate > std::max(kMaxJsonMemoryFloor, kMaxJsonMemoryRatio * text.size()))
      return UserError("JSON 文档中的值过多，超出可读取的上限");
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // Not only parse_error: a number too large for a double is out_of_range.
    return UserError(e.what());
  }
}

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
