#include "core/runtime/schema.h"

#include <iterator>
#include <span>
#include <string>

#include "core/runtime/migrations.h"
#include "core/runtime/open_checks.h"

namespace tovi {
namespace {

// Every CREATE here is IF NOT EXISTS: tables that exist keep their rows and
// their columns, and changes to them come only through the migrations.
constexpr const char kBaseSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE IF NOT EXISTS projects(id INTEGER PRIMARY KEY, name TEXT UNIQUE, created_at INTEGER);
CREATE TABLE IF NOT EXISTS sources(id INTEGER PRIMARY KEY, path TEXT UNIQUE, kind TEXT, project_id INTEGER,
  added_at INTEGER, pmode TEXT, removing INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS assets(
  id INTEGER PRIMARY KEY,
  path TEXT UNIQUE,
  dir TEXT,
  source_id INTEGER,
  name TEXT,
  ext TEXT,
  kind TEXT,
  size INTEGER,
  mtime INTEGER,
  btime INTEGER,
  added_at INTEGER,
  width INTEGER,
  height INTEGER,
  duration REAL,
  fps REAL,
  codec TEXT,
  has_audio INTEGER,
  status INTEGER DEFAULT 0,
  frames INTEGER DEFAULT 0,
  color TEXT,
  hue TEXT,
  qhash TEXT,
  prompt TEXT,
  prompt_src TEXT,
  model TEXT,
  model_manual INTEGER DEFAULT 0,
  note TEXT,
  atype TEXT DEFAULT '',
  atype_manual INTEGER DEFAULT 0,
  pick INTEGER DEFAULT 0,
  grp TEXT,
  grp_manual INTEGER DEFAULT 0,
  missing INTEGER DEFAULT 0,
  embedded INTEGER DEFAULT 0,
  tv INTEGER DEFAULT 0,
  meta TEXT);
CREATE INDEX IF NOT EXISTS a_source ON assets(source_id);
CREATE INDEX IF NOT EXISTS a_grp ON assets(grp);
CREATE INDEX IF NOT EXISTS a_qhash ON assets(qhash);
CREATE INDEX IF NOT EXISTS a_status ON assets(status);
CREATE TABLE IF NOT EXISTS asset_projects(asset_id INTEGER, project_id INTEGER, PRIMARY KEY(asset_id, project_id));
CREATE INDEX IF NOT EXISTS ap_p ON asset_projects(project_id);
CREATE TABLE IF NOT EXISTS tags(id INTEGER PRIMARY KEY, name TEXT UNIQUE);
CREATE TABLE IF NOT EXISTS asset_tags(asset_id INTEGER, tag_id INTEGER, PRIMARY KEY(asset_id, tag_id));
CREATE INDEX IF NOT EXISTS at_t ON asset_tags(tag_id);
CREATE TABLE IF NOT EXISTS embeddings(asset_id INTEGER PRIMARY KEY, vec BLOB);
CREATE TABLE IF NOT EXISTS prompt_cats(id INTEGER PRIMARY KEY, name TEXT, parent_id INTEGER, sort INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS prompts(id INTEGER PRIMARY KEY, title TEXT, text TEXT, model TEXT, cat_id INTEGER,
  asset_id INTEGER, created_at INTEGER, used_at INTEGER);
CREATE TABLE IF NOT EXISTS workspace_notes(id INTEGER PRIMARY KEY, title TEXT, body TEXT, project_id INTEGER,
  updated INTEGER);
CREATE TABLE IF NOT EXISTS native_print(id INTEGER PRIMARY KEY, stamp TEXT, digest TEXT, print BLOB, aspect REAL);
CREATE TABLE IF NOT EXISTS native_ignore(a INTEGER, b INTEGER, PRIMARY KEY(a, b));
CREATE TABLE IF NOT EXISTS native_removed(batch TEXT, id INTEGER, source TEXT, dest TEXT, PRIMARY KEY(batch, id));
CREATE TRIGGER IF NOT EXISTS native_print_delete AFTER DELETE ON assets BEGIN
  DELETE FROM native_print WHERE id=OLD.id;
  DELETE FROM native_ignore WHERE a=OLD.id OR b=OLD.id;
END;
CREATE TABLE IF NOT EXISTS native_undo(id INTEGER PRIMARY KEY, method TEXT, data TEXT);
CREATE TABLE IF NOT EXISTS native_visual_pairs(a INTEGER, b INTEGER, score REAL NOT NULL, PRIMARY KEY(a, b));
CREATE INDEX IF NOT EXISTS native_visual_score ON native_visual_pairs(score);
CREATE TABLE IF NOT EXISTS native_visual_index(id INTEGER PRIMARY KEY, stamp TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS native_exact(id INTEGER PRIMARY KEY, mtime INTEGER, size INTEGER, hash TEXT);
CREATE INDEX IF NOT EXISTS native_exact_hash ON native_exact(hash);
CREATE INDEX IF NOT EXISTS native_asset_size ON assets(size);
CREATE TRIGGER IF NOT EXISTS native_indices_delete AFTER DELETE ON assets BEGIN
  DELETE FROM native_visual_pairs WHERE a=OLD.id OR b=OLD.id;
  DELETE FROM native_visual_index WHERE id=OLD.id;
  DELETE FROM native_exact WHERE id=OLD.id;
END;
CREATE TABLE IF NOT EXISTS native_import(id INTEGER PRIMARY KEY AUTOINCREMENT, method TEXT, args TEXT,
  state TEXT DEFAULT 'queued', output TEXT DEFAULT '', finished INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS native_prompt_scan(asset_id INTEGER PRIMARY KEY, stamp TEXT NOT NULL);
CREATE TRIGGER IF NOT EXISTS native_prompt_delete AFTER DELETE ON assets BEGIN
  DELETE FROM native_prompt_scan WHERE asset_id=OLD.id;
END;
CREATE TABLE IF NOT EXISTS clip_index_stamp(asset_id INTEGER PRIMARY KEY, mtime INTEGER NOT NULL,
  fail TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS tovi_boards(id TEXT PRIMARY KEY, name TEXT NOT NULL, data TEXT NOT NULL,
  rev INTEGER NOT NULL, updated INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tovi_zurar_docs(id INTEGER PRIMARY KEY, digest TEXT UNIQUE, path TEXT NOT NULL,
  name TEXT NOT NULL, width INTEGER, height INTEGER, pages INTEGER);
CREATE TABLE IF NOT EXISTS tovi_capture(id INTEGER PRIMARY KEY, name TEXT, kind TEXT, file TEXT, asset INTEGER,
  body TEXT, project INTEGER, tag TEXT, note TEXT, added INTEGER);
CREATE TABLE IF NOT EXISTS tovi_capture_note(entry INTEGER PRIMARY KEY, note_id INTEGER);
CREATE TABLE IF NOT EXISTS tovi_speech_meta(asset INTEGER PRIMARY KEY, stamp TEXT, error TEXT);
CREATE TABLE IF NOT EXISTS tovi_passages(asset INTEGER, offset REAL, stop REAL, body TEXT);
CREATE INDEX IF NOT EXISTS tovi_passage_asset ON tovi_passages(asset);
CREATE TABLE IF NOT EXISTS tovi_speech_job(id INTEGER PRIMARY KEY CHECK(id=1), token TEXT, kind TEXT, pid INTEGER,
  cancel INTEGER, message TEXT, started INTEGER);
INSERT OR IGNORE INTO tovi_speech_job VALUES(1, '', '', 0, 0, '', 0);
CREATE TRIGGER IF NOT EXISTS tovi_asset_drop AFTER DELETE ON assets BEGIN
  DELETE FROM tovi_speech_meta WHERE asset=OLD.id;
  DELETE FROM tovi_passages WHERE asset=OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS clip_stamp_delete AFTER DELETE ON assets BEGIN
  DELETE FROM clip_index_stamp WHERE asset_id=OLD.id;
END;
CREATE TABLE IF NOT EXISTS tovi_gateway_stat_events(ticket TEXT, idx INTEGER, body TEXT, PRIMARY KEY(ticket, idx));
CREATE TABLE IF NOT EXISTS tool_asset_ratings(asset_id INTEGER PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS asset_manual_order(manual_scope TEXT NOT NULL, manual_asset_id INTEGER NOT NULL,
  sort_mtime INTEGER NOT NULL, sort_sub REAL NOT NULL, PRIMARY KEY(manual_scope, manual_asset_id));
)sql";

// Each of these arrived with a later feature as a batch of its own; the
// first two repeat statements of the base batch, which costs nothing.
constexpr const char* kSmallBatches[] = {
    "CREATE TABLE IF NOT EXISTS tool_asset_ratings(asset_id INTEGER PRIMARY KEY, value INTEGER NOT NULL);",

    "CREATE TABLE IF NOT EXISTS asset_manual_order(manual_scope TEXT NOT NULL, manual_asset_id INTEGER NOT NULL,"
    " sort_mtime INTEGER NOT NULL, sort_sub REAL NOT NULL, PRIMARY KEY(manual_scope, manual_asset_id));",

    // Why a file could not be read, for the file as it was (its stamp) and
    // the readers this build had: the background pass tries it again only
    // when one of the two changed.
    "CREATE TABLE IF NOT EXISTS asset_probe_failures(asset_id INTEGER PRIMARY KEY, mtime INTEGER NOT NULL,"
    " size INTEGER NOT NULL, readers TEXT NOT NULL, reason TEXT NOT NULL);",

    R"sql(
CREATE TABLE IF NOT EXISTS video_preview_retries(asset_id INTEGER PRIMARY KEY, revision INTEGER NOT NULL,
  retry_at INTEGER NOT NULL, reason TEXT NOT NULL DEFAULT '', attempts INTEGER NOT NULL DEFAULT 1);
CREATE INDEX IF NOT EXISTS assets_pending_video_preview ON assets(added_at)
  WHERE kind='video' AND status=1 AND missing=0 AND frames<=0 AND duration>0;
)sql",

    R"sql(
CREATE TABLE IF NOT EXISTS prompt_thumbs(prompt_id INTEGER PRIMARY KEY, thumb_url TEXT NOT NULL DEFAULT '',
  local_rel TEXT NOT NULL DEFAULT '', updated_at INTEGER NOT NULL DEFAULT 0);
CREATE TRIGGER IF NOT EXISTS prompt_thumbs_delete AFTER DELETE ON prompts BEGIN
  DELETE FROM prompt_thumbs WHERE prompt_id=OLD.id;
END;
)sql",

    // Folders a backup or restore is filling, each written before its folder
    // is made and removed when the work ends (core/runtime/staging_records).
    R"sql(
CREATE TABLE IF NOT EXISTS tovi_staging_folders(id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL CHECK(kind IN ('backup','restore')), path TEXT NOT NULL, pid INTEGER NOT NULL,
  made_ms INTEGER NOT NULL, dev INTEGER, ino INTEGER);
)sql",
};

// The tables of the toolbox, the skills list and the built-in gateways
// (codes nw, lt and wr), which earlier builds made on first use; the texts
// are the ones those builds wrote, so that a library made either way holds
// the same definitions. A gateway the user adds makes its own three tables
// when it is added.
constexpr const char kFeatureTables[] = R"sql(
CREATE TABLE IF NOT EXISTS tool_disabled(id TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS tool_results(asset_id INTEGER,input_id INTEGER,tool TEXT,created_at INTEGER,PRIMARY KEY(asset_id,input_id));
CREATE TABLE IF NOT EXISTS tool_state(key TEXT PRIMARY KEY,data TEXT);
CREATE TABLE IF NOT EXISTS tool_flows(id TEXT PRIMARY KEY,name TEXT NOT NULL,data TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tool_plugins(id TEXT PRIMARY KEY,name TEXT NOT NULL,manifest TEXT NOT NULL,enabled INTEGER NOT NULL DEFAULT 1);
CREATE TABLE IF NOT EXISTS tovi_skills_favorites(name TEXT PRIMARY KEY, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS nw_files(url TEXT PRIMARY KEY,path TEXT,session TEXT,node TEXT,prompt TEXT,model TEXT,upload INTEGER DEFAULT 0,at INTEGER);
CREATE TABLE IF NOT EXISTS nw_canvases(session TEXT PRIMARY KEY,title TEXT,folder TEXT,files INTEGER DEFAULT 0,at INTEGER,upd TEXT,total INTEGER DEFAULT 0,want INTEGER);
CREATE TABLE IF NOT EXISTS nw_stats(session TEXT PRIMARY KEY,upd TEXT,json TEXT);
CREATE TABLE IF NOT EXISTS lt_files(url TEXT PRIMARY KEY,path TEXT,session TEXT,node TEXT,prompt TEXT,model TEXT,upload INTEGER DEFAULT 0,at INTEGER);
CREATE TABLE IF NOT EXISTS lt_canvases(session TEXT PRIMARY KEY,title TEXT,folder TEXT,files INTEGER DEFAULT 0,at INTEGER,upd TEXT,total INTEGER DEFAULT 0,want INTEGER);
CREATE TABLE IF NOT EXISTS lt_stats(session TEXT PRIMARY KEY,upd TEXT,json TEXT);
CREATE TABLE IF NOT EXISTS wr_files(url TEXT PRIMARY KEY,path TEXT,session TEXT,node TEXT,prompt TEXT,model TEXT,upload INTEGER DEFAULT 0,at INTEGER);
CREATE TABLE IF NOT EXISTS wr_canvases(session TEXT PRIMARY KEY,title TEXT,folder TEXT,files INTEGER DEFAULT 0,at INTEGER,upd TEXT,total INTEGER DEFAULT 0,want INTEGER);
CREATE TABLE IF NOT EXISTS wr_stats(session TEXT PRIMARY KEY,upd TEXT,json TEXT);
)sql";

// Indexes of the asset list's counts under filters the kept counts do not
// cover, and the trash lookups: by asset, and the expired batches that
// every catalogue pass asks for (an unchanged one too), which without the
// index read every trashed entry. They change no table, so they need no
// schema version: they are created once on the first start that lacks them
// and are plain IF NOT EXISTS no-ops after that. They run after the
// migrations, which add `archived`.
constexpr const char kListIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS assets_list_counts ON assets(missing, archived, kind, atype);
CREATE INDEX IF NOT EXISTS assets_list_pick_counts ON assets(missing, archived, kind, atype) WHERE pick=1;
CREATE INDEX IF NOT EXISTS native_removed_asset ON native_removed(id, batch);
CREATE INDEX IF NOT EXISTS native_removed_expiry ON native_removed(CAST(batch AS INTEGER)) WHERE batch GLOB '[0-9]*';
)sql";

// The media file index looked up by file and by root: whether another
// asset still names a file and whether a root still has a location are
// asked for every asset forgotten or taken back, and deleting a media file
// or a root makes SQLite look for the rows that name it. Without these
// each was a scan of the whole table, so taking back the assets of one
// large add cost a scan for every one of them. Like the list indexes they
// change no table and need no schema version.
constexpr const char kFileIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS asset_files_file ON asset_files(file_id);
CREATE INDEX IF NOT EXISTS file_locations_root ON file_locations(root_id);
)sql";

// Indexes that hold a whole page order, newest id last among equal keys,
// so that a page at any depth is a walk along one index with no sort: the
// modification time, name and added-time pages (of all kinds, of one kind
// and of the picks), and the size, duration and manual orders of the assets
// that show no primary version or have no manual position. They replace
// earlier indexes that lacked the id and so sorted every page.
constexpr const char kPageIndexes[] = R"sql(
DROP INDEX IF EXISTS assets_list_kind;
DROP INDEX IF EXISTS assets_list_name;
DROP INDEX IF EXISTS assets_list_added;
DROP INDEX IF EXISTS assets_list_picks;
CREATE INDEX IF NOT EXISTS assets_page_mtime ON assets(missing, archived, mtime DESC, id DESC);
CREATE INDEX IF NOT EXISTS assets_page_kind ON assets(missing, archived, kind, mtime DESC, id DESC);
CREATE INDEX IF NOT EXISTS assets_page_name ON assets(missing, archived, name COLLATE NOCASE, id DESC);
CREATE INDEX IF NOT EXISTS assets_page_added ON assets(missing, archived, added_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS assets_page_picks ON assets(missing, archived, mtime DESC, id DESC) WHERE pick=1;
CREATE INDEX IF NOT EXISTS assets_page_size ON assets(missing, archived, size DESC, id DESC)
  WHERE primary_version_id IS NULL;
CREATE INDEX IF NOT EXISTS assets_page_duration ON assets(missing, archived, duration DESC, id DESC)
  WHERE primary_version_id IS NULL;
CREATE INDEX IF NOT EXISTS assets_page_versions ON assets(missing, archived) WHERE primary_version_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS assets_page_manual ON assets(missing, archived, coalesce(mtime, 0) DESC, id DESC);
)sql";

// The two lookups that keep a prompt from being filed twice (the same text,
// or the same title in the same category) run for every item of a
// catalogue sync; without these each was a scan of the whole table. Like
// the list indexes they need no schema version.
constexpr const char kPromptIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS prompts_text ON prompts(text);
CREATE INDEX IF NOT EXISTS prompts_title_cat ON prompts(title, cat_id);
)sql";

// The visual index's two counts and the index worker's next-asset query
// walk these instead of the asset rows and the 2 KB vector rows: the
// eligible pictures and videos with their mtime, and each asset's vector
// rows (all, and those with a vector) with theirs. Like the list indexes
// they need no schema version.
constexpr const char kVisualIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS assets_visual ON assets(kind, missing, status, mtime);
CREATE INDEX IF NOT EXISTS tovi_clip_vectors_mtime ON tovi_clip_vectors(asset_id, revision, mtime);
CREATE INDEX IF NOT EXISTS tovi_clip_vectors_current ON tovi_clip_vectors(asset_id, revision, mtime)
  WHERE vec IS NOT NULL;
)sql";

// The list's counts per kind and asset type, kept up to date by triggers so
// that a page over a whole library does not count a million rows. One row
// per combination of the columns the common views filter on; rows that fall
// to zero stay and are skipped by the reader. Comparisons use IS, so that a
// NULL kind or type is counted like any other value.
constexpr const char kListCountTable[] = R"sql(
CREATE TABLE IF NOT EXISTS asset_list_counts(missing INTEGER, archived INTEGER, pick INTEGER, kind TEXT,
  atype TEXT, n INTEGER NOT NULL);
)sql";

constexpr const char kListCountFill[] = R"sql(
DELETE FROM asset_list_counts;
INSERT INTO asset_list_counts(missing,archived,pick,kind,atype,n)
  SELECT missing,archived,pick,kind,atype,count(*) FROM assets GROUP BY missing,archived,pick,kind,atype;
CREATE TRIGGER asset_list_counts_insert AFTER INSERT ON assets BEGIN
  INSERT INTO asset_list_counts(missing,archived,pick,kind,atype,n)
    SELECT NEW.missing,NEW.archived,NEW.pick,NEW.kind,NEW.atype,0 WHERE NOT EXISTS(SELECT 1 FROM asset_list_counts
    WHERE missing IS NEW.missing AND archived IS NEW.archived AND pick IS NEW.pick AND kind IS NEW.kind
    AND atype IS NEW.atype);
  UPDATE asset_list_counts SET n=n+1 WHERE missing IS NEW.missing AND archived IS NEW.archived
    AND pick IS NEW.pick AND kind IS NEW.kind AND atype IS NEW.atype;
END;
CREATE TRIGGER asset_list_counts_delete AFTER DELETE ON assets BEGIN
  UPDATE asset_list_counts SET n=n-1 WHERE missing IS OLD.missing AND archived IS OLD.archived
    AND pick IS OLD.pick AND kind IS OLD.kind AND atype IS OLD.atype;
END;
CREATE TRIGGER asset_list_counts_update AFTER UPDATE OF missing,archived,pick,kind,atype ON assets
  WHEN OLD.missing IS NOT NEW.missing OR OLD.archived IS NOT NEW.archived OR OLD.pick IS NOT NEW.pick
    OR OLD.kind IS NOT NEW.kind OR OLD.atype IS NOT NEW.atype BEGIN
  UPDATE asset_list_counts SET n=n-1 WHERE missing IS OLD.missing AND archived IS OLD.archived
    AND pick IS OLD.pick AND kind IS OLD.kind AND atype IS OLD.atype;
  INSERT INTO asset_list_counts(missing,archived,pick,kind,atype,n)
    SELECT NEW.missing,NEW.archived,NEW.pick,NEW.kind,NEW.atype,0 WHERE NOT EXISTS(SELECT 1 FROM asset_list_counts
    WHERE missing IS NEW.missing AND archived IS NEW.archived AND pick IS NEW.pick AND kind IS NEW.kind
    AND atype IS NEW.atype);
  UPDATE asset_list_counts SET n=n+1 WHERE missing IS NEW.missing AND archived IS NEW.archived
    AND pick IS NEW.pick AND kind IS NEW.kind AND atype IS NEW.atype;
END;
)sql";

// The visual index's counts for the status, kept by triggers like the list
// counts, and a token that changes with every write that can change what a
// visual query finds, so that a query may keep the vectors it read while
// the token stands. Per vector revision: the eligible pictures and videos
// (present, status 1) with a row for their mtime, counted as the work list
// counts them (an asset with no mtime is not waiting), and those with a
// vector for their mtime. The token is random, so that two libraries do
// not share one by chance.
constexpr const char kVisualCountTable[] = R"sql(
CREATE TABLE IF NOT EXISTS tovi_clip_counts(revision TEXT PRIMARY KEY, covered INTEGER NOT NULL,
  done INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tovi_clip_state(id INTEGER PRIMARY KEY CHECK(id=1), eligible INTEGER NOT NULL,
  token INTEGER NOT NULL);
)sql";

// Vector rows are written with INSERT or INSERT OR REPLACE: the replaced
// row fires no delete trigger, so the insert takes its share off first. An
// asset's share is taken off before the row goes, while its vectors are
// still there for the deletion trigger of the vectors to remove.
constexpr const char kVisualCountFill[] = R"sql(
DELETE FROM tovi_clip_counts;
INSERT INTO tovi_clip_counts(revision,covered,done)
  SELECT e.revision,count(a.id),count(CASE WHEN e.vec IS NOT NULL AND e.mtime=a.mtime THEN 1 END)
  FROM tovi_clip_vectors e LEFT JOIN assets a ON a.id=e.asset_id AND (e.mtime=a.mtime OR a.mtime IS NULL)
    AND a.missing=0 AND a.status=1 AND a.kind IN ('image','video')
  GROUP BY e.revision;
INSERT OR REPLACE INTO tovi_clip_state(id,eligible,token)
  VALUES(1,(SELECT count(*) FROM assets WHERE missing=0 AND status=1 AND kind IN ('image','video')),random());
CREATE TRIGGER tovi_clip_counts_asset_insert AFTER INSERT ON assets
  WHEN NEW.missing=0 AND NEW.status=1 AND NEW.kind IN ('image','video') BEGIN
  UPDATE tovi_clip_state SET eligible=eligible+1,
    token=token+EXISTS(SELECT 1 FROM tovi_clip_vectors WHERE asset_id=NEW.id);
END;
CREATE TRIGGER tovi_clip_counts_asset_rows AFTER INSERT ON assets
  WHEN NEW.missing=0 AND NEW.status=1 AND NEW.kind IN ('image','video')
    AND EXISTS(SELECT 1 FROM tovi_clip_vectors WHERE asset_id=NEW.id) BEGIN
  UPDATE tovi_clip_counts SET
    covered=covered+(SELECT count(*) FROM tovi_clip_vectors e WHERE e.asset_id=NEW.id
      AND e.revision=tovi_clip_counts.revision AND (e.mtime=NEW.mtime OR NEW.mtime IS NULL)),
    done=done+(SELECT count(*) FROM tovi_clip_vectors e WHERE e.asset_id=NEW.id
      AND e.revision=tovi_clip_counts.revision AND e.mtime=NEW.mtime AND e.vec IS NOT NULL)
    WHERE EXISTS(SELECT 1 FROM tovi_clip_vectors e WHERE e.asset_id=NEW.id
      AND e.revision=tovi_clip_counts.revision);
END;
CREATE TRIGGER tovi_clip_counts_asset_delete BEFORE DELETE ON assets
  WHEN OLD.missing=0 AND OLD.status=1 AND OLD.kind IN ('image','video') BEGIN
  UPDATE tovi_clip_state SET eligible=eligible-1;
  UPDATE tovi_clip_state SET token=token+1 WHERE EXISTS(SELECT 1 FROM tovi_clip_vectors WHERE asset_id=OLD.id);
  UPDATE tovi_clip_counts SET
    covered=covered-(SELECT count(*) FROM tovi_clip_vectors e WHERE e.asset_id=OLD.id
      AND e.revision=tovi_clip_counts.revision AND (e.mtime=OLD.mtime OR OLD.mtime IS NULL)),
    done=done-(SELECT count(*) FROM tovi_clip_vectors e WHERE e.asset_id=OLD.id
      AND e.revision=tovi_clip_counts.revision AND e.mtime=OLD.mtime AND e.vec IS NOT NULL)
    WHERE EXISTS(SELECT 1 FROM tovi_clip_vectors e WHERE e.asset_id=OLD.id
      AND e.revision=tovi_clip_counts.revision);
END;
CREATE TRIGGER tovi_clip_counts_asset_update AFTER UPDATE OF id,mtime,missing,status,kind ON assets
  WHEN OLD.id IS NOT NEW.id OR OLD.mtime IS NOT NEW.mtime
    OR coalesce(OLD.missing=0 AND OLD.status=1 AND OLD.kind IN ('image','video'),0)
       IS NOT coalesce(NEW.missing=0 AND NEW.status=1 AND NEW.kind IN ('image','video'),0) BEGIN
  UPDATE tovi_clip_state SET
    eligible=eligible-coalesce(OLD.missing=0 AND OLD.status=1 AND OLD.kind IN ('image','video'),0)
      +coalesce(NEW.missing=0 AND NEW.status=1 AND NEW.kind IN ('image','video'),0);
  UPDATE tovi_clip_state SET token=token+1
    WHERE EXISTS(SELECT 1 FROM tovi_clip_vectors WHERE asset_id=OLD.id OR asset_id=NEW.id);
  UPDATE tovi_clip_counts SET
    covered=covered-(SELECT count(*) FROM tovi_clip_vectors e WHERE e.asset_id=OLD.id
      AND e.revision=tovi_clip_counts.revision AND (e.mtime=OLD.mtime OR OLD.mtime IS NULL)
      AND OLD.missing=0 AND OLD.status=1 AND OLD.kind IN ('image','video')),
    done=done-(SELECT count(*) FROM tovi_clip_vectors e WHERE e.asset_id=OLD.id
      AND e.revision=tovi_clip_counts.revision AND e.mtime=OLD.mtime AND e.vec IS NOT NULL
      AND OLD.missing=0 AND OLD.status=1 AND OLD.kind IN ('image','video'))
    WHERE EXISTS(SELECT 1 FROM tovi_clip_vectors e WHERE e.asset_id=OLD.id
      AND e.revision=tovi_clip_counts.revision);
  UPDATE tovi_clip_counts SET
    covered=covered+(SELECT count(*) FROM tovi_clip_vectors e WHERE e.asset_id=NEW.id
      AND e.revision=tovi_clip_counts.revision AND (e.mtime=NEW.mtime OR NEW.mtime IS NULL)
      AND NEW.missing=0 AND NEW.status=1 AND NEW.kind IN ('image','video')),
    done=done+(SELECT count(*) FROM tovi_clip_vectors e WHERE e.asset_id=NEW.id
      AND e.revision=tovi_clip_counts.revision AND e.mtime=NEW.mtime AND e.vec IS NOT NULL
      AND NEW.missing=0 AND NEW.status=1 AND NEW.kind IN ('image','video'))
    WHERE EXISTS(SELECT 1 FROM tovi_clip_vectors e WHERE e.asset_id=NEW.id
      AND e.revision=tovi_clip_counts.revision);
END;
CREATE TRIGGER tovi_clip_counts_vector_replace BEFORE INSERT ON tovi_clip_vectors BEGIN
  UPDATE tovi_clip_counts SET
    covered=covered-(SELECT count(*) FROM tovi_clip_vectors e JOIN assets a ON a.id=e.asset_id
      WHERE e.asset_id=NEW.asset_id AND e.revision=NEW.revision AND (e.mtime=a.mtime OR a.mtime IS NULL)
      AND a.missing=0 AND a.status=1 AND a.kind IN ('image','video')),
    done=done-(SELECT count(*) FROM tovi_clip_vectors e JOIN assets a ON a.id=e.asset_id
      WHERE e.asset_id=NEW.asset_id AND e.revision=NEW.revision AND e.mtime=a.mtime AND e.vec IS NOT NULL
      AND a.missing=0 AND a.status=1 AND a.kind IN ('image','video'))
    WHERE revision=NEW.revision;
END;
CREATE TRIGGER tovi_clip_counts_vector_insert AFTER INSERT ON tovi_clip_vectors BEGIN
  UPDATE tovi_clip_state SET token=random();
  INSERT INTO tovi_clip_counts(revision,covered,done) SELECT NEW.revision,0,0
    WHERE NOT EXISTS(SELECT 1 FROM tovi_clip_counts WHERE revision=NEW.revision);
  UPDATE tovi_clip_counts SET
    covered=covered+(SELECT count(*) FROM assets a WHERE a.id=NEW.asset_id AND (NEW.mtime=a.mtime OR a.mtime IS NULL)
      AND a.missing=0 AND a.status=1 AND a.kind IN ('image','video')),
    done=done+(SELECT count(*) FROM assets a WHERE a.id=NEW.asset_id AND NEW.mtime=a.mtime AND NEW.vec IS NOT NULL
      AND a.missing=0 AND a.status=1 AND a.kind IN ('image','video'))
    WHERE revision=NEW.revision;
END;
CREATE TRIGGER tovi_clip_counts_vector_delete AFTER DELETE ON tovi_clip_vectors BEGIN
  UPDATE tovi_clip_state SET token=random();
  UPDATE tovi_clip_counts SET
    covered=covered-(SELECT count(*) FROM assets a WHERE a.id=OLD.asset_id AND (OLD.mtime=a.mtime OR a.mtime IS NULL)
      AND a.missing=0 AND a.status=1 AND a.kind IN ('image','video')),
    done=done-(SELECT count(*) FROM assets a WHERE a.id=OLD.asset_id AND OLD.mtime=a.mtime AND OLD.vec IS NOT NULL
      AND a.missing=0 AND a.status=1 AND a.kind IN ('image','video'))
    WHERE revision=OLD.revision;
END;
CREATE TRIGGER tovi_clip_counts_vector_update AFTER UPDATE ON tovi_clip_vectors BEGIN
  UPDATE tovi_clip_state SET token=random();
  UPDATE tovi_clip_counts SET
    covered=covered-(SELECT count(*) FROM assets a WHERE a.id=OLD.asset_id AND (OLD.mtime=a.mtime OR a.mtime IS NULL)
      AND a.missing=0 AND a.status=1 AND a.kind IN ('image','video')),
    done=done-(SELECT count(*) FROM assets a WHERE a.id=OLD.asset_id AND OLD.mtime=a.mtime AND OLD.vec IS NOT NULL
      AND a.missing=0 AND a.status=1 AND a.kind IN ('image','video'))
    WHERE revision=OLD.revision;
  INSERT INTO tovi_clip_counts(revision,covered,done) SELECT NEW.revision,0,0
    WHERE NOT EXISTS(SELECT 1 FROM tovi_clip_counts WHERE revision=NEW.revision);
  UPDATE tovi_clip_counts SET
    covered=covered+(SELECT count(*) FROM assets a WHERE a.id=NEW.asset_id AND (NEW.mtime=a.mtime OR a.mtime IS NULL)
      AND a.missing=0 AND a.status=1 AND a.kind IN ('image','video')),
    done=done+(SELECT count(*) FROM assets a WHERE a.id=NEW.asset_id AND NEW.mtime=a.mtime AND NEW.vec IS NOT NULL
      AND a.missing=0 AND a.status=1 AND a.kind IN ('image','video'))
    WHERE revision=NEW.revision;
END;
)sql";

