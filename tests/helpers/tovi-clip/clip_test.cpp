// tovi-clip from the build's native/bin on the real ONNX Runtime, with
// generated image-text models whose features say what they were fed (sums
// of the ids, the fed length, channel means, one pixel): the probe, the
// modes, the input and output name checks, text and image frames, a stream
// of frames in one run, cut and unknown frames, outputs that cannot be
// made unit vectors, and a runtime without the interface version needed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/onnx_models.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;

// Runs the helper as a child process and compares its exit code, standard output and standard
// error with expected values. The frame builders turn ids or pixels into the bytes of one request,
// the fixture's clip passes them to the child's standard input, and floats decodes an answer so
// that it can be held against features worked out here. The model files are written once, before
// the first test, into a directory that the tests reach through a static pointer and only read
// from. Refusals go through expect_failure, which pins the full message together with any answers
// written before it.
const std::string kClip = std::string(TOVI_BINARY_DIR) + "/native/bin/tovi-clip";
// One answer is 512 floats of 4 bytes, 512 × 4 = 2048, whichever kind of frame was sent.
constexpr size_t kAnswerBytes = 2048;
constexpr size_t kPixels = 224 * 224;

class ClipTest : public ::testing::Test {
 protected:
  // Each name in the list becomes a model that the tests may ask for. An empty return counts as
  // success; any other text is shown by the assertion.
  static void SetUpTestSuite() {
    models_ = new test::TempDir;
    const std::string failed =
        test::write_onnx_models(models_->path(), {"clip", "clip_token_types", "clip_minimal", "clip_extra_output",
                                                  "clip_zero_text", "clip_nan_image", "clip_unknown_input",
                                                  "clip_text_only", "clip_text_output_only", "clip_256"});
    ASSERT_EQ(failed, "");
  }
  // Clearing the pointer leaves no stale address behind if gtest sets the suite up again, as it
  // does when tests are repeated.
  static void TearDownTestSuite() {
    delete models_;
    models_ = nullptr;
  }

  // "clip" becomes clip.onnx in the shared directory. The file is not looked up here, so a name
  // must also be in the list given to write_onnx_models.
  static std::string model(const std::string& name) { return (models_->path() / (name + ".onnx")).string(); }

  // The program path is put first, as argv[0]. Without an input the child finds its standard input
  // already at the end.
  static ProcessResult clip(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{kClip};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_process(argv, {}, input);
  }

  // The message is compared with its line break added, so anything else on standard error fails
  // too. EXPECT is used so that one wrong run shows all three differences at once.
  static void expect_failure(const ProcessResult& r, const std::string& message, const std::string& out = "") {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, message + "\n");
    EXPECT_EQ(r.out, out);
  }

  // Static because gtest makes a new fixture object for each test, while the models are written
  // just once.
  static test::TempDir* models_;
};

test::TempDir* ClipTest::models_ = nullptr;

// Gives 1 + 52 × 8 = 417 bytes. Missing ids are filled with 0 and ids past the 52nd are dropped.
std::string text_frame(const std::vector<int64_t>& ids) {
  std::string frame = "T";
  for (size_t i = 0; i < 52; ++i) {
    const uint64_t id = i < ids.size() ? static_cast<uint64_t>(ids[i]) : 0;
    // Bytes go out lowest first, so 258 is sent as 02 01 and six zero bytes. The unsigned cast
    // above keeps a negative id whole: -1 becomes eight ff bytes.
    for (int b = 0; b < 8; ++b) frame += static_cast<char>((id >> (8 * b)) & 0xff);
  }
  return frame;
}

// A picture of one colour except the pixel at row 0, column 1.
std::string image_frame(const unsigned char colour[3], const unsigned char spot[3]) {
  // The frame is the tag and three bytes per pixel, row by row: 1 + 50,176 × 3 = 150,529 bytes.
  std::string frame = "I";
  for (size_t p = 0; p < kPixels; ++p) {
    const unsigned char* rgb = p == 1 ? spot : colour;
    frame.append(reinterpret_cast<const char*>(rgb), 3);
  }
  return frame;
}

