// Asset classification: version groups, type words, colour words, the
// poster colour sample (real ffmpeg and stand-ins), and the row update
// that respects values set by hand.
#include <gtest/gtest.h>

#include "core/library/classify.h"
#include "core/media/media_probe.h"
#include "core/media/poster_pixels.h"
#include "core/runtime/db.h"
#include "tests/core/library/media_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds the expected group key: folder, kind and stem joined by the byte 0x01, in that order. The
// hard-coded order and separator mean that a change to the key's layout must be made here too, or
// the group checks below fail together.
std::string key(const std::string& folder, const std::string& kind, const std::string& stem) {
  return folder + '\x01' + kind + '\x01' + stem;
}

// The expected stems pin this path: the last extension goes, the name is lowered and split at
// spaces, underscores and hyphens, version tokens are dropped from the end, and what remains is
// joined with underscores. So "shot 01 copy.mp4" loses "copy", then "01", and leaves "shot".
// Dropping stops at the first token that is no version word or number.
TEST(VersionGroup, StemLosesTrailingVersionWordsAndNumbers) {
  struct Case {
    const char* path;
    const char* kind;
    std::optional<std::string> stem;  // the key's last part; none: no group
  };
  // Boundary rows work in pairs: 65535 is dropped as a number while 65536 stays in the stem.
  // "poster__v2" splits into "poster", an empty token and "v2"; only "v2" goes, and joining the
  // other two gives "poster_". The generic-name check applies to what is left: "video_v2_hd"
  // shrinks to "video" and forms no group, whereas "download (2)" keeps its "(2)" and so does form
  // one.
  const Case cases[] = {
      {"/a/Poster_V2.png", "image", "poster"},
      {"/a/poster-final.png", "image", "poster"},
      {"/a/POSTER final copy.png", "image", "poster"},
      {"/a/shot 01 copy.mp4", "video", "shot"},
      {"/a/sketch_V1_final.png", "image", "sketch"},
      {"/a/final.png", "image", "final"},  // the first token is never dropped
      {"/a/V2.png", "image", "v2"},
      {"/a/v2_final.png", "image", "v2"},
      {"/a/image_3.png", "image", std::nullopt},  // generic stems form no group
      {"/a/Untitled-1.png", "image", std::nullopt},
      {"/a/download.mp4", "video", std::nullopt},
      {"/a/video_v2_hd.mp4", "video", std::nullopt},
      {"/a/download (2).png", "image", "download_(2)"},
      {"/a/a_v2.png", "image", std::nullopt},  // one character left
      {"/a/ab_v2.png", "image", "ab"},
      {"/a/poster_V03.png", "image", "poster"},
      {"/a/poster_007.png", "image", "poster"},
      {"/a/poster_+1.png", "image", "poster"},
      {"/a/poster_vv2.png", "image", "poster"},
      {"/a/poster_V2024.png", "image", "poster"},
      {"/a/poster_65535.png", "image", "poster"},
      {"/a/poster_65536.png", "image", "poster_65536"},
      {"/a/poster_99999.png", "image", "poster_99999"},
      {"/a/poster_20240131.png", "image", "poster_20240131"},  // a date is no version
      {"/a/poster_V.png", "image", "poster_v"},
      {"/a/poster_V+.png", "image", "poster_v+"},
      {"/a/poster_v2b.png", "image", "poster_v2b"},
      {"/a/poster__v2.png", "image", "poster_"},  // the empty token stops the dropping
      {"/a/poster_.png", "image", "poster_"},
      {"/a/a__b.png", "image", "a__b"},
      {"/a/海报_定稿.png", "image", "海报"},
      {"/a/海报-副本-高清-最终版.png", "image", "海报"},
      {"/a/图_v1.png", "image", std::nullopt},  // one character
      {"/a/Ärger_v1.png", "image", "ärger"},
      {"/a/ΣΟΦΟΣ_v1.png", "image", "σοφος"},         // a final sigma lowers to ς
      {"/a/scene.tar_v2.gz", "image", "scene.tar"},  // only the last extension goes
      {"/a/.hidden_v2", "image", ".hidden"},
      {"/a/x", "image", std::nullopt},
      {"/a/mix HD.wav", "audio", "mix"},
      {"/a/mix.HD.wav", "audio", "mix.hd"},  // dots do not split
  };
  for (const auto& c : cases) {
    const auto got = version_group_key(c.path, c.kind);
    // A row without a stem expects no key at all, not a key with an empty last part. The early
    // continue also keeps the comparison below from dereferencing an empty stem.
    if (!c.stem) {
      EXPECT_FALSE(got.has_value()) << c.path << " gave " << got.value_or("");
      continue;
    }
    // Compares an optional with a plain string, so a missing key counts as a mismatch and fails
    // with the path, without being dereferenced.
    EXPECT_EQ(got, key("/a", c.kind, *c.stem)) << c.path;
  }
}

