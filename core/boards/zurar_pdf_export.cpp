/*
 * Builds the PDF front to back in one string: header, five objects, cross-reference table,
 * trailer. Byte offsets are noted while the objects are appended, so the table can only follow the
 * last of them.
 */
#include "core/boards/zurar_pdf_export.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "shared/text.h"

namespace tovi {

std::string write_zurar_pdf(std::string_view jpeg, int64_t width, int64_t height) {
  const double longer = static_cast<double>(std::max(width, height));
  // 28800 by 7200 pixels gives 0.5 and a page of 14400 by 3600 points; 1000 by 500 gives 14.4,
  // which the cap turns into 1.
  const double scale = std::min(14400.0 / longer, 1.0);
  const std::string page_w = shortest_decimal(static_cast<double>(width) * scale);
  const std::string page_h = shortest_decimal(static_cast<double>(height) * scale);
  // A PDF image is painted into a unit square, so the matrix has to stretch it to the page size.
  const std::string content = "q " + page_w + " 0 0 " + page_h + " 0 0 cm /Im0 Do Q\n";

  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  // Call it in number order from 1: the table matches offsets to objects by position alone.
  auto object = [&](int number, std::string_view body) {
    offsets.push_back(out.size());
    out += std::to_string(number) + " 0 obj\n";
    out += body;
    out += "\nendobj\n";
  };
  object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + page_w + " " + page_h +
                "] /Resources << /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >>");
  std::string image = "<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                      std::to_string(height) +
                      " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length " +
                      std::to_string(jpeg.size()) + " >>\nstream\n";
  image += jpeg;
  image += "\nendstream";
  object(4, image);
  object(5, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");

  const size_t xref = out.size();
  out += "xref\n0 6\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[32];
    // A table entry must be exactly 20 bytes, hence the padding and the space before the newline.
    // Object 1 follows the 9-byte header, so its entry starts 0000000009.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace tovi
