// A small PDF writer for tests and benchmarks of the PDF helpers: pages of
// any size and rotation with lines of Courier text at known places. Every
// Courier character is 0.6 of the font size wide, so a test knows where
// each one lies without reading the file back.
#pragma once

#include <string>
#include <vector>

namespace tovi::test {

// One line of text; (x, y) is the start of its baseline in PDF space
// (points, origin at the bottom left of the unrotated page).
struct PdfTextLine {
  double x = 0, y = 0;
  double size = 12;
  std::string text;  // one byte per character
  // Font "F1" is plain Courier. Font "F2" draws Courier glyphs but its
  // ToUnicode map reads the bytes 'A' to 'F' as U+1F600 (outside the BMP),
  // tab, form feed, double quote, backslash and U+00E9.
  bool mapped_font = false;
};

struct PdfPage {
  double width = 612, height = 792;
  int rotate = 0;
  std::vector<PdfTextLine> lines = {};
  bool filled_square = false;  // a black 100 pt square at the bottom left
};

// The bytes of a PDF file with these pages.
std::string make_pdf(const std::vector<PdfPage>& pages);

// The advance of one Courier character at `size` points.
inline double courier_advance(double size) { return 0.6 * size; }

}  // namespace tovi::test
