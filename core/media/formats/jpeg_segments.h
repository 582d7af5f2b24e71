// Walks the marker segments of a JPEG held in memory: fill bytes, markers
// that stand alone, segments with a length, and the entropy-coded data that
// follows a start of scan. Media probing, metadata stripping and live photo
// pairing read JPEG through this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tovi {

// The markers that carry no length field: TEM, the restart markers, SOI and
// EOI.
bool jpeg_marker_stands_alone(uint8_t marker);

struct JpegSegment {
  uint8_t marker = 0;
  size_t offset = 0;         // of the first FF before the marker, fill bytes included
  size_t marker_offset = 0;  // of the marker byte
  bool standalone = false;
  uint16_t length = 0;  // the length field (2 + payload), 0 when standalone
  std::string_view payload;
  size_t end = 0;    // just past the segment (or the input's end when cut)
  bool cut = false;  // the length runs past the input; `payload` holds what is there
};

enum class JpegStop {
  kNone,             // still walking
  kEnd,              // the input ended where a marker could start
  kNoMarker,         // a byte other than FF where a marker should start
  kCutInMarker,      // the input ended in fill bytes
  kCutInLength,      // the input ended in a length field
  kBadLength,        // a length field below 2
  kOverrun,          // the walk went on after a cut segment
  kCutInScan,        // the input ended in entropy-coded data
  kCutInScanMarker,  // the input ended in fill bytes after entropy-coded data
};

// The walk starts after SOI (which it does not check). next() gives the
// segment at the cursor; after a start of scan (DA) it first passes the
// entropy-coded data, which skip_scan() also does on its own to tell where
// that data ends. A segment whose length runs past the input is given once,
// with `cut` set, and the walk then stops with kOverrun.
struct JpegWalk {
  std::string_view bytes;
  size_t at = 2;
  // Which markers the reader treats as carrying no length; a reader that
  // must answer as it always has about a stray marker passes its own.
  bool (*stands_alone)(uint8_t) = jpeg_marker_stands_alone;
  JpegStop stop = JpegStop::kNone;
  bool in_scan = false;  // the last segment was a start of scan

  std::optional<JpegSegment> next();
  // Where the entropy-coded data after the last start of scan ends: the
  // first FF that is neither stuffing (FF 00) nor a restart marker, at the
  // start of its run of fill bytes.
  std::optional<size_t> skip_scan();
};

}  // namespace tovi