// The overview's counts, kept by triggers like the list counts so that
// `stats` over a whole library reads a few rows instead of counting a
// million: assets shown (present and not archived) per folder source and
// per project, how many of them are in some project and how many carry
// some tag (the inbox and the untagged are the rest), the trashed assets
// that keep a staged removal, and the exact duplicates: members per
// SHA-256 whose hash still matches the asset's mtime and size, with the
// surplus over one per group kept as one number.
//
// An asset's share is what its own columns and its linked rows add: its
// insert adds it, its deletion takes it off (before the row goes, while the
// exact-hash row that another trigger deletes is still there), and an
// update of a column it depends on takes the old share off and adds the
// new. A linked row's insert or deletion moves only its own part. The hash
// rows are written with INSERT OR REPLACE, whose replaced row fires no
// delete trigger, so the insert takes the old row's share off first. The
// triggers add missing rows with INSERT ... WHERE NOT EXISTS, never OR
// IGNORE: a conflict clause of the statement that fires a trigger (the
// hash rows' OR REPLACE) overrides the one written inside it.
constexpr const char kOverviewCountTable[] = R"sql(
CREATE TABLE IF NOT EXISTS overview_counts(name TEXT PRIMARY KEY, n INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS overview_source_counts(source_id INTEGER PRIMARY KEY, n INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS overview_project_counts(project_id INTEGER PRIMARY KEY, n INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS overview_exact_groups(hash TEXT PRIMARY KEY, n INTEGER NOT NULL);
)sql";

constexpr const char kOverviewCountFill[] = R"sql(
DELETE FROM overview_counts;
DELETE FROM overview_source_counts;
DELETE FROM overview_project_counts;
DELETE FROM overview_exact_groups;
INSERT INTO overview_source_counts(source_id,n)
  SELECT source_id,count(*) FROM assets WHERE missing=0 AND archived=0 AND source_id IS NOT NULL GROUP BY source_id;
INSERT INTO overview_project_counts(project_id,n)
  SELECT x.project_id,count(*) FROM asset_projects x JOIN assets a ON a.id=x.asset_id
  WHERE a.missing=0 AND a.archived=0 GROUP BY x.project_id;
INSERT INTO overview_exact_groups(hash,n)
  SELECT x.hash,count(*) FROM native_exact x JOIN assets a ON a.id=x.id
  WHERE a.missing=0 AND a.archived=0 AND a.mtime=x.mtime AND a.size=x.size AND x.hash IS NOT NULL GROUP BY x.hash;
INSERT INTO overview_counts(name,n) VALUES
  ('in_project',(SELECT count(*) FROM assets a WHERE a.missing=0 AND a.archived=0
    AND EXISTS(SELECT 1 FROM asset_projects WHERE asset_id=a.id))),
  ('tagged',(SELECT count(*) FROM assets a WHERE a.missing=0 AND a.archived=0
    AND EXISTS(SELECT 1 FROM asset_tags WHERE asset_id=a.id))),
  ('trash',(SELECT count(*) FROM assets a WHERE a.missing=2 AND EXISTS(SELECT 1 FROM native_removed WHERE id=a.id))),
  ('dupes',(SELECT coalesce(sum(n-1),0) FROM overview_exact_groups WHERE n>1));

CREATE TRIGGER overview_asset_insert AFTER INSERT ON assets BEGIN
  INSERT INTO overview_source_counts(source_id,n)
    SELECT NEW.source_id,0 WHERE NEW.source_id IS NOT NULL AND NEW.missing=0 AND NEW.archived=0
    AND NOT EXISTS(SELECT 1 FROM overview_source_counts WHERE source_id=NEW.source_id);
  UPDATE overview_source_counts SET n=n+1 WHERE source_id=NEW.source_id AND NEW.missing=0 AND NEW.archived=0;
  INSERT INTO overview_project_counts(project_id,n)
    SELECT project_id,0 FROM asset_projects x WHERE asset_id=NEW.id AND NEW.missing=0 AND NEW.archived=0
    AND NOT EXISTS(SELECT 1 FROM overview_project_counts WHERE project_id=x.project_id);
  UPDATE overview_project_counts SET n=n+1 WHERE NEW.missing=0 AND NEW.archived=0
    AND project_id IN (SELECT project_id FROM asset_projects WHERE asset_id=NEW.id);
  UPDATE overview_counts SET n=n+1 WHERE name='in_project' AND NEW.missing=0 AND NEW.archived=0
    AND EXISTS(SELECT 1 FROM asset_projects WHERE asset_id=NEW.id);
  UPDATE overview_counts SET n=n+1 WHERE name='tagged' AND NEW.missing=0 AND NEW.archived=0
    AND EXISTS(SELECT 1 FROM asset_tags WHERE asset_id=NEW.id);
  UPDATE overview_counts SET n=n+1 WHERE name='trash' AND NEW.missing=2
    AND EXISTS(SELECT 1 FROM native_removed WHERE id=NEW.id);
  INSERT INTO overview_exact_groups(hash,n)
    SELECT hash,0 FROM native_exact x WHERE id=NEW.id AND hash IS NOT NULL AND NEW.missing=0 AND NEW.archived=0
    AND NEW.mtime=mtime AND NEW.size=size AND NOT EXISTS(SELECT 1 FROM overview_exact_groups WHERE hash=x.hash);
  UPDATE overview_counts SET n=n+1 WHERE name='dupes' AND (SELECT g.n FROM overview_exact_groups g JOIN native_exact x
    ON x.hash=g.hash WHERE x.id=NEW.id AND NEW.missing=0 AND NEW.archived=0 AND NEW.mtime=x.mtime
    AND NEW.size=x.size)>=1;
  UPDATE overview_exact_groups SET n=n+1 WHERE hash=(SELECT hash FROM native_exact WHERE id=NEW.id
    AND NEW.missing=0 AND NEW.archived=0 AND NEW.mtime=mtime AND NEW.size=size);
END;

CREATE TRIGGER overview_asset_delete BEFORE DELETE ON assets BEGIN
  UPDATE overview_source_counts SET n=n-1 WHERE source_id=OLD.source_id AND OLD.missing=0 AND OLD.archived=0;
  UPDATE overview_project_counts SET n=n-1 WHERE OLD.missing=0 AND OLD.archived=0
    AND project_id IN (SELECT project_id FROM asset_projects WHERE asset_id=OLD.id);
  UPDATE overview_counts SET n=n-1 WHERE name='in_project' AND OLD.missing=0 AND OLD.archived=0
    AND EXISTS(SELECT 1 FROM asset_projects WHERE asset_id=OLD.id);
  UPDATE overview_counts SET n=n-1 WHERE name='tagged' AND OLD.missing=0 AND OLD.archived=0
    AND EXISTS(SELECT 1 FROM asset_tags WHERE asset_id=OLD.id);
  UPDATE overview_counts SET n=n-1 WHERE name='trash' AND OLD.missing=2
    AND EXISTS(SELECT 1 FROM native_removed WHERE id=OLD.id);
  UPDATE overview_counts SET n=n-1 WHERE name='dupes' AND (SELECT g.n FROM overview_exact_groups g JOIN native_exact x
    ON x.hash=g.hash WHERE x.id=OLD.id AND OLD.missing=0 AND OLD.archived=0 AND OLD.mtime=x.mtime
    AND OLD.size=x.size)>=2;
  UPDATE overview_exact_groups SET n=n-1 WHERE hash=(SELECT hash FROM native_exact WHERE id=OLD.id
    AND OLD.missing=0 AND OLD.archived=0 AND OLD.mtime=mtime AND OLD.size=size);
END;

CREATE TRIGGER overview_asset_update AFTER UPDATE OF missing,archived,mtime,size,source_id ON assets
  WHEN OLD.missing IS NOT NEW.missing OR OLD.archived IS NOT NEW.archived OR OLD.mtime IS NOT NEW.mtime
    OR OLD.size IS NOT NEW.size OR OLD.source_id IS NOT NEW.source_id BEGIN
  UPDATE overview_source_counts SET n=n-1 WHERE source_id=OLD.source_id AND OLD.missing=0 AND OLD.archived=0;
  INSERT INTO overview_source_counts(source_id,n)
    SELECT NEW.source_id,0 WHERE NEW.source_id IS NOT NULL AND NEW.missing=0 AND NEW.archived=0
    AND NOT EXISTS(SELECT 1 FROM overview_source_counts WHERE source_id=NEW.source_id);
  UPDATE overview_source_counts SET n=n+1 WHERE source_id=NEW.source_id AND NEW.missing=0 AND NEW.archived=0;

  UPDATE overview_project_counts SET n=n+(NEW.missing=0 AND NEW.archived=0)-(OLD.missing=0 AND OLD.archived=0)
    WHERE project_id IN (SELECT project_id FROM asset_projects WHERE asset_id=NEW.id);
  INSERT INTO overview_project_counts(project_id,n)
    SELECT project_id,1 FROM asset_projects x WHERE asset_id=NEW.id AND NEW.missing=0 AND NEW.archived=0
    AND NOT (OLD.missing=0 AND OLD.archived=0)
    AND NOT EXISTS(SELECT 1 FROM overview_project_counts WHERE project_id=x.project_id);
  UPDATE overview_counts SET n=n+(NEW.missing=0 AND NEW.archived=0)-(OLD.missing=0 AND OLD.archived=0)
    WHERE name='in_project' AND EXISTS(SELECT 1 FROM asset_projects WHERE asset_id=NEW.id);
  UPDATE overview_counts SET n=n+(NEW.missing=0 AND NEW.archived=0)-(OLD.missing=0 AND OLD.archived=0)
    WHERE name='tagged' AND EXISTS(SELECT 1 FROM asset_tags WHERE asset_id=NEW.id);
  UPDATE overview_counts SET n=n+(NEW.missing=2)-(OLD.missing=2)
    WHERE name='trash' AND EXISTS(SELECT 1 FROM native_removed WHERE id=NEW.id);

  UPDATE overview_counts SET n=n-1 WHERE name='dupes' AND (SELECT g.n FROM overview_exact_groups g JOIN native_exact x
    ON x.hash=g.hash WHERE x.id=OLD.id AND OLD.missing=0 AND OLD.archived=0 AND OLD.mtime=x.mtime
    AND OLD.size=x.size)>=2;
  UPDATE overview_exact_groups SET n=n-1 WHERE hash=(SELECT hash FROM native_exact WHERE id=OLD.id
    AND OLD.missing=0 AND OLD.archived=0 AND OLD.mtime=mtime AND OLD.size=size);
  INSERT INTO overview_exact_groups(hash,n)
    SELECT hash,0 FROM native_exact x WHERE id=NEW.id AND hash IS NOT NULL AND NEW.missing=0 AND NEW.archived=0
    AND NEW.mtime=mtime AND NEW.size=size AND NOT EXISTS(SELECT 1 FROM overview_exact_groups WHERE hash=x.hash);
  UPDATE overview_counts SET n=n+1 WHERE name='dupes' AND (SELECT g.n FROM overview_exact_groups g JOIN native_exact x
    ON x.hash=g.hash WHERE x.id=NEW.id AND NEW.missing=0 AND NEW.archived=0 AND NEW.mtime=x.mtime
    AND NEW.size=x.size)>=1;
  UPDATE overview_exact_groups SET n=n+1 WHERE hash=(SELECT hash FROM native_exact WHERE id=NEW.id
    AND NEW.missing=0 AND NEW.archived=0 AND NEW.mtime=mtime AND NEW.size=size);
END;

CREATE TRIGGER overview_project_link AFTER INSERT ON asset_projects
  WHEN EXISTS(SELECT 1 FROM assets WHERE id=NEW.asset_id AND missing=0 AND archived=0) BEGIN
  INSERT INTO overview_project_counts(project_id,n) SELECT NEW.project_id,0
    WHERE NOT EXISTS(SELECT 1 FROM overview_project_counts WHERE project_id=NEW.project_id);
  UPDATE overview_project_counts SET n=n+1 WHERE project_id=NEW.project_id;
  UPDATE overview_counts SET n=n+1 WHERE name='in_project'
    AND (SELECT count(*) FROM asset_projects WHERE asset_id=NEW.asset_id)=1;
END;

CREATE TRIGGER overview_project_unlink AFTER DELETE ON asset_projects
  WHEN EXISTS(SELECT 1 FROM assets WHERE id=OLD.asset_id AND missing=0 AND archived=0) BEGIN
  UPDATE overview_project_counts SET n=n-1 WHERE project_id=OLD.project_id;
  UPDATE overview_counts SET n=n-1 WHERE name='in_project'
    AND NOT EXISTS(SELECT 1 FROM asset_projects WHERE asset_id=OLD.asset_id);
END;

CREATE TRIGGER overview_tag_link AFTER INSERT ON asset_tags
  WHEN EXISTS(SELECT 1 FROM assets WHERE id=NEW.asset_id AND missing=0 AND archived=0) BEGIN
  UPDATE overview_counts SET n=n+1 WHERE name='tagged'
    AND (SELECT count(*) FROM asset_tags WHERE asset_id=NEW.asset_id)=1;
END;

CREATE TRIGGER overview_tag_unlink AFTER DELETE ON asset_tags
  WHEN EXISTS(SELECT 1 FROM assets WHERE id=OLD.asset_id AND missing=0 AND archived=0) BEGIN
  UPDATE overview_counts SET n=n-1 WHERE name='tagged'
    AND NOT EXISTS(SELECT 1 FROM asset_tags WHERE asset_id=OLD.asset_id);
END;

CREATE TRIGGER overview_removed_insert AFTER INSERT ON native_removed
  WHEN EXISTS(SELECT 1 FROM assets WHERE id=NEW.id AND missing=2) BEGIN
  UPDATE overview_counts SET n=n+1 WHERE name='trash'
    AND (SELECT count(*) FROM native_removed WHERE id=NEW.id)=1;
END;

CREATE TRIGGER overview_removed_delete AFTER DELETE ON native_removed
  WHEN EXISTS(SELECT 1 FROM assets WHERE id=OLD.id AND missing=2) BEGIN
  UPDATE overview_counts SET n=n-1 WHERE name='trash'
    AND NOT EXISTS(SELECT 1 FROM native_removed WHERE id=OLD.id);
END;

CREATE TRIGGER overview_exact_replace BEFORE INSERT ON native_exact BEGIN
  UPDATE overview_counts SET n=n-1 WHERE name='dupes' AND (SELECT g.n FROM overview_exact_groups g JOIN native_exact x
    ON x.hash=g.hash JOIN assets a ON a.id=x.id WHERE x.id=NEW.id AND a.missing=0 AND a.archived=0
    AND a.mtime=x.mtime AND a.size=x.size)>=2;
  UPDATE overview_exact_groups SET n=n-1 WHERE hash=(SELECT x.hash FROM native_exact x JOIN assets a ON a.id=x.id
    WHERE x.id=NEW.id AND a.missing=0 AND a.archived=0 AND a.mtime=x.mtime AND a.size=x.size);
END;

CREATE TRIGGER overview_exact_insert AFTER INSERT ON native_exact
  WHEN NEW.hash IS NOT NULL AND EXISTS(SELECT 1 FROM assets WHERE id=NEW.id AND missing=0 AND archived=0
    AND mtime=NEW.mtime AND size=NEW.size) BEGIN
  INSERT INTO overview_exact_groups(hash,n) SELECT NEW.hash,0
    WHERE NOT EXISTS(SELECT 1 FROM overview_exact_groups WHERE hash=NEW.hash);
  UPDATE overview_counts SET n=n+1 WHERE name='dupes'
    AND (SELECT n FROM overview_exact_groups WHERE hash=NEW.hash)>=1;
  UPDATE overview_exact_groups SET n=n+1 WHERE hash=NEW.hash;
END;

CREATE TRIGGER overview_exact_delete AFTER DELETE ON native_exact
  WHEN OLD.hash IS NOT NULL AND EXISTS(SELECT 1 FROM assets WHERE id=OLD.id AND missing=0 AND archived=0
    AND mtime=OLD.mtime AND size=OLD.size) BEGIN
  UPDATE overview_counts SET n=n-1 WHERE name='dupes'
    AND (SELECT n FROM overview_exact_groups WHERE hash=OLD.hash)>=2;
  UPDATE overview_exact_groups SET n=n-1 WHERE hash=OLD.hash;
END;
)sql";

constexpr const char* kOverviewTriggers[] = {
    "overview_asset_insert",   "overview_asset_delete",  "overview_asset_update", "overview_project_link",
    "overview_project_unlink", "overview_tag_link",      "overview_tag_unlink",   "overview_removed_insert",
    "overview_removed_delete", "overview_exact_replace", "overview_exact_insert", "overview_exact_delete",
};

struct ColumnAddition {
  const char* table;
  const char* column;
  const char* definition;
};

// Columns that libraries made before them lack; CREATE IF NOT EXISTS cannot
// add them to a table that is already there.
constexpr ColumnAddition kColumnAdditions[] = {
    {"sources", "pmode", "TEXT"},
    {"sources", "removing", "INTEGER DEFAULT 0"},
    {"assets", "meta", "TEXT"},
    {"video_preview_retries", "reason", "TEXT NOT NULL DEFAULT ''"},
    {"video_preview_retries", "attempts", "INTEGER NOT NULL DEFAULT 1"},
};

Result<bool> column_exists(Connection& conn, const char* table, const char* column) {
  auto stmt = prepare(conn, "SELECT EXISTS(SELECT 1 FROM pragma_table_info(?1) WHERE name=?2)");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, table).bind(2, column);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  return *row && stmt->int64(0) != 0;
}

