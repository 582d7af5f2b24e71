// The toolbox's catalogue: the 18 built-in tools as the page lists them,
// and the user's on/off switch of each (a tool_disabled row). Tool runs,
// flows and extensions look tools up here; nothing here runs a tool, so
// every other toolbox module may stand on it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/runtime/app_state.h"

namespace tovi {

// One row of the built-in catalogue; `kinds` is comma-separated.
struct ToolDescriptor {
  std::string_view id;
  std::string_view group;
  std::string_view name;
  std::string_view description;
  std::string_view kinds;
};

// Every built-in tool, in the order the page lists them.
std::span<const ToolDescriptor> tool_catalogue();

// The descriptor with exactly this id, or null.
const ToolDescriptor* find_tool(std::string_view id);

// Whether the user switched the tool off (a tool_disabled row).
Result<bool> is_tool_disabled(AppState& state, const std::string& tool_id);

}  // namespace tovi
