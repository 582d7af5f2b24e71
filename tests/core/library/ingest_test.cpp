// Adding files and folders through the real service: what one addPaths
// writes (rows, thumbnails, classification, duplicate keys, full-text and
// file-index rows), what a second add leaves alone, which paths and sources
// it takes, and the folder modes of addPaths and dropOnProject.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <map>
#include <set>

#include "core/library/fts.h"
#include "shared/hash.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test::ingest_test {
namespace {

std::string thumb_name(int64_t id, const std::string& kind) {
  char folder[3];
  std::snprintf(folder, sizeof folder, "%02x", static_cast<unsigned>(id % 256));
  return std::string("thumbs/") + folder + "/" + std::to_string(id) + (kind == "audio" ? "_t.png" : "_t.jpg");
}

std::vector<int64_t> ids_of(const Json& result) {
  std::vector<int64_t> ids;
  if (result.is_array())
    for (const auto& id : result) ids.push_back(id.get<int64_t>());
  return ids;
}

// name -> row of assets
std::map<std::string, Json> assets_by_name(LibraryService& lib) {
  std::map<std::string, Json> out;
  for (auto& row : lib.rows("SELECT * FROM assets")) out[row["name"].get<std::string>()] = row;
  return out;
}

TEST(Ingest, AddingAFolderProbesClassifiesAndIndexesEachMediaFile) {
  TempDir dir;
  const fs::path media = dir / "素材 库";
  ASSERT_TRUE(make_png(media / "red.png", "red"));
  fs::copy_file(media / "red.png", media / "草图_V2.png");
  ASSERT_TRUE(make_png(media / "草图_final.png", "blue"));
  ASSERT_TRUE(make_jpeg(media / "photo.JPG"));
  ASSERT_TRUE(make_mp4(media / "clip.mp4"));
  ASSERT_TRUE(make_wav(media / "tone.wav"));
  ASSERT_TRUE(make_png(media / "场景" / "参考" / "ref.png", "green"));
  ASSERT_TRUE(make_png(media / ".hidden" / "h.png"));
  ASSERT_TRUE(make_png(media / "node_modules" / "n.png"));
  write_file(media / "notes.txt", "not media");

  LibraryService lib(dir / "data");
  const auto ids = ids_of(lib.result("addPaths", Json::array({Json::array({media.string()}), Json::object()})));
  ASSERT_EQ(ids.size(), 7u);
  EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), 7u);

  auto assets = assets_by_name(lib);
  ASSERT_EQ(assets.size(), 7u);
  struct Case {
    const char* name;
    const char* kind;
    int w;
    int h;
    const char* codec;
    int audio;
    const char* hue;
  };
  const Case cases[] = {
      {"red.png", "image", 64, 48, "png", 0, "红"},        {"草图_V2.png", "image", 64, 48, "png", 0, "红"},
      {"草图_final.png", "image", 64, 48, "png", 0, "蓝"}, {"photo.JPG", "image", 96, 64, "mjpeg", 0, nullptr},
      {"clip.mp4", "video", 64, 48, "h264", 0, nullptr},   {"tone.wav", "audio", 0, 0, "", 1, nullptr},
      {"ref.png", "image", 64, 48, "png", 0, "绿"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json& row = assets[c.name];
    EXPECT_EQ(row["kind"], c.kind);
    EXPECT_EQ(row["width"], c.w);
    EXPECT_EQ(row["height"], c.h);
    EXPECT_EQ(row["codec"], c.codec);
    EXPECT_EQ(row["has_audio"], c.audio);
    EXPECT_EQ(row["status"], 1);
    EXPECT_EQ(row["missing"], 0);
    EXPECT_EQ(row["mtime"], row["btime"]);
    EXPECT_GT(row["tv"].get<int64_t>(), 0);
    EXPECT_TRUE(parse_json(row["meta"].get<std::string>()).ok());
    EXPECT_TRUE(fs::is_regular_file(lib.data_dir / thumb_name(row["id"].get<int64_t>(), c.kind)));
    if (c.hue) {
      EXPECT_EQ(row["hue"], c.hue);
    }
    if (std::string(c.kind) == "audio") {
      EXPECT_TRUE(row["color"].is_null());
    } else {
      EXPECT_EQ(row["color"].get<std::string>().size(), 7u);
    }
  }
  EXPECT_EQ(assets["photo.JPG"]["ext"], "JPG");
  EXPECT_EQ(assets["clip.mp4"]["fps"], 10.0);
  EXPECT_GT(assets["clip.mp4"]["duration"].get<double>(), 0.5);
  EXPECT_GT(assets["tone.wav"]["duration"].get<double>(), 0.4);
  EXPECT_EQ(assets["red.png"]["dir"], fs::canonical(media).string());

  // Version group, type word from a folder, exact and visual duplicate keys.
  EXPECT_FALSE(assets["草图_V2.png"]["grp"].is_null());
  EXPECT_EQ(assets["草图_V2.png"]["grp"], assets["草图_final.png"]["grp"]);
  EXPECT_EQ(assets["ref.png"]["atype"], "参考");
  EXPECT_EQ(assets["red.png"]["atype"], "");
  EXPECT_EQ(lib.count("SELECT count(DISTINCT hash) FROM native_exact x JOIN assets a ON a.id=x.id "
                      "WHERE a.name IN ('red.png','草图_V2.png')"),
            1);
  EXPECT_EQ(lib.count("SELECT count(*) FROM native_exact x JOIN assets a ON a.id=x.id WHERE a.name='red.png'"), 1);
  EXPECT_EQ(lib.count("SELECT count(*) FROM native_exact x JOIN assets a ON a.id=x.id WHERE a.name='photo.JPG'"), 0);
  EXPECT_EQ(lib.count("SELECT count(*) FROM native_print WHERE length(print)=768"), 5);

  // Full-text rows with Chinese bigrams, file-index rows, one folder source.
  const auto match = fts_match_expression("草图");
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets_fts WHERE assets_fts MATCH ?", {*match}), 2);
  EXPECT_EQ(lib.count("SELECT count(*) FROM asset_files"), 7);
  const auto sources = lib.rows("SELECT path,kind,pmode FROM sources");
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0]["path"], fs::canonical(media).string());
  EXPECT_EQ(sources[0]["kind"], "folder");
  EXPECT_EQ(sources[0]["pmode"], "one");
}