// The index is not checked against the string, so bytes must hold at least 2048 bytes from at
// onwards.
std::vector<float> floats(const std::string& bytes, size_t at = 0) {
  std::vector<float> values(512);
  for (size_t i = 0; i < 512; ++i) {
    uint32_t bits = 0;
    // Walking from byte 3 down to byte 0 reads a little-endian value. Without the unsigned cast a
    // byte of 0x80 or more could be sign-extended and set all the bits above it.
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<unsigned char>(bytes[at + 4 * i + b]);
    std::memcpy(&values[i], &bits, 4);
  }
  return values;
}

// The features a model of the generator gives before they are made a unit
// vector; everything after them is 0.
void expect_direction(const std::vector<float>& answer, const std::vector<double>& features) {
  // For the ids 101 and 102 the features are 203, 2, 1, 0 and 305. Their length is about 366.39,
  // so the first two expected values are about 0.554 and 0.0055.
  double sum = 0;
  for (const double f : features) sum += f * f;
  const double length = std::sqrt(sum);
  double answer_sum = 0;
  for (size_t i = 0; i < answer.size(); ++i) {
    const double expected = i < features.size() ? features[i] / length : 0.0;
    // Positions past the given features must be 0, so a stray value anywhere in the rest of the
    // 512 fails as well.
    EXPECT_NEAR(answer[i], expected, 1e-6) << i;
    answer_sum += static_cast<double>(answer[i]) * answer[i];
  }
  EXPECT_NEAR(answer_sum, 1.0, 1e-6);
}

// Text features: sum of ids × mask, fed length, 1, sum of type ids, sum of
// id × position.
std::vector<double> text_features(const std::vector<int64_t>& fed) {
  double sum = 0, weighted = 0;
  for (size_t i = 0; i < fed.size(); ++i) {
    sum += static_cast<double>(fed[i]);
    // Positions count from 1, so the order of the ids matters: 101, 7, 102 gives 101 + 14 + 306 =
    // 421, while its plain sum of 210 would be the same in any order.
    weighted += static_cast<double>(fed[i]) * static_cast<double>(i + 1);
  }
  // The length tells apart inputs with equal sums, such as 9 alone and 9 followed by 0. The type
  // ids are expected to be all zero, hence 0.0.
  return {sum, static_cast<double>(fed.size()), 1.0, 0.0, weighted};
}

