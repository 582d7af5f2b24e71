// The entry of the desktop program: finds its resources, decides the
// library folder, records the start of the run, starts tovi-core and hands
// the main thread to the event loop. Every failure on the way is said on
// standard error and ends in the start-failure box or in the recovery
// path; the media self-check mode runs none of this.
#pragma once

#include <string>
#include <vector>

#include "shared/error.h"

namespace tovi {

// Runs the desktop program. When the event loop runs it does not return:
// the loop's end finishes the run record, lets go of the core and exits
// the process with code 0. A failure it answers has been written to
// standard error (one line "Error: " and the error with its causes) before
// any box or window showed it.
Status run_app(const std::vector<std::string>& args);

// run_app's exit code: 0, or 1 after a failure.
int program_main(int argc, char** argv);

}  // namespace tovi