TEST(Ingest, AddingAgainProbesOnlyWhatChanged) {
  TempDir dir;
  const fs::path media = dir / "media";
  ASSERT_TRUE(make_png(media / "a.png", "red"));
  ASSERT_TRUE(make_png(media / "b.png", "blue"));
  ASSERT_TRUE(make_wav(media / "c.wav"));
  LibraryService lib(dir / "data");
  const Json args = Json::array({Json::array({media.string()}), Json::object()});

  const auto first = ids_of(lib.result("addPaths", args));
  ASSERT_EQ(first.size(), 3u);
  auto before = assets_by_name(lib);

  // Nothing changed: the same ids, no probe (same preview revision), no new rows.
  EXPECT_EQ(ids_of(lib.result("addPaths", args)), first);
  auto again = assets_by_name(lib);
  for (const char* name : {"a.png", "b.png", "c.wav"}) EXPECT_EQ(again[name]["tv"], before[name]["tv"]) << name;
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets"), 3);
  EXPECT_EQ(lib.count("SELECT count(*) FROM sources"), 1);
  EXPECT_EQ(lib.count("SELECT count(*) FROM asset_files"), 3);

  // A rewritten file and a lost thumbnail are probed again; a trashed file
  // whose path comes back is present again.
  ASSERT_TRUE(make_png(media / "a.png", "red", "128x96"));
  fs::remove(lib.data_dir / thumb_name(before["b.png"]["id"].get<int64_t>(), "image"));
  lib.exec("UPDATE assets SET missing=2 WHERE name='c.wav'");
  EXPECT_EQ(ids_of(lib.result("addPaths", args)), first);
  auto after = assets_by_name(lib);
  EXPECT_NE(after["a.png"]["tv"], before["a.png"]["tv"]);
  EXPECT_EQ(after["a.png"]["width"], 128);
  EXPECT_NE(after["a.png"]["size"], before["a.png"]["size"]);
  EXPECT_NE(after["b.png"]["tv"], before["b.png"]["tv"]);
  EXPECT_TRUE(fs::is_regular_file(lib.data_dir / thumb_name(before["b.png"]["id"].get<int64_t>(), "image")));
  EXPECT_EQ(after["c.wav"]["tv"], before["c.wav"]["tv"]);
  EXPECT_EQ(after["c.wav"]["missing"], 0);
}

