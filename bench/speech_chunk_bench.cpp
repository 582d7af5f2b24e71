// The index job's own cost per 20-s chunk beside the engine's: the ffmpeg
// cut with the job's arguments, reading the chunk back, a cold start of
// tovi-speech-gate, and tovi-qwen-asr run as the job runs it, the gate and
// the engine on two cores (taskset -c 0,1), over a 45-s tone.
//
// The gate runs with the models of $TOVI_BENCH_GATE_MODELS (yamnet.onnx
// and silero_vad.onnx, pinned as they are) or else with the generated test
// classifier and the Silero VAD that scripts/setup.sh fetches (the
// generated detector when it is missing).
//
// The engine runs on the prepared weights folder $TOVI_BENCH_SPEECH_WEIGHTS
// names, or else on a checkpoint built here in the engine's full 0.6B
// shapes: a sparse file, zeros but for a chain in its embedding that makes
// it say "Hello world" to anything (the model the tests install). Its
// kernels do the same arithmetic whatever the weights hold, so for the
// same shapes a chunk's encoder, prefill and each decoding step cost what
// they cost with real weights. What differs is how many tokens it decodes:
// the chain stops after a few steps, where 20 s of speech takes some 50 to
// 150, so besides the measured time the engine's own breakdown (a second,
// --debug run) gives the time at 50 and 150 tokens. And the zeros come
// from the page cache without a disk read, where real weights read cold
// add their first read of about 1.6 GB. The built checkpoint is deleted at
// the end unless a folder to keep it in is given (for qwen_asr_bench).
//
//   speech_chunk_bench [folder for the built checkpoint, kept]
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
#include "tests/support/speech_checkpoint.h"
#include "tests/support/test_support.h"

namespace {

using namespace tovi;
namespace fs = std::filesystem;

const fs::path kBin = fs::path(TOVI_BINARY_DIR) / "native" / "bin";
constexpr double kChunkMs = 20000;

test::ProcessResult timed(const std::vector<std::string>& argv, double& ms, const test::EnvChanges& env = {}) {
  const auto start = std::chrono::steady_clock::now();
  test::ProcessResult r = test::run_process(argv, env, "", 3600);
  ms = bench::ms_since(start);
  return r;
}

Json pin_of(const fs::path& file) {
  const std::string bytes = test::read_file(file);
  return Json{{"bytes", bytes.size()}, {"sha256", sha256_hex(bytes)}};
}

// What the engine reports of one pass with --debug.
struct EngineStages {
  double encoder_ms = 0, prefill_ms = 0, ms_per_token = 0;
  int steps = 0;
};

EngineStages stages_of(const std::string& report) {
  EngineStages s;
  double decode_ms = 0;
  int count = 0;
  for (const std::string& line : test::lines_with(report, "Encoder:"))
    count += std::sscanf(line.c_str(), " Encoder: %*d tokens (%lf ms)", &s.encoder_ms);
  for (const std::string& line : test::lines_with(report, "Prefill:"))
    count += std::sscanf(line.c_str(), " Prefill: %*d tokens (%lf ms)", &s.prefill_ms);
  for (const std::string& line : test::lines_with(report, "Decode:"))
    count += std::sscanf(line.c_str(), " Decode: %d tokens (%lf ms, %lf ms/token)", &s.steps, &decode_ms,
                         &s.ms_per_token) == 3;
  if (count != 3) bench::fail("reading the engine's breakdown", report);
  return s;
}

struct ChunkFigures {
  int start = 0;
  double cut_ms = 0, check_ms = 0, gate_ms = 0, engine_ms = 0;
  size_t loud = 0;
  EngineStages engine;
};

}  // namespace

