// The keys by which duplicates are found: exact ones by SHA-256 (kept in
// native_exact only for files that share their size with another present
// asset) and visual ones by a 16x16 RGB print of the thumbnail (native_print).
// Ingest computes both before its write transaction and stores them inside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/runtime/app_state.h"
#include "shared/error.h"

namespace tovi {

// Stores the print and aspect ratio of image asset `id` unless the stored
// stamp ("mtime:size:tv") is current. Without 768 bytes of `pixels` it
// decodes the asset's thumbnail with ffmpeg, so callers inside a write
// transaction pass the pixels they measured beforehand.
Status make_visual_print(AppState& state, int64_t id, int64_t mtime, int64_t size, int64_t tv, int64_t width,
                         int64_t height, const std::optional<std::string>& pixels);

// A file that is about to be stored as a present asset of this size; its
// row may not exist yet.
struct IncomingFile {
  std::string path;
  int64_t mtime = 0;
  std::string sha256;  // of its bytes when the caller hashed them as it wrote them; empty: read when needed
};

// The SHA-256 of the file at `path`, valid while its asset keeps `mtime`
// and `size`.
struct ExactHash {
  std::string path;
  int64_t mtime = 0;
  int64_t size = 0;
  std::string hash;
};

// What one ingest run knows between its chunks: the sizes whose present
// assets it found all hashed (and whose new files it hashes as they come),
// valid while no other connection has committed since (`data_version`).
// Without it every chunk would read every present asset of a size again,
// and an add of many files of one size would grow with its square.
struct SameSizeMemo {
  int64_t data_version = -1;
  std::unordered_set<int64_t> hashed_sizes;
};

// Hashes, outside any write transaction, every present asset of `size`
// whose stored hash is missing or stale, counting `incoming` as present
// (it replaces the row of the same path) - only when more than one file
// shares the size. A file that cannot be read is passed over. With a memo,
// a size it lists costs only the incoming files' own rows.
Result<std::vector<ExactHash>> hash_same_size_files(AppState& state, int64_t size,
                                                    const std::vector<IncomingFile>& incoming,
                                                    SameSizeMemo* memo = nullptr);

// Stores each hash for the present asset at its path, when that asset
// still has the hashed mtime and size. Runs in the caller's transaction.
Status store_exact_hashes(AppState& state, const std::vector<ExactHash>& hashes);

// Both steps for one size, for callers outside ingest.
Status hash_same_size_assets(AppState& state, int64_t size);

}  // namespace tovi
