// libFuzzer entry over the PNG chunk walker; built by fuzz/run_walker.sh.
// Walks the whole input as a PNG after its signature: every chunk given
// must lie inside the input and the walk must move forward each time.
#include <cstddef>
#include <cstdint>

#include "fuzz/format_walkers_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovi::fuzz::walk_png_input(data, size);
  return 0;
}
