/*
 * Brings a library database from the version it stores up to the newest one by running SQL scripts
 * in order. The scripts are string constants listed with their numbers in one table;
 * migrate_library_schema reads the stored version, skips what is already applied, and follows each
 * remaining script with a statement that records its number. library_migrations hands out that
 * same table. Some tables have to exist beforehand, because no script creates them: script 1
 * alters assets and projects, and script 6 reads tovi_speech_meta and tovi_passages.
 */
#include "core/runtime/migrations.h"

#include <cstdint>
#include <iterator>
#include <string>

namespace tovi {
namespace {

// Asset library extensions, the native job queue and the full-text index.
// Every added column has a default or accepts NULL, so older rows stay valid.
constexpr const char kMigration1[] = R"sql(
ALTER TABLE assets ADD COLUMN archived INTEGER NOT NULL DEFAULT 0;
ALTER TABLE assets ADD COLUMN archived_at INTEGER;
ALTER TABLE assets ADD COLUMN source_url TEXT NOT NULL DEFAULT '';
ALTER TABLE assets ADD COLUMN storage TEXT NOT NULL DEFAULT 'linked';
ALTER TABLE assets ADD COLUMN rating INTEGER NOT NULL DEFAULT 0;
ALTER TABLE assets ADD COLUMN tags_text TEXT NOT NULL DEFAULT '';
ALTER TABLE assets ADD COLUMN ocr_text TEXT NOT NULL DEFAULT '';
ALTER TABLE assets ADD COLUMN primary_version_id INTEGER;
CREATE INDEX IF NOT EXISTS a_archived ON assets(missing, archived, mtime DESC);
CREATE INDEX IF NOT EXISTS a_rating ON assets(rating) WHERE rating > 0;
CREATE INDEX IF NOT EXISTS a_kind_active ON assets(kind, missing, archived);
ALTER TABLE projects ADD COLUMN parent_id INTEGER REFERENCES projects(id) ON DELETE SET NULL;
ALTER TABLE projects ADD COLUMN sort_order INTEGER NOT NULL DEFAULT 0;
ALTER TABLE projects ADD COLUMN cover_asset_id INTEGER;
ALTER TABLE projects ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS p_parent ON projects(parent_id, sort_order);
CREATE TABLE IF NOT EXISTS smart_folders(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  icon TEXT NOT NULL DEFAULT 'filter',
  query_json TEXT NOT NULL,
  pinned INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS asset_versions(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  asset_id INTEGER NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  ver_no INTEGER NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  storage TEXT NOT NULL DEFAULT 'linked',
  path TEXT NOT NULL,
  ext TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  hash TEXT NOT NULL DEFAULT '',
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  duration REAL NOT NULL DEFAULT 0,
  tool_id TEXT NOT NULL DEFAULT '',
  params_json TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  UNIQUE(asset_id, ver_no));
CREATE INDEX IF NOT EXISTS av_asset ON asset_versions(asset_id, ver_no);
CREATE TABLE IF NOT EXISTS asset_palettes(
  asset_id INTEGER NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  rank INTEGER NOT NULL,
  hex TEXT NOT NULL,
  r INTEGER NOT NULL,
  g INTEGER NOT NULL,
  b INTEGER NOT NULL,
  lab_l REAL NOT NULL,
  lab_a REAL NOT NULL,
  lab_b REAL NOT NULL,
  weight REAL NOT NULL DEFAULT 0,
  PRIMARY KEY(asset_id, rank));
CREATE INDEX IF NOT EXISTS ap_lab ON asset_palettes(lab_l, lab_a, lab_b);
CREATE VIRTUAL TABLE IF NOT EXISTS assets_fts USING fts5(
  name, prompt, tags, note, body,
  tokenize = 'unicode61 remove_diacritics 2', content = '', contentless_delete = 1);
CREATE TRIGGER IF NOT EXISTS assets_fts_cleanup AFTER DELETE ON assets BEGIN
  DELETE FROM assets_fts WHERE rowid BETWEEN (OLD.id << 4) | 0 AND (OLD.id << 4) | 4;
END;
CREATE TABLE IF NOT EXISTS native_jobs(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  lane TEXT NOT NULL,
  priority INTEGER NOT NULL DEFAULT 50,
  payload_json TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'queued',
  attempt INTEGER NOT NULL DEFAULT 0,
  max_attempts INTEGER NOT NULL DEFAULT 3,
  checkpoint_json TEXT NOT NULL DEFAULT '{}',
  error TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS nj_pick ON native_jobs(state, lane, priority, id);
)sql";

// The file-operation journal and the media file index. Asset ids and paths
// stay as they are; the index is filled later by the asset-file backfill.
constexpr const char kMigration2[] = R"sql(
CREATE TABLE IF NOT EXISTS file_operations(
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'prepared',
  payload TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS file_operations_pending ON file_operations(state, created_at);
CREATE TABLE IF NOT EXISTS storage_roots(
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS media_files(
  id INTEGER PRIMARY KEY,
  ownership TEXT NOT NULL DEFAULT 'linked',
  hash TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS file_locations(
  file_id INTEGER PRIMARY KEY REFERENCES media_files(id),
  root_id INTEGER REFERENCES storage_roots(id),
  relative_path TEXT NOT NULL DEFAULT '',
  absolute_path TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS asset_files(
  asset_id INTEGER PRIMARY KEY REFERENCES assets(id),
  file_id INTEGER NOT NULL REFERENCES media_files(id));
ALTER TABLE asset_versions ADD COLUMN file_id INTEGER REFERENCES media_files(id);
CREATE INDEX IF NOT EXISTS version_file ON asset_versions(file_id);
)sql";

// Sign-in state of this installation's profile; snapshots empty it so that a
// copy of the library never carries the right to resume a session.
constexpr const char kMigration3[] = R"sql(
CREATE TABLE IF NOT EXISTS local_auth_state(key TEXT PRIMARY KEY, value TEXT NOT NULL);
)sql";

// The recording hand-off, durable before the desktop program starts capturing.
constexpr const char kMigration4[] = R"sql(
CREATE TABLE IF NOT EXISTS recording_sessions(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL CHECK(kind IN ('video','audio')),
  state TEXT NOT NULL CHECK(state IN ('reserved','importing','imported','failed','discarded')),
  directory TEXT NOT NULL DEFAULT '',
  final_path TEXT NOT NULL DEFAULT '',
  asset_id INTEGER,
  config_json TEXT NOT NULL DEFAULT '{}',
  error_code TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS recording_sessions_recovery ON recording_sessions(state, id);
)sql";

// Media checksum verification: an empty observed_mtime or hash marks a file
// the checksum thread still has to visit.
constexpr const char kMigration5[] = R"sql(
ALTER TABLE media_files ADD COLUMN observed_mtime TEXT NOT NULL DEFAULT '';
ALTER TABLE media_files ADD COLUMN hash_checked_at INTEGER NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS media_checksums_pending ON media_files(hash_checked_at, id)
  WHERE hash='' OR observed_mtime='';
)sql";

// Model store, model service, visual search vectors and speech transcripts
// kept per model revision.
//
// Existing transcripts are carried over between creating the speech tables
// and creating their delete trigger. Only a transcript whose stamp still
// starts with the asset's current size and mtime, and that did not fail,
// becomes an output; its revision is the rest of the stamp. Passages are
// copied only for outputs that still match their stamp and have none yet,
// numbered by the old passage rowids so that entries keep their order.
constexpr const char kMigration6[] = R"sql(
CREATE TABLE IF NOT EXISTS model_service_config(
  id INTEGER PRIMARY KEY CHECK (id = 1),
  root TEXT NOT NULL DEFAULT '',
  idle_minutes INTEGER NOT NULL DEFAULT 5 CHECK (idle_minutes BETWEEN 0 AND 120),
  memory_budget_mib INTEGER NOT NULL DEFAULT 0 CHECK (memory_budget_mib BETWEEN 0 AND 262144),
  proxy TEXT NOT NULL DEFAULT 'system' CHECK (proxy IN ('system','direct')));
INSERT OR IGNORE INTO model_service_config(id) VALUES(1);
CREATE TABLE IF NOT EXISTS model_service_requests(
  model TEXT PRIMARY KEY,
  token TEXT NOT NULL,
  action TEXT NOT NULL CHECK (action IN ('install','import','rollback','remove')),
  state TEXT NOT NULL CHECK (state IN ('queued','running','interrupted','failed','complete','cancelled')),
  source TEXT,
  started_at INTEGER NOT NULL,
  done INTEGER NOT NULL DEFAULT 0,
  total INTEGER NOT NULL DEFAULT 0,
  cancel INTEGER NOT NULL DEFAULT 0 CHECK (cancel IN (0,1)));
CREATE TABLE IF NOT EXISTS tovi_model_versions(
  model_id TEXT NOT NULL,
  artifact TEXT NOT NULL,
  revision TEXT NOT NULL,
  directory TEXT NOT NULL,
  manifest TEXT NOT NULL,
  verified_at INTEGER NOT NULL,
  PRIMARY KEY(model_id, artifact));
CREATE TABLE IF NOT EXISTS tovi_model_selection(
  model_id TEXT PRIMARY KEY,
  active TEXT NOT NULL,
  previous TEXT);
CREATE TABLE IF NOT EXISTS tovi_model_jobs(
  model_id TEXT PRIMARY KEY,
  artifact TEXT NOT NULL,
  revision TEXT NOT NULL,
  root TEXT NOT NULL,
  manifest TEXT NOT NULL,
  state TEXT NOT NULL CHECK(state IN ('staging','verifying','publishing','interrupted','failed','installed','removed')),
  updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tovi_model_store_identity(
  id INTEGER PRIMARY KEY CHECK(id=1),
  nonce TEXT NOT NULL);
INSERT OR IGNORE INTO tovi_model_store_identity VALUES(1, lower(hex(randomblob(16))));
CREATE TABLE IF NOT EXISTS tovi_model_removals(
  model_id TEXT PRIMARY KEY,
  pending INTEGER NOT NULL CHECK(pending IN (0,1)),
  requested_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tovi_clip_vectors(
  asset_id INTEGER NOT NULL,
  revision TEXT NOT NULL,
  mtime INTEGER NOT NULL,
  vec BLOB CHECK(vec IS NULL OR length(vec)=2048),
  fail TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(asset_id, revision));
CREATE TRIGGER IF NOT EXISTS tovi_clip_vectors_delete AFTER DELETE ON assets BEGIN
  DELETE FROM tovi_clip_vectors WHERE asset_id=OLD.id;
END;
CREATE TABLE IF NOT EXISTS tovi_clip_published_index(
  id INTEGER PRIMARY KEY CHECK(id=1),
  model_revision TEXT NOT NULL,
  vector_revision TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tovi_speech_model_progress(
  token TEXT PRIMARY KEY,
  done INTEGER NOT NULL,
  total INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tovi_speech_model_failures(
  asset INTEGER PRIMARY KEY,
  stamp TEXT NOT NULL,
  error TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tovi_speech_model_outputs(
  asset INTEGER NOT NULL,
  revision TEXT NOT NULL,
  stamp TEXT NOT NULL,
  PRIMARY KEY(asset, revision));
CREATE TABLE IF NOT EXISTS tovi_speech_model_passages(
  asset INTEGER NOT NULL,
  revision TEXT NOT NULL,
  entry INTEGER NOT NULL,
  offset REAL NOT NULL,
  stop REAL NOT NULL,
  body TEXT NOT NULL,
  PRIMARY KEY(asset, revision, entry));
INSERT OR IGNORE INTO tovi_speech_model_outputs(asset, revision, stamp)
  SELECT s.asset, substr(s.stamp, length(a.size || ':' || a.mtime || ':') + 1), s.stamp
  FROM tovi_speech_meta s JOIN assets a ON a.id = s.asset
  WHERE s.error IS NULL AND s.stamp LIKE a.size || ':' || a.mtime || ':%';
INSERT OR IGNORE INTO tovi_speech_model_passages(asset, revision, entry, offset, stop, body)
  SELECT o.asset, o.revision, p.rowid, p.offset, p.stop, p.body
  FROM tovi_speech_model_outputs o
  JOIN tovi_speech_meta s ON s.asset = o.asset AND s.stamp = o.stamp
  JOIN tovi_passages p ON p.asset = o.asset
  WHERE NOT EXISTS(SELECT 1 FROM tovi_speech_model_passages q
                   WHERE q.asset = o.asset AND q.revision = o.revision);
CREATE TRIGGER IF NOT EXISTS tovi_model_speech_outputs_delete AFTER DELETE ON assets BEGIN
  DELETE FROM tovi_speech_model_outputs WHERE asset=OLD.id;
  DELETE FROM tovi_speech_model_passages WHERE asset=OLD.id;
  DELETE FROM tovi_speech_model_failures WHERE asset=OLD.id;
END;
)sql";

// Order matters, because later scripts build on earlier ones: script 2 adds file_id to the
// asset_versions table of script 1, and script 5 adds columns to the media_files table of script
// 2. Scripts 1, 2 and 5 use ADD COLUMN, for which SQLite has no IF NOT EXISTS form, so running one
// of them a second time fails on a duplicate column. A schema change therefore belongs in a new
// entry at the end; an edit to an older script would not reach a library whose stored version has
// already passed it.
constexpr LibraryMigration kMigrations[] = {
    {1, kMigration1}, {2, kMigration2}, {3, kMigration3}, {4, kMigration4}, {5, kMigration5}, {6, kMigration6},
};
// Compares only the number of entries with kLibrarySchemaVersion, so adding a script without
// raising the constant stops the build, and so does the reverse. The numbers inside the entries
// are not looked at: they have to be kept ascending and without repeats by hand, the last one
// equal to the constant.
static_assert(std::size(kMigrations) == kLibrarySchemaVersion);

}  // namespace

// The span points into a constant array that lives as long as the process, so the caller may keep
// it and frees nothing.
std::span<const LibraryMigration> library_migrations() { return kMigrations; }

// Begins and commits no transaction in its own body, and the scripts do not either: their BEGIN
// words open trigger bodies. The failure text speaks of an upgrade transaction that rolls back, so
// the call belongs inside one that the caller owns. Without it, a failure at script 5 could leave
// scripts 3 and 4 applied. SQLite treats schema changes and user_version as part of a transaction,
// so a rollback takes back the tables and the recorded number together.
Status migrate_library_schema(Connection& conn) {
  // SQLite keeps user_version in the database header and starts it at 0, so a library that was
  // never migrated gets all the scripts. No table is needed to read it, which is why it can be
  // asked for before script 1 has run.
  auto read = query_count(conn, "PRAGMA user_version");
  // An unreadable version ends the call before any script. Taking it as 0 would run script 1 on a
  // library that may already have it, and its first added column would fail.
  if (!read) return std::move(read).error();
  // Read once: a library at version 2 runs scripts 3 to 6 in this one call.
  const int32_t version = static_cast<int32_t>(*read);

  // For a stored version of 4, entries 1 to 4 are skipped, script 5 runs and 5 is recorded, then
  // script 6 runs and 6 is recorded.
  for (const auto& migration : kMigrations) {
    // A version above the last entry skips everything too and ends in success: a library marked 9
    // is left unchanged and no error comes from here. A caller that must tell such a library apart
    // has to compare the version itself.
    if (version >= migration.version) continue;
    // Two scripts hold arithmetic that other code must match. In script 1 the cleanup trigger
    // gives each asset five index rows: id 3 shifted left by 4 is 48, so rowids 48 to 52 go. In
    // script 6, an asset of size 2048 and mtime 1700 has the prefix "2048:1700:", ten characters,
    // so the stamp "2048:1700:r1" is accepted and the text from position 11, "r1", becomes the
    // revision. A stamp with another size or mtime yields no output row.
    if (auto st = exec_batch(conn, migration.script); !st) {
      // Returning here keeps the number below from being recorded. Otherwise the library would
      // claim a script that did not finish, and the next call would skip it.
      return UserError::wrap("资料库迁移 v" + std::to_string(migration.version) + " 失败，升级事务将回滚", st.error());
    }
    const std::string record = "PRAGMA user_version = " + std::to_string(migration.version) + ";";
    // Recorded after each script instead of once at the end, so that the stored number names the
    // last script that completed, and a later call resumes with the one after it.
    TOVI_TRY(exec_batch(conn, record.c_str()));
  }
  return {};
}

}  // namespace tovi
