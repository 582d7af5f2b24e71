// The get method through the real service: a missing, a trashed and a
// present asset; the primary version's facts; tags, projects and the
// version group; exact duplicates; the prompt refresh; and the summary of
// the stored probe facts.
#include <gtest/gtest.h>

#include "core/runtime/file_index.h"
#include "tests/core/library/library_methods_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

// Each asset state is set by a direct SQL write to the running service's library and read back
// through get, so the steps build on each other: a row changed early stays changed for the later
// checks.
TEST(AssetDetail, MissingTrashedAndPresentAssets) {
  // Declared before the service so that it is destroyed after it; locals are destroyed in reverse
  // order, and the service works inside this folder.
  TempDir dir;
  LibraryService lib(dir / "data");
  // The result maps file names to asset ids. Looking up a mistyped name with [] inserts 0 instead
  // of failing, so keep the names exactly as the fixture makes them.
  auto ids = add_sample_media(lib, dir.path());

  // An unknown number, a text, a null and a negative number all answer null, not an error.
  for (const Json& id : {Json(999999), Json("nope"), Json(), Json(-1)})
    EXPECT_TRUE(lib.result("get", Json::array({id})).is_null()) << id;
  EXPECT_TRUE(lib.result("get", Json::array()).is_null());

  const Json v1 = ids["海报_V1.png"];
  const Json project = lib.result("createProject", Json::array({"海报项目"}));
  lib.exec("INSERT INTO asset_projects(asset_id,project_id) VALUES(?,?)", {v1, project});
  lib.exec("INSERT INTO tags(id,name) VALUES(1,'红色'),(2,'海报')");
  lib.exec("INSERT INTO asset_tags(asset_id,tag_id) VALUES(?,1),(?,2)", {v1, v1});
  // This takes 海报_V2.png out of the present members, which is why the version list checked below
  // holds two names and not three.
  lib.exec("UPDATE assets SET missing=1 WHERE name='海报_V2.png'");

  const Json detail = lib.result("get", Json::array({v1}));
  EXPECT_EQ(detail["id"], v1);
  EXPECT_EQ(detail["name"], "海报_V1.png");
  EXPECT_EQ(detail["path"], (dir / "media" / "海报_V1.png").string());
  EXPECT_EQ(detail["kind"], "image");
  EXPECT_EQ(detail["online"], true);
  EXPECT_EQ(detail["dupes"], 0);
  // Array comparison is ordered. By code point 海报 would come before 红色, so sorting the tags by
  // name that way would fail here.
  EXPECT_EQ(detail["tags"], Json::array({"红色", "海报"}));
  EXPECT_EQ(detail["projects"], Json::array({{{"id", project}, {"name", "海报项目"}}}));
  // The present members of the group, itself included, newest first.
  std::vector<std::string> versions;
  for (const Json& v : detail["versions"]) versions.push_back(v["name"]);
  EXPECT_EQ(versions, (std::vector<std::string>{"海报_V1.png", "海报_final.png"}));
  // An exact count: a field added to the version entries has to be added here too.
  EXPECT_EQ(detail["versions"][0].size(), 7u);  // id, name, kind, mtime, pick, tv, color
  EXPECT_EQ(detail["meta"]["v"]["codec"], "png");
  // With no audio stream, "a" is null as a whole, while audioTracks is still a number.
  EXPECT_EQ(detail["meta"]["a"], nullptr);
  EXPECT_EQ(detail["meta"]["audioTracks"], 0);
  // Every other column of the row is there as stored.
  for (const char* column : {"prompt", "note", "grp", "mtime", "size", "archived", "missing", "primary_version_id"})
    EXPECT_TRUE(detail.contains(column)) << column;

  // An asset in the trash still has its detail; whether its file is there shows in online.
  const Json ref = ids["ref.jpg"];
  lib.exec("UPDATE assets SET missing=2 WHERE id=?", {ref});
  EXPECT_EQ(lib.result("get", Json::array({ref}))["missing"], 2);
  EXPECT_EQ(lib.result("get", Json::array({ref}))["online"], true);
  // Only the file goes; the row is not touched. The online mark therefore has to follow the disk,
  // and the path must still be answered for a file that is gone.
  fs::remove(dir / "media" / "ref.jpg");
  const Json gone = lib.result("get", Json::array({ref}));
  EXPECT_EQ(gone["online"], false);
  EXPECT_EQ(gone["path"], (dir / "media" / "ref.jpg").string());

  // A single asset is its own group of one; an asset without a group has none.
  EXPECT_EQ(lib.result("get", Json::array({ids["square.png"]}))["versions"].size(), 1u);
  // NULL and the empty text are two stored forms of "no group". Both must give an empty array;
  // treating '' as a real group would list the asset as its own version.
  lib.exec("UPDATE assets SET grp=NULL WHERE id=?", {ids["square.png"]});
  EXPECT_EQ(lib.result("get", Json::array({ids["square.png"]}))["versions"], Json::array());
  lib.exec("UPDATE assets SET grp='' WHERE id=?", {ids["square.png"]});
  EXPECT_EQ(lib.result("get", Json::array({ids["square.png"]}))["versions"], Json::array());
}

