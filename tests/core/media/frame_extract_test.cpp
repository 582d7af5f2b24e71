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
    FrameRun expected;
  };
  const Case cases[] = {
      {"silent success", "exit 0", false, FrameRun::kDone},
      {"exit code 1", "exit 1", false, FrameRun::kFailed},
      {"output on the pipe", "printf x", false, FrameRun::kFailed},
      {"past the deadline", "exec sleep 30", false, FrameRun::kFailed},
      {"stopped", "exec sleep 30", true, FrameRun::kInterrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    install_fake_tool(dir / "resources", "ffmpeg", c.body);
    std::function<bool()> stop;
    if (c.stop) stop = [] { return true; };
    EXPECT_EQ(extract_video_frame(dir / "resources", dir / "v.mp4", 0.5, dir / "0.jpg", 300ms, stop), c.expected);
  }
  TempDir dir;
  chmod(install_fake_tool(dir / "resources", "ffmpeg", "exit 0").c_str(), 0644);
  EXPECT_EQ(extract_video_frame(dir / "resources", dir / "v.mp4", 0.5, dir / "0.jpg", 1s, nullptr), FrameRun::kFailed);
}

}  // namespace
}  // namespace tovi::test
