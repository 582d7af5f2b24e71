/*
 * Picks a platform tool by the names in its table and then calls a chosen tool page by page. The
 * choice makes no calls: it tries fixed tool names, then names built from a verb and a noun, and
 * last a tool steered by an "action" property. The fetch looks up which size, page, offset and
 * cursor properties the tool declares, fills those in, and judges from each answer whether to ask
 * again. Property names are matched with underscores dropped and case ignored, so the word lists
 * hold lower-case words without underscores.
 */
#include "core/accounts/canvas_tools.h"

#include <algorithm>
#include <limits>
#include <set>

#include "shared/hash.h"
#include "shared/text.h"

namespace tovi {
namespace {

constexpr int64_t kDefaultPageSize = 50;
constexpr int64_t kMaxPageSize = 100;

const std::vector<std::string> kReadTools = {"read_project", "get_project", "get_canvas", "get_zurar",
                                             "get_project_snapshot"};
const std::vector<std::string> kListTools = {"list_projects", "list_canvases", "list_boards"};
// Order is priority here: find_id_property tries a word against all properties before the next
// word, so the vague "id" comes last.
const std::vector<std::string> kIdWords = {"canvasid", "projectid", "projectuuid", "boardid", "uuid", "id"};
const std::vector<std::string> kSizeWords = {"pagesize", "size", "limit", "perpage"};
const std::vector<std::string> kPageWords = {"page", "pageno", "pagenum", "pageindex"};
const std::vector<std::string> kCursorWords = {"cursor", "pagetoken"};
const std::vector<std::string> kOffsetWords = {"offset"};
// These are matched exactly by json_get_any, with no folding of case or underscores, so each
// spelling has to be listed.
const std::vector<std::string> kCursorMembers = {"nextCursor", "next_cursor", "nextPageToken", "next_page_token"};
const std::vector<std::string> kMoreMembers = {"hasMore", "has_more"};

std::string without_underscores(std::string_view name) {
  std::string out;
  for (const char c : name)
    if (c != '_') out += c;
  return out;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

const Json& schema_properties(const Json& tools, const std::string& tool) {
  return json_member(json_member(tools, tool.c_str()), "properties");
}

ToolChoice with_arguments(const Json& tools, std::string name, const std::optional<std::string>& canvas_id) {
  if (!canvas_id) return {std::move(name), Json::object()};
  // A schema with no recognisable id property still gets the id, under "projectId".
  const std::string id_name = find_id_property(schema_properties(tools, name)).value_or("projectId");
  return {std::move(name), Json{{id_name, *canvas_id}}};
}

std::vector<std::string> property_names(const Json& properties) {
  std::vector<std::string> names;
  if (properties.is_object())
    for (const auto& [name, value] : properties.items()) names.push_back(name);
  return names;
}

// The page size a size property asks for: its integer "maximum" (one past
// the signed 64-bit range as 50), within 1 to 100; 50 otherwise.
int64_t page_size(const Json& property) {
  const Json& maximum = json_member(property, "maximum");
  if (!maximum.is_number_integer()) return kDefaultPageSize;
  const std::optional<int64_t> value = json_int(maximum);
  // A maximum of 500 gives 100, 20 stays 20, and 0 or a negative number gives 1.
  return std::clamp<int64_t>(value.value_or(kDefaultPageSize), 1, kMaxPageSize);
}

// Pages count from 0 if the schema's "minimum" or "default" is the integer 0; a schema that says
// neither is taken to start at 1.
int64_t first_page(const Json& property) {
  const auto is_zero = [](const Json& value) { return value.is_number_integer() && value == 0; };
  return is_zero(json_member(property, "minimum")) || is_zero(json_member(property, "default")) ? 0 : 1;
}

// An empty result means there is no next page. A number such as 17 becomes "17" and is sent back
// as a string; null, booleans and containers end the fetch.
std::string cursor_text(const std::optional<Json>& cursor) {
  if (!cursor) return {};
  if (cursor->is_string()) return cursor->get<std::string>();
  if (cursor->is_number()) return cursor->dump();
  return {};
}

}  // namespace

std::optional<std::string> find_id_property(const Json& properties) {
  if (!properties.is_object()) return std::nullopt;
  // With properties "id" and "project_id" this returns "project_id", since "projectid" is tried
  // before "id". The name comes back in the schema's own spelling, ready to be an argument name.
  for (const std::string& word : kIdWords)
    for (const auto& [name, value] : properties.items())
      if (equal_ignoring_ascii_case(without_underscores(name), word)) return name;
  return std::nullopt;
}

std::optional<ToolChoice> pick_action_tool(const Json& tools, const std::optional<std::string>& canvas_id) {
  if (!tools.is_object()) return std::nullopt;
  const char* action_value = canvas_id ? "get" : "list";
  for (const auto& [name, schema] : tools.items()) {
    if (!equal_ignoring_ascii_case(without_underscores(name), "canvasmanage")) continue;
    const Json& properties = json_member(schema, "properties");
    if (!properties.is_object() || properties.empty()) continue;
    const std::string* action = nullptr;
    for (const auto& [property, value] : properties.items()) {
      if (!equal_ignoring_ascii_case(property, "action")) continue;
      action = &property;
      break;
    }
    if (!action) continue;
    const Json& choices = json_member(json_member(properties, action->c_str()), "enum");
    // The enum has to hold the exact value, "get" or "list"; otherwise the search goes on with the
    // next tool.
    if (!choices.is_array() || std::find(choices.begin(), choices.end(), Json(action_value)) == choices.end()) continue;
    Json arguments = {{*action, action_value}};
    if (canvas_id) {
      const auto id_name = find_id_property(properties);
      // Without an id property the call could not say which canvas to read, so the tool is passed
      // over.
      if (!id_name) continue;
      arguments[*id_name] = *canvas_id;
    }
    return ToolChoice{name, std::move(arguments)};
  }
  return std::nullopt;
}

Result<ToolChoice> pick_canvas_tool(const GatewaySession& session, const std::optional<std::string>& canvas_id) {
  const Json& tools = session.tools;
  // The message is returned only when no action tool fits either.
  const auto fallback = [&](const char* message) -> Result<ToolChoice> {
    if (auto action = pick_action_tool(tools, canvas_id)) return std::move(*action);
    return UserError(message);
  };
  if (!tools.is_object()) return fallback("网关未提供工具");
  // Exact names, tried in list order rather than table order.
  for (const std::string& name : canvas_id ? kReadTools : kListTools)
    if (tools.contains(name)) return with_arguments(tools, name, canvas_id);
  for (const auto& [name, schema] : tools.items()) {
    const std::string lower = ascii_lower(name);
    // The verb must open the name: "search_my_projects" passes for listing, "project_search" does
    // not.
    const bool verb = canvas_id ? lower.starts_with("read") || lower.starts_with("get")
                                : lower.starts_with("list") || lower.starts_with("search");
    if (verb && contains_any(lower, {"project", "canvas", "zurar"})) return with_arguments(tools, name, canvas_id);
  }
  return fallback("平台没有开放画布读取工具");
}

Result<std::vector<Json>> call_paged_tool(GatewaySession& session, const std::string& tool, const Json& arguments) {
  const Json& properties = schema_properties(session.tools, tool);
  const std::vector<std::string> names = property_names(properties);
  const auto size_name = find_schema_param(names, kSizeWords);
  const auto page_name = find_schema_param(names, kPageWords);
  const auto cursor_name = find_schema_param(names, kCursorWords);
  const auto offset_name = find_schema_param(names, kOffsetWords);
  // n matters even without a size property: it is then 50, steps the offset, and is the length
  // that counts as a full page.
  const int64_t n = size_name ? page_size(json_member(properties, size_name->c_str())) : kDefaultPageSize;
  const int64_t base = page_name ? first_page(json_member(properties, page_name->c_str())) : 1;

  std::vector<Json> pages;
  // Two guards against endless paging: digests spots a platform that returns the same answer
  // again, cursors one that hands out a cursor already followed.
  std::set<std::string> digests;
  std::set<std::string> cursors;
  std::string cursor;
  for (int64_t i = 0; i < kMaxPagedCalls; ++i) {
    // Each call starts again from the caller's arguments, and a paging value replaces a caller's
    // value of the same name.
    Json call = arguments.is_object() ? arguments : Json::object();
    if (size_name) call[*size_name] = n;
    if (page_name) call[*page_name] = base + i;
    // With n = 100 and pages counted from 1, the third call (i = 2) asks for page 3 or offset 200.
    if (offset_name) call[*offset_name] = n * i;
    if (cursor_name && !cursor.empty()) call[*cursor_name] = cursor;
    auto result = gateway_call_tool(session, tool, std::move(call));
    if (!result) return std::move(result).error();
    if (!digests.insert(sha256_digest(to_compact(*result))).second) break;

    cursor = cursor_text(json_get_any(*result, kCursorMembers));
    // Only a boolean says yes or no; anything else leaves it unknown.
    const Json more = json_get_any(*result, kMoreMembers).value_or(Json());
    const size_t count = largest_array_len(*result);
    // Moves the answer away, so cursor, more and count have to be taken before it.
    pages.push_back(std::move(result).value());

    bool go_on = false;
    if (cursor_name)
      go_on = !cursor.empty() && cursors.insert(cursor).second;
    else
      go_on = (page_name || offset_name) && more != false && (more == true || count >= static_cast<size_t>(n));
    if (!go_on) break;
  }
  return pages;
}

std::optional<std::string> find_schema_param(const std::vector<std::string>& names,
                                             const std::vector<std::string>& words) {
  // Here the order of names decides, not that of words: "limit" before "pageSize" gives "limit".
  for (const std::string& name : names) {
    const std::string key = ascii_lower(without_underscores(name));
    if (std::find(words.begin(), words.end(), key) != words.end()) return name;
  }
  return std::nullopt;
}

std::optional<Json> json_get_any(const Json& value, const std::vector<std::string>& names) {
  if (!value.is_object()) return std::nullopt;
  // This level is searched before any member, so a null "nextCursor" here hides a real one nested
  // deeper.
  for (const std::string& name : names)
    if (const auto found = value.find(name); found != value.end()) return *found;
  for (const auto& [name, member] : value.items())
    if (auto hit = json_get_any(member, names)) return hit;
  return std::nullopt;
}

size_t largest_array_len(const Json& value) {
  // Elements are not looked into: an array holding one array of three counts as 1.
  if (value.is_array()) return value.size();
  size_t largest = 0;
  if (value.is_object())
    for (const Json& member : value) largest = std::max(largest, largest_array_len(member));
  return largest;
}

}  // namespace tovi