TEST(AssetDetail, StreamSummaryOfVideoAndAudio) {
  TempDir dir;
  LibraryService lib(dir / "data");
  auto ids = add_sample_media(lib, dir.path());
  const Json clip = lib.result("get", Json::array({ids["clip.mp4"]}))["meta"];
  // The whole object is compared, so an extra key fails as well as a wrong value.
  EXPECT_EQ(clip["v"], Json::parse(R"({"codec":"h264","frames":10,"pix":"yuv420p","profile":"High"})")) << clip;
  EXPECT_EQ(clip["a"], nullptr);
  EXPECT_TRUE(clip["bitrate"].is_number_unsigned()) << clip;
  EXPECT_TRUE(clip["format"].is_string()) << clip;

  const Json tone = lib.result("get", Json::array({ids["tone.wav"]}))["meta"];
  EXPECT_EQ(tone["a"]["codec"], "pcm_s16le") << tone;
  EXPECT_EQ(tone["a"]["rate"], 44100) << tone;
  EXPECT_EQ(tone["a"]["channels"], 1) << tone;
  EXPECT_TRUE(tone["a"].contains("layout")) << tone;
  EXPECT_EQ(tone["audioTracks"], 1);
  // The two halves differ when their stream is absent: "v" stays an object with four null fields,
  // where "a" becomes null. Callers can read v.codec without a check, but not a.codec.
  EXPECT_EQ(tone["v"], Json::parse(R"({"codec":null,"frames":null,"pix":null,"profile":null})"));
  EXPECT_EQ(tone["format"], "wav");
}