Status add_missing_columns(Connection& conn) {
  for (const auto& add : kColumnAdditions) {
    auto exists = column_exists(conn, add.table, add.column);
    if (!exists) return std::move(exists).error();
    if (*exists) continue;
    const std::string sql =
        std::string("ALTER TABLE ") + add.table + " ADD COLUMN " + add.column + " " + add.definition;
    TOVI_TRY(exec_batch(conn, sql.c_str()));
  }
  return {};
}

// Earlier builds filed program source files (.ts, .d.mts) as videos. They
// are hidden for good; rows already in the trash keep their state so that
// undo still finds them.
Status repair_mistaken_video_rows(Connection& conn) {
  return exec_batch(conn, R"sql(
UPDATE assets SET missing=3
WHERE missing IN (0, 1) AND kind='video'
  AND (lower(coalesce(ext, '')) IN ('ts', '.ts')
       OR lower(path) LIKE '%.ts' OR lower(path) LIKE '%.d.mts');
)sql");
}

// Counts kept by triggers in the file. They are filled from the rows once,
// when their triggers are made; from then on every build that writes the
// rows keeps them, since the triggers live in the file. A set that lacks a
// trigger, or the row `row_check` counts, is dropped and made afresh.
struct KeptCounts {
  const char* tables;                     // the counts' tables, IF NOT EXISTS
  std::span<const char* const> triggers;  // every trigger `fill` makes
  const char* fill;                       // fills the counts, makes the triggers
  const char* row_check = nullptr;        // a count that must be 1, if any
};

