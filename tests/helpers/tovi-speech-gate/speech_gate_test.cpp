// tovi-speech-gate on the real ONNX Runtime, run as a copy beside its two
// models in a folder of its own, with generated models pinned through
// TOVI_TEST_MODEL_PINS: a classifier whose scores are samples of the chunk
// and a detector whose probability is the last sample of each window, so
// one pinned pair serves every case. The probe, the model checks, the WAV
// parse, the gain, the spans and the decision; and the real Silero VAD on
// made speech and a tone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "shared/hash.h"
#include "shared/json.h"
#include "tests/support/onnx_models.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;

// Builds WAV chunks byte by byte, runs a copy of the gate program on them and compares its JSON or
// its error line. The suite folder with the program, runtime and generated models is made once and
// only read by the tests; those that need other files copy it into a folder of their own. Each run
// gets a pin list computed from the model files, so a test chooses which check fails by changing a
// pin or a model. Because the generated models echo samples, scored() can set any class score by
// writing one sample.
const fs::path kBuiltGate = fs::path(TOVI_BINARY_DIR) / "native" / "bin" / "tovi-speech-gate";

// Low byte first, as RIFF wants: le(16000, 4) gives 80 3E 00 00. bytes must not exceed 4, since a
// shift by 32 on this type is undefined.
std::string le(uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

// The size field leaves out the pad byte: a body of "abc" is stored with size 3 but takes 12 bytes
// in all, header and pad included.
std::string chunk(const std::string& id, const std::string& body) {
  std::string out = id + le(static_cast<uint32_t>(body.size()), 4) + body;
  if (body.size() % 2 == 1) out.push_back('\0');
  return out;
}

// Sixteen bytes: PCM tag, one channel, rate, bytes per second, block size of 2 and 16 bits. The
// byte rate follows the sample rate, so a 44100 case is wrong in its rate alone.
std::string fmt_body(uint32_t rate = 16000) {
  return le(1, 2) + le(1, 2) + le(rate, 4) + le(rate * 2, 4) + le(2, 2) + le(16, 2);
}

// Going through uint16_t keeps the two's complement bits, so -1 becomes FF FF.
std::string pcm(const std::vector<int16_t>& samples) {
  std::string out;
  for (const int16_t s : samples) out += le(static_cast<uint16_t>(s), 2);
  return out;
}

// A RIFF/WAVE file of the given chunks; `riff_extra` spoils its size.
std::string wav(const std::vector<std::string>& chunks, int riff_extra = 0) {
  // The RIFF size counts from "WAVE" on, without the 8 bytes of the tag and the size itself, so
  // body starts with that word.
  std::string body = "WAVE";
  for (const std::string& c : chunks) body += c;
  return "RIFF" + le(static_cast<uint32_t>(static_cast<int>(body.size()) + riff_extra), 4) + body;
}

std::string plain_wav(const std::vector<int16_t>& samples) {
  return wav({chunk("fmt ", fmt_body()), chunk("data", pcm(samples))});
}

// The inverse of dividing a sample by 32768. Rounding shows in the results: 0.95 becomes 31130,
// which reads back as 0.950012, and 0.1 becomes 3277, just above 0.1. A score of 1 would not fit
// in int16_t.
int16_t level(double score) { return static_cast<int16_t>(std::lround(score * 32768)); }

// Samples whose classifier scores are `scores[window][class]`.
std::vector<int16_t> scored(size_t samples, const std::map<size_t, std::map<int, double>>& scores) {
  // Window w, class c sits at sample w * 521 + c, so window 3, class 0 is sample 1563. This is the
  // generated model's layout and has nothing to do with where the window lies in time. at() throws
  // if the chunk is too short for a score.
  std::vector<int16_t> out(samples, 0);
  for (const auto& [window, classes] : scores)
    for (const auto& [cls, value] : classes) out.at(window * 521 + static_cast<size_t>(cls)) = level(value);
  return out;
}

// Reads the file on every call, so the pin fits the bytes that are on disk now.
Json pin_of(const fs::path& file) {
  const std::string bytes = test::read_file(file);
  return Json{{"bytes", bytes.size()}, {"sha256", sha256_hex(bytes)}};
}

// What is costly to make is static and shared by the suite, while WAV files go into a folder made
// anew for each test. A test must not change anything below dir_, or later tests would see it.
class SpeechGateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    const fs::path models = dir_->path() / "models";
    fs::create_directories(models);
    ASSERT_EQ(test::write_onnx_models(
                  models, {"gate_classifier", "gate_classifier_two_d", "gate_classifier_520", "gate_classifier_twice",
                           "gate_vad", "gate_vad_renamed", "gate_vad_state_out"}),
              "");
    // The program finds its models beside its real path, so it runs as a
    // copy with the runtime library next to it.
    const fs::path folder = dir_->path() / "gate";
    // The copies take the names the program looks for, yamnet.onnx and silero_vad.onnx, whichever
    // generated model stands behind them.
    fs::create_directories(folder);
    fs::copy_file(kBuiltGate, folder / "tovi-speech-gate");
    fs::copy_file(kBuiltGate.parent_path() / "libonnxruntime.so.1", folder / "libonnxruntime.so.1");
    fs::copy_file(models / "gate_classifier.onnx", folder / "yamnet.onnx");
    fs::copy_file(models / "gate_vad.onnx", folder / "silero_vad.onnx");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static fs::path model(const std::string& name) { return dir_->path() / "models" / (name + ".onnx"); }
  static fs::path gate_dir() { return dir_->path() / "gate"; }

  // Pins naming the two files beside the program, with `changes` on top.
  static Json pins(const Json& changes = Json::object()) {
    // The digests come from the copies beside the program, so without changes the pins hold.
    Json gate = {{"yamnet.onnx", pin_of(gate_dir() / "yamnet.onnx")},
                 {"silero_vad.onnx", pin_of(gate_dir() / "silero_vad.onnx")}};
    // update() replaces a file's whole entry and does not merge inside it, so a change has to give
    // both bytes and sha256.
    gate.update(changes);
    return Json{{"models", {{"speech-gate", gate}}}};
  }

  // The default argument is evaluated at each call, after the suite folder exists, and hashes both
  // models again.
  static ProcessResult gate(const std::vector<std::string>& args, const Json& pinned = pins()) {
    std::vector<std::string> argv{(gate_dir() / "tovi-speech-gate").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_process(argv, {{"TOVI_TEST_MODEL_PINS", pinned.dump()}});
  }

  // Classifies `bytes` written as a WAV file.
  ProcessResult classify(const std::string& bytes) {
    // The counter gives each chunk its own name, so several runs in one test do not overwrite each
    // other's input.
    const fs::path path = chunks_.path() / ("chunk" + std::to_string(++count_) + ".wav");
    test::write_file(path, bytes);
    return gate({path.string()});
  }
  Json result(const std::string& bytes) {
    const ProcessResult r = classify(bytes);
    // EXPECT and not ASSERT, as ASSERT can only be used in a function returning void. The parse is
    // told not to throw and gives a discarded value on malformed output.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Json::parse(r.out, nullptr, false);
  }

  // Compares the error stream whole, so an extra warning from the runtime fails the test too, and
  // a failed run must not leave part of a result on stdout.
  static void expect_failure(const ProcessResult& r, const std::string& message) {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, message + "\n");
    EXPECT_EQ(r.out, "");
  }

  // A pointer, so that the folder is made in SetUpTestSuite and not during static initialisation.
  static test::TempDir* dir_;
  test::TempDir chunks_;
  int count_ = 0;
};

