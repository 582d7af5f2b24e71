// tovi-board-pdf: renders one page of a PDF file to a new PNG file with
// poppler and cairo, prints the page size in points and the page count, and
// exits. Boards in the core start it to register a PDF and to draw the pages
// a board shows; the core chose the output path and reads and deletes the
// PNG afterwards.
//
//   tovi-board-pdf <PDF file> <page from 1> <new PNG file>
//
// Exit 0 with one JSON line on standard output; 1 with one line on standard
// error, also when the run outlasts its 45 seconds. Every argument and path
// test runs before poppler opens anything.

#include <cairo.h>
#include <fcntl.h>
#include <poppler.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "shared/error.h"
#include "shared/files.h"
#include "shared/helper_main.h"
#include "shared/platform_texts.h"
#include "shared/test_hooks.h"
#include "shared/text.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage = "用法：tovi-board-pdf <PDF文件> <从1开始的页码> <新PNG文件>";
constexpr size_t kMinPngBytes = 9;
constexpr size_t kMaxPngBytes = 32u * 1024 * 1024;
constexpr double kMaxPagePoints = 1'000'000.0;
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr const char* kTimeout = "PDF 页面渲染超时";
// Below the core's own deadline for a page, so that the line the caller
// reads is this program's and no page can keep it running for ever when
// it is started by anything else.
constexpr auto kRunLimit = std::chrono::seconds(45);

// Tests shorten the limit to see the watchdog act; every build reads it.
std::chrono::milliseconds run_limit() { return limit_lowered_by("TOVI_TEST_BOARD_PDF_LIMIT_MS", kRunLimit); }

// Ends the whole process when the run takes too long, whatever poppler is
// doing on the main thread. The result line is printed only at the very
// end, so a run ended here leaves standard output empty; a PNG it was
// writing is the caller's to remove, as after any failure.
void board_pdf_watchdog(std::chrono::milliseconds limit) {
  std::this_thread::sleep_for(limit);
  const std::string line = std::string(kTimeout) + "\n";
  (void)write_all(STDERR_FILENO, line);
  ::_exit(1);
}

struct RenderSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

struct Request {
  std::string pdf;  // resolved: no link, no relative part
  uint32_t page = 0;
  std::string png;
};

// 1800 pixels on the longer side, but never more than twice the point size,
// so small pages stay sharp without growing without bound.
RenderSize pdf_render_size(double w, double h) {
  const double scale = std::min(1800.0 / std::max(w, h), 2.0);
  const auto side = [](double v) {
    const double rounded = std::round(v);  // halves away from zero
    return static_cast<uint32_t>(std::clamp(rounded, 1.0, 4294967295.0));
  };
  return {side(w * scale), side(scale * h)};
}

// An unsigned 32-bit decimal with an optional leading "+"; the causes are
// the texts the core has always shown for these mistakes.
Result<uint32_t> parse_page(std::string_view text) {
  constexpr const char* kNotNumber = "页码必须是从1开始的整数";
  if (text.empty()) return UserError(kNotNumber, {"cannot parse integer from empty string"});
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return UserError(kNotNumber, {"invalid digit found in string"});
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return UserError(kNotNumber, {"invalid digit found in string"});
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return UserError(kNotNumber, {"number too large to fit in target type"});
  }
  if (value == 0) return UserError("页码必须从1开始");
  return static_cast<uint32_t>(value);
}

