// libFuzzer entry over the ZIP directory reader; built by
// fuzz/run_walker.sh. Finds the end record, walks every central directory
// entry and reads each entry's local header; every view must lie inside
// the input.
#include <cstddef>
#include <cstdint>

#include "fuzz/format_walkers_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovi::fuzz::walk_zip_input(data, size);
  return 0;
}