Status keep_counts(Connection& conn, const KeptCounts& counts) {
  TOVI_TRY(exec_batch(conn, counts.tables));
  std::string names;
  for (const char* name : counts.triggers) names += std::string(names.empty() ? "'" : ",'") + name + "'";
  std::string sql = "SELECT (SELECT count(*) FROM sqlite_schema WHERE type='trigger' AND name IN (" + names + "))";
  auto expected = static_cast<int64_t>(counts.triggers.size());
  if (counts.row_check) {
    sql += std::string("+(") + counts.row_check + ")";
    ++expected;
  }
  auto kept = query_count(conn, sql);
  if (!kept) return std::move(kept).error();
  if (*kept == expected) return {};
  for (const char* name : counts.triggers) TOVI_TRY(exec_batch(conn, std::string("DROP TRIGGER IF EXISTS ") + name));
  return exec_batch(conn, counts.fill);
}

constexpr const char* kListCountTriggers[] = {"asset_list_counts_insert", "asset_list_counts_delete",
                                              "asset_list_counts_update"};

constexpr const char* kVisualCountTriggers[] = {
    "tovi_clip_counts_asset_insert",  "tovi_clip_counts_asset_rows",     "tovi_clip_counts_asset_delete",
    "tovi_clip_counts_asset_update",  "tovi_clip_counts_vector_replace", "tovi_clip_counts_vector_insert",
    "tovi_clip_counts_vector_delete", "tovi_clip_counts_vector_update",
};

