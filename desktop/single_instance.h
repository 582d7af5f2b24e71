// One desktop program per user session and per state folder. This build
// does not coordinate instances yet: every start owns its events, and the
// library's own lock keeps a second run off a library in use.
#pragma once

#include <filesystem>
#include <string_view>

#include "shared/error.h"

namespace tovi {

enum class NamedEventOutcome { kCreated, kAlreadyRunning };

// The desktop event of this user session; always `kCreated` here.
Result<NamedEventOutcome> create_named_event(std::string_view name);

// The workspace event of a state folder; always `kCreated` here.
Result<NamedEventOutcome> create_workspace_event(const std::filesystem::path& state_dir);

}  // namespace tovi
