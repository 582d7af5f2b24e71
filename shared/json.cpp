#include "shared/json.h"

#include <limits>

namespace tovi {

std::string to_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Whether the brackets balance is left to the parser.
bool json_nesting_within(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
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

Result<Json> parse_json(std::string_view text) {
  if (!json_nesting_within(text, kMaxJsonDepth))
    return UserError("JSON 嵌套层数超过 " + std::to_string(kMaxJsonDepth) + " 层");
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
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
  else return 0;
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

std::string text_or_empty(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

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
