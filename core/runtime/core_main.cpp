/*
 * Both entry points ignore their arguments and report success at once.
 */
#include "core/runtime/core_main.h"

namespace tovi {
Status core_main(const std::vector<std::string>& args) { return {}; }
int core_process_main(int argc, char** argv) { return 0; }
}  // namespace tovi
