// captureRecordingFinalize of large recordings through a real tovi-core:
// for each size, the whole finalize, the hash and the ffprobe run it
// contains (timed apart on the same file), and how long a library write
// sent right after the finalize waits for its answer (the write worker
// serves one request at a time). The recording is a short real MP4 padded
// with a free box to the size, made in a temporary folder and deleted
// after. Prints the figures; asserts nothing.
//
//   build/bench/capture_recording_bench [MiB,...]      (default 1024,4096)
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "shared/hash.h"
#include "tests/core/capture/recording_fixtures.h"
#include "tests/support/library_service.h"

using namespace tovi;
using namespace tovi::test;
using Clock = std::chrono::steady_clock;
using tovi::bench::fail;
using tovi::bench::ms_since;

namespace {

// Appends one free box of `bytes` in total (64-bit size form) to the file.
void pad_with_free_box(const fs::path& file, uint64_t bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  std::string header = {0, 0, 0, 1, 'f', 'r', 'e', 'e'};
  for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((bytes >> shift) & 0xff));
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  const std::string block(1 << 20, '\x5a');
  uint64_t left = bytes - header.size();
  while (left > 0) {
    const uint64_t n = std::min<uint64_t>(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!out) fail("padding", file.string());
}

void run_size(uint64_t mib) {
  TempDir dir;
  LibraryService t(dir.path() / "lib");
  const fs::path folder = reserve(t, "video");
  const fs::path file = folder / "ToviRecording-bench.mp4";
  if (!make_mp4(file)) fail("ffmpeg", "could not make the recording");
  pad_with_free_box(file, mib * 1024 * 1024 - fs::file_size(file));

  auto start = Clock::now();
  if (!sha256_file(file)) fail("sha256", file.string());
  const double hash_ms = ms_since(start);
  start = Clock::now();
  const auto probe =
      run_process({"ffprobe", "-v", "error", "-protocol_whitelist", "file", "-show_entries",
                   "format=format_name,duration:stream=codec_type,width,height", "-of", "json", file.string()});
  const double probe_ms = ms_since(start);
  if (probe.exit_code != 0) fail("ffprobe", probe.err);

  // The finalize, and a library write queued right behind it.
  start = Clock::now();
  t.core.send_line(to_compact(Json{{"id", 1}, {"method", "captureRecordingFinalize"}, {"args", {1}}}));
  const auto write_sent = Clock::now();
  t.core.send_line(to_compact(Json{{"id", 2}, {"method", "captureText"}, {"args", {"written meanwhile"}}}));
  double finalize_ms = 0;
  double write_ms = 0;
  for (int answered = 0; answered < 2; ++answered) {
    const std::string line = t.core.read_line(600000);
    auto reply = parse_json(line);
    if (!reply || reply->contains("error")) fail("reply", line);
    if ((*reply)["id"] == 1) finalize_ms = ms_since(start);
    if ((*reply)["id"] == 2) write_ms = ms_since(write_sent);
  }
  std::printf("%6llu MiB  finalize %9.1f ms  (hash %8.1f ms, ffprobe %7.1f ms)  queued write waited %9.1f ms\n",
              static_cast<unsigned long long>(mib), finalize_ms, hash_ms, probe_ms, write_ms);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::stringstream list(argc > 1 ? argv[1] : "1024,4096");
  for (std::string item; std::getline(list, item, ',');) {
    const long mib = std::atol(item.c_str());
    if (mib <= 0) fail("size", "must be a positive number of MiB");
    run_size(static_cast<uint64_t>(mib));
  }
  return 0;
}
