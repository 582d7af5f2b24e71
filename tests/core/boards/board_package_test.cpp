// Board packages, file dialogs and the board image export through a real
// tovi-core whose file dialog is a stand-in that logs its arguments and
// answers what the test chose.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <regex>

#include "core/boards/zurar_document.h"
#include "core/boards/zurar_pdf_export.h"
#include "shared/base64.h"
#include "shared/hash.h"
#include "tests/core/boards/board_media_fixtures.h"
#include "tests/support/library_service.h"

namespace tovi::test {
namespace {

std::string big_endian(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

// A package of this header text and these file bytes.
std::string package_bytes(const std::string& header, const std::string& payload, int64_t length_delta = 0) {
  return "TOVIBOARD1\n" + big_endian(static_cast<uint32_t>(header.size() + length_delta)) + header + payload;
}

struct BoardLibrary {
  BoardLibrary(const fs::path& root, const std::string& name) : res(root / (name + "-res")) {
    lib = std::make_unique<LibraryService>(root / name, res.env());
  }
  fs::path data() const { return lib->data_dir; }
  Json add(const std::vector<fs::path>& paths) {
    Json list = Json::array();
    for (const auto& p : paths) list.push_back(p.string());
    return lib->result("zurarAddFiles", Json::array({list}));
  }
  // zurar-media's entries other than "pdf".
  std::vector<std::string> extraction_folders() const {
    std::vector<std::string> names;
    if (!fs::exists(data() / "zurar-media")) return names;
    for (const auto& name : names_in(data() / "zurar-media"))
      if (name != "pdf") names.push_back(name);
    return names;
  }

  MediaResources res;
  std::unique_ptr<LibraryService> lib;
};

Json asset_node(const std::string& id, int64_t asset) { return board_node("asset", id, {{"asset", asset}}); }

TEST(BoardPackage, ABoardTravelsToAnotherLibraryWithItsMedia) {
  TempDir dir;
  const fs::path media = dir / "media";
  ASSERT_TRUE(make_png(media / "red.png"));
  ASSERT_TRUE(make_jpeg(media / "test.jpg"));
  ASSERT_TRUE(make_mp4(media / "clip.mp4"));
  write_file(media / "doc.pdf", pages_pdf(3));

  BoardLibrary one(dir.path(), "one");
  const Json facts = one.add({media / "red.png", media / "test.jpg", media / "clip.mp4", media / "doc.pdf"});
  ASSERT_EQ(facts.size(), 4u) << facts;
  Json nodes = Json::array();
  for (size_t i = 0; i < facts.size(); ++i) nodes.push_back(asset_node("n" + std::to_string(i), facts[i]["id"]));
  nodes.push_back(asset_node("again", facts[0]["id"]));  // shown twice, packed once
  nodes.push_back(board_node("note", "note"));
  const Json doc = {{"name", "旅行/板:1"}, {"nodes", nodes}};

  const fs::path package = dir / "out.toviboard";
  one.res.answer(package.string());
  EXPECT_EQ(one.lib->result("zurarPack", Json::array({doc})), true);
  EXPECT_EQ(one.res.dialogs(), (std::vector<std::vector<std::string>>{{"save", "旅行_板_1.toviboard"}}));

  // The header lists each reference once, in the order the nodes show them.
  const std::string bytes = read_file(package);
  ASSERT_EQ(bytes.substr(0, 11), "TOVIBOARD1\n");
  const uint32_t length =
      (uint8_t(bytes[11]) << 24) | (uint8_t(bytes[12]) << 16) | (uint8_t(bytes[13]) << 8) | uint8_t(bytes[14]);
  const Json header = Json::parse(bytes.substr(15, length));
  EXPECT_EQ(bytes.substr(15, length), to_compact(header));
  ASSERT_EQ(header["files"].size(), 4u);
  uint64_t total = 15 + length;
  std::vector<std::string> digests;
  for (size_t i = 0; i < 4; ++i) {
    const Json& entry = header["files"][i];
    EXPECT_EQ(entry["asset"], facts[i]["id"]);
    const uint64_t size = entry["size"].get<uint64_t>();
    digests.push_back(sha256_hex(bytes.substr(total, size)));
    total += size;
  }
  EXPECT_EQ(total, bytes.size());
  EXPECT_EQ(header["files"][3]["name"], sha256_hex(read_file(media / "doc.pdf")) + ".pdf");
  EXPECT_EQ(digests[0], sha256_hex(read_file(media / "red.png")));

  BoardLibrary two(dir.path(), "two");
  two.res.answer(package.string());
  const Json board = two.lib->result("zurarUnpack", Json::array());
  EXPECT_EQ(two.res.dialogs(), (std::vector<std::vector<std::string>>{{"open", "选择要打开的 .toviboard 素材包"}}));
  EXPECT_EQ(board["name"], "旅行/板:1");
  ASSERT_EQ(board["nodes"].size(), 6u);
  const auto folders = two.extraction_folders();
  ASSERT_EQ(folders.size(), 1u);
  for (size_t i = 0; i < 4; ++i) {
    const int64_t ref = board["nodes"][i]["asset"].get<int64_t>();
    if (i < 3) {
      const auto rows = two.lib->rows("SELECT path FROM assets WHERE id=?", {ref});
      ASSERT_EQ(rows.size(), 1u) << ref;
      EXPECT_EQ(sha256_hex(read_file(rows[0]["path"].get<std::string>())), digests[i]);
      EXPECT_EQ(fs::path(rows[0]["path"].get<std::string>()).parent_path().filename(), folders[0]);
    } else {
      EXPECT_LT(ref, 0);
      EXPECT_EQ(two.lib->rows("SELECT digest FROM tovi_zurar_docs WHERE id=?", {-ref})[0]["digest"], digests[3]);
    }
  }
  EXPECT_EQ(board["nodes"][4]["asset"], board["nodes"][0]["asset"]);
  // The PDF was not left in the extraction folder.
  EXPECT_EQ(names_in(two.data() / "zurar-media" / folders[0]).size(), 3u);

  // Opened again: a second board and folder, the PDF still stored once.
  const Json second = two.lib->result("zurarUnpack", Json::array());
  EXPECT_NE(second["id"], board["id"]);
  EXPECT_EQ(second["nodes"][3]["asset"], board["nodes"][3]["asset"]);
  EXPECT_EQ(two.extraction_folders().size(), 2u);
  EXPECT_EQ(two.lib->count("SELECT count(*) FROM tovi_zurar_docs"), 1);
  EXPECT_EQ(two.lib->count("SELECT count(*) FROM tovi_boards"), 2);
}

TEST(BoardPackage, DamagedPackagesAreRefusedWithoutTrace) {
  TempDir dir;
  BoardLibrary lib(dir.path(), "lib");
  const std::string png = "\x89PNG";
  const auto header = [](const Json& files, const Json& nodes) {
    return to_compact(Json{{"files", files}, {"zurar", {{"name", "b"}, {"nodes", nodes}}}});
  };
  const Json one_file = Json::array({{{"asset", 7}, {"name", "a.png"}, {"size", 4}}});
  const Json one_node = Json::array({asset_node("a", 7)});
  struct Case {
    std::string name, bytes, error;
  } cases[] = {
      {"one byte more", package_bytes(header(one_file, one_node), png + "x"), "素材包数据不完整"},
      {"one byte less", package_bytes(header(one_file, one_node), png.substr(0, 3)), "素材包数据不完整"},
      {"header length +1", package_bytes(header(one_file, one_node), png, 1), ""},
      {"header length above the limit", "TOVIBOARD1\n" + big_endian(25165825) + "{}", "素材包头过大"},
      {"wrong magic", "TOVIBOARD2\n" + big_endian(2) + "{}", "无法识别素材包"},
      {"short", "TOVIBOARD1\n", ""},
      {"repeated asset",
       package_bytes(header(Json::array({{{"asset", 7}, {"name", "a.png"}, {"size", 2}},
                                         {{"asset", 7}, {"name", "b.png"}, {"size", 2}}}),
                            one_node),
                     png),
       "重复的素材编号"},
      {"notes.txt",
       package_bytes(header(Json::array({{{"asset", 7}, {"name", "notes.txt"}, {"size", 4}}}), one_node), png),
       "不支持的原件格式"},
      {"size -1", package_bytes(header(Json::array({{{"asset", 7}, {"name", "a.png"}, {"size", -1}}}), one_node), ""),
       "无效原件大小"},
      {"size 1.5",
       package_bytes(header(Json::array({{{"asset", 7}, {"name", "a.png"}, {"size", 1.5}}}), one_node), png),
       "无效原件大小"},
      {"asset text",
       package_bytes(header(Json::array({{{"asset", "7"}, {"name", "a.png"}, {"size", 4}}}), one_node), png),
       "无效的素材编号"},
      {"files not a list", package_bytes(to_compact(Json{{"files", 1}, {"zurar", {{"nodes", Json::array()}}}}), ""),
       "素材列表无效"},
      {"node without entry",
       package_bytes(header(one_file, Json::array({asset_node("a", 7), asset_node("b", 9)})), png), "素材包中缺少原件"},
      {"name leading to the parent folder",
       package_bytes(header(Json::array({{{"asset", 7}, {"name", "x/.png/.."}, {"size", 4}}}), one_node), png),
       "不支持的原件格式"},
      {"not json", package_bytes("{nope", ""), ""},
  };
  for (const Case& c : cases) {
    write_file(dir / "bad.toviboard", c.bytes);
    lib.res.answer((dir / "bad.toviboard").string());
    const std::string error = lib.lib->error("zurarUnpack", Json::array());
    if (c.error.empty())
      EXPECT_NE(error, "") << c.name;
    else
      EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(lib.extraction_folders(), std::vector<std::string>()) << c.name;
    EXPECT_EQ(lib.lib->count("SELECT count(*) FROM tovi_boards"), 0) << c.name;
    EXPECT_EQ(lib.lib->count("SELECT count(*) FROM assets"), 0) << c.name;
  }
  // A package without files and a board without asset nodes opens and
  // leaves no folder.
  write_file(dir / "empty.toviboard", package_bytes(header(Json::array(), Json::array({board_node("note", "n")})), ""));
  lib.res.answer((dir / "empty.toviboard").string());
  EXPECT_EQ(lib.lib->result("zurarUnpack", Json::array())["name"], "b");
  EXPECT_EQ(lib.extraction_folders(), std::vector<std::string>());
}

// A package that fails at its last entry, after every image before it was
// copied, measured and added inside the import's transaction: the answer
// is that entry's error, and the library keeps no board, no asset, no
// source and no extracted file of it.
TEST(BoardPackage, AFailureAtTheLastEntryLeavesNothingOfThePackage) {
  TempDir dir;
  const char* colours[] = {"red", "green", "blue", "yellow", "white", "black"};
  Json files = Json::array();
  Json nodes = Json::array();
  std::string payload;
  for (int i = 0; i < 6; ++i) {
    const fs::path image = dir / "media" / (std::string(colours[i]) + ".png");
    ASSERT_TRUE(make_png(image, colours[i]));
    const std::string bytes = read_file(image);
    files.push_back({{"asset", i + 1}, {"name", image.filename().string()}, {"size", bytes.size()}});
    nodes.push_back(asset_node("n" + std::to_string(i), i + 1));
    payload += bytes;
  }
  const std::string pdf = pages_pdf(2);
  files.push_back({{"asset", 99}, {"name", "doc.pdf"}, {"size", pdf.size()}});
  nodes.push_back(asset_node("pdf", 99));
  payload += pdf;
  write_file(dir / "late.toviboard",
             package_bytes(to_compact(Json{{"files", files}, {"zurar", {{"name", "b"}, {"nodes", nodes}}}}), payload));

  struct Case {
    const char* name;
    const char* renderer;  // the PDF renderer's script; none: no renderer
    std::string error;
  };
  const Case cases[] = {
      {"no renderer", nullptr, "当前安装缺少适用于本机的 PDF 渲染组件，请安装完整版本"},
      {"renderer fails", "printf 'damaged' >&2; exit 1", "PDF 无法打开、已加密或页码无效：damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoardLibrary lib(dir.path(), std::string("lib-") + (c.renderer ? "fails" : "none"));
    fs::remove(lib.res.bin / "tovi-board-pdf");
    if (c.renderer) write_program(lib.res.bin / "tovi-board-pdf", std::string("#!/bin/sh\n") + c.renderer + "\n");
    lib.res.answer((dir / "late.toviboard").string());
    EXPECT_EQ(lib.lib->error("zurarUnpack", Json::array()), c.error);
    for (const char* table : {"tovi_boards", "assets", "sources", "tovi_zurar_docs", "assets_fts"})
      EXPECT_EQ(lib.lib->count(std::string("SELECT count(*) FROM ") + table), 0) << table;
    EXPECT_EQ(lib.extraction_folders(), std::vector<std::string>());

    // With a working renderer the same package opens whole.
    lib.res.use_real("tovi-board-pdf");
    const Json board = lib.lib->result("zurarUnpack", Json::array());
    ASSERT_EQ(board["nodes"].size(), 7u) << board;
    EXPECT_EQ(lib.lib->count("SELECT count(*) FROM assets"), 6);
    EXPECT_EQ(lib.lib->count("SELECT count(*) FROM assets WHERE status=1 AND width=64 AND height=48"), 6);
    EXPECT_EQ(lib.lib->count("SELECT count(*) FROM tovi_zurar_docs"), 1);
    EXPECT_EQ(lib.extraction_folders().size(), 1u);
  }
}

// What a library holds, table by table and file by file, for comparing it
// before and after an import: each table's rows (a counts table's rows
// whose count is not zero, and their total; the journal's unsettled
// operations), leaving out the full-text index's own storage (its table's
// rows count), and every file name below the library folder but the
// database's own.
std::map<std::string, std::string> library_contents(BoardLibrary& lib) {
  std::map<std::string, std::string> contents;
  for (const Json& table :
       lib.lib->rows("SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                     "AND name NOT LIKE 'assets_fts_%' ORDER BY name")) {
    const std::string name = table["name"];
    const bool counts = lib.lib->count("SELECT count(*) FROM pragma_table_info(?) WHERE name='n'", {name}) == 1;
    std::string sql = counts ? "SELECT count(*) || ':' || total(n) AS c FROM \"" + name + "\" WHERE n<>0"
                             : "SELECT count(*) AS c FROM \"" + name + "\"";
    // The file-operation journal keeps its settled rows; what is still to
    // be done counts.
    if (name == "file_operations") sql = "SELECT count(*) AS c FROM file_operations WHERE state='prepared'";
    // The count of asset changes only grows (assets taken back were
    // changes too, which the next start's upkeep must see), and the
    // service's threads keep their settings and the records of the upkeep
    // they finished at their own pace.
    if (name == "settings" || name == "asset_change_count" || name.rfind("upkeep_", 0) == 0) continue;
    contents["table " + name] = to_compact(lib.lib->rows(sql)[0]["c"]);
  }
  contents["table assets_fts"] = std::to_string(lib.lib->count("SELECT count(*) FROM assets_fts"));
  for (const auto& entry : fs::recursive_directory_iterator(lib.data())) {
    const fs::path name = fs::relative(entry.path(), lib.data());
    // The service's own threads write their lock and settings at their
    // own pace, whatever the test does.
    if (name.native().rfind("library.db", 0) == 0 || name == ".native-import.lock") continue;
    // A start writes the record of its passed check only once the
    // database file has stood unchanged for a moment, so on a loaded
    // machine the later start writes it and the quicker one does not.
    if (name == ".tovi-library-check.json") continue;
    // A thumbnail folder holds the thumbnails of every asset whose id
    // falls in it, and the boards' media folders hold every package's and
    // PDF's files, so they stay once made.
    const bool shared_folder = name == "thumbs" || name.parent_path() == "thumbs" || name == "zurar-media" ||
                               name == fs::path("zurar-media") / "pdf";
    if (entry.is_directory() && shared_folder) continue;
    contents["file " + name.string()] = entry.is_directory() ? "folder" : "file";
  }
  return contents;
}

// The entries of `after` that differ from `before`, for a readable failure.
std::string changed(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [key, value] : after)
    if (!before.contains(key) || before.at(key) != value) out += key + " = " + value + "\n";
  for (const auto& [key, value] : before)
    if (!after.contains(key)) out += key + " gone\n";
  return out;
}

// A package of `count` different 32-px images and, at the end, a PDF of
// each page count in `pdf_pages` (by default one PDF of one page), written
// to `package`.
void write_images_and_pdf_package(const fs::path& work, int count, const fs::path& package,
                                  const std::vector<int>& pdf_pages = {1}) {
  const fs::path images = work / "images";
  fs::create_directories(images);
  const ProcessResult made =
      run_process({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=s=32x32:r=25", "-frames:v",
                   std::to_string(count), (images / "img%02d.png").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  Json files = Json::array(), nodes = Json::array();
  std::string payload;
  for (int i = 1; i <= count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "img%02d.png", i);
    const std::string bytes = read_file(images / name);
    files.push_back({{"asset", i}, {"name", name}, {"size", bytes.size()}});
    nodes.push_back(asset_node("n" + std::to_string(i), i));
    payload += bytes;
  }
  for (size_t i = 0; i < pdf_pages.size(); ++i) {
    const std::string pdf = pages_pdf(pdf_pages[i]);
    const int64_t asset = -3 - static_cast<int64_t>(i);
    files.push_back({{"asset", asset}, {"name", "doc" + std::to_string(i) + ".pdf"}, {"size", pdf.size()}});
    nodes.push_back(asset_node("pdf" + std::to_string(i), asset));
    payload += pdf;
  }
  write_file(package,
             package_bytes(to_compact(Json{{"files", files}, {"zurar", {{"name", "b"}, {"nodes", nodes}}}}), payload));
}

// More images than one chunk of the add holds on any machine (four for each
// of at most eight measuring threads).
constexpr int kManyImages = 40;

// A package of more images than one chunk of the add holds, whose PDF at
// the end fails after every image was added and committed chunk by chunk: the
// import takes each of them back, so the library holds exactly what it
// held before (its own earlier asset with its thumbnail and source, no
// board, asset, source, file-index row, thumbnail or extracted file of the
// package), and the same package opens whole once the PDF can be read.
TEST(BoardPackage, AFailureAfterTheImagesCommittedTakesThemAllBack) {
  TempDir dir;
  constexpr int kImages = kManyImages;
  ASSERT_NO_FATAL_FAILURE(write_images_and_pdf_package(dir.path(), kImages, dir / "many.toviboard"));
  ASSERT_TRUE(make_png(dir / "own" / "own.png"));

  struct Case {
    const char* name;
    const char* renderer;  // the PDF renderer's script; none: no renderer
    std::string error;
  };
  const Case cases[] = {
      {"no renderer", nullptr, "当前安装缺少适用于本机的 PDF 渲染组件，请安装完整版本"},
      {"renderer fails", "printf 'damaged' >&2; exit 1", "PDF 无法打开、已加密或页码无效：damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoardLibrary lib(dir.path(), std::string("many-") + (c.renderer ? "fails" : "none"));
    const Json own = lib.add({dir / "own" / "own.png"});
    ASSERT_EQ(own.size(), 1u);
    fs::remove(lib.res.bin / "tovi-board-pdf");
    if (c.renderer) write_program(lib.res.bin / "tovi-board-pdf", std::string("#!/bin/sh\n") + c.renderer + "\n");
    lib.res.answer((dir / "many.toviboard").string());
    const auto before = library_contents(lib);
    ASSERT_EQ(before.at("table assets"), "1");
    ASSERT_EQ(before.at("table storage_roots"), "1");

    EXPECT_EQ(lib.lib->error("zurarUnpack", Json::array()), c.error);
    const auto after = library_contents(lib);
    EXPECT_EQ(after, before) << changed(before, after);
    EXPECT_EQ(lib.lib->count("SELECT count(*) FROM file_operations WHERE kind='zurarImport' AND state='rolled_back'"),
              1);
    EXPECT_EQ(lib.lib->count("SELECT count(*) FROM assets WHERE id=? AND status=1", {own[0]["id"]}), 1);

    lib.res.use_real("tovi-board-pdf");
    const Json board = lib.lib->result("zurarUnpack", Json::array());
    ASSERT_EQ(board["nodes"].size(), static_cast<size_t>(kImages) + 1) << board;
    EXPECT_EQ(lib.lib->count("SELECT count(*) FROM assets WHERE status=1"), kImages + 1);
    EXPECT_EQ(lib.lib->count("SELECT count(*) FROM sources"), kImages + 1);
    EXPECT_EQ(lib.lib->count("SELECT count(*) FROM asset_files"), kImages + 1);
    EXPECT_EQ(lib.lib->count("SELECT count(*) FROM tovi_boards"), 1);
    EXPECT_EQ(lib.extraction_folders().size(), 1u);
  }
}

// The service is killed while a PDF is being read, after every image of
// the package was committed chunk by chunk and before the board was: the
// next start takes the images back by the import's journal row, removes
// the PDF copies (and first-page renders) that the import was the first
// to store and no row names, and the leftover sweep removes the
// extraction folder, so the library holds exactly what it held before. A
// copy that was stored before the import, or one the import wrote through
// a PDF folder that is a link, stays.
TEST(BoardPackage, AnImportKilledWhileReadingAPdfLeavesNothingAtTheNextStart) {
  struct Case {
    const char* name;
    std::vector<int> pdf_pages;  // the package's PDFs; the renderer waits at the last
    int images = 3;              // before the PDFs
    bool stored_before = false;  // the last PDF's copy is in the PDF folder already
    bool linked_folder = false;  // the PDF folder is a link to a folder elsewhere
  };
  const Case cases[] = {
      {.name = "its only PDF, after more images than a chunk", .pdf_pages = {1}, .images = kManyImages},
      {.name = "its second PDF, the first one read", .pdf_pages = {2, 1}},
      {.name = "a copy stored before", .pdf_pages = {1}, .stored_before = true},
      {.name = "the PDF folder behind a link", .pdf_pages = {1}, .linked_folder = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(write_images_and_pdf_package(dir.path(), c.images, dir / "many.toviboard", c.pdf_pages));
    BoardLibrary lib(dir.path(), "killed");
    const fs::path pdf_folder = lib.data() / "zurar-media" / "pdf";
    const std::string last = sha256_hex(pages_pdf(c.pdf_pages.back()));
    if (c.stored_before) write_file(pdf_folder / (last + ".pdf"), pages_pdf(c.pdf_pages.back()));
    if (c.linked_folder) {
      fs::create_directories(dir / "elsewhere");
      fs::create_directories(pdf_folder.parent_path());
      fs::create_directory_symlink(dir / "elsewhere", pdf_folder);
    }
    const auto before = library_contents(lib);
    // The renderer reads every PDF but the last with the real program; at
    // the last it says it started, then waits until the test lets it end
    // (or its parent is gone).
    const fs::path started = dir / "renderer-started";
    const fs::path release = dir / "renderer-release";
    const fs::path real_reads = dir / "real-reads";
    write_file(real_reads, std::to_string(c.pdf_pages.size() - 1));
    fs::remove(lib.res.bin / "tovi-board-pdf");  // a link to the real one
    const std::string reads = "'" + real_reads.string() + "'";
    write_program(lib.res.bin / "tovi-board-pdf",
                  "#!/bin/sh\nn=$(cat " + reads + ")\nif [ \"$n\" -gt 0 ]; then\n  echo $((n - 1)) > " + reads +
                      "\n  exec '" + (kBuildBin / "tovi-board-pdf").string() + "' \"$@\"\nfi\ntouch '" +
                      started.string() + "'\nwhile kill -0 $PPID 2>/dev/null && [ ! -e '" + release.string() +
                      "' ]; do sleep 0.05; done\n");
    lib.res.answer((dir / "many.toviboard").string());
    lib.lib->core.send_line(to_compact(Json{{"id", 1}, {"method", "zurarUnpack"}, {"args", Json::array()}}));
    ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
    EXPECT_EQ(lib.lib->count("SELECT count(*) FROM assets"), c.images);
    EXPECT_EQ(lib.lib->count("SELECT count(*) FROM file_operations WHERE kind='zurarImport' AND state='prepared'"), 1);
    // The copies the import stored so far, and the first PDF's first page.
    for (int pages : c.pdf_pages) EXPECT_TRUE(fs::exists(pdf_folder / (sha256_hex(pages_pdf(pages)) + ".pdf")));
    if (c.pdf_pages.size() > 1) {
      EXPECT_TRUE(fs::exists(pdf_folder / (sha256_hex(pages_pdf(c.pdf_pages[0])) + "-1.png")));
    }
    ASSERT_EQ(::kill(lib.lib->core.pid(), SIGKILL), 0);
    lib.lib.reset();
    write_file(release, "");

    // The next start reaches the library through a link and an odd
    // spelling: the recovery still finds the extraction folder and the PDF
    // folder as its own.
    fs::create_directory_symlink(dir / "killed", dir / "linked");
    lib.lib = std::make_unique<LibraryService>(dir / "linked" / "." / "", lib.res.env());
    // Serving: the start-up's recovery and sweep are done.
    ASSERT_TRUE(lib.lib->call("version", Json::array()).contains("result"));
    const auto after = library_contents(lib);
    EXPECT_EQ(after, before) << changed(before, after);
    if (c.stored_before) {
      EXPECT_EQ(read_file(pdf_folder / (last + ".pdf")), pages_pdf(c.pdf_pages.back()));
    }
    if (c.linked_folder) {
      EXPECT_EQ(names_in(dir / "elsewhere"), std::vector<std::string>{last + ".pdf"});
    }
    EXPECT_EQ(lib.lib->count("SELECT count(*) FROM file_operations WHERE kind='zurarImport' AND state='rolled_back'"),
              1);

    // The same package opens whole with a renderer that works.
    lib.res.use_real("tovi-board-pdf");
    const Json reply = lib.lib->call("zurarUnpack", Json::array());
    ASSERT_TRUE(reply.contains("result")) << reply;
    ASSERT_EQ(reply["result"]["nodes"].size(), c.images + c.pdf_pages.size()) << reply;
    EXPECT_EQ(lib.lib->count("SELECT count(*) FROM assets WHERE status=1"), c.images);
    EXPECT_EQ(lib.lib->count("SELECT count(*) FROM tovi_zurar_docs"), static_cast<int64_t>(c.pdf_pages.size()));
  }
}

// The files of a package are copied and hashed several at once, its media
// measured and added chunk by chunk and the PDF after them: the rows still
// come in the entries' order, as if each file were
// added by itself, one source each; two files of one size are known as
// exact duplicates by the digest of the bytes taken out of the package; and
// once the board is committed every new asset's prompt metadata was read.
TEST(BoardPackage, APackagesRowsComeInItsEntriesOrder) {
  TempDir dir;
  const fs::path media = dir / "media";
  ASSERT_TRUE(make_png(media / "red.png"));
  ASSERT_TRUE(make_jpeg(media / "test.jpg"));
  ASSERT_TRUE(make_mp4(media / "clip.mp4"));
  ASSERT_TRUE(make_png(media / "blue.png", "blue", "32x32"));
  const std::string pdf = pages_pdf(1);
  // Entry name, asset reference and bytes, in the package's order.
  const std::vector<std::tuple<std::string, int64_t, std::string>> entries = {
      {"red.png", 40, read_file(media / "red.png")},
      {"test.jpg", 30, read_file(media / "test.jpg")},
      {"doc.pdf", -5, pdf},
      {"clip.mp4", 20, read_file(media / "clip.mp4")},
      {"again.png", 10, read_file(media / "red.png")},
      {"blue.png", 50, read_file(media / "blue.png")},
  };
  Json files = Json::array(), nodes = Json::array();
  std::string payload;
  for (const auto& [name, asset, bytes] : entries) {
    files.push_back({{"asset", asset}, {"name", name}, {"size", bytes.size()}});
    nodes.push_back(asset_node("n" + std::to_string(asset), asset));
    payload += bytes;
  }
  write_file(dir / "order.toviboard",
             package_bytes(to_compact(Json{{"files", files}, {"zurar", {{"name", "b"}, {"nodes", nodes}}}}), payload));

  for (const bool worker : {false, true}) {
    SCOPED_TRACE(worker ? "worker" : "programs");
    BoardLibrary lib(dir.path(), worker ? "order-worker" : "order-programs");
    if (worker) lib.res.use_real("tovi-media-worker");
    lib.res.answer((dir / "order.toviboard").string());
    const Json board = lib.lib->result("zurarUnpack", Json::array());
    ASSERT_EQ(board["nodes"].size(), entries.size()) << board;

    // Asset and source ids rise in the entries' order; the PDF is no asset.
    const auto rows = lib.lib->rows(
        "SELECT a.id,a.name,a.source_id,s.path,s.kind FROM assets a "
        "JOIN sources s ON s.id=a.source_id ORDER BY a.id");
    ASSERT_EQ(rows.size(), 5u);
    const std::vector<std::string> names = {"40-red.png", "30-test.jpg", "20-clip.mp4", "10-again.png", "50-blue.png"};
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i]["name"], names[i]);
      EXPECT_EQ(rows[i]["kind"], "file");
      EXPECT_EQ(fs::path(rows[i]["path"].get<std::string>()).filename(), names[i]);
      if (i > 0) {
        EXPECT_GT(rows[i]["source_id"].get<int64_t>(), rows[i - 1]["source_id"].get<int64_t>());
      }
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      const int64_t ref = board["nodes"][i]["asset"].get<int64_t>();
      if (std::get<0>(entries[i]) == "doc.pdf") {
        EXPECT_LT(ref, 0);
        continue;
      }
      EXPECT_EQ(lib.lib->rows("SELECT name FROM assets WHERE id=?", {ref})[0]["name"],
                std::to_string(std::get<1>(entries[i])) + "-" + std::get<0>(entries[i]));
    }

    // The two copies of red.png share a size, so both carry their digest.
    const std::string red = sha256_hex(std::get<2>(entries[0]));
    const auto exact =
        lib.lib->rows("SELECT a.name,x.hash FROM native_exact x JOIN assets a ON a.id=x.id ORDER BY a.id");
    ASSERT_EQ(exact.size(), 2u) << Json(exact);
    EXPECT_EQ(exact[0]["name"], "40-red.png");
    EXPECT_EQ(exact[0]["hash"], red);
    EXPECT_EQ(exact[1]["name"], "10-again.png");
    EXPECT_EQ(exact[1]["hash"], red);

    EXPECT_EQ(lib.lib->count("SELECT count(*) FROM native_prompt_scan"), 5);
    EXPECT_EQ(lib.lib->count("SELECT count(*) FROM assets WHERE status=1"), 5);
  }
}

// A package from someone else whose pictures are HLS playlists naming a
// video elsewhere on this machine: the board shows nothing of that video,
// with the media worker and with ffprobe and ffmpeg alone.
TEST(BoardPackage, APlaylistInsideAPackageShowsNothingOfTheFileItNames) {
  TempDir dir;
  const fs::path other = dir / "elsewhere" / "other.ts";
  fs::create_directories(other.parent_path());
  const ProcessResult made =
      run_process({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=320x240:r=25", "-t", "3",
                   "-c:v", "mpeg2video", "-f", "mpegts", other.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3,\n" + other.string() + "\n#EXT-X-ENDLIST\n";
  const Json files = Json::array({{{"asset", 7}, {"name", "a.png"}, {"size", playlist.size()}},
                                  {{"asset", 8}, {"name", "b.mp4"}, {"size", playlist.size()}}});
  const Json nodes = Json::array({asset_node("a", 7), asset_node("b", 8)});
  write_file(dir / "from-elsewhere.toviboard",
             package_bytes(to_compact(Json{{"files", files}, {"zurar", {{"name", "b"}, {"nodes", nodes}}}}),
                           playlist + playlist));
  for (const bool worker : {false, true}) {
    SCOPED_TRACE(worker ? "worker" : "programs");
    BoardLibrary lib(dir.path(), worker ? "worker" : "programs");
    if (worker) lib.res.use_real("tovi-media-worker");
    lib.res.answer((dir / "from-elsewhere.toviboard").string());
    const Json board = lib.lib->result("zurarUnpack", Json::array());
    ASSERT_EQ(board["nodes"].size(), 2u) << board;
    const auto rows = lib.lib->rows("SELECT id,kind,width,height,duration,status,meta FROM assets");
    ASSERT_EQ(rows.size(), 2u);
    for (const Json& row : rows) {
      EXPECT_EQ(row["width"], 0);
      EXPECT_EQ(row["height"], 0);
      EXPECT_EQ(row["duration"], 0.0);
      EXPECT_EQ(row["status"], 2);
      EXPECT_EQ(row["meta"], "null");
    }
  }
}

// The count of entries is bounded, as the format bounds it: 30,000 pass
// the header's checks, 30,001 do not. The document shows the first 30,000
// entries (as many nodes as it may hold), normalised as the packer writes
// it, so the largest header is read too.
TEST(BoardPackage, APackageOfMoreThanThirtyThousandEntriesIsRefused) {
  TempDir dir;
  BoardLibrary lib(dir.path(), "lib");
  auto package = [](int count, const std::string& extra) {
    Json files = Json::array(), nodes = Json::array();
    for (int i = 0; i < count; ++i) {
      files.push_back({{"asset", i}, {"name", "a.png"}, {"size", 0}});
      if (i < 30000) nodes.push_back(asset_node("n" + std::to_string(i), i));
    }
    auto document = normalize_zurar_document(Json{{"name", "b"}, {"nodes", nodes}});
    EXPECT_TRUE(document.ok());
    return package_bytes(to_compact(Json{{"files", files}, {"zurar", document.value()}}), extra);
  };
  struct Case {
    int count;
    std::string error;
  };
  // One byte too many behind 30,000 entries shows that their count passed.
  for (const Case& c : {Case{30001, "素材过多"}, Case{30000, "素材包数据不完整"}}) {
    write_file(dir / "many.toviboard", package(c.count, "x"));
    lib.res.answer((dir / "many.toviboard").string());
    EXPECT_EQ(lib.lib->error("zurarUnpack", Json::array()), c.error) << c.count;
    EXPECT_EQ(lib.extraction_folders(), std::vector<std::string>()) << c.count;
  }
}

// A PDF's first page is rendered before the import's last transaction:
// while the renderer runs (a stand-in that waits until the test lets it go
// on to the real one), another writer commits, and the import ends with
// the PDF's row and the board once the page is done.
TEST(BoardPackage, AnotherWriterCommitsWhileAPackagesPdfRenders) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(write_images_and_pdf_package(dir.path(), 3, dir / "pdf.toviboard"));
  BoardLibrary lib(dir.path(), "lib");
  const fs::path started = dir / "renderer-started";
  const fs::path release = dir / "renderer-release";
  const fs::path pid = dir / "renderer-pid";
  fs::remove(lib.res.bin / "tovi-board-pdf");  // a link to the real one
  write_program(lib.res.bin / "tovi-board-pdf",
                "#!/bin/sh\necho $$ > '" + pid.string() + "'\ntouch '" + started.string() +
                    "'\nwhile kill -0 $PPID 2>/dev/null && [ ! -e '" + release.string() +
                    "' ]; do sleep 0.05; done\nexec '" + (kBuildBin / "tovi-board-pdf").string() + "' \"$@\"\n");
  lib.res.answer((dir / "pdf.toviboard").string());
  lib.lib->core.send_line(to_compact(Json{{"id", 1}, {"method", "zurarUnpack"}, {"args", Json::array()}}));
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
  // Each try waits for the lock as long as the test's connection waits.
  EXPECT_TRUE(eventually(
      [&] { return exec_batch(lib.lib->state.db, "INSERT INTO settings(key,value) VALUES('other','1')").ok(); }));
  // The renderer still waits: its deadline did not end it first.
  EXPECT_EQ(::kill(std::stoi(read_file(pid)), 0), 0);
  EXPECT_EQ(lib.lib->count("SELECT count(*) FROM tovi_boards"), 0);
  EXPECT_EQ(lib.lib->count("SELECT count(*) FROM tovi_zurar_docs"), 0);

  write_file(release, "");
  const Json reply = Json::parse(lib.lib->core.read_line(400000));
  ASSERT_TRUE(reply.contains("result")) << reply;
  const Json& nodes = reply["result"]["nodes"];
  ASSERT_EQ(nodes.size(), 4u) << reply;
  const auto docs = lib.lib->rows("SELECT id,pages FROM tovi_zurar_docs");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(nodes[3]["asset"], -docs[0]["id"].get<int64_t>());
  EXPECT_EQ(docs[0]["pages"], 1);
  // The stored board, its PDF's reference filled in the last transaction,
  // is the board the import answered.
  EXPECT_EQ(lib.lib->result("zurarGet", Json::array({reply["result"]["id"]})), reply["result"]);
  EXPECT_EQ(lib.lib->count("SELECT count(*) FROM settings WHERE key='other'"), 1);
  EXPECT_EQ(lib.lib->count("SELECT count(*) FROM tovi_boards"), 1);
  EXPECT_EQ(lib.lib->count("SELECT count(*) FROM assets WHERE status=1"), 3);
}

// The import takes the write lock when it begins, so a writer that holds
// it meanwhile makes the import wait instead of failing it halfway.
TEST(BoardPackage, AnImportWaitsForAnotherWriter) {
  TempDir dir;
  ASSERT_TRUE(make_png(dir / "media" / "red.png"));
  write_file(dir / "media" / "doc.pdf", pages_pdf(1));
  BoardLibrary one(dir.path(), "one");
  const Json facts = one.add({dir / "media" / "red.png", dir / "media" / "doc.pdf"});
  ASSERT_EQ(facts.size(), 2u);
  const Json doc = {{"name", "b"},
                    {"nodes", Json::array({asset_node("a", facts[0]["id"]), asset_node("p", facts[1]["id"])})}};
  one.res.answer((dir / "b.toviboard").string());
  ASSERT_EQ(one.lib->result("zurarPack", Json::array({doc})), true);

  BoardLibrary two(dir.path(), "two");
  two.res.answer((dir / "b.toviboard").string());
  LibraryService& lib = *two.lib;
  ASSERT_TRUE(exec_batch(lib.state.db, "BEGIN IMMEDIATE; INSERT INTO settings(key,value) VALUES('other','1');").ok());
  lib.core.send_line(to_compact(Json{{"id", 1}, {"method", "zurarUnpack"}, {"args", Json::array()}}));
  // Both files are taken out of the package before the import's first
  // write, which then waits for the lock.
  ASSERT_TRUE(eventually([&] {
    const auto folders = two.extraction_folders();
    if (folders.size() != 1) return false;
    const auto names = names_in(two.data() / "zurar-media" / folders[0]);
    return std::count_if(names.begin(), names.end(), [](const std::string& n) { return n[0] != '.'; }) == 2;
  }));
  ASSERT_TRUE(exec_batch(lib.state.db, "COMMIT").ok());
  const Json reply = Json::parse(lib.core.read_line(120000));
  ASSERT_TRUE(reply.contains("result")) << reply;
  EXPECT_EQ(reply["result"]["nodes"].size(), 2u);
  EXPECT_EQ(lib.count("SELECT count(*) FROM tovi_boards"), 1);
}

TEST(BoardPackage, PackingOntoASourceIsRefusedAndAnyOtherFileReplaced) {
  TempDir dir;
  ASSERT_TRUE(make_png(dir / "media" / "red.png"));
  BoardLibrary lib(dir.path(), "lib");
  const int64_t id = lib.add({dir / "media" / "red.png"})[0]["id"].get<int64_t>();
  const Json doc = {{"name", "b"}, {"nodes", Json::array({asset_node("a", id)})}};
  const std::string before = read_file(dir / "media" / "red.png");
  lib.res.answer((dir / "media" / "." / "red.png").string());
  EXPECT_EQ(lib.lib->error("zurarPack", Json::array({doc})), "导出目标与引用原件相同，不能用画板素材包覆盖原件");
  EXPECT_EQ(read_file(dir / "media" / "red.png"), before);
  EXPECT_EQ(names_in(dir / "media"), std::vector<std::string>{"red.png"});

  write_file(dir / "old.toviboard", "old");
  lib.res.answer((dir / "old.toviboard").string());
  EXPECT_EQ(lib.lib->result("zurarPack", Json::array({doc})), true);
  EXPECT_EQ(read_file(dir / "old.toviboard").substr(0, 11), "TOVIBOARD1\n");

  const Json gone = {{"name", "b"}, {"nodes", Json::array({asset_node("a", id + 100)})}};
  EXPECT_EQ(lib.lib->error("zurarPack", Json::array({gone})).rfind("部分素材已移除", 0), 0u);
  fs::remove(dir / "media" / "red.png");
  EXPECT_EQ(lib.lib->error("zurarPack", Json::array({doc})).rfind("素材原件离线，请重新连接后导出", 0), 0u);
  EXPECT_EQ(read_file(dir / "old.toviboard").substr(0, 11), "TOVIBOARD1\n");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"lib", "lib-res", "media", "old.toviboard"}));
}

TEST(BoardDialogs, TextsReachTheDialogAsTheirOwnArguments) {
  TempDir dir;
  BoardLibrary lib(dir.path(), "lib");
  const std::string png = base64_encode(std::string("\x89PNG\r\n\x1a\n", 8) + "body");
  // Cancelled dialogs.
  lib.res.answer("");
  EXPECT_EQ(lib.lib->result("zurarImage", Json::array({"it's ’q’/x", "png", png, 2, 2})), false);
  EXPECT_EQ(lib.lib->result("zurarPack", Json::array({{{"name", "a'b"}, {"nodes", Json::array()}}})), false);
  EXPECT_EQ(lib.lib->result("zurarUnpack", Json::array()), nullptr);
  EXPECT_EQ(lib.lib->result("zurarPickFiles", Json::array()), Json::array());
  EXPECT_EQ(lib.lib->result("zurarPickStickers", Json::array()), Json::array());
  EXPECT_EQ(lib.res.dialogs(), (std::vector<std::vector<std::string>>{
                                   {"save", "it's ’q’_x.png"},
                                   {"save", "a'b.toviboard"},
                                   {"open", "选择要打开的 .toviboard 素材包"},
                                   {"open-many", "选择要加入画板的素材", "all"},
                                   {"open-many", "选择图片贴纸", "images"},
                               }));

  // Picked files: kinds decide, stickers take images only.
  ASSERT_TRUE(make_png(dir / "m" / "a.png"));
  ASSERT_TRUE(make_wav(dir / "m" / "b.wav"));
  write_file(dir / "m" / "c.txt", "text");
  lib.res.answer((dir / "m" / "a.png").string() + std::string(1, '\0') + (dir / "m" / "b.wav").string() +
                 std::string(1, '\0') + (dir / "m" / "c.txt").string() + "\n");
  const Json picked = lib.lib->result("zurarPickFiles", Json::array());
  ASSERT_EQ(picked.size(), 2u) << picked;
  EXPECT_EQ(picked[0]["kind"], "image");
  EXPECT_EQ(picked[1]["kind"], "audio");
  const Json stickers = lib.lib->result("zurarPickStickers", Json::array());
  ASSERT_EQ(stickers.size(), 1u);
  EXPECT_EQ(stickers[0]["id"], picked[0]["id"]);

  write_file(lib.res.bin / "dialog.fail", "no display");
  EXPECT_EQ(lib.lib->error("zurarPickFiles", Json::array()), "无法显示文件选择窗口");
  fs::remove(lib.res.bin / "tovi-file-dialog");
  EXPECT_EQ(lib.lib->error("zurarUnpack", Json::array()).rfind("无法显示文件选择窗口", 0), 0u);
}

TEST(BoardExport, ImagesAndOnePagePdfsAreWrittenWhereTheUserChose) {
  TempDir dir;
  BoardLibrary lib(dir.path(), "lib");
  ASSERT_TRUE(ffmpeg_make(dir / "board.jpg", "testsrc=s=1920x1080", {"-frames:v", "1"}));
  const std::string jpeg = read_file(dir / "board.jpg");
  const fs::path pdf = dir / "board.pdf";
  lib.res.answer(pdf.string());
  EXPECT_EQ(lib.lib->result("zurarImage", Json::array({"board", "pdf", base64_encode(jpeg), 1920, 1080})), true);
  EXPECT_EQ(read_file(pdf), write_zurar_pdf(jpeg, 1920, 1080));
  const ProcessResult info = run_process({"pdfinfo", pdf.string()});
  EXPECT_TRUE(std::regex_search(info.out, std::regex(R"(Page size: +1920 x 1080 pts)"))) << info.out;
  EXPECT_TRUE(std::regex_search(info.out, std::regex(R"(Pages: +1\n)"))) << info.out;

  const std::string png_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  Json byte_array = Json::array();
  for (unsigned char c : png_bytes) byte_array.push_back(c);
  lib.res.answer((dir / "board.png").string());
  EXPECT_EQ(lib.lib->result("zurarImage", Json::array({"board", "png", byte_array, 10, 10})), true);
  EXPECT_EQ(read_file(dir / "board.png"), png_bytes);

  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json::array({"b", "jpg", png_bytes, 1, 1}), "导出格式无效"},
      {Json::array({"b", "png", base64_encode(png_bytes), 1.5, 1}), "导出宽度无效"},
      {Json::array({"b", "png", base64_encode(png_bytes), 1, "1"}), "导出高度无效"},
      {Json::array({"b", "png", base64_encode(png_bytes), 10000, 8001}), "导出尺寸过大"},
      {Json::array({"b", "png", base64_encode(png_bytes), 16385, 1}), "导出尺寸过大"},
      {Json::array({"b", "png", base64_encode(png_bytes), 0, 1}), "导出尺寸过大"},
      {Json::array({"b", "png", nullptr, 1, 1}), "缺少图像数据"},
      {Json::array({"b", "png", base64_encode(jpeg), 10000, 8000}), "PNG 无效"},
      {Json::array({"b", "pdf", base64_encode(png_bytes), 1, 1}), "无效的 PDF 图像"},
  };
  lib.res.answer((dir / "refused.out").string());
  for (const Case& c : cases) EXPECT_EQ(lib.lib->error("zurarImage", c.args), c.error) << c.args.dump().substr(0, 60);
  EXPECT_FALSE(fs::exists(dir / "refused.out"));
}

TEST(BoardPaste, PastedImagesJoinTheLibrary) {
  TempDir dir;
  BoardLibrary lib(dir.path(), "lib");
  ASSERT_TRUE(make_png(dir / "p.png"));
  const Json facts =
      lib.lib->result("zurarPasteImage", Json::array({base64_encode(read_file(dir / "p.png")), "image/png"}));
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0]["kind"], "image");
  const auto names = names_in(lib.data() / "zurar-media" / "clipboard");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].substr(names[0].size() - 4), ".png");
  EXPECT_EQ(lib.lib->error("zurarPasteImage", Json::array({nullptr, "image/bmp"})), "不支持的图片格式");
  EXPECT_EQ(lib.lib->error("zurarPasteImage", Json::array({"", "image/gif"})), "空图片");
  EXPECT_EQ(lib.lib->error("zurarAddFiles", Json::array({"x"})), "需要文件列表");
}

}  // namespace
}  // namespace tovi::test
