// The client of the embedding helper: the real tovi-clip on the real ONNX
// Runtime with a small generated model whose features echo what it was fed
// (tests/support/onnx_models.py) and pictures and videos decoded by the
// real ffmpeg; a stand-in helper (fake_clip_helper.cpp) for probes,
// deaths, hangs and bad answers; and the resident helper's life.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/models/clip_helper.h"
#include "core/models/visual_ai_settings.h"
#include "shared/media_demuxers.h"
#include "tests/core/models/model_fixtures.h"
#include "tests/support/onnx_models.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

constexpr const char* kInferenceFailed = "模型推理失败，检查文件与运行时版本";

// Ids 2 and 3 frame every text.
const std::string kVocab = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n红\nred\ngreen\nblue\n";

std::vector<double> unit(const std::vector<double>& features) {
  double sum = 0;
  for (const double f : features) sum += f * f;
  std::vector<double> out(kClipDimensions, 0.0);
  for (size_t i = 0; i < features.size(); ++i) out[i] = features[i] / std::sqrt(sum);
  return out;
}

// The generated model's text features: sum of ids, count, 1, 0, sum of
// id × position.
std::vector<double> text_direction(const std::vector<int64_t>& ids) {
  double sum = 0, weighted = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    sum += static_cast<double>(ids[i]);
    weighted += static_cast<double>(ids[i]) * static_cast<double>(i + 1);
  }
  return unit({sum, static_cast<double>(ids.size()), 1.0, 0.0, weighted});
}

// Its image features for a picture of one colour: the normalised means of
// the three planes, 1, and the normalised red of one pixel.
std::vector<double> colour_direction(double r, double g, double b) {
  const double mean[3] = {0.48145466, 0.4578275, 0.40821073};
  const double deviation[3] = {0.26862954, 0.26130258, 0.27577711};
  const double rgb[3] = {r, g, b};
  std::vector<double> features;
  for (int c = 0; c < 3; ++c) features.push_back((rgb[c] / 255.0 - mean[c]) / deviation[c]);
  features.push_back(1.0);
  features.push_back(features[0]);
  return unit(features);
}

std::vector<double> normalised_sum(const std::vector<std::vector<double>>& vectors) {
  std::vector<double> sum(kClipDimensions, 0.0);
  for (const auto& v : vectors)
    for (size_t i = 0; i < sum.size(); ++i) sum[i] += v[i];
  double length = 0;
  for (const double s : sum) length += s * s;
  for (double& s : sum) s /= std::sqrt(length);
  return sum;
}

// The helper's float arithmetic over 224² pixels is good to about 4e-5.
void expect_embedding(const Result<ClipEmbedding>& got, const std::vector<double>& expected) {
  ASSERT_TRUE(got.ok()) << got.error().joined();
  ASSERT_EQ(got->size(), kClipDimensions);
  for (size_t i = 0; i < kClipDimensions; ++i) EXPECT_NEAR((*got)[i], expected[i], 1e-4) << i;
}

void expect_failure(const Result<ClipEmbedding>& got, const std::string& message) {
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, message) << got.error().joined();
}

// A binary PPM picture of one colour.
void write_picture(const fs::path& path, unsigned char r, unsigned char g, unsigned char b) {
  std::string bytes = "P6\n8 6\n255\n";
  for (int i = 0; i < 8 * 6; ++i) bytes += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
  write_file(path, bytes);
}

// A library whose resources hold a helper program, a runtime library file
// and, when asked, an ffmpeg; model version folders of the helper's model
// and vocabulary.
struct ClipLibrary : test::StoreLibrary {
  ClipLibrary() {
    stop_clip_helper();
    state.resources_dir = dir / "resources";
    fs::create_directories(bin());
  }
  ~ClipLibrary() { stop_clip_helper(); }

  fs::path bin() const { return state.resources_dir / "native" / "bin"; }