test::TempDir* SpeechGateTest::dir_ = nullptr;

TEST_F(SpeechGateTest, TheProbeNeedsNoModelFiles) {
  test::TempDir bare;
  fs::copy_file(gate_dir() / "tovi-speech-gate", bare.path() / "tovi-speech-gate");
  fs::copy_file(gate_dir() / "libonnxruntime.so.1", bare.path() / "libonnxruntime.so.1");
  // The pins describe files that the bare folder lacks, so the digests in the probe can only come
  // from the pin list.
  const Json pinned = pins();
  const ProcessResult r = test::run_process({(bare.path() / "tovi-speech-gate").string(), "--runtime-info"},
                                            {{"TOVI_TEST_MODEL_PINS", pinned.dump()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json probe = Json::parse(r.out);
  // Compares the raw text up to the version, which fixes field order and spacing while leaving the
  // runtime's version free to change.
  EXPECT_EQ(r.out.substr(0, r.out.find("\"runtimeVersion\"")),
            "{\"protocolVersion\":1,\"kind\":\"speech-music-guard\",\"provider\":\"CPU\",");
  EXPECT_FALSE(probe["runtimeVersion"].get<std::string>().empty());
  EXPECT_EQ(probe["modelSha256"], pinned["models"]["speech-gate"]["yamnet.onnx"]["sha256"]);
  EXPECT_EQ(probe["vadSha256"], pinned["models"]["speech-gate"]["silero_vad.onnx"]["sha256"]);
  // The same folder cannot classify.
  const ProcessResult classify = test::run_process({(bare.path() / "tovi-speech-gate").string(), "x.wav"},
                                                   {{"TOVI_TEST_MODEL_PINS", pinned.dump()}});
  expect_failure(classify, "Cannot open local audio/model file");
}

TEST_F(SpeechGateTest, ArgumentsOutsideTheFormsGiveTheUsageLine) {
  const std::string usage = "Usage: tovi-speech-gate [--model <YAMNet model>] <PCM WAV>";
  // No argument, an option without its WAV, one argument too many, and three arguments whose
  // option is misspelled.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--model", "a.onnx"}, {"a", "b", "c", "d"}, {"--mode", "a", "b"}})
    expect_failure(gate(args), usage);
}

TEST_F(SpeechGateTest, CheckModelListsEveryClassifierOutput) {
  // The file given has the same bytes as the copy beside the program, so the default pins accept
  // it. Its second output, level, shows that outputs other than the scores are allowed and still
  // listed.
  const ProcessResult r = gate({"--check-model", model("gate_classifier").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"protocolVersion\":1,\"sessionLoaded\":true,\"modelHashVerified\":true,\"vadSessionLoaded\":true,"
            "\"input\":{\"name\":\"waveform\",\"type\":1,\"shape\":[-1]},\"outputs\":["
            "{\"name\":\"scores\",\"type\":1,\"shape\":[-1,521]},{\"name\":\"level\",\"type\":1,\"shape\":[1]}]}\n");
}

TEST_F(SpeechGateTest, ModelFilesMustMatchTheirPinsAndShapes) {
  const Json exact = pin_of(gate_dir() / "yamnet.onnx");
  const uint64_t size = exact["bytes"].get<uint64_t>();
  // The file given to --check-model is held against the yamnet.onnx pin whatever its own name, so
  // that is the entry the changes replace.
  struct Case {
    const char* what;
    std::string model;  // for --check-model
    Json changes;
    std::string error;
  };
  // A pin of size - 1 fails on length, but size + 1 lets the file be read and fails on the digest:
  // the pinned size acts as an upper limit. The shape cases pin their own model exactly, because a
  // digest mismatch would otherwise hide the shape error.
  const std::vector<Case> cases = {
      {"one byte longer than the pin",
       model("gate_classifier").string(),
       {{"yamnet.onnx", {{"bytes", size - 1}, {"sha256", exact["sha256"]}}}},
       "File length outside limit"},
      {"one byte shorter than the pin",
       model("gate_classifier").string(),
       {{"yamnet.onnx", {{"bytes", size + 1}, {"sha256", exact["sha256"]}}}},
       "Speech guard model SHA256 mismatch"},
      {"other content",
       model("gate_classifier").string(),
       {{"yamnet.onnx", {{"bytes", size}, {"sha256", std::string(64, 'a')}}}},
       "Speech guard model SHA256 mismatch"},
      {"no digest recorded",
       model("gate_classifier").string(),
       {{"yamnet.onnx", {{"bytes", size}, {"sha256", ""}}}},
       "Speech guard model SHA256 mismatch"},
      {"two-dimensional input",
       model("gate_classifier_two_d").string(),
       {{"yamnet.onnx", pin_of(model("gate_classifier_two_d"))}},
       "Expected raw mono waveform input"},
      {"520 classes",
       model("gate_classifier_520").string(),
       {{"yamnet.onnx", pin_of(model("gate_classifier_520"))}},
       "Classifier has no521-label scores"},
      {"two score outputs",
       model("gate_classifier_twice").string(),
       {{"yamnet.onnx", pin_of(model("gate_classifier_twice"))}},
       "Ambiguous classifier scores"},
      {"a missing file", (gate_dir() / "none.onnx").string(), Json::object(), "Cannot open local audio/model file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_failure(gate({"--check-model", c.model}, pins(c.changes)), c.error);
  }
}

TEST_F(SpeechGateTest, TheDetectorMustHaveItsInputsAndOutputs) {
  struct Case {
    const char* model;
    const char* error;
  };
  for (const Case& c :
       {Case{"gate_vad_renamed", "Unexpected VAD tensor name"}, Case{"gate_vad_state_out", "Unexpected VAD outputs"}}) {
    SCOPED_TRACE(c.model);
    // The detector cannot be named on the command line and is found beside the program, so each
    // unsuitable one needs a folder of its own.
    test::TempDir folder;
    for (const char* name : {"tovi-speech-gate", "libonnxruntime.so.1", "yamnet.onnx"})
      fs::copy_file(gate_dir() / name, folder.path() / name);
    fs::copy_file(model(c.model), folder.path() / "silero_vad.onnx");
    // Pinned to the replacement's own digest, so the run gets past the hash check to the tensor
    // check.
    const Json pinned = pins({{"silero_vad.onnx", pin_of(model(c.model))}});
    // --check-model opens the detector as well, so no WAV is needed to reach this error.
    expect_failure(test::run_process({(folder.path() / "tovi-speech-gate").string(), "--check-model",
                                      (gate_dir() / "yamnet.onnx").string()},
                                     {{"TOVI_TEST_MODEL_PINS", pinned.dump()}}),
                   c.error);
  }
}

TEST_F(SpeechGateTest, TheWavIsParsedStrictly) {
  const std::string fmt = chunk("fmt ", fmt_body());
  const std::string data = chunk("data", pcm(std::vector<int16_t>(16000, 0)));
  // One message covers several causes: too many samples, no data chunk, an empty one and an odd
  // byte count.
  const std::string at_most_20 = "Expected at most20s of16kHz mono16bit PCM";
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // empty: classified
  };
  // The limit is 20 s * 16,000 = 320,000 samples, tested on both sides. After the odd LIST chunk
  // the parser must skip the pad byte, or it would read the next id one byte early. The chunk past
  // the end claims 100 bytes where 40 follow, while the RIFF size is correct, so only the chunk
  // check can catch it.
  const std::vector<Case> cases = {
      {"320,000 samples", plain_wav(std::vector<int16_t>(320000, 0)), ""},
      {"320,001 samples", plain_wav(std::vector<int16_t>(320001, 0)), at_most_20},
      {"data before fmt", wav({data, fmt}), ""},
      {"an odd chunk and its pad", wav({fmt, chunk("LIST", "abc"), data}), ""},
      {"a second fmt", wav({fmt, data, fmt}), "WAV format truncated or duplicated"},
      {"a short fmt", wav({chunk("fmt ", fmt_body().substr(0, 14)), data}), "WAV format truncated or duplicated"},
      {"a second data", wav({fmt, data, data}), "Duplicated WAV data"},
      {"RIFF size one more", wav({fmt, data}, 1), "WAV RIFF length mismatch"},
      {"RIFF size one less", wav({fmt, data}, -1), "WAV RIFF length mismatch"},
      {"44.1 kHz", wav({chunk("fmt ", fmt_body(44100)), data}), "Expected16kHz mono16bit PCM"},
      {"no data", wav({fmt, chunk("LIST", std::string(40, 'x'))}), at_most_20},
      {"empty data", wav({fmt, chunk("data", "")}), at_most_20},
      {"odd data", wav({fmt, chunk("data", "abc")}), at_most_20},
      {"a chunk past the end", wav({fmt, "data" + le(100, 4) + std::string(40, '\0')}), "WAV chunk outside file"},
      {"not RIFF", "RIFX" + plain_wav({0, 0}).substr(4), "Expected a PCM WAV"},
      {"too short", std::string("RIFF") + le(4, 4) + "WAVE", "Expected a PCM WAV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessResult r = classify(c.bytes);
    if (c.error.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      // Only the form of the answer matters here; the scores are the concern of the tests below.
      EXPECT_TRUE(Json::parse(r.out, nullptr, false).is_object()) << r.out;
    } else {
      expect_failure(r, c.error);
    }
  }
}

TEST_F(SpeechGateTest, VoiceWindowsMergeIntoSpans) {
  // Class 0 at 0.5 marks a window as voiced.
  const auto voiced = [](std::vector<size_t> windows) {
    std::map<size_t, std::map<int, double>> scores;
    for (const size_t w : windows) scores[w] = {{0, 0.5}};
    return scores;
  };
  // Windows last 0.96 s and start every 0.48 s, so window w covers 0.48w to 0.48w + 0.96. Windows
  // 0 and 2 meet at 0.96 and become one span up to 1.92; windows 0 and 3 leave a gap from 0.96 to
  // 1.44 and stay apart.
  struct Case {
    std::vector<size_t> windows;
    Json spans;
  };
  // 3 s of samples make five windows.
  for (const Case& c : {Case{{0, 1, 2}, Json::parse("[[0,1.92]]")}, Case{{0, 2}, Json::parse("[[0,1.92]]")},
                        Case{{0, 3}, Json::parse("[[0,0.96],[1.44,2.4]]")}, Case{{}, Json::array()}}) {
    const Json r = result(plain_wav(scored(48000, voiced(c.windows))));
    EXPECT_EQ(r["voice"], c.spans) << r;
    // Five, because a window is 15,360 samples and a step 7,680: (48,000 - 15,360) / 7,680 = 4.25,
    // so four steps fit after the first window.
    EXPECT_EQ(r["windows"], 5);
    EXPECT_EQ(r["instrumental"], false);
  }
  // 10,000 samples are padded for the classifier; the span ends with them.
  const Json padded = result(plain_wav(scored(10000, {{0, {{65, 0.25}}}})));
  EXPECT_EQ(padded["windows"], 1);
  // The padded window would end at 0.96 s, but the span stops at 10,000 / 16,000 = 0.625 s. Class
  // 65 counts as voice as well as class 0.
  EXPECT_EQ(padded["voice"], Json::parse("[[0,0.625]]"));
  // 0.25 is exactly 8192 / 32768, so no tolerance is needed.
  EXPECT_EQ(padded["voiceMax"], 0.25);
}

TEST_F(SpeechGateTest, StrongMusicWithoutVoiceIsInstrumental) {
  // Class 132 gets 0.95 in the first `strong` windows and 0.5 in the rest, which is music but does
  // not count as strong.
  const auto music = [](size_t windows, size_t strong) {
    std::map<size_t, std::map<int, double>> scores;
    for (size_t w = 0; w < windows; ++w) scores[w] = {{132, w < strong ? 0.95 : 0.5}};
    return scores;
  };
  // The whole line is compared, which fixes field order and number format. vadMax is 0 because
  // none of the music samples is the last of a 512-sample detector window.
  const ProcessResult r = classify(plain_wav(scored(48000, music(5, 5))));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"protocolVersion\":1,\"instrumental\":true,\"voiceMax\":0,\"vadMax\":0,\"musicMax\":0.950012,"
            "\"windows\":5,\"musicStrongWindows\":5,\"voice\":[]}\n");
  struct Case {
    const char* what;
    std::vector<int16_t> samples;
    bool instrumental;
  };
  std::vector<int16_t> sung = scored(48000, music(5, 5));
  // Window 2, class 30: one more class that counts as voice. A single window just above 0.1 is
  // enough to turn the decision, though all five are strong music.
  sung[2 * 521 + 30] = level(0.1);
  std::vector<int16_t> detected = scored(48000, music(5, 5));
  // The last sample of the second detector window. The chunk already peaks near 0.95, so no gain
  // lifts this score.
  detected[1023] = level(0.1);
  // Three strong windows of five suffice and two do not. The 24,000 samples last 1.5 s and both
  // their windows are strong, so the length alone decides that case.
  const std::vector<Case> cases = {
      {"three strong windows of five", scored(48000, music(5, 3)), true},
      {"two strong windows of five", scored(48000, music(5, 2)), false},
      {"under 2 s", scored(24000, music(2, 2)), false},
      {"a voice score of 0.1", sung, false},
      {"a detector score of 0.1", detected, false},
  };
  for (const Case& c : cases) EXPECT_EQ(result(plain_wav(c.samples))["instrumental"], c.instrumental) << c.what;
}

TEST_F(SpeechGateTest, QuietChunksAreAmplifiedForTheDetectorOnly) {
  struct Case {
    const char* what;
    int16_t sample;  // at 511, the last of the first detector window
    double vad_max;
  };
  // The gain raises the peak to 0.7 but is at most 100 and never lowers it. Sample 33 would need a
  // gain of about 695, so it is cut to 100 and scores 0.1007; 0.35 is doubled; 0.8 stays as it is.
  // An all-zero chunk has no peak to divide by and must score 0.
  for (const Case& c : {Case{"all zero", 0, 0}, Case{"peak 0.001", 33, 100 * 33 / 32768.0},
                        Case{"peak 0.35", level(0.35), 0.7}, Case{"peak 0.8", level(0.8), level(0.8) / 32768.0}}) {
    std::vector<int16_t> samples(16000, 0);
    // The only sample that can be non-zero, so it is both the peak that sets the gain and the
    // score the detector returns.
    samples[511] = c.sample;
    const Json r = result(plain_wav(samples));
    // The tolerance covers the rounding of the printed number.
    EXPECT_NEAR(r["vadMax"].get<double>(), c.vad_max, 1e-5) << c.what;
    EXPECT_NEAR(r["musicMax"].get<double>(), 0, 1e-9) << c.what << ": the classifier sees the samples unchanged";
  }
}

// The real Silero VAD (fetched by scripts/setup.sh) beside the generated
// classifier, under the program's own pin for the detector: spoken words
// score high, even far below full scale and after a long silence, and a
// steady tone scores under the decision's 0.1.
TEST_F(SpeechGateTest, TheRealDetectorHearsSpeechButNotATone) {
  const fs::path silero = TOVI_TEST_SILERO_VAD;
  ASSERT_TRUE(fs::is_regular_file(silero))
      << silero.string() << " is missing: run scripts/setup.sh, which fetches the Silero VAD model";
  test::TempDir folder;
  for (const char* name : {"tovi-speech-gate", "libonnxruntime.so.1", "yamnet.onnx"})
    fs::copy_file(gate_dir() / name, folder.path() / name);
  fs::copy_file(silero, folder.path() / "silero_vad.onnx");
  // Only the classifier is pinned. gate() cannot be used here, as its pins() would name the
  // generated detector in place of the real one.
  const Json pinned = {{"models", {{"speech-gate", {{"yamnet.onnx", pin_of(gate_dir() / "yamnet.onnx")}}}}}};
  const auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{(folder.path() / "tovi-speech-gate").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_process(argv, {{"TOVI_TEST_MODEL_PINS", pinned.dump()}});
  };
  // Compares the program's own detector digest with the fetched file before any scoring, so a
  // different model version is reported as such and not as a strange score.
  const ProcessResult probe = run({"--runtime-info"});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_EQ(Json::parse(probe.out)["vadSha256"], sha256_hex(test::read_file(silero)));

  const fs::path spoken = chunks_.path() / "spoken.wav";
  const ProcessResult said = test::run_process(
      {"/usr/bin/espeak-ng", "-w", spoken.string(), "the quick brown fox jumps over the lazy dog, then runs home"});
  ASSERT_EQ(said.exit_code, 0) << said.err;
  // sox applies format options to the file name after them, so these go between the input and the
  // output, and the effects come last. They turn espeak-ng's output into the only format the
  // program accepts.
  const std::vector<std::string> to_chunk = {"-r", "16000", "-c", "1", "-b", "16"};
  struct Case {
    const char* what;
    std::vector<std::string> input;  // sox's input side
    std::vector<std::string> effects;
    bool voiced;
  };
  // pad adds 3 s before and 13 s after the speech, and trim cuts the result to 20 s, the longest
  // chunk allowed. The quiet case relies on the gain: a peak near 0.0025 times 100 is about 0.25.
  // For the tone, -n means no input file and synth makes the sound.
  const std::vector<Case> cases = {
      {"speech", {spoken.string()}, {}, true},
      {"speech at a peak near 0.0025", {spoken.string()}, {"vol", "0.003"}, true},
      {"speech after 3 s of silence, 20 s in all", {spoken.string()}, {"pad", "3", "13", "trim", "0", "20"}, true},
      {"a 440 Hz tone", {"-n"}, {"synth", "20", "sine", "440", "vol", "0.5"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path wav = chunks_.path() / ("real" + std::to_string(++count_) + ".wav");
    std::vector<std::string> argv{"/usr/bin/sox"};
    argv.insert(argv.end(), c.input.begin(), c.input.end());
    argv.insert(argv.end(), to_chunk.begin(), to_chunk.end());
    argv.push_back(wav.string());
    argv.insert(argv.end(), c.effects.begin(), c.effects.end());
    const ProcessResult made = test::run_process(argv);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const ProcessResult r = run({wav.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The two bounds lie far apart, at 0.9 and 0.1, so small differences in the synthesised voice
    // do not matter.
    const double vad_max = Json::parse(r.out)["vadMax"].get<double>();
    if (c.voiced)
      EXPECT_GT(vad_max, 0.9) << r.out;
    else
      EXPECT_LT(vad_max, 0.1) << r.out;
  }
}

}  // namespace
}  // namespace tovi
