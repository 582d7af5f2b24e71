// How this program shows a failure of the operating system: the system's
// text for the code, then " (os error N)", so a caller can read the code
// back from the one line on standard error.
#pragma once

#include <cstring>
#include <string>

#include "shared/error.h"

namespace tovi {

inline std::string system_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

inline UserError system_error(int err) { return UserError(system_error_text(err)); }

}  // namespace tovi
