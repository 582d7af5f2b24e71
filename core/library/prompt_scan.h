// When the prompt metadata of an asset is read, and how what was found is
// stored: a stamp per asset in `native_prompt_scan` (its file and sidecar
// files) so that unchanged assets are never read twice, and rules that keep
// what the user typed. Called by ingest (the batch), the asset detail (one
// asset), the method repairPromptMetadata and the maintenance thread (repair).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/library/prompt_metadata.h"
#include "core/runtime/app_state.h"

namespace tovi {

struct PromptScanOutcome {
  bool prompt_written = false;
  bool model_written = false;
  // Set when the asset file itself could not be read: nothing was written
  // and the asset stays unstamped, so the next repair tries it again.
  std::optional<UserError> unreadable;
};

// A read that is ready to be stored: the stamp computed before the read,
// the scan row (id, kind, path, mtime, size, meta, stamp) and what was found.
struct PromptScanResult {
  std::string stamp;
  Json row;
  PromptMetadata metadata;
};

// Stores one read inside the caller's open transaction, unless the asset or
// its sidecars changed since `row` was read (then nothing is written). A
// prompt the user set and a model already known are never replaced.
Result<PromptScanOutcome> store_prompt_metadata(Connection& db, const Json& row, const std::string& stamp,
                                                const PromptMetadata& metadata);

// Reads and stores one scan row unless its stamp is current; writes in a
// transaction of its own or inside the one already open.
Result<PromptScanOutcome> scan_prompt_metadata_row(AppState& state, const Json& row);

// The asset detail's scan of one asset; an unreadable file is an error.
Status scan_prompt_metadata_asset(AppState& state, int64_t asset_id);

// Ingest's scan of the assets it handled. Outside a transaction the files are
// read in parallel and stored in one transaction (unreadable files dropped);
// inside the caller's transaction row by row, the first error ending it.
Status scan_prompt_metadata_batch(AppState& state, const std::vector<int64_t>& asset_ids);

// Method repairPromptMetadata and the maintenance thread's first step: checks
// the stamp of every present image, video and audio asset in one pass (each
// folder listed once for its sidecar texts), scans those whose stamp is not
// current, 64 at a time, then refreshes the full-text index once. Answers
// {"prompts","models","unreadable","indexed"}.
// A repair that read every file it had to and could list every folder it
// met records so (the asset change count when it began, the sidecar texts
// of those folders as it listed them).
Result<Json> repair_prompt_metadata(AppState& state);

// The maintenance thread's start-up step: repair_prompt_metadata, unless the
// record of the last repair still holds (no asset row changed in a way that
// could make a stamp stale since it began, and the sidecar texts of its
// folders, listed again, are as it found them); then only the one-time
// refresh of the search index. True when the repair ran.
Result<bool> repair_prompt_metadata_at_start(AppState& state);

// Exposed for tests only; not part of this module's interface.
// "<length>:<write time in ns since 1970>" of a file, or empty text when it
// does not exist, cannot be examined or was written before 1970.
std::string sidecar_stamp(const std::filesystem::path& path);

// The compact JSON array [path, mtime, size, sidecar stamps joined by ";"].
std::string prompt_scan_stamp(const Json& row, const std::vector<std::filesystem::path>& sidecars);

// The parallel read stage of the batch: one result per row, in row order
// (none for a row that is current or unreadable). At most as many readers
// as hardware threads, and never more than 8.
std::vector<std::optional<PromptScanResult>> scan_prompt_rows_parallel(const std::vector<Json>& rows);

// The read of one row for the parallel stage; touches files only.
std::optional<PromptScanResult> prompt_scan_worker(const Json& row);

}  // namespace tovi
