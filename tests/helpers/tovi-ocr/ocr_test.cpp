// tovi-ocr as the core starts it, on Debian's Tesseract with its English
// and Simplified Chinese data: the probe record byte for byte, the language
// the user's locale picks, every check of the input picture, and printed
// lines that ffmpeg renders at test time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/json.h"
#include "shared/platform_texts.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::EnvChanges;
using test::ProcessResult;

const std::string kHelper = std::string(TOVI_BINARY_DIR) + "/native/bin/tovi-ocr";
const std::string kUsage = "用法：tovi-ocr --probe 或 tovi-ocr <预处理PNG绝对路径>\n";
const std::string kTooLarge = "OCR 图片超过系统识别尺寸上限（10000像素）\n";
const std::string kTooManyPixels = "OCR 图片像素总数超过上限（25000000像素）\n";

// The locale variables cleared, then `env` applied.
ProcessResult ocr(const std::vector<std::string>& args, EnvChanges env = {}) {
  // emplace leaves a key that `env` already holds alone, so a case's own LANG survives while the
  // variables it doesn't name are unset. Assigning here would wipe the case's values.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "TESSDATA_PREFIX"})
    env.emplace(name, test::kUnset);
  std::vector<std::string> argv{kHelper};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_process(argv, env);
}

// A grey PNG of printed lines, 100 pixels apart on a white page.
fs::path render(const fs::path& png, const std::string& font, const std::vector<std::string>& lines,
                const std::string& size = "800x240") {
  // A white source followed by one drawtext per line, at y = 40, 140 and so on. Font path and text
  // go into the filter unescaped, so a text must hold no single quote and a path no colon.
  std::string filter = "color=c=white:s=" + size;
  for (size_t i = 0; i < lines.size(); ++i)
    filter += ",drawtext=fontfile=" + font + ":text='" + lines[i] +
              "':fontsize=40:fontcolor=black:x=100:y=" + std::to_string(40 + 100 * i);
  // EXPECT, since ASSERT cannot be used in a function that returns a value; after a failed render
  // the caller still gets the path.
  const ProcessResult r = test::run_process(
      {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", filter, "-frames:v", "1", "-pix_fmt", "gray", png.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return png;
}

// A PNG header (signature, IHDR) of the given sides, padded to `size` bytes.
std::string png_header(uint32_t width, uint32_t height, size_t size = 33) {
  // The length is given because the literal holds NUL bytes: without it the string would end after
  // the 8 signature bytes. The 16 are signature, chunk length 13 and chunk type.
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // Big-endian, as PNG stores them: 10001 is 0x2711 and becomes 00 00 27 11.
  for (uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(v >> shift & 0xFF);
  // The sides end at byte 24, so a smaller `size` would cut them off. The default 33 is the
  // signature plus a whole IHDR chunk of 25 bytes; what follows the sides, checksum included,
  // stays zero.
  bytes.resize(size, '\0');
  return bytes;
}

// Lets the tests compare the recognised characters alone, wherever the recogniser puts blanks and
// line breaks.
std::string without_spaces(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
  return text;
}

TEST(OcrHelper, ProbeRecordsTheInstalledLanguagesAndTheLocalesChoice) {
  struct Case {
    EnvChanges env;
    const char* selected;
  };
  // The rows also fix the precedence: LANGUAGE is a list whose first installed entry wins ("fr:en"
  // gives "en") and goes before LANG, as does LC_ALL, whose territory and modifier are ignored.
  // "C" in LC_MESSAGES names no language, so LANG decides.
  const std::vector<Case> cases = {
      {{}, "zh-Hans"},  // no locale: the first listed
      {{{"LANG", "en_US.UTF-8"}}, "en"},
      {{{"LANG", "zh_CN.UTF-8"}}, "zh-Hans"},
      {{{"LANG", "fr_FR.UTF-8"}}, "zh-Hans"},  // not installed: the first listed
      {{{"LANGUAGE", "fr:en"}, {"LANG", "zh_CN.UTF-8"}}, "en"},
      {{{"LC_ALL", "en_GB@euro"}, {"LANG", "zh_CN.UTF-8"}}, "en"},
      {{{"LC_MESSAGES", "C"}, {"LANG", "en_US"}}, "en"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = ocr({"--probe"}, c.env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string(R"({"available":true,"languages":["zh-Hans","en"],"maxImageDimension":10000,)") +
                         R"("packaged":true,"protocolVersion":1,"reason":"","selectedLanguage":")" + c.selected +
                         "\"}\n");
  }
}

TEST(OcrHelper, ProbeWithoutLanguageDataSaysWhy) {
  test::TempDir empty;
  // A probe exits with 0 even when recognition is unavailable, as the record itself carries the
  // reason; the recognition run at the end turns the same reason into exit code 1 and a line on
  // stderr.
  const ProcessResult none = ocr({"--probe"}, {{"TESSDATA_PREFIX", empty.path().string()}});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, std::string(R"({"available":false,"languages":[],"packaged":true,"protocolVersion":1,)") +
                          R"("reason":")" + kOcrNoLanguage + "\"}\n");
  // A directory that is absent gives another reason than one that is empty, with the system's
  // error appended.
  const std::string missing = (empty.path() / "missing").string();
  const ProcessResult unreadable = ocr({"--probe"}, {{"TESSDATA_PREFIX", missing}});
  EXPECT_EQ(unreadable.exit_code, 0);
  EXPECT_EQ(unreadable.out, std::string(R"({"available":false,"languages":[],"packaged":true,"protocolVersion":1,)") +
                                R"("reason":")" + kOcrLanguagesUnreadable +
                                ": No such file or directory (os error 2)\"}\n");
  // A recognition run reports the same before it looks at its argument.
  const ProcessResult run = ocr({"relative.png"}, {{"TESSDATA_PREFIX", empty.path().string()}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, std::string(kOcrNoLanguage) + "\n");
}

TEST(OcrHelper, UsageNeedsExactlyOneArgument) {
  // The first element spells out its type because the loop deduces the list's type from it; the
  // bare braces after it give nothing to deduce from.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--probe", "x"}, {"/a.png", "/b.png"}}) {
    const ProcessResult r = ocr(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
}

TEST(OcrHelper, InputChecks) {
  test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path text =
      render(root / "text.png", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", {"Hello OCR"}, "520x120");
  ASSERT_TRUE(test::run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=white:s=64x32", "-frames:v",
                                 "1", (root / "photo.jpg").string()})
                  .exit_code == 0);
  // JPEG bytes under a .png name: ffmpeg had to write them as .jpg to choose that format, and the
  // copy shows that the content decides, not the extension.
  fs::copy_file(root / "photo.jpg", root / "jpeg.png");
  // 23 bytes, one short of the end of the height field, so the sides cannot be read in full.
  test::write_file(root / "short.png", png_header(10, 10).substr(0, 23));
  test::write_file(root / "zero.png", png_header(0, 10));
  // One past the maximum of 10000. The zero width above gets the same message, so that text covers
  // both ends of the range.
  test::write_file(root / "wide.png", png_header(10001, 10));
  // Sides within the maximum, but more pixels than a page may have: refused
  // from the header, before any decoding (at the cap itself, the decoder
  // is reached and finds no image data).
  test::write_file(root / "square.png", png_header(10000, 10000, 45));
  // 5001 x 5000 is 25005000 pixels, just over the cap of 25000000, while 5000 x 5000 below meets
  // it exactly and must pass this check.
  test::write_file(root / "past-cap.png", png_header(5001, 5000, 45));
  test::write_file(root / "at-cap.png", png_header(5000, 5000, 45));
  fs::create_directory(root / "folder.png");
  fs::create_symlink(text, root / "link.png");
  // The link exists but its target doesn't; the table expects the same message as for an absent
  // file, since links are followed.
  fs::create_symlink(root / "gone.png", root / "dangling.png");
  // As wide as the maximum: every check passes, and a blank strip holds no text.
  ASSERT_TRUE(test::run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=white:s=10000x16", "-frames:v",
                                 "1", "-pix_fmt", "gray", (root / "edge.png").string()})
                  .exit_code == 0);

  struct Case {
    std::string arg;
    std::string err;  // empty: recognised
  };
  const std::vector<Case> cases = {
      {"text.png", "OCR 图片路径必须为绝对路径\n"},
      {(root / "absent.png").string(), "OCR 图片不存在: No such file or directory (os error 2)\n"},
      {(root / "dangling.png").string(), "OCR 图片不存在: No such file or directory (os error 2)\n"},
      {(root / "jpeg.png").string(), "OCR 输入必须为预处理后的 PNG 图片\n"},
      {(root / "short.png").string(), "OCR 输入必须为不超过32 MiB的 PNG 图片\n"},
      {(root / "folder.png").string(), "OCR 输入必须为不超过32 MiB的 PNG 图片\n"},
      {(root / "zero.png").string(), kTooLarge},
      {(root / "wide.png").string(), kTooLarge},
      {(root / "square.png").string(), kTooManyPixels},
      {(root / "past-cap.png").string(), kTooManyPixels},
      {(root / "at-cap.png").string(), "Leptonica 无法解码 PNG 图片\n"},
      {(root / "edge.png").string(), ""},
      {(root / "link.png").string(), ""},
  };
  for (const Case& c : cases) {
    const ProcessResult r = ocr({c.arg}, {{"LANG", "en_US.UTF-8"}});
    // stderr is compared on success too, where it must be empty. A refusal must exit with 1 and
    // leave stdout empty.
    EXPECT_EQ(r.err, c.err) << c.arg;
    EXPECT_EQ(r.exit_code, c.err.empty() ? 0 : 1) << c.arg;
    if (!c.err.empty()) {
      EXPECT_EQ(r.out, "") << c.arg;
    }
  }
  // The sides are those given to render for text.png, which shows that the picture behind the link
  // was read.
  const Json linked = Json::parse(ocr({(root / "link.png").string()}, {{"LANG", "en_US.UTF-8"}}).out);
  EXPECT_EQ(linked["width"], 520);
  EXPECT_EQ(linked["height"], 120);
  EXPECT_EQ(without_spaces(linked["text"]), "HelloOCR");
}