Result<Request> read_arguments(int argc, char** argv) {
  if (argc < 4) return UserError(kUsage);
  if (std::string_view(argv[3]) == "--select") return UserError(kPdfSelectionRefused);
  if (argc > 4) return UserError(kUsage);

  Request request;
  std::unique_ptr<char, decltype(&free)> resolved(::realpath(argv[1], nullptr), &free);
  if (!resolved) return os_error(errno, "PDF 文件不存在");
  request.pdf = resolved.get();
  struct stat st;
  if (::lstat(request.pdf.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return UserError("PDF 文件不存在");

  auto page = parse_page(argv[2]);
  if (!page) return std::move(page).error();
  request.page = *page;

  // The output path is taken as given: the caller picked a fresh name and
  // the file is created new, so nothing may stand there yet, not even a
  // dangling link.
  request.png = argv[3];
  if (request.png.empty() || request.png.front() != '/' || ::lstat(request.png.c_str(), &st) == 0)
    return UserError("PNG 输出必须是尚不存在的绝对路径");
  const fs::path parent = fs::path(request.png).parent_path();
  if (parent.empty() || ::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return UserError("PNG 输出目录不存在");
  return request;
}

// Takes the GError's text as the cause and frees it.
UserError with_gerror(const char* message, GError* error) {
  UserError out(message);
  if (error) {
    out.causes.push_back(error->message);
    g_error_free(error);
  }
  return out;
}

struct PngSink {
  std::string bytes;
  bool over_cap = false;
};

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  auto* sink = static_cast<PngSink*>(closure);
  if (sink->bytes.size() + length > kMaxPngBytes) {
    sink->over_cap = true;
    return CAIRO_STATUS_WRITE_ERROR;
  }
  sink->bytes.append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// The page drawn on white, scaled to `size`, encoded as PNG in memory.
Result<std::string> render_png(PopplerPage* page, double w, double h, RenderSize size) {
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(size.width), static_cast<int>(size.height)),
      &cairo_surface_destroy);
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return UserError(kPdfRenderFailed, {cairo_status_to_string(cairo_surface_status(surface.get()))});
  cairo_t* cr = cairo_create(surface.get());
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_scale(cr, size.width / w, size.height / h);
  poppler_page_render(page, cr);
  const cairo_status_t drawn = cairo_status(cr);
  cairo_destroy(cr);
  if (drawn != CAIRO_STATUS_SUCCESS) return UserError(kPdfRenderFailed, {cairo_status_to_string(drawn)});
  cairo_surface_flush(surface.get());

  PngSink sink;
  const cairo_status_t encoded = cairo_surface_write_to_png_stream(surface.get(), append_png, &sink);
  if (sink.over_cap) return UserError("PDF 页面输出为空或超过32 MiB上限");
  if (encoded != CAIRO_STATUS_SUCCESS) return UserError(kPdfRenderFailed, {cairo_status_to_string(encoded)});
  if (sink.bytes.size() < kMinPngBytes) return UserError("PDF 页面输出为空或超过32 MiB上限");
  if (std::string_view(sink.bytes).substr(0, kPngSignature.size()) != kPngSignature) return UserError(kPdfPngInvalid);
  return std::move(sink.bytes);
}

// Created new (a file that appeared since the checks is not replaced),
// written whole and flushed to disk before the caller is told it is there.
// A failed write leaves what was written: the caller owns the path.
Status write_new_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return os_error(errno);
  int err = write_all(fd, bytes);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return os_error(err);
  return {};
}

// A number of points always with a fraction part ("612.0"), as callers
// tell sizes from counts by it.
std::string points_text(double value) {
  std::string text = shortest_decimal(value);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

Status render_pdf_page(const Request& request) {
  const int fd = ::open(request.pdf.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno, "无法打开 PDF 文件");
  // No password is ever given: a file that needs one to be read is refused,
  // one with only an owner password opens.
  GError* error = nullptr;
  std::unique_ptr<PopplerDocument, decltype(&g_object_unref)> document(
      poppler_document_new_from_fd(fd, nullptr, &error), &g_object_unref);  // owns fd from here
  if (!document) return with_gerror("PDF 已加密、损坏或不受系统支持", error);

  const int pages = poppler_document_get_n_pages(document.get());
  if (pages < 0 || static_cast<uint32_t>(pages) < request.page)
    return UserError("页码超过文档范围（共 " + std::to_string(std::max(pages, 0)) + " 页）");
  std::unique_ptr<PopplerPage, decltype(&g_object_unref)> page(
      poppler_document_get_page(document.get(), static_cast<int>(request.page - 1)), &g_object_unref);
  if (!page) return UserError(kPdfRenderFailed);

  // Points as displayed: poppler applies the page's own rotation.
  double w = 0, h = 0;
  poppler_page_get_size(page.get(), &w, &h);
  const auto usable = [](double v) { return std::isfinite(v) && v > 0 && v <= kMaxPagePoints; };
  if (!usable(w) || !usable(h)) return UserError("PDF 页面尺寸无效");

  auto png = render_png(page.get(), w, h, pdf_render_size(w, h));
  if (!png) return std::move(png).error();
  TOVI_TRY(write_new_file(request.png, *png));

  const std::string line =
      "{\"height\":" + points_text(h) + ",\"pages\":" + std::to_string(pages) + ",\"width\":" + points_text(w) + "}\n";
  if (const int err = write_all(STDOUT_FILENO, line)) return os_error(err);
  return {};
}

Status board_pdf_main(int argc, char** argv) {
  auto request = read_arguments(argc, argv);
  if (!request) return std::move(request).error();
  return render_pdf_page(*request);
}

}  // namespace
}  // namespace tovi

int main(int argc, char** argv) {
  try {
    std::thread(tovi::board_pdf_watchdog, tovi::run_limit()).detach();
  } catch (const std::exception&) {
    return 1;  // without its watchdog the run must not start
  }
  return tovi::run_helper_main(argc, argv, tovi::board_pdf_main);
}