TEST(Ingest, WhichPathsAreTakenAndWhichSourceTheyJoin) {
  TempDir dir;
  const fs::path parent = dir / "parent";
  const fs::path watched = parent / "watched";
  ASSERT_TRUE(make_png(watched / "in.png"));
  ASSERT_TRUE(make_png(parent / "top.png", "white"));
  ASSERT_TRUE(make_png(dir / "node_modules" / "dep.png"));
  ASSERT_TRUE(make_png(dir / "node_modules" / ".cache" / "hidden.png"));
  ASSERT_TRUE(make_png(dir / "watchedness" / "near.png", "yellow"));
  write_file(dir / "notes.txt", "text");
  write_file(dir / "fake.heic", std::string(64, 'x'));
  LibraryService lib(dir / "data");
  const auto add = [&](const fs::path& path) {
    return lib.call("addPaths", Json::array({Json::array({path.string()}), Json::object()}));
  };

  // Not media, and not there.
  EXPECT_EQ(add(dir / "notes.txt")["result"], Json::array());
  EXPECT_EQ(lib.count("SELECT count(*) FROM sources"), 0);
  EXPECT_EQ(add(dir / "missing")["error"],
            "无法读取路径：" + (dir / "missing").string() + ": No such file or directory");

  // A dependency folder given itself is walked; hidden entries below it are not.
  ASSERT_EQ(add(dir / "node_modules")["result"].size(), 1u);

  const auto watched_ids = ids_of(add(watched)["result"]);
  ASSERT_EQ(watched_ids.size(), 1u);
  const int64_t watched_source = lib.count("SELECT id FROM sources WHERE path=?", {fs::canonical(watched).string()});
  // A new file under the watched folder joins its source.
  ASSERT_TRUE(make_png(watched / "later.png", "black"));
  ASSERT_EQ(add(watched / "later.png")["result"].size(), 1u);
  EXPECT_EQ(lib.count("SELECT source_id FROM assets WHERE name='later.png'"), watched_source);
  EXPECT_EQ(lib.count("SELECT count(*) FROM sources"), 2);
  // A folder whose name merely starts like the watched one is no part of it.
  ASSERT_EQ(add(dir / "watchedness")["result"].size(), 1u);
  EXPECT_NE(lib.count("SELECT source_id FROM assets WHERE name='near.png'"), watched_source);
  // The parent gets a source of its own; files already in keep theirs.
  ASSERT_EQ(add(parent)["result"].size(), 3u);
  const int64_t parent_source = lib.count("SELECT id FROM sources WHERE path=?", {fs::canonical(parent).string()});
  EXPECT_NE(parent_source, watched_source);
  EXPECT_EQ(lib.count("SELECT source_id FROM assets WHERE name='in.png'"), watched_source);
  EXPECT_EQ(lib.count("SELECT source_id FROM assets WHERE name='top.png'"), parent_source);

  // A file that no probe can read is still an asset, without a thumbnail.
  ASSERT_EQ(add(dir / "fake.heic")["result"].size(), 1u);
  EXPECT_EQ(lib.count("SELECT status FROM assets WHERE name='fake.heic'"), 2);
  EXPECT_EQ(lib.count("SELECT count(*) FROM sources WHERE kind='file'"), 1);
}

