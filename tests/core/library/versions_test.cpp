// The primary version of an asset on a real library: the choice that keeps
// the media kind, and the facts it adds to the asset detail.
#include "core/library/versions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

#include "tests/core/runtime/file_index_fixtures.h"

namespace tovi {
namespace {

using test::IndexedLibrary;
using test::int_of;
using test::rows_of;

// Non-fatal: a failed status is reported with its error text and the test runs on, so later checks
// may fail as a consequence.
void ok(const Status& st) { EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().joined()); }

std::string text_of(IndexedLibrary& t, const std::string& sql) {
  auto rows = rows_of(t.state.db, sql);
  return rows.empty() ? "<none>" : rows[0];
}

// The refusals run first on one shared asset, so each must leave it untouched for the next; the
// accepted version comes last.
TEST(VersionsTest, SetPrimaryVersionKeepsTheMediaKind) {
  IndexedLibrary t;
  const int64_t video = t.add_asset(t.file(t.out / "clip.mp4"), "video");
  const int64_t other = t.add_asset(t.file(t.out / "other.mp4"), "video");
  const int64_t png = t.add_version(video, 1, t.file(t.out / "frame.png"));
  const int64_t txt = t.add_version(video, 2, t.file(t.out / "notes.txt"));
  // Accepted below although the asset itself is an .mp4: the kind has to match, not the extension
  // or its letter case.
  const int64_t mov = t.add_version(video, 3, t.file(t.out / "cut.MOV"));
  // Also a video, so only its belonging to another asset can get it refused.
  const int64_t foreign = t.add_version(other, 1, t.file(t.out / "other-cut.mp4"));
  // A known starting value lets the checks tell an untouched tv from one that grew.
  ok(exec_batch(t.state.db, ("UPDATE assets SET tv=5 WHERE id=" + std::to_string(video)).c_str()));

  struct Case {
    int64_t version;
    const char* error;
  } failures[] = {
      {png, "跨媒体类型的产物保留为独立素材，不能设为此素材的主版本"},
      {txt, "跨媒体类型的产物保留为独立素材，不能设为此素材的主版本"},
      {foreign, "版本不属于此素材"},
      {9999, "版本不属于此素材"},
  };
  // One string covers both columns: "none|5" means no primary version was stored and tv did not
  // move.
  const std::string state_sql =
      "SELECT coalesce(primary_version_id,'none'),tv FROM assets WHERE id=" + std::to_string(video);
  for (const auto& c : failures) {
    auto r = set_primary_version(t.state, video, c.version);
    ASSERT_FALSE(r.ok()) << c.version;
    EXPECT_EQ(r.error().message, c.error) << c.version;
    EXPECT_EQ(text_of(t, state_sql), "none|5");
  }

  // The refused png and txt still belong to the asset, so the count of indexed versions below is
  // 3, without the foreign one.
  auto r = set_primary_version(t.state, video, mov);
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_EQ(*r, Json(true));
  EXPECT_EQ(int_of(t.state.db, "SELECT primary_version_id FROM assets WHERE id=" + std::to_string(video)), mov);
  EXPECT_GT(int_of(t.state.db, "SELECT tv FROM assets WHERE id=" + std::to_string(video)), 5);
  // Setting the primary version also indexed the asset and its versions.
  EXPECT_EQ(int_of(t.state.db, "SELECT count(*) FROM asset_versions WHERE asset_id=" + std::to_string(video) +
                                   " AND file_id IS NOT NULL"),
            3);
}

TEST(VersionsTest, PrimaryVersionFactsCompleteTheDetailObject) {
  IndexedLibrary t;
  const int64_t asset = t.add_asset(t.file(t.out / "a.png"));
  Json object = {{"id", asset}, {"kind", "image"}, {"size", 1}};
  // With no primary version set, only the path is added and the given size of 1 stays.
  ok(primary_version_facts(t.state, asset, object));
  EXPECT_EQ(object, (Json{{"id", asset}, {"kind", "image"}, {"size", 1}, {"path", (t.out / "a.png").string()}}));

  // The infinite duration has to come out as null, since JSON has no number for infinity.
  const int64_t version =
      t.add_version(asset, 1, t.file(t.out / "a-v1.webp"), 321, std::numeric_limits<double>::infinity());
  // Without a WHERE this touches every asset, so it must run before the second one is added.
  ok(exec_batch(t.state.db, ("UPDATE assets SET primary_version_id=" + std::to_string(version)).c_str()));
  // The same object goes in again, so the path and size already there must be replaced, not just
  // missing keys filled.
  ok(primary_version_facts(t.state, asset, object));
  EXPECT_EQ(object, (Json{{"id", asset},
                          {"kind", "image"},
                          {"size", 321},
                          {"path", (t.out / "a-v1.webp").string()},
                          {"ext", ".webp"},
                          {"width", 640},
                          {"height", 480},
                          {"duration", nullptr}}));

  // An unknown extension leaves the kind as it was.
  const int64_t odd = t.add_asset(t.file(t.out / "b.xyz"));
  Json other = {{"kind", "video"}};
  ok(primary_version_facts(t.state, odd, other));
  EXPECT_EQ(other["kind"], "video");
  // An asset id that does not exist is an error, not an object left as it was.
  EXPECT_FALSE(primary_version_facts(t.state, 999, other).ok());
}

}  // namespace
}  // namespace tovi
