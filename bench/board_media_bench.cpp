// Board media as the user meets it through a real tovi-core: the round
// trip of one PDF text selection (the probe and the selection, two program
// starts each time), and opening a board package of 1,000 images with the
// time another writer finds library.db's write lock taken, three rounds,
// each into a new library, beside `cp` and `sha256sum` of the same files.
// Prints figures; asserts nothing.
//
//   build/bench/board_media_bench [selection runs] [package images] [image side]
//   (defaults 20, 1,000 and 32 pixels; the entry cap of a package is the
//   count that opens in about a minute with 1-pixel images on 2 cores:
//   taskset -c 0,1 build/bench/board_media_bench 1 2000 1)
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/db.h"
#include "tests/core/library/ingest_fixtures.h"
#include "tests/support/library_service.h"
#include "tests/support/pdf_writer.h"

using namespace tovi;
using namespace tovi::test;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kBin = fs::path(TOVI_BINARY_DIR) / "native" / "bin";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A resources folder with the real PDF helpers and media worker, as an
// installation has them, and a dialog that answers the file named in
// dialog.answer.
fs::path resources(const fs::path& root) {
  const fs::path bin = root / "native" / "bin";
  fs::create_directories(bin);
  for (const char* name : {"tovi-board-pdf", "tovi-pdf-text", "tovi-media-worker"})
    fs::create_symlink(kBin / name, bin / name);
  write_file(bin / "tovi-file-dialog", "#!/bin/sh\ncat \"$(dirname \"$0\")/dialog.answer\"\n");
  ::chmod((bin / "tovi-file-dialog").c_str(), 0755);
  return root;
}

std::string big_endian(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

void selection_round_trip(const fs::path& root, int runs) {
  const fs::path res = resources(root / "res-sel");
  LibraryService lib(root / "lib-sel", {{"TOVI_RESOURCES", res.string()}});
  PdfPage page;
  for (int i = 0; i < 40; ++i) page.lines.push_back({72, 740.0 - 16 * i, 12, "Line " + std::to_string(i) + " of text"});
  write_file(root / "sel.pdf", make_pdf({page}));
  const Json added = lib.result("zurarAddFiles", Json::array({Json::array({(root / "sel.pdf").string()})}));
  const Json id = added[0]["id"];
  std::vector<double> ms;
  size_t chars = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const Json sel = lib.result("zurarPdfSelection", Json::array({id, 1, Json::array({0, 0, 1, 1})}));
    ms.push_back(ms_since(start));
    chars = sel.value("text", "").size();
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s median %8.1f ms  slowest %8.1f ms  text %zu bytes\n", "zurarPdfSelection (whole page)",
              ms[ms.size() / 2], ms.back(), chars);
}

void unpack_images(const fs::path& root, int count, int side) {
  const fs::path images = root / "images";
  fs::create_directories(images);
  const auto made = run_process({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                 "testsrc=s=" + std::to_string(side) + "x" + std::to_string(side) + ":r=1000",
                                 "-frames:v", std::to_string(count), (images / "img%04d.png").string()});
  if (made.exit_code != 0) {
    std::printf("ffmpeg failed: %s", made.err.c_str());
    return;
  }
  Json files = Json::array(), nodes = Json::array();
  std::string payload;
  for (int i = 1; i <= count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "img%04d.png", i);
    const std::string bytes = read_file(images / name);
    files.push_back({{"asset", i}, {"name", name}, {"size", bytes.size()}});
    nodes.push_back({{"type", "asset"}, {"id", "n" + std::to_string(i)}, {"asset", i}});
    payload += bytes;
  }
  const std::string header = to_compact(Json{{"files", files}, {"zurar", {{"name", "千图"}, {"nodes", nodes}}}});
  write_file(root / "big.toviboard",
             "TOVIBOARD1\n" + big_endian(static_cast<uint32_t>(header.size())) + header + payload);

  const fs::path res = resources(root / "res-unpack");
  write_file(res / "native" / "bin" / "dialog.answer", (root / "big.toviboard").string());
  const std::string what = "zurarUnpack (" + std::to_string(count) + " PNG images, " + std::to_string(side) + " px)";
  std::vector<double> totals, locks, yardsticks;
  for (int round = 0; round < 3; ++round) {
    // A new library each round, so every round adds the same files.
    const fs::path library = root / ("lib-unpack-" + std::to_string(round));
    LibraryService lib(library, {{"TOVI_RESOURCES", res.string()}});

    // Another writer tries the write lock every 2 ms without waiting.
    std::atomic<bool> stop{false};
    std::atomic<int64_t> first_busy_us{-1}, last_busy_us{-1};
    const auto start = Clock::now();
    std::thread prober([&] {
      auto conn = open_database((library / "library.db").string(), SQLITE_OPEN_READWRITE, 0);
      if (!conn) return;
      while (!stop) {
        const bool busy = !exec_batch(*conn, "BEGIN IMMEDIATE; COMMIT;").ok();
        if (busy) {
          (void)exec_batch(*conn, "ROLLBACK;");
          const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
          if (first_busy_us < 0) first_busy_us = us;
          last_busy_us = us;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const Json reply = lib.call("zurarUnpack", Json::array(), 1800000);
    const double total = ms_since(start);
    stop = true;
    prober.join();
    const size_t assets = reply.contains("result") ? reply["result"]["nodes"].size() : 0;
    const double lock = first_busy_us < 0 ? 0.0 : (last_busy_us - first_busy_us) / 1000.0;
    std::printf("%-44s total %8.1f ms  write lock held %8.1f ms  nodes %zu%s\n", what.c_str(), total, lock, assets,
                reply.contains("error") ? (" error " + reply["error"].get<std::string>()).c_str() : "");
    totals.push_back(total);
    locks.push_back(lock);

    // The yardstick: copying the same files and hashing the copies.
    const fs::path copies = root / ("copies-" + std::to_string(round));
    fs::create_directories(copies);
    const auto copy_start = Clock::now();
    const auto copied = run_process(
        {"sh", "-c", "cp \"$0\"/*.png \"$1\"/ && sha256sum \"$1\"/*.png >/dev/null", images.string(), copies.string()});
    yardsticks.push_back(ms_since(copy_start));
    if (copied.exit_code != 0) std::printf("cp + sha256sum failed: %s", copied.err.c_str());
  }
  const auto min_median = [](std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return std::pair<double, double>{ms.front(), ms[ms.size() / 2]};
  };
  const auto [total_min, total_median] = min_median(totals);
  const auto [lock_min, lock_median] = min_median(locks);
  const auto [copy_min, copy_median] = min_median(yardsticks);
  std::printf("%-44s min %8.1f ms  median %8.1f ms\n", "  zurarUnpack, 3 rounds", total_min, total_median);
  std::printf("%-44s min %8.1f ms  median %8.1f ms\n", "  write lock held", lock_min, lock_median);
  std::printf("%-44s min %8.1f ms  median %8.1f ms\n", "  cp + sha256sum of the same files", copy_min, copy_median);
  std::printf("%-44s min %8.2f x   median %8.2f x\n", "  zurarUnpack / (cp + sha256sum)", total_min / copy_min,
              total_median / copy_median);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 20);
  TempDir dir;
  selection_round_trip(dir.path(), runs);
  unpack_images(dir.path(), std::max(1, argc > 2 ? std::atoi(argv[2]) : 1000),
                std::max(1, argc > 3 ? std::atoi(argv[3]) : 32));
  return 0;
}
