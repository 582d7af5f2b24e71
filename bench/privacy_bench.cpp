// The privacy tool's copy of the largest JPEG it takes: strip_metadata on a
// file just under 128 MiB (an EXIF block with a GPS directory, then
// comment and APP4 segments of 64 KiB around a small encoded picture), one
// pass per scope in a child process, timed, with that child's peak
// resident size. Prints figures; asserts nothing.
//
//   build/bench/privacy_bench
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "core/toolbox/toolbox_privacy.h"

using namespace tovi;
using namespace tovi::test;
namespace fs = std::filesystem;

namespace {

constexpr size_t kLimit = size_t{128} << 20;

std::string segment(uint8_t marker, const std::string& payload) {
  std::string s{'\xFF', static_cast<char>(marker)};
  s += static_cast<char>((payload.size() + 2) >> 8);
  s += static_cast<char>((payload.size() + 2) & 0xFF);
  return s + payload;
}

// A little-endian EXIF block: IFD0 with the orientation and a GPS pointer,
// a GPS directory with one latitude of three rationals.
std::string exif_block() {
  std::string t("II\x2A\x00\x08\x00\x00\x00", 8);
  auto u16 = [&](uint16_t v) { t += static_cast<char>(v & 0xFF), t += static_cast<char>(v >> 8); };
  auto u32 = [&](uint32_t v) { u16(static_cast<uint16_t>(v & 0xFFFF)), u16(static_cast<uint16_t>(v >> 16)); };
  u16(2);
  u16(0x0112), u16(3), u32(1), u16(6), u16(0);
  u16(0x8825), u16(4), u32(1), u32(38);
  u32(0);  // IFD0 ends at 38
  u16(1);
  u16(0x0002), u16(5), u32(3), u32(56);
  u32(0);  // the GPS directory ends at 56
  for (uint32_t v : {48u, 1u, 51u, 1u, 2958u, 100u}) u32(v);
  return std::string("Exif\0\0", 6) + t;
}

// Writes the fixture; its size in bytes.
size_t write_fixture(const fs::path& folder, const fs::path& jpeg) {
  const fs::path picture = folder / "picture.jpg";
  const ProcessResult made = run_process(
      {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=s=640x480", "-frames:v", "1", picture.string()});
  if (made.exit_code != 0) bench::fail("ffmpeg", made.err);
  const std::string body = read_file(picture).substr(2);
  std::ofstream out(jpeg, std::ios::binary);
  std::string head = "\xFF\xD8" + segment(0xE1, exif_block());
  out << head;
  size_t size = head.size() + body.size();
  const std::string filler = segment(0xFE, std::string(65533, 'c'));
  const std::string app4 = segment(0xE4, std::string(65533, 'a'));
  for (size_t i = 0; size + filler.size() <= kLimit; ++i) {
    out << (i % 2 ? app4 : filler);
    size += filler.size();
  }
  out << body;
  return size;
}

}  // namespace

int main() {
  TempDir dir;
  const fs::path input = dir / "large.jpg";
  const size_t size = write_fixture(dir.path(), input);
  std::printf("input: %.1f MiB\n", static_cast<double>(size) / (1 << 20));
  for (const char* scope : {"all", "gps"}) {
    const fs::path output = dir / (std::string("copy-") + scope + ".jpg");
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) _exit(strip_metadata(input, output, scope) ? 0 : 1);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double ms = bench::ms_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::fail(scope, "strip_metadata failed");
    std::printf("scope %-3s  %8.1f ms  peak %6.1f MiB  output %.1f MiB\n", scope, ms,
                static_cast<double>(usage.ru_maxrss) / 1024, static_cast<double>(fs::file_size(output)) / (1 << 20));
  }
  return 0;
}
