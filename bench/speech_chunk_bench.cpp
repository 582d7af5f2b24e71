// The index job's own cost per 20-s chunk beside the engine's: the ffmpeg
// cut with the job's arguments, reading the chunk back, and a cold start of
// tovi-speech-gate on two cores (taskset -c 0,1), over a 45-s tone. The
// gate runs with the models of $TOVI_BENCH_GATE_MODELS (yamnet.onnx and
// silero_vad.onnx, pinned as they are) or else with the generated test
// classifier and the Silero VAD that scripts/setup.sh fetches (the
// generated detector when it is missing); the engine runs only when
// $TOVI_BENCH_SPEECH_WEIGHTS names a prepared weights folder.
//
//   speech_chunk_bench
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "shared/hash.h"
#include "shared/json.h"
#include "tests/support/onnx_models.h"
#include "tests/support/test_support.h"

namespace {

using namespace tovi;
namespace fs = std::filesystem;

const fs::path kBin = fs::path(TOVI_BINARY_DIR) / "native" / "bin";

test::ProcessResult timed(const std::vector<std::string>& argv, double& ms, const test::EnvChanges& env = {}) {
  const auto start = std::chrono::steady_clock::now();
  test::ProcessResult r = test::run_process(argv, env);
  ms = bench::ms_since(start);
  return r;
}

Json pin_of(const fs::path& file) {
  const std::string bytes = test::read_file(file);
  return Json{{"bytes", bytes.size()}, {"sha256", sha256_hex(bytes)}};
}

}  // namespace

int main() {
  test::TempDir dir;
  const fs::path tone = dir.path() / "tone.wav";
  double ms = 0;
  if (timed({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=45",
             tone.string()}, ms).exit_code != 0)
    bench::fail("making the tone", "ffmpeg failed");

  // The gate beside its models, as it is installed.
  const fs::path gate = dir.path() / "gate";
  fs::create_directories(gate);
  fs::copy_file(kBin / "tovi-speech-gate", gate / "tovi-speech-gate");
  fs::copy_file(kBin / "libonnxruntime.so.1", gate / "libonnxruntime.so.1");
  const char* given = std::getenv("TOVI_BENCH_GATE_MODELS");
  const fs::path silero = TOVI_BENCH_SILERO_VAD;
  const bool real_vad = !given && fs::is_regular_file(silero);
  if (given) {
    fs::copy_file(fs::path(given) / "yamnet.onnx", gate / "yamnet.onnx");
    fs::copy_file(fs::path(given) / "silero_vad.onnx", gate / "silero_vad.onnx");
  } else {
    const std::string failed = test::write_onnx_models(dir.path(), {"gate_classifier", "gate_vad"});
    if (!failed.empty()) bench::fail("writing the models", failed);
    fs::copy_file(dir.path() / "gate_classifier.onnx", gate / "yamnet.onnx");
    fs::copy_file(real_vad ? silero : dir.path() / "gate_vad.onnx", gate / "silero_vad.onnx");
  }
  const Json pins = {{"models",
                      {{"speech-gate",
                        {{"yamnet.onnx", pin_of(gate / "yamnet.onnx")},
                         {"silero_vad.onnx", pin_of(gate / "silero_vad.onnx")}}}}}};
  const char* weights = std::getenv("TOVI_BENCH_SPEECH_WEIGHTS");

  std::printf("gate models: %s\n", given      ? given
                                   : real_vad ? "generated test classifier, Silero VAD of the set-up"
                                              : "generated test models (no Silero VAD: run scripts/setup.sh)");
  std::printf("%6s %10s %10s %12s %12s\n", "start", "cut ms", "read ms", "gate ms", "engine ms");
  for (int start = 0; start < 45; start += 20) {
    const fs::path chunk = dir.path() / "chunk.wav";
    double cut = 0;
    const auto r = timed({"ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", std::to_string(start),
                          "-protocol_whitelist", "file", "-i", "file:" + tone.string(), "-t", "20", "-map", "0:a:0",
                          "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", "file:" + chunk.string()},
                         cut);
    if (r.exit_code != 0) bench::fail("cutting", r.err);
    const auto read_start = std::chrono::steady_clock::now();
    const std::string bytes = test::read_file(chunk);
    size_t loud = 0;
    for (size_t at = 44; at + 1 < bytes.size(); at += 2)
      loud += std::abs(static_cast<int16_t>(static_cast<unsigned char>(bytes[at]) |
                                            static_cast<unsigned char>(bytes[at + 1]) << 8)) > 40;
    const double read = bench::ms_since(read_start);
    double gated = 0;
    const auto g = timed({"taskset", "-c", "0,1", (gate / "tovi-speech-gate").string(), chunk.string()}, gated,
                         {{"TOVI_TEST_MODEL_PINS", pins.dump()}});
    if (g.exit_code != 0) bench::fail("gating", g.err);
    double engine = -1;
    if (weights) {
      const auto e = timed({(kBin / "tovi-qwen-asr").string(), "--silent", "-d", weights, "-i", chunk.string()}, engine);
      if (e.exit_code != 0) bench::fail("transcribing", e.err);
    }
    std::printf("%6d %10.1f %10.2f %12.1f %12s  (%zu loud samples)\n", start, cut, read, gated,
                weights ? std::to_string(engine).c_str() : "-", loud);
  }
  return 0;
}
