// The walks the byte-format fuzzers run over each input, shared with the
// replay test that keeps checking the inputs they once failed on. Each
// walks the whole input and aborts when a record lies outside it, when the
// walk stops moving forward, or when it ends without saying why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/media/formats/iso_boxes.h"
#include "core/media/formats/jpeg_segments.h"
#include "core/media/formats/zip_directory.h"
#include "shared/formats/png_chunks.h"

namespace tovi::fuzz {

inline void fail_if(bool broken) {
  if (broken) std::abort();
}

inline bool inside(std::string_view outer, std::string_view part) {
  return part.empty() || (part.data() >= outer.data() && part.data() + part.size() <= outer.data() + outer.size());
}

inline void walk_png_input(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  PngWalk walk{bytes};
  size_t last = 0;
  while (const auto chunk = walk.next()) {
    fail_if(chunk->offset < last || walk.at <= chunk->offset || walk.at > size);
    fail_if(!inside(bytes, chunk->whole) || chunk->data.size() != chunk->length);
    (void)png_crc_matches(*chunk);
    last = walk.at;
  }
  fail_if(walk.stop == WalkStop::kNone);
}

// The markers metadata stripping reads without a length.
inline bool stripping_markers(uint8_t m) { return m == 0x01 || (m >= 0xD0 && m <= 0xD7) || m == 0xD9; }

inline void walk_jpeg_bytes(std::string_view bytes, bool ask_scan_end) {
  JpegWalk walk{bytes};
  if (ask_scan_end) walk.stands_alone = stripping_markers;
  size_t last = walk.at;
  while (const auto segment = walk.next()) {
    fail_if(segment->offset < last || segment->end <= segment->offset || segment->end > bytes.size());
    fail_if(!inside(bytes, segment->payload));
    last = segment->end;
    if (ask_scan_end && segment->marker == 0xDA && !segment->cut) {
      const auto end = walk.skip_scan();
      fail_if(end && (*end < segment->end || *end > bytes.size()));
      if (end) last = *end;
    }
  }
  fail_if(walk.stop == JpegStop::kNone);
}

inline void walk_jpeg_input(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  walk_jpeg_bytes(bytes, false);
  walk_jpeg_bytes(bytes, true);
}

// Every box's payload is walked as children too (a `meta` box's after its
// version and flags); the depth limit ends the descent.
inline void walk_iso_level(IsoWalk walk) {
  const std::string_view parent = walk.bytes;
  while (const auto box = walk.next()) {
    fail_if(!inside(parent, box->data) || (box->header_size != 8 && box->header_size != 16));
    const std::string_view children = box->type == "meta" && box->data.size() >= 4 ? box->data.substr(4) : box->data;
    walk_iso_level(iso_children(walk, children, 4096));
  }
  fail_if(walk.stop == WalkStop::kNone || walk.depth > kMaxIsoDepth + 1);
}

inline void walk_iso_input(const uint8_t* data, size_t size) {
  walk_iso_level(IsoWalk{std::string_view(reinterpret_cast<const char*>(data), size), 4096});
}

inline void walk_zip_input(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto end = find_zip_end(bytes);
  if (!end) return;
  fail_if(end->offset + 22 + end->comment_length != size);
  ZipDirectoryWalk walk = walk_zip_directory(bytes, *end);
  while (const auto entry = walk.next()) {
    fail_if(!inside(bytes, entry->name) || !inside(bytes, entry->extra) || !inside(bytes, entry->comment));
    fail_if(walk.at > walk.end);
    WalkStop why = WalkStop::kNone;
    const auto local = read_zip_local_header(bytes, entry->local_offset, why);
    fail_if(!local && why == WalkStop::kNone);
    fail_if(local && local->data_offset > uint64_t{entry->local_offset} + 30 + 2 * 65535);
  }
  fail_if(walk.stop == WalkStop::kNone);
}

}  // namespace tovi::fuzz
