// The JPEG segment walker: fill bytes, standalone markers, segments, the
// entropy-coded data after a scan, and every way the bytes can end early.
#include "core/media/formats/jpeg_segments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovi {
namespace {

// The length field counts its own two bytes but not the marker, so a payload of 9 bytes is written
// with length 11. Payloads must stay within 65,533 bytes, because the length has two bytes and is
// not checked here.
std::string segment(uint8_t marker, const std::string& payload) {
  const size_t length = payload.size() + 2;
  return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8),
                     static_cast<char>(length & 0xFF)} +
         payload;
}

const std::string kSoi("\xFF\xD8", 2);
const std::string kEoi("\xFF\xD9", 2);

struct Walked {
  std::vector<int> markers;
  JpegStop stop;
};

// Collects the markers until next() gives nothing, then keeps the reason. A segment that runs past
// the end is still listed before the walk stops.
Walked walk_all(const std::string& bytes) {
  Walked out;
  JpegWalk walk{bytes};
  while (const auto s = walk.next()) out.markers.push_back(s->marker);
  out.stop = walk.stop;
  return out;
}

TEST(JpegSegments, GivesSegmentsWithTheirPlaces) {
  const std::string app1 = segment(0xE1, std::string("Exif\0\0abc", 9));
  // SOI fills bytes 0 and 1, two fill bytes follow at 2 and 3, and the segment's own FF is at 4,
  // so its marker is at 5. The length is at 6, the payload at 8, and the segment ends at 4 + 13 =
  // 17.
  const std::string file = kSoi + std::string("\xFF\xFF", 2) + app1 + std::string("\xFF\xD0", 2) + kEoi;
  JpegWalk walk{file};
  const auto first = walk.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->marker, 0xE1);
  EXPECT_EQ(first->offset, 2u);         // the fill bytes belong to the segment
  EXPECT_EQ(first->marker_offset, 5u);  // FF FF FF, then the marker
  EXPECT_EQ(first->length, 11u);
  EXPECT_EQ(first->payload, std::string("Exif\0\0abc", 9));
  EXPECT_EQ(first->end, 4 + app1.size());
  EXPECT_FALSE(first->standalone);
  EXPECT_FALSE(first->cut);
  const auto restart = walk.next();
  ASSERT_TRUE(restart.has_value());
  EXPECT_TRUE(restart->standalone);
  EXPECT_EQ(restart->marker, 0xD0);
  const auto end = walk.next();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->marker, 0xD9);
  EXPECT_FALSE(walk.next().has_value());
  EXPECT_EQ(walk.stop, JpegStop::kEnd);
}

TEST(JpegSegments, PassesEntropyCodedDataAfterAScan) {
  // Stuffing (FF 00), a restart marker and a run of fill bytes inside the
  // scan are data; the first other marker ends it.
  const std::string scan_data("\x12\xFF\x00\x34\xFF\xD3\x56\xFF\xFF\x00\x78", 11);
  const std::string sos = segment(0xDA, std::string(4, '\0'));
  const std::string file = kSoi + sos + scan_data + kEoi;
  const auto walked = walk_all(file);
  EXPECT_EQ(walked.markers, (std::vector<int>{0xDA, 0xD9}));
  EXPECT_EQ(walked.stop, JpegStop::kEnd);

  JpegWalk walk{file};
  ASSERT_TRUE(walk.next().has_value());
  // After next() has given the scan header, skip_scan() returns the place of the marker that ends
  // the data: 2 + 8 + 11 = 21, where EOI begins. The next call to next() goes on from there.
  // walk_all above gets the same markers without calling skip_scan().
  EXPECT_EQ(walk.skip_scan(), 2 + sos.size() + scan_data.size());
  EXPECT_EQ(walk.next()->marker, 0xD9);
}

TEST(JpegSegments, StopsWhereTheBytesGoWrong) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> markers;
    JpegStop stop;
  };
  const std::string sos = segment(0xDA, "ab");
  // Ending right after SOI counts as a normal end, even without EOI. Each later case breaks off
  // one step further on: in the marker, in the length, in the payload, in the scan data. An
  // overlong segment and a scan header are still given before the walk stops, so their markers are
  // listed.
  const Case cases[] = {
      {"nothing after SOI", kSoi, {}, JpegStop::kEnd},
      {"no marker", kSoi + "x", {}, JpegStop::kNoMarker},
      {"fill bytes to the end", kSoi + std::string("\xFF\xFF", 2), {}, JpegStop::kCutInMarker},
      {"cut length", kSoi + std::string("\xFF\xE0\x00", 3), {}, JpegStop::kCutInLength},
      {"length below 2", kSoi + std::string("\xFF\xE0\x00\x01", 4), {}, JpegStop::kBadLength},
      {"length past the end", kSoi + std::string("\xFF\xE0\xFF\xFF", 4) + "abc", {0xE0}, JpegStop::kOverrun},
      {"scan data to the end", kSoi + sos + "xyz", {0xDA}, JpegStop::kCutInScan},
      {"scan ends in fill", kSoi + sos + std::string("x\xFF\xFF", 3), {0xDA}, JpegStop::kCutInScanMarker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto walked = walk_all(c.bytes);
    EXPECT_EQ(walked.markers, c.markers);
    EXPECT_EQ(walked.stop, c.stop);
  }
}

TEST(JpegSegments, ACutSegmentShowsWhatIsThere) {
  // The length 0x11 promises 17 - 2 = 15 payload bytes, but six are there. The segment is given
  // with cut set and its declared length unchanged, while payload and end stop at the last byte;
  // the next call reports kOverrun.
  const std::string bytes = kSoi + std::string("\xFF\xC0\x00\x11", 4) + "abcdef";
  JpegWalk walk{bytes};
  const auto frame = walk.next();
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(frame->cut);
  EXPECT_EQ(frame->length, 0x11);
  EXPECT_EQ(frame->payload, "abcdef");
  EXPECT_EQ(frame->end, bytes.size());
  EXPECT_FALSE(walk.next().has_value());
  EXPECT_EQ(walk.stop, JpegStop::kOverrun);
}

TEST(JpegSegments, AReaderMayNameItsOwnStandaloneMarkers) {
  const std::string bytes = kSoi + std::string("\xFF\xD8\x00\x04xy", 6) + kEoi;
  // By default a second SOI stands alone, and the length after it is no marker.
  const auto by_default = walk_all(bytes);
  EXPECT_EQ(by_default.markers, (std::vector<int>{0xD8}));
  EXPECT_EQ(by_default.stop, JpegStop::kNoMarker);
  JpegWalk walk{bytes};
  // Once D8 no longer stands alone, the bytes 00 04 are read as a length, which leaves "xy" as
  // payload. D9 has to stay in the rule, because no length follows EOI.
  walk.stands_alone = [](uint8_t m) { return m == 0xD9; };
  const auto second_soi = walk.next();
  ASSERT_TRUE(second_soi.has_value());
  EXPECT_FALSE(second_soi->standalone);
  EXPECT_EQ(second_soi->payload, "xy");
  EXPECT_EQ(walk.next()->marker, 0xD9);
}

}  // namespace
}  // namespace tovi
