#include "helpers/tovi-pdf-text/selection.h"

#include <fcntl.h>
#include <poppler.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "shared/files.h"
#include "shared/text.h"

namespace tovi {
namespace {

constexpr uint64_t kMaxPdfBytes = 536'870'912;  // 512 MiB
constexpr size_t kMaxChars = 500'000;
constexpr size_t kMaxSpan = 100'000;
constexpr size_t kMaxRects = 4'096;
constexpr size_t kMaxOutputBytes = 4'194'304;
// How far from a character's box a point may lie and still be on it.
constexpr double kHitTolerance = 3.0;
constexpr const char* kEmptySelection = "{\"text\":\"\",\"rects\":[]}";

// All geometry is in page space as poppler shows the page: points, the
// page's own rotation applied, origin at the top left, y growing downwards.
struct Point {
  double x = 0, y = 0;
};

struct Box {
  double left = 0, top = 0, right = 0, bottom = 0;

  bool valid() const {
    return std::isfinite(left) && std::isfinite(top) && std::isfinite(right) && std::isfinite(bottom) && left < right &&
           top < bottom;
  }
  // Shares an area with `other`; touching edges do not count.
  bool overlaps(const Box& other) const {
    return left < other.right && right > other.left && top < other.bottom && bottom > other.top;
  }
};

Box bounding_box(const Point* points, size_t count) {
  Box box{points[0].x, points[0].y, points[0].x, points[0].y};
  for (size_t i = 1; i < count; ++i) {
    box.left = std::min(box.left, points[i].x);
    box.right = std::max(box.right, points[i].x);
    box.top = std::min(box.top, points[i].y);
    box.bottom = std::max(box.bottom, points[i].y);
  }
  return box;
}

struct FractionRect {
  double x = 0, y = 0, w = 0, h = 0;
};

// A virtual device that shows the whole page, 1,000,000 units on its longer
// side: points are placed to a millionth of the page, and every device
// coordinate fits a signed 32-bit number.
struct PageViewport {
  double width = 0, height = 0;  // points
  int32_t device_width = 1, device_height = 1;
};

int32_t device_units(double value) {
  const double rounded = std::round(value);  // halves away from zero
  return static_cast<int32_t>(
      std::clamp(rounded, double(std::numeric_limits<int32_t>::min()), double(std::numeric_limits<int32_t>::max())));
}

PageViewport make_viewport(double width, double height) {
  const double scale = 1'000'000.0 / std::max(width, height);
  PageViewport vp{width, height, device_units(width * scale), device_units(height * scale)};
  vp.device_width = std::max(vp.device_width, 1);
  vp.device_height = std::max(vp.device_height, 1);
  return vp;
}

// Page fractions to a page point, through the device grid.
Result<Point> point_to_page(const PageViewport& vp, double fx, double fy) {
  const int32_t dx = device_units(fx * vp.device_width);
  const int32_t dy = device_units(fy * vp.device_height);
  const Point p{dx * vp.width / vp.device_width, dy * vp.height / vp.device_height};
  if (!std::isfinite(p.x) || !std::isfinite(p.y)) return UserError("PDF 选区坐标转换失败");
  return p;
}

// A page box in fractions of the page, each corner snapped to the device
// grid; none when nothing of it is left to draw.
Result<std::optional<FractionRect>> rect_to_fractions(const PageViewport& vp, const Box& box) {
  const Point corners[4] = {{box.left, box.bottom}, {box.left, box.top}, {box.right, box.bottom}, {box.right, box.top}};
  Point fractions[4];
  for (int i = 0; i < 4; ++i) {
    const double dx = std::round(corners[i].x * vp.device_width / vp.width);
    const double dy = std::round(corners[i].y * vp.device_height / vp.height);
    if (!std::isfinite(dx) || !std::isfinite(dy)) return UserError("PDF 字形坐标转换失败");
    fractions[i] = {std::clamp(dx / vp.device_width, 0.0, 1.0), std::clamp(dy / vp.device_height, 0.0, 1.0)};
  }
  const Box b = bounding_box(fractions, 4);
  if (!(b.left < b.right && b.top < b.bottom)) return std::optional<FractionRect>();
  return std::optional<FractionRect>(FractionRect{b.left, b.top, b.right - b.left, b.bottom - b.top});
}

// One entry per character of the page text, in reading order.
struct CharTable {
  std::vector<char32_t> code;
  std::vector<Box> box;
  std::vector<uint8_t> flag;
};

bool is_scalar_value(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

bool is_line_break(char32_t c) { return c == '\n' || c == '\r'; }

// The character under `p`: the first whose box holds it, else the nearest
// whose box grown by the tolerance holds it. It must lie on the page.
std::optional<size_t> char_at_point(const CharTable& table, const Box& page_box, Point p) {
  std::optional<size_t> near;
  double near_distance = 0;
  for (size_t i = 0; i < table.box.size(); ++i) {
    const Box& b = table.box[i];
    if (!b.valid() || !b.overlaps(page_box)) continue;
    const double dx = std::max({b.left - p.x, 0.0, p.x - b.right});
    const double dy = std::max({b.top - p.y, 0.0, p.y - b.bottom});
    if (dx == 0 && dy == 0) return i;
    if (dx > kHitTolerance || dy > kHitTolerance) continue;
    const double distance = dx * dx + dy * dy;
    if (!near || distance < near_distance) {
      near = i;
      near_distance = distance;
    }
  }
  return near;
}

// The flagged character whose box is closest to `p`; ties keep the lower
// index.
std::optional<size_t> nearest_box_char(const CharTable& table, Point p) {
  std::optional<size_t> best;
  double best_distance = 0;
  for (size_t i = 0; i < table.box.size(); ++i) {
    if (!table.flag[i]) continue;
    const Box& b = table.box[i];
    const double dx = std::max({b.left - p.x, 0.0, p.x - b.right});
    const double dy = std::max({b.top - p.y, 0.0, p.y - b.bottom});
    const double distance = dx * dx + dy * dy;
    if (!best || distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  return best;
}

void append_utf8(std::string& out, char32_t c) {
  char buf[6];
  const int n = g_unichar_to_utf8(static_cast<gunichar>(c), buf);
  out.append(buf, static_cast<size_t>(n));
}

// From the first to the last selected character: the selected ones, and
// the white space the text layer reports between them (spaces and line
// breaks), so that words and lines stay apart.
std::string selected_text(const CharTable& table, size_t first, size_t last) {
  std::string text;
  for (size_t i = first; i <= last; ++i) {
    const char32_t c = table.code[i];
    if (!is_scalar_value(c)) continue;
    const bool space = (c >= 9 && c <= 13) || c == 32 || (c >= 0x85 && is_unicode_space(c));
    if (table.flag[i] || space) append_utf8(text, c);
  }
  return text;
}

// The highlight of one run of selected characters: one rectangle per line,
// the union of the characters' boxes on it.
std::vector<Box> run_boxes(const CharTable& table, size_t start, size_t end) {
  std::vector<Box> boxes;
  std::optional<Box> line;
  for (size_t i = start; i <= end; ++i) {
    if (is_line_break(table.code[i])) {
      if (line) boxes.push_back(*line);
      line.reset();
      continue;
    }
    const Box& b = table.box[i];
    if (!line) {
      line = b;
      continue;
    }
    line->left = std::min(line->left, b.left);
    line->top = std::min(line->top, b.top);
    line->right = std::max(line->right, b.right);
    line->bottom = std::max(line->bottom, b.bottom);
  }
  if (line) boxes.push_back(*line);
  return boxes;
}

Result<std::vector<FractionRect>> selection_rects(const CharTable& table, const PageViewport& vp, size_t first,
                                                  size_t last) {
  std::vector<FractionRect> rects;
  size_t i = first;
  while (i <= last) {
    if (!table.flag[i]) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < last && table.flag[end + 1]) ++end;
    const std::vector<Box> boxes = run_boxes(table, i, end);
    if (boxes.size() > kMaxRects) return UserError("PDF 选区矩形数量无效或过多，请缩小范围");
    for (const Box& box : boxes) {
      if (!box.valid()) return UserError("PDF 选区矩形无效");
      auto rect = rect_to_fractions(vp, box);
      if (!rect) return std::move(rect).error();
      if (!*rect) continue;
      if (rects.size() == kMaxRects) return UserError("PDF 选区矩形过多，请缩小范围");
      rects.push_back(**rect);
    }
    i = end + 1;
  }
  return rects;
}

// The page text and one box per character, as poppler lays the page out.
Result<CharTable> read_char_table(PopplerPage* page) {
  std::unique_ptr<char, decltype(&g_free)> text(poppler_page_get_text(page), &g_free);
  if (!text) return UserError("PDF 文本层无法读取");
  PopplerRectangle* rects = nullptr;
  guint count = 0;
  // False with no rectangles is a page without text.
  poppler_page_get_text_layout(page, &rects, &count);
  std::unique_ptr<PopplerRectangle, decltype(&g_free)> owned_rects(rects, &g_free);

  const char* p = text.get();
  const glong chars = g_utf8_strlen(p, -1);
  if (count > kMaxChars || static_cast<size_t>(chars) > kMaxChars)
    return UserError("PDF 文本层无效或字符数量超过安全上限");
  CharTable table;
  table.code.reserve(count);
  table.box.reserve(count);
  table.flag.assign(count, 0);
  // Each rectangle belongs to the character at the same place in the text;
  // characters past the last rectangle have no place on the page.
  for (guint i = 0; i < count; ++i) {
    char32_t c = 0;
    if (*p) {
      c = g_utf8_get_char(p);
      p = g_utf8_next_char(p);
    }
    table.code.push_back(c);
    table.box.push_back(Box{rects[i].x1, rects[i].y1, rects[i].x2, rects[i].y2});
  }
  return table;
}

Result<std::string> read_pdf_bytes(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return os_error(errno);
  if (static_cast<uint64_t>(st.st_size) > kMaxPdfBytes) return UserError("PDF 超过此组件 512 MiB 安全上限");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string bytes;
  const int err = read_all_capped(fd, kMaxPdfBytes, bytes);
  ::close(fd);
  if (err != 0) return os_error(err);
  if (bytes.size() > kMaxPdfBytes) return UserError("PDF 在读取期间超过安全上限");
  return bytes;
}

std::string selection_object(const std::string& text, const std::vector<FractionRect>& rects) {
  std::string out = "{\"text\":" + quote_json_text(text) + ",\"rects\":[";
  for (size_t i = 0; i < rects.size(); ++i) {
    if (i) out += ',';
    const FractionRect& r = rects[i];
    out += '[' + shortest_decimal(r.x) + ',' + shortest_decimal(r.y) + ',' + shortest_decimal(r.w) + ',' +
           shortest_decimal(r.h) + ']';
  }
  out += "]}";
  return out;
}

using DocumentPtr = std::unique_ptr<PopplerDocument, decltype(&g_object_unref)>;
using PagePtr = std::unique_ptr<PopplerPage, decltype(&g_object_unref)>;

}  // namespace

std::string quote_json_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

Result<std::string> select_pdf_text(const SelectionRequest& request) {
  for (double v : {request.x0, request.y0, request.x1, request.y1})
    if (!std::isfinite(v) || v < 0 || v > 1) return UserError("PDF 选区必须是 0–1 内的有限坐标");
  if (request.path.empty() || request.path.front() != '/' || !is_plain_file(request.path))
    return UserError("PDF 输入必须是已有的绝对文件路径");

  auto bytes = read_pdf_bytes(request.path);
  if (!bytes) return std::move(bytes).error();
  // poppler reads straight from our buffer, which outlives the document.
  std::unique_ptr<GBytes, decltype(&g_bytes_unref)> data(g_bytes_new_static(bytes->data(), bytes->size()),
                                                         &g_bytes_unref);
  GError* error = nullptr;
  DocumentPtr document(poppler_document_new_from_bytes(data.get(), nullptr, &error), &g_object_unref);
  if (error) g_error_free(error);
  if (!document) return UserError("PDF 已损坏、已加密或无法读取文本层");

  const int pages = poppler_document_get_n_pages(document.get());
  if (request.page < 1 || request.page > pages) return UserError("PDF 页码超过文档范围");
  PagePtr page(poppler_document_get_page(document.get(), request.page - 1), &g_object_unref);
  if (!page) return UserError("PDF 页面无法读取");

  double width = 0, height = 0;
  poppler_page_get_size(page.get(), &width, &height);
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0)
    return UserError("PDF 页面尺寸无效");
  const PageViewport vp = make_viewport(width, height);

  Point corners[4];
  const double fx[4] = {request.x0, request.x1, request.x0, request.x1};
  const double fy[4] = {request.y0, request.y0, request.y1, request.y1};
  for (int i = 0; i < 4; ++i) {
    auto p = point_to_page(vp, fx[i], fy[i]);
    if (!p) return std::move(p).error();
    corners[i] = *p;
  }
  const Box selection = bounding_box(corners, 4);
  const Point start = corners[0], end = corners[3];
  if (request.x0 == request.x1 && request.y0 == request.y1) return std::string(kEmptySelection);

  for (int i = 0; i < 4; ++i) {
    auto p = point_to_page(vp, i % 2, i / 2);
    if (!p) return std::move(p).error();
    corners[i] = *p;
  }
  const Box page_box = bounding_box(corners, 4);

  auto read = read_char_table(page.get());
  if (!read) return std::move(read).error();
  CharTable& table = *read;
  const size_t count = table.code.size();

  bool any_hit = false;
  for (size_t i = 0; i < count; ++i) {
    table.flag[i] = table.box[i].valid() && table.box[i].overlaps(selection) && table.code[i] != 0;
    any_hit = any_hit || table.flag[i];
  }

  std::optional<size_t> first, last;
  if (any_hit) {
    std::optional<size_t> a = char_at_point(table, page_box, start);
    std::optional<size_t> b = char_at_point(table, page_box, end);
    if (a || b) {
      if (!a) a = nearest_box_char(table, start);
      if (!b) b = nearest_box_char(table, end);
    } else {
      a = std::find(table.flag.begin(), table.flag.end(), 1) - table.flag.begin();
      b = count - 1 - (std::find(table.flag.rbegin(), table.flag.rend(), 1) - table.flag.rbegin());
    }
    const size_t lo = std::min(*a, *b), hi = std::max(*a, *b);
    if (hi - lo + 1 > kMaxSpan) return UserError("PDF 选区超过10万字符，请缩小范围");

    // Everything between the two ends is selected, inside the dragged box
    // or not, as long as it is visible on the page and has a character.
    for (size_t i = 0; i < count; ++i) {
      const Box& box = table.box[i];
      table.flag[i] = i >= lo && i <= hi && box.valid() && box.overlaps(page_box) && table.code[i] != 0 &&
                      is_scalar_value(table.code[i]);
      if (table.flag[i]) {
        if (!first) first = i;
        last = i;
      }
    }
  }
  if (!first) return std::string(kEmptySelection);

  auto rects = selection_rects(table, vp, *first, *last);
  if (!rects) return std::move(rects).error();
  const std::string text = trim_unicode_space(selected_text(table, *first, *last));
  std::string object = selection_object(text, *rects);
  if (object.size() > kMaxOutputBytes) return UserError("PDF 选区结果过大，请缩小范围");
  return object;
}

}  // namespace tovi
