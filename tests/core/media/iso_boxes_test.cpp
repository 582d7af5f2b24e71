// The ISO base media box walker: the three size forms, cut and overlong
// headers, the box cap, and the depth limit on nested walks.
#include "core/media/formats/iso_boxes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovi::iso_boxes_test {
namespace {

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// The size field counts its own 8-byte header, so box("free", "ab") starts with size 10. It is a
// 32-bit field, and data has to leave room for that.
std::string box(const std::string& type, const std::string& data) {
  return be32(static_cast<uint32_t>(data.size() + 8)) + type + data;
}

struct Walked {
  std::vector<std::string> types;
  std::vector<std::string> data;
  WalkStop stop;
  bool large_head;
};

// Runs one level until next() gives nothing, and then reads stop and large_head, which tell how
// the walk ended. Types and data are copied into strings, so the result may outlive bytes, which
// one caller passes as a temporary.
Walked walk_all(const std::string& bytes, size_t max_boxes = SIZE_MAX) {
  Walked out;
  IsoWalk walk{bytes, max_boxes};
  while (const auto b = walk.next()) {
    out.types.emplace_back(b->type);
    out.data.emplace_back(b->data);
  }
  out.stop = walk.stop;
  out.large_head = walk.large_head;
  return out;
}

TEST(IsoBoxes, ReadsTheThreeSizeForms) {
  // The ftyp box takes 8 + 4 = 12 bytes, so mdat starts at 12. Its size of 1 sends the reader to
  // the 64-bit size 18, which covers a 16-byte header and leaves the two bytes "xy". The last box
  // has size 0 and runs to the end.
  const std::string bytes =
      box("ftyp", "isom") + be32(1) + "mdat" + be32(0) + be32(18) + "xy" + be32(0) + "free" + "to the end";
  IsoWalk walk{bytes};
  const auto ftyp = walk.next();
  ASSERT_TRUE(ftyp.has_value());
  EXPECT_EQ(ftyp->offset, 0u);
  EXPECT_EQ(ftyp->header_size, 8u);
  const auto mdat = walk.next();
  ASSERT_TRUE(mdat.has_value());
  EXPECT_EQ(mdat->offset, 12u);
  EXPECT_EQ(mdat->header_size, 16u);
  EXPECT_EQ(mdat->data, "xy");
  const auto free = walk.next();
  ASSERT_TRUE(free.has_value());
  EXPECT_EQ(free->data, "to the end");
  EXPECT_FALSE(walk.next().has_value());
  EXPECT_EQ(walk.stop, WalkStop::kEnd);
}

TEST(IsoBoxes, StopsOnBadHeaders) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t boxes;
    WalkStop stop;
    bool large_head;
  };
  // A header that breaks off is kTruncated, while a complete header whose size cannot be right is
  // kOverrun. The limits are tried one byte off: 7 is below the 8-byte header, 9 is more than the
  // 8 bytes present, and 15 is below the 16-byte header. large_head is true just where the 64-bit
  // size itself is cut.
  const Case cases[] = {
      {"empty", "", 0, WalkStop::kEnd, false},
      {"leftover bytes", box("free", "ab") + "xyz", 1, WalkStop::kTruncated, false},
      {"smaller than its header", be32(7) + "free", 0, WalkStop::kOverrun, false},
      {"past the end", be32(9) + "free", 0, WalkStop::kOverrun, false},
      {"cut 64-bit size", be32(1) + "mdat" + be32(0), 0, WalkStop::kTruncated, true},
      {"64-bit size below its header", be32(1) + "mdat" + be32(0) + be32(15), 0, WalkStop::kOverrun, false},
      {"64-bit size past the end", be32(1) + "mdat" + be32(0xFFFFFFFF) + be32(0xFFFFFFFF), 0, WalkStop::kOverrun,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto walked = walk_all(c.bytes);
    EXPECT_EQ(walked.types.size(), c.boxes);
    EXPECT_EQ(walked.stop, c.stop);
    EXPECT_EQ(walked.large_head, c.large_head);
  }
}

// Three boxes under a cap of 3 end normally; a fourth gives kTooMany, and the three before it are
// still handed out.
TEST(IsoBoxes, CapsTheBoxesOfOneLevel) {
  std::string three;
  for (int i = 0; i < 3; ++i) three += box("free", "");
  EXPECT_EQ(walk_all(three, 3).stop, WalkStop::kEnd);
  const auto over = walk_all(three + box("free", ""), 3);
  EXPECT_EQ(over.types.size(), 3u);
  EXPECT_EQ(over.stop, WalkStop::kTooMany);
}

TEST(IsoBoxes, NestedWalksStopPastTheDepthLimit) {
  std::string nested = box("mdat", "x");
  for (int i = 0; i < kMaxIsoDepth + 5; ++i) nested = box("moov", nested);
  IsoWalk walk{nested};
  int depth_reached = 0;
  WalkStop last_stop = WalkStop::kNone;
  for (;;) {
    const auto b = walk.next();
    if (!b) {
      last_stop = walk.stop;
      break;
    }
    if (b->type != "moov") break;
    depth_reached = walk.depth;
    // The child walk is made from its parent and replaces it, which is how the depth grows by one
    // level each round.
    walk = iso_children(walk, b->data);
  }
  // There are five more moov levels than the limit, so the walk must stop before it reaches mdat.
  // If it did reach mdat, last_stop would still be kNone and the next check would fail.
  EXPECT_EQ(depth_reached, kMaxIsoDepth);
  EXPECT_EQ(last_stop, WalkStop::kTooDeep);
}

}  // namespace
}  // namespace tovi::iso_boxes_test
