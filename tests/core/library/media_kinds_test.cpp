// What a file is, said truly, on both roads (the media worker and ffprobe
// with ffmpeg alone), through a real tovi-core: a video container holding
// only sound is an audio asset with a waveform, a video of one frame is a
// video whose frame is its poster, and a still has no frame rate or
// duration while an animation keeps them.
#include <gtest/gtest.h>

#include <map>

#include "core/library/file_layout.h"
#include "core/media/media_probe.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/core/library/media_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

TEST(MediaKinds, SoundOnlyVideosOneFrameVideosAndStillsAreStoredAsWhatTheyAre) {
  for (const bool worker : {false, true}) {
    SCOPED_TRACE(worker ? "worker" : "programs");
    TempDir dir;
    const fs::path media = dir / "media";
    fs::create_directories(media);
    make_media(media / "sound.mov", {"-f", "lavfi", "-i", "sine=d=2", "-c:a", "aac", "-f", "mov"});
    make_media(media / "one.mp4", {"-f", "lavfi", "-i", "color=c=red:s=64x48", "-frames:v", "1", "-c:v", "libx264",
                                   "-pix_fmt", "yuv420p"});
    // One frame shown turned a quarter: the display matrix is written when
    // the stream is copied.
    make_media(media / "one-turned.mp4",
               {"-i", (media / "one.mp4").string(), "-c", "copy", "-metadata:s:v", "rotate=90"});
    make_media(media / "still.png", {"-f", "lavfi", "-i", "color=c=blue:s=40x30", "-frames:v", "1"});
    make_media(media / "still.gif", {"-f", "lavfi", "-i", "color=c=blue:s=40x30", "-frames:v", "1"});
    make_media(media / "moving.gif", {"-f", "lavfi", "-i", "testsrc=s=40x30:d=1:r=10"});
    if (worker) {
      fs::create_directories(dir / "data/resources/native/bin");
      fs::create_symlink(fs::path(TOVI_BINARY_DIR) / "native/bin/tovi-media-worker",
                         dir / "data/resources/native/bin/tovi-media-worker");
    }
    LibraryService lib(dir / "data");
    const Json ids = lib.result("addPaths", Json::array({Json::array({media.string()}), Json::object()}));
    ASSERT_EQ(ids.size(), 6u);

    std::map<std::string, Json> rows;
    for (auto& row : lib.rows("SELECT id,name,kind,width,height,status,fps,duration,has_audio,tv FROM assets"))
      rows[row["name"].get<std::string>()] = row;

    const Json& sound = rows["sound.mov"];
    EXPECT_EQ(sound["kind"], "audio");
    EXPECT_EQ(sound["status"], 1);
    EXPECT_EQ(sound["has_audio"], 1);
    EXPECT_EQ(sound["width"], 0);
    EXPECT_NEAR(sound["duration"].get<double>(), 2.0, 0.1);
    const auto waveform =
        image_format_from_codec(read_file(thumbnail_path(lib.state, sound["id"].get<int64_t>(), "audio")));
    ASSERT_TRUE(waveform.has_value());
    EXPECT_EQ(waveform->codec_name, "png");
    EXPECT_EQ(waveform->width, 480);
    EXPECT_EQ(waveform->height, 128);

    for (const char* name : {"one.mp4", "one-turned.mp4"}) {
      SCOPED_TRACE(name);
      const Json& one = rows[name];
      EXPECT_EQ(one["kind"], "video");
      EXPECT_EQ(one["status"], 1);
      const bool turned = std::string(name) == "one-turned.mp4";
      EXPECT_EQ(one["width"], turned ? 48 : 64);
      EXPECT_EQ(one["height"], turned ? 64 : 48);
      const auto poster =
          image_format_from_codec(read_file(thumbnail_path(lib.state, one["id"].get<int64_t>(), "video")));
      ASSERT_TRUE(poster.has_value());
      EXPECT_EQ(poster->codec_name, "mjpeg");
      EXPECT_EQ(poster->width, turned ? 360 : 480);  // fitted into 480x480
      EXPECT_EQ(poster->height, turned ? 480 : 360);
      // The poster is the red frame itself.
      const std::string colour =
          lib.rows("SELECT color FROM assets WHERE id=" + std::to_string(one["id"].get<int64_t>()))[0]["color"];
      ASSERT_EQ(colour.size(), 7u);
      EXPECT_GT(std::stoi(colour.substr(1, 2), nullptr, 16), 200) << colour;
      EXPECT_LT(std::stoi(colour.substr(3, 2), nullptr, 16), 40) << colour;
      EXPECT_LT(std::stoi(colour.substr(5, 2), nullptr, 16), 40) << colour;
    }

    for (const char* name : {"still.png", "still.gif"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(rows[name]["status"], 1);
      EXPECT_EQ(rows[name]["fps"], 0);
      EXPECT_EQ(rows[name]["duration"], 0);
    }
    EXPECT_NEAR(rows["moving.gif"]["fps"].get<double>(), 10.0, 0.01);
    EXPECT_NEAR(rows["moving.gif"]["duration"].get<double>(), 1.0, 0.01);

    // Added again, nothing changed: the sound file keeps its kind and is not
    // probed again for the thumbnail its first kind would have had.
    lib.result("addPaths", Json::array({Json::array({media.string()}), Json::object()}));
    const Json again = lib.rows("SELECT kind,tv FROM assets WHERE name='sound.mov'");
    EXPECT_EQ(again[0]["kind"], "audio");
    EXPECT_EQ(again[0]["tv"], sound["tv"]);
  }
}

}  // namespace
}  // namespace tovi::test
