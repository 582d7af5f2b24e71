// Pictures stored turned: a JPEG whose EXIF orientation says "turn 90
// degrees clockwise" and a 640x360 video whose display matrix turns it a
// quarter, added through a real tovi-core with the media worker and with
// ffprobe and ffmpeg alone. Both roads store the size a person sees, list
// them as upright (portrait) pictures and make upright thumbnails.
#include <gtest/gtest.h>

#include <array>

#include "core/library/file_layout.h"
#include "core/media/media_probe.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/core/library/media_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

using Rgb = std::array<int, 3>;

// The thumbnail decoded as rgb24: its size and its pixels.
struct Picture {
  int width = 0;
  int height = 0;
  std::string rgb;

  Rgb at(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
            static_cast<unsigned char>(rgb[i + 2])};
  }
};

Picture decode(const fs::path& jpeg) {
  Picture p;
  const auto header = image_format_from_codec(read_file(jpeg));
  if (!header) return p;
  p.width = header->width;
  p.height = header->height;
  const ProcessResult r = run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", "file:" + jpeg.string(), "-f",
                                       "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  p.rgb = r.out;
  EXPECT_EQ(p.rgb.size(), static_cast<size_t>(p.width) * p.height * 3);
  return p;
}

bool reddish(const Rgb& c) { return c[0] > 180 && c[1] < 90 && c[2] < 90; }
bool bluish(const Rgb& c) { return c[2] > 180 && c[0] < 90 && c[1] < 90; }

// Left half red, right half blue, as stored.
const std::string kHalves = "color=c=red:s=160x90,drawbox=x=80:y=0:w=80:h=90:color=blue:t=fill";

TEST(Upright, TurnedPicturesAreStoredListedAndThumbnailedAsAPersonSeesThem) {
  for (const bool worker : {false, true}) {
    SCOPED_TRACE(worker ? "worker" : "programs");
    TempDir dir;
    const fs::path media = dir / "media";
    fs::create_directories(media);
    make_media(media / "turned.jpg", {"-f", "lavfi", "-i", kHalves, "-frames:v", "1"});
    add_exif_orientation(media / "turned.jpg", 6);
    // The display matrix is written when the stream is copied, not encoded.
    make_media(dir / "coded.mp4", {"-f", "lavfi", "-i",
                                   "color=c=red:s=640x360:r=25,drawbox=x=320:y=0:w=320:h=360:"
                                   "color=blue:t=fill",
                                   "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
    make_media(media / "turned.mp4", {"-i", (dir / "coded.mp4").string(), "-c", "copy", "-metadata:s:v", "rotate=90"});
    make_media(media / "wide.png", {"-f", "lavfi", "-i", kHalves, "-frames:v", "1"});
    if (worker) {
      fs::create_directories(dir / "data/resources/native/bin");
      fs::create_symlink(fs::path(TOVI_BINARY_DIR) / "native/bin/tovi-media-worker",
                         dir / "data/resources/native/bin/tovi-media-worker");
    }
    LibraryService lib(dir / "data");
    const Json ids = lib.result("addPaths", Json::array({Json::array({media.string()}), Json::object()}));
    ASSERT_EQ(ids.size(), 3u);

    std::map<std::string, Json> rows;
    for (auto& row : lib.rows("SELECT id,name,kind,width,height,status,meta FROM assets"))
      rows[row["name"].get<std::string>()] = row;
    // The stored size is the displayed one; the facts keep the coded one.
    EXPECT_EQ(rows["turned.jpg"]["width"], 90);
    EXPECT_EQ(rows["turned.jpg"]["height"], 160);
    EXPECT_EQ(rows["turned.mp4"]["width"], 360);
    EXPECT_EQ(rows["turned.mp4"]["height"], 640);
    EXPECT_EQ(rows["wide.png"]["width"], 160);
    EXPECT_EQ(rows["wide.png"]["height"], 90);
    const Json meta = rows["turned.mp4"]["meta"];
    EXPECT_EQ((meta.is_string() ? Json::parse(meta.get<std::string>()) : meta)["streams"][0]["width"], 640);

    auto names = [&](const char* orient) {
      std::set<std::string> out;
      const Json answer = lib.result("list", Json::array({{{"orient", orient}}}));
      for (const Json& item : answer["items"]) out.insert(item.value("n", std::string()));
      return out;
    };
    EXPECT_EQ(names("v"), (std::set<std::string>{"turned.jpg", "turned.mp4"}));
    EXPECT_EQ(names("h"), (std::set<std::string>{"wide.png"}));

    // The photo turned clockwise: its left (red) half is now on top.
    const Picture photo = decode(thumbnail_path(lib.state, rows["turned.jpg"]["id"].get<int64_t>(), "image"));
    ASSERT_EQ(photo.width, 270);  // fitted into 480x480
    ASSERT_EQ(photo.height, 480);
    EXPECT_TRUE(reddish(photo.at(135, 60)));
    EXPECT_TRUE(bluish(photo.at(135, 420)));
    // The video turned a quarter: its halves lie one above the other.
    const Picture clip = decode(thumbnail_path(lib.state, rows["turned.mp4"]["id"].get<int64_t>(), "video"));
    ASSERT_EQ(clip.width, 270);
    ASSERT_EQ(clip.height, 480);
    const Rgb top = clip.at(135, 60);
    const Rgb bottom = clip.at(135, 420);
    EXPECT_TRUE((reddish(top) && bluish(bottom)) || (bluish(top) && reddish(bottom)));
    EXPECT_TRUE(reddish(clip.at(10, 60)) == reddish(clip.at(260, 60)));
  }
}

TEST(Upright, TheExifOrientationOfAJpegHeader) {
  TempDir dir;
  make_media(dir / "a.jpg", {"-f", "lavfi", "-i", kHalves, "-frames:v", "1"});
  EXPECT_EQ(image_orientation(dir / "a.jpg"), 1);
  for (int value = 1; value <= 8; ++value) {
    fs::copy_file(dir / "a.jpg", dir / "b.jpg", fs::copy_options::overwrite_existing);
    add_exif_orientation(dir / "b.jpg", value);
    EXPECT_EQ(image_orientation(dir / "b.jpg"), value);
  }
  fs::copy_file(dir / "a.jpg", dir / "c.jpg");
  add_exif_orientation(dir / "c.jpg", 9);  // no such orientation
  EXPECT_EQ(image_orientation(dir / "c.jpg"), 1);
  EXPECT_EQ(exif_orientation("not a picture"), 1);
}

}  // namespace
}  // namespace tovi::test
