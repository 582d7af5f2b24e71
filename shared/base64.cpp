/*
 * One loop encodes both alphabets: each three bytes become a 24-bit number that is cut into four
 * 6-bit indexes. Decoding runs the other way, through a table built at compile time from the
 * standard alphabet alone, so URL-safe text containing "-" or "_" is refused. The decoder returns
 * at the first bad character, and the partial output is dropped with it.
 */
#include "shared/base64.h"

#include <array>
#include <cstdint>

namespace tovi {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The casts to unsigned char stop bytes of 0x80 and above from sign-extending over the bits of
// their neighbours.
std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                       (uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                       uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  // One or two bytes are left here. The single byte "A" (0x41) makes n 0x410000, whose top two
  // indexes are both 16: "QQ", then "==" when padding is on.
  const size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  uint32_t n = uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
  if (rest == 2) n |= uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
  out += alphabet[(n >> 18) & 63];
  out += alphabet[(n >> 12) & 63];
  if (rest == 2) out += alphabet[(n >> 6) & 63];
  if (pad) out.append(rest == 1 ? 2 : 1, '=');
  return out;
}

constexpr std::array<int8_t, 256> decode_table() {
  std::array<int8_t, 256> table{};
  // Characters outside the alphabet stay at -1. "=" is one of them, so padding anywhere but the
  // counted end positions is refused.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kStandard[i])] = static_cast<int8_t>(i);
  return table;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

Result<std::string> base64_decode_strict(std::string_view text) {
  static constexpr auto kTable = decode_table();
  const UserError invalid("Base64 内容无效");
  if (text.size() % 4 != 0) return invalid;
  size_t padding = 0;
  // At most two "=" are counted: in "A===" the second character is still looked up as data and
  // refused.
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const size_t data_chars = last ? 4 - padding : 4;
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      int8_t v = 0;
      if (k < data_chars) {
        v = kTable[static_cast<unsigned char>(text[i + k])];
        if (v < 0) return invalid;
      }
      n = (n << 6) | static_cast<uint32_t>(v);
    }
    // The bits a short last group leaves over must be zero: "QR==" and
    // "QQ==" would otherwise both read as "A".
    if (data_chars == 2 && (n & 0xFFFF) != 0) return invalid;
    // Three characters carry 18 bits for two bytes. "QUI=" gives 0x414200 and passes; "QUJ=" gives
    // 0x414240 and is refused.
    if (data_chars == 3 && (n & 0xFF) != 0) return invalid;
    out += static_cast<char>((n >> 16) & 0xFF);
    if (data_chars >= 3) out += static_cast<char>((n >> 8) & 0xFF);
    if (data_chars == 4) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace tovi
