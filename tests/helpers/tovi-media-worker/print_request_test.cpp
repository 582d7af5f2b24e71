// The worker's print request, by which the duplicate scan prints stored
// thumbnails: the print of a JPEG thumbnail equals the former ffmpeg
// command's bytes, and anything but a regular JPEG file is that line's
// failure while the worker goes on.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/media/poster_pixels.h"
#include "shared/json.h"
#include "tests/support/test_support.h"

namespace tovi::print_request_test {
namespace {

namespace fs = std::filesystem;

const std::string kWorker = std::string(TOVI_BINARY_DIR) + "/native/bin/tovi-media-worker";

// Hex in lower case, two digits per byte, high half first. The casts matter because char may be
// signed: byte 0xe5 would otherwise be negative and index before the table, where now it gives
// "e5".
std::string hex_text(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// ffmpeg picks the encoder from the extension of `out`, so the same test pattern becomes a JPEG or
// a PNG. The ASSERT leaves only this helper; the calling test runs on after a failure.
void make_picture(const fs::path& out) {
  const test::ProcessResult r = test::run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                                   "testsrc2=size=320x200", "-frames:v", "1", out.string()});
  ASSERT_EQ(r.exit_code, 0) << out << ": " << r.err;
}

TEST(MediaWorkerPrint, AThumbnailsPrintEqualsTheFormerCommandAndOddFilesFailAlone) {
  test::TempDir dir;
  const fs::path thumb = dir / "1_t.jpg";
  make_picture(thumb);
  make_picture(dir / "other.png");
  fs::create_symlink(thumb, dir / "link.jpg");
  // The folder, and the text file below, carry a .jpg name, so only what is behind the name can
  // get them refused.
  fs::create_directories(dir / "folder.jpg");
  test::write_file(dir / "spoilt.jpg", "not a picture");

  // Computed in this process, without the worker, as the reference for its answer. The ASSERT has
  // to come before `expected` is dereferenced at the end.
  const auto expected = thumbnail_print_pixels(dir / "resources", thumb);
  ASSERT_TRUE(expected);

  // At most one of the two errors is set per row; with both null the print must succeed.
  const struct {
    std::string print;
    const char* error;        // the whole answer's error
    const char* print_error;  // or only the file's
  } cases[] = {
      {thumb.string(), nullptr, nullptr},
      {"1_t.jpg", "请求的 print 必须是绝对路径", nullptr},
      {(dir / "link.jpg").string(), nullptr, "无法打开缩略图：Too many levels of symbolic links"},
      {(dir / "folder.jpg").string(), nullptr, "缩略图不是可读的普通文件"},
      {"/dev/stdin", nullptr, "无法打开缩略图：Too many levels of symbolic links"},  // a link, too
      {(dir / "none.jpg").string(), nullptr, "无法打开缩略图：No such file or directory"},
      {(dir / "spoilt.jpg").string(), nullptr, "无法解码缩略图"},
      {(dir / "other.png").string(), nullptr, "无法解码缩略图"},
  };
  std::string input;
  // One compact JSON object per line, with the row's index as id. All rows go to a single worker
  // process, so an answer to a later row shows that it outlived the earlier failures.
  for (size_t i = 0; i < std::size(cases); ++i) input += to_compact(Json{{"id", i}, {"print", cases[i].print}}) + "\n";
  const test::ProcessResult r = test::run_process({kWorker}, {}, input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<Json> answers;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) answers.push_back(Json::parse(line));
  // The loop below indexes `answers` by row, so a missing answer has to stop the test here.
  ASSERT_EQ(answers.size(), std::size(cases)) << r.out;

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].print);
    EXPECT_EQ(answers[i]["id"], i);
    if (cases[i].error) {
      EXPECT_EQ(answers[i]["error"], cases[i].error);
    } else if (cases[i].print_error) {
      // A failure of the file alone still gives a normal answer: `print` is null and the reason
      // stands under `errors`, whereas a malformed request gets a single top-level `error`.
      EXPECT_TRUE(answers[i]["print"].is_null());
      EXPECT_EQ(answers[i]["errors"]["print"], cases[i].print_error);
    } else {
      EXPECT_EQ(answers[i]["print"], hex_text(*expected));
      EXPECT_EQ(answers[i]["errors"], Json::object());
    }
  }
}

}  // namespace
}  // namespace tovi::print_request_test