TEST(OcrHelper, ReadsPrintedEnglishAndChinese) {
  test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  struct Case {
    fs::path png;
    const char* locale;
    const char* language;
    const char* text;
  };
  // The pictures are rendered while the table is built. Each expected text joins both printed
  // lines, so it also checks that they are read from top to bottom.
  const std::vector<Case> cases = {
      {render(root / "en.png", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
              {"The quick brown fox", "jumps over 2026"}),
       "en_US.UTF-8", "en", "Thequickbrownfoxjumpsover2026"},
      {render(root / "zh.png", "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", {"今天天气很好", "我们去公园散步"}),
       "zh_CN.UTF-8", "zh-Hans", "今天天气很好我们去公园散步"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = ocr({c.png.string()}, {{"LANG", c.locale}});
    // Exit code and ending are asserted before parsing, because Json::parse throws on broken input
    // and would hide the helper's own message.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
    const Json reply = Json::parse(r.out);
    EXPECT_EQ(r.out, to_compact(reply) + "\n");  // compact, keys in byte order
    EXPECT_EQ(reply["protocolVersion"], 1);
    EXPECT_EQ(reply["language"], c.language);
    EXPECT_EQ(without_spaces(reply["text"]), c.text) << reply;
  }
}

}  // namespace
}  // namespace tovi