// A count of the asset changes that can give the start-up's one-time
// upkeep work or the catalogue pass work again (a row added or deleted, a
// file's path, time, size, kind, presence or source changed, a prompt
// scan's stamp dropped), so that a start may skip the work, and the
// catalogue monitor rest, when the count stands where it stood when the
// work last finished. The token is drawn when the count is set up: a count made
// afresh never matches a record of an earlier one. The columns the upkeep
// itself writes (prompts, models, the search text) do not move it.
constexpr const char kChangeCountTable[] = R"sql(
CREATE TABLE IF NOT EXISTS asset_change_count(id INTEGER PRIMARY KEY CHECK(id=1), token INTEGER NOT NULL,
  n INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS upkeep_done(task TEXT PRIMARY KEY, key TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS upkeep_sidecar_folders(folder TEXT PRIMARY KEY, mark TEXT NOT NULL DEFAULT '');
)sql";

constexpr const char kChangeCountFill[] = R"sql(
INSERT OR REPLACE INTO asset_change_count(id,token,n) VALUES(1,random(),0);
CREATE TRIGGER asset_change_count_insert AFTER INSERT ON assets BEGIN
  UPDATE asset_change_count SET n=n+1;
END;
CREATE TRIGGER asset_change_count_update AFTER UPDATE OF id,path,mtime,size,missing,kind ON assets
  WHEN OLD.id IS NOT NEW.id OR OLD.path IS NOT NEW.path OR OLD.mtime IS NOT NEW.mtime OR OLD.size IS NOT NEW.size
    OR OLD.missing IS NOT NEW.missing OR OLD.kind IS NOT NEW.kind BEGIN
  UPDATE asset_change_count SET n=n+1;
END;
CREATE TRIGGER asset_change_count_stamp AFTER DELETE ON native_prompt_scan BEGIN
  UPDATE asset_change_count SET n=n+1;
END;
CREATE TRIGGER asset_change_count_delete AFTER DELETE ON assets BEGIN
  UPDATE asset_change_count SET n=n+1;
END;
CREATE TRIGGER asset_change_count_source AFTER UPDATE OF source_id ON assets
  WHEN OLD.source_id IS NOT NEW.source_id BEGIN
  UPDATE asset_change_count SET n=n+1;
END;
)sql";

