// tovi-board-pdf as the core starts it: the argument rules in their order,
// the page and output path checks, documents poppler cannot open, and pages
// rendered to new PNG files whose pixel size follows the page size that
// Debian's pdfinfo reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/pdf_writer.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;

// The built program itself is started, so the checks see its real exit code and output.
const std::string kHelper = std::string(TOVI_BINARY_DIR) + "/native/bin/tovi-board-pdf";

ProcessResult board_pdf(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kHelper};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_process(argv);
}

// A failure: one line on standard error, nothing on standard output.
void expect_failure(const ProcessResult& r, const std::string& line, const std::string& context) {
  EXPECT_EQ(r.exit_code, 1) << context;
  EXPECT_EQ(r.out, "") << context;
  // The whole output is compared, so a second line or a library's own warning would also fail the
  // test.
  EXPECT_EQ(r.err, line + "\n") << context;
}

struct Fixtures {
  // dir must stay the first member: root and the paths after it are initialised from it in the
  // order of declaration, and it is destroyed last.
  test::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path letter = root / "letter.pdf";
  fs::path four = root / "four.pdf";
  fs::path a3 = root / "a3.pdf";
  fs::path rotated = root / "rotated.pdf";
  fs::path wide = root / "wide.pdf";

  Fixtures() {
    test::PdfPage page;
    page.filled_square = true;
    page.lines = {{72, 700, 12, "Letter page"}};
    test::write_file(letter, test::make_pdf({page}));
    test::write_file(four, test::make_pdf({page, page, page, page}));
    test::PdfPage a3_page{1190.55, 841.89};
    test::write_file(a3, test::make_pdf({a3_page}));
    test::PdfPage turned = page;
    turned.rotate = 90;
    test::write_file(rotated, test::make_pdf({turned}));
    // Two million points is far beyond a usable width; the helper must answer with its page size
    // message instead of trying to render.
    test::PdfPage wide_page{2'000'000, 792};
    test::write_file(wide, test::make_pdf({wide_page}));
  }
  // This only builds an absolute path and creates nothing, so the name is still free for the
  // helper.
  std::string out(const std::string& name) const { return (root / name).string(); }
};

// Width and height of a PNG as ffprobe reads them.
std::pair<int, int> png_size(const fs::path& png) {
  const ProcessResult r = test::run_process(
      {"ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0", png.string()});
  // The zeros stay if ffprobe printed no size, so a missing or broken picture fails the comparison
  // instead of leaving the values undefined.
  int w = 0, h = 0;
  std::sscanf(r.out.c_str(), "%d,%d", &w, &h);
  return {w, h};
}

// The page size and rotation as poppler-utils' pdfinfo reports them.
struct PdfInfo {
  double width = 0, height = 0;
  int rotation = 0;
  int pages = 0;
};

PdfInfo pdfinfo(const fs::path& pdf, int page) {
  // Giving a page range makes pdfinfo number its lines, as in "Page    1 size:", and the patterns
  // below rely on that form.
  const ProcessResult r =
      test::run_process({"pdfinfo", "-f", std::to_string(page), "-l", std::to_string(page), pdf.string()});
  PdfInfo info;
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex(R"(Page +\d+ size: +([\d.]+) x ([\d.]+) pts)")))
    info.width = std::stod(m[1]), info.height = std::stod(m[2]);
  if (std::regex_search(r.out, m, std::regex(R"(Page +\d+ rot: +(\d+))"))) info.rotation = std::stoi(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(Pages: +(\d+))"))) info.pages = std::stoi(m[1]);
  return info;
}

// The gray level of a few pixels of a PNG, decoded by ffmpeg.
std::string gray_pixels(const fs::path& png) {
  // The result is raw bytes without a header, one per pixel and row by row, so a pixel can be
  // found by its index.
  return test::run_process({"ffmpeg", "-v", "error", "-i", png.string(), "-f", "rawvideo", "-pix_fmt", "gray", "-"})
      .out;
}

