// The embeddings of visual search in library.db: one vector per image or
// video and vector revision (tovi_clip_vectors), and the one published
// index (tovi_clip_published_index) that queries search. A new model
// version's vectors replace the published ones only once they leave no
// eligible asset out and lose no asset the old index could find.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/app_state.h"

namespace tovi {

// The store's id of the image-text model of visual search.
inline constexpr std::string_view kClipModelId = "chinese-clip";

// "chinese-clip:<model revision>:tovi-preprocess-1". Vectors of two vector
// revisions are never compared.
std::string clip_vector_revision(std::string_view model_revision);

// Deletes the revision's failed rows so that their assets are embedded again.
Status clear_failed_clip_vectors(Connection& db, std::string_view vector_revision);

struct PublishedClipIndex {
  std::string model_revision;
  std::string vector_revision;
};
// None when nothing was ever published.
Result<std::optional<PublishedClipIndex>> read_published_clip_index(Connection& db);

// True when an eligible asset (present, status 1, image or video) has no row
// of the revision for its present mtime; a failed row counts as a row.
Result<bool> clip_index_incomplete(Connection& db, std::string_view vector_revision);
// True when an asset with a vector of the old revision for its present
// mtime has no vector (no row, or a failed one) of the new revision.
Result<bool> clip_index_regressed(Connection& db, std::string_view old_revision, std::string_view new_revision);

// The visual index's kept counts for a vector revision: `done`, the
// eligible assets (present, status 1, image or video) with a vector for
// their present mtime; `todo`, those with no row of the revision for it (a
// failed row counts as a row).
struct ClipIndexCounts {
  int64_t done = 0;
  int64_t todo = 0;
};
Result<ClipIndexCounts> read_clip_index_counts(Connection& db, std::string_view vector_revision);

// A value that changes with every write that can change what a query of
// the vectors finds (a vector row, or an asset's eligibility or mtime).
Result<int64_t> clip_vectors_token(Connection& db);

// Publishes the vectors of model revision R made with the model in `folder`,
// in one immediate transaction: true when the published index now names
// them; false, with nothing changed, when that version is no longer the
// active intact one, its vectors are incomplete, or they would lose assets
// the published vectors of the version it replaced could find.
Result<bool> publish_clip_index(AppState& state, std::string_view model_revision, const std::filesystem::path& folder);

// What queries search with: a vector revision and the folder of the model
// version that made those vectors.
struct PublishedClipModel {
  std::string vector_revision;
  std::filesystem::path folder;
};
// The published vectors with whichever of the active and previous versions
// made them, else the active version's own vectors; none when no intact
// version can serve.
Result<std::optional<PublishedClipModel>> published_clip_model(AppState& state);

}  // namespace tovi