constexpr const char* kChangeCountTriggers[] = {"asset_change_count_insert", "asset_change_count_update",
                                                "asset_change_count_stamp", "asset_change_count_delete",
                                                "asset_change_count_source"};

}  // namespace

const char* library_base_schema_sql() { return kBaseSchema; }

Status apply_library_schema(Connection& conn) {
  // The check refuses to run inside a transaction, so it comes before BEGIN.
  TOVI_TRY(check_library_integrity(conn));

  // One transaction for everything below: a failure anywhere leaves no
  // table, column, migration, version change or repair of this run behind.
  // It takes the write lock first: a transaction that reads before it
  // writes cannot wait for another process's write, whose commit would
  // leave its snapshot behind, and would fail at once as busy.
  auto tx = begin_immediate(conn);
  if (!tx) return std::move(tx).error();

  TOVI_TRY(exec_batch(conn, kBaseSchema));
  for (const char* batch : kSmallBatches) TOVI_TRY(exec_batch(conn, batch));
  TOVI_TRY(exec_batch(conn, kFeatureTables));
  TOVI_TRY(add_missing_columns(conn));
  TOVI_TRY(migrate_library_schema(conn));
  TOVI_TRY(exec_batch(conn, kListIndexes));
  TOVI_TRY(exec_batch(conn, kFileIndexes));
  TOVI_TRY(exec_batch(conn, kPageIndexes));
  TOVI_TRY(exec_batch(conn, kPromptIndexes));
  TOVI_TRY(exec_batch(conn, kVisualIndexes));
  TOVI_TRY(keep_counts(conn, {kListCountTable, kListCountTriggers, kListCountFill}));
  TOVI_TRY(keep_counts(conn, {kVisualCountTable, kVisualCountTriggers, kVisualCountFill}));
  TOVI_TRY(keep_counts(conn, {kOverviewCountTable, kOverviewTriggers, kOverviewCountFill}));
  // A change count without its row is made afresh too, with a new token.
  TOVI_TRY(keep_counts(conn, {kChangeCountTable, kChangeCountTriggers, kChangeCountFill,
                              "SELECT count(*) FROM asset_change_count WHERE id=1"}));
  TOVI_TRY(repair_mistaken_video_rows(conn));
  return tx->commit();
}

}  // namespace tovi
