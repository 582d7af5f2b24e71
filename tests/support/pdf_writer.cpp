/*
 * Assembles a PDF file in memory in two passes. The first builds the body of each object as text,
 * where an object's place in the list fixes its number, so references can be written before the
 * objects they name exist. The second joins the bodies and records the byte offset of each one,
 * which the cross-reference table then quotes.
 */
#include "tests/support/pdf_writer.h"

#include <cstdio>

namespace tovi::test {
namespace {

// Fixed notation with four decimals, because PDF numbers have no exponent form; 12 becomes
// 12.0000.
std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

// A PDF string literal: parentheses and backslashes escaped.
std::string literal(const std::string& text) {
  std::string out = "(";
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

// The 6 before beginbfchar counts the pairs that follow, so adding a mapping means raising it too.
const char* const kToUnicode =
    "/CIDInit /ProcSet findresource begin\n"
    "12 dict begin\nbegincmap\n"
    "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
    "/CMapName /Tovi-Test-UCS def\n/CMapType 2 def\n"
    "1 begincodespacerange\n<00> <FF>\nendcodespacerange\n"
    "6 beginbfchar\n"
    "<41> <D83DDE00>\n<42> <0009>\n<43> <000C>\n<44> <0022>\n<45> <005C>\n<46> <00E9>\n"
    "endbfchar\nendcmap\n"
    "CMapName currentdict /CMap defineresource pop\nend\nend\n";

std::string stream_object(const std::string& content) {
  return "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
}

}  // namespace

std::string make_pdf(const std::vector<PdfPage>& pages) {
  // Objects: 1 catalog, 2 page tree, 3 Courier, 4 mapped Courier, 5 its
  // ToUnicode map, then a page and its content for each page.
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  // Page i is object 6 + 2i and its content 7 + 2i: page 0 takes 6 and 7, page 1 takes 8 and 9. A
  // new shared object before the pages would shift both formulas.
  for (size_t i = 0; i < pages.size(); ++i) kids += std::to_string(6 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Courier /ToUnicode 5 0 R >>");
  objects.push_back(stream_object(kToUnicode));
  for (size_t i = 0; i < pages.size(); ++i) {
    const PdfPage& page = pages[i];
    std::string content;
    if (page.filled_square) content += "0 0 0 rg 0 0 100 100 re f\n";
    for (const PdfTextLine& line : page.lines) {
      content += "BT /" + std::string(line.mapped_font ? "F2 " : "F1 ") + number(line.size) + " Tf " + number(line.x) +
                 " " + number(line.y) + " Td " + literal(line.text) + " Tj ET\n";
    }
    std::string dict = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + number(page.width) + " " + number(page.height) +
                       "] /Resources << /Font << /F1 3 0 R /F2 4 0 R >> >> /Contents " + std::to_string(7 + 2 * i) +
                       " 0 R";
    if (page.rotate) dict += " /Rotate " + std::to_string(page.rotate);
    objects.push_back(dict + " >>");
    objects.push_back(stream_object(content));
  }

  std::string out = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object's header is appended, so it points at the object number.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char entry[32];
    // Ten digits, five digits, the letter, the separators and the line end make exactly 20 bytes,
    // the fixed entry size of the table.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    out += entry;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace tovi::test
