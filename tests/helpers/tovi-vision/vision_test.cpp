// tovi-vision from the build's native/bin on the real ONNX Runtime, with
// small generated models whose answers are known: the probe, the command
// line, the model checks and their JSON (whose names and shapes can only be
// right if the runtime's interface table is declared in the right order),
// byte-exact cut-out and erase results, the request size rules, and a
// runtime without the interface version the program needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/onnx_models.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;

// Checks the program from outside: a test starts it as a child process with a command line and a
// request, then compares exit code, standard output and standard error. The models are generated
// once for the whole suite into a shared folder; tests pick one by name with model(), run it
// through vision() and hand plain refusals to expect_failure(). Requests and answers are raw bytes
// without a header, so sizes and byte order are part of what is compared. The last test starts a
// copy of the program directly, since vision() is tied to the built one.
const std::string kVision = std::string(TOVI_BINARY_DIR) + "/native/bin/tovi-vision";
const std::string kUsage = "用法：tovi-vision [--check-model] cutout|erase <ONNX模型>";
// Pixels, not bytes. A cut-out request holds 3 bytes a pixel (3145728) and its answer 1 byte a
// pixel; an erase request holds 4 bytes a pixel (1048576), colour and mask together, and its
// answer 3.
constexpr size_t kCutoutPixels = 1024 * 1024;
constexpr size_t kErasePixels = 512 * 512;

class VisionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    models_ = new test::TempDir;
    // The writer answers an empty text on success and otherwise what went wrong, which the
    // assertion then prints.
    const std::string failed = test::write_onnx_models(models_->path());
    ASSERT_EQ(failed, "");
  }
  static void TearDownTestSuite() {
    delete models_;
    models_ = nullptr;
  }

  static std::string model(const std::string& name) { return (models_->path() / (name + ".onnx")).string(); }

  // The request may hold zero bytes, so it travels as a std::string with its length. Tests that
  // leave it out run the program with an empty request.
  static ProcessResult vision(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{kVision};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_process(argv, {}, input);
  }

  // A refusal is exit code 1, one message with one line end, and not a byte on standard output, so
  // a caller never receives part of an answer. The checks are EXPECT, so one run reports all three
  // when several differ.
  static void expect_failure(const ProcessResult& r, const std::string& message) {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, message + "\n");
    EXPECT_EQ(r.out, "");
  }

  static test::TempDir* models_;
};

test::TempDir* VisionTest::models_ = nullptr;

// A 1024² picture whose red byte is the pixel's index modulo 256 while
// green and blue follow other patterns, so that a mask that depends on red
// alone repeats every 256 pixels.
std::string red_ramp_picture() {
  // Colours are interleaved, three bytes a pixel. Pixel 300, for instance, gets red 44, green 1
  // and blue 92 (2100 modulo 251).
  std::string rgb(3 * kCutoutPixels, '\0');
  for (size_t p = 0; p < kCutoutPixels; ++p) {
    rgb[3 * p] = static_cast<char>(p % 256);
    rgb[3 * p + 1] = static_cast<char>((p / 256) % 256);
    rgb[3 * p + 2] = static_cast<char>((p * 7) % 251);
  }
  return rgb;
}

