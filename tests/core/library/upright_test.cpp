// Pictures stored turned: a JPEG whose EXIF orientation says "turn 90
// degrees clockwise" and a 640x360 video whose display matrix turns it a
// quarter, added through a real tovi-core with the media worker and with
// ffprobe and ffmpeg alone. Both roads store the size a person sees, list
// them as upright (portrait) pictures and make upright thumbnails.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>

#include "core/library/file_layout.h"
#include "core/media/image_orientation.h"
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

// Four corners of four colours, as stored: red top left, green top right,
// blue bottom left, white bottom right.
const std::string kCorners =
    "color=c=red:s=160x90,drawbox=x=80:y=0:w=80:h=45:color=lime:t=fill,"
    "drawbox=x=0:y=45:w=80:h=45:color=blue:t=fill,drawbox=x=80:y=45:w=80:h=45:color=white:t=fill";

char colour_name(const Rgb& c) {
  const auto high = [](int v) { return v > 180; };
  const auto low = [](int v) { return v < 90; };
  if (high(c[0]) && high(c[1]) && high(c[2])) return 'W';
  if (high(c[0]) && low(c[1]) && low(c[2])) return 'R';
  if (low(c[0]) && high(c[1]) && low(c[2])) return 'G';
  if (low(c[0]) && low(c[1]) && high(c[2])) return 'B';
  return '?';
}

// The corners of a picture, top left, top right, bottom left, bottom right.
std::string corners(const Picture& p) {
  const int inset = 12;
  return {colour_name(p.at(inset, inset)), colour_name(p.at(p.width - 1 - inset, inset)),
          colour_name(p.at(inset, p.height - 1 - inset)), colour_name(p.at(p.width - 1 - inset, p.height - 1 - inset))};
}

// The corners each orientation shows of kCorners, worked out by hand.
const std::map<int, std::string> kShownCorners = {
    {1, "RGBW"}, {2, "GRWB"}, {3, "WBGR"}, {4, "BWRG"}, {5, "RBGW"}, {6, "BRWG"}, {7, "WGBR"}, {8, "GWRB"},
};

