// The endpoint-range text selection of tovi-pdf-text: the characters of one
// PDF page from the one at (or nearest to) the start point to the one at the
// end point, in the text layer's reading order, with the rectangles that
// highlight them in fractions of the page as displayed. pdf_text.cpp parses
// the command line, calls select_pdf_text and prints what it returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace tovi {

struct SelectionRequest {
  std::string path;  // absolute path of the PDF file
  int32_t page = 0;  // counted from 1
  // Start (x0, y0) and end (x1, y1) in fractions of the displayed page:
  // (0, 0) top left, (1, 1) bottom right.
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The selection object {"text":…,"rects":[[x,y,w,h],…]} without its line
// feed, or the message that tells the user what went wrong.
Result<std::string> select_pdf_text(const SelectionRequest& request);

// `text` (UTF-8) as a JSON string literal: quote, backslash, tab, line feed
// and carriage return get their short escapes, other control characters
// \u00XX in lower case, everything else stays as it is.
std::string quote_json_text(std::string_view text);

}  // namespace tovi
