// libFuzzer entry over the embedded-JSON extractor; built by
// fuzz/run_embedded_json.sh. Pages and bundles come from any web site, so
// no input may crash it, and a text full of brackets and prompt markers
// must not make it walk without end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/prompts/site_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto values = tovi::extract_embedded_json(text);
  (void)values;
  const auto rewritten = tovi::rewrite_script_literal(text);
  (void)rewritten;
  return 0;
}
