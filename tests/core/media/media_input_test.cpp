// The input arguments of every ffmpeg and ffprobe run: file URLs, the
// literal reading of names that look like numbered image sequences, and
// files with such names probed by the real programs and added to a library
// through a real tovi-core.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/library/file_layout.h"
#include "core/media/media_input.h"
#include "core/media/media_probe.h"
#include "core/media/poster_pixels.h"
#include "shared/media_demuxers.h"
#include "tests/core/library/media_fixtures.h"
#include "tests/support/library_service.h"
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

TEST(MediaInput, OnlyNumberedImageNamesReadLiterally) {
  struct Case {
    const char* path;
    bool literal;  // "-f image2 -pattern_type none" before the input
  };
  const Case cases[] = {
      {"/m/img%03d.png", true}, {"/m/%d.PNG", true},    {"/m/shots%d/a.jpg", true},  // the whole path counts
      {"/m/t%d.tga", true},     {"/m/x%5d.webp", true}, {"/m/e%d.exr", true},
      {"/m/a%%%d.tiff", true},  // a percent sign, then the pattern
      {"/m/a%*.png", true},     // globs of the reader's own syntax
      {"/m/a*.png", true},      // and the characters that make it outbid the content readers
      {"/m/a{b}.jpg", true},    {"/m/a?.bmp", true},    {"/m/a*.mp4", false},
      {"/m/img001.png", false}, {"/m/50%.png", false},  // no pattern: the content decides the reader
      {"/m/a%%d.png", false},                           // "%%" is a percent sign, "d" a letter
      {"/m/a%d_%d.png", false},                         // two patterns are none
      {"/m/k%d.gif", false},                            // GIF, AVIF, PSD and HEIC are read by content
      {"/m/k%d.avif", false},   {"/m/k%d.psd", false},  {"/m/k%d.heic", false},
      {"/m/v%d.mp4", false},    {"/m/a%d.wav", false},  {"/m/x%d", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> expected{"-protocol_whitelist", "file", "-format_whitelist", kLocalMediaDemuxers};
    if (c.literal) expected.insert(expected.end(), {"-f", "image2", "-pattern_type", "none"});
    expected.insert(expected.end(), {"-i", std::string("file:") + c.path});
    EXPECT_EQ(media_input_args(c.path), expected);
  }
  // A pattern that only a name longer than ffmpeg's name buffer reaches is none.
  const std::string deep = "/" + std::string(1100, 'a') + "/img%03d.png";
  EXPECT_EQ(media_input_args(deep).size(), 6u);
}

// ---------------------------------------------------------------------------
// Real files whose names ffmpeg would read as image sequences

struct Still {
  const char* name;
  const char* colour;  // lavfi colour
  int width, height;
  int r, g, b;
};

// Each file is told apart from its would-be neighbour by size and colour.
const Still kStills[] = {
    {"img%03d.png", "red", 64, 48, 255, 0, 0},      {"img001.png", "blue", 32, 32, 0, 0, 255},
    {"%d.png", "green", 48, 64, 0, 128, 0},         {"1.png", "yellow", 80, 40, 255, 255, 0},
    {"shot%d.jpg", "white", 40, 24, 255, 255, 255}, {"shot1.jpg", "black", 24, 40, 0, 0, 0},
};

void make_stills(const fs::path& folder) {
  fs::create_directories(folder);
  for (const auto& s : kStills) {
    // "-update 1" keeps ffmpeg from reading the output name as a pattern too.
    make_media(folder / s.name,
               {"-f", "lavfi", "-i",
                std::string("color=c=") + s.colour + ":s=" + std::to_string(s.width) + "x" + std::to_string(s.height),
                "-frames:v", "1", "-update", "1"});
  }
}

void expect_colour(const fs::path& resources, std::string_view poster, const Still& s) {
  auto colour = poster_colour(resources, poster);
  ASSERT_TRUE(colour.ok());
  ASSERT_TRUE(colour->has_value());
  EXPECT_NEAR((*colour)->red, s.r, 12);
  EXPECT_NEAR((*colour)->green, s.g, 12);
  EXPECT_NEAR((*colour)->blue, s.b, 12);
}

TEST(MediaInput, ProbeReadsEachNumberedNameAsItsOwnFile) {
  TempDir dir;
  const fs::path resources = dir / "resources";  // no bundled programs: PATH
  make_stills(dir / "media");
  // A video and a sound with such names still go to their own readers.
  make_media(dir / "media" / "clip%d.mp4", {"-f", "lavfi", "-i", "testsrc=s=64x48:d=1:r=10", "-pix_fmt", "yuv420p"});
  make_media(dir / "media" / "tone%d.wav", {"-f", "lavfi", "-i", "sine=d=0.5"});

  for (const auto& s : kStills) {
    SCOPED_TRACE(s.name);
    const ProbeResult r = probe_media(resources, dir / "media" / s.name, "image", std::nullopt);
    ASSERT_TRUE(r.facts.is_object());
    EXPECT_EQ(r.facts["streams"][0]["width"], s.width);
    EXPECT_EQ(r.facts["streams"][0]["height"], s.height);
    ASSERT_TRUE(r.poster.has_value());
    expect_colour(resources, *r.poster, s);
  }
  const ProbeResult video = probe_media(resources, dir / "media" / "clip%d.mp4", "video", std::nullopt);
  EXPECT_EQ(video.facts["streams"][0]["codec_type"], "video");
  EXPECT_EQ(video.facts["streams"][0]["width"], 64);
  EXPECT_TRUE(video.poster.has_value());
  const ProbeResult audio = probe_media(resources, dir / "media" / "tone%d.wav", "audio", std::nullopt);
  EXPECT_EQ(audio.facts["streams"][0]["codec_type"], "audio");
  EXPECT_TRUE(audio.poster.has_value());
}

TEST(MediaInput, IngestGivesEachNumberedNameItsOwnSizeColourAndThumbnail) {
  TempDir dir;
  make_stills(dir / "media");
  LibraryService lib(dir / "data");
  const Json ids = lib.result("addPaths", Json::array({Json::array({(dir / "media").string()}), Json::object()}));
  ASSERT_EQ(ids.size(), std::size(kStills));

  std::map<std::string, Json> rows;
  for (auto& row : lib.rows("SELECT id,name,width,height,status,color FROM assets"))
    rows[row["name"].get<std::string>()] = row;
  std::set<std::string> thumbnails;
  for (const auto& s : kStills) {
    SCOPED_TRACE(s.name);
    const Json& row = rows[s.name];
    EXPECT_EQ(row["status"], 1);
    EXPECT_EQ(row["width"], s.width);
    EXPECT_EQ(row["height"], s.height);
    const fs::path thumb = thumbnail_path(lib.state, row["id"].get<int64_t>(), "image");
    const std::string bytes = read_file(thumb);
    const auto header = image_format_from_codec(bytes);
    ASSERT_TRUE(header.has_value());
    // Fitted into 480x480 with the file's own shape.
    EXPECT_EQ(header->width * s.height, header->height * s.width);
    expect_colour(dir / "resources", bytes, s);
    auto stored = poster_colour(dir / "resources", bytes);
    ASSERT_TRUE(stored.ok() && stored->has_value());
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", (*stored)->red, (*stored)->green, (*stored)->blue);
    EXPECT_EQ(row["color"], text);
    thumbnails.insert(bytes);
  }
  EXPECT_EQ(thumbnails.size(), std::size(kStills));
}

// ---------------------------------------------------------------------------
// Files whose bytes name other files

// HLS playlists named as a picture and as a video, one naming a video
// elsewhere by its absolute name and one by "../", beside that video.
struct NamingFiles {
  fs::path other;
  std::vector<std::pair<std::string, std::string>> files;  // name, kind
};

NamingFiles make_naming_files(const fs::path& dir) {
  NamingFiles out;
  out.other = dir / "elsewhere" / "other.ts";
  fs::create_directories(out.other.parent_path());
  fs::create_directories(dir / "media");
  make_media(out.other,
             {"-f", "lavfi", "-i", "color=c=red:s=320x240:r=25", "-t", "3", "-c:v", "mpeg2video", "-f", "mpegts"});
  auto playlist = [](const std::string& segment) {
    return "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3,\n" + segment + "\n#EXT-X-ENDLIST\n";
  };
  write_file(dir / "media" / "absolute.png", playlist(out.other.string()));
  write_file(dir / "media" / "absolute.mp4", playlist(out.other.string()));
  write_file(dir / "media" / "relative.mp4", playlist("../elsewhere/other.ts"));
  out.files = {{"absolute.png", "image"}, {"absolute.mp4", "video"}, {"relative.mp4", "video"}};
  return out;
}

TEST(MediaInput, TheProgramsReadNothingThatAPlaylistNames) {
  TempDir dir;
  const NamingFiles naming = make_naming_files(dir.path());
  const fs::path resources = dir / "resources";
  for (const auto& [name, kind] : naming.files) {
    SCOPED_TRACE(name);
    const ProbeResult r = probe_media(resources, dir / "media" / name, kind, std::nullopt);
    EXPECT_TRUE(r.facts.is_null()) << r.facts.dump();
    EXPECT_FALSE(r.poster.has_value());
  }
  // The video they name is read as itself.
  const ProbeResult own = probe_media(resources, naming.other, "video", std::nullopt);
  EXPECT_EQ(own.facts["streams"][0]["width"], 320);
  EXPECT_TRUE(own.poster.has_value());
}

// Added through a real tovi-core, with the media worker and without it:
// each playlist is an asset without size, facts or picture.
TEST(MediaInput, APlaylistAddedOnEitherRoadShowsNothingOfTheFileItNames) {
  for (const bool worker : {false, true}) {
    SCOPED_TRACE(worker ? "worker" : "programs");
    TempDir dir;
    const NamingFiles naming = make_naming_files(dir.path());
    if (worker) {
      fs::create_directories(dir / "data/resources/native/bin");
      fs::create_symlink(fs::path(TOVI_BINARY_DIR) / "native/bin/tovi-media-worker",
                         dir / "data/resources/native/bin/tovi-media-worker");
    }
    LibraryService lib(dir / "data");
    const Json ids = lib.result("addPaths", Json::array({Json::array({(dir / "media").string()}), Json::object()}));
    ASSERT_EQ(ids.size(), naming.files.size());
    for (auto& row : lib.rows("SELECT id,name,kind,width,height,duration,status,meta FROM assets")) {
      SCOPED_TRACE(row["name"].get<std::string>());
      EXPECT_EQ(row["width"], 0);
      EXPECT_EQ(row["height"], 0);
      EXPECT_EQ(row["duration"], 0.0);
      EXPECT_EQ(row["status"], 2);
      EXPECT_EQ(row["meta"], "null");
      EXPECT_FALSE(fs::exists(thumbnail_path(lib.state, row["id"].get<int64_t>(), row["kind"].get<std::string>())));
    }
  }
}

}  // namespace
}  // namespace tovi::test