TEST(AssetDetail, StoredProbeFactsAreSummarisedOrPassedThrough) {
  TempDir dir;
  LibraryService lib(dir / "data");
  // The path does not exist, so the facts can come only from the meta column. Each case below
  // rewrites that column on this one row, id 1.
  lib.exec("INSERT INTO assets(id,path,name,kind,missing) VALUES(1,'/nowhere/a.mp4','a.mp4','video',0)");
  // The second track has another codec and no rate or layout. It must raise the track count to 2
  // while the facts stay those of the first track.
  const std::string two_audio =
      R"({"format":{"format_name":"mov,mp4","bit_rate":"+128000"},"streams":[{"codec_type":"audio","codec_name":"aac",)"
      R"("sample_rate":"+48000","channels":2,"channel_layout":"stereo"},{"codec_type":"audio","codec_name":"opus"}]})";
  struct Case {
    const char* label;
    Json meta;
    Json expected;
  };
  // An array under "streams" is what selects the summary, even an empty one. Other valid JSON is
  // handed back parsed, and text that does not parse gives null.
  const Case cases[] = {
      {"NULL column", Json(), Json()},
      {"not JSON", "{broken", Json()},
      {"JSON without streams", R"({"format":{"bit_rate":"5"}})", Json::parse(R"({"format":{"bit_rate":"5"}})")},
      {"streams not an array", R"({"streams":{}})", Json::parse(R"({"streams":{}})")},
      {"a plain value", "42", 42},
      {"no streams at all", R"({"streams":[]})",
       Json::parse(R"({"a":null,"audioTracks":0,"bitrate":null,"format":null,)"
                   R"("v":{"codec":null,"frames":null,"pix":null,"profile":null}})")},
      {"two audio tracks, no video", two_audio,
       Json::parse(
           R"({"a":{"channels":2,"codec":"aac","layout":"stereo","rate":48000},"audioTracks":2,)"
           R"("bitrate":128000,"format":"mov,mp4","v":{"codec":null,"frames":null,"pix":null,"profile":null}})")},
  };
  for (const auto& c : cases) {
    // A string is bound as the raw column text, without JSON quotes: the case "42" stores the
    // characters 42, which get parses to the number 42. A null case is bound as SQL NULL.
    lib.exec("UPDATE assets SET meta=? WHERE id=1",
             {c.meta.is_string() ? c.meta : Json(c.meta.is_null() ? Json() : Json(to_compact(c.meta)))});
    EXPECT_EQ(lib.result("get", Json::array({1}))["meta"], c.expected) << c.label;
  }

  // Counts and rates are decimal texts: one leading "+", nothing else.
  struct Number {
    // Held as Json and not as a string because one case is the bare number 48000, which must be
    // refused although the text "48000" would be accepted.
    Json text;
    Json bitrate;
    Json rate;
  };
  // The limits differ by field. 4294967296 (2^32) is a valid bit rate but too large for a sample
  // rate; 18446744073709551615 (2^64-1) is the largest bit rate, and one more gives null instead
  // of wrapping.
  const Number numbers[] = {
      {"128000", 128000, 128000},
      {"+7", 7, 7},
      {"-5", nullptr, nullptr},
      {"12a", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"++1", nullptr, nullptr},
      {"4294967296", 4294967296ull, nullptr},
      {"18446744073709551615", 18446744073709551615ull, nullptr},
      {"18446744073709551616", nullptr, nullptr},
      {48000, nullptr, nullptr},
  };
  for (const auto& n : numbers) {
    // One text goes into three fields, so each row of the table tests the bit rate, the sample
    // rate and the frame count together.
    const Json meta = {{"format", {{"bit_rate", n.text}}},
                       {"streams", Json::array({{{"codec_type", "audio"}, {"sample_rate", n.text}},
                                                {{"codec_type", "video"}, {"nb_frames", n.text}}})}};
    lib.exec("UPDATE assets SET meta=? WHERE id=1", {to_compact(meta)});
    const Json summary = lib.result("get", Json::array({1}))["meta"];
    EXPECT_EQ(summary["bitrate"], n.bitrate) << n.text;
    // Frame counts share the bit rate's range, so the same expected value serves for both.
    EXPECT_EQ(summary["v"]["frames"], n.bitrate) << n.text;
    EXPECT_EQ(summary["a"]["rate"], n.rate) << n.text;
  }
}

