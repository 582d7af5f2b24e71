// The tovi-qwen-asr program end to end on hand-built models in the full
// 0.6B shapes. All layers are zero, so each token's own embedding is the
// final state, and the embedding table is laid out so that each chosen
// token's best match is the one meant to follow it: the greedy loop then
// emits a known text. The files are sparse, so they cost no disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "helpers/tovi-qwen-asr/decoder.h"
#include "helpers/tovi-qwen-asr/kernels.h"
#include "helpers/tovi-qwen-asr/model.h"
#include "helpers/tovi-qwen-asr/transcribe.h"
#include "shared/json.h"
#include "tests/support/speech_checkpoint.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

namespace fs = std::filesystem;
using namespace tovi::asr;

// The path of the program under test, set by the build. The program prints it back in its usage
// line, which the argument test relies on.
const std::string kProgram = TOVI_TEST_QWEN_ASR;

// The hand-built models and a few input files, made once for all tests.
struct Fixture {
  // Owns the folder that holds the models and audio files below, so the paths are good as long as
  // the fixture lives.
  TempDir dir;
  fs::path hello;   // 198 -> marker -> Hello -> world -> end of turn
  fs::path direct;  // 198 -> Hello (no marker); the marker -> Hello
  fs::path short_file, five_seconds;

  Fixture() {
    hello = dir / "hello";
    // Each pair is a token and the one that must follow it. The prompt ends in 198, so its
    // embedding decides the first output; then the marker, the two words and the end of turn come
    // out one by one. Without the last pair nothing would stop the loop at that point.
    write_chain_model(
        hello, kQwenConfig06B,
        {{198, kTokenTranscript}, {kTokenTranscript, kHello}, {kHello, kWorld}, {kWorld, kTokenEndOfTurn}});
    direct = dir / "direct";
    // Here 198 leads straight to Hello, so the model never writes the marker itself. The marker's
    // own entry keeps the chain whole for a prompt that already ends with it.
    write_chain_model(direct, kQwenConfig06B,
                      {{198, kHello}, {kTokenTranscript, kHello}, {kHello, kWorld}, {kWorld, kTokenEndOfTurn}});
    short_file = dir / "short.wav";
    // A tenth of a second of noise. The audio has no effect on the text, because the layers are
    // zero, so the shortest input does for the tests that don't look at timing.
    write_file(short_file, noise_wav(0.1, 0.1));
    five_seconds = dir / "five.wav";
    // Long enough for three streaming steps: two of 2 seconds and a last one of 1.
    write_file(five_seconds, noise_wav(5.0, 0.1));
  }
};

Fixture& fixture() {
  // Built on the first call and then shared, so the models are written once, and a filtered run
  // that never asks for them skips that work. Tests may add files to the folder but must leave the
  // shared ones as they are.
  static Fixture* f = new Fixture;
  return *f;
}