TEST(VersionGroup, KeyHoldsFolderAndKind) {
  // Only the stem is lowered and trimmed. The folder goes into the key whole, so files with equal
  // stems in different folders, or of different kinds, stay in separate groups.
  EXPECT_EQ(version_group_key("/lib/shots/Poster_V2.png", "image"), key("/lib/shots", "image", "poster"));
  EXPECT_NE(version_group_key("/lib/a/poster.png", "image"), version_group_key("/lib/b/poster.png", "image"));
  EXPECT_NE(version_group_key("/lib/a/poster.png", "image"), version_group_key("/lib/a/poster.mp4", "video"));
  // A bare file name still gives a key; its folder part is empty and the key begins with the
  // separator.
  EXPECT_EQ(version_group_key("poster_v1.png", "image"), key("", "image", "poster"));
  // A folder name that is not valid UTF-8 is shown with U+FFFD.
  EXPECT_EQ(version_group_key("/x\xff/poster.png", "image"), key("/x\xef\xbf\xbd", "image", "poster"));
  // The root path has no file name, so there is no stem to group by.
  EXPECT_FALSE(version_group_key("/", "image").has_value());
}

// A word counts anywhere in the path, in a folder or in the file name, and also inside a longer
// word: "finalize.png" gives 成片. It must stand unbroken, so "fina/l.png" gives the empty type.
// With several words present, as in "/work/reference/final/music.mp3", a single type results, here
// 参考; reordering the rows of the classifier can therefore change results.
TEST(AssetType, FirstRowWithAWordInTheLowerCasedPathWins) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"/work/参考/a.png", "参考"},
      {"/work/MoodBoard/a.png", "参考"},
      {"/work/references/a.png", "参考"},
      {"/work/角色/voice/a.wav", "人物"},  // an earlier row beats 配音
      {"/work/Characters/hero.png", "人物"},
      {"/work/人物/a.png", "人物"},
      {"/work/背景/a.png", "场景"},
      {"/work/a/SCENE_01.png", "场景"},
      {"/work/道具/cup.png", "道具"},
      {"/work/Props/cup.png", "道具"},
      {"/work/分镜/01.png", "分镜"},
      {"/work/a/storyboard.png", "分镜"},
      {"/work/a/finalize.png", "成片"},
      {"/work/Final Cut/a.png", "成片"},
      {"/work/成片/a.mp4", "成片"},
      {"/work/音乐/a.mp3", "音乐"},
      {"/work/MUSIC/a.mp3", "音乐"},
      {"/work/音效/a.wav", "音效"},
      {"/work/sfx/a.wav", "音效"},
      {"/work/配音/a.wav", "配音"},
      {"/work/VoiceOver/a.wav", "配音"},
      {"/work/reference/final/music.mp3", "参考"},
      {"/work/a/b.png", ""},
      {"/work/fina/l.png", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_type_for_path(c.path), c.type) << c.path;
}

