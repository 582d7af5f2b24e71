/*
 * Decodes a chunk header; the returned type is a view into `head`, which must outlive it.
 */
#include "shared/formats/riff_chunks.h"

#include "shared/formats/byte_reader.h"

namespace tovi {

std::optional<RiffChunkHead> read_riff_chunk_head(std::string_view head) {
  const auto type = bytes_at(head, 0, 4);
  const auto size = le32_at(head, 4);
  if (!type || !size) return std::nullopt;
  return RiffChunkHead{*type, *size};
}

}  // namespace tovi