TEST(BoardPdfHelperTest, RefusesBadArgumentsInTheirOrder) {
  Fixtures f;
  const std::string letter = f.letter.string();
  const std::string four = f.four.string();
  // These names exist but have the wrong kind: a folder where a PDF is expected, and a folder and
  // an empty file where the output must not exist yet.
  fs::create_directories(f.root / "folder.pdf");
  fs::create_directories(f.root / "taken-folder.png");
  test::write_file(f.root / "taken.png", "");
  const std::string bad_digit = "页码必须是从1开始的整数: invalid digit found in string";
  // The page number cases sit on the limits of 32 bits: 4294967296 is the first that does not fit,
  // while 4294967295 is read correctly and fails only because the document has 4 pages. A lone "+"
  // is refused, though the rendering test accepts "+3".
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{}, "用法：tovi-board-pdf <PDF文件> <从1开始的页码> <新PNG文件>"},
      {{letter, "1"}, "用法：tovi-board-pdf <PDF文件> <从1开始的页码> <新PNG文件>"},
      {{letter, "1", f.out("a.png"), "extra"}, "用法：tovi-board-pdf <PDF文件> <从1开始的页码> <新PNG文件>"},
      // The text-layer refusal comes before the count check.
      {{letter, "1", "--select"}, "poppler PDF 组件支持渲染和分页，尚不支持 PDF 文本层选择"},
      {{letter, "1", "--select", "0", "0", "1", "1"}, "poppler PDF 组件支持渲染和分页，尚不支持 PDF 文本层选择"},
      {{f.out("missing.pdf"), "1", f.out("a.png")}, "PDF 文件不存在: No such file or directory"},
      {{f.out("folder.pdf"), "1", f.out("a.png")}, "PDF 文件不存在"},
      {{letter, "", f.out("a.png")}, "页码必须是从1开始的整数: cannot parse integer from empty string"},
      {{letter, "+", f.out("a.png")}, bad_digit},
      {{letter, "-1", f.out("a.png")}, bad_digit},
      {{letter, "1.0", f.out("a.png")}, bad_digit},
      {{letter, " 1", f.out("a.png")}, bad_digit},
      {{letter, "4294967296", f.out("a.png")}, "页码必须是从1开始的整数: number too large to fit in target type"},
      {{letter, "0", f.out("a.png")}, "页码必须从1开始"},
      {{letter, "1", "a.png"}, "PNG 输出必须是尚不存在的绝对路径"},
      {{letter, "1", f.out("taken.png")}, "PNG 输出必须是尚不存在的绝对路径"},
      {{letter, "1", f.out("taken-folder.png")}, "PNG 输出必须是尚不存在的绝对路径"},
      {{letter, "1", f.out("no-folder/a.png")}, "PNG 输出目录不存在"},
      {{four, "5", f.out("a.png")}, "页码超过文档范围（共 4 页）"},
      {{four, "4294967295", f.out("a.png")}, "页码超过文档范围（共 4 页）"},
      {{f.wide.string(), "1", f.out("a.png")}, "PDF 页面尺寸无效"},
  };
  for (const Case& c : cases) {
    std::string context;
    // The brackets keep empty arguments and leading spaces visible when a case fails.
    for (const auto& a : c.args) context += "[" + a + "]";
    expect_failure(board_pdf(c.args), c.line, context);
  }
  // Only the fixtures and the names made above may be left, so no refused run has created a.png.
  EXPECT_EQ(test::names_in(f.root),
            (std::vector<std::string>{"a3.pdf", "folder.pdf", "four.pdf", "letter.pdf", "rotated.pdf",
                                      "taken-folder.png", "taken.png", "wide.pdf"}));
}

TEST(BoardPdfHelperTest, RendersPagesAtTheSizeTheirPointsGive) {
  Fixtures f;
  // The PDF may be given by a relative path, while the output has to be absolute.
  const fs::path relative_four = fs::relative(f.four, fs::current_path());
  // The scale is the smaller of 2 and 1800 divided by the longer side. Letter: 792 * 2 = 1584,
  // under the limit. A3: 1190.55 * 2 would be 2381, so the scale is 1800 / 1190.55 = 1.512 and the
  // height becomes 841.89 * 1.512 = 1273. The line on standard output gives points, not pixels.
  struct Case {
    std::string pdf;
    std::string page;
    double width, height;  // points as displayed
    int pages;
    std::string line;
    int pixel_width, pixel_height;
  } cases[] = {
      // Twice the point size up to 1800 pixels on the longer side.
      {f.letter.string(), "1", 612, 792, 1, "{\"height\":792.0,\"pages\":1,\"width\":612.0}\n", 1224, 1584},
      {f.a3.string(), "1", 1190.55, 841.89, 1, "{\"height\":841.89,\"pages\":1,\"width\":1190.55}\n", 1800, 1273},
      {f.rotated.string(), "1", 792, 612, 1, "{\"height\":612.0,\"pages\":1,\"width\":792.0}\n", 1584, 1224},
      {f.four.string(), "+3", 612, 792, 4, "{\"height\":792.0,\"pages\":4,\"width\":612.0}\n", 1224, 1584},
      {relative_four.string(), "03", 612, 792, 4, "{\"height\":792.0,\"pages\":4,\"width\":612.0}\n", 1224, 1584},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The sizes poppler-utils see, the page's rotation applied.
    const PdfInfo info = pdfinfo(fs::absolute(c.pdf), std::stoi(c.page));
    // pdfinfo gives the size before rotation. A quarter turn swaps the sides, a half turn does
    // not: 612 x 792 with rotation 90 is shown as 792 x 612.
    const bool turned = info.rotation % 180 != 0;
    EXPECT_DOUBLE_EQ(turned ? info.height : info.width, c.width) << c.pdf;
    EXPECT_DOUBLE_EQ(turned ? info.width : info.height, c.height) << c.pdf;
    EXPECT_EQ(info.pages, c.pages) << c.pdf;

    // The counter gives each case a new name, since an existing output is refused.
    const fs::path png = f.root / ("page" + std::to_string(n++) + ".png");
    const ProcessResult r = board_pdf({c.pdf, c.page, png.string()});
    ASSERT_EQ(r.exit_code, 0) << c.pdf << ": " << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.line) << c.pdf;
    EXPECT_EQ(png_size(png), std::make_pair(c.pixel_width, c.pixel_height)) << c.pdf;
  }
}

