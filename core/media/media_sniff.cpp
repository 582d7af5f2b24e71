#include "core/media/media_sniff.h"

namespace tovi {

bool ftyp_brands_include(std::string_view data, const std::vector<std::string_view>& codes) {
  const auto matches = [&](std::string_view brand) {
    for (auto code : codes)
      if (brand == code) return true;
    return false;
  };
  if (data.size() >= 4 && matches(data.substr(0, 4))) return true;
  // Bytes 4..7 hold the minor version, not a brand.
  for (size_t at = 8; at + 4 <= data.size(); at += 4) {
    if (matches(data.substr(at, 4))) return true;
  }
  return false;
}

}  // namespace tovi