  void real_helper() {
    const fs::path built = fs::path(TOVI_BINARY_DIR) / "native" / "bin";
    fs::create_symlink(built / "tovi-clip", bin() / "tovi-clip");
    fs::create_symlink(built / "libonnxruntime.so.1", bin() / "libonnxruntime.so.1");
  }
  void fake_helper(bool runtime_file = true) {
    fs::create_symlink(TOVI_TEST_FAKE_CLIP, bin() / "tovi-clip");
    if (runtime_file) write_file(bin() / "libonnxruntime.so.1", "");
  }
  // An ffmpeg that writes its arguments, one a line and "--" after each
  // run, and fails the run that seeks to `fail_seek`.
  fs::path recording_ffmpeg(const std::string& fail_seek) {
    const fs::path log = dir / "ffmpeg.log";
    write_file(bin() / "ffmpeg", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log.string() +
                                     "'\necho -- >> '" + log.string() + "'\nfor a in \"$@\"; do [ \"$a\" = '" +
                                     fail_seek + "' ] && exit 1; done\nexec /usr/bin/ffmpeg \"$@\"\n");
    fs::permissions(bin() / "ffmpeg", fs::perms::owner_all);
    return log;
  }

  // A version folder as the installer leaves it: the model and vocab.txt.
  fs::path version(const std::string& name, const fs::path& model = {}) {
    const fs::path folder = dir / "versions" / name;
    fs::create_directories(folder / "onnx");
    if (!model.empty()) fs::copy_file(model, folder / "onnx" / "model_quantized.onnx");
    write_file(folder / "vocab.txt", kVocab);
    return folder;
  }

  void exec(const std::string& sql) { ASSERT_TRUE(exec_batch(state.db, sql).ok()) << sql; }
};

// The lines the stand-in helper logged.
std::vector<std::string> log_lines(const fs::path& log) {
  std::vector<std::string> lines;
  if (!fs::exists(log)) return lines;
  const std::string text = test::read_file(log);
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

size_t starts(const fs::path& log) {
  size_t n = 0;
  for (const auto& line : log_lines(log)) n += line.rfind("start ", 0) == 0;
  return n;
}

class RealClipTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    models_ = new TempDir;
    ASSERT_EQ(test::write_onnx_models(models_->path(), {"clip"}), "");
  }
  static void TearDownTestSuite() {
    delete models_;
    models_ = nullptr;
  }

  void SetUp() override {
    lib_.real_helper();
    folder_ = lib_.version("v1", models_->path() / "clip.onnx");
    write_picture(lib_.dir / "red.ppm", 255, 0, 0);
    write_picture(lib_.dir / "green.ppm", 0, 255, 0);
    write_picture(lib_.dir / "blue.ppm", 0, 0, 255);
  }

  // Three seconds: one of red, one of green, one of blue.
  fs::path three_colour_video() {
    const fs::path video = lib_.dir / "colours.mkv";
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v", "error"};
    for (const char* colour : {"0xFF0000", "0x00FF00", "0x0000FF"}) {
      argv.insert(argv.end(),
                  {"-f", "lavfi", "-i", std::string("color=c=") + colour + ":s=32x32:r=25:d=1,format=rgb24"});
    }
    argv.insert(argv.end(),
                {"-filter_complex", "[0][1][2]concat=n=3:v=1:a=0", "-c:v", "ffv1", "-pix_fmt", "bgr0", video.string()});
    const auto made = test::run_process(argv);
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return video;
  }

  static TempDir* models_;
  ClipLibrary lib_;
  fs::path folder_;
};

TempDir* RealClipTest::models_ = nullptr;

TEST_F(RealClipTest, ProbeAcceptsTheBuiltHelper) { EXPECT_TRUE(probe_clip_helper(lib_.state)); }

