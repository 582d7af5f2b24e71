// libFuzzer entry over the JPEG segment walker; built by fuzz/run_walker.sh.
// Walks the whole input after its first two bytes twice: with the standard
// standalone markers and passing scans on its own, and with a stripping
// reader's markers asking for each scan's end. Every segment must lie
// inside the input and the walk must move forward each time.
#include <cstddef>
#include <cstdint>

#include "fuzz/format_walkers_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovi::fuzz::walk_jpeg_input(data, size);
  return 0;
}
