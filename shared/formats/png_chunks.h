// Walks the chunks of a PNG file held in memory, and decodes one chunk's
// header for readers that stream a file from disk. The clipboard, media
// probing, web media checks, prompt metadata and metadata stripping all
// read PNG through this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "shared/formats/walk_stop.h"

namespace tovi {

inline constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

// A chunk's length and type, from the 8 bytes that start it.
struct PngChunkHead {
  uint32_t length = 0;
  std::string_view type;
};
std::optional<PngChunkHead> read_png_chunk_head(std::string_view head);

struct PngChunk {
  std::string_view type;
  size_t offset = 0;  // of the length field
  uint32_t length = 0;
  std::string_view data;
  uint32_t crc = 0;
  std::string_view whole;  // length, type, data and CRC as they stand in the file
};

// Whether the chunk's CRC matches its type and data.
bool png_crc_matches(const PngChunk& chunk);

// The walk starts after the 8-byte signature, which it does not check. Each
// call of next() gives the chunk at the cursor and moves past it, or none
// with `stop` saying why: kEnd when no byte is left, kTruncated when fewer
// than a chunk's 12 fixed bytes are, kOverrun when the data runs past the
// end. The walk does not stop at IEND; the reader decides.
struct PngWalk {
  std::string_view bytes;
  size_t at = kPngSignature.size();
  WalkStop stop = WalkStop::kNone;

  std::optional<PngChunk> next();
};

}  // namespace tovi
