/*
 * Reads ISO box headers and steps through sibling boxes without copying: the type and payload are
 * views into the walked bytes. The walk relies on the header reader for every size check, and once
 * its stop reason is set, later calls return nothing.
 */
#include "core/media/formats/iso_boxes.h"

#include "shared/formats/byte_reader.h"

namespace tovi {

std::optional<IsoBoxHead> read_iso_box_head(std::string_view head, uint64_t remaining, IsoHeadFailure& failure) {
  const auto size32 = be32_at(head, 0);
  if (remaining < 8 || !size32 || head.size() < 8) {
    failure = {WalkStop::kTruncated, false};
    return std::nullopt;
  }
  IsoBoxHead box{head.substr(4, 4), *size32, 8};
  if (box.size == 1) {
    const auto size64 = be64_at(head, 8);
    if (remaining < 16 || !size64) {
      failure = {WalkStop::kTruncated, true};
      return std::nullopt;
    }
    box.size = *size64;
    box.header_size = 16;
  } else if (box.size == 0) {
    // A size of 0 becomes the whole remainder, so this box is the last of its level.
    box.size = remaining;
  }
  // Rejecting sizes below the header keeps the payload subtraction in next() from wrapping and
  // makes each step advance: a size field of 4 fails against a header of 8.
  if (box.size < box.header_size || box.size > remaining) {
    failure = {WalkStop::kOverrun, false};
    return std::nullopt;
  }
  return box;
}

std::optional<IsoBox> IsoWalk::next() {
  if (stop != WalkStop::kNone) return std::nullopt;
  if (at >= bytes.size()) {
    stop = WalkStop::kEnd;
    return std::nullopt;
  }
  // Tested after the end check, so exactly max_boxes boxes that fill the bytes still finish with
  // kEnd.
  if (count == max_boxes) {
    stop = WalkStop::kTooMany;
    return std::nullopt;
  }
  IsoHeadFailure failure;
  const auto head = read_iso_box_head(bytes.substr(at, 16), bytes.size() - at, failure);
  if (!head) {
    stop = failure.why;
    large_head = failure.large;
    return std::nullopt;
  }
  IsoBox box{head->type, at, head->header_size, bytes.substr(at + head->header_size, head->size - head->header_size)};
  at += head->size;
  ++count;
  return box;
}

IsoWalk iso_children(const IsoWalk& parent, std::string_view children, size_t max_boxes) {
  IsoWalk walk{children, max_boxes, parent.depth + 1};
  if (walk.depth > kMaxIsoDepth) walk.stop = WalkStop::kTooDeep;
  return walk;
}

}  // namespace tovi