TEST(AddPaths, FolderModesMakeProjects) {
  TempDir dir;
  const fs::path shoot = dir / "拍摄 一";
  ASSERT_TRUE(make_png(shoot / "a.png"));
  const fs::path board = dir / "board";
  ASSERT_TRUE(make_png(board / "A" / "a1.png", "blue"));
  ASSERT_TRUE(make_png(board / "B" / "b1.png", "green"));
  ASSERT_TRUE(make_png(board / "loose1.png", "white"));
  ASSERT_TRUE(make_png(board / "loose2.png", "black"));
  write_file(board / "readme.txt", "skip me");
  LibraryService lib(dir / "data");
  const auto project_names = [&](const std::string& asset) {
    std::set<std::string> names;
    for (auto& row : lib.rows("SELECT p.name FROM asset_projects ap JOIN projects p ON p.id=ap.project_id JOIN "
                              "assets a ON a.id=ap.asset_id WHERE a.name=?",
                              {asset}))
      names.insert(row["name"].get<std::string>());
    return names;
  };

  // "one" without a project: the folder becomes a project of its name.
  auto ids = lib.result("addPaths", Json::array({Json::array({shoot.string() + "/"}), Json{{"mode", "one"}}}));
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(project_names("a.png"), std::set<std::string>{"拍摄 一"});
  const int64_t shoot_project = lib.count("SELECT id FROM projects WHERE name='拍摄 一'");

  // "sub": sub-folders become projects, loose media go into the given one.
  ids = lib.result("addPaths",
                   Json::array({Json::array({board.string()}), Json{{"mode", "sub"}, {"projectId", shoot_project}}}));
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(project_names("a1.png"), std::set<std::string>{"A"});
  EXPECT_EQ(project_names("b1.png"), std::set<std::string>{"B"});
  EXPECT_EQ(project_names("loose1.png"), std::set<std::string>{"拍摄 一"});
  EXPECT_EQ(project_names("loose2.png"), std::set<std::string>{"拍摄 一"});
  EXPECT_EQ(lib.count("SELECT count(*) FROM projects"), 3);

  // "one" with a project, "sub" on a single file, and dropOnProject.
  ASSERT_TRUE(make_png(dir / "single.png", "yellow"));
  lib.result("addPaths", Json::array({Json::array({(dir / "single.png").string()}), Json{{"mode", "sub"}}}));
  EXPECT_TRUE(project_names("single.png").empty());
  const int64_t a_project = lib.count("SELECT id FROM projects WHERE name='A'");
  lib.result("dropOnProject", Json::array({Json::array({(dir / "single.png").string()}), a_project}));
  EXPECT_EQ(project_names("single.png"), std::set<std::string>{"A"});
  lib.result("addPaths",
             Json::array({Json::array({(board / "B").string()}), Json{{"mode", "one"}, {"projectId", a_project}}}));
  EXPECT_EQ(project_names("b1.png"), (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(lib.count("SELECT count(*) FROM projects"), 3);
  EXPECT_EQ(lib.result("dropOnProject", Json::array({Json::array(), a_project})), Json::array());
  // A path that is no text is the empty path, which fails the call after
  // the paths before it were added.
  ASSERT_TRUE(make_png(dir / "first.png", "gray"));
  EXPECT_FALSE(
      lib.error("dropOnProject", Json::array({Json::array({(dir / "first.png").string(), 7}), a_project})).empty());
  EXPECT_EQ(project_names("first.png"), std::set<std::string>{"A"});
}

}  // namespace
}  // namespace tovi::test::ingest_test

namespace tovi::test::ingest_test {
namespace {

// A name that is not UTF-8 would be stored altered and name no file: such
// files and folders are left out of adds, queued imports and rescans, each
// with its reason on standard error and in the diagnostics store.
TEST(Ingest, NamesThatAreNotUtf8AreSkippedAndReported) {
  TempDir dir;
  const fs::path folder = dir / "media";
  ASSERT_TRUE(make_png(folder / "good.png"));
  fs::copy_file(folder / "good.png", folder / "bad\xFF.png");
  fs::create_directories(folder / "dir\xFE");
  fs::copy_file(folder / "good.png", folder / "dir\xFE" / "inside.png");
  const fs::path data = dir / "data";
  LibraryService lib(data);

  const Json added = lib.result("addPaths", Json::array({Json::array({folder.string()})}));
  ASSERT_EQ(added.size(), 1u) << to_compact(added);
  const auto rows = lib.rows("SELECT id,name FROM assets");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["name"], "good.png");
  // Sub-folders turned into projects pass over the same names.
  const Json by_folder = lib.result("addPaths", Json::array({Json::array({folder.string()}), {{"mode", "sub"}}}));
  EXPECT_EQ(by_folder, added);
  EXPECT_EQ(lib.count("SELECT count(*) FROM projects"), 0);

  // A queued import counts what it left out.
  const int64_t queued =
      lib.result("nativeQueuePaths", Json::array({"addPaths", Json::array({Json::array({folder.string()})})}))
          .get<int64_t>();
  ASSERT_TRUE(eventually([&] { return lib.result("nativeImportResult", Json::array({queued}))["done"] == true; }));
  EXPECT_EQ(lib.result("nativeProgress", Json::array())["skipped"], 2);

  // Everything the library holds can be trashed, and a rescan adds nothing.
  EXPECT_TRUE(lib.call("trash", Json::array({Json::array({rows[0]["id"]})})).contains("result"));
  EXPECT_TRUE(lib.result("rescan", Json::array()).is_null());
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets"), 1);
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets WHERE missing=2"), 1);
  EXPECT_EQ(lib.count("SELECT count(*) FROM sources WHERE instr(path, char(65533))>0"), 0);

