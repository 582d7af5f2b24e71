// The two PDF helpers as boards run them while the user works: the time of
// a whole-page text selection with tovi-pdf-text on a page of 100,000
// characters, and the time tovi-board-pdf takes to render a Letter page to
// PNG. Each run is a whole program start, as the core does it. poppler's
// text layer keeps only the first 50,000 characters of a page, so the
// selection's output shows how much of the page was read. Prints figures;
// asserts nothing.
//
//   build/bench/pdf_helpers_bench [runs]      (default 10)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/pdf_writer.h"
#include "tests/support/test_support.h"

using namespace tovi::test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const std::string kBin = std::string(TOVI_BINARY_DIR) + "/native/bin/";

// Median and slowest of `runs` timed runs of `argv`; `prepare` runs before
// each and is not timed.
template <class Prepare>
void time_runs(const char* what, int runs, const std::vector<std::string>& argv, Prepare prepare) {
  std::vector<double> ms;
  std::string last_error;
  size_t out_bytes = 0;
  for (int i = 0; i < runs; ++i) {
    prepare();
    const auto start = Clock::now();
    const ProcessResult r = run_process(argv);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (r.exit_code != 0) last_error = r.err;
    out_bytes = r.out.size();
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s median %8.1f ms  slowest %8.1f ms  output %zu bytes\n", what, ms[ms.size() / 2], ms.back(),
              out_bytes);
  if (!last_error.empty()) std::printf("  failed: %s", last_error.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 10);
  TempDir dir;

  // 400 lines of 250 characters of 2 pt Courier.
  PdfPage dense{250 * 1.2 + 40, 400 * 3.0 + 40};
  for (int i = 0; i < 400; ++i) {
    std::string line;
    for (int c = 0; c < 250; ++c) line += static_cast<char>('a' + (c * 7 + i * 3) % 26);
    dense.lines.push_back({20, dense.height - 20 - 3.0 * i, 2, line});
  }
  const fs::path dense_pdf = dir / "dense.pdf";
  write_file(dense_pdf, make_pdf({dense}));

  PdfPage letter;
  letter.filled_square = true;
  for (int i = 0; i < 50; ++i)
    letter.lines.push_back({72, 740 - 13.0 * i, 11, "A line of text on a Letter page, to render."});
  const fs::path letter_pdf = dir / "letter.pdf";
  write_file(letter_pdf, make_pdf({letter}));
  const fs::path png = dir / "page.png";

  time_runs("tovi-pdf-text whole page, 100,000 characters", runs,
            {kBin + "tovi-pdf-text", fs::absolute(dense_pdf).string(), "1", "0", "0", "1", "1"}, [] {});
  time_runs("tovi-board-pdf Letter page to PNG", runs,
            {kBin + "tovi-board-pdf", fs::absolute(letter_pdf).string(), "1", fs::absolute(png).string()},
            [&] { fs::remove(png); });
  return 0;
}
