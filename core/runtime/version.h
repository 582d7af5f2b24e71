// The version text of this build, reported by `version`, diagnostics
// reports and the agent doors.
#pragma once

namespace tovi {

inline constexpr const char* kAppVersion = "1.0.58";

}  // namespace tovi
