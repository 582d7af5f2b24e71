// One chunk of a tool run: one input, or every input of a collage. The
// chunk gets a private work folder in the library folder (removed on every
// path), decodes HEIC inputs where the tool cannot read them, runs the
// tool's operation and turns what it yields into messages, exported files
// or imported assets.
#pragma once

#include <vector>

#include "core/runtime/app_state.h"
#include "core/toolbox/tool_catalog.h"
#include "core/toolbox/tool_inputs.h"

namespace tovi {

// Appends the chunk's results to `lists` (created, messages, exports);
// a failure has added nothing to the library.
Status run_toolbox_tool(AppState& state, const ToolDescriptor& tool, const std::vector<ToolInput>& inputs,
                        const Json& options, ToolRunLists& lists);

}  // namespace tovi