  const ProcessResult end = lib.core.finish();
  EXPECT_EQ(end.exit_code, 0);
  const std::string shown = to_valid_utf8(folder.string());
  EXPECT_NE(end.err.find("已跳过 " + shown + "/bad\xEF\xBF\xBD.png：文件名不是有效的 UTF-8 文本，未加入资料库\n"),
            std::string::npos)
      << end.err;
  EXPECT_NE(end.err.find("已跳过 " + shown + "/dir\xEF\xBF\xBD：文件夹名不是有效的 UTF-8 文本，未加入其中的文件\n"),
            std::string::npos)
      << end.err;
  auto diagnostics = open_database((data / ".diagnostics/diagnostics.db").string(), SQLITE_OPEN_READONLY, 1000);
  ASSERT_TRUE(diagnostics.ok());
  EXPECT_GE(query_count(*diagnostics, "SELECT count(*) FROM events WHERE code='import_failed'").value(), 1);
}

// A path longer than the system allows names nothing it will open: such a
// file or folder deep in an added folder is left out with its reason on
// standard error and in the diagnostics store, and its neighbours are added.
TEST(Ingest, PathsLongerThanTheSystemLimitAreSkippedAndReported) {
  TempDir dir;
  ASSERT_TRUE(make_png(dir / "source.png"));
  const std::string png = read_file(dir / "source.png");
  // Two long folders make the root; thirteen more inside it stay below the
  // limit and within the walk's depth.
  const fs::path root = dir / std::string(250, 'r') / std::string(250, 's');
  fs::path deep = root;
  for (int i = 0; i < 13; ++i) deep /= std::string(255, char('a' + i));
  fs::create_directories(deep);
  ASSERT_LT(deep.native().size() + 1 + 10, size_t(PATH_MAX));
  write_file(deep / "short.png", png);
  // Made relative to the deepest folder: their full paths pass the limit.
  const std::string long_file = std::string(240, 'f') + ".png";
  const std::string long_folder(255, 'g');
  ASSERT_GE(deep.native().size() + 1 + long_file.size(), size_t(PATH_MAX));
  ASSERT_GE(deep.native().size() + 1 + long_folder.size(), size_t(PATH_MAX));
  const int deep_fd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(deep_fd, 0);
  const int file_fd = ::openat(deep_fd, long_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(file_fd, 0);
  ASSERT_EQ(::write(file_fd, png.data(), png.size()), ssize_t(png.size()));
  ::close(file_fd);
  ASSERT_EQ(::mkdirat(deep_fd, long_folder.c_str(), 0755), 0);
  ::close(deep_fd);

  const fs::path data = dir / "data";
  LibraryService lib(data);
  const Json added = lib.result("addPaths", Json::array({Json::array({root.string()})}));
  EXPECT_EQ(added.size(), 1u) << to_compact(added);
  const auto rows = lib.rows("SELECT name FROM assets");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["name"], "short.png");

  const ProcessResult end = lib.core.finish();
  EXPECT_EQ(end.exit_code, 0);
  const std::string shown = deep.string();
  EXPECT_NE(end.err.find("已跳过 " + shown + "/" + long_file + "：文件路径超过系统长度上限，未加入资料库\n"),
            std::string::npos)
      << end.err.substr(0, 400);
  EXPECT_NE(end.err.find("已跳过 " + shown + "/" + long_folder + "：文件夹路径超过系统长度上限，未加入其中的文件\n"),
            std::string::npos)
      << end.err.substr(0, 400);
  auto diagnostics = open_database((data / ".diagnostics/diagnostics.db").string(), SQLITE_OPEN_READONLY, 1000);
  ASSERT_TRUE(diagnostics.ok());
  EXPECT_GE(query_count(*diagnostics, "SELECT count(*) FROM events WHERE code='import_failed'").value(), 1);
}

// One PNG chunk: length, type, data and the CRC over type and data.
std::string png_chunk(const std::string& type, const std::string& data) {
  std::string out;
  const auto put32 = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  };
  put32(static_cast<uint32_t>(data.size()));
  out += type + data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  put32(static_cast<uint32_t>(crc));
  return out;
}

// About 1 MiB of deflate stream that inflates to `zeros` zero bytes.
std::string deflated_zeros(size_t zeros) {
  z_stream zs{};
  EXPECT_EQ(deflateInit(&zs, Z_BEST_COMPRESSION), Z_OK);
  const std::string block(size_t{1} << 20, '\0');
  std::string out;
  std::string buf(size_t{1} << 16, '\0');
  for (size_t fed = 0; fed < zeros;) {
    const size_t n = std::min(block.size(), zeros - fed);
    fed += n;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    zs.avail_in = static_cast<uInt>(n);
    const int flush = fed == zeros ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs.avail_out = static_cast<uInt>(buf.size());
      deflate(&zs, flush);
      out.append(buf.data(), buf.size() - zs.avail_out);
    } while (zs.avail_out == 0 || (flush == Z_FINISH && zs.avail_in != 0));
  }
  deflateEnd(&zs);
  return out;
}

