// The EPUB reader on books built here: chapters and their text, the ZIP
// container's checks on hand-built archives, in-book path resolution, and
// the stored reading position.
#include <gtest/gtest.h>

#include "core/runtime/db.h"
#include "core/toolbox/tool_state.h"
#include "core/toolbox/toolbox_epub.h"
#include "tests/support/test_support.h"
#include "tests/support/zip_writer.h"

namespace tovi::test {
namespace {
namespace fs = std::filesystem;

// Builds small EPUB archives in memory, writes them to a temporary folder and compares what
// read_epub returns, or the error it gives, with fixed values. Reading goes from the ZIP directory
// to container.xml, which names the package, then to the package, whose spine lists manifest ids
// in reading order, and last to the chapter files. Other tests call index_book, epub_zip_entry and
// resolve_book_path directly, and the last one saves reading positions in an open library and
// reads them back.
const std::string kContainer =
    "<?xml version=\"1.0\"?><container xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>"
    "<rootfile full-path=\"OEBPS/content.opf\"/></rootfiles></container>";

// Both arguments go in unescaped, so a case can pass ready-made elements, an itemref without idref
// or thousands of nested divs. An href in the manifest is relative to the package's folder:
// ch.xhtml in OEBPS/content.opf means OEBPS/ch.xhtml.
std::string package(const std::string& manifest, const std::string& spine) {
  return "<package xmlns=\"http://www.idpf.org/2007/opf\"><manifest>" + manifest + "</manifest><spine>" + spine +
         "</spine></package>";
}

// read_epub of a book with these bytes, named `name` in a fresh folder.
struct BookFile {
  TempDir dir;
  Result<Json> read(const std::string& bytes, const std::string& name = "book.epub") {
    write_file(dir / name, bytes);
    return read_epub(dir / name);
  }
};

TEST(EpubReader, ReadsTheSpineAsPlainTextChapters) {
  BookFile book;
  const auto result = book.read(
      make_zip(epub_entries({
          // <title> comes first even when empty; style and script are dropped;
          // a line break becomes a blank; a p inside an li is one block.
          "<h1>Ignored heading</h1><p>a<br/>b</p><ul><li>item <p>inner</p></li></ul>"
          "<div>lost <b>div</b></div><p>  spaced\n\t out\u3000 </p><p> </p><style>p{}</style><script>x()</script>",
          // No block at all: the body's text as it is, and a numbered title.
          "<div>\n  raw &amp; <![CDATA[<kept>]]>\n</div>",
      })),
      "小说.epub");
  ASSERT_TRUE(result) << result.error().joined();
  // The book's title is the file name, extension included. In chapter one the blocks are joined by
  // a blank line, the blank paragraph adds nothing, and the text of the bare div is absent,
  // because a div is not a block and the chapter has others. Chapter two has no block, so its body
  // text keeps its line breaks and spaces; with no heading either, its title is made from its
  // position, 2.
  EXPECT_EQ(*result,
            (Json{{"title", "小说.epub"},
                  {"chapters",
                   {{{"title", "Ignored heading"}, {"text", "Ignored heading\n\na b\n\nitem inner\n\nspaced out"}},
                    {{"title", "第 2 章"}, {"text", "\n  raw & <kept>\n"}}}}}));

  const auto titled = book.read(make_zip(
      {{.name = "META-INF/container.xml", .data = kContainer},
       {.name = "OEBPS/content.opf",
        .data = package("<item id=\"a\" href=\"../Text/a.xhtml\"/>", "<itemref idref=\"a\"/><itemref idref=\"a\"/>")},
       {.name = "Text/a.xhtml", .data = xhtml_chapter("<h1>Heading</h1>", "<title></title>")}}));
  ASSERT_TRUE(titled) << titled.error().joined();
  // An empty <title> wins over the later <h1>; the same item twice is two chapters.
  EXPECT_EQ((*titled)["chapters"], (Json{{{"title", ""}, {"text", "Heading"}}, {{"title", ""}, {"text", "Heading"}}}));
}

TEST(EpubReader, PackageAtTheRootResolvesChaptersFromTheRoot) {
  BookFile book;
  // With the package at the root the base folder is empty. The href ch%201.xhtml#top loses its
  // fragment and has %20 decoded, which gives the archive name ch 1.xhtml. The container has
  // neither an XML declaration nor a namespace here and is still accepted.
  const auto result = book.read(make_zip(
      {{.name = "META-INF/", .data = "", .deflate = false},  // a folder entry is skipped
       {.name = "META-INF/container.xml", .data = "<container><rootfile full-path=\"content.opf\"/></container>"},
       {.name = "content.opf", .data = package("<item id=\"x\" href=\"ch%201.xhtml#top\"/>", "<itemref idref=\"x\"/>")},
       {.name = "ch 1.xhtml", .data = xhtml_chapter("<h2>Two</h2><h3>Three</h3>")},
       {.name = "empty.txt", .data = "", .deflate = false}}));
  ASSERT_TRUE(result) << result.error().joined();
  EXPECT_EQ((*result)["chapters"], (Json{{{"title", "Two"}, {"text", "Two\n\nThree"}}}));
}

TEST(EpubReader, RefusesDamagedOrUnsupportedBooks) {
  const std::string chapter = xhtml_chapter("<p>x</p>");
  // Puts the chapter third and the extra entries after it. No spine item points at the extras, so
  // a refusal over one of their names shows that names are checked even for files no chapter uses.
  auto book_with = [&](std::vector<ZipEntry> extra, ZipEntry chapter_entry) {
    std::vector<ZipEntry> entries = {
        {.name = "META-INF/container.xml", .data = kContainer},
        {.name = "OEBPS/content.opf", .data = package("<item id=\"c\" href=\"ch.xhtml\"/>", "<itemref idref=\"c\"/>")}};
    entries.push_back(std::move(chapter_entry));
    for (ZipEntry& e : extra) entries.push_back(std::move(e));
    return entries;
  };
  const ZipEntry good{.name = "OEBPS/ch.xhtml", .data = chapter};
  // The paragraph sits at the innermost level, so reaching its text means walking the full depth:
  // 200 levels read, 45,000 are refused.
  const auto deep_divs = [](size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += "<div>";
    text += "<p>deep</p>";
    for (size_t i = 0; i < depth; ++i) text += "</div>";
    return text;
  };
  const std::string doctype = "<!DOCTYPE html>";
  const std::string big(size_t{6} << 20, 'a');
  std::string spine_1000, spine_1001;
  // The same item is repeated, so the limit is on spine entries and not on distinct files, and one
  // chapter file is enough for 1,000 chapters.
  for (int i = 0; i < 1000; ++i) spine_1000 += "<itemref idref=\"c\"/>";
  spine_1001 = spine_1000 + "<itemref idref=\"c\"/>";
  auto with_spine = [&](const std::string& spine) {
    return make_zip({{.name = "META-INF/container.xml", .data = kContainer},
                     {.name = "OEBPS/content.opf", .data = package("<item id=\"c\" href=\"ch.xhtml\"/>", spine)},
                     good});
  };

  struct Case {
    std::string label;
    std::string bytes;
    std::string message;  // empty: the book reads
    std::string cause = "";
  };
  // An archive with no entries is just the 22-byte end record, so cutting it to 21 leaves less
  // than the smallest possible ZIP file.
  std::string end_only = make_zip({});
  // The three rows just over 6 MiB reach different checks: a declared size of 6 MiB + 1 fails on
  // the declaration, a stored entry that declares 6 MiB but holds one byte more fails on its real
  // length, and a deflated one fails the comparison of lengths. The comment row holds a false end
  // signature and 30 letters, 34 bytes in all and so room for a 22-byte record; a scan from the
  // back that took the first signature it met would read letters as counts.
  const std::vector<Case> cases = {
      {"21 bytes", end_only.substr(0, 21), "无法读取电子书 ZIP 目录"},
      {"22 bytes, no entries", end_only, "电子书文件数量超出限制"},
      {"comment holding the end signature",
       make_zip(book_with({}, good), {.comment = std::string("PK\x05\x06", 4) + std::string(30, 'c')}), ""},
      {"second disk", make_zip(book_with({}, good), {.disk = 1}), "不支持分卷电子书"},
      {"directory on another disk", make_zip(book_with({}, good), {.directory_disk = 2}), "不支持分卷电子书"},
      {"counts differ", make_zip(book_with({}, good), {.entries_on_disk = 2}), "电子书文件数量超出限制"},
      {"duplicate name", make_zip(book_with({good}, good)), "电子书包含重复文件"},
      {"dot segment", make_zip(book_with({{.name = "OEBPS/./x.xhtml"}}, good)), "书内文件路径不规范"},
      {"empty segment", make_zip(book_with({{.name = "a//b.xhtml"}}, good)), "书内文件路径不规范"},
      {"escape", make_zip(book_with({{.name = "ch%201.xhtml"}}, good)), "书内文件路径不规范"},
      {"fragment", make_zip(book_with({{.name = "ch1.xhtml#x"}}, good)), "书内文件路径不规范"},
      {"absolute", make_zip(book_with({{.name = "/ch1.xhtml"}}, good)), "书内路径无效"},
      {"encrypted", make_zip(book_with({}, {.name = "OEBPS/ch.xhtml", .data = chapter, .flags = 1})),
       "不支持加密电子书"},
      {"crc", make_zip(book_with({}, {.name = "OEBPS/ch.xhtml", .data = chapter, .crc = 1})), "电子书资源校验失败"},
      {"length", make_zip(book_with({}, {.name = "OEBPS/ch.xhtml", .data = chapter, .size = 3})), "电子书资源长度不符"},
      {"local method", make_zip(book_with({}, {.name = "OEBPS/ch.xhtml", .data = chapter, .local_method = 0})),
       "电子书压缩方法不一致"},
      {"declared 6 MiB + 1",
       make_zip(book_with({}, {.name = "OEBPS/ch.xhtml", .data = chapter, .size = (6u << 20) + 1})),
       "电子书章节超过 6 MiB 大小上限"},
      {"stored 6 MiB + 1",
       make_zip(book_with({}, {.name = "OEBPS/ch.xhtml", .data = big + "a", .deflate = false, .size = 6u << 20})),
       "电子书章节过大"},
      {"inflates past 6 MiB", make_zip(book_with({}, {.name = "OEBPS/ch.xhtml", .data = big + "a", .size = 6u << 20})),
       "电子书资源长度不符"},
      {"not UTF-8", make_zip(book_with({}, {.name = "OEBPS/ch.xhtml", .data = "<p>\xff</p>"})),
       "电子书章节必须使用 UTF-8 编码", "invalid utf-8 sequence"},
      {"DTD in container", make_zip({{.name = "META-INF/container.xml", .data = doctype + kContainer}, good}),
       "电子书容器 XML 无效", "XML with DTD detected"},
      {"DTD in package",
       make_zip({{.name = "META-INF/container.xml", .data = kContainer},
                 {.name = "OEBPS/content.opf", .data = doctype + package("", "")}}),
       "电子书内容清单 XML 无效", "XML with DTD detected"},
      {"DTD in chapter",
       make_zip(book_with({}, {.name = "OEBPS/ch.xhtml", .data = "<?xml version=\"1.0\"?>" + doctype + "<html/>"})),
       "电子书章节 XHTML 无效", "XML with DTD detected"},
      {"no rootfile", make_zip({{.name = "META-INF/container.xml", .data = "<container/>"}}), "电子书未声明内容清单"},
      {"missing package", make_zip({{.name = "META-INF/container.xml", .data = kContainer}}),
       "电子书缺少资源：OEBPS/content.opf"},
      {"itemref without idref",
       make_zip({{.name = "META-INF/container.xml", .data = kContainer},
                 {.name = "OEBPS/content.opf", .data = package("", "<itemref/>")}}),
       "电子书章节引用缺失"},
      {"unknown idref",
       make_zip({{.name = "META-INF/container.xml", .data = kContainer},
                 {.name = "OEBPS/content.opf", .data = package("", "<itemref idref=\"z\"/>")}}),
       "电子书章节不存在"},
      {"empty spine",
       make_zip({{.name = "META-INF/container.xml", .data = kContainer},
                 {.name = "OEBPS/content.opf", .data = package("", "")}}),
       "电子书没有可阅读的章节"},
      // Nesting past what the reader walks is refused with the file's own
      // sentence, in each of the three documents a book is read from.
      {"chapter nested 45,000 deep",
       make_zip(book_with({}, {.name = "OEBPS/ch.xhtml", .data = xhtml_chapter(deep_divs(45000))})),
       "电子书章节 XHTML 无效", "XML nested too deeply"},
      {"chapter nested 200 deep",
       make_zip(book_with({}, {.name = "OEBPS/ch.xhtml", .data = xhtml_chapter(deep_divs(200))})), ""},
      {"container nested 45,000 deep",
       make_zip({{.name = "META-INF/container.xml", .data = "<container>" + deep_divs(45000) + "</container>"}, good}),
       "电子书容器 XML 无效", "XML nested too deeply"},
      {"package nested 45,000 deep",
       make_zip({{.name = "META-INF/container.xml", .data = kContainer},
                 {.name = "OEBPS/content.opf", .data = package(deep_divs(45000), "")}}),
       "电子书内容清单 XML 无效", "XML nested too deeply"},
      {"1,000 chapters", with_spine(spine_1000), ""},
      {"1,001 chapters", with_spine(spine_1001), "电子书章节超过 1000 章上限"},
  };
  BookFile book;
  for (const Case& c : cases) {
    const auto result = book.read(c.bytes);
    if (c.message.empty()) {
      EXPECT_TRUE(result) << c.label << ": " << result.error().joined();
      continue;
    }
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error().message, c.message) << c.label;
    if (!c.cause.empty()) {
      ASSERT_FALSE(result.error().causes.empty()) << c.label;
      EXPECT_EQ(result.error().causes[0], c.cause) << c.label;
    }
  }
  // The table shows just that this book reads; the count here proves that repeated items are not
  // merged and that the limit itself is still allowed.
  EXPECT_EQ(book.read(with_spine(spine_1000))->at("chapters").size(), 1000u);
}

// A directory entry whose name runs past the directory is damage, except
// that an encrypted entry is refused as encrypted first.
TEST(EpubReader, AnEncryptedEntryIsNamedBeforeItsDamagedHeader) {
  struct Case {
    uint16_t flags;
    const char* message;
  };
  for (const Case& c : {Case{0, "电子书 ZIP 目录越界"}, Case{1, "不支持加密电子书"}}) {
    std::string zip = make_zip({{.name = "a.xhtml", .data = "x", .flags = c.flags}});
    // PK 01 02 opens an entry in the central directory; the local header opens with PK 03 04, so
    // it is not matched and stays unchanged.
    const size_t entry = zip.rfind(std::string("PK\x01\x02", 4));
    ASSERT_NE(entry, std::string::npos);
    // Bytes 28 and 29 of a directory entry hold the name's length, low byte first. FF FF makes it
    // 65,535 instead of 1, far past the end of this archive. The encryption flag has to be tested
    // before these bounds for the second case to get its message.
    zip[entry + 28] = '\xFF';
    zip[entry + 29] = '\xFF';
    const auto archive = index_book(zip);
    ASSERT_FALSE(archive.ok()) << c.message;
    EXPECT_EQ(archive.error().message, c.message);
  }
}

TEST(EpubReader, AnEmptyEntryMustCarryCrcZero) {
  // The CRC-32 of no bytes is 0. An entry that claims 5 still indexes, because the sum is compared
  // when epub_zip_entry reads the entry.
  for (const uint32_t crc : {0u, 5u}) {
    auto archive = index_book(make_zip({{.name = "e", .data = "", .deflate = false, .crc = crc}}));
    ASSERT_TRUE(archive) << archive.error().joined();
    const auto text = epub_zip_entry(*archive, "e");
    if (crc == 0) {
      ASSERT_TRUE(text) << text.error().joined();
      EXPECT_EQ(*text, "");
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().message, "电子书资源校验失败");
    }
  }
}

