// One video still by ffmpeg: a real frame fitted into 384x384, and the
// outcomes of stand-in programs that fail, talk, overrun or are stopped.
#include <gtest/gtest.h>

#include <atomic>

#include "core/media/frame_extract.h"
#include "core/media/media_probe.h"
#include "tests/core/library/media_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FrameExtract, ARealFrameIsAJpegFittedIntoTheBox) {
  TempDir dir;
  const fs::path video = make_media(dir / "clip 50%d.mp4",
                                    {"-f", "lavfi", "-i", "testsrc=s=640x480:d=2:r=10", "-pix_fmt", "yuv420p", "-an"});
  const fs::path out = dir / "frame %d.jpg";
  ASSERT_EQ(extract_video_frame(dir / "resources", video, 1.25, out, 20s, nullptr), FrameRun::kDone);
  const auto header = image_format_from_codec(read_file(out));
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->codec_name, "mjpeg");
  EXPECT_EQ(header->width, 384);
  EXPECT_EQ(header->height, 288);
  EXPECT_FALSE(fs::exists(dir / "frame 1.jpg"));
}

TEST(FrameExtract, StandInsShowEachOutcome) {
  struct Case {
    const char* what;
    const char* body;
    bool stop;
    std::chrono::milliseconds limit;
    FrameRun expected;
  };
  // The stand-ins that end by themselves get a limit no loaded machine
  // reaches; only the sleeping ones meet theirs.
  const Case cases[] = {
      {"a frame written", "for last; do :; done; printf jpeg > \"${last#file:}\"", false, 60s, FrameRun::kDone},
      {"success without a frame", "exit 0", false, 60s, FrameRun::kNoFrame},
      {"exit code 1", "exit 1", false, 60s, FrameRun::kFailed},
      {"output on the pipe", "printf x", false, 60s, FrameRun::kFailed},
      {"past the deadline", "exec sleep 30", false, 300ms, FrameRun::kTimedOut},
      {"stopped", "exec sleep 30", true, 60s, FrameRun::kInterrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    install_fake_tool(dir / "resources", "ffmpeg", c.body);
    std::function<bool()> stop;
    if (c.stop) stop = [] { return true; };
    EXPECT_EQ(extract_video_frame(dir / "resources", dir / "v.mp4", 0.5, dir / "0.jpg", c.limit, stop), c.expected);
  }
  TempDir dir;
  chmod(install_fake_tool(dir / "resources", "ffmpeg", "exit 0").c_str(), 0644);
  EXPECT_EQ(extract_video_frame(dir / "resources", dir / "v.mp4", 0.5, dir / "0.jpg", 60s, nullptr),
            FrameRun::kUnavailable);
}

}  // namespace
}  // namespace tovi::test
