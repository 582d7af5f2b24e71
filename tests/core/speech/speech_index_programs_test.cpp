// The index job with the real speech gate and the real engine in the
// library's program folder: the gate runs on generated models pinned
// through TOVI_TEST_MODEL_PINS (a classifier whose scores are the chunk's
// own samples and a detector that reads one sample per window), and the
// engine on a hand-built checkpoint in the engine's real shapes that says
// "Hello world" to whatever it hears, installed through the service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/hash.h"
#include "tests/core/library/library_methods_fixtures.h"
#include "tests/core/speech/speech_index_fixtures.h"
#include "tests/support/onnx_models.h"

namespace tovi {
namespace {

using namespace test;

const fs::path kBuiltPrograms = fs::path(TOVI_BINARY_DIR) / "native" / "bin";

Json pin_of(const fs::path& file) {
  auto digest = sha256_file(file);
  EXPECT_TRUE(digest.ok()) << file;
  return Json{{"bytes", fs::file_size(file)}, {"sha256", digest ? *digest : ""}};
}

// The generated gate models, and the engine checkpoint once a test asks
// for it, with the pins that name them.
struct MadeModels {
  TempDir dir;
  fs::path gate = dir.path() / "gate";
  fs::path engine = dir.path() / "engine";
  Json gate_pins;
  Json engine_pins;  // members of model "speech"; empty until made

