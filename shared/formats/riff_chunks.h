// Decodes the header of one RIFF chunk (WebP, WAVE) for readers that step
// through a file's chunks on disk: a four-letter type and a little-endian
// size of the data, which is followed by one pad byte when the size is odd.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovi {

// The "RIFF" file header's 12 bytes: the tag, the size of what follows it
// and the form type ("WEBP", "WAVE").
inline constexpr uint64_t kRiffHeaderSize = 12;

struct RiffChunkHead {
  std::string_view type;
  uint32_t size = 0;  // of the data, without the header and the pad byte

  // From the start of this chunk's header to the start of the next one.
  uint64_t stride() const { return 8 + uint64_t{size} + (size & 1); }
};

// The chunk header in the first 8 bytes of `head`, or none when they are
// not all there.
std::optional<RiffChunkHead> read_riff_chunk_head(std::string_view head);

}  // namespace tovi
