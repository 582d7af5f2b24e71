/*
 * Pins the arithmetic behind recorded frames: which sizes are accepted, how they round to even,
 * which frame a moment falls on, and where an image lands in a frame of another shape. The
 * letterbox tests build an image with pattern or solid, pass it through letterbox_frame and read
 * pixels back with at. Pixels are four RGBA bytes, row after row without padding.
 */
#include "desktop/capture/frame_geometry.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

namespace tovi {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Pixel = std::array<uint8_t, 4>;

// A w × h image whose every pixel differs from its neighbours, so that a
// shifted or scaled copy cannot pass for the original.
FramePixels pattern(uint32_t w, uint32_t h, uint8_t alpha = 255) {
  auto rgba = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = rgba->data() + (static_cast<size_t>(y) * w + x) * 4;
      // Red moves with the column and green with the row, so a shift of one pixel either way
      // already fails a comparison.
      p[0] = static_cast<uint8_t>(x % 251);
      p[1] = static_cast<uint8_t>(y % 241);
      p[2] = static_cast<uint8_t>((x + 2 * y) % 239);
      p[3] = alpha;
    }
  return FramePixels{w, h, std::move(rgba)};
}

FramePixels solid(uint32_t w, uint32_t h, Pixel colour) {
  auto rgba = std::make_shared<std::vector<uint8_t>>();
  rgba->reserve(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) rgba->insert(rgba->end(), colour.begin(), colour.end());
  return FramePixels{w, h, std::move(rgba)};
}

