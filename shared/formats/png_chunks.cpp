/*
 * Chunks are cut out as views into the caller's buffer, without copying, so that buffer must
 * outlive them. The walk checks bounds but not the CRC, which a reader tests separately.
 */
#include "shared/formats/png_chunks.h"

#include <zlib.h>

#include "shared/formats/byte_reader.h"

namespace tovi {

std::optional<PngChunkHead> read_png_chunk_head(std::string_view head) {
  const auto length = be32_at(head, 0);
  const auto type = bytes_at(head, 4, 4);
  if (!length || !type) return std::nullopt;
  return PngChunkHead{*length, *type};
}

bool png_crc_matches(const PngChunk& chunk) {
  // The CRC covers the type and the data but not the length, hence the start at 4.
  const std::string_view typed = chunk.whole.substr(4, 4 + chunk.data.size());
  const uLong crc =
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
  return crc == chunk.crc;
}

std::optional<PngChunk> PngWalk::next() {
  if (stop != WalkStop::kNone) return std::nullopt;
  if (at >= bytes.size()) {
    stop = at == bytes.size() ? WalkStop::kEnd : WalkStop::kTruncated;
    return std::nullopt;
  }
  const auto head = read_png_chunk_head(bytes.substr(at));
  // Eight to eleven bytes hold a header but no room for the CRC, so they also count as truncated.
  if (!head || bytes.size() - at < 12) {
    stop = WalkStop::kTruncated;
    return std::nullopt;
  }
  // The sum is made in 64 bits: in 32 bits a length of 0xFFFFFFFF plus 12 would wrap to 11 and
  // pass.
  if (!fits(bytes.size(), at, uint64_t{head->length} + 12)) {
    stop = WalkStop::kOverrun;
    return std::nullopt;
  }
  PngChunk chunk;
  chunk.type = head->type;
  chunk.offset = at;
  chunk.length = head->length;
  chunk.data = bytes.substr(at + 8, head->length);
  chunk.crc = *be32_at(bytes, at + 8 + uint64_t{head->length});
  chunk.whole = bytes.substr(at, 12 + uint64_t{head->length});
  at += chunk.whole.size();
  return chunk;
}

}  // namespace tovi