void exiftool_orientation(const fs::path& file, int orientation) {
  const ProcessResult r = run_process(
      {"exiftool", "-q", "-overwrite_original", "-n", "-Orientation=" + std::to_string(orientation), file.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A HEIF or AVIF picture of kCorners made by heif-enc, with `properties`
// added to its primary image.
void make_heif(const fs::path& dir, const fs::path& out, const std::vector<std::string>& properties) {
  const fs::path png = dir / (out.filename().string() + ".png");
  make_media(png, {"-f", "lavfi", "-i", kCorners, "-frames:v", "1"});
  const ProcessResult r = run_process({"heif-enc", "-q", "90", png.string(), "-o", out.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  add_heif_properties(out, properties);
}

// A picture in every format that says how it is turned, added through a
// real tovi-core on both roads: the stored size is the one a person sees,
// the facts keep the coded one, the list's orientation filter and the
// thumbnail's corners follow the file's own orientation.
TEST(Upright, EveryFormatsOrientationIsStoredListedAndThumbnailed) {
  struct Case {
    const char* name;
    int orientation;  // what the file says, as EXIF numbers it
  };
  const Case cases[] = {
      {"turned.jpg", 7},    {"turned.webp", 3}, {"turned.png", 8},
      {"turned.tiff", 5},   {"turned.avif", 6},  // irot 3: three quarter turns anticlockwise
      {"mirrored.avif", 7},                      // irot 1, then imir about the vertical axis
      {"turned.heic", 8},                        // irot 1, through the HEIF helper's upright preview
      {"plain.png", 1},
  };
  for (const bool worker : {false, true}) {
    SCOPED_TRACE(worker ? "worker" : "programs");
    TempDir dir;
    const fs::path media = dir / "media";
    fs::create_directories(media);
    const std::vector<std::string> still{"-f", "lavfi", "-i", kCorners, "-frames:v", "1"};
    make_media(media / "turned.jpg", still);
    add_exif_orientation(media / "turned.jpg", 7);
    make_media(media / "turned.webp", still);
    exiftool_orientation(media / "turned.webp", 3);
    make_media(media / "turned.png", still);
    exiftool_orientation(media / "turned.png", 8);
    make_media(media / "turned.tiff", still);
    exiftool_orientation(media / "turned.tiff", 5);
    make_media(media / "plain.png", still);
    make_heif(dir.path(), media / "turned.avif", {heif_irot(3)});
    make_heif(dir.path(), media / "mirrored.avif", {heif_irot(1), heif_imir(0)});
    make_heif(dir.path(), media / "turned.heic", {heif_irot(1)});
    for (const Case& c : cases) EXPECT_EQ(image_orientation(media / c.name), c.orientation) << c.name;

    const fs::path bin = dir / "data/resources/native/bin";
    fs::create_directories(bin);
    fs::create_symlink(fs::path(TOVI_BINARY_DIR) / "native/bin/tovi-heif", bin / "tovi-heif");
    if (worker)
      fs::create_symlink(fs::path(TOVI_BINARY_DIR) / "native/bin/tovi-media-worker", bin / "tovi-media-worker");
    LibraryService lib(dir / "data");
    const Json ids = lib.result("addPaths", Json::array({Json::array({media.string()}), Json::object()}));
    ASSERT_EQ(ids.size(), std::size(cases));

    std::map<std::string, Json> rows;
    for (auto& row : lib.rows("SELECT id,name,width,height,status,fps,duration,meta FROM assets"))
      rows[row["name"].get<std::string>()] = row;
    std::set<std::string> tall;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Json& row = rows[c.name];
      ASSERT_EQ(row["status"], 1);
      const bool sideways = c.orientation >= 5;
      if (sideways) tall.insert(c.name);
      EXPECT_EQ(row["width"], sideways ? 90 : 160);
      EXPECT_EQ(row["height"], sideways ? 160 : 90);
      // A still has no frame rate and no duration.
      EXPECT_EQ(row["fps"], 0);
      EXPECT_EQ(row["duration"], 0);
      const Json meta = row["meta"].is_string() ? Json::parse(row["meta"].get<std::string>()) : row["meta"];
      EXPECT_EQ(meta["streams"][0]["width"], 160);
      EXPECT_EQ(meta["streams"][0]["height"], 90);
      const Picture thumb = decode(thumbnail_path(lib.state, row["id"].get<int64_t>(), "image"));
      EXPECT_EQ(thumb.width, sideways ? 270 : 480);
      EXPECT_EQ(thumb.height, sideways ? 480 : 270);
      if (thumb.width > 0) {
        EXPECT_EQ(corners(thumb), kShownCorners.at(c.orientation));
      }
    }
    std::set<std::string> listed;
    const Json answer = lib.result("list", Json::array({{{"orient", "v"}}}));
    for (const Json& item : answer["items"]) listed.insert(item.value("n", std::string()));
    EXPECT_EQ(listed, tall) << answer.dump().substr(0, 2000);
  }
}

// Every cut of a file that says how it is turned reads as some orientation
// (1 once the value itself is cut off), never past what was read.
TEST(Upright, CutFilesReadAsAnOrientationOrNone) {
  TempDir dir;
  const std::vector<std::string> still{"-f", "lavfi", "-i", kCorners, "-frames:v", "1"};
  make_media(dir / "a.webp", still);
  exiftool_orientation(dir / "a.webp", 3);
  make_media(dir / "a.png", still);
  exiftool_orientation(dir / "a.png", 8);
  make_media(dir / "a.tiff", still);
  exiftool_orientation(dir / "a.tiff", 5);
  make_heif(dir.path(), dir / "a.avif", {heif_irot(1), heif_imir(0)});
  for (const auto& [name, orientation] :
       std::map<std::string, int>{{"a.webp", 3}, {"a.png", 8}, {"a.tiff", 5}, {"a.avif", 7}}) {
    SCOPED_TRACE(name);
    const std::string whole = read_file(dir / name);
    EXPECT_EQ(image_orientation(dir / name), orientation);
    std::set<int> seen;
    for (size_t length = 0; length < whole.size(); length += 1 + length / 64) {
      write_file(dir / "cut", whole.substr(0, length));
      const int got = image_orientation(dir / "cut");
      EXPECT_TRUE(got == 1 || got == orientation) << length << ": " << got;
      seen.insert(got);
    }
    EXPECT_TRUE(seen.contains(1));
  }
}

TEST(Upright, TurnsAndMirrorsComposeAsTheirOrientation) {
  struct Case {
    std::vector<std::string> steps;  // "t" a quarter turn anticlockwise, "h"/"v" a mirror
    int orientation;
  };
  const Case cases[] = {
      {{}, 1},         {{"t"}, 8},           {{"t", "t"}, 3},           {{"t", "t", "t"}, 6},
      {{"h"}, 2},      {{"v"}, 4},           {{"t", "h"}, 7},           {{"t", "v"}, 5},
      {{"h", "v"}, 3}, {{"t", "t", "h"}, 4}, {{"t", "t", "t", "h"}, 5}, {{"t", "t", "t", "t"}, 1},
  };
  for (const Case& c : cases) {
    int o = 1;
    for (const auto& step : c.steps)
      o = step == "t" ? turn_orientation(o, 1) : mirror_orientation(o, step == "h" ? 0 : 1);
    EXPECT_EQ(o, c.orientation) << testing::PrintToString(c.steps);
  }
  EXPECT_EQ(turn_orientation(1, 3), 6);
  EXPECT_EQ(exif_block_orientation(std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0", 22)), 6);
  EXPECT_EQ(exif_block_orientation("II*"), 1);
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