TEST_F(ClipTest, ProbeNamesTheLinkedRuntime) {
  const ProcessResult r = clip({"--runtime-info"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"protocolVersion\":1,\"apiVersion\":20,\"runtimeVersion\":\"1.30.0\",\"provider\":\"CPU\"}\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ClipTest, CommandLinesWithoutAModel) {
  // A flag counts only with the right number of words after it: the probe with an extra path, or
  // the check with two, is treated like a missing model.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--runtime-info", model("clip")}, {model("clip"), model("clip")}, {"--check-model", "a", "b"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    expect_failure(clip(args), "缺少 ONNX 模型文件");
  }
  // A lone --check-model is a model path, which the runtime cannot open.
  const ProcessResult r = clip({"--check-model"});
  EXPECT_EQ(r.exit_code, 1);
  // The wording comes from the runtime, so the test asks only that the path appears in it.
  EXPECT_NE(r.err.find("--check-model"), std::string::npos) << r.err;
}

TEST_F(ClipTest, CheckAcceptsTheFourInputsAndExtraOutputs) {
  for (const char* name : {"clip", "clip_token_types", "clip_minimal", "clip_extra_output"}) {
    SCOPED_TRACE(name);
    const ProcessResult r = clip({"--check-model", model(name)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"protocolVersion\":1,\"sessionLoaded\":true,\"clipInputs\":true,\"clipOutputs\":true}\n");
  }
}

TEST_F(ClipTest, CheckAndWorkerRefuseModelsWithoutTheNamesTheyFeed) {
  const struct {
    std::string name, message;
  } cases[] = {
      {"clip_unknown_input", "未知模型输入：position_ids"},
      {"clip_text_only", "模型缺少图像或文本输入"},
      {"clip_text_output_only", "模型缺少图像或文本特征输出"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(clip({"--check-model", model(c.name)}), c.message);
    // The frame itself is well formed, and the expected output is empty: the worker has to refuse
    // the model before it answers anything.
    expect_failure(clip({model(c.name)}, text_frame({101, 102})), c.message);
  }
}

// Input that ends between two frames is a normal end. Input that ends right after a tag is an
// error, as the cut frames further down show.
TEST_F(ClipTest, EmptyInputEndsTheWorkerCleanly) {
  const ProcessResult r = clip({model("clip")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(ClipTest, TextEndsAfterItsLastNonZeroId) {
  std::vector<int64_t> long_text(52);
  for (size_t i = 0; i < 52; ++i) long_text[i] = static_cast<int64_t>(i + 1);
  // Here ids is what the frame carries and fed is what the model should receive. A zero inside the
  // text is kept, trailing zeros are dropped, and at least two ids are fed, so an empty text
  // becomes 0, 0. The pair -1, 1 shows that the sign survives the eight bytes.
  const struct {
    std::string model;
    std::vector<int64_t> ids, fed;
  } cases[] = {
      {"clip", {101, 5, 0, 7, 102}, {101, 5, 0, 7, 102}},
      {"clip", {}, {0, 0}},
      {"clip", {9}, {9, 0}},
      {"clip", long_text, long_text},
      {"clip_token_types", {101, 5, 0, 7, 102}, {101, 5, 0, 7, 102}},
      {"clip_minimal", {101, 5, 0, 7, 102}, {101, 5, 0, 7, 102}},
      {"clip_extra_output", {101, 2, 102}, {101, 2, 102}},
      {"clip", {-1, 1}, {-1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " " + testing::PrintToString(c.ids));
    const ProcessResult r = clip({model(c.model)}, text_frame(c.ids));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(r.out.size(), kAnswerBytes);
    expect_direction(floats(r.out), text_features(c.fed));
  }
}

TEST_F(ClipTest, ImageIsNormalisedPlaneByPlane) {
  // Only red differs between the two colours, so the odd pixel changes the red mean and the
  // single-pixel feature and nothing else.
  const unsigned char colour[3] = {255, 128, 0};
  const unsigned char spot[3] = {0, 128, 0};
  const ProcessResult r = clip({model("clip")}, image_frame(colour, spot));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.out.size(), kAnswerBytes);
  const double mean[3] = {0.48145466, 0.4578275, 0.40821073};
  const double deviation[3] = {0.26862954, 0.26130258, 0.27577711};
  // Scales the byte to 0..1, then subtracts the channel's mean and divides by its deviation: red
  // 255 gives about 1.930 and red 0 about -1.792.
  const auto plane = [&](int c, unsigned char byte) { return (byte / 255.0 - mean[c]) / deviation[c]; };
  const double red_mean = (plane(0, 255) * (kPixels - 1) + plane(0, 0)) / kPixels;
  // The last feature is the red plane at the odd pixel. Its value is negative while the rest of
  // the plane is positive, so pixels left interleaved or put in another order would show.
  std::vector<double> features{red_mean, plane(1, 128), plane(2, 0), 1.0, plane(0, 0)};
  const std::vector<float> answer = floats(r.out);
  double sum = 0;
  for (const double f : features) sum += f * f;
  // The model averages 50,176 floats, which costs a few units in the fifth
  // digit; other normalisation constants would be off in the second.
  for (size_t i = 0; i < features.size(); ++i) EXPECT_NEAR(answer[i], features[i] / std::sqrt(sum), 1e-4) << i;
}

TEST_F(ClipTest, OneAnswerPerFrameInOrder) {
  const unsigned char grey[3] = {90, 90, 90};
  const std::string text = text_frame({101, 7, 102});
  const std::string image = image_frame(grey, grey);
  const ProcessResult alone_text = clip({model("clip")}, text);
  const ProcessResult alone_image = clip({model("clip")}, image);
  const ProcessResult stream = clip({model("clip")}, text + image + text);
  ASSERT_EQ(stream.exit_code, 0) << stream.err;
  // Byte equality with runs of a single frame shows that nothing carries over: the text after the
  // image gets the same answer as the text before it.
  EXPECT_EQ(stream.out, alone_text.out + alone_image.out + alone_text.out);
  expect_direction(floats(alone_text.out), text_features({101, 7, 102}));
}

TEST_F(ClipTest, CutAndUnknownFramesEndTheRunAfterEarlierAnswers) {
  const std::string text = text_frame({101, 102});
  const ProcessResult first = clip({model("clip")}, text);
  ASSERT_EQ(first.out.size(), kAnswerBytes);
  const unsigned char grey[3] = {90, 90, 90};
  // The first two inputs hold 1000 of 150,529 bytes and 416 of 417 bytes of their second frame. In
  // the last one the line break is read as the tag of a next frame.
  const struct {
    std::string input, message, out;
  } cases[] = {
      {text + image_frame(grey, grey).substr(0, 1000), "图像输入截断", first.out},
      {text + text.substr(0, 416), "文本输入截断", first.out},
      {"T", "文本输入截断", ""},
      {"I", "图像输入截断", ""},
      {text_frame({101, 102}).replace(0, 1, "t"), "非法输入类型", ""},
      {text + "\n", "非法输入类型", first.out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " " + std::to_string(c.input.size()));
    expect_failure(clip({model("clip")}, c.input), c.message, c.out);
  }
}

TEST_F(ClipTest, OutputsThatCannotBeMadeUnitVectors) {
  const unsigned char grey[3] = {90, 90, 90};
  // A zero vector has no direction to scale, a NaN spoils the length, and 256 values do not fill
  // an answer. Each run must end without output.
  const struct {
    std::string model, input, message;
  } cases[] = {
      {"clip_zero_text", text_frame({101, 102}), "模型返回空向量"},
      {"clip_nan_image", image_frame(grey, grey), "模型返回无效特征"},
      {"clip_256", text_frame({101, 102}), "模型输出维度非 512"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    expect_failure(clip({model(c.model)}, c.input), c.message);
  }
  // The towers answer apart: the image tower of the zero-text model works.
  const ProcessResult image = clip({model("clip_zero_text")}, image_frame(grey, grey));
  EXPECT_EQ(image.exit_code, 0) << image.err;
  EXPECT_EQ(image.out.size(), kAnswerBytes);
}

TEST_F(ClipTest, ModelPathWithNonAsciiCharactersOpens) {
  test::TempDir dir;
  // The name has a space as well as characters outside ASCII. The run then sends a frame, so the
  // model must really be loaded from that path.
  const fs::path path = dir / "视觉 模型.onnx";
  fs::copy_file(model("clip"), path);
  const ProcessResult r = clip({path.string()}, text_frame({101, 102}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.size(), kAnswerBytes);
}

TEST_F(ClipTest, RuntimeWithoutInterfaceVersion20) {
  test::TempDir dir;
  fs::copy_file(kClip, dir / "tovi-clip");
  // The test relies on the copied program loading the libonnxruntime.so.1 that lies beside it in
  // place of the one used by the build.
  fs::copy_file(TOVI_TEST_OLD_ONNXRUNTIME, dir / "libonnxruntime.so.1");
  const std::string copy = (dir / "tovi-clip").string();
  expect_failure(test::run_process({copy, "--runtime-info"}), "不兼容的 ONNX Runtime");
  expect_failure(test::run_process({copy, model("clip")}), "不兼容的 ONNX Runtime");
  // The command line is looked at first.
  expect_failure(test::run_process({copy}), "缺少 ONNX 模型文件");
}

}  // namespace
}  // namespace tovi
