// The one gate every board document passes before it is stored or packed:
// it refuses a document that breaks a rule and otherwise rebuilds it with
// exactly the keys boards know, each of its type and within its limits.
// The board methods, packages and duplicate merging rely on that form.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// The normalised document (keys in ascending byte order at every level), or
// the sentence of the first rule it breaks. Reads nothing but `input`.
Result<Json> normalize_zurar_document(const Json& input);

// A "#" and six hexadecimal digits are kept as given; anything else is
// `fallback`.
std::string normalize_color(const Json& value, std::string_view fallback);

// Each element as [x, y], both finite and within 0..1 (else 0).
Json normalize_points(const Json& points);

// The id of every layout node mapped to its "parent" text.
std::unordered_map<std::string, std::string> layout_parent_map(const Json& nodes);

}  // namespace tovi
