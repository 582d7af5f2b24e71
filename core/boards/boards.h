// The boards folder: boards ("zurar" in module names) are free-form
// documents that hold assets, notes, shapes and PDF pages, kept as one
// document a row (zurar_store), checked by one gate (zurar_document), taken
// out and brought back as packages and PDFs, with their dialogs and files.
// This header is what the rest of the core calls: the PDF capability entry,
// and pointing board items at a kept asset when duplicates are merged.
#pragma once

#include <cstdint>
#include <vector>

#include "core/runtime/app_state.h"

namespace tovi {

Json zurar_pdf_capability(AppState& state);

// In every board, asset items that name one of `removed` are pointed at
// `kept`; runs inside the caller's transaction. Without boards, nothing.
Status retarget_zurar_assets(Connection& db, int64_t kept, const std::vector<int64_t>& removed);

// One merge of duplicates: the asset kept and the assets it replaces.
struct ZurarRetarget {
  int64_t kept = 0;
  std::vector<int64_t> removed;
};

// The same for several merges at once, in their order, reading and writing
// each board once: the boards end as after one call per merge, each board's
// revision raised once for every merge that changed it.
Status retarget_zurar_assets(Connection& db, const std::vector<ZurarRetarget>& merges);

}  // namespace tovi