TEST(ColourWord, PixelsGiveTheirWords) {
  struct Case {
    int r, g, b;
    const char* word;
  };
  // The edge rows come mostly in pairs one step apart, so that moving a threshold by one breaks a
  // row. A largest channel of 39 is 黑 and 40 is 红; a spread of 24 between channels is 灰 and 25
  // already has a colour; with red 200 and green 50, blue 124 is 红 and 125 is 粉. White needs more
  // than brightness: 221,221,221 is 白 but 220,255,255 is 青.
  const Case cases[] = {
      {10, 20, 30, "黑"},
      {230, 240, 250, "白"},
      {100, 110, 120, "灰"},
      {200, 150, 40, "黄"},
      {200, 100, 40, "橙"},
      {200, 40, 60, "红"},
      {200, 40, 150, "粉"},
      {40, 200, 100, "绿"},
      {40, 200, 180, "青"},
      {40, 60, 200, "蓝"},
      {150, 60, 200, "紫"},
      // Edges of the rules.
      {39, 0, 0, "黑"},
      {40, 0, 0, "红"},
      {221, 221, 221, "白"},
      {220, 255, 255, "青"},
      {124, 100, 100, "灰"},
      {125, 100, 100, "粉"},
      {200, 200, 40, "黄"},
      {200, 200, 200, "灰"},
      {200, 76, 0, "红"},
      {200, 77, 0, "橙"},
      {200, 50, 124, "红"},
      {200, 50, 125, "粉"},
      {0, 200, 140, "绿"},
      {0, 200, 141, "青"},
      {110, 0, 200, "蓝"},
      {111, 0, 200, "紫"},
      {0, 0, 255, "蓝"},
      {255, 0, 0, "红"},
      {0, 255, 0, "绿"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hue_word(c.r, c.g, c.b), c.word) << c.r << "," << c.g << "," << c.b;
  }
  // Each channel becomes two lower-case hex digits: 26, 43, 60 give 1a, 2b, 3c. The 7 in the next
  // check must be padded to "07", or the text would be a digit short.
  EXPECT_EQ(colour_text({26, 43, 60}), "#1a2b3c");
  EXPECT_EQ(colour_text({255, 0, 7}), "#ff0007");
}

// ---------------------------------------------------------------------------
// The poster colour sample

TEST(PosterColour, RealPostersGiveTheirAverageColour) {
  TempDir dir;
  // No fake tool is installed under this folder, unlike in the transaction test further down.
  const fs::path resources = dir / "resources";
  struct Case {
    const char* colour;
    int r, g, b;
    const char* word;
  };
  const Case cases[] = {
      {"0x3366cc", 0x33, 0x66, 0xcc, "蓝"},
      {"0xd03020", 0xd0, 0x30, 0x20, "红"},
      {"0x101010", 0x10, 0x10, 0x10, "黑"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.colour);
    const fs::path file = make_image(dir / (std::string(c.colour) + ".png"), 64, 48, c.colour);
    // The colour is sampled from the poster that the probe yields, not from the image file, so
    // this covers both steps together.
    const ProbeResult probe = probe_media(resources, file, "image", std::nullopt);
    ASSERT_TRUE(probe.poster.has_value());
    auto colour = poster_colour(resources, *probe.poster);
    ASSERT_TRUE(colour.ok()) << colour.error().joined();
    // The result has two layers: the outer one tells whether sampling failed, the inner one
    // whether a colour was found. Both must be checked before the double dereference below.
    ASSERT_TRUE(colour->has_value());
    const Rgb rgb = **colour;
    // Each channel may be off by up to 6, so 0x33, which is 51, accepts 45 to 57.
    EXPECT_NEAR(rgb.red, c.r, 6);
    EXPECT_NEAR(rgb.green, c.g, 6);
    EXPECT_NEAR(rgb.blue, c.b, 6);
    // The word is taken from the measured colour, so the sample colours must lie further than the
    // tolerance from any word boundary. The darkest one, 16 per channel, can reach 22 and is still
    // well under the 40 where black ends.
    EXPECT_EQ(hue_word(rgb.red, rgb.green, rgb.blue), c.word);
  }
}

