/*
 * Helpers that keep no state between calls; brands match only byte for byte.
 */
#include "core/library/media_sniff.h"

#include "shared/text.h"

namespace tovi {

bool ftyp_brand_matches(std::string_view major, std::string_view compatible,
                        const std::vector<std::string_view>& codes) {
  const auto matches = [&](std::string_view brand) {
    for (auto code : codes)
      if (brand == code) return true;
    return false;
  };
  if (matches(major)) return true;
  // With 10 bytes, offsets 0 and 4 are tried; 8 + 4 exceeds 10, ending the loop.
  for (size_t at = 0; at + 4 <= compatible.size(); at += 4) {
    if (matches(compatible.substr(at, 4))) return true;
  }
  return false;
}

std::string hex_lower_16(const std::array<uint8_t, 16>& bytes) {
  // The explicit size keeps a zero byte from ending the view.
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

UserError web_host_busy_error() { return UserError("正在解析另一项网页图片"); }

}  // namespace tovi
