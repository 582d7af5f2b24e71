// libFuzzer entry over the ISO base media box walker; built by
// fuzz/run_walker.sh. Walks the whole input as boxes and every box's payload
// as children (a `meta` box's after its version and flags), down to the
// depth limit. Every box must lie inside its parent.
#include <cstddef>
#include <cstdint>

#include "fuzz/format_walkers_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovi::fuzz::walk_iso_input(data, size);
  return 0;
}
