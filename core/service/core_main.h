// The process entry of tovi-core: chooses the mode from the first argument,
// runs the library start-up for the library modes, and turns the outcome
// into standard-error text and an exit code.
#pragma once

#include <string>
#include <vector>

#include "shared/error.h"

namespace tovi {

// The mode's outcome; nothing is printed for an error.
Status core_main(const std::vector<std::string>& args);

// core_main, then "Error: ..." on standard error and exit code 1 on failure.
int core_process_main(int argc, char** argv);

}  // namespace tovi
