// The board media pieces that read nothing but their arguments: the
// one-page PDF export, the checks of a text helper's selection answer,
// image arguments, board media kinds and file-name separators.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/boards/zurar_media_methods.h"
#include "core/boards/zurar_package.h"
#include "core/boards/zurar_pdf.h"
#include "core/boards/zurar_pdf_export.h"
#include "core/boards/zurar_pdf_text.h"
#include "shared/json.h"

namespace tovi {
namespace {

// The "ok " prefix keeps a successful answer from ever equalling a bare refusal text, so one table
// of expected strings can hold both outcomes.
std::string error_of(const Result<Json>& r) { return r ? "ok " + to_compact(*r) : r.error().joined(); }

// The whole file is compared byte for byte, so any change of spacing also moves the xref offsets:
// object 1 starts at 9, right after the header line, and object 2 at 58. Object 5's offset 418 and
// the startxref value 500 include the four JPEG bytes.
TEST(ZurarPdfExport, WrapsTheJpegInTheFixedLayout) {
  const std::string jpeg("\xff\xd8\xff\xd9", 4);
  // The two lengths count differently: the image's 4 leaves out the line feed before endstream,
  // while the content stream's 33 is its 32 characters plus the line feed after Q.
  const std::string expected =
      "%PDF-1.4\n"
      "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1920 1080] /Resources << /XObject << /Im0 4 0 R >> >> "
      "/Contents 5 0 R >>\nendobj\n"
      "4 0 obj\n<< /Type /XObject /Subtype /Image /Width 1920 /Height 1080 /ColorSpace /DeviceRGB "
      "/BitsPerComponent 8 /Filter /DCTDecode /Length 4 >>\nstream\n" +
      jpeg +
      "\nendstream\nendobj\n"
      "5 0 obj\n<< /Length 33 >>\nstream\nq 1920 0 0 1080 0 0 cm /Im0 Do Q\nendstream\nendobj\n"
      "xref\n0 6\n0000000000 65535 f \n"
      "0000000009 00000 n \n0000000058 00000 n \n0000000115 00000 n \n0000000247 00000 n \n0000000418 00000 n \n"
      "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n500\n%%EOF\n";
  EXPECT_EQ(write_zurar_pdf(jpeg, 1920, 1080), expected);
}

// The longer side is brought to 14400 and the shorter follows by the same factor: 20000x3 gives
// 14400/20000 = 0.72, so the height becomes 2.16. A side of exactly 14400 stays as it is. The
// 14399.999999999998 is floating-point rounding of the scaled side and is pinned as printed.
TEST(ZurarPdfExport, ScalesLongSidesDownToTheLargestPage) {
  struct Case {
    int64_t width, height;
    std::string box, content;
  } cases[] = {
      {30000, 15000, "[0 0 14400 7200]", "q 14400 0 0 7200 0 0 cm"},
      {20000, 3, "[0 0 14400 2.16]", "q 14400 0 0 2.16 0 0 cm"},
      {100000, 99999, "[0 0 14399.999999999998 14399.856]", "q 14399.999999999998 0 0 14399.856 0 0 cm"},
      {14400, 1, "[0 0 14400 1]", "q 14400 0 0 1 0 0 cm"},
      {1, 1, "[0 0 1 1]", "q 1 0 0 1 0 0 cm"},
  };
  for (const Case& c : cases) {
    const std::string pdf = write_zurar_pdf("\xff\xd8", c.width, c.height);
    EXPECT_NE(pdf.find("/MediaBox " + c.box), std::string::npos) << c.width << "x" << c.height;
    EXPECT_NE(pdf.find(c.content + " /Im0 Do Q\n"), std::string::npos) << c.width << "x" << c.height;
    // Only the page shrinks; the image object keeps the pixel size passed in, since it describes
    // the embedded JPEG.
    EXPECT_NE(pdf.find("/Width " + std::to_string(c.width) + " /Height " + std::to_string(c.height) + " "),
              std::string::npos);
  }
}

TEST(ZurarPdfSelection, ChecksTheHelpersAnswer) {
  // Used below with no rectangles, where shorter text would just be dropped, so the length check
  // has to come first.
  const std::string big_text(100001, 'a');
  std::string many_rects = "[";
  // Each rectangle is valid alone, so only their number can cause the refusal.
  for (int i = 0; i < 4097; ++i) many_rects += std::string(i ? "," : "") + "[0,0,0.1,0.1]";
  many_rects += "]";
  struct Case {
    std::string output, answer;
  } cases[] = {
      {R"({"text":"Hi","rects":[[0.5,0.5,0.5000005,0.5]]})", R"(ok {"rects":[[0.5,0.5,0.5000005,0.5]],"text":"Hi"})"},
      {R"({"text":"Hi","rects":[[0,0,1,1]],"extra":1})", R"(ok {"rects":[[0,0,1,1]],"text":"Hi"})"},
      {R"({"text":"dropped","rects":[]})", R"(ok {"rects":[],"text":""})"},
      {R"({"text":"Hi","rects":[[-0.0,0,0.5,0.5]]})", R"(ok {"rects":[[-0.0,0,0.5,0.5]],"text":"Hi"})"},
      {R"({"text":"Hi","rects":[[0.5,0.5,0.6,0.5]]})", "PDF 选区矩形超出页面"},
      {R"({"text":"Hi","rects":[[0,0,0,0.1]]})", "PDF 选区矩形超出页面"},
      {R"({"text":"Hi","rects":[[0,0,1,1.5]]})", "PDF 选区矩形必须是归一化有限数值"},
      {R"({"text":"Hi","rects":[[0,0,"1",1]]})", "PDF 选区矩形必须是归一化有限数值"},
      {R"({"text":"Hi","rects":[[0,0,1]]})", "PDF 选区矩形必须包含四个数值"},
      {R"({"text":"Hi","rects":{}})", "PDF 选区矩形无效"},
      {R"({"text":5,"rects":[]})", "PDF 选区文字无效"},
      {R"({"text":"","rects":[[0,0,1,1]]})", "PDF 组件返回空文字和非空矩形"},
      {"{\"text\":\"" + big_text + "\",\"rects\":[]}", "PDF 选区文字过多，请缩小选区"},
      {"{\"text\":\"Hi\",\"rects\":" + many_rects + "}", "PDF 选区矩形过多，请缩小选区"},
      {std::string(kPdfSelectionCap + 1, ' '), "PDF 文本选区结果过大"},
  };
  // The case of blanks one byte over the cap must answer with the size error, not the JSON one,
  // which shows that size is checked before parsing.
  for (const Case& c : cases) EXPECT_EQ(error_of(pdf_selection_text(c.output)), c.answer) << c.output.substr(0, 80);
  EXPECT_EQ(pdf_selection_text("not json").error().message, "PDF 文本组件返回的 JSON 无效");
}

// A wrong element inside an array is invalid data, whereas a value that is neither array nor text
// counts as missing. An empty array succeeds with no bytes, so callers that need an image must
// check for that.
TEST(ZurarPastedImage, ReadsByteArraysAndPaddedBase64) {
  struct Case {
    Json value;
    std::string answer;  // the bytes, or "!" and the message
  } cases[] = {
      {Json::array({137, 80, 0, 255}), std::string("\x89P\x00\xff", 4)},
      {Json::array(), ""},
      {"iVBO", "\x89PN"},
      {"aGk=", "hi"},
      {Json::array({256}), "!无效图像数据"},
      {Json::array({-1}), "!无效图像数据"},
      {Json::array({1.5}), "!无效图像数据"},
      {Json::array({"1"}), "!无效图像数据"},
      {nullptr, "!缺少图像数据"},
      {Json::object(), "!缺少图像数据"},
      {12, "!缺少图像数据"},
  };
  for (const Case& c : cases) {
    auto bytes = decode_pasted_image(c.value);
    EXPECT_EQ(bytes ? *bytes : "!" + bytes.error().message, c.answer) << c.value.dump();
  }
  // Base64 without its padding, or with bits beyond the data, is refused.
  EXPECT_FALSE(decode_pasted_image("aGk").ok());
  // "aGk=" is "hi"; changing k (100100) to l (100101) sets one of the two low bits that belong to
  // no byte.
  EXPECT_FALSE(decode_pasted_image("aGl=").ok());
}

// Case is ignored and only the last component's final extension counts: dir.pdf/x has none, and
// neither does a file named just .pdf.
TEST(ZurarMediaKind, FollowsTheExtension) {
  struct Case {
    const char* path;
    const char* kind;
  } cases[] = {
      {"/a/Report.PDF", "pdf"},  {"/a/clip.MOV", "video"}, {"/a/photo.jpe", nullptr}, {"/a/notes.txt", nullptr},
      {"/a/README", nullptr},    {"/a/.pdf", nullptr},     {"/a/song.Opus", "audio"}, {"/a/x.jfif", "image"},
      {"/a/x.JPEG", "image"},    {"/a/x.webm", "video"},   {"/a/x.jxl", nullptr},     {"/a/archive.tar.gz", nullptr},
      {"/a/dir.pdf/x", nullptr}, {"/a/x.aiff", "audio"},
  };
  for (const Case& c : cases) {
    const auto kind = zurar_media_kind(c.path);
    // "-" stands for no kind on both sides, so a missing kind compares like any other answer.
    EXPECT_EQ(kind.value_or("-"), c.kind ? c.kind : "-") << c.path;
  }
  // An extension with a byte that is not valid UTF-8 gives no kind.
  EXPECT_FALSE(zurar_media_kind(std::string("/a/x.p\xff")).has_value());
}

// The colon is replaced as well as both slashes, one underscore for each; spaces and non-ASCII
// letters stay.
TEST(ZurarPackageNames, ReplaceEverySeparator) {
  EXPECT_EQ(replace_path_separators("a:b/c\\d.png"), "a_b_c_d.png");
  EXPECT_EQ(replace_path_separators("plain 名字.png"), "plain 名字.png");
}

}  // namespace
}  // namespace tovi
