// The library dispatcher through the real service: exact name matching and
// the short methods it carries out itself (paths, canUndoTrash, versionList,
// versionSetPrimary).
#include <gtest/gtest.h>

#include "tests/core/library/library_methods_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

// Each name is a near miss of a real one by case, plural, trailing space or is plainly unknown.
// The error must end with the name exactly as sent, so trimming or case folding before the lookup
// would fail here.
TEST(LibraryDispatcher, NamesMatchExactlyAndUnknownOnesFailWithTheirName) {
  TempDir dir;
  LibraryService lib(dir / "data");
  for (const char* name : {"List", "GET", "lists", "get ", "versionlist", "noSuch", "", "资料"}) {
    EXPECT_EQ(lib.error(name, Json::array()), std::string("当前原生版本未提供该操作：") + name) << name;
  }
  EXPECT_EQ(lib.result("version", Json::array()), "1.0.58");
}

TEST(LibraryDispatcher, PathsOfAssetsRefusingTheWholeCallForOneInTheTrash) {
  TempDir dir;
  LibraryService lib(dir / "data");
  auto ids = add_sample_media(lib, dir.path());
  const Json v1 = ids["海报_V1.png"], clip = ids["clip.mp4"];
  // "x" and 2.5 are not integer ids and 999999 matches no asset. All three are dropped without an
  // error, leaving two paths with v1 before clip.
  const Json answer = lib.result("paths", Json::array({Json::array({v1, "x", 999999, 2.5, clip})}));
  EXPECT_EQ(answer, Json::array({(dir / "media" / "海报_V1.png").string(), (dir / "media" / "clip.mp4").string()}));
  EXPECT_EQ(lib.result("paths", Json::array({"no list"})), Json::array());

  for (int state : {2, 3}) {
    lib.exec("UPDATE assets SET missing=? WHERE id=?", {state, clip});
    EXPECT_EQ(lib.error("paths", Json::array({Json::array({v1, clip})})), "请先还原回收站里的素材") << state;
  }
  // A value of 1 in missing does not refuse the call as 2 and 3 do: the path is still answered.
  lib.exec("UPDATE assets SET missing=1 WHERE id=?", {clip});
  EXPECT_EQ(lib.result("paths", Json::array({Json::array({clip})})).size(), 1u);
}

TEST(LibraryDispatcher, CanUndoTrashCountsBatches) {
  TempDir dir;
  LibraryService lib(dir / "data");
  EXPECT_EQ(lib.result("canUndoTrash", Json::array()), 0);
  // Three rows share two batch names, so the answer is 2; counting rows would give 3.
  lib.exec("INSERT INTO native_removed(batch,id,source,dest) VALUES('b1',1,'',''),('b1',2,'',''),('b2',3,'','')");
  EXPECT_EQ(lib.result("canUndoTrash", Json::array()), 2);
}

TEST(LibraryDispatcher, VersionListAndPrimaryVersion) {
  TempDir dir;
  LibraryService lib(dir / "data");
  auto ids = add_sample_media(lib, dir.path());
  const Json v1 = ids["海报_V1.png"];
  const std::string other_kind = (dir / "media" / "clip.mp4").string();
  const std::string same_kind = (dir / "media" / "square.png").string();
  lib.exec(
      "INSERT INTO asset_versions(id,asset_id,ver_no,label,path,ext,size,created_at) VALUES"
      "(11,?,1,'first',?,'png',121,1),(12,?,2,'video',?,'mp4',2860,2)",
      {v1, same_kind, v1, other_kind});

  const Json versions = lib.result("versionList", Json::array({v1}));
  ASSERT_EQ(versions.size(), 2u);
  // Row 12 with ver_no 2 leads row 11 with ver_no 1, the reverse of their insertion.
  EXPECT_EQ(versions[0]["ver_no"], 2);
  EXPECT_EQ(versions[1]["label"], "first");
  EXPECT_EQ(versions[0].size(), 13u);
  EXPECT_EQ(lib.result("versionList", Json::array({999})), Json::array());

  struct Case {
    Json args;
    std::string error;
  };
  // Version 99 does not exist and 11 belongs to v1 rather than the clip, yet both give the same
  // message. Version 12 does belong to v1, so only its mp4 kind, against a png asset, refuses it.
  const Case refused[] = {
      {Json::array({v1, 99}), "版本不属于此素材"},
      {Json::array({ids["clip.mp4"], 11}), "版本不属于此素材"},
      {Json::array({v1, 12}), "跨媒体类型的产物保留为独立素材，不能设为此素材的主版本"},
  };
  for (const auto& c : refused) EXPECT_EQ(lib.error("versionSetPrimary", c.args), c.error) << c.args;
  EXPECT_EQ(lib.result("versionSetPrimary", Json::array({v1, 11})), true);
  EXPECT_EQ(lib.count("SELECT primary_version_id FROM assets WHERE id=?", {v1}), 11);
  // Setting the primary version also changes the asset itself: get now answers the path stored in
  // version 11, not that of 海报_V1.png.
  EXPECT_EQ(lib.result("get", Json::array({v1}))["path"], same_kind);
}

}  // namespace
}  // namespace tovi::test
