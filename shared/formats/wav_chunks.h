// Walks the chunks of a RIFF WAVE file held in memory, and decodes its
// format chunk. The speech index's check of a cut chunk, the speech gate
// and the speech engine (a whole file, or the first bytes of a stream) all
// read WAV through this. Header-only, so that the engine, which links
// nothing of the shared library, reads it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "shared/formats/byte_reader.h"
#include "shared/formats/walk_stop.h"

namespace tovi {

// "RIFF", the RIFF length and "WAVE": the bytes before the first chunk.
inline constexpr size_t kWavHeaderSize = 12;

struct WavChunk {
  std::string_view id;
  size_t offset = 0;      // of the id
  uint32_t size = 0;      // the body's length as the chunk declares it
  std::string_view body;  // the body, or as much of it as the input holds when `cut`
  bool cut = false;       // the body runs past the end of the input
};

// The walk starts after the 12-byte header, which it does not check. Each
// call of next() gives the chunk at the cursor and moves past it and its
// pad byte, or none with `stop` saying why: kEnd when fewer than a chunk
// header's 8 bytes are left. A chunk whose body runs past the end is given
// once, `cut`, with the bytes it has (a stream's first bytes end inside
// its data chunk); the walk then stops with kOverrun.
struct WavWalk {
  std::string_view bytes;
  size_t at = kWavHeaderSize;
  WalkStop stop = WalkStop::kNone;

  std::optional<WavChunk> next() {
    if (stop != WalkStop::kNone) return std::nullopt;
    const auto id = bytes_at(bytes, at, 4);
    const auto size = le32_at(bytes, at + 4);
    if (!id || !size) {
      stop = WalkStop::kEnd;
      return std::nullopt;
    }
    WavChunk chunk{*id, at, *size, {}, false};
    const size_t body = at + 8;
    if (*size > bytes.size() - body) {
      chunk.cut = true;
      chunk.body = bytes.substr(body);
      stop = WalkStop::kOverrun;
      return chunk;
    }
    chunk.body = bytes.substr(body, *size);
    at = body + *size;
    if (*size % 2 == 1 && at < bytes.size()) ++at;
    return chunk;
  }
};

// The fields of a format chunk's first 16 bytes.
struct WavFormat {
  uint16_t format = 0;  // 1: integer PCM
  uint16_t channels = 0;
  uint32_t rate = 0;  // frames a second
  uint32_t byte_rate = 0;
  uint16_t block_align = 0;
  uint16_t bits = 0;  // per sample
};

// The format in a "fmt " chunk's body; none when the body is shorter than 16 bytes.
inline std::optional<WavFormat> read_wav_format(std::string_view body) {
  ByteReader r{body};
  WavFormat f;
  const auto format = r.le16(), channels = r.le16();
  const auto rate = r.le32(), byte_rate = r.le32();
  const auto block_align = r.le16(), bits = r.le16();
  if (r.short_input) return std::nullopt;
  f.format = *format;
  f.channels = *channels;
  f.rate = *rate;
  f.byte_rate = *byte_rate;
  f.block_align = *block_align;
  f.bits = *bits;
  return f;
}

}  // namespace tovi