TEST(EpubReader, RefusesBooksOverTheSizeLimit) {
  TempDir dir;
  const fs::path path = dir / "big.epub";
  write_file(path, "");
  // Grows the empty file to 67,108,865 bytes of zeros. It has no ZIP structure, so getting the
  // size message shows that the size is tested before the archive is parsed.
  fs::resize_file(path, (uint64_t{64} << 20) + 1);
  const auto result = read_epub(path);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "电子书超过内置阅读器 64 MiB 大小上限");
  EXPECT_FALSE(read_epub(dir / "missing.epub"));
}

TEST(EpubReader, ResolvesInBookPaths) {
  struct Case {
    std::string base, href, expected, error;
  };
  // The href is cut at # or ? first, so the bad escape in ?x=%zz is never decoded. Decoding comes
  // before the checks for a leading slash and a backslash, which is why %2Fabs and a%5Cb are
  // refused like their plain forms. Segments then build on the base: empty ones and single dots
  // vanish, and .. removes the last one, so OEBPS/Content with ../Text/ch1.xhtml gives
  // OEBPS/Text/ch1.xhtml. From OEBPS alone, the second .. has nothing left to remove.
  const Case cases[] = {
      {"OEBPS/Content", "../Text/ch1.xhtml", "OEBPS/Text/ch1.xhtml", ""},
      {"OEBPS", "../../../x", "", "书内路径越界"},
      {"", "ch%201.xhtml", "ch 1.xhtml", ""},
      {"", "ch1.xhtml#sec2", "ch1.xhtml", ""},
      {"", "ch1.xhtml?x=%zz", "ch1.xhtml", ""},
      {"a", "./b//c/", "a/b/c", ""},
      {"", "ch%2", "", "书内路径编码无效"},
      {"", "ch%", "", "书内路径编码无效"},
      {"", "%zz", "", "invalid digit found in string"},
      {"", "%+41",
       "\x04"
       "1",
       ""},  // "+4" parses as 4
      {"", "%ff", "", "invalid utf-8 sequence"},
      {"", "%E4%B9%A6", "书", ""},
      {"", "/abs", "", "书内路径无效"},
      {"", "a:b", "", "书内路径无效"},
      {"", "a\\b", "", "书内路径无效"},
      {"", "%2Fabs", "", "书内路径无效"},
      {"", "a%5Cb", "", "书内路径无效"},
      {"", "a/..", "", "书内路径为空"},
      {"", "#only", "", "书内路径为空"},
  };
  for (const Case& c : cases) {
    const auto result = resolve_book_path(c.base, c.href);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.href << ": " << result.error().joined();
      EXPECT_EQ(*result, c.expected) << c.href;
    } else {
      ASSERT_FALSE(result) << c.href;
      EXPECT_EQ(result.error().message, c.error) << c.href;
    }
  }
}