int main(int argc, char** argv) {
  // Static, so that it is removed when a step fails and exits as well.
  static test::TempDir dir;
  const fs::path tone = dir.path() / "tone.wav";
  double ms = 0;
  if (timed({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=45",
             tone.string()},
            ms)
          .exit_code != 0)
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
  const Json pins = {
      {"models",
       {{"speech-gate",
         {{"yamnet.onnx", pin_of(gate / "yamnet.onnx")}, {"silero_vad.onnx", pin_of(gate / "silero_vad.onnx")}}}}}};

  // The engine's weights, prepared ones when named.
  const char* prepared = std::getenv("TOVI_BENCH_SPEECH_WEIGHTS");
  const fs::path weights = prepared ? fs::path(prepared) : argc > 1 ? fs::path(argv[1]) : dir.path() / "weights";
  if (!prepared) {
    const auto start = std::chrono::steady_clock::now();
    test::write_chain_model(weights, asr::kQwenConfig06B, test::kHelloWorldLinks);
    std::printf("built the full-shape checkpoint %s (%.2f GB, sparse) in %.1f s\n",
                (weights / "model.safetensors").c_str(), fs::file_size(weights / "model.safetensors") / 1e9,
                bench::seconds_since(start));
  }

  std::printf("gate models: %s\n", given      ? given
                                   : real_vad ? "generated test classifier, Silero VAD of the set-up"
                                              : "generated test models (no Silero VAD: run scripts/setup.sh)");
  std::printf("engine weights: %s\n\n",
              prepared ? prepared
                       : "built in the engine's full shapes, zeros but a chain that says \"Hello world\"; compute "
                         "costs the same as real weights of these shapes, but it decodes only a few tokens and reads "
                         "no disk");
  std::vector<ChunkFigures> chunks;
  for (int start = 0; start < 45; start += 20) {
    ChunkFigures f;
    f.start = start;
    const fs::path chunk = dir.path() / "chunk.wav";
    const auto r = timed({"ffmpeg",
                          "-nostdin",
                          "-v",
                          "error",
                          "-y",
                          "-ss",
                          std::to_string(start),
                          "-protocol_whitelist",
                          "file",
                          "-i",
                          "file:" + tone.string(),
                          "-t",
                          "20",
                          "-map",
                          "0:a:0",
                          "-vn",
                          "-ac",
                          "1",
                          "-ar",
                          "16000",
                          "-c:a",
                          "pcm_s16le",
                          "file:" + chunk.string()},
                         f.cut_ms);
    if (r.exit_code != 0) bench::fail("cutting", r.err);
    const auto check_start = std::chrono::steady_clock::now();
    const std::string bytes = test::read_file(chunk);
    for (size_t at = 44; at + 1 < bytes.size(); at += 2)
      f.loud += std::abs(static_cast<int16_t>(static_cast<unsigned char>(bytes[at]) |
                                              static_cast<unsigned char>(bytes[at + 1]) << 8)) > 40;
    f.check_ms = bench::ms_since(check_start);
    const auto g = timed({"taskset", "-c", "0,1", (gate / "tovi-speech-gate").string(), chunk.string()}, f.gate_ms,
                         {{"TOVI_TEST_MODEL_PINS", pins.dump()}});
    if (g.exit_code != 0) bench::fail("gating", g.err);

    // As the job runs it, then once more for the engine's own breakdown.
    const std::vector<std::string> engine = {"taskset", "-c", "0,1", (kBin / "tovi-qwen-asr").string()};
    const std::vector<std::string> input = {"-d", weights.string(), "-i", chunk.string()};
    auto argv_with = [&](const char* flag) {
      std::vector<std::string> all = engine;
      all.push_back(flag);
      all.insert(all.end(), input.begin(), input.end());
      return all;
    };
    const auto e = timed(argv_with("--silent"), f.engine_ms);
    if (e.exit_code != 0) bench::fail("transcribing", e.err);
    double debug_ms = 0;
    const auto d = timed(argv_with("--debug"), debug_ms);
    if (d.exit_code != 0) bench::fail("transcribing with --debug", d.err);
    f.engine = stages_of(d.err);
    chunks.push_back(f);
  }

  std::printf(
      "the job's own cost per chunk (check: read back, count loud samples; gate: cold start on 2 "
      "cores, which must stay well inside its 15 s)\n");
  std::printf("%6s %10s %10s %12s %14s\n", "start", "cut ms", "check ms", "gate ms", "loud samples");
  for (const ChunkFigures& f : chunks)
    std::printf("%6d %10.1f %10.2f %12.1f %14zu\n", f.start, f.cut_ms, f.check_ms, f.gate_ms, f.loud);

  std::printf("\nthe engine per 20-s chunk on 2 cores (RTF: engine time / 20 s)\n");
  std::printf("%6s %11s %8s %9s %11s %9s %9s %12s %8s %13s %8s\n", "start", "engine ms", "RTF", "encoder", "prefill ms",
              "ms/token", "steps", "at 50 tok", "RTF", "at 150 tok", "RTF");
  for (const ChunkFigures& f : chunks) {
    auto at = [&](int tokens) { return f.engine_ms + (tokens - f.engine.steps) * f.engine.ms_per_token; };
    std::printf("%6d %11.0f %8.3f %9.0f %11.0f %9.1f %9d %12.0f %8.3f %13.0f %8.3f\n", f.start, f.engine_ms,
                f.engine_ms / kChunkMs, f.engine.encoder_ms, f.engine.prefill_ms, f.engine.ms_per_token, f.engine.steps,
                at(50), at(50) / kChunkMs, at(150), at(150) / kChunkMs);
  }
  std::printf(
      "(\"at N tok\": the measured time with the decoding steps made up to N at the engine's own "
      "ms/token)\n");
  return 0;
}
