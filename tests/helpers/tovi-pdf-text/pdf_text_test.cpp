// tovi-pdf-text as the core starts it: the probe, the argument checks in
// their order, files poppler cannot read, and selections dragged across
// Courier text whose every character position the test knows: across
// lines, from blank space, on one point, on a rotated page, against
// pdftotext for a whole page, with a character outside the BMP and the
// JSON escapes, over tens of thousands of characters, at the rectangle
// limit, and the watchdog.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/pdf_writer.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;

const std::string kHelper = std::string(TOVI_BINARY_DIR) + "/native/bin/tovi-pdf-text";
const std::string kUsage = "用法：tovi-pdf-text <绝对PDF路径> <从1开始的页码> <x0> <y0> <x1> <y1>";
const std::string kEmpty = "{\"text\":\"\",\"rects\":[]}\n";

ProcessResult pdf_text(const std::vector<std::string>& args, const test::EnvChanges& env = {}) {
  std::vector<std::string> argv{kHelper};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_process(argv, env);
}

std::string decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9f", v);
  return buf;
}

// A dragged selection: the text it printed, and its rectangles.
struct Selection {
  std::string text;
  std::vector<std::vector<double>> rects;
};

Selection select(const fs::path& pdf, int page, double x0, double y0, double x1, double y1) {
  const ProcessResult r =
      pdf_text({pdf.string(), std::to_string(page), decimal(x0), decimal(y0), decimal(x1), decimal(y1)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(!r.out.empty() && r.out.back() == '\n');
  const nlohmann::json object = nlohmann::json::parse(r.out);
  return {object["text"].get<std::string>(), object["rects"].get<std::vector<std::vector<double>>>()};
}

// Lines of 12 pt Courier on a Letter page: each character 7.2 pt wide, its
// box from 7.55 pt above the baseline to 1.88 pt below.
const std::vector<test::PdfTextLine> kLines = {
    {72, 700, 12, "Hello world"},
    {72, 680, 12, "Second line here"},
    {72, 660, 12, "Third (line) end"},
    {72, 640, 12, "Fourth line"},
};

// The middle of character `i` of `line`, in fractions of the page as
// displayed, unrotated or turned by /Rotate 90.
struct Spot {
  double x, y;
};
Spot char_spot(const test::PdfTextLine& line, int i, bool rotated = false) {
  const double px = line.x + test::courier_advance(line.size) * (i + 0.5);
  const double py = line.y + 2.8 * line.size / 12;
  if (rotated) return {py / 792, px / 612};
  return {px / 612, (792 - py) / 792};
}

struct Fixtures {
  test::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path letter = root / "letter.pdf";
  fs::path rotated = root / "rotated.pdf";
  fs::path escapes = root / "escapes.pdf";

  Fixtures() {
    test::PdfPage page;
    page.lines = kLines;
    test::PdfPage turned = page;
    turned.rotate = 90;
    test::write_file(letter, test::make_pdf({page}));
    test::write_file(rotated, test::make_pdf({turned}));

    test::PdfPage marks;
    marks.lines = {{72, 700, 12, "Say \"hi\" \\ ok"},
                   {72, 680, 12, "xAx", true},
                   {72, 660, 12, "caf", false},
                   {93.6, 660, 12, "F", true}};
    // One huge glyph as wide as the page whose box reaches past its top
    // and bottom.
    test::PdfPage giant{600, 600};
    giant.lines = {{0, 100, 1000, "M"}};
    test::write_file(escapes, test::make_pdf({marks, giant}));
  }
};

// The poppler version Debian's development files describe.
std::string linked_poppler_version() {
  std::string version = test::run_process({"pkg-config", "--modversion", "poppler-glib"}).out;
  while (!version.empty() && version.back() == '\n') version.pop_back();
  return version;
}

TEST(PdfTextHelperTest, ProbeNamesPopplerAndItsVersion) {
  const ProcessResult r = pdf_text({"--runtime-info"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\"protocolVersion\":1,\"available\":true,\"textLayer\":true,\"engine\":\"poppler\",\"version\":\"" +
                linked_poppler_version() + "\",\"selection\":\"endpoint-range\",\"maxOutputBytes\":4194304}\n");
}

TEST(PdfTextHelperTest, RefusesBadArgumentsInTheirOrder) {
  Fixtures f;
  const std::string pdf = f.letter.string();
  fs::create_directories(f.root / "folder.pdf");
  const std::string range = "PDF 选区必须是 0–1 内的有限坐标";
  const std::string bad_path = "PDF 输入必须是已有的绝对文件路径";
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{}, kUsage},
      {{"--runtime-info", "1"}, kUsage},
      {{"--Runtime-info"}, kUsage},
      {{pdf, "1", "0", "0", "1"}, kUsage},
      {{pdf, "1", "0", "0", "1", "1", "1"}, kUsage},
      {{pdf, "\xff", "0", "0", "1", "1"}, "PDF 页码编码无效"},
      {{pdf, " 1", "0", "0", "1", "1"}, "PDF 页码无效"},
      {{pdf, "1.0", "0", "0", "1", "1"}, "PDF 页码无效"},
      {{pdf, "", "0", "0", "1", "1"}, "PDF 页码无效"},
      {{pdf, "+-1", "0", "0", "1", "1"}, "PDF 页码无效"},
      {{pdf, "2147483648", "0", "0", "1", "1"}, "PDF 页码无效"},
      {{pdf, "1", "0", "\xc3", "1", "1"}, "PDF 坐标编码无效"},
      {{pdf, "1", "0", "0", "abc", "1"}, "PDF 坐标无效"},
      {{pdf, "1", "0", "0", "1", ""}, "PDF 坐标无效"},
      {{pdf, "1", "0x1", "0", "1", "1"}, "PDF 坐标无效"},
      {{pdf, "1", " 0", "0", "1", "1"}, "PDF 坐标无效"},
      {{pdf, "1", "1.0000001", "0", "1", "1"}, range},
      {{pdf, "1", "0", "-0.1", "1", "1"}, range},
      {{pdf, "1", "0", "0", "NaN", "1"}, range},
      {{pdf, "1", "0", "0", "1", "inf"}, range},
      {{"letter.pdf", "1", "0", "0", "1", "1"}, bad_path},
      {{(f.root / "folder.pdf").string(), "1", "0", "0", "1", "1"}, bad_path},
      {{(f.root / "missing.pdf").string(), "1", "0", "0", "1", "1"}, bad_path},
      {{pdf, "0", "0", "0", "1", "1"}, "PDF 页码超过文档范围"},
      {{pdf, "-1", "0", "0", "1", "1"}, "PDF 页码超过文档范围"},
      {{pdf, "2", "0", "0", "1", "1"}, "PDF 页码超过文档范围"},
  };
  for (const Case& c : cases) {
    std::string context;
    for (const auto& a : c.args) context += "[" + a + "]";
    const ProcessResult r = pdf_text(c.args);
    EXPECT_EQ(r.exit_code, 1) << context;
    EXPECT_EQ(r.out, "") << context;
    EXPECT_EQ(r.err, c.line + "\n") << context;
  }
  // Accepted spellings: a plus sign on the page, a negative zero and an
  // exponent on the coordinates.
  const ProcessResult r = pdf_text({pdf, "+1", "-0", "1e-3", "1", "1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\"text\":\"Hello world\\nSecond line here", 0), 0u) << r.out;
}

TEST(PdfTextHelperTest, RefusesFilesPopplerMustNotOrCannotRead) {
  Fixtures f;
  const fs::path big = f.root / "big.pdf";
  test::write_file(big, "%PDF-1.4\n");
  fs::resize_file(big, 536'870'912 + 1);  // sparse: no disk used
  const fs::path locked = f.root / "locked.pdf";
  ASSERT_EQ(test::run_process(
                {"qpdf", "--encrypt", "user-secret", "owner-secret", "256", "--", f.letter.string(), locked.string()})
                .exit_code,
            0);
  const fs::path damaged = f.root / "damaged.pdf";
  test::write_file(damaged, "%PDF-1.4\nthis is no PDF at all\n");
  struct Case {
    fs::path pdf;
    std::string line;
  } cases[] = {
      {big, "PDF 超过此组件 512 MiB 安全上限"},
      {locked, "PDF 已损坏、已加密或无法读取文本层"},
      {damaged, "PDF 已损坏、已加密或无法读取文本层"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = pdf_text({c.pdf.string(), "1", "0", "0", "1", "1"});
    EXPECT_EQ(r.exit_code, 1) << c.pdf;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.line + "\n");
  }
}

TEST(PdfTextHelperTest, SelectsFromTheStartCharacterToTheEndCharacter) {
  Fixtures f;
  const Spot w = char_spot(kLines[0], 6);       // "w" of "Hello world"
  const Spot d = char_spot(kLines[2], 4);       // "d" of "Third"
  const Spot h_left = {(72 + 1.5) / 612, w.y};  // inside "H", near its left edge
  const Spot h_right = {(72 + 5.5) / 612, w.y};
  struct Case {
    const char* what;
    Spot start, end;
    std::string text;
    size_t rects;
  } cases[] = {
      {"across three lines", w, d, "world\nSecond line here\nThird", 3},
      {"the same drag upwards", d, w, "world\nSecond line here\nThird", 3},
      {"within one character", h_left, h_right, "H", 1},
      // Both ends in blank space: from the first to the last character whose
      // box meets the dragged box, with what lies between them outside it.
      {"from blank space", {30.0 / 612, 40.0 / 792}, {122.4 / 612, 117.0 / 792}, "Hello world\nSecond", 2},
      {"over no character", {0.6, 0.6}, {0.7, 0.7}, "", 0},
  };
  for (const Case& c : cases) {
    const Selection s = select(f.letter, 1, c.start.x, c.start.y, c.end.x, c.end.y);
    EXPECT_EQ(s.text, c.text) << c.what;
    EXPECT_EQ(s.rects.size(), c.rects) << c.what;
    for (const auto& rect : s.rects) {
      ASSERT_EQ(rect.size(), 4u) << c.what;
      for (double v : rect) EXPECT_TRUE(v >= 0 && v <= 1) << c.what;
      EXPECT_GT(rect[2], 0) << c.what;
      EXPECT_GT(rect[3], 0) << c.what;
    }
  }
  // The rectangles of the three-line drag: from "w" to the end of the first
  // line, the whole second line, the start of the third up to "d".
  const Selection s = select(f.letter, 1, w.x, w.y, d.x, d.y);
  ASSERT_EQ(s.rects.size(), 3u);
  EXPECT_NEAR(s.rects[0][0], (72 + 6 * 7.2) / 612, 1e-5);
  EXPECT_NEAR(s.rects[0][0] + s.rects[0][2], (72 + 11 * 7.2) / 612, 1e-5);
  EXPECT_NEAR(s.rects[1][0], 72.0 / 612, 1e-5);
  EXPECT_NEAR(s.rects[1][0] + s.rects[1][2], (72 + 16 * 7.2) / 612, 1e-5);
  EXPECT_NEAR(s.rects[2][0] + s.rects[2][2], (72 + 5 * 7.2) / 612, 1e-5);
  EXPECT_NEAR(s.rects[0][1], (792 - 700 - 7.55) / 792, 1e-3);
  EXPECT_LT(s.rects[0][1], s.rects[1][1]);
  EXPECT_LT(s.rects[1][1], s.rects[2][1]);

  // One point, even on text, selects nothing.
  EXPECT_EQ(pdf_text({f.letter.string(), "1", decimal(w.x), decimal(w.y), decimal(w.x), decimal(w.y)}).out, kEmpty);
}

// White space folded to single blanks and trimmed, to compare texts laid out
// by two programs.
std::string folded(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f';
    if (space) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

TEST(PdfTextHelperTest, WholePageMatchesPdftotextAndTheRotatedPage) {
  Fixtures f;
  const Selection whole = select(f.letter, 1, 0, 0, 1, 1);
  const std::string reference = test::run_process({"pdftotext", f.letter.string(), "-"}).out;
  EXPECT_EQ(folded(whole.text), folded(reference));
  EXPECT_EQ(whole.text, "Hello world\nSecond line here\nThird (line) end\nFourth line");
  EXPECT_EQ(whole.rects.size(), 4u);

  // The page turned by /Rotate 90 reads the same, and a drag between the
  // same two characters, where they are shown now, selects the same text.
  EXPECT_EQ(select(f.rotated, 1, 0, 0, 1, 1).text, whole.text);
  const Spot w = char_spot(kLines[0], 6, true);
  const Spot d = char_spot(kLines[2], 4, true);
  const Selection turned = select(f.rotated, 1, w.x, w.y, d.x, d.y);
  EXPECT_EQ(turned.text, "world\nSecond line here\nThird");
  ASSERT_FALSE(turned.rects.empty());
  // Lines run downwards on the turned page: the first highlight is tall and
  // narrow, at the right of the page, where the first line is shown.
  EXPECT_GT(turned.rects[0][3], turned.rects[0][2]);
  EXPECT_NEAR(turned.rects[0][0], (700 - 1.88) / 792, 1e-3);
}

TEST(PdfTextHelperTest, WritesCharactersOutsideTheBmpAndEscapes) {
  Fixtures f;
  // The mapped font reads "A" as U+1F600 (a surrogate pair in UTF-16) and
  // "F" as U+00E9; quotes and backslashes get their JSON escapes and line
  // breaks become \n.
  const ProcessResult r = pdf_text({f.escapes.string(), "1", "0", "0", "1", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\"text\":\"Say \\\"hi\\\" \\\\ ok\\nx\xF0\x9F\x98\x80x\\ncaf\xC3\xA9\",\"rects\":[", 0), 0u)
      << r.out;
  // A rectangle over the whole page is written as plain whole numbers.
  const ProcessResult giant = pdf_text({f.escapes.string(), "2", "0.4", "0.4", "0.6", "0.6"});
  EXPECT_EQ(giant.out, "{\"text\":\"M\",\"rects\":[[0,0,1,1]]}\n") << giant.err;
}

// A tall page of `lines` lines of `columns` "x" each, 2 pt Courier: every
// character is 1.2 pt wide and the lines are 3 pt apart.
struct DenseText {
  test::TempDir dir;
  fs::path pdf;
  double height;
  std::vector<test::PdfTextLine> rows;

  DenseText(int lines, int columns) : pdf(fs::canonical(dir.path()) / "dense.pdf") {
    height = lines * 3.0 + 40;
    test::PdfPage page{columns * 1.2 + 40, height};
    for (int i = 0; i < lines; ++i) rows.push_back({20, height - 20 - 3.0 * i, 2, std::string(columns, 'x')});
    page.lines = rows;
    test::write_file(pdf, test::make_pdf({page}));
  }
  Spot at(int line, int column, double width) const {
    const test::PdfTextLine& row = rows[line];
    return {(row.x + 1.2 * (column + 0.5)) / width, (height - row.y - 0.45) / height};
  }
};

TEST(PdfTextHelperTest, SelectsTensOfThousandsOfCharacters) {
  DenseText page(240, 200);
  const double width = 200 * 1.2 + 40;
  const Spot start = page.at(0, 0, width);
  const Spot end = page.at(239, 199, width);
  const Selection s = select(page.pdf, 1, start.x, start.y, end.x, end.y);
  EXPECT_EQ(s.text.size(), 240u * 200 + 239);
  EXPECT_EQ(s.text.substr(0, 201), std::string(200, 'x') + "\n");
  EXPECT_EQ(s.rects.size(), 240u);
}

TEST(PdfTextHelperTest, LimitsTheRectanglesToFourThousandNinetySix) {
  for (int lines : {4096, 4097}) {
    DenseText page(lines, 1);
    const ProcessResult r = pdf_text({page.pdf.string(), "1", "0", "0", "1", "1"});
    if (lines == 4096) {
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(nlohmann::json::parse(r.out)["rects"].size(), 4096u);
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "PDF 选区矩形过多，请缩小范围\n");
    }
  }
}

TEST(PdfTextHelperTest, WatchdogEndsARunThatTakesTooLong) {
  DenseText page(400, 249);
  const ProcessResult r =
      pdf_text({page.pdf.string(), "1", "0", "0", "1", "1"}, {{"TOVI_TEST_PDF_TEXT_LIMIT_MS", "0"}});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "PDF 文本组件处理超时\n");
}

}  // namespace
}  // namespace tovi