// Takes its own copy of args, since the program's path goes in front and callers may still need
// their list. The input becomes the child's standard input, and env holds variables set for that
// run alone.
ProcessResult run(std::vector<std::string> args, const EnvChanges& env = {}, const std::string& input = "") {
  args.insert(args.begin(), kProgram);
  return run_process(args, env, input, 600);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(QwenProgramTest, ArgumentsAndTheirErrors) {
  const std::string model = fixture().hello.string(), wav = fixture().short_file.string();
  const ProcessResult help = run({"-h"});
  // Must hold before going on, because the help text becomes the expected output of several cases
  // below.
  ASSERT_EQ(help.exit_code, 0);
  const std::string usage = help.err;
  EXPECT_TRUE(has(usage, "Usage: " + kProgram + " -d <model_dir> (-i <input.wav> | --stdin) [options]\n\n"));
  EXPECT_TRUE(has(usage, "  -h            Show this help\n"));
  // The option is missing from the help but is still parsed: the cases below expect messages of
  // its own, not "Unknown option".
  EXPECT_FALSE(has(usage, "--precision"));
  EXPECT_EQ(help.out, "");
  const std::string languages = std::string(qwen_supported_languages()) + "\n";
  // Compared as text and not as parsed JSON, so the order of the fields and the final line end are
  // fixed as well.
  const std::string probe =
      "{\"protocolVersion\":1,\"backend\":\"plainc-qwen-asr\",\"provider\":\"CPU\",\"architecture\":\"x64\","
      "\"model\":\"Qwen3-ASR-0.6B-BF16\",\"unicodePaths\":true}\n";
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out, err;
  };
  // Several rules show only in the exact rows. --runtime-info works as the sole argument and is
  // unknown beside another. An option that lacks its value, such as a last -d, is reported as
  // unknown, while --precision and --past-text have messages of their own. --list-languages acts
  // as soon as it is read, so the bad option after it is never reached. The q8 and fp16 names are
  // recognised but refused by this build, and int4 is refused as a name. --silent does not hide
  // errors.
  const Case cases[] = {
      {{}, 1, "", usage},
      {{"--runtime-info"}, 0, probe, ""},
      {{"--runtime-info", "-h"}, 1, "", "Unknown option: --runtime-info\n" + usage},
      {{"-i", wav, "-d"}, 1, "", "Unknown option: -d\n" + usage},
      {{"--bogus"}, 1, "", "Unknown option: --bogus\n" + usage},
      {{"-d", model}, 1, "", usage},
      {{"--list-languages", "--bogus"}, 0, languages, ""},
      {{"--precision", "fp16"}, 1, "", "Error: --precision requires make rocm or make cuda\n"},
      {{"--precision", "q8"}, 1, "", "Error: --precision requires make rocm or make cuda\n"},
      {{"--precision", "int4"}, 1, "", "Error: --precision requires q8 or fp16\n"},
      {{"--precision"}, 1, "", "Error: --precision requires q8 or fp16\n"},
      {{"--past-text"}, 1, "", "Error: --past-text requires an argument: yes|no|auto\n"},
      {{"--past-text", "maybe"}, 1, "", "Error: --past-text must be one of yes|no|auto, got 'maybe'\n"},
      {{"--past-text", ""}, 1, "", "Error: --past-text must be one of yes|no|auto, got ''\n"},
      {{"-d", model, "-i", wav, "--enc-window-sec", "0.5"},
       1,
       "",
       "Error: --enc-window-sec must be in [1, 8], got 0.500\n"},
      {{"-d", model, "-i", wav, "--enc-window-sec", "9"},
       1,
       "",
       "Error: --enc-window-sec must be in [1, 8], got 9.000\n"},
      {{"-d", model, "-i", wav, "--stream-max-new-tokens", "0"}, 1, "", "Error: --stream-max-new-tokens must be > 0\n"},
      {{"-d", model, "-i", wav, "--stream-max-new-tokens", "-2"},
       1,
       "",
       "Error: --stream-max-new-tokens must be > 0\n"},
      {{"-d", model, "-i", wav, "--stdin"}, 1, "", "Error: -i and --stdin are mutually exclusive\n"},
      {{"--silent", "-d", (fixture().dir / "absent").string(), "-i", wav},
       1,
       "",
       "qwen_load: cannot open safetensors in " + (fixture().dir / "absent").string() + "\nFailed to load model from " +
           (fixture().dir / "absent").string() + "\n"},
      {{"--silent", "-d", model, "-i", wav, "--language", "Klingon"},
       1,
       "",
       "Unsupported language for --language: Klingon\nSupported languages: " + languages},
  };
  for (const Case& c : cases) {
    std::string joined;
    // The command line in one string, so a failure names its case. It is empty for the first case,
    // which has no arguments.
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const ProcessResult r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(QwenProgramTest, SilentRunPrintsExactlyTheTranscript) {
  const Fixture& f = fixture();
  const std::string model = f.hello.string();
  // The core's chunk command line, the runtime check on 0.1 s of silence
  // under a non-ASCII name, and raw samples on standard input.
  const fs::path unicode = f.dir / "stille 音.wav";
  write_file(unicode, noise_wav(0.1, 0.0));
  // Drops the 44 bytes of WAV header, leaving bare samples. The program then has to take its input
  // without any format information.
  const std::string raw = read_file(f.short_file).substr(44);
  // The input is empty for the two file cases. The three runs must give the same text, since zero
  // layers make the output independent of the audio, even for silence with --skip-silence on.
  const struct {
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {{"--silent", "-d", model, "-i", f.short_file.string()}, ""},
      {{"--silent", "--skip-silence", "-t", "1", "-d", model, "-i", unicode.string()}, ""},
      {{"--silent", "-d", model, "--stdin"}, raw},
  };
  for (const auto& c : cases) {
    // The last argument differs in each case, so it is enough to name the one that failed.
    SCOPED_TRACE(c.args.back());
    const ProcessResult r = run(c.args, {}, c.input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The marker and the end of turn are generated but must not be printed. One line end closes
    // the text.
    EXPECT_EQ(r.out, "Hello world\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(QwenProgramTest, NormalRunStreamsTokensAndPrintsTimings) {
  const ProcessResult r = run({"-t", "2", "-d", fixture().hello.string(), "-i", fixture().short_file.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Hello world\n");
  // Times vary from run to run, so only the fixed parts of the line are checked. The count is 2
  // because Hello and world are text, while the marker and the end of turn are not counted.
  const auto inference = lines_with(r.err, "Inference: ");
  ASSERT_EQ(inference.size(), 1u) << r.err;
  EXPECT_TRUE(has(inference[0], " ms, 2 text tokens ("));
  EXPECT_EQ(lines_with(r.err, "Audio: 0.1 s processed in ").size(), 1u) << r.err;
}

TEST(QwenProgramTest, TextBeforeTheModelsMarkerIsNeverShownUnlessALanguageIsForced) {
  const Fixture& f = fixture();
  // Without a forced language the output is held back until the marker appears. This model never
  // writes it, so the words are dropped and just the closing line end is left.
  const ProcessResult own = run({"--silent", "-d", f.direct.string(), "-i", f.short_file.string()});
  EXPECT_EQ(own.exit_code, 0) << own.err;
  EXPECT_EQ(own.out, "\n");
  // With a language forced, text counts from the first token, so the same model now gives its
  // words. The blanks and lower case of the name are accepted here as in the setter.
  const ProcessResult forced =
      run({"--silent", "--language", " english ", "-d", f.direct.string(), "-i", f.short_file.string()});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(forced.out, "Hello world\n");
}

TEST(QwenProgramTest, StreamingAFileStepsThroughItAndCommitsAtTheEnd) {
  const Fixture& f = fixture();
  const std::vector<std::string> args = {"--debug", "--stream", "-d", f.hello.string(), "-i", f.five_seconds.string()};
  const ProcessResult cached = run(args);
  ASSERT_EQ(cached.exit_code, 0) << cached.err;
  EXPECT_EQ(cached.out, "Hello world\n");
  const auto encoder = lines_with(cached.err, " tokens from 0.0-");
  // One encoder line per step, at 2, 4 and 5 seconds, the last step being cut off by the end of
  // the file. Each one starts again from 0.0 with no cached window, because 5 seconds don't fill
  // the default window of 8.
  ASSERT_EQ(encoder.size(), 3u) << cached.err;
  EXPECT_TRUE(has(encoder[0], "from 0.0-2.0 s (cached windows=0, partial=2.0 s"));
  EXPECT_TRUE(has(encoder[1], "from 0.0-4.0 s (cached windows=0, partial=4.0 s"));
  EXPECT_TRUE(has(encoder[2], "from 0.0-5.0 s (cached windows=0, partial=5.0 s"));
  // The words are known early but held back while more audio may still change them. emitted_total
  // therefore goes 0, 0, 2, with both tokens given out at the last step.
  EXPECT_EQ(lines_with(cached.err, "  Commit: "),
            (std::vector<std::string>{"  Commit: candidate=0 tokens, emitted_total=0",
                                      "  Commit: candidate=0 tokens, emitted_total=0",
                                      "  Commit: candidate=2 tokens, emitted_total=2"}));
}

TEST(QwenProgramTest, StreamingReadsTheSettingsAsGiven) {
  const Fixture& f = fixture();
  // -1 for the token limit keeps the default of 32, while -2 is an error in the argument test.
  // "NO" is accepted in capitals and turns the prefix off. The window is adjusted before it is
  // shown: 2.345 itself would print as 2.3 with one decimal, not 2.4.
  const ProcessResult settings = run({"--debug", "--stream", "--enc-window-sec", "2.345", "--stream-max-new-tokens",
                                      "-1", "--past-text", "NO", "-d", f.hello.string(), "-i", f.short_file.string()});
  ASSERT_EQ(settings.exit_code, 0) << settings.err;
  EXPECT_TRUE(has(settings.err, "max_new=32, enc_window=2.4s, enc_cache=on, prefix=off\n")) << settings.err;
  const ProcessResult ignored =
      run({"--debug", "--stream", "--enc-window-sec", "-3", "-d", f.hello.string(), "-i", f.short_file.string()});
  EXPECT_TRUE(has(ignored.err, "enc_window=8.0s, enc_cache=on, prefix=on\n")) << ignored.err;
}

TEST(QwenProgramTest, SilentStreamingRefinesTheWholeFileAtOnce) {
  // The same transcript as without --stream, and no step or timing lines on standard error.
  const ProcessResult r =
      run({"--silent", "--stream", "-d", fixture().hello.string(), "-i", fixture().short_file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Hello world\n");
  EXPECT_EQ(r.err, "");
}

TEST(QwenProgramTest, LiveStandardInput) {
  const Fixture& f = fixture();
  // The variable asks for a run without the encoder cache. Live input overrides it and says so,
  // and the transcript must not change. Standard input carries a complete WAV file here, header
  // included.
  const ProcessResult live =
      run({"--stream", "--stdin", "-d", f.hello.string()}, {{"QWEN_STREAM_NO_ENC_CACHE", "1"}}, noise_wav(0.5, 0.1));
  ASSERT_EQ(live.exit_code, 0) << live.err;
  EXPECT_EQ(live.out, "Hello world\n");
  EXPECT_TRUE(has(live.err, "Streaming (live): forcing encoder cache on (no-cache mode disabled)\n")) << live.err;

  // Live audio is not resampled, so a 44100 Hz header has to end the run before any text. The
  // messages appear in spite of --silent.
  const ProcessResult cd =
      run({"--silent", "--stream", "--stdin", "-d", f.hello.string()}, {}, noise_wav(0.1, 0.1, 0, 0, 44100));
  EXPECT_EQ(cd.exit_code, 1);
  EXPECT_EQ(cd.out, "");
  EXPECT_TRUE(has(cd.err, "WAV sample rate is 44100 Hz, but live streaming requires 16000 Hz.\n  Hint: ")) << cd.err;
  EXPECT_TRUE(has(cd.err, "Transcription failed\n")) << cd.err;
}

TEST(QwenProgramTest, DecoderOutOfMemoryFailsTheRun) {
  // The variable makes an allocation fail in the named decoder phase: while the prompt is read, or
  // while tokens are generated. Both must end alike, with exit code 1 and nothing on standard
  // output, so a caller can't mistake partial text for a result.
  for (const char* where : {"prefill", "step"}) {
    SCOPED_TRACE(where);
    const ProcessResult r = run({"--silent", "-d", fixture().hello.string(), "-i", fixture().short_file.string()},
                                {{"TOVI_TEST_ASR_ALLOC_FAIL", where}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Transcription failed\n");
  }
}

}  // namespace
}  // namespace tovi::test
