// Reads integers of either byte order and spans of bytes out of a buffer
// that came from outside, so every read is checked against the end: the
// at-offset functions answer none and the cursor's reads fail (and say the
// input ran short) instead of reading past it. Every file-format walker and
// every reader of a fixed binary header goes through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovi {

// Whether `count` bytes starting at `at` lie inside a buffer of `size` bytes,
// without overflowing on huge offsets.
inline bool fits(size_t size, uint64_t at, uint64_t count) { return at <= size && count <= size - at; }

namespace byte_order_detail {

template <class T, int Width>
std::optional<T> read(std::string_view bytes, uint64_t at, bool big_endian) {
  if (!fits(bytes.size(), at, Width)) return std::nullopt;
  uint64_t value = 0;
  for (int i = 0; i < Width; ++i) {
    const int from = big_endian ? i : Width - 1 - i;
    value = value << 8 | static_cast<unsigned char>(bytes[at + from]);
  }
  return static_cast<T>(value);
}

}  // namespace byte_order_detail

inline std::optional<uint8_t> u8_at(std::string_view b, uint64_t at) {
  return byte_order_detail::read<uint8_t, 1>(b, at, true);
}
inline std::optional<uint16_t> be16_at(std::string_view b, uint64_t at) {
  return byte_order_detail::read<uint16_t, 2>(b, at, true);
}
inline std::optional<uint32_t> be24_at(std::string_view b, uint64_t at) {
  return byte_order_detail::read<uint32_t, 3>(b, at, true);
}
inline std::optional<uint32_t> be32_at(std::string_view b, uint64_t at) {
  return byte_order_detail::read<uint32_t, 4>(b, at, true);
}
inline std::optional<uint64_t> be64_at(std::string_view b, uint64_t at) {
  return byte_order_detail::read<uint64_t, 8>(b, at, true);
}
inline std::optional<uint16_t> le16_at(std::string_view b, uint64_t at) {
  return byte_order_detail::read<uint16_t, 2>(b, at, false);
}
inline std::optional<uint32_t> le24_at(std::string_view b, uint64_t at) {
  return byte_order_detail::read<uint32_t, 3>(b, at, false);
}
inline std::optional<uint32_t> le32_at(std::string_view b, uint64_t at) {
  return byte_order_detail::read<uint32_t, 4>(b, at, false);
}
inline std::optional<uint64_t> le64_at(std::string_view b, uint64_t at) {
  return byte_order_detail::read<uint64_t, 8>(b, at, false);
}
// `width` (1 to 8) bytes at `at` as one big-endian number, for formats
// whose numbers say their own width (EBML's element ids and sizes).
inline std::optional<uint64_t> be_at(std::string_view b, uint64_t at, size_t width) {
  if (width < 1 || width > 8 || !fits(b.size(), at, width)) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(b[at + i]);
  return value;
}
// The order a TIFF structure names in its first two bytes ("MM" big, "II" little).
inline std::optional<uint16_t> u16_at(std::string_view b, uint64_t at, bool big_endian) {
  return byte_order_detail::read<uint16_t, 2>(b, at, big_endian);
}
inline std::optional<uint32_t> u32_at(std::string_view b, uint64_t at, bool big_endian) {
  return byte_order_detail::read<uint32_t, 4>(b, at, big_endian);
}
// `count` bytes at `at`, or none when they are not all there.
inline std::optional<std::string_view> bytes_at(std::string_view b, uint64_t at, uint64_t count) {
  if (!fits(b.size(), at, count)) return std::nullopt;
  return b.substr(at, count);
}

// A cursor over a buffer. A read that does not fit leaves the position
// where it was and sets `short_input`, so a caller may try several reads
// and look once at the end.
struct ByteReader {
  std::string_view bytes;
  size_t at = 0;
  bool short_input = false;

  size_t left() const { return bytes.size() - at; }
  bool done() const { return at == bytes.size(); }

  template <class T>
  std::optional<T> step(std::optional<T> value, size_t width) {
    if (value)
      at += width;
    else
      short_input = true;
    return value;
  }
  std::optional<uint8_t> u8() { return step(u8_at(bytes, at), 1); }
  std::optional<uint16_t> be16() { return step(be16_at(bytes, at), 2); }
  std::optional<uint32_t> be32() { return step(be32_at(bytes, at), 4); }
  std::optional<uint64_t> be64() { return step(be64_at(bytes, at), 8); }
  std::optional<uint16_t> le16() { return step(le16_at(bytes, at), 2); }
  std::optional<uint32_t> le32() { return step(le32_at(bytes, at), 4); }
  std::optional<uint64_t> le64() { return step(le64_at(bytes, at), 8); }
  std::optional<std::string_view> take(uint64_t count) {
    auto span = bytes_at(bytes, at, count);
    return step(span, span ? static_cast<size_t>(count) : 0);
  }
  bool skip(uint64_t count) { return take(count).has_value(); }
  bool seek(uint64_t to) {
    if (to > bytes.size()) {
      short_input = true;
      return false;
    }
    at = static_cast<size_t>(to);
    return true;
  }
};

}  // namespace tovi
