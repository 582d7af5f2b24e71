// Format previews at their limits: read_epub on a 64 MiB book of 1,000
// chapters (32 MiB of chapter text plus a stored 31 MiB resource it never
// reads), and the reply line of toolboxPreview carrying a 20 MiB PNG from
// the preview cache (the Base64 data URL built, written and read back).
// Prints times and peak memory; asserts nothing.
//
//   build/bench/format_preview_bench [runs]      (default 5)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/toolbox/toolbox_epub.h"
#include "core/toolbox/toolbox_formats.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/library_service.h"
#include "tests/support/zip_writer.h"

using namespace tovi;
using namespace tovi::test;

namespace {

std::string random_bytes_of(size_t size) {
  std::mt19937_64 random(42);
  std::string bytes(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t value = random();
    std::memcpy(bytes.data() + i, &value, 8);
  }
  return bytes;
}

// VmHWM of a process in MiB, or -1.
double peak_mib_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024.0;
  return -1;
}

std::string chapter_text(size_t index, size_t bytes) {
  std::string body = "<h1>Chapter " + std::to_string(index) + "</h1>";
  const std::string paragraph = "<p>The quick brown fox jumps over the lazy dog, again and again.</p>";
  while (body.size() + paragraph.size() < bytes) body += paragraph;
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  TempDir dir;

  // The book: 1,000 stored chapters of about 32.5 KiB and a stored filler,
  // just under 64 MiB in all.
  std::vector<std::string> bodies;
  for (size_t i = 1; i <= kMaxBookChapters; ++i) bodies.push_back(chapter_text(i, 33000));
  std::vector<ZipEntry> entries = epub_entries(bodies);
  for (ZipEntry& entry : entries) entry.deflate = false;
  size_t used = 0;
  for (const ZipEntry& entry : entries) used += entry.data.size() + 2 * entry.name.size() + 200;
  entries.push_back({.name = "OEBPS/images/filler.bin",
                     .data = random_bytes_of(static_cast<size_t>(kMaxBookBytes) - used - (1u << 16)),
                     .deflate = false});
  const std::string book = make_zip(entries);
  if (book.size() > kMaxBookBytes) bench::fail("book", "over 64 MiB: " + std::to_string(book.size()));
  write_file(dir / "book.epub", book);

  std::vector<double> times;
  size_t chapters = 0;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const auto read = read_epub(dir / "book.epub");
    times.push_back(bench::ms_since(start));
    if (!read) bench::fail("read_epub", read.error().joined());
    chapters = (*read)["chapters"].size();
  }
  std::sort(times.begin(), times.end());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "read_epub: %.1f MiB book, %zu chapters: median %.1f ms, best %.1f ms; peak RSS of this process %.0f MiB\n",
      static_cast<double>(book.size()) / (1 << 20), chapters, times[times.size() / 2], times.front(),
      static_cast<double>(usage.ru_maxrss) / 1024.0);

  // The reply: a movie whose cached preview is a 20 MiB PNG.
  const fs::path movie = dir / "clip.mp4";
  if (!make_mp4(movie)) bench::fail("clip", "ffmpeg failed");
  const auto fingerprint = file_fingerprint(movie);
  if (!fingerprint) bench::fail("fingerprint", fingerprint.error().joined());
  const fs::path data = dir / "data";
  fs::create_directories(data / "tool-previews");
  std::string png = random_bytes_of(size_t{20} << 20);
  png.replace(0, 8, "\x89PNG\r\n\x1a\n");
  write_file(data / "tool-previews" / (*fingerprint + ".png"), png);

  LibraryService lib(data);
  const Json args = Json::array({"movie", movie.string()});
  times.clear();
  size_t reply_bytes = 0;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const Json reply = lib.call("toolboxPreview", args);
    times.push_back(bench::ms_since(start));
    if (!reply.contains("result")) bench::fail("toolboxPreview", to_compact(reply));
    reply_bytes = reply["result"]["image"].get_ref<const std::string&>().size();
  }
  std::sort(times.begin(), times.end());
  std::printf(
      "toolboxPreview with a 20 MiB PNG: %.1f MiB data URL, median %.1f ms, best %.1f ms (request to parsed "
      "reply); tovi-core peak RSS %.0f MiB\n",
      static_cast<double>(reply_bytes) / (1 << 20), times[times.size() / 2], times.front(),
      peak_mib_of(lib.core.pid()));
  lib.core.finish();
  return 0;
}