// ---------------------------------------------------------------------------
// The row update

struct AssetRow {
  // An empty optional stands for SQL NULL, which the tests tell apart from empty text. The type
  // has no such state here: no type is the empty string.
  std::optional<std::string> grp;
  std::string atype;
  std::optional<std::string> color;
  std::optional<std::string> hue;
};

// Adds a row with only path and kind; the other columns take their schema defaults. No file is
// created at the path, so the classification tests work from the path text alone.
int64_t insert_asset(AppState& state, const std::string& path, const std::string& kind) {
  auto stmt = prepare(state.db, "INSERT INTO assets(path,kind) VALUES(?,?)");
  EXPECT_TRUE(stmt.ok());
  stmt->bind(1, path).bind(2, kind);
  EXPECT_TRUE(stmt->run().ok());
  // The row id belongs to this connection's latest insert, so it has to be read before anything
  // else is inserted on it.
  return sqlite3_last_insert_rowid(state.db.get());
}

// Reads back the four columns that classification writes. The checks are EXPECT because ASSERT
// cannot be used in a function that returns a value; a missing row is therefore reported, but the
// function carries on.
AssetRow read_asset(AppState& state, int64_t id) {
  auto stmt = prepare(state.db, "SELECT grp,atype,color,hue FROM assets WHERE id=?");
  EXPECT_TRUE(stmt.ok());
  stmt->bind(1, id);
  auto row = stmt->step();
  EXPECT_TRUE(row.ok() && *row);
  AssetRow out;
  if (!stmt->is_null(0)) out.grp = stmt->text(0);
  out.atype = stmt->text(1);
  if (!stmt->is_null(2)) out.color = stmt->text(2);
  if (!stmt->is_null(3)) out.hue = stmt->text(3);
  return out;
}

// A failed ASSERT here returns from this helper only; the calling test is marked failed but keeps
// running.
void exec(AppState& state, const std::string& sql) { ASSERT_TRUE(exec_batch(state.db, sql.c_str()).ok()) << sql; }

TEST(ClassifyAsset, WritesGroupTypeAndColour) {
  TempDir dir;
  AppState state = open_test_library(dir / "lib");
  const int64_t id = insert_asset(state, "/work/分镜/Shot_V2.png", "image");
  // Every written column has its own source: the stem "Shot_V2" gives the group, the folder 分镜 the
  // type, and the passed colour both the text (40, 60, 200 is 28, 3c, c8) and the word.
  ASSERT_TRUE(classify_asset(state, id, "/work/分镜/Shot_V2.png", "image", Rgb{40, 60, 200}).ok());
  const AssetRow row = read_asset(state, id);
  EXPECT_EQ(row.grp, key("/work/分镜", "image", "shot"));
  EXPECT_EQ(row.atype, "分镜");
  EXPECT_EQ(row.color, "#283cc8");
  EXPECT_EQ(row.hue, "蓝");
}

