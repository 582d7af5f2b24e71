// Pixels measured from posters: the colour sample and the 16x16 print of
// real posters, the exact command lines, and the failure paths through
// stand-in programs.
#include <gtest/gtest.h>

#include "core/media/media_probe.h"
#include "core/media/poster_pixels.h"
#include "shared/media_demuxers.h"
#include "tests/core/library/media_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// The colour sample

TEST(PosterColour, TheCommandReadsOnlyItsStandardInput) {
  TempDir dir;
  const fs::path resources = dir / "resources";
  // The fake records its arguments, saves its standard input beside itself and prints three bytes.
  // These are one pixel, read as red 97, green 98 and blue 99.
  install_fake_tool(resources, "ffmpeg",
                    record_args_line("ffmpeg") + "\ncat > \"$(dirname \"$0\")/stdin.bin\"\nprintf 'abc'");
  auto colour = poster_colour(resources, "poster bytes");
  // The result has two layers: ok() tells that the tool could be run, has_value() that its output
  // was accepted as a colour.
  ASSERT_TRUE(colour.ok());
  ASSERT_TRUE(colour->has_value());
  EXPECT_EQ((*colour)->red, 'a');
  EXPECT_EQ((*colour)->green, 'b');
  EXPECT_EQ((*colour)->blue, 'c');
  // The order matters as much as the content: ffmpeg applies options to the next file named, so
  // both whitelists must stand before -i to restrict the input. Scaling to 1x1 in rgb24 is what
  // makes the output three bytes long.
  EXPECT_EQ(recorded_args(resources, "ffmpeg"),
            (std::vector<std::string>{"-nostdin", "-v", "error", "-protocol_whitelist", "pipe", "-format_whitelist",
                                      kLocalMediaDemuxers, "-i", "pipe:0", "-vf", "scale=1:1", "-f", "rawvideo",
                                      "-pix_fmt", "rgb24", "-frames:v", "1", "pipe:1"}));
  EXPECT_EQ(read_file(resources / "native" / "bin" / "stdin.bin"), "poster bytes");
}

TEST(PosterColour, AnythingButOnePixelInTimeIsNoColour) {
  struct Case {
    const char* what;
    const char* body;
  };
  // Two and four bytes sit on either side of the accepted three. The last three bodies print a
  // valid pixel, so they are refused for how the process ended. With exec, sleep replaces the
  // shell, so a kill at the deadline hits the process that holds the output pipe and leaves no
  // child behind.
  const Case cases[] = {
      {"two bytes", "printf 'ab'"},
      {"four bytes", "printf 'abcd'"},
      {"a megabyte", "head -c 1048576 /dev/zero"},
      {"nothing", "exit 0"},
      {"a pixel and exit code 1", "printf 'abc'; exit 1"},
      {"a pixel, then past the deadline", "printf 'abc'; exec sleep 30"},
      {"killed by a signal", "printf 'abc'; kill -9 $$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    install_fake_tool(dir / "resources", "ffmpeg", c.body);
    auto colour = poster_colour(dir / "resources", "x", 300ms);
    // A tool that ran and gave a bad answer is a success without a colour, not an error. The next
    // test covers the error.
    ASSERT_TRUE(colour.ok()) << colour.error().joined();
    EXPECT_FALSE(colour->has_value());
  }
}

TEST(PosterColour, AnFfmpegThatCannotStartIsAnError) {
  TempDir dir;
  // Without the execute bit the program cannot be started. Its script would print a good pixel, so
  // the error has to come from the start and not from the output.
  chmod(install_fake_tool(dir / "resources", "ffmpeg", "printf 'abc'").c_str(), 0644);
  EXPECT_FALSE(poster_colour(dir / "resources", "x").ok());
}

// ---------------------------------------------------------------------------
// The visual print

TEST(VisualPrint, APosterAndItsThumbnailFileGiveTheSamePrint) {
  TempDir dir;
  const fs::path resources = dir / "resources";
  // Left half red, right half blue, so that the print keeps where colours are.
  const fs::path file =
      make_media(dir / "half.png", {"-f", "lavfi", "-i", "color=c=red:s=32x64", "-f", "lavfi", "-i",
                                    "color=c=blue:s=32x64", "-filter_complex", "hstack", "-frames:v", "1"});
  const ProbeResult probe = probe_media(resources, file, "image", std::nullopt);
  ASSERT_TRUE(probe.poster.has_value());
  const auto print = poster_print_pixels(resources, *probe.poster);
  ASSERT_TRUE(print.has_value());
  ASSERT_EQ(print->size(), kVisualPrintBytes);
  // Pixels are stored row by row, three bytes each: row 8, column 15, channel 2 is byte (8 * 16 +
  // 15) * 3 + 2 = 431. Without the cast, a bright value such as 254 would be negative where char
  // is signed and fail the comparison with 200.
  const auto pixel = [&](int row, int column, int channel) {
    return static_cast<unsigned char>((*print)[(row * 16 + column) * 3 + channel]);
  };
  // Columns 0 and 15 lie far from the seam in the middle, and the loose bounds leave room for
  // colour conversion and scaling.
  for (int row : {0, 8, 15}) {
    EXPECT_GT(pixel(row, 0, 0), 200);  // red on the left
    EXPECT_LT(pixel(row, 0, 2), 50);
    EXPECT_LT(pixel(row, 15, 0), 50);  // blue on the right
    EXPECT_GT(pixel(row, 15, 2), 200);
  }
  const fs::path thumbnail = dir / "thumb.jpg";
  write_file(thumbnail, *probe.poster);
  // Compares the optionals byte for byte. Since print is known to hold a value, an empty result
  // fails too.
  EXPECT_EQ(thumbnail_print_pixels(resources, thumbnail), print);
}

TEST(VisualPrint, AnythingButSevenHundredSixtyEightBytesIsNoPrint) {
  struct Case {
    const char* what;
    const char* body;
  };
  const Case cases[] = {
      {"a short print", "head -c 767 /dev/zero"},
      {"a long print", "head -c 769 /dev/zero"},
      {"a print and exit code 1", "head -c 768 /dev/zero; exit 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    install_fake_tool(dir / "resources", "ffmpeg", c.body);
    // The fake ignores its input, so it does not matter that "x" is no image and that t.jpg was
    // not created. The outcome rests on output length and exit code.
    EXPECT_FALSE(poster_print_pixels(dir / "resources", "x").has_value());
    EXPECT_FALSE(thumbnail_print_pixels(dir / "resources", dir / "t.jpg").has_value());
  }
  TempDir dir;
  // The counterpart to the cases above: 16 * 16 * 3 = 768 bytes with exit code 0 are accepted,
  // even when all are zero.
  install_fake_tool(dir / "resources", "ffmpeg", "head -c 768 /dev/zero");
  EXPECT_EQ(poster_print_pixels(dir / "resources", "x"), std::string(768, '\0'));
}

}  // namespace
}  // namespace tovi::test