// No bounds check: an x past the width would silently read from the next row.
Pixel at(const FramePixels& frame, uint32_t x, uint32_t y) {
  const uint8_t* p = frame.rgba->data() + (static_cast<size_t>(y) * frame.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

constexpr Pixel kBlack{0, 0, 0, 255};

TEST(FrameGeometryTest, RecordedSizesAreCappedAtFourK) {
  struct Case {
    uint32_t w, h;
    bool ok;
  };
  // Two limits apply, 7680 on a side and 3840 × 2160 = 8'294'400 pixels in all. 4320 × 1920 hits
  // that product exactly and passes; 4321 × 1920 is over it, while 8000 × 1000 stays under it and
  // fails by its side alone.
  const Case cases[] = {
      {1, 1, true},        {1920, 1080, true},  {3840, 2160, true},  {4320, 1920, true},  {7680, 1080, true},
      {1, 7680, true},     {0, 1080, false},    {1920, 0, false},    {7681, 1, false},    {1, 7681, false},
      {8000, 1000, false}, {3840, 2400, false}, {4321, 1920, false}, {7680, 7680, false},
  };
  for (const Case& c : cases) {
    const Status checked = check_recording_size(c.w, c.h);
    EXPECT_EQ(checked.ok(), c.ok) << c.w << "x" << c.h;
    if (!checked.ok()) {
      EXPECT_EQ(checked.error().message, "录屏目标尺寸无效或超过4K像素上限");
    }
  }
}

TEST(FrameGeometryTest, TheEncoderSizeRoundsEachSideUpToEven) {
  struct Case {
    uint32_t w, h, ew, eh;
  };
  // Rounding knows nothing of the recording cap: 7679 × 7679 gives 7680 × 7680, a size
  // check_recording_size refuses.
  const Case cases[] = {
      {1921, 1080, 1922, 1080}, {1920, 1080, 1920, 1080}, {1, 1, 2, 2}, {7679, 7679, 7680, 7680}, {641, 481, 642, 482},
  };
  for (const Case& c : cases) {
    const auto [w, h] = encoder_frame_size(c.w, c.h);
    EXPECT_EQ(w, c.ew) << c.w;
    EXPECT_EQ(h, c.eh) << c.h;
  }
}

TEST(FrameClockTest, TheLimitGivesLimitTimesFpsFrames) {
  struct Case {
    nanoseconds limit;
    uint32_t fps;
    uint64_t last;
  };
  // Indices count from 0, so 1.5 s at 30 fps is 45 frames and the last is 44. A limit one
  // nanosecond over a second opens frame 30, and a limit of zero gives 0 instead of wrapping below
  // it.
  const Case cases[] = {
      {seconds(10), 30, 299}, {milliseconds(1500), 30, 44},          {seconds(3600), 60, 215'999},
      {seconds(1), 1, 0},     {seconds(1) + nanoseconds(1), 30, 30}, {seconds(0), 30, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(max_index(c.limit, c.fps), c.last) << c.limit.count() << " @" << c.fps;
}

TEST(FrameClockTest, AMomentBelongsToTheFrameShownThen) {
  struct Case {
    nanoseconds since_zero;
    uint32_t fps;
    uint64_t max;
    uint64_t index;
  };
  // The index is the time times fps, rounded down: 33'333'333 ns × 30 is 10 ns short of a second
  // and stays in frame 0, one nanosecond more reaches frame 1. Times before zero count as frame 0.
  const Case cases[] = {
      {nanoseconds(0), 30, 299, 0},
      {milliseconds(-5), 30, 299, 0},
      {nanoseconds(33'333'333), 30, 299, 0},
      {nanoseconds(33'333'334), 30, 299, 1},
      {nanoseconds(999'999'999), 30, 299, 29},
      {seconds(1), 30, 299, 30},
      {seconds(7), 60, 215'999, 420},
      // The stop noticed late still ends on the limit's last frame.
      {milliseconds(1700), 30, 44, 44},
      {seconds(20), 30, 299, 299},
  };
  for (const Case& c : cases)
    EXPECT_EQ(frame_index_at(c.since_zero, c.fps, c.max), c.index) << c.since_zero.count() << " @" << c.fps;
}

TEST(LetterboxTest, TheSameSizePassesTheSameBuffer) {
  const FramePixels image = pattern(64, 48);
  auto boxed = letterbox_frame(image, 64, 48);
  ASSERT_TRUE(boxed.ok()) << boxed.error().message;
  EXPECT_EQ(boxed->rgba.get(), image.rgba.get());
}

TEST(LetterboxTest, AnOddWidthLeavesABlackColumnOnTheRight) {
  const FramePixels image = pattern(1921, 1080);
  auto boxed = letterbox_frame(image, 1922, 1080);
  ASSERT_TRUE(boxed.ok()) << boxed.error().message;
  ASSERT_EQ(boxed->width, 1922u);
  ASSERT_EQ(boxed->height, 1080u);
  ASSERT_EQ(boxed->rgba->size(), size_t{1922} * 1080 * 4);
  for (uint32_t y = 0; y < 1080; ++y) {
    // Equal bytes mean no resampling. The left bar is (1922 − 1921) ÷ 2 = 0, so the spare column
    // falls on the right.
    for (uint32_t x = 0; x < 1921; ++x) ASSERT_EQ(at(*boxed, x, y), at(image, x, y)) << x << "," << y;
    ASSERT_EQ(at(*boxed, 1921, y), kBlack) << y;
  }
}

TEST(LetterboxTest, ANarrowerWindowIsCentredBetweenBars) {
  const FramePixels image = pattern(640, 720);
  auto boxed = letterbox_frame(image, 1280, 720);
  ASSERT_TRUE(boxed.ok()) << boxed.error().message;
  for (uint32_t y = 0; y < 720; ++y)
    for (uint32_t x = 0; x < 1280; ++x) {
      const Pixel expected = x < 320 || x >= 960 ? kBlack : at(image, x - 320, y);
      ASSERT_EQ(at(*boxed, x, y), expected) << x << "," << y;
    }
}

TEST(LetterboxTest, ScaledImagesKeepTheirColourAndAspect) {
  struct Case {
    uint32_t w, h, W, H;
    uint32_t x0, y0, u, v;  // where the image lands
  };
  // The smaller side ratio sets the scale: 100 × 50 into 40 × 40 takes 0.4 over 0.8, giving 40 ×
  // 20 with 10 rows above. An odd remainder leaves the extra column on the right: 64 − 21 = 43
  // splits into 21 and 22.
  const Case cases[] = {
      {2, 2, 4, 8, 0, 2, 4, 4},                   // doubled, bars above and below
      {100, 50, 40, 40, 0, 10, 40, 20},           // shrunk
      {30, 90, 64, 64, 21, 0, 21, 64},            // shrunk into a wider frame: floor(30 × 64/90) = 21
      {1280, 720, 1922, 1080, 1, 0, 1920, 1080},  // (1922 − 1920) ÷ 2 = 1
  };
  const Pixel colour{200, 100, 50, 255};
  for (const Case& c : cases) {
    auto boxed = letterbox_frame(solid(c.w, c.h, colour), c.W, c.H);
    ASSERT_TRUE(boxed.ok()) << boxed.error().message;
    ASSERT_EQ(boxed->rgba->size(), size_t{c.W} * c.H * 4);
    for (uint32_t y = 0; y < c.H; ++y)
      for (uint32_t x = 0; x < c.W; ++x) {
        const bool inside = x >= c.x0 && x < c.x0 + c.u && y >= c.y0 && y < c.y0 + c.v;
        ASSERT_EQ(at(*boxed, x, y), inside ? colour : kBlack) << c.w << "x" << c.h << " at " << x << "," << y;
      }
  }
}

TEST(LetterboxTest, ShrinkingAveragesNeighboursInsteadOfSkippingThem) {
  // Columns alternating black and white, halved: every output pixel mixes
  // both, where point sampling would give pure black or pure white.
  auto rgba = std::make_shared<std::vector<uint8_t>>();
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 16; ++x) {
      const uint8_t v = x % 2 ? 255 : 0;
      rgba->insert(rgba->end(), {v, v, v, 255});
    }
  auto boxed = letterbox_frame(FramePixels{16, 8, rgba}, 8, 4);
  ASSERT_TRUE(boxed.ok()) << boxed.error().message;
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 8; ++x) {
      const Pixel p = at(*boxed, x, y);
      // An even mix lies near 127; the wide limits leave the filter's weights open and still shut
      // out 0 and 255.
      EXPECT_GT(p[0], 60) << x << "," << y;
      EXPECT_LT(p[0], 195) << x << "," << y;
      EXPECT_EQ(p[3], 255);
    }
}

TEST(LetterboxTest, TranslucentPixelsAreDrawnOverBlack) {
  const FramePixels image = solid(4, 4, Pixel{200, 100, 50, 128});
  auto boxed = letterbox_frame(image, 8, 4);
  ASSERT_TRUE(boxed.ok()) << boxed.error().message;
  EXPECT_EQ(at(*boxed, 0, 0), kBlack);
  // Alpha 128 scales each channel by 128/255, so 200 becomes 100.4, stored as 100. Column 2 is the
  // first past the left bar of (8 − 4) ÷ 2.
  EXPECT_EQ(at(*boxed, 2, 1), (Pixel{100, 50, 25, 255}));
  auto scaled = letterbox_frame(image, 8, 16);
  ASSERT_TRUE(scaled.ok()) << scaled.error().message;
  // Doubled to 8 × 8 at rows 4 to 11, so this pixel went through scaling as well as blending.
  EXPECT_EQ(at(*scaled, 3, 8), (Pixel{100, 50, 25, 255}));
}

TEST(LetterboxTest, ABufferSmallerThanItsSizeIsRefused) {
  const FramePixels full = pattern(100, 100);
  auto short_buffer = std::make_shared<std::vector<uint8_t>>(full.rgba->begin(), full.rgba->end() - 1);
  // The last size guards the multiplication: in 32 bits its byte count would wrap to 4, which the
  // 40'000-byte buffer would satisfy.
  const FramePixels cases[] = {
      FramePixels{100, 100, short_buffer},
      FramePixels{100, 100, nullptr},
      FramePixels{0, 100, full.rgba},
      FramePixels{0xFFFFFFFFu, 0xFFFFFFFFu, full.rgba},
  };
  // At 100 × 100 the first two images already have the target size, so the shortcut that hands the
  // buffer back must not skip the check.
  for (const FramePixels& image : cases)
    for (const auto& [w, h] : {std::pair{200u, 100u}, std::pair{100u, 100u}}) {
      auto boxed = letterbox_frame(image, w, h);
      ASSERT_FALSE(boxed.ok()) << image.width << " into " << w;
      EXPECT_EQ(boxed.error().message, "录屏像素尺寸无效");
    }
}

}  // namespace
}  // namespace tovi
