/*
 * Recognises reserved setting keys by their text alone and drops two members from objects held
 * under them.
 */
#include "core/library/gateway_ids.h"

#include <algorithm>

namespace tovi {

bool is_reserved_gateway_id(std::string_view id) {
  if (id == "libtv" || id == "neowow" || id == "workrally" || id == "prompt_mcp") return true;
  // The size test above matters: all_of is true for an empty range.
  if (id.size() < 2 || id[0] != 'c') return false;
  return std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Json redact_gateway_setting(const std::string& key, Json value) {
  if (is_reserved_gateway_id(key) && value.is_object()) {
    value.erase("key");
    value.erase("tokens");
  }
  return value;
}

}  // namespace tovi