  MadeModels() {
    fs::create_directories(gate);
    EXPECT_EQ(write_onnx_models(gate, {"gate_classifier", "gate_vad"}), "");
    gate_pins = {{"yamnet.onnx", pin_of(gate / "gate_classifier.onnx")},
                 {"silero_vad.onnx", pin_of(gate / "gate_vad.onnx")}};
  }
  void make_engine() {
    if (!engine_pins.is_null()) return;
    // The engine says "Hello world" to anything. The file is sparse.
    write_chain_model(engine, asr::kQwenConfig06B, kHelloWorldLinks);
    const Json model = pin_of(engine / "model.safetensors");
    const Json converted = {{"minBytes", model["bytes"]}, {"maxBytes", model["bytes"]}, {"sha256", model["sha256"]}};
    engine_pins = {{"converted", converted}, {"vocab.json", pin_of(engine / "vocab.json")}};
  }
};

// The install fixtures' pins with the gate's, and the engine's when
// `real_engine`.
Json pins_for(MadeModels& m, bool real_engine) {
  Json pins = test_pins();
  pins["models"]["speech-gate"] = m.gate_pins;
  if (real_engine) {
    m.make_engine();
    pins["models"]["speech"].update(m.engine_pins);
  }
  return pins;
}

// A library whose program folder holds the real gate beside its models
// (it finds them next to its own file) and, when `real_engine`, a wrapper
// that counts the engine's chunk runs and hands them to the real engine,
// whose checkpoint the preparation stand-in copies into place.
struct ProgramsService : IndexService {
  ProgramsService(MadeModels& m, bool real_engine)
      : IndexService({{"TOVI_TEST_MODEL_PINS", pins_for(m, real_engine).dump()}}, "", false) {
    fs::copy_file(kBuiltPrograms / "tovi-speech-gate", bin / "tovi-speech-gate");
    fs::copy_file(kBuiltPrograms / "libonnxruntime.so.1", bin / "libonnxruntime.so.1");
    fs::copy_file(m.gate / "gate_classifier.onnx", bin / "yamnet.onnx");
    fs::copy_file(m.gate / "gate_vad.onnx", bin / "silero_vad.onnx");
    if (real_engine) {
      fs::copy_file(m.engine / "vocab.json", source / "vocab.json", fs::copy_options::overwrite_existing);
      write_script(bin / "tovi-prepare-asr", "mkdir -p \"$2\" && cp --sparse=always '" +
                                                 (m.engine / "model.safetensors").string() +
                                                 "' \"$2/\" && cp \"$1/vocab.json\" \"$1/merges.txt\" \"$2/\"");
      write_script(bin / "tovi-qwen-asr", "[ \"$2\" = --skip-silence ] || echo run >> '" +
                                              (dir.path() / "engine.runs").string() + "'\nexec '" +
                                              (kBuiltPrograms / "tovi-qwen-asr").string() + "' \"$@\"");
    }
    install();
  }
};

int16_t level(double score) { return static_cast<int16_t>(std::lround(score * 32767)); }

// 3 s of a faint 440 Hz sine whose classifier windows (521 samples each,
// five of them) all score `music` for the music class; `voice` is the
// speech class's score in the third window.
std::vector<int16_t> scored_sine(double music, double voice = 0) {
  std::vector<int16_t> samples(48000);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = level(0.02 * std::sin(2 * 3.14159265358979 * 440 * static_cast<double>(i) / 16000));
  for (size_t window = 0; window < 5; ++window) samples[window * 521 + 132] = level(music);
  samples[2 * 521] = level(voice);
  return samples;
}

// The models are made once for the suite.
class SpeechIndexPrograms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { models_ = new MadeModels; }
  static void TearDownTestSuite() {
    delete models_;
    models_ = nullptr;
  }
  static MadeModels* models_;
};

MadeModels* SpeechIndexPrograms::models_ = nullptr;

TEST_F(SpeechIndexPrograms, TheRealGateSkipsMusicAndLetsAVoiceThrough) {
  ProgramsService s(*models_, false);
  write_pcm_wav(s.media / "music.wav", scored_sine(0.95));
  write_pcm_wav(s.media / "sung.wav", scored_sine(0.95, 0.5));
  write_pcm_wav(s.media / "soft.wav", scored_sine(0.6));
  s.add(s.media);
  EXPECT_EQ(s.run("speechIndex"), "完成 3 项，0 项失败");
  EXPECT_EQ(s.spans("music.wav"), Json::array());
  EXPECT_TRUE(s.has_stamp("music.wav")) << "instrumental music is a transcript in which nothing was said";
  EXPECT_EQ(s.spans("sung.wav"), Json::parse("[[0,3]]"));
  EXPECT_EQ(s.spans("soft.wav"), Json::parse("[[0,3]]")) << "music under 0.9 is not instrumental enough";
  EXPECT_EQ(s.engine_runs(), 2u);
}

TEST_F(SpeechIndexPrograms, SpokenWordsPassTheGateAndTheEngineMakesThemSearchable) {
  ProgramsService s(*models_, true);
  const ProcessResult spoken =
      run_process({"espeak-ng", "-w", (s.media / "spoken.wav").string(), "Hello world, the library is listening."});
  ASSERT_EQ(spoken.exit_code, 0) << spoken.err;
  write_pcm_wav(s.media / "music.wav", scored_sine(0.95));
  s.add(s.media);
  const double duration =
      s.lib->rows("SELECT duration FROM assets WHERE name='spoken.wav'")[0]["duration"].get<double>();
  ASSERT_GT(duration, 2.0) << "long enough for the gate to weigh it";

  EXPECT_EQ(s.run("speechIndex"), "完成 2 项，0 项失败");
  EXPECT_EQ(s.spans("spoken.wav", "Hello world"), (Json::array({Json::array({0.0, duration})})));
  EXPECT_EQ(s.spans("music.wav"), Json::array());
  EXPECT_EQ(s.engine_runs(), 1u) << "the music never reached the engine";
  const Json hits = s.lib->result("speechQuery", Json::array({"world"}));
  ASSERT_EQ(hits.size(), 1u) << hits;
  EXPECT_EQ(hits[0]["name"], "spoken.wav");
  EXPECT_EQ(hits[0]["text"], "Hello world");
  EXPECT_EQ(item_names(s.lib->result("list", Json::array({{{"q", "world"}}}))), std::vector<std::string>{"spoken.wav"});
}

}  // namespace
}  // namespace tovi