TEST(AssetDetail, PrimaryVersionFactsStandForTheAsset) {
  TempDir dir;
  LibraryService lib(dir / "data");
  auto ids = add_sample_media(lib, dir.path());
  const Json square = ids["square.png"];
  // The version borrows a file that exists on disk, with facts unlike those of the 40 by 40
  // square.png, so a value taken from the wrong row shows.
  const std::string version = (dir / "media" / "ref.jpg").string();
  // The id is fixed at 7 so that the next statement can name it as the primary version.
  lib.exec(
      "INSERT INTO asset_versions(id,asset_id,ver_no,path,ext,size,width,height,duration,created_at) "
      "VALUES(7,?,2,?,'jpg',2588,96,64,0.5,0)",
      {square, version});
  lib.exec("UPDATE assets SET primary_version_id=7 WHERE id=?", {square});
  // As every writer of versions does, point the new version at its file.
  ASSERT_TRUE(record_file_location(lib.state, square.get<int64_t>()).ok());
  const Json detail = lib.result("get", Json::array({square}));
  EXPECT_EQ(detail["path"], version);
  EXPECT_EQ(detail["ext"], "jpg");
  EXPECT_EQ(detail["size"], 2588);
  EXPECT_EQ(detail["width"], 96);
  EXPECT_EQ(detail["height"], 64);
  EXPECT_EQ(detail["duration"], 0.5);
  // The name is not a version fact: it stays the asset's own even though path and ext now describe
  // a jpg.
  EXPECT_EQ(detail["name"], "square.png");
  EXPECT_EQ(detail["online"], true);
}

// One asset is asked three times while its copies drop out one by one, so the count goes 2, 1, 0.
TEST(AssetDetail, CountsExactDuplicatesThatArePresent) {
  TempDir dir;
  const fs::path media = dir / "media";
  ASSERT_TRUE(make_png(media / "a.png", "red"));
  // Byte copies give a, b and c the same content; d.png differs and must not be counted.
  fs::copy_file(media / "a.png", media / "b.png");
  fs::copy_file(media / "a.png", media / "c.png");
  ASSERT_TRUE(make_png(media / "d.png", "blue"));
  LibraryService lib(dir / "data");
  lib.result("addPaths", Json::array({Json::array({media.string()}), Json::object()}));
  const Json a = lib.rows("SELECT id FROM assets WHERE name='a.png'")[0]["id"];
  // The asset itself is left out: three equal files make two duplicates.
  EXPECT_EQ(lib.result("get", Json::array({a}))["dupes"], 2);
  lib.exec("UPDATE assets SET missing=2 WHERE name='b.png'");
  EXPECT_EQ(lib.result("get", Json::array({a}))["dupes"], 1);
  // A hash that no longer matches the file's stamp does not count.
  lib.exec("UPDATE assets SET mtime=mtime+1 WHERE name='c.png'");
  EXPECT_EQ(lib.result("get", Json::array({a}))["dupes"], 0);
}

TEST(AssetDetail, RefreshesThePromptBeforeReading) {
  TempDir dir;
  LibraryService lib(dir / "data");
  auto ids = add_sample_media(lib, dir.path());
  const Json v2 = ids["海报_V2.png"];
  // Asking before the text file exists shows that an earlier empty answer does not keep the next
  // get from finding the prompt.
  EXPECT_EQ(lib.result("get", Json::array({v2}))["prompt"], nullptr);
  // The file shares the image's folder and stem. No scan is requested after it is written, so get
  // itself has to pick it up.
  write_file(dir / "media" / "海报_V2.txt", "敦煌飞天 壁画风格 poster");
  const Json detail = lib.result("get", Json::array({v2}));
  EXPECT_EQ(detail["prompt"], "敦煌飞天 壁画风格 poster");
  EXPECT_EQ(detail["prompt_src"], "同名文本文件");
  // ...and the full-text index knows it at once.
  EXPECT_EQ(item_names(lib.result("list", Json::array({{{"q", "飞天"}}}))), std::vector<std::string>{"海报_V2.png"});

  // A file that cannot be read still has its detail; the failure goes to standard error.
  fs::remove(dir / "media" / "square.png");
  // With the scan records gone, the next get has to try the removed file again, which produces the
  // message looked for below.
  lib.exec("DELETE FROM native_prompt_scan");
  EXPECT_EQ(lib.result("get", Json::array({ids["square.png"]}))["online"], false);
  // This ends the service and collects its output, so it must come after the last request.
  const ProcessResult ended = lib.core.finish();
  EXPECT_NE(ended.err.find("读取素材提示词失败："), std::string::npos) << ended.err;
}

}  // namespace
}  // namespace tovi::test
