// Embedding library files and search texts through the core's client of
// tovi-clip on the real runtime, with the mid-size generated model: per
// picture and per 3-frame video the time split into ffmpeg, the helper and
// the core's own share (the goal is under 5% of each asset), and the
// latency of a text embedding with the resident helper cold and warm.
//
//   clip_embedding_bench [pictures] [videos] [texts]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/media/media_input.h"
#include "core/models/clip_helper.h"
#include "shared/platform_desktop.h"
#include "shared/text.h"
#include "tests/support/onnx_models.h"

namespace {

using namespace tovi;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Times of one asset, summed over its frames. total_ms comes from a separate run of the whole
// path, not from adding the other two.
struct Split {
  double ffmpeg_ms = 0, helper_ms = 0, total_ms = 0;
};

// The frames ffmpeg gives for the file, timed on their own.
std::vector<std::string> frames(const fs::path& file, const std::vector<double>& seeks, double& ms) {
  std::vector<std::string> out;
  for (const double seek : seeks) {
    Command command;
    command.program = "ffmpeg";
    command.args = {"-nostdin", "-v", "error"};
    // Placed before the input arguments, -ss seeks in the input instead of decoding and dropping
    // everything up to that time. A picture has the single seek 0 and gets no -ss.
    if (seek > 0) command.args.insert(command.args.end(), {"-ss", shortest_decimal(seek)});
    for (auto& arg : media_input_args(file)) command.args.push_back(arg);
    command.args.insert(command.args.end(), {"-frames:v", "1", "-vf", "scale=224:224:flags=bicubic", "-f", "rawvideo",
                                             "-pix_fmt", "rgb24", "-"});
    const auto start = Clock::now();
    auto ran = run_child(command, std::chrono::seconds(60), kClipImageBytes);
    ms += bench::ms_since(start);
    // Raw rgb24 at 224x224 is 224 * 224 * 3 = 150528 bytes, with no header. A seek that yields no
    // frame leaves the output short, so the size is checked as well as the run.
    if (!ran || !ran->out || !*ran->out || (*ran->out)->size() != kClipImageBytes) bench::fail("ffmpeg", file.string());
    out.push_back(**ran->out);
  }
  return out;
}

// Does the work twice: first ffmpeg and the helper one by one, each under its own clock, then the
// whole of extract_clip_frame. The core's share is what report() finds left over, so the seeks and
// the scaling here must match what extract_clip_frame does, or the difference means nothing.
Split measure(AppState& state, ClipHelper& helper, const fs::path& file, const std::string& kind, double duration) {
  Split split;
  // For the 3 s video these are 0.6, 1.5 and 2.4 s.
  const std::vector<double> seeks =
      kind == "video" ? std::vector<double>{0.2 * duration, 0.5 * duration, 0.8 * duration} : std::vector<double>{0};
  // The range is evaluated once, so every ffmpeg run is over before the first helper request is
  // timed.
  for (const auto& frame : frames(file, seeks, split.ffmpeg_ms)) {
    const auto start = Clock::now();
    if (!clip_request(helper, 'I', frame)) bench::fail("tovi-clip", "request");
    split.helper_ms += bench::ms_since(start);
  }
  const auto start = Clock::now();
  auto embedded = extract_clip_frame(state, helper, file, kind, duration);
  split.total_ms = bench::ms_since(start);
  if (!embedded) bench::fail("extract_clip_frame", embedded.error().joined());
  return split;
}

void report(const char* what, const std::vector<Split>& splits) {
  Split sum;
  for (const auto& s : splits) {
    sum.ffmpeg_ms += s.ffmpeg_ms;
    sum.helper_ms += s.helper_ms;
    sum.total_ms += s.total_ms;
  }
  const double n = static_cast<double>(splits.size());
  // The parts and the total come from different runs, so noise can make the difference negative;
  // it is then shown as 0. With sums of 500 total, 400 ffmpeg and 90 helper, the core has 10, or
  // 2%.
  const double core = std::max(0.0, sum.total_ms - sum.ffmpeg_ms - sum.helper_ms);
  std::printf("%s (%zu): %.2f ms each: ffmpeg %.2f, helper %.2f, core %.3f (%.2f%%)\n", what, splits.size(),
              sum.total_ms / n, sum.ffmpeg_ms / n, sum.helper_ms / n, core / n, 100.0 * core / sum.total_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t pictures = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  const size_t videos = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20;
  const size_t texts = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 200;
  test::TempDir dir;
  AppState state = test::open_test_library(dir / "lib");
  state.resources_dir = dir / "resources";
  const fs::path bin = state.resources_dir / "native" / "bin";
  fs::create_directories(bin);
  const fs::path built = fs::path(TOVI_BINARY_DIR) / "native" / "bin";
  for (const char* name : {"tovi-clip", "libonnxruntime.so.1"}) fs::create_symlink(built / name, bin / name);

  const fs::path folder = dir / "version";
  fs::create_directories(folder / "onnx");
  // The generator answers with the failure text; an empty string means the model was written.
  const std::string failed = test::write_onnx_models(dir.path(), {"clip_bench"});
  if (!failed.empty()) bench::fail("model generator", failed);
  fs::rename(dir / "clip_bench.onnx", folder / "onnx" / "model_quantized.onnx");
  std::string vocab = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n";
  for (int i = 4; i < 1000; ++i) vocab += "w" + std::to_string(i) + "\n";
  test::write_file(folder / "vocab.txt", vocab);

  // 640×480 pictures of varied colours, and one 3 s video.
  std::vector<fs::path> picture_files;
  for (size_t i = 0; i < pictures; ++i) {
    std::string ppm = "P6\n640 480\n255\n";
    ppm.reserve(ppm.size() + 640 * 480 * 3);
    // One byte each for red, green and blue, shifted by the picture's index so that the files
    // differ. Pixel 640 of picture 1, the start of its second row, gets (677 % 256, 12, 53) =
    // (165, 12, 53).
    for (size_t p = 0; p < 640 * 480; ++p) {
      ppm += static_cast<char>((p + i * 37) % 256);
      ppm += static_cast<char>((p / 640 + i * 11) % 256);
      ppm += static_cast<char>((i * 53) % 256);
    }
    picture_files.push_back(dir / ("p" + std::to_string(i) + ".ppm"));
    test::write_file(picture_files.back(), ppm);
  }
  const fs::path video = dir / "v.mkv";
  // The d=3 here must agree with the 3.0 passed to measure() below, from which the seek times are
  // worked out.
  auto made = test::run_process({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=640x480:r=25:d=3",
                                 "-c:v", "ffv1", video.string()});
  if (made.exit_code != 0) bench::fail("ffmpeg video", made.err);

  auto helper = spawn_clip_helper(state, folder);
  if (!helper) bench::fail("spawn_clip_helper", helper.error().joined());
  std::vector<Split> picture_splits, video_splits;
  for (const auto& file : picture_files) picture_splits.push_back(measure(state, *helper, file, "image", 0));
  // Every round reads the same video, so the count sets the number of samples, not of different
  // files.
  for (size_t i = 0; i < videos; ++i) video_splits.push_back(measure(state, *helper, video, "video", 3.0));
  report("pictures", picture_splits);
  report("3-frame videos", video_splits);

  // Nothing has called clip_embed_text before this, so the first call also bears the cost of
  // getting its helper ready. The helper spawned above is not passed to it.
  const auto cold_start = Clock::now();
  if (!clip_embed_text(state, folder, "w5 w6 w7")) bench::fail("clip_embed_text", "cold");
  const double cold = bench::ms_since(cold_start);
  const auto warm_start = Clock::now();
  for (size_t i = 0; i < texts; ++i) {
    // The first word runs from w4 to w993 and then starts over (i = 990 gives w4 again), so all
    // words are in the vocabulary and the text changes from call to call.
    if (!clip_embed_text(state, folder, "w" + std::to_string(4 + i % 990) + " w12 w300")) {
      bench::fail("clip_embed_text", "warm");
    }
  }
  std::printf("text embedding: cold %.1f ms, warm %.3f ms each (%zu)\n", cold, bench::ms_since(warm_start) / texts,
              texts);
  // Called while the temporary folder with the model and the helper's links still exists; `dir` is
  // destroyed only when main returns.
  stop_clip_helper();
  return 0;
}
