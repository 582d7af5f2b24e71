/*
 * Steps through JPEG marker segments with one cursor that each call moves past what it returned. A
 * start of scan sets a flag, and the following call uses it to search the entropy-coded data for
 * the next real marker before reading a segment. Any stop reason ends the walk for good.
 */
#include "core/media/formats/jpeg_segments.h"

#include "shared/formats/byte_reader.h"

namespace tovi {
namespace {

uint8_t byte_at(std::string_view b, size_t at) { return static_cast<uint8_t>(b[at]); }

bool is_restart_or_stuffing(uint8_t m) { return m == 0x00 || (m >= 0xD0 && m <= 0xD7); }

}  // namespace

bool jpeg_marker_stands_alone(uint8_t marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9); }

std::optional<size_t> JpegWalk::skip_scan() {
  if (!in_scan) return at;
  // Cleared first, so a second call returns the position already found instead of searching again.
  in_scan = false;
  const size_t n = bytes.size();
  size_t q = at;
  for (;;) {
    if (q >= n) {
      stop = JpegStop::kCutInScan;
      return std::nullopt;
    }
    if (byte_at(bytes, q) != 0xFF) {
      ++q;
      continue;
    }
    size_t r = q;
    while (r < n && byte_at(bytes, r) == 0xFF) ++r;
    if (r >= n) {
      stop = JpegStop::kCutInScanMarker;
      return std::nullopt;
    }
    // With 12 FF 00 FF FF D9, the FF 00 pair is passed over and the search ends at index 3, the
    // first FF of the run before D9.
    if (!is_restart_or_stuffing(byte_at(bytes, r))) break;
    q = r + 1;
  }
  at = q;
  return q;
}

std::optional<JpegSegment> JpegWalk::next() {
  if (stop != JpegStop::kNone) return std::nullopt;
  if (in_scan && !skip_scan()) return std::nullopt;
  const size_t n = bytes.size();
  if (at >= n) {
    stop = JpegStop::kEnd;
    return std::nullopt;
  }
  if (byte_at(bytes, at) != 0xFF) {
    stop = JpegStop::kNoMarker;
    return std::nullopt;
  }
  JpegSegment segment;
  segment.offset = at;
  size_t p = at;
  while (p < n && byte_at(bytes, p) == 0xFF) ++p;
  if (p >= n) {
    stop = JpegStop::kCutInMarker;
    return std::nullopt;
  }
  segment.marker_offset = p;
  segment.marker = byte_at(bytes, p++);
  if (stands_alone(segment.marker)) {
    segment.standalone = true;
    segment.end = at = p;
    return segment;
  }
  const auto length = be16_at(bytes, p);
  if (!length) {
    stop = JpegStop::kCutInLength;
    return std::nullopt;
  }
  if (*length < 2) {
    stop = JpegStop::kBadLength;
    return std::nullopt;
  }
  segment.length = *length;
  segment.cut = !fits(n, p, *length);
  segment.end = segment.cut ? n : p + *length;
  // The length counts its own two bytes, so the payload starts after them; the check for at least
  // 2 keeps this subtraction from wrapping.
  segment.payload = bytes.substr(p + 2, segment.end - p - 2);
  at = segment.end;
  if (segment.cut) stop = JpegStop::kOverrun;
  // A cut segment already reaches the end of the input, so there is no scan data left to pass.
  in_scan = segment.marker == 0xDA && !segment.cut;
  return segment;
}

}  // namespace tovi
