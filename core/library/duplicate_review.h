// The duplicate review methods: visual pairs grouped for the page
// ("reviewPairs"), exact groups by SHA-256 ("reviewExact"), dismissing and
// restoring pairs, the scans, and the clean-up that moves the extra copies
// of each group to the recoverable trash ("dupeClean"). The library's rows
// of the method table call these handlers.
#pragma once

#include <cstdint>
#include <vector>

#include "core/runtime/method_table.h"

namespace tovi {

// One group of the review: the total size of its members and the size of
// its largest member.
struct DuplicateGroupSize {
  int64_t total = 0;
  int64_t largest = 0;
};

// The bytes freed by keeping only the largest file of each group.
int64_t reclaimable_bytes(const std::vector<DuplicateGroupSize>& groups);

Result<Json> review_pairs_method(AppState& state, const MethodRow& row, const JsonArgs& args);
Result<Json> review_exact_method(AppState& state, const MethodRow& row, const JsonArgs& args);
Result<Json> review_ignore_method(AppState& state, const MethodRow& row, const JsonArgs& args);
Result<Json> review_restore_method(AppState& state, const MethodRow& row, const JsonArgs& args);
Result<Json> review_scan_method(AppState& state, const MethodRow& row, const JsonArgs& args);
Result<Json> review_start_method(AppState& state, const MethodRow& row, const JsonArgs& args);
Result<Json> dupe_clean_method(AppState& state, const MethodRow& row, const JsonArgs& args);

}  // namespace tovi