TEST(BoardPdfHelperTest, DrawsThePageOnWhite) {
  Fixtures f;
  const fs::path png = f.root / "letter.png";
  ASSERT_EQ(board_pdf({f.letter.string(), "1", png.string()}).exit_code, 0);
  const std::string gray = gray_pixels(png);
  // This must stop the test on failure, because the lookups below index the buffer by a row length
  // of 1224.
  ASSERT_EQ(gray.size(), 1224u * 1584u);
  // Rows count from the top. The cast is needed because char may be signed, and white would then
  // read as -1 instead of 255.
  const auto at = [&](int x, int y) { return static_cast<unsigned char>(gray[static_cast<size_t>(y) * 1224 + x]); };
  EXPECT_EQ(at(600, 800), 255);   // blank paper
  // At two pixels per point this is 25 points from the left and (1584 - 1550) / 2 = 17 points from
  // the bottom.
  EXPECT_EQ(at(50, 1550), 0);     // inside the black square at the bottom left
  EXPECT_EQ(at(250, 1550), 255);  // right of it
}

TEST(BoardPdfHelperTest, RefusesDocumentsThatNeedAPasswordOrAreDamaged) {
  Fixtures f;
  const fs::path locked = f.root / "locked.pdf";
  const fs::path owner_only = f.root / "owner-only.pdf";
  // qpdf takes the user password first, then the owner's. With a user password set, the document
  // cannot be opened without one.
  ASSERT_EQ(test::run_process(
                {"qpdf", "--encrypt", "user-secret", "owner-secret", "256", "--", f.letter.string(), locked.string()})
                .exit_code,
            0);
  ASSERT_EQ(
      test::run_process({"qpdf", "--encrypt", "", "owner-secret", "256", "--", f.letter.string(), owner_only.string()})
          .exit_code,
      0);
  const fs::path damaged = f.root / "damaged.pdf";
  // The header is that of a PDF but no objects follow, so the failure comes from opening the
  // document and not from a missing file.
  test::write_file(damaged, "%PDF-1.4\nthis is no PDF at all\n");

  for (const fs::path& pdf : {locked, damaged}) {
    const ProcessResult r = board_pdf({pdf.string(), "1", f.out("x.png")});
    EXPECT_EQ(r.exit_code, 1) << pdf;
    EXPECT_EQ(r.out, "");
    // Only the start of the message is fixed; what follows the colon may differ between the two
    // documents. The count below still holds it to one line.
    EXPECT_EQ(r.err.rfind("PDF 已加密、损坏或不受系统支持: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The refusal must come before the output is created. The second document also needs the name
    // x.png to be free.
    EXPECT_FALSE(fs::exists(f.root / "x.png"));
  }
  // An owner password alone restricts editing, not reading.
  const ProcessResult r = board_pdf({owner_only.string(), "1", f.out("owner.png")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"height\":792.0,\"pages\":1,\"width\":612.0}\n");
  EXPECT_EQ(png_size(f.root / "owner.png"), std::make_pair(1224, 1584));
}

// A page that poppler would render for ever cannot hold the program: its
// own watchdog ends the run with one line, whoever started it. The limit is
// lowered to nothing so that the densest page of the test outlasts it.
TEST(BoardPdfHelperTest, WatchdogEndsARunThatTakesTooLong) {
  Fixtures f;
  // The page is made just large enough for its text: 400 * 1.2 + 40 = 520 points wide and 300 * 3
  // + 40 = 940 high. The lines start at 920 and go down by 3 points each to 23, which puts 120,000
  // characters on one page.
  test::PdfPage page{400 * 1.2 + 40, 300 * 3.0 + 40};
  for (int i = 0; i < 300; ++i) page.lines.push_back({20, page.height - 20 - 3.0 * i, 2, std::string(400, 'x')});
  const fs::path dense = f.root / "dense.pdf";
  test::write_file(dense, test::make_pdf({page}));
  // The variable is set for this one run only, so the second run below uses the normal limit.
  const ProcessResult r =
      test::run_process({kHelper, dense.string(), "1", f.out("dense.png")}, {{"TOVI_TEST_BOARD_PDF_LIMIT_MS", "0"}});
  // A timeout looks like the other failures from outside: exit code 1, one line, and nothing on
  // standard output.
  expect_failure(r, "PDF 页面渲染超时", "dense page");
  // Without the hook the same page renders.
  const ProcessResult whole = board_pdf({dense.string(), "1", f.out("whole.png")});
  EXPECT_EQ(whole.exit_code, 0) << whole.err;
  EXPECT_TRUE(fs::exists(f.root / "whole.png"));
}

}  // namespace
}  // namespace tovi
