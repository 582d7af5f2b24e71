// A board leaves as a one-page PDF: the page's JPEG wrapped unchanged into
// a minimal PDF 1.4 document that shows it at full size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovi {

// The document's bytes. One pixel is one point unless the longer side is
// above 14,400 pixels, when the page is scaled down to 14,400 points.
std::string write_zurar_pdf(std::string_view jpeg, int64_t width, int64_t height);

}  // namespace tovi
