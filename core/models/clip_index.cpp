/*
 * Decides which set of stored vectors, and which model folder with it, serves visual search. Sets
 * are told apart by the string from clip_vector_revision, so rows must be written and looked up
 * under exactly that string. publish_clip_index checks the model and the coverage of its vectors
 * and records the set in a single row, all in one transaction; published_clip_model later pairs
 * that row with an installed model version.
 */
#include "core/models/clip_index.h"

#include "core/models/model_removal.h"
#include "core/models/model_store.h"

namespace tovi {

// Model revision "abc" gives the model id followed by ":abc:tovi-preprocess-1". Changing the
// suffix starts a new set even for the same model, and the stored vectors no longer match.
std::string clip_vector_revision(std::string_view model_revision) {
  return std::string(kClipModelId) + ":" + std::string(model_revision) + ":tovi-preprocess-1";
}

// A row without a vector marks a failed asset, which clip_index_incomplete takes as dealt with.
// Deleting these rows makes the assets count as incomplete again, so they can be retried.
Status clear_failed_clip_vectors(Connection& db, std::string_view vector_revision) {
  auto stmt = prepare(db, "DELETE FROM tovi_clip_vectors WHERE revision=? AND vec IS NULL");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, vector_revision);
  return stmt->run();
}

Result<std::optional<PublishedClipIndex>> read_published_clip_index(Connection& db) {
  auto stmt = prepare(db, "SELECT model_revision,vector_revision FROM tovi_clip_published_index WHERE id=1");
  if (!stmt) return std::move(stmt).error();
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<PublishedClipIndex>();
  return std::optional<PublishedClipIndex>(PublishedClipIndex{stmt->text(0), stmt->text(1)});
}

// Gives the done count and what is left, eligible minus covered: with 100 eligible, 90 covered and
// 85 done, the result is 85 and 10. A revision with no counts row gives 0 and 100.
Result<ClipIndexCounts> read_clip_index_counts(Connection& db, std::string_view vector_revision) {
  auto stmt = prepare(db,
                      "SELECT coalesce((SELECT done FROM tovi_clip_counts WHERE revision=?1),0),"
                      "(SELECT eligible FROM tovi_clip_state WHERE id=1)-"
                      "coalesce((SELECT covered FROM tovi_clip_counts WHERE revision=?1),0)");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, vector_revision);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!*row) return ClipIndexCounts{};
  return ClipIndexCounts{stmt->int64(0), stmt->int64(1)};
}

Result<int64_t> clip_vectors_token(Connection& db) {
  return query_count(db, "SELECT token FROM tovi_clip_state WHERE id=1");
}

namespace {

Result<bool> exists_query(Connection& db, std::string_view sql, std::string_view first, std::string_view second = {}) {
  auto stmt = prepare(db, sql);
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, first);
  // The query with one revision has no second parameter to bind.
  if (stmt->param_count() > 1) stmt->bind(2, second);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  return *row && stmt->int64(0) != 0;
}

// The status of the image-text model in the library's store.
Result<ActiveModelVersion> clip_model_status(AppState& state) {
  auto store = open_model_store(state.db, model_store_root(state));
  if (!store) return std::move(store).error();
  return active_model_version(*store, kClipModelId);
}

// A version that is not intact is treated as if it were not installed.
bool serves(const std::optional<ModelVersionStatus>& version, std::string_view revision) {
  return version && version->intact && version->revision == revision;
}

