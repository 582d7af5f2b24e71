// How a tool chunk's output files become library assets: each is measured
// where the tool wrote it, then, inside one immediate transaction, moved
// into the "工具产物" folder and added with its links back to its inputs
// (results, projects, tags, and for one input its group, prompt, model and
// versions). Any failure takes the whole chunk back: rows and moved files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/runtime/app_state.h"
#include "core/toolbox/tool_catalog.h"
#include "core/toolbox/tool_inputs.h"

namespace tovi {

// Renames `from` to `to` (flushed, never replacing); where no rename can
// do it (another volume), copies into `to` created new and flushes it. A
// failed copy leaves no `to`. `from` stays after a copy.
Status move_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Imports `outputs` (files in the chunk's work folder) for the chunk of
// `inputs` run by `tool`; appends the new asset ids to `created` once
// everything is committed.
Status import_tool_outputs(AppState& state, const ToolDescriptor& tool, const std::vector<ToolInput>& inputs,
                           const std::vector<std::filesystem::path>& outputs, std::vector<int64_t>& created);

}  // namespace tovi
