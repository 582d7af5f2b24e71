// libFuzzer entry over web media detection; built by fuzz/run_web_media.sh.
// Detection reads bytes from any web page, so no input may crash it or
// make it walk long; every declared type it keys on is tried in turn.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/library/web_media_detect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static constexpr std::string_view kDeclared[] = {"", "image/png", "video/quicktime", "audio/mpeg", "text/plain"};
  const auto result = tovi::detect_web_media(bytes, kDeclared[size % std::size(kDeclared)]);
  (void)result;
  return 0;
}
