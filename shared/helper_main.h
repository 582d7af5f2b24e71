// The entry of the helper programs that answer by exit code and one line
// on standard error: SIGPIPE ignored (a caller that stops reading must not
// kill the helper silently), the work run, and a failure written as its
// message and causes on one line with exit code 1. Exceptions stop here.
#pragma once

#include "shared/error.h"

namespace tovi {

int run_helper_main(int argc, char** argv, Status (*work)(int argc, char** argv));

}  // namespace tovi
