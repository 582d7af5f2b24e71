// Which tool of a platform's tool table lists canvases or reads one, and
// with which arguments, decided from the table alone; and the fetch of
// every page of a tool's answer through the paging arguments its schema
// declares.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/accounts/gateway_session.h"

namespace tovi {

struct ToolChoice {
  std::string name;
  Json arguments;  // an object
};

// With a canvas id a read tool, without one a list tool: a preferred name,
// else a name that says so, else the action tool. Fails with "网关未提供工具"
// or "平台没有开放画布读取工具".
Result<ToolChoice> pick_canvas_tool(const GatewaySession& session, const std::optional<std::string>& canvas_id);
// A "canvas_manage"-like tool whose "action" property offers "get" or
// "list" (and, for reading, an id property).
std::optional<ToolChoice> pick_action_tool(const Json& tools, const std::optional<std::string>& canvas_id);
// The property that takes a canvas id: the id words in order, each against
// the properties in name order, "_" removed and ASCII case ignored.
std::optional<std::string> find_id_property(const Json& properties);

// Pages of at most 100 and at most 60 calls; a page whose compact JSON
// repeats an earlier one of the same fetch ends it. A failing call fails
// the whole fetch.
inline constexpr int kMaxPagedCalls = 60;
Result<std::vector<Json>> call_paged_tool(GatewaySession& session, const std::string& tool, const Json& arguments);

// The first property name in name order that, "_" removed and lower-cased,
// is one of the words.
std::optional<std::string> find_schema_param(const std::vector<std::string>& names,
                                             const std::vector<std::string>& words);
// The first of the names the object holds (whatever its value), else the
// same search in each member value in name order; arrays are not searched.
std::optional<Json> json_get_any(const Json& value, const std::vector<std::string>& names);
// An array's own length, an object's largest over its members, else 0.
size_t largest_array_len(const Json& value);

}  // namespace tovi