TEST(EpubReader, StoresTheReadingPositionClamped) {
  TempDir dir;
  AppState state = open_test_library(dir / "lib");
  ASSERT_TRUE(exec_batch(state.db, "CREATE TABLE IF NOT EXISTS tool_state(key TEXT PRIMARY KEY,data TEXT)"));
  // A book id is 64 hexadecimal digits; the bad ids below miss this by one character, by a g, or
  // by not being a string.
  const std::string id(64, 'a');
  struct Case {
    Json chapter, size;
    std::string stored;
  };
  // Integers are clamped, chapter to 0–999 and size to 12–36: 5000 becomes 999 and 40 becomes 36.
  // Other values get the defaults 0 and 16 instead, among them the text "20", null and the chapter
  // 2.0. 2^63 does not fit a signed 64-bit integer and also takes the default, so it does not end
  // up at 999 or 36.
  const Case cases[] = {
      {3, 20, R"({"chapter":3,"size":20})"},
      {2.0, 8, R"({"chapter":0,"size":12})"},
      {5000, -3, R"({"chapter":999,"size":12})"},
      {-4, 40, R"({"chapter":0,"size":36})"},
      {Json(uint64_t{1} << 63), "20", R"({"chapter":0,"size":16})"},
      {nullptr, Json(uint64_t{1} << 63), R"({"chapter":0,"size":16})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(save_reader_position(state, {id, c.chapter, c.size}));
    const auto stored = get_tool_state(state, "book:" + id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->dump(), c.stored) << c.chapter << " " << c.size;
  }
  ASSERT_TRUE(save_reader_position(state, {id}));
  EXPECT_EQ(get_tool_state(state, "book:" + id)->dump(), R"({"chapter":0,"size":16})");
  for (const Json& bad :
       {Json(std::string(63, 'a')), Json(std::string(65, 'a')), Json(std::string(63, 'a') + "g"), Json(5)}) {
    const auto result = save_reader_position(state, {bad, 1, 16});
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().message, "书籍标识无效");
  }
}

}  // namespace
}  // namespace tovi::test