TEST_F(RealClipTest, WordsGoThroughTheVocabularyToTheirDirections) {
  const struct {
    std::string text;
    std::vector<int64_t> ids;
  } cases[] = {
      {"红", {2, 4, 3}}, {"RED", {2, 5, 3}}, {" green  blue ", {2, 6, 7, 3}}, {"purple", {2, 1, 3}}, {"", {2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_embedding(clip_embed_text(lib_.state, folder_, c.text), text_direction(c.ids));
  }
}

TEST_F(RealClipTest, PicturesAndVideosGiveTheirColoursDirections) {
  auto helper = spawn_clip_helper(lib_.state, folder_);
  ASSERT_TRUE(helper.ok()) << helper.error().joined();
  const auto red = colour_direction(255, 0, 0), green = colour_direction(0, 255, 0), blue = colour_direction(0, 0, 255);
  const fs::path video = three_colour_video();
  write_file(lib_.dir / "broken.mkv", "this is no video at all");
  const struct {
    std::string name;
    fs::path file;
    std::string kind;
    double duration;
    std::vector<double> expected;
  } cases[] = {
      {"red picture", lib_.dir / "red.ppm", "image", 0, red},
      {"green picture", lib_.dir / "green.ppm", "image", 0, green},
      {"blue picture, duration ignored", lib_.dir / "blue.ppm", "image", 7.5, blue},
      {"three frames of a video", video, "video", 3.0, normalised_sum({red, green, blue})},
      {"a video of duration 0 is its first frame", video, "video", 0.0, red},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_embedding(extract_clip_frame(lib_.state, *helper, c.file, c.kind, c.duration), c.expected);
  }
  for (const char* kind : {"image", "video"}) {
    SCOPED_TRACE(kind);
    expect_failure(extract_clip_frame(lib_.state, *helper, lib_.dir / "broken.mkv", kind, 3.0), "无法读取素材画面");
  }
  // The helper is still in step after the files it never saw.
  expect_embedding(extract_clip_frame(lib_.state, *helper, lib_.dir / "red.ppm", "image", 0), red);
}

TEST_F(RealClipTest, FfmpegGetsItsArgumentsInOrderAndASkippedPositionDropsOut) {
  const fs::path log = lib_.recording_ffmpeg("2.4000000000000004");
  const fs::path video = three_colour_video();
  auto helper = spawn_clip_helper(lib_.state, folder_);
  ASSERT_TRUE(helper.ok()) << helper.error().joined();
  expect_embedding(extract_clip_frame(lib_.state, *helper, video, "video", 3.0),
                   normalised_sum({colour_direction(255, 0, 0), colour_direction(0, 255, 0)}));

  std::vector<std::string> expected;
  for (const char* seek : {"0.6000000000000001", "1.5", "2.4000000000000004"}) {
    expected.insert(expected.end(), {"-nostdin",
                                     "-v",
                                     "error",
                                     "-ss",
                                     seek,
                                     "-protocol_whitelist",
                                     "file",
                                     "-format_whitelist",
                                     kLocalMediaDemuxers,
                                     "-i",
                                     "file:" + video.string(),
                                     "-frames:v",
                                     "1",
                                     "-vf",
                                     "scale=224:224:flags=bicubic",
                                     "-f",
                                     "rawvideo",
                                     "-pix_fmt",
                                     "rgb24",
                                     "-",
                                     "--"});
  }
  EXPECT_EQ(log_lines(log), expected);

  // A picture is one run from its start, without a seek.
  fs::remove(log);
  expect_embedding(extract_clip_frame(lib_.state, *helper, lib_.dir / "red.ppm", "image", 0),
                   colour_direction(255, 0, 0));
  EXPECT_EQ(log_lines(log),
            (std::vector<std::string>{"-nostdin", "-v", "error", "-protocol_whitelist", "file", "-format_whitelist",
                                      kLocalMediaDemuxers, "-i", "file:" + (lib_.dir / "red.ppm").string(), "-frames:v",
                                      "1", "-vf", "scale=224:224:flags=bicubic", "-f", "rawvideo", "-pix_fmt", "rgb24",
                                      "-", "--"}));
}

// The stand-in helper's tests share one environment: each sets what it needs.
struct FakeClipTest : ::testing::Test {
  ClipLibrary lib;
  fs::path log = lib.dir / "helper.log";
  ScopedEnv log_env{"TOVI_TEST_FAKE_CLIP_LOG", log.c_str()};
  ScopedEnv probe_env{"TOVI_TEST_FAKE_CLIP_PROBE", nullptr};
  ScopedEnv die_env{"TOVI_TEST_FAKE_CLIP_DIE_AFTER", nullptr};
  ScopedEnv hang_env{"TOVI_TEST_FAKE_CLIP_HANG", nullptr};
  ScopedEnv nan_env{"TOVI_TEST_FAKE_CLIP_NAN", nullptr};

  std::vector<double> text_axis() {
    std::vector<double> v(kClipDimensions, 0.0);
    v[0] = 1.0;
    return v;
  }
};

TEST_F(FakeClipTest, ProbeAnswersAreKeptPerProgram) {
  const struct {
    const char* mode;
    bool fits;
  } cases[] = {{"", true}, {"api19", false}, {"gpu", false}, {"badjson", false}, {"sleep", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The sleeping stand-in outlasts the probe's own 3 s; the others answer
    // under the raised limit of every test, however busy the machine.
    std::optional<ScopedEnv> probe_limit;
    if (std::string(c.mode) == "sleep") probe_limit.emplace("TOVI_TEST_CLIP_PROBE_LIMIT_MS", nullptr);
    ClipLibrary other;  // a program path of its own
    other.fake_helper();
    const fs::path probes = other.dir / "probe.log";
    ScopedEnv logged("TOVI_TEST_FAKE_CLIP_LOG", probes.c_str());
    {
      ScopedEnv mode("TOVI_TEST_FAKE_CLIP_PROBE", c.mode);
      EXPECT_EQ(probe_clip_helper(other.state), c.fits);
    }
    // The answer stays, whatever the program would say now.
    EXPECT_EQ(probe_clip_helper(other.state), c.fits);
    EXPECT_EQ(log_lines(probes), std::vector<std::string>{"probe"});
  }
}

TEST_F(FakeClipTest, ProbeWithoutTheRuntimeBesideTheHelperIsNotKept) {
  lib.fake_helper(false);
  EXPECT_FALSE(probe_clip_helper(lib.state));
  EXPECT_TRUE(log_lines(log).empty());
  write_file(lib.bin() / "libonnxruntime.so.1", "");
  EXPECT_TRUE(probe_clip_helper(lib.state));
}

TEST_F(FakeClipTest, ADeadHelperIsRestartedOnceAndTheRequestRetried) {
  lib.fake_helper();
  const fs::path folder = lib.version("v1");
  ScopedEnv die("TOVI_TEST_FAKE_CLIP_DIE_AFTER", "1");
  expect_embedding(clip_embed_text(lib.state, folder, "red"), text_axis());
  EXPECT_EQ(starts(log), 1u);
  // The helper ends at its second request: a new one answers it.
  expect_embedding(clip_embed_text(lib.state, folder, "red"), text_axis());
  EXPECT_EQ(starts(log), 2u);

  // A helper that dies at every request: one restart, then the error.
  stop_clip_helper();
  ScopedEnv always("TOVI_TEST_FAKE_CLIP_DIE_AFTER", "0");
  expect_failure(clip_embed_text(lib.state, folder, "red"), kInferenceFailed);
  EXPECT_EQ(starts(log), 4u);
  // Nothing stays in the slot: the next query starts afresh.
  expect_failure(clip_embed_text(lib.state, folder, "red"), kInferenceFailed);
  EXPECT_EQ(starts(log), 6u);
}

TEST_F(FakeClipTest, BadAnswersFail) {
  lib.fake_helper();
  const fs::path folder = lib.version("v1");
  {
    // No answer in time: the helper is ended and the request fails.
    ScopedEnv hang("TOVI_TEST_FAKE_CLIP_HANG", "1");
    auto helper = spawn_clip_helper(lib.state, folder);
    ASSERT_TRUE(helper.ok()) << helper.error().joined();
    helper->first_answer_limit = std::chrono::milliseconds(200);
    expect_failure(clip_request(*helper, 'T', std::string(kClipTokenFrameBytes, '\0')), kInferenceFailed);
    EXPECT_FALSE(helper->process.running());
    // A write to the ended helper is the system's broken pipe.
    auto again = clip_request(*helper, 'T', std::string(kClipTokenFrameBytes, '\0'));
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().joined().find("Broken pipe"), std::string::npos) << again.error().joined();
  }
  {
    ScopedEnv nan("TOVI_TEST_FAKE_CLIP_NAN", "1");
    expect_failure(clip_embed_text(lib.state, folder, "red"), kInferenceFailed);
    EXPECT_EQ(starts(log), 3u);  // the hung one, then one start and one restart
  }
  // A folder without a vocabulary: the started helper goes again.
  fs::remove(folder / "vocab.txt");
  auto missing = clip_embed_text(lib.state, folder, "red");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().joined().find("No such file"), std::string::npos);
}

TEST_F(FakeClipTest, TheSlotHoldsOneLeaseAndFollowsTheModelFolder) {
  lib.fake_helper();
  lib.exec("UPDATE model_service_config SET memory_budget_mib=1024 WHERE id=1");
  const fs::path one = lib.version("one"), two = lib.version("two");
  expect_embedding(clip_embed_text(lib.state, one, "red"), text_axis());
  expect_embedding(clip_embed_text(lib.state, one, "blue"), text_axis());
  // The resident helper holds the whole budget.
  auto second = spawn_clip_helper(lib.state, one);
  EXPECT_FALSE(second.ok());
  // Another folder: the old helper and its lease go before the new one starts.
  expect_embedding(clip_embed_text(lib.state, two, "red"), text_axis());
  const fs::path model_one = one / "onnx" / "model_quantized.onnx", model_two = two / "onnx" / "model_quantized.onnx";
  EXPECT_EQ(log_lines(log), (std::vector<std::string>{"start " + model_one.string(), "start " + model_two.string()}));
  stop_clip_helper();
  auto freed = spawn_clip_helper(lib.state, one);
  EXPECT_TRUE(freed.ok()) << freed.error().joined();
}

TEST_F(FakeClipTest, AnOperationThatThrowsBreaksTheSlotForGood) {
  lib.fake_helper();
  const fs::path folder = lib.version("v1");
  // In a process of its own: the slot is the whole process's.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto thrown = with_resident_clip_helper(
            lib.state, folder,
            [](ClipHelper&, const ClipVocab&) -> Result<ClipEmbedding> { throw std::runtime_error("unexpected"); });
        stop_clip_helper();
        unload_idle_clip_helper(lib.state);
        auto later = clip_embed_text(lib.state, folder, "red");
        const bool broken = !thrown.ok() && thrown.error().message == "CLIP 常驻锁异常" && !later.ok() &&
                            later.error().message == "CLIP 常驻锁异常";
        std::_Exit(broken ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A version of the image-text model installed in the store, with the
// helper's two files.
fs::path install_clip(ClipLibrary& lib, const std::string& revision) {
  std::vector<ModelFileEntry> entries = {
      test::put_model_file(lib.dir / "source", "onnx/model_quantized.onnx", "model " + revision),
      test::put_model_file(lib.dir / "source", "vocab.txt", kVocab)};
  auto guard = begin_model_install(lib.store, "chinese-clip", revision, entries);
  EXPECT_TRUE(guard.ok()) << guard.error().joined();
  if (!guard) return {};
  for (const char* name : {"onnx/model_quantized.onnx", "vocab.txt"}) {
    fs::create_directories((guard->staging / name).parent_path());
    fs::copy_file(lib.dir / "source" / name, guard->staging / name);
  }
  auto folder = publish_model_version(std::move(*guard), std::nullopt, test::kRuntimeRuns);
  EXPECT_TRUE(folder.ok()) << folder.error().joined();
  return folder.ok() ? *folder : fs::path();
}

TEST_F(FakeClipTest, TheMaintenanceTickUnloadsWhenOffOrTheModelChanged) {
  lib.fake_helper();
  lib.exec("UPDATE model_service_config SET idle_minutes=0 WHERE id=1");
  const fs::path folder = install_clip(lib, "r1");
  ASSERT_TRUE(write_visual_setting(lib.state, "ai", Json(true)).ok());
  const auto use_and_tick = [&] {
    expect_embedding(clip_embed_text(lib.state, folder, "red"), text_axis());
    unload_idle_clip_helper(lib.state);
  };

  // Idle limit 0, switched on, serving the model in use: it stays.
  use_and_tick();
  use_and_tick();
  EXPECT_EQ(starts(log), 1u);

  // Switched off: the next tick ends it, and the next query starts one.
  ASSERT_TRUE(write_visual_setting(lib.state, "ai", Json(false)).ok());
  use_and_tick();
  EXPECT_EQ(starts(log), 1u);
  use_and_tick();
  EXPECT_EQ(starts(log), 2u);

  // On again, it stays until another version is the one queries use.
  ASSERT_TRUE(write_visual_setting(lib.state, "ai", Json(true)).ok());
  use_and_tick();
  EXPECT_EQ(starts(log), 3u);
  use_and_tick();
  EXPECT_EQ(starts(log), 3u);
  install_clip(lib, "r2");
  unload_idle_clip_helper(lib.state);
  use_and_tick();
  EXPECT_EQ(starts(log), 4u);
}

}  // namespace
}  // namespace tovi