TEST(Ingest, AFileWhoseTextInflatesWithoutEndCostsOnlyThatFile) {
  TempDir data, media_dir;
  const fs::path media = media_dir.path();
  ASSERT_TRUE(make_png(media / "bomb.png"));
  ASSERT_TRUE(make_png(media / "plain.png", "blue"));
  // Four zTXt chunks of about 1 MiB each, every one inflating to 1 GiB:
  // far past what any child may map.
  std::string png = read_file(media / "bomb.png");
  const size_t iend = png.size() - 12;
  ASSERT_EQ(png.substr(iend + 4, 4), "IEND");
  const std::string bomb = png_chunk("zTXt", std::string("Comment\0\0", 9) + deflated_zeros(size_t{1} << 30));
  ASSERT_LT(bomb.size(), size_t{2} << 20);
  std::string chunks;
  for (int i = 0; i < 4; ++i) chunks += bomb;
  png.insert(iend, chunks);
  write_file(media / "bomb.png", png);

  LibraryService lib(data.path());
  const Json reply = lib.call("addPaths", Json::array({Json::array({media.string()}), Json::object()}), 600000);
  ASSERT_TRUE(reply.contains("result") || reply.contains("error")) << to_compact(reply);
  auto assets = assets_by_name(lib);
  ASSERT_TRUE(assets.count("plain.png"));
  EXPECT_TRUE(fs::exists(lib.data_dir / thumb_name(assets["plain.png"]["id"].get<int64_t>(), "image")));
  // Under the bound the decoders drop the text and the file still gets its
  // picture; the service goes on answering.
  EXPECT_EQ(to_compact(lib.call("version", Json::array())["result"]), "\"1.0.58\"");
}

// Many files of one size in one add span many chunks: each chunk hashes only
// what is new, and still every present file of the size ends with its own
// digest, the lone one added before included, copies sharing theirs.
TEST(Ingest, FilesOfOneSizeAcrossManyChunksAreEachHashedOnce) {
  TempDir dir;
  const fs::path base = dir / "base.png";
  ASSERT_TRUE(make_png(base, "red"));
  const std::string png = read_file(base);
  ASSERT_GT(png.size(), 33u);
  // The same picture with a text chunk of fixed length: one size, distinct bytes.
  const auto variant = [&](int n) {
    char text[16];
    std::snprintf(text, sizeof text, "n=%06d", n);
    std::string bytes = png;
    bytes.insert(33, png_chunk("tEXt", std::string("comment") + '\0' + text));
    return bytes;
  };
  const fs::path first = dir / "first";
  write_file(first / "lone.png", variant(0));
  const fs::path many = dir / "many";
  for (int n = 1; n <= 120; ++n) write_file(many / ("v" + std::to_string(n) + ".png"), variant(n));
  for (int n = 1; n <= 12; ++n)
    fs::copy_file(many / ("v" + std::to_string(n) + ".png"), many / ("copy" + std::to_string(n) + ".png"));

  LibraryService lib(dir / "data");
  ASSERT_EQ(ids_of(lib.result("addPaths", Json::array({Json::array({first.string()}), Json::object()}))).size(), 1u);
  // Alone with its size, the first file is not hashed.
  EXPECT_EQ(lib.count("SELECT count(*) FROM native_exact"), 0);
  ASSERT_EQ(ids_of(lib.result("addPaths", Json::array({Json::array({many.string()}), Json::object()}))).size(), 132u);

  const auto rows = lib.rows("SELECT a.path,x.hash FROM assets a LEFT JOIN native_exact x ON x.id=a.id");
  ASSERT_EQ(rows.size(), 133u);
  std::set<std::string> distinct;
  for (const Json& row : rows) {
    SCOPED_TRACE(row["path"].get<std::string>());
    ASSERT_TRUE(row["hash"].is_string());
    EXPECT_EQ(row["hash"], sha256_hex(read_file(row["path"].get<std::string>())));
    distinct.insert(row["hash"].get<std::string>());
  }
  EXPECT_EQ(distinct.size(), 121u);
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets a JOIN native_exact x ON x.id=a.id WHERE a.mtime IS x.mtime AND "
                      "a.size IS x.size"),
            133);
}

}  // namespace
}  // namespace tovi::test::ingest_test
