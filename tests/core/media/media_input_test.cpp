// The input arguments of every ffmpeg and ffprobe run.
#include <gtest/gtest.h>

#include "core/media/media_input.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

namespace fs = std::filesystem;

TEST(MediaInput, FileUrlIsAbsoluteAndNamesNoOptionOrProtocol) {
  EXPECT_EQ(media_file_url("/media/-v:x.png"), "file:/media/-v:x.png");
  EXPECT_EQ(media_file_url("/a/concat:b|c.mp4"), "file:/a/concat:b|c.mp4");
  EXPECT_EQ(media_file_url("-i"), "file:" + (fs::current_path() / "-i").string());
  EXPECT_EQ(media_file_url("http://host/x.mp4"), "file:" + (fs::current_path() / "http://host/x.mp4").string());
}

}  // namespace
}  // namespace tovi::test
