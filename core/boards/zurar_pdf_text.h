// Text selection on PDF pages of boards, through the helper program
// tovi-pdf-text: the check that the installed helper speaks our protocol
// and reads with the poppler this build names, one bounded run of it, the
// checks of its answer, and the capability entry.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "core/runtime/app_state.h"

namespace tovi {

inline constexpr size_t kPdfSelectionCap = 4194304;
inline constexpr auto kPdfSelectionDeadline = std::chrono::seconds(23);

// Succeeds when the renderer and the text helper are installed and the
// helper's --runtime-info answer is the one this build expects.
Status probe_pdf_text_helper(AppState& state);

// Runs tovi-pdf-text with `args` and answers its standard output, or the
// failure (start, deadline, output over `cap`, non-zero exit).
Result<std::string> run_pdf_text_helper(AppState& state, const std::vector<std::string>& args, size_t cap,
                                        std::chrono::milliseconds deadline);

// The selection result ({"text", "rects"}) of the helper's answer, checked.
Result<Json> pdf_selection_text(std::string_view output);

}  // namespace tovi