TEST(ClassifyAsset, KeepsManualValuesAndOldColourWithoutANewOne) {
  TempDir dir;
  AppState state = open_test_library(dir / "lib");
  const int64_t id = insert_asset(state, "/work/参考/poster_v1.png", "image");
  // Only the type is flagged as manual. The group also gets a foreign value but no flag, so the
  // same call must keep one and replace the other.
  exec(state, "UPDATE assets SET atype='人物',atype_manual=1,grp='mine',color='#000000',hue='黑' WHERE id=" +
                  std::to_string(id));
  ASSERT_TRUE(classify_asset(state, id, "/work/参考/poster_v1.png", "image", std::nullopt).ok());
  AssetRow row = read_asset(state, id);
  EXPECT_EQ(row.atype, "人物");                              // set by hand
  EXPECT_EQ(row.grp, key("/work/参考", "image", "poster"));  // still recomputed
  EXPECT_EQ(row.color, "#000000");                           // no colour given: kept
  EXPECT_EQ(row.hue, "黑");

  // Swaps the flags to test the opposite case. The group has to be set to 'mine' again because the
  // first call overwrote it, and the type still holds 人物, which may now be replaced.
  exec(state, "UPDATE assets SET grp='mine',grp_manual=1,atype_manual=0 WHERE id=" + std::to_string(id));
  ASSERT_TRUE(classify_asset(state, id, "/work/参考/poster_v1.png", "image", Rgb{230, 240, 250}).ok());
  row = read_asset(state, id);
  EXPECT_EQ(row.grp, "mine");
  EXPECT_EQ(row.atype, "参考");
  EXPECT_EQ(row.color, "#e6f0fa");
  EXPECT_EQ(row.hue, "白");
}

TEST(ClassifyAsset, GenericNameClearsGroupAndAudioGetsNoColour) {
  TempDir dir;
  AppState state = open_test_library(dir / "lib");
  const int64_t image = insert_asset(state, "/work/image.png", "image");
  exec(state, "UPDATE assets SET grp='old' WHERE id=" + std::to_string(image));
  ASSERT_TRUE(classify_asset(state, image, "/work/image.png", "image", std::nullopt).ok());
  // The old group is cleared to NULL, not left in place, since "image" is a generic stem.
  EXPECT_EQ(read_asset(state, image).grp, std::nullopt);
  EXPECT_EQ(read_asset(state, image).atype, "");

  const int64_t audio = insert_asset(state, "/work/配音/line_v2.wav", "audio");
  // A colour is passed on purpose: for audio it must be ignored, leaving both colour columns NULL,
  // while group and type are still written.
  ASSERT_TRUE(classify_asset(state, audio, "/work/配音/line_v2.wav", "audio", Rgb{200, 40, 60}).ok());
  const AssetRow row = read_asset(state, audio);
  EXPECT_EQ(row.grp, key("/work/配音", "audio", "line"));
  EXPECT_EQ(row.atype, "配音");
  EXPECT_EQ(row.color, std::nullopt);
  EXPECT_EQ(row.hue, std::nullopt);
}

TEST(ClassifyAsset, StartsNoProgramInsideATransaction) {
  TempDir dir;
  AppState state = open_test_library(dir / "lib");
  // The fake ffmpeg leaves a marker file beside itself when it runs, then prints three bytes. The
  // marker is what proves a run, whatever becomes of the output.
  install_fake_tool(state.resources_dir, "ffmpeg", "touch \"$(dirname \"$0\")/ffmpeg.ran\"; printf 'abc'");
  const int64_t id = insert_asset(state, "/work/a/shot.png", "image");
  // The transaction must be open before the call and stay open through it, as that is the
  // condition under test.
  auto tx = begin_immediate(state.db);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(classify_asset(state, id, "/work/a/shot.png", "image", std::nullopt).ok());
  ASSERT_TRUE(tx->commit().ok());
  // This looks for the marker in native/bin under the resources folder. It must match the place
  // where the fake tool is installed; otherwise the check would pass even if the tool had run.
  EXPECT_FALSE(fs::exists(state.resources_dir / "native" / "bin" / "ffmpeg.ran"));
  EXPECT_EQ(read_asset(state, id).color, std::nullopt);
}

TEST(ClassifyAsset, DatabaseErrorIsReturned) {
  TempDir dir;
  AppState state = open_test_library(dir / "lib");
  // The missing table is what causes the error. An id without a row would not do, because an SQL
  // update that matches no row still succeeds.
  exec(state, "DROP TABLE assets");
  EXPECT_FALSE(classify_asset(state, 1, "/work/a/shot.png", "image", Rgb{1, 2, 3}).ok());
}

}  // namespace
}  // namespace tovi::test
