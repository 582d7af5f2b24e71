// Replays the inputs that once failed a byte-format walker's fuzzer (kept in
// tests/fixtures/<walker>/ by fuzz/run_walker.sh) and hostile shapes built
// here, through the same walks the fuzzers run.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fuzz/format_walkers_harness.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

using Walk = std::function<void(const uint8_t*, size_t)>;

void run(const Walk& walk, const std::string& bytes) {
  walk(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The brace list builds a std::string of exactly four chars, so zero bytes are kept: be32(8) is 00
// 00 00 08, most significant byte first.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

struct Walker {
  const char* folder;
  Walk walk;
};

const Walker kWalkers[] = {
    {"png_chunks", fuzz::walk_png_input},
    {"jpeg_segments", fuzz::walk_jpeg_input},
    {"iso_boxes", fuzz::walk_iso_input},
    {"zip_directory", fuzz::walk_zip_input},
};

TEST(FormatWalkersFuzzReplay, KeptCrashInputs) {
  for (const auto& walker : kWalkers) {
    const fs::path folder = fs::path(TOVI_SOURCE_DIR) / "tests/fixtures" / walker.folder;
    // With an error_code a missing folder gives the end iterator instead of throwing, so a walker
    // that has no kept inputs passes with zero rounds.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (!entry.is_regular_file()) continue;
      SCOPED_TRACE(entry.path().string());
      run(walker.walk, test::read_file(entry.path()));
    }
  }
}

// Nothing is expected of the results: the test passes when each walk returns, and a crash or an
// endless loop fails it. Every shape goes to all four walkers, so each one also meets bytes meant
// for another format.
TEST(FormatWalkersFuzzReplay, HostileShapesEndEveryWalk) {
  std::string nested = "x";
  // Each round puts an 8-byte header around all that came before, so 2000 rounds over one byte
  // give 16,001 bytes nested 2000 deep.
  for (int i = 0; i < 2000; ++i) nested = be32(static_cast<uint32_t>(nested.size() + 8)) + "moov" + nested;
  std::string empty_boxes;
  for (int i = 0; i < 10000; ++i) empty_boxes += be32(8) + "free";
  std::string zip_end_everywhere;
  // Each record is 22 bytes, the smallest size of a zip end record, and its last two bytes claim a
  // comment of 65,535 bytes.
  for (int i = 0; i < 4000; ++i) zip_end_everywhere.append("PK\x05\x06", 4).append(18, '\xFF');
  const std::vector<std::string> inputs = {
      "",
      std::string("\x89PNG\r\n\x1a\n", 8) + be32(0xFFFFFFFF) + "IDAT",
      std::string("\xFF\xD8", 2) + std::string(100000, '\xFF'),
      std::string("\xFF\xD8\xFF\xDA\x00\x02", 6) + std::string(100000, '\x00'),
      std::string("\xFF\xD8\xFF\xE1\xFF\xFF", 6),
      nested,
      empty_boxes,
      be32(1) + "mdat" + be32(0xFFFFFFFF) + be32(0xFFFFFFFF),
      be32(0) + "mdat",
      zip_end_everywhere,
  };
  for (const auto& walker : kWalkers)
    for (const auto& input : inputs) run(walker.walk, input);
}

}  // namespace
}  // namespace tovi
