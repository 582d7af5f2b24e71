// Little-endian integers read from a byte buffer; the caller has checked
// that the bytes at `at` are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tovi {

inline uint16_t le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

inline uint32_t le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(le16(b, at)) | static_cast<uint32_t>(le16(b, at + 2)) << 16;
}

}  // namespace tovi
