// libFuzzer entry over the prompt metadata readers; built by fuzz/run.sh.
#include "fuzz/prompt_metadata_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovi::fuzz::run_prompt_metadata_input(data, size);
  return 0;
}
