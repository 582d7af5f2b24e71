// Boards as the runtime and the library see them: the PDF capability entry,
// and pointing board items at a kept asset when duplicates are merged (the
// board methods themselves are in zurar_store).
#pragma once

#include <cstdint>
#include <vector>

#include "core/runtime/app_state.h"

namespace tovi {

Json zurar_pdf_capability(AppState& state);

// In every board, asset items that name one of `removed` are pointed at
// `kept`; runs inside the caller's transaction. Without boards, nothing.
Status retarget_zurar_assets(Connection& db, int64_t kept, const std::vector<int64_t>& removed);

}  // namespace tovi