// The steps of publishing inside the open transaction.
Result<bool> publish_in_transaction(AppState& state, std::string_view model_revision,
                                    const std::filesystem::path& folder) {
  auto status = clip_model_status(state);
  if (!status) return std::move(status).error();
  // The folder must match as well as the revision. serves comes first because it also proves that
  // active has a value.
  if (!serves(status->active, model_revision) || status->active->folder != folder) return false;

  const std::string vectors = clip_vector_revision(model_revision);
  auto incomplete = clip_index_incomplete(state.db, vectors);
  if (!incomplete) return std::move(incomplete).error();
  if (*incomplete) return false;

  auto published = read_published_clip_index(state.db);
  if (!published) return std::move(published).error();
  if (*published && (*published)->vector_revision != vectors) {
    auto again = clip_model_status(state);
    if (!again) return std::move(again).error();
    // The old set matters only while its model is still installed as the previous version, because
    // only then could published_clip_model go on serving it.
    if (serves(again->previous, (*published)->model_revision)) {
      auto regressed = clip_index_regressed(state.db, (*published)->vector_revision, vectors);
      if (!regressed) return std::move(regressed).error();
      if (*regressed) return false;
    }
  }

  // The fixed id 1 makes this replace the earlier row, so one set at most is published.
  auto write = prepare(state.db, "INSERT OR REPLACE INTO tovi_clip_published_index VALUES(1,?,?)");
  if (!write) return std::move(write).error();
  write->bind(1, model_revision);
  write->bind(2, vectors);
  TOVI_TRY(write->run());
  return true;
}

}  // namespace

// An asset is incomplete when it has no row for the revision or its row has another mtime: a file
// now at 200 with a vector made at 100 counts. A row with a NULL vector and the current mtime does
// not.
Result<bool> clip_index_incomplete(Connection& db, std::string_view vector_revision) {
  return exists_query(db,
                      "SELECT EXISTS(SELECT 1 FROM assets a LEFT JOIN tovi_clip_vectors e ON e.asset_id=a.id AND "
                      "e.revision=?1 WHERE a.missing=0 AND a.status=1 AND a.kind IN ('image','video') AND "
                      "(e.asset_id IS NULL OR e.mtime!=a.mtime))",
                      vector_revision);
}

// True when an unchanged asset has a vector in the old set but none in the new one. The last
// condition covers both a missing replacement row and one with a NULL vector.
Result<bool> clip_index_regressed(Connection& db, std::string_view old_revision, std::string_view new_revision) {
  return exists_query(db,
                      "SELECT EXISTS(SELECT 1 FROM tovi_clip_vectors old JOIN assets a ON a.id=old.asset_id AND "
                      "a.mtime=old.mtime LEFT JOIN tovi_clip_vectors replacement ON replacement.asset_id=a.id AND "
                      "replacement.revision=?2 AND replacement.mtime=a.mtime WHERE old.revision=?1 AND old.vec IS "
                      "NOT NULL AND a.missing=0 AND a.status=1 AND replacement.vec IS NULL)",
                      old_revision, new_revision);
}

Result<bool> publish_clip_index(AppState& state, std::string_view model_revision, const std::filesystem::path& folder) {
  // Takes the write lock before the checks, so no other connection can change assets or vectors
  // between a check and the write that relies on it.
  auto transaction = begin_immediate(state.db);
  if (!transaction) return std::move(transaction).error();
  auto published = publish_in_transaction(state, model_revision, folder);
  if (!published || !*published) {
    transaction->rollback();
    return published;
  }
  TOVI_TRY(transaction->commit());
  return true;
}

Result<std::optional<PublishedClipModel>> published_clip_model(AppState& state) {
  auto status = clip_model_status(state);
  if (!status) return std::move(status).error();
  auto published = read_published_clip_index(state.db);
  if (!published) return std::move(published).error();
  if (*published) {
    // The active version is tried first, then the previous one, so search stays on the old model
    // and its vectors until the new set is published.
    for (const auto* version : {&status->active, &status->previous}) {
      if (serves(*version, (*published)->model_revision))
        return std::optional<PublishedClipModel>(PublishedClipModel{(*published)->vector_revision, (*version)->folder});
    }
  }
  // Reached when nothing is published or the published model is no longer installed intact. The
  // active model is then named with its own set, whose coverage is not checked here.
  if (status->active && status->active->intact) {
    return std::optional<PublishedClipModel>(
        PublishedClipModel{clip_vector_revision(status->active->revision), status->active->folder});
  }
  return std::optional<PublishedClipModel>();
}

}  // namespace tovi
