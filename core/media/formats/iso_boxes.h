// Walks the boxes of ISO base media (MP4, QuickTime, HEIF, AVIF) held in
// memory, one level at a time, and decodes one box header for readers that
// stream a large file from disk. Web media checks and live photo pairing
// read ISO base media through this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "shared/formats/walk_stop.h"

namespace tovi {

// Real files nest boxes a dozen levels deep at most.
inline constexpr int kMaxIsoDepth = 32;

// A box header: the 32-bit size, or 1 and a 64-bit size after the type, or
// 0 for a box that runs to the end of its parent.
struct IsoBoxHead {
  std::string_view type;
  uint64_t size = 0;  // of the whole box, header included
  uint32_t header_size = 0;
};

// The header at the start of `head` (up to 16 bytes are looked at) for a
// box with `remaining` bytes before its parent's end. On failure `why` is
// kTruncated (fewer than 8 bytes, or fewer than 16 for a 64-bit size) or
// kOverrun (a size past `remaining` or below the header's own); `large` then
// says whether the cut header was a 64-bit one.
struct IsoHeadFailure {
  WalkStop why = WalkStop::kNone;
  bool large = false;
};
std::optional<IsoBoxHead> read_iso_box_head(std::string_view head, uint64_t remaining, IsoHeadFailure& failure);

struct IsoBox {
  std::string_view type;
  size_t offset = 0;  // in the walked bytes
  uint32_t header_size = 0;
  std::string_view data;  // after the header
};

// next() gives the box at the cursor, or none with `stop` saying why: kEnd
// when the boxes cover the bytes exactly, kTooMany past `max_boxes`, the
// header failures above otherwise (`large_head` as in IsoHeadFailure).
struct IsoWalk {
  std::string_view bytes;
  size_t max_boxes = SIZE_MAX;
  int depth = 0;
  size_t at = 0;
  size_t count = 0;
  WalkStop stop = WalkStop::kNone;
  bool large_head = false;

  std::optional<IsoBox> next();
};

// A walk over the children of a box whose payload is `children` (after any
// version and flags the caller has skipped), one level deeper than
// `parent`; it stops at once with kTooDeep past kMaxIsoDepth.
IsoWalk iso_children(const IsoWalk& parent, std::string_view children, size_t max_boxes = SIZE_MAX);

}  // namespace tovi
