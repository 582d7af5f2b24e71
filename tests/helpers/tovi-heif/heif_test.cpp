// tovi-heif as the core starts it: the probe line, info and decode of HEIC
// files made at test time (by the program itself and by Debian's heif-enc),
// an encode/decode round trip, and every refusal of the command line, the
// size rules and the raw input, each with its exact message.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "shared/json.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

namespace fs = std::filesystem;

const std::string kHelper = std::string(TOVI_BINARY_DIR) + "/native/bin/tovi-heif";
const std::string kUsage = "Usage: tovi-heif encode width height quality output.heic | decode/info input.heic\n";

ProcessResult heif(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv{kHelper};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, {}, input);
}

// A smooth picture with a fixed alpha, so a lossy round trip stays close.
std::string gradient(int width, int height, uint8_t alpha) {
  std::string rgba;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      rgba += static_cast<char>(x * 255 / width);
      rgba += static_cast<char>(y * 255 / height);
      rgba += static_cast<char>(128);
      rgba += static_cast<char>(alpha);
    }
  }
  return rgba;
}

uint32_t le32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  return v;
}

TEST(HeifHelperTest, ProbeLineNamesTheLinkedLibraryAndBothCodecs) {
  const ProcessResult r = heif({"--runtime-info"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"protocolVersion\":1,\"kind\":\"tovi-heif\",\"version\":\"1.15.1\",\"hevcEncoder\":true,"
            "\"hevcDecoder\":true,\"cpu\":true,\"alpha\":true}");
}

TEST(HeifHelperTest, InfoAgreesWithHeifInfoForOwnAndHeifEncFiles) {
  TempDir dir;
  // Its own encode, and heif-enc from a PNG with and without an alpha plane.
  ASSERT_EQ(heif({"encode", "64", "48", "80", (dir / "own.heic").string()}, gradient(64, 48, 200)).exit_code, 0);
  ASSERT_EQ(
      run_process({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=s=40x30", "-frames:v", "1",
                   "-pix_fmt", "rgba", "-vf", "format=rgba,colorchannelmixer=aa=0.5", (dir / "alpha.png").string()})
          .exit_code,
      0);
  ASSERT_EQ(run_process({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=s=40x30", "-frames:v", "1",
                         "-pix_fmt", "rgb24", (dir / "plain.png").string()})
                .exit_code,
            0);
  for (const char* name : {"alpha", "plain"}) {
    const auto made = run_process({"heif-enc", "-q", "80", (dir / (std::string(name) + ".png")).string(), "-o",
                                   (dir / (std::string(name) + ".heic")).string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  struct Case {
    const char* file;
    int width;
    int height;
    bool alpha;
  };
  for (const Case& c :
       {Case{"own.heic", 64, 48, true}, Case{"alpha.heic", 40, 30, true}, Case{"plain.heic", 40, 30, false}}) {
    const ProcessResult info = heif({"info", (dir / c.file).string()});
    ASSERT_EQ(info.exit_code, 0) << c.file << info.err;
    EXPECT_EQ(info.out, "{\"width\":" + std::to_string(c.width) + ",\"height\":" + std::to_string(c.height) +
                            ",\"alpha\":" + (c.alpha ? "true" : "false") + ",\"bits\":8}")
        << c.file;
    const ProcessResult reference = run_process({"heif-info", (dir / c.file).string()});
    ASSERT_EQ(reference.exit_code, 0);
    EXPECT_NE(reference.out.find("image: " + std::to_string(c.width) + "x" + std::to_string(c.height)),
              std::string::npos)
        << reference.out;
    EXPECT_TRUE(std::regex_search(reference.out, std::regex(std::string("alpha channel: ") + (c.alpha ? "yes" : "no"))))
        << reference.out;
  }
}

TEST(HeifHelperTest, EncodeThenDecodeKeepsThePictureWithinTolerance) {
  TempDir dir;
  const std::string original = gradient(64, 48, 200);
  const fs::path file = dir / "round.heic";
  const ProcessResult encoded = heif({"encode", "64", "48", "95", file.string()}, original);
  ASSERT_EQ(encoded.exit_code, 0) << encoded.err;
  EXPECT_EQ(encoded.out, "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"round.heic"});  // no temporary left

  const ProcessResult decoded = heif({"decode", file.string()});
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  ASSERT_EQ(decoded.out.size(), 8 + original.size());
  EXPECT_EQ(le32(decoded.out, 0), 64u);
  EXPECT_EQ(le32(decoded.out, 4), 48u);
  double total = 0;
  int worst = 0;
  for (size_t i = 0; i < original.size(); ++i) {
    const int diff = std::abs(static_cast<uint8_t>(decoded.out[8 + i]) - static_cast<uint8_t>(original[i]));
    total += diff;
    worst = std::max(worst, diff);
  }
  EXPECT_LT(total / original.size(), 4.0);
  EXPECT_LT(worst, 48);

  // A 3 x 2 picture: the header, then two rows of 12 bytes.
  ASSERT_EQ(heif({"encode", "3", "2", "90", (dir / "tiny.heic").string()}, gradient(3, 2, 255)).exit_code, 0);
  const ProcessResult tiny = heif({"decode", (dir / "tiny.heic").string()});
  ASSERT_EQ(tiny.exit_code, 0) << tiny.err;
  ASSERT_EQ(tiny.out.size(), 32u);
  EXPECT_EQ(tiny.out.substr(0, 8), std::string("\x03\0\0\0\x02\0\0\0", 8));
}

TEST(HeifHelperTest, RefusalsCarryTheirExactMessages) {
  TempDir dir;
  write_file(dir / "empty.heic", "");
  // Exactly 128 MiB is read (and is no HEIC); one byte more is refused.
  for (const auto& [name, size] :
       {std::pair{"limit.heic", off_t{134217728}}, std::pair{"over.heic", off_t{134217729}}}) {
    write_file(dir / name, "");
    ASSERT_EQ(::truncate((dir / name).c_str(), size), 0);
  }
  const std::string out = (dir / "out.heic").string();
  const std::string six = gradient(3, 2, 255);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string error;  // the whole standard error
  };
  const std::vector<Case> cases = {
      {{"info", (dir / "empty.heic").string()}, "", "HEIC source exceeds 128 MiB\n"},
      {{"decode", (dir / "over.heic").string()}, "", "HEIC source exceeds 128 MiB\n"},
      {{"info", (dir / "missing.heic").string()}, "", "Cannot read HEIC source\n"},
      // 20,000,000 pixels pass the size rule and wait for their input.
      {{"encode", "5000", "4000", "80", out}, "", "Incomplete RGBA input\n"},
      {{"encode", "5000", "4001", "80", out}, "", "HEIC size exceeds 20 megapixels\n"},
      {{"encode", "32769", "1", "80", out}, "", "HEIC size exceeds 20 megapixels\n"},
      {{"encode", "0", "1", "80", out}, "", "HEIC size exceeds 20 megapixels\n"},
      {{"encode", "3", "2", "0", out}, six, "HEIC quality must be 1..100\n"},
      {{"encode", "3", "2", "101", out}, six, "HEIC quality must be 1..100\n"},
      {{"encode", "3", "2", "abc", out}, six, "invalid stoi argument\n"},
      // The quality is read first, then the height, then the width.
      {{"encode", "x", "y", "99999999999", out}, six, "stoi argument out of range\n"},
      {{"encode", "x", "-5000000000", "80", out}, six, "stoi argument out of range\n"},
      {{"encode", "x", "2", "80", out}, six, "invalid stoi argument\n"},
      {{"encode", "3", "2", "80", out}, six + "x", "Unexpected RGBA input bytes\n"},
      {{"encode", "3", "2", "80", out}, six.substr(1), "Incomplete RGBA input\n"},
      {{"Decode", (dir / "empty.heic").string()}, "", kUsage},
      {{"--runtime-info", "x"}, "", kUsage},
      {{"encode", "3", "2", "80"}, six, kUsage},
      {{}, "", kUsage},
  };
  for (const Case& c : cases) {
    const ProcessResult r = heif(c.args, c.input);
    const std::string label = c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 3 ? c.args[3] : "");
    EXPECT_EQ(r.exit_code, 1) << label;
    EXPECT_EQ(r.err, c.error) << label;
    EXPECT_EQ(r.out, "") << label;
  }
  // The 128 MiB file was read whole: libheif, not the size rule, refused it.
  const ProcessResult limit = heif({"info", (dir / "limit.heic").string()});
  EXPECT_EQ(limit.exit_code, 1);
  EXPECT_NE(limit.err, "HEIC source exceeds 128 MiB\n");
  // "75abc" reads as 75.
  EXPECT_EQ(heif({"encode", "3", "2", "75abc", out}, six).exit_code, 0);
  EXPECT_TRUE(fs::remove(out));

  // No failed encode left a file, a temporary one included.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"empty.heic", "limit.heic", "over.heic"}));
}

TEST(HeifHelperTest, AFailedEncodeLeavesAnEarlierFileAsItWas) {
  TempDir dir;
  const fs::path out = dir / "keep.heic";
  write_file(out, "earlier");
  EXPECT_EQ(heif({"encode", "3", "2", "80", out.string()}, "short").err, "Incomplete RGBA input\n");
  EXPECT_EQ(read_file(out), "earlier");
  // A folder that does not exist cannot take the output.
  const ProcessResult r = heif({"encode", "3", "2", "80", (dir / "no" / "x.heic").string()}, gradient(3, 2, 255));
  EXPECT_EQ(r.err, "Cannot create HEIC output\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"keep.heic"});
}

}  // namespace
}  // namespace tovi::test
