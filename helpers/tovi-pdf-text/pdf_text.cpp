// tovi-pdf-text: the text between two points that the user drags across a
// PDF page on a board, with the rectangles that highlight it (selection.h),
// read through poppler. Boards in the core start it for one selection, or
// with --runtime-info to learn what it offers.
//
//   tovi-pdf-text --runtime-info
//   tovi-pdf-text <absolute PDF path> <page from 1> <x0> <y0> <x1> <y1>
//
// Exit 0 with one JSON line on standard output; 1 with one line on standard
// error; 3 when the run outlasts its 20 seconds.

#include <poppler.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <thread>

#include "helpers/tovi-pdf-text/selection.h"
#include "shared/error.h"
#include "shared/files.h"
#include "shared/helper_main.h"
#include "shared/json.h"
#include "shared/platform_texts.h"
#include "shared/test_hooks.h"

namespace tovi {
namespace {

// The probe names the poppler this program is built against; a build
// against another poppler must update the shared constant the core checks.
constexpr bool version_is(const char* text, int major, int minor, int micro) {
  int parts[3] = {0, 0, 0};
  int at = 0;
  for (const char* c = text; *c; ++c) {
    if (*c == '.') {
      if (++at > 2) return false;
    } else {
      parts[at] = parts[at] * 10 + (*c - '0');
    }
  }
  return at == 2 && parts[0] == major && parts[1] == minor && parts[2] == micro;
}
static_assert(version_is(kPdfTextEngineVersion, POPPLER_MAJOR_VERSION, POPPLER_MINOR_VERSION, POPPLER_MICRO_VERSION),
              "kPdfTextEngineVersion must name the poppler this build links");

constexpr const char* kUsage = "用法：tovi-pdf-text <绝对PDF路径> <从1开始的页码> <x0> <y0> <x1> <y1>";
constexpr const char* kTimeout = "PDF 文本组件处理超时";
constexpr int kTimeoutExitCode = 3;
constexpr auto kRunLimit = std::chrono::seconds(20);

// Tests shorten the limit to see the watchdog act; every build reads it.
std::chrono::milliseconds run_limit() { return limit_lowered_by("TOVI_TEST_PDF_TEXT_LIMIT_MS", kRunLimit); }

// Ends the whole process when the run takes too long, whatever the main
// thread is doing: a PDF that makes poppler work for ever must not hold
// the user's board. The result is printed only at the very end, so a run
// ended here leaves standard output empty.
void pdf_text_watchdog(std::chrono::milliseconds limit) {
  std::this_thread::sleep_for(limit);
  const std::string line = std::string(kTimeout) + "\n";
  (void)write_all(STDERR_FILENO, line);
  ::_exit(kTimeoutExitCode);
}

std::string probe_line() {
  return std::string("{\"protocolVersion\":1,\"available\":true,\"textLayer\":true,\"engine\":\"") + kPdfTextEngine +
         "\",\"version\":\"" + kPdfTextEngineVersion +
         "\",\"selection\":\"endpoint-range\",\"maxOutputBytes\":4194304}\n";
}

// A signed 32-bit decimal: an optional sign and at least one digit.
bool parse_page(std::string_view text, int32_t& page) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return false;
  }
  const auto res = std::from_chars(text.data(), text.data() + text.size(), page);
  return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

// Decimal floating-point text with an optional sign, fraction and exponent;
// "inf" and "nan" read too and are refused later as outside 0 to 1.
bool parse_coordinate(std::string_view text, double& value) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return false;
  }
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

Result<SelectionRequest> read_selection(char** argv) {
  SelectionRequest request;
  request.path = argv[1];
  if (!is_valid_utf8(argv[2])) return UserError("PDF 页码编码无效");
  if (!parse_page(argv[2], request.page)) return UserError("PDF 页码无效");
  double* coordinates[4] = {&request.x0, &request.y0, &request.x1, &request.y1};
  for (int i = 0; i < 4; ++i) {
    if (!is_valid_utf8(argv[3 + i])) return UserError("PDF 坐标编码无效");
    if (!parse_coordinate(argv[3 + i], *coordinates[i])) return UserError("PDF 坐标无效");
  }
  return request;
}

Status pdf_text_main(int argc, char** argv) {
  std::string line;
  if (argc == 2 && std::string_view(argv[1]) == "--runtime-info") {
    line = probe_line();
  } else if (argc == 7) {
    auto request = read_selection(argv);
    if (!request) return std::move(request).error();
    auto object = select_pdf_text(*request);
    if (!object) return std::move(object).error();
    line = std::move(*object) + "\n";
  } else {
    return UserError(kUsage);
  }
  if (const int err = write_all(STDOUT_FILENO, line)) return os_error(err);
  return {};
}

}  // namespace
}  // namespace tovi

int main(int argc, char** argv) {
  try {
    std::thread(tovi::pdf_text_watchdog, tovi::run_limit()).detach();
  } catch (const std::exception&) {
    return 1;  // without its watchdog the run must not start
  }
  return tovi::run_helper_main(argc, argv, tovi::pdf_text_main);
}