TEST_F(VisionTest, ProbeNamesTheLinkedRuntime) {
  const ProcessResult r = vision({"--runtime-info"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The whole line is compared, so field order counts too, and linking another runtime release
  // means changing the version in this text.
  EXPECT_EQ(r.out,
            "{\"protocolVersion\":1,\"kind\":\"tovi-vision\",\"provider\":\"CPU\",\"apiVersion\":20,"
            "\"runtimeVersion\":\"1.30.0\"}\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(VisionTest, CommandLinesThatMatchNoMode) {
  const std::string m = model("cutout");
  // The number of arguments is judged before their words. Two arguments are read as kind and
  // model, so "--check-model cutout" and "--runtime-info" with a path fail as unknown kinds and
  // not as wrong usage. Three arguments must begin with --check-model. Kinds are case-sensitive,
  // hence the "Cutout" row.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, kUsage},
      {{"cutout"}, kUsage},
      {{"--check", "cutout", m}, kUsage},
      {{"--check-model", "cutout", m, "extra"}, kUsage},
      {{"Cutout", m}, "未知模型类型"},
      {{"--check-model", "cutout"}, "未知模型类型"},
      {{"--runtime-info", m}, "未知模型类型"},
      {{"--check-model", "inpaint", m}, "未知模型类型"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    expect_failure(vision(c.args), c.message);
  }
}

TEST_F(VisionTest, RuntimeFailuresCarryTheRuntimeText) {
  test::TempDir dir;
  const std::string missing = (dir / "none.onnx").string();
  // The request is empty as well, yet the answer is about the model: a model that cannot be loaded
  // is reported ahead of an incomplete request.
  expect_failure(vision({"cutout", missing}),
                 "Load model from " + missing + " failed:Load model " + missing + " failed. File doesn't exist");

  const fs::path junk = dir / "junk.onnx";
  test::write_file(junk, "this is not a model");
  const ProcessResult r = vision({"--check-model", "erase", junk.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // Must come before the next check: on an empty text find() gives npos and size() - 1 wraps round
  // to the same value, so the comparison would pass. With text present it proves that the first
  // line end is also the last character, whatever wording the runtime chose.
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST_F(VisionTest, CheckDescribesTheDeclaredInputsAndOutput) {
  // Each json text starts inside the "inputs" array and carries on to the end of the object; the
  // common beginning is added at the comparison. Inputs are listed in the order the model declares
  // them, so the two erase models differ in it. A dimension left open shows as -1, and quotes and
  // backslashes in a name are escaped while other scripts stay as they are.
  const struct {
    std::string kind, name, json;
  } cases[] = {
      {"cutout", "cutout",
       R"({"name":"input_image","type":1,"shape":[1,3,1024,1024]}],"outputs":[{"name":"mask","type":1,"shape":[1,1,1024,1024]}]})"},
      {"cutout", "cutout_open_batch",
       R"({"name":"input_image","type":1,"shape":[-1,3,1024,1024]}],"outputs":[{"name":"mask","type":1,"shape":[-1,1,1024,1024]}]})"},
      {"erase", "erase_colour",
       R"({"name":"image","type":1,"shape":[1,3,512,512]},{"name":"mask","type":1,"shape":[1,1,512,512]}],"outputs":[{"name":"inpainted","type":1,"shape":[1,3,512,512]}]})"},
      {"erase", "erase_echo",
       R"({"name":"mask","type":1,"shape":[1,1,512,512]},{"name":"image","type":1,"shape":[1,3,512,512]}],"outputs":[{"name":"inpainted","type":1,"shape":[1,3,512,512]}]})"},
      {"cutout", "cutout_quoted_output",
       R"({"name":"input_image","type":1,"shape":[1,3,1024,1024]}],"outputs":[{"name":"mask \"soft\" \\ 遮罩","type":1,"shape":[1,1,1024,1024]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = vision({"--check-model", c.kind, model(c.name)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"protocolVersion\":1,\"sessionLoaded\":true,\"ioValidated\":true,\"inputs\":[" + c.json + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(VisionTest, CheckRefusesModelsThatDoNotFitTheKind) {
  // An open batch dimension passes the check in the previous test, but an open height is refused.
  // Giving a model of the other kind already fails on the counts, because a cut-out has one input
  // and an erase has two.
  const struct {
    std::string kind, name, message;
  } cases[] = {
      {"cutout", "cutout_open_height", "模型输入名称、类型或尺寸不匹配"},
      {"cutout", "cutout_wrong_name", "模型输入名称、类型或尺寸不匹配"},
      {"cutout", "cutout_int64", "模型输入名称、类型或尺寸不匹配"},
      {"cutout", "cutout_wide_output", "模型输出布局不匹配"},
      {"cutout", "cutout_control_output", "模型输入输出名称无效"},
      {"erase", "erase_three_inputs", "模型输入输出数量不匹配"},
      {"erase", "cutout", "模型输入输出数量不匹配"},
      {"cutout", "erase_colour", "模型输入输出数量不匹配"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(vision({"--check-model", c.kind, model(c.name)}), c.message);
  }
  // Only the check writes names: a run needs none of them shown.
  const ProcessResult run = vision({"cutout", model("cutout_control_output")}, red_ramp_picture());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.size(), kCutoutPixels);
}

TEST_F(VisionTest, ModelPathWithNonAsciiCharactersOpens) {
  test::TempDir dir;
  // The space and the Chinese characters, in the folder as well as in the file name, must reach
  // the runtime as one unchanged path.
  const fs::path folder = dir / "模型 文件";
  fs::create_directories(folder);
  const fs::path path = folder / "切图·模型.onnx";
  fs::copy_file(model("cutout"), path);
  const ProcessResult r = vision({"--check-model", "cutout", path.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"sessionLoaded\":true"), std::string::npos);
}

TEST_F(VisionTest, CutoutMaskFollowsTheRedChannel) {
  const ProcessResult r = vision({"cutout", model("cutout")}, red_ramp_picture());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.out.size(), kCutoutPixels);
  // Plain char may be signed, in which case 231 would read as -25 and the ordering below would
  // fail.
  const auto byte = [&](size_t p) { return static_cast<unsigned char>(r.out[p]); };
  // Red 0, 124 and 255 normalise to about -2.118, 0.0056 and 2.249.
  EXPECT_EQ(byte(0), 27);
  // The sigmoid of the three values is about 0.107, 0.501 and 0.905; times 255 and rounded that
  // gives 27, 128 and 231.
  EXPECT_EQ(byte(124), 128);
  EXPECT_EQ(byte(255), 231);
  for (size_t p = 1; p < 256; ++p) EXPECT_LE(byte(p - 1), byte(p)) << p;
  size_t differing = 0;
  // Counted instead of expected pixel by pixel, so that a fault gives one failure and not up to a
  // million. Green and blue do not repeat every 256 pixels, so a mask that picked up either of
  // them, or read the bytes in another order, would show up here.
  for (size_t p = 256; p < kCutoutPixels; ++p) differing += byte(p) != byte(p % 256);
  EXPECT_EQ(differing, 0u);
}

TEST_F(VisionTest, CutoutSigmoidOfFixedOutputs) {
  // The two huge values are still finite floats, but the exponential in a sigmoid overflows or
  // vanishes there; the byte must nevertheless come out as 255 or 0. The last row gives the same
  // 27 as red 0 in the test above.
  const struct {
    std::string name;
    unsigned char expected;
  } cases[] = {
      {"cutout_zero", 128},       // 127.5 rounds away from zero
      {"cutout_large", 255},      // 1000
      {"cutout_minus_large", 0},  // -1000
      {"cutout_huge", 255},       // 3e38
      {"cutout_minus_huge", 0},   // -3e38
      {"cutout_open_batch", 27},  // follows red; a black picture
  };
  const std::string black(3 * kCutoutPixels, '\0');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = vision({"cutout", model(c.name)}, black);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kCutoutPixels, static_cast<char>(c.expected)));
  }
}

TEST_F(VisionTest, OutputsThatCannotBeUsed) {
  const std::string black(3 * kCutoutPixels, '\0');
  // Unlike the huge finite values above, NaN is not saturated to some byte: the whole run fails
  // and no mask is written.
  expect_failure(vision({"cutout", model("cutout_nan")}, black), "模型输出包含无效数值");
  expect_failure(vision({"cutout", model("cutout_two_masks")}, black), "模型输出类型或尺寸不匹配");
}

TEST_F(VisionTest, RequestMustBeExactlyItsSize) {
  const std::string cutout(3 * kCutoutPixels, '\x40');
  const std::string erase(4 * kErasePixels, '\x40');
  // The sizes lie one byte either side of the exact length, plus an empty request and an erase
  // request that has its picture but no mask. A trailing line end counts as surplus data like any
  // other byte.
  const struct {
    std::string kind, name, input, message;
  } cases[] = {
      {"cutout", "cutout", "", "模型输入不完整"},
      {"cutout", "cutout", cutout.substr(1), "模型输入不完整"},
      {"cutout", "cutout", cutout + "x", "模型输入包含多余数据"},
      {"erase", "erase_colour", erase.substr(0, 3 * kErasePixels), "模型输入不完整"},
      {"erase", "erase_colour", erase.substr(1), "模型输入不完整"},
      {"erase", "erase_colour", erase + "\n", "模型输入包含多余数据"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " " + std::to_string(c.input.size()));
    expect_failure(vision({c.kind, model(c.name)}, c.input), c.message);
  }
}

TEST_F(VisionTest, EraseClampsAndRoundsTheColour) {
  const ProcessResult r = vision({"erase", model("erase_colour")}, std::string(4 * kErasePixels, '\x99'));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string expected;
  // Below the range gives 0, above it 255, and 12.5 becomes 13, where rounding halves to even
  // would give 12. The braces build the string from single characters; a literal starting with a
  // zero byte would end there.
  for (size_t p = 0; p < kErasePixels; ++p) expected += std::string{'\0', '\xff', '\x0d'};  // -3.2, 255.7, 12.5
  EXPECT_EQ(r.out, expected);
}

TEST_F(VisionTest, EraseFeedsPictureAndMaskByName) {
  // The model answers picture + 100 × mask, and declares the mask first.
  std::string request(4 * kErasePixels, '\0');
  std::string expected(3 * kErasePixels, '\0');
  // These sit on both sides of the threshold: 0 and 127 count as no mask, 128 and 255 as full
  // mask.
  const unsigned char mask_bytes[] = {0, 127, 128, 255};
  for (size_t p = 0; p < kErasePixels; ++p) {
    const unsigned char mask = mask_bytes[p % 4];
    // The mask is a separate plane behind the whole picture, not a fourth byte of each pixel.
    request[3 * kErasePixels + p] = static_cast<char>(mask);
    for (size_t c = 0; c < 3; ++c) {
      const unsigned value = (p * 13 + c * 101) % 256;
      request[3 * p + c] = static_cast<char>(value);
      // Pixel 2 has mask 128: its first colour 26 becomes 126, while its third, 228, would be 328
      // and stops at 255. Pixel 1 has mask 127 and keeps its 13.
      const unsigned answer = mask >= 128 ? std::min(255u, value + 100) : value;
      expected[3 * p + c] = static_cast<char>(answer);
    }
  }
  const ProcessResult r = vision({"erase", model("erase_echo")}, request);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.out.size(), expected.size());
  size_t differing = 0;
  for (size_t i = 0; i < expected.size(); ++i) differing += r.out[i] != expected[i];
  EXPECT_EQ(differing, 0u);
}

TEST_F(VisionTest, RuntimeWithoutInterfaceVersion20) {
  test::TempDir dir;
  fs::copy_file(kVision, dir / "tovi-vision");
  fs::copy_file(TOVI_TEST_OLD_ONNXRUNTIME, dir / "libonnxruntime.so.1");
  const std::string copy = (dir / "tovi-vision").string();
  // The empty command line would otherwise get the usage text. Here it gets the version message
  // too, so the runtime is judged before the arguments.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--runtime-info"}, {}, {"cutout", model("cutout")}}) {
    std::vector<std::string> argv{copy};
    argv.insert(argv.end(), args.begin(), args.end());
    expect_failure(test::run_process(argv), "ONNX Runtime 版本不兼容");
  }
}

}  // namespace
}  // namespace tovi
