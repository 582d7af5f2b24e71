/*
 * Runs `apply_library_schema` on throwaway SQLite libraries and compares what it leaves behind
 * with literal expectations. A test opens a library with `open_library_db`, brings it to some
 * starting state (empty, current, old, damaged or in use), applies the schema, and then reads the
 * result back as text rows through `rows_of` or as a number through `int_of`. Several tests apply
 * the schema twice: the first call builds the tables, and the second shows how a start-up treats
 * rows or losses that came in between. The later tests write through plain SQL, so that the
 * triggers, not C++ code, have to keep the counts and dependent rows right. Each test has its own
 * folder and connection, so none relies on another having run.
 */
#include "core/runtime/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/runtime/db.h"
#include "tests/core/runtime/library_fixtures.h"
#include "tests/support/test_support.h"

namespace tovi {
namespace {

using test::column_names;
using test::dump_library;
using test::exec_ok;
using test::int_of;
using test::open_library_db;
using test::rows_of;

// Folds a list into one string, so that a whole column list or query plan can be compared or
// searched in one go and a failure prints it on one line.
std::string joined(const std::vector<std::string>& parts, const char* sep = ",") {
  std::string out;
  for (const auto& p : parts) {
    // The test looks at the text so far, not at the position: {"id","name"} gives "id,name", while
    // an empty first part would get no separator after it.
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The `assets` columns in table order up to `meta`. The comparisons are on the exact joined
// string, so a column added, dropped or moved in the schema has to be changed here at the same
// position.
const char* const kAssetBaseColumns =
    "id,path,dir,source_id,name,ext,kind,size,mtime,btime,added_at,width,height,duration,fps,codec,has_audio,"
    "status,frames,color,hue,qhash,prompt,prompt_src,model,model_manual,note,atype,atype_manual,pick,grp,"
    "grp_manual,missing,embedded,tv,meta";
// Kept apart from the base list because these columns come from a migration and stand after
// `meta`, in a new library and in an upgraded one alike. A test joins the two lists with a comma.
const char* const kAssetMigrationColumns =
    "archived,archived_at,source_url,storage,rating,tags_text,ocr_text,primary_version_id";

// Pins the complete shape of a new library: a table, index or trigger that is added, lost or
// renamed fails here until its list is brought in line.
TEST(LibrarySchemaTest, EmptyDatabaseGetsEveryTableIndexTriggerAndSingleton) {
  test::TempDir dir;
  Connection db = open_library_db(dir / "library.db");
  auto st = apply_library_schema(db);
  ASSERT_TRUE(st.ok()) << st.error().joined();

  struct TableCase {
    const char* table;
    // A string rather than a `const char*`, because the entry for `assets` is put together at run
    // time from the two column lists.
    std::string columns;
  };
  // The entries may stand in any order, since they are sorted before the names are compared. The
  // order of the columns within an entry does count.
  const TableCase tables[] = {
      {"settings", "key,value"},
      {"projects", "id,name,created_at,parent_id,sort_order,cover_asset_id,pinned"},
      {"sources", "id,path,kind,project_id,added_at,pmode,removing"},
      {"assets", std::string(kAssetBaseColumns) + "," + kAssetMigrationColumns},
      {"asset_projects", "asset_id,project_id"},
      {"tags", "id,name"},
      {"asset_tags", "asset_id,tag_id"},
      {"embeddings", "asset_id,vec"},
      {"prompt_cats", "id,name,parent_id,sort"},
      {"prompts", "id,title,text,model,cat_id,asset_id,created_at,used_at"},
      {"prompt_thumbs", "prompt_id,thumb_url,local_rel,updated_at"},
      {"tovi_staging_folders", "id,kind,path,pid,made_ms,dev,ino"},
      {"workspace_notes", "id,title,body,project_id,updated"},
      {"native_print", "id,stamp,digest,print,aspect"},
      {"native_ignore", "a,b"},
      {"native_visual_pairs", "a,b,score"},
      {"native_visual_index", "id,stamp"},
      {"native_exact", "id,mtime,size,hash"},
      {"native_removed", "batch,id,source,dest"},
      {"native_undo", "id,method,data"},
      {"native_import", "id,method,args,state,output,finished"},
      {"native_prompt_scan", "asset_id,stamp"},
      {"clip_index_stamp", "asset_id,mtime,fail"},
      {"tovi_boards", "id,name,data,rev,updated"},
      {"tovi_zurar_docs", "id,digest,path,name,width,height,pages"},
      {"tovi_capture", "id,name,kind,file,asset,body,project,tag,note,added"},
      {"tovi_capture_note", "entry,note_id"},
      {"tovi_speech_meta", "asset,stamp,error"},
      {"tovi_passages", "asset,offset,stop,body"},
      {"tovi_speech_job", "id,token,kind,pid,cancel,message,started"},
      {"tovi_gateway_stat_events", "ticket,idx,body"},
      {"tool_asset_ratings", "asset_id,value"},
      {"tool_disabled", "id"},
      {"tool_results", "asset_id,input_id,tool,created_at"},
      {"tool_state", "key,data"},
      {"tool_flows", "id,name,data"},
      {"tool_plugins", "id,name,manifest,enabled"},
      {"tovi_skills_favorites", "name,created_at"},
      {"nw_files", "url,path,session,node,prompt,model,upload,at"},
      {"nw_canvases", "session,title,folder,files,at,upd,total,want"},
      {"nw_stats", "session,upd,json"},
      {"lt_files", "url,path,session,node,prompt,model,upload,at"},
      {"lt_canvases", "session,title,folder,files,at,upd,total,want"},
      {"lt_stats", "session,upd,json"},
      {"wr_files", "url,path,session,node,prompt,model,upload,at"},
      {"wr_canvases", "session,title,folder,files,at,upd,total,want"},
      {"wr_stats", "session,upd,json"},
      {"asset_manual_order", "manual_scope,manual_asset_id,sort_mtime,sort_sub"},
      {"asset_list_counts", "missing,archived,pick,kind,atype,n"},
      {"overview_counts", "name,n"},
      {"overview_source_counts", "source_id,n"},
      {"overview_project_counts", "project_id,n"},
      {"overview_exact_groups", "hash,n"},
      {"asset_change_count", "id,token,n"},
      {"upkeep_done", "task,key"},
      {"upkeep_sidecar_folders", "folder,mark"},
      {"asset_probe_failures", "asset_id,mtime,size,readers,reason"},
      {"video_preview_retries", "asset_id,revision,retry_at,reason,attempts"},
      {"smart_folders", "id,name,icon,query_json,pinned,sort_order,created_at,updated_at"},
      {"asset_versions",
       "id,asset_id,ver_no,label,storage,path,ext,size,hash,width,height,duration,tool_id,params_json,created_at,"
       "file_id"},
      {"asset_palettes", "asset_id,rank,hex,r,g,b,lab_l,lab_a,lab_b,weight"},
      {"assets_fts", "name,prompt,tags,note,body"},
      {"native_jobs",
       "id,lane,priority,payload_json,state,attempt,max_attempts,checkpoint_json,error,created_at,updated_at"},
      {"file_operations", "id,kind,state,payload,error,created_at,updated_at"},
      {"storage_roots", "id,path,kind,created_at"},
      {"media_files", "id,ownership,hash,size,created_at,observed_mtime,hash_checked_at"},
      {"file_locations", "file_id,root_id,relative_path,absolute_path"},
      {"asset_files", "asset_id,file_id"},
      {"local_auth_state", "key,value"},
      {"recording_sessions",
       "id,kind,state,directory,final_path,asset_id,config_json,error_code,created_at,updated_at"},
      {"model_service_config", "id,root,idle_minutes,memory_budget_mib,proxy"},
      {"model_service_requests", "model,token,action,state,source,started_at,done,total,cancel"},
      {"tovi_model_versions", "model_id,artifact,revision,directory,manifest,verified_at"},
      {"tovi_model_selection", "model_id,active,previous"},
      {"tovi_model_jobs", "model_id,artifact,revision,root,manifest,state,updated_at"},
      {"tovi_model_store_identity", "id,nonce"},
      {"tovi_model_removals", "model_id,pending,requested_at"},
      {"tovi_clip_vectors", "asset_id,revision,mtime,vec,fail"},
      {"tovi_clip_published_index", "id,model_revision,vector_revision"},
      {"tovi_clip_counts", "revision,covered,done"},
      {"tovi_clip_state", "id,eligible,token"},
      {"tovi_speech_model_progress", "token,done,total"},
      {"tovi_speech_model_failures", "asset,stamp,error"},
      {"tovi_speech_model_outputs", "asset,revision,stamp"},
      {"tovi_speech_model_passages", "asset,revision,entry,offset,stop,body"},
  };
  // The names are gathered from the same cases, so one list serves both checks: the loop finds a
  // listed table with wrong columns, and the query after it finds a table that nobody listed.
  std::vector<std::string> expected_tables;
  for (const auto& c : tables) {
    EXPECT_EQ(joined(column_names(db, c.table)), c.columns) << c.table;
    expected_tables.push_back(c.table);
  }
  // `std::sort` orders by bytes, as SQLite's default collation does for `ORDER BY name`, so the
  // two lists line up, underscores included.
  std::sort(expected_tables.begin(), expected_tables.end());
  // The second pattern leaves out the helper tables SQLite keeps for the full-text table. It needs
  // at least one character after `assets_fts`, so `assets_fts` itself stays in the result and has
  // to be listed.
  EXPECT_EQ(rows_of(db,
                    "SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                    "AND name NOT LIKE 'assets_fts_%' ORDER BY name"),
            expected_tables);

  // Each entry is the index name and its table, joined by the bar that `rows_of` puts between
  // columns. The list is compared as it stands, so a new entry must go in at its sorted place.
  const std::vector<std::string> indexes = {
      "a_archived|assets",
      "a_grp|assets",
      "a_kind_active|assets",
      "a_qhash|assets",
      "a_rating|assets",
      "a_source|assets",
      "a_status|assets",
      "ap_lab|asset_palettes",
      "ap_p|asset_projects",
      "asset_files_file|asset_files",
      "assets_list_counts|assets",
      "assets_list_pick_counts|assets",
      "assets_page_added|assets",
      "assets_page_duration|assets",
      "assets_page_kind|assets",
      "assets_page_manual|assets",
      "assets_page_mtime|assets",
      "assets_page_name|assets",
      "assets_page_picks|assets",
      "assets_page_size|assets",
      "assets_page_versions|assets",
      "assets_pending_video_preview|assets",
      "assets_visual|assets",
      "at_t|asset_tags",
      "av_asset|asset_versions",
      "file_locations_root|file_locations",
      "file_operations_pending|file_operations",
      "media_checksums_pending|media_files",
      "native_asset_size|assets",
      "native_exact_hash|native_exact",
      "native_removed_asset|native_removed",
      "native_removed_expiry|native_removed",
      "native_visual_score|native_visual_pairs",
      "nj_pick|native_jobs",
      "p_parent|projects",
      "prompts_text|prompts",
      "prompts_title_cat|prompts",
      "recording_sessions_recovery|recording_sessions",
      "tovi_clip_vectors_current|tovi_clip_vectors",
      "tovi_clip_vectors_mtime|tovi_clip_vectors",
      "tovi_passage_asset|tovi_passages",
      "version_file|asset_versions",
  };
  // Names starting with `sqlite_autoindex_` belong to indexes SQLite makes by itself for UNIQUE
  // and PRIMARY KEY constraints. They are left out because they follow from the table definitions.
  EXPECT_EQ(rows_of(db,
                    "SELECT name, tbl_name FROM sqlite_schema WHERE type='index' "
                    "AND name NOT LIKE 'sqlite_autoindex_%' ORDER BY name"),
            indexes);

  // Sorted by name, like the indexes. The table after the bar matters as much as the name:
  // `asset_change_count_stamp` listens to `native_prompt_scan`, while the other four of its family
  // listen to `assets`.
  const std::vector<std::string> triggers = {
      "asset_change_count_delete|assets",
      "asset_change_count_insert|assets",
      "asset_change_count_source|assets",
      "asset_change_count_stamp|native_prompt_scan",
      "asset_change_count_update|assets",
      "asset_list_counts_delete|assets",
      "asset_list_counts_insert|assets",
      "asset_list_counts_update|assets",
      "assets_fts_cleanup|assets",
      "clip_stamp_delete|assets",
      "native_indices_delete|assets",
      "native_print_delete|assets",
      "native_prompt_delete|assets",
      "overview_asset_delete|assets",
      "overview_asset_insert|assets",
      "overview_asset_update|assets",
      "overview_exact_delete|native_exact",
      "overview_exact_insert|native_exact",
      "overview_exact_replace|native_exact",
      "overview_project_link|asset_projects",
      "overview_project_unlink|asset_projects",
      "overview_removed_delete|native_removed",
      "overview_removed_insert|native_removed",
      "overview_tag_link|asset_tags",
      "overview_tag_unlink|asset_tags",
      "prompt_thumbs_delete|prompts",
      "tovi_asset_drop|assets",
      "tovi_clip_counts_asset_delete|assets",
      "tovi_clip_counts_asset_insert|assets",
      "tovi_clip_counts_asset_rows|assets",
      "tovi_clip_counts_asset_update|assets",
      "tovi_clip_counts_vector_delete|tovi_clip_vectors",
      "tovi_clip_counts_vector_insert|tovi_clip_vectors",
      "tovi_clip_counts_vector_replace|tovi_clip_vectors",
      "tovi_clip_counts_vector_update|tovi_clip_vectors",
      "tovi_clip_vectors_delete|assets",
      "tovi_model_speech_outputs_delete|assets",
  };
  EXPECT_EQ(rows_of(db, "SELECT name, tbl_name FROM sqlite_schema WHERE type='trigger' ORDER BY name"), triggers);

  // NULL would be printed as ∅, so the gaps here are empty strings: id 1, empty token and kind,
  // pid 0, cancel 0, empty message, started 0. The row has to exist from the start, with exactly
  // these values.
  EXPECT_EQ(rows_of(db, "SELECT * FROM tovi_speech_job"), std::vector<std::string>{"1|||0|0||0"});
  // Read against the columns: id 1, an empty root, 5 idle minutes, a memory budget of 0 and the
  // proxy setting "system".
  EXPECT_EQ(rows_of(db, "SELECT * FROM model_service_config"), std::vector<std::string>{"1||5|0|system"});
  // The nonce is checked by its form and not by its value: 32 characters, none outside 0-9 and
  // a-f. GLOB is case-sensitive, so upper-case digits would fail too.
  EXPECT_EQ(int_of(db,
                   "SELECT count(*) FROM tovi_model_store_identity WHERE id=1 AND length(nonce)=32 "
                   "AND nonce NOT GLOB '*[^0-9a-f]*'"),
            1);
  // Only the starting count is fixed here; the row's token is left out of the comparison.
  EXPECT_EQ(int_of(db, "SELECT count(*) FROM asset_change_count WHERE id=1 AND n=0"), 1);
  EXPECT_EQ(int_of(db, "PRAGMA user_version"), 6);
  // A transaction left open would take in the caller's later statements on this connection, and
  // they would be lost if it were rolled back.
  EXPECT_FALSE(in_transaction(db));
}

// The test above compares column names alone. This one also holds the types, NOT NULL flags,
// defaults and primary key, which decide what an insert that leaves columns out will store.
TEST(LibrarySchemaTest, AssetColumnsCarryTheirDefinitions) {
  test::TempDir dir;
  Connection db = open_library_db(dir / "library.db");
  ASSERT_TRUE(apply_library_schema(db).ok());
  // Each row reads name, type, NOT NULL flag, default, primary key. The default is the SQL text of
  // the expression, so '' with its quotes means an empty string and ∅ means no default. The NOT
  // NULL columns near the end each have a default, which SQLite demands when such a column is
  // added to an existing table.
  const std::vector<std::string> expected = {
      "id|INTEGER|0|∅|1",
      "path|TEXT|0|∅|0",
      "dir|TEXT|0|∅|0",
      "source_id|INTEGER|0|∅|0",
      "name|TEXT|0|∅|0",
      "ext|TEXT|0|∅|0",
      "kind|TEXT|0|∅|0",
      "size|INTEGER|0|∅|0",
      "mtime|INTEGER|0|∅|0",
      "btime|INTEGER|0|∅|0",
      "added_at|INTEGER|0|∅|0",
      "width|INTEGER|0|∅|0",
      "height|INTEGER|0|∅|0",
      "duration|REAL|0|∅|0",
      "fps|REAL|0|∅|0",
      "codec|TEXT|0|∅|0",
      "has_audio|INTEGER|0|∅|0",
      "status|INTEGER|0|0|0",
      "frames|INTEGER|0|0|0",
      "color|TEXT|0|∅|0",
      "hue|TEXT|0|∅|0",
      "qhash|TEXT|0|∅|0",
      "prompt|TEXT|0|∅|0",
      "prompt_src|TEXT|0|∅|0",
      "model|TEXT|0|∅|0",
      "model_manual|INTEGER|0|0|0",
      "note|TEXT|0|∅|0",
      "atype|TEXT|0|''|0",
      "atype_manual|INTEGER|0|0|0",
      "pick|INTEGER|0|0|0",
      "grp|TEXT|0|∅|0",
      "grp_manual|INTEGER|0|0|0",
      "missing|INTEGER|0|0|0",
      "embedded|INTEGER|0|0|0",
      "tv|INTEGER|0|0|0",
      "meta|TEXT|0|∅|0",
      "archived|INTEGER|1|0|0",
      "archived_at|INTEGER|0|∅|0",
      "source_url|TEXT|1|''|0",
      "storage|TEXT|1|'linked'|0",
      "rating|INTEGER|1|0|0",
      "tags_text|TEXT|1|''|0",
      "ocr_text|TEXT|1|''|0",
      "primary_version_id|INTEGER|0|∅|0",
  };
  // `notnull` is also an SQL keyword, so it is quoted to be read as a column name.
  EXPECT_EQ(rows_of(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('assets')"), expected);
}

// Rows of a library in use, touching the tables the repair and the
// migrations care about.
void add_sample_rows(Connection& db) {
  // Parents go in before the rows that name them, so foreign keys hold at each statement. Asset 2
  // looks like a mistaken TypeScript video but has `missing` 2, a state the repair leaves alone,
  // so a further run has no reason to write to it. The search row 16 is slot 0 of asset 1, counted
  // as 1 × 16 + 0.
  exec_ok(db, R"sql(
INSERT INTO settings VALUES('nativePause', 'false');
INSERT INTO projects(id, name, created_at) VALUES(1, 'p', 5);
INSERT INTO sources(id, path, kind, project_id, added_at) VALUES(1, '/lib', 'folder', 1, 5);
INSERT INTO assets(id, path, dir, source_id, name, ext, kind, size, mtime, missing)
  VALUES(1, '/lib/a.png', '/lib', 1, 'a.png', 'png', 'image', 10, 20, 0),
        (2, '/lib/b.ts', '/lib', 1, 'b.ts', 'ts', 'video', 10, 20, 2);
INSERT INTO asset_projects VALUES(1, 1);
INSERT INTO media_files(id, ownership, hash, size, created_at) VALUES(1, 'linked', '', 10, 5);
INSERT INTO asset_files VALUES(1, 1);
INSERT INTO assets_fts(rowid, name) VALUES(16, 'a');
)sql");
}

// Start-up applies the schema to a library that is already current, so a repeated run must neither
// alter rows nor write them again with the same values.
TEST(LibrarySchemaTest, SecondRunChangesNothing) {
  test::TempDir dir;
  Connection db = open_library_db(dir / "library.db");
  ASSERT_TRUE(apply_library_schema(db).ok());
  add_sample_rows(db);
  const auto before = dump_library(db);
  // SQLite's running total of rows inserted, updated or deleted on this connection. It catches
  // what the dump can't: an update that stores the value already there leaves the dump equal but
  // still raises the total.
  const int changes_before = sqlite3_total_changes(db.get());

  auto st = apply_library_schema(db);
  ASSERT_TRUE(st.ok()) << st.error().joined();
  EXPECT_EQ(sqlite3_total_changes(db.get()), changes_before);
  EXPECT_EQ(dump_library(db), before);
}

// Forgetting an asset asks whether another still names its file and
// whether its root keeps a location; without an index each question read
// the whole table, once for every asset taken back.
TEST(LibrarySchemaTest, TheMediaFileIndexIsSearchedByFileAndByRoot) {
  test::TempDir dir;
  Connection db = open_library_db(dir / "library.db");
  ASSERT_TRUE(apply_library_schema(db).ok());
  // A plan's statement is not prepared again after a schema change (it
  // reads no table), so each reading is a statement of its own.
  int readings = 0;
  // Returns the planner's description of a query without running the query. The number goes into a
  // trailing SQL comment, which changes the statement's text but not its meaning. It has to come
  // last, since `--` hides the rest of the line.
  const auto plan = [&](const std::string& sql) {
    return joined(rows_of(db, "EXPLAIN QUERY PLAN " + sql + " -- " + std::to_string(++readings)), "\n");
  };
  // The expected text says COVERING because the index alone can answer: the query selects a
  // constant and tests one column, so the table is not read.
  const struct {
    const char* sql;
    const char* search;
  } lookups[] = {
      {"SELECT 1 FROM asset_files WHERE file_id=1", "SEARCH asset_files USING COVERING INDEX asset_files_file"},
      {"SELECT 1 FROM file_locations WHERE root_id=1",
       "SEARCH file_locations USING COVERING INDEX file_locations_root"},
  };
  // A substring search, because a plan row also carries id columns and the condition being
  // searched on.
  for (const auto& lookup : lookups)
    EXPECT_NE(plan(lookup.sql).find(lookup.search), std::string::npos) << plan(lookup.sql);

  // A library from a build without them gains them at its next start.
  exec_ok(db, "DROP INDEX asset_files_file; DROP INDEX file_locations_root;");
  // Shows that the check can fail: with the index gone the same query scans the table. Without
  // this step, the search found after the next run would not prove that the run had put the index
  // back.
  EXPECT_NE(plan(lookups[0].sql).find("SCAN asset_files"), std::string::npos) << plan(lookups[0].sql);
  ASSERT_TRUE(apply_library_schema(db).ok());
  for (const auto& lookup : lookups)
    EXPECT_NE(plan(lookup.sql).find(lookup.search), std::string::npos) << plan(lookup.sql);
}

// Every catalogue pass asks for the expired trash; the question is answered
// through an index of the batches' times, with the answer of a reading of
// every entry, whatever the batch ids hold.
TEST(LibrarySchemaTest, ExpiredTrashIsFoundThroughTheIndexOfBatchTimes) {
  test::TempDir dir;
  Connection db = open_library_db(dir / "library.db");
  ASSERT_TRUE(apply_library_schema(db).ok());
  // The entries around the limit of 3000 are 2999, which is expired, and 3000, which is not. The
  // others test the form of the id: 'x1000', '', NULL, ' 1000' and '-1000' do not start with a
  // digit and so fail the GLOB, even though the last two would cast to numbers below 3000.
  exec_ok(db,
          "INSERT INTO native_removed(batch,id,source,dest) VALUES"
          "('1000-1-00000000000000000001',1,'s','d'),('2999-1-00000000000000000002',2,'s','d'),"
          "('3000-1-00000000000000000003',3,'s','d'),('5000-1-00000000000000000004',4,'s','d'),"
          "('x1000',5,'s','d'),('',6,'s','d'),('0012abc',7,'s','d'),('1000',8,'s','d'),(NULL,9,'s','d'),"
          "(' 1000',10,'s','d'),('-1000',11,'s','d')");
  // The statement of the expiry, and the same question asked of every entry.
  const std::string where = "WHERE batch GLOB '[0-9]*' AND CAST(batch AS INTEGER)<3000";
  // Both queries share the text of the condition, so they can differ only in how they reach the
  // rows.
  const std::string expiry = "SELECT batch,id,source,dest FROM native_removed " + where;
  const std::string plan = joined(rows_of(db, "EXPLAIN QUERY PLAN " + expiry), "\n");
  EXPECT_NE(plan.find("SEARCH native_removed USING INDEX native_removed_expiry"), std::string::npos) << plan;
  // Sorting by id outside takes the reading order out of the comparison, as an index yields rows
  // in its own order and a table scan in another.
  const auto ids = [&](const std::string& sql) { return rows_of(db, "SELECT id FROM (" + sql + ") ORDER BY id"); };
  // 1 and 2 cast to 1000 and 2999, because CAST reads the leading digits and stops at the dash. 7
  // casts to 12 from '0012abc', and 8 is a bare 1000.
  const std::vector<std::string> expired = {"1", "2", "7", "8"};
  EXPECT_EQ(ids(expiry), expired);
  // NOT INDEXED keeps SQLite from using the index, so this is the plain reading of the table that
  // the indexed answer must agree with.
  EXPECT_EQ(ids("SELECT batch,id,source,dest FROM native_removed NOT INDEXED " + where), expired);
}

// The kept counts have two sources: a first fill from the existing rows, and triggers from then
// on. The test removes the triggers and the counts to make the fill happen, then follows writes of
// several kinds.
TEST(LibrarySchemaTest, ListCountsAreFilledOnceAndFollowEveryAssetWrite) {
  test::TempDir dir;
  Connection db = open_library_db(dir / "library.db");
  ASSERT_TRUE(apply_library_schema(db).ok());
  // A library from a build without the kept counts: rows, no triggers.
  ASSERT_TRUE(exec_batch(db,
                         "DROP TRIGGER asset_list_counts_insert; DROP TRIGGER asset_list_counts_delete; "
                         "DROP TRIGGER asset_list_counts_update; DELETE FROM asset_list_counts;")
                  .ok());
  // Written while the triggers are gone, so these four rows reach the counts only through the
  // fill. They cover a NULL kind, and both a NULL and an empty atype, which must stay separate
  // groups.
  ASSERT_TRUE(exec_batch(db,
                         "INSERT INTO assets(path,kind,atype,missing,pick) VALUES('/a','image','x',0,0),"
                         "('/b','image','x',0,1),('/c','video',NULL,1,0),('/d',NULL,'',0,0)")
                  .ok());
  // A group may be spread over several rows or have dropped to zero. Summing joins the former and
  // HAVING hides the latter, so the result has the form of a fresh count. `ifnull` gives NULL a
  // visible mark that differs from the empty string.
  const char* kept =
      "SELECT missing,archived,pick,ifnull(kind,'∅'),ifnull(atype,'∅'),sum(n) FROM asset_list_counts "
      "GROUP BY 1,2,3,4,5 HAVING sum(n)>0 ORDER BY 1,2,3,4,5";
  // The reference: the same groups counted from the assets themselves, where a group without
  // assets yields no row.
  const char* counted =
      "SELECT missing,archived,pick,ifnull(kind,'∅'),ifnull(atype,'∅'),count(*) FROM assets "
      "GROUP BY 1,2,3,4,5 ORDER BY 1,2,3,4,5";
  ASSERT_TRUE(apply_library_schema(db).ok());
  // '/a' gives the first row, '/d' the second with its NULL kind and empty atype, '/b' the picked
  // one and '/c' the missing video with a NULL atype.
  const std::vector<std::string> filled = {"0|0|0|image|x|1", "0|0|0|∅||1", "0|0|1|image|x|1", "1|0|0|video|∅|1"};
  EXPECT_EQ(rows_of(db, kept), filled);

  struct Step {
    const char* label;
    const char* sql;
  };
  // The steps build on each other, so their order counts. The upsert meets the existing '/b' and
  // changes only its `missing`: the asset must move to another group, not be counted a second
  // time, and its kind stays 'image'.
  const Step steps[] = {
      {"insert", "INSERT INTO assets(path,kind,atype) VALUES('/e','audio','y'),('/f',NULL,NULL)"},
      {"archive and pick", "UPDATE assets SET archived=1,pick=1 WHERE path IN ('/a','/e')"},
      {"change kind and type", "UPDATE assets SET kind='image',atype=NULL WHERE path='/f'"},
      {"set without change", "UPDATE assets SET missing=missing,kind=kind"},
      {"upsert", "INSERT INTO assets(path,kind) VALUES('/b','video') ON CONFLICT(path) DO UPDATE SET missing=2"},
      {"delete", "DELETE FROM assets WHERE path IN ('/c','/d')"},
  };
  // Comparing after each step names the first write that breaks the counts, which a single check
  // at the end could not do.
  for (const Step& step : steps) {
    ASSERT_TRUE(exec_batch(db, step.sql).ok()) << step.label;
    EXPECT_EQ(rows_of(db, kept), rows_of(db, counted)) << step.label;
  }
  // A literal result as well, since two queries would also agree if both came back empty. '/f'
  // became an image without atype, '/e' and '/a' are archived and picked, '/b' has `missing` 2,
  // and '/c' and '/d' are gone.
  EXPECT_EQ(rows_of(db, kept),
            (std::vector<std::string>{"0|0|0|image|∅|1", "0|1|1|audio|y|1", "0|1|1|image|x|1", "2|0|1|image|x|1"}));
}

// The change count moves with every asset change that can make the
// start-up's upkeep necessary again, whoever writes it, and stands for the
// writes of that upkeep itself; it is made afresh, with a new token, when
// its row or a trigger is gone.
TEST(LibrarySchemaTest, ChangeCountFollowsTheChangesThatGiveUpkeepWorkAgain) {
  test::TempDir dir;
  Connection db = open_library_db(dir / "library.db");
  ASSERT_TRUE(apply_library_schema(db).ok());
  // Asset 2 starts with `missing` 1 so that a later step can bring it back, and asset 1 gets a
  // stamp so that a later step can drop it.
  ASSERT_TRUE(exec_batch(db,
                         "INSERT INTO assets(id,path,kind,mtime,size,missing) VALUES(1,'/a.png','image',1,2,0),"
                         "(2,'/b.png','image',1,2,1); INSERT INTO native_prompt_scan VALUES(1,'s')")
                  .ok());
  const char* count = "SELECT n FROM asset_change_count";
  struct Step {
    const char* label;
    const char* sql;
    // How far the count must rise. Zero is a requirement too: those writes must leave the count
    // where it is.
    int64_t moves;
  };
  // The steps run in order on the same rows. Asset 2 becomes 10 before a stamp is written for 10,
  // and asset 1's stamp is dropped before asset 1 is deleted, so the last step measures the
  // deletion alone. The source goes from NULL to 3, a change that a plain `<>` in SQL would not
  // notice.
  const Step steps[] = {
      {"an insert", "INSERT INTO assets(path,kind) VALUES('/c.png','image')", 1},
      {"two inserts", "INSERT INTO assets(path,kind) VALUES('/d.png','image'),('/e.png','video')", 2},
      {"a path", "UPDATE assets SET path='/a2.png' WHERE id=1", 1},
      {"a write time", "UPDATE assets SET mtime=5 WHERE id=1", 1},
      {"a size", "UPDATE assets SET size=7 WHERE id=1", 1},
      {"presence", "UPDATE assets SET missing=0 WHERE id=2", 1},
      {"a kind", "UPDATE assets SET kind='video' WHERE id=1", 1},
      {"an id", "UPDATE assets SET id=10 WHERE id=2", 1},
      {"the same values again", "UPDATE assets SET path=path,mtime=mtime,size=size,missing=missing,kind=kind", 0},
      {"the prompt columns and the search text",
       "UPDATE assets SET prompt='p',prompt_src='文件名',model='m',tags_text='t',note='n'", 0},
      {"a stamp written and rewritten",
       "INSERT INTO native_prompt_scan VALUES(10,'x') ON CONFLICT(asset_id) DO UPDATE SET stamp=excluded.stamp; "
       "UPDATE native_prompt_scan SET stamp='y' WHERE asset_id=1",
       0},
      {"a stamp dropped", "DELETE FROM native_prompt_scan WHERE asset_id=1", 1},
      {"a source", "UPDATE assets SET source_id=3 WHERE id=1", 1},
      {"the same sources again", "UPDATE assets SET source_id=source_id", 0},
      {"a row deleted", "DELETE FROM assets WHERE id=1", 1},
  };
  for (const Step& step : steps) {
    // A difference is taken because the count is not zero here: the two assets inserted above have
    // already moved it.
    const int64_t before = int_of(db, count);
    ASSERT_TRUE(exec_batch(db, step.sql).ok()) << step.label;
    EXPECT_EQ(int_of(db, count) - before, step.moves) << step.label;
  }

  // The steps add 12 to the 2 from the first inserts, so `n` is 14 by now. A run on an intact
  // library must keep both values, or an earlier reading of them would look out of date for no
  // reason.
  const int64_t token = int_of(db, "SELECT token FROM asset_change_count");
  const int64_t n = int_of(db, count);
  ASSERT_TRUE(apply_library_schema(db).ok());
  EXPECT_EQ(int_of(db, "SELECT token FROM asset_change_count"), token);
  EXPECT_EQ(int_of(db, count), n);
  // A library of a build that kept fewer triggers gains them with a new token.
  for (const char* lose : {"DELETE FROM asset_change_count", "DROP TRIGGER asset_change_count_update",
                           "DROP TRIGGER asset_change_count_delete; DROP TRIGGER asset_change_count_source"}) {
    // Read anew in each round, because the round before has already replaced the token.
    const int64_t old_token = int_of(db, "SELECT token FROM asset_change_count");
    ASSERT_TRUE(exec_batch(db, lose).ok()) << lose;
    ASSERT_TRUE(apply_library_schema(db).ok()) << lose;
    // The count starts again at 0 and can reach old values again. The new token is what tells such
    // a value from the same number before the loss.
    EXPECT_NE(int_of(db, "SELECT token FROM asset_change_count"), old_token) << lose;
    EXPECT_EQ(int_of(db, count), 0) << lose;
    // The rebuild must bring back the whole family of five, whichever of them was dropped,
    // including the one on `native_prompt_scan`.
    EXPECT_EQ(
        int_of(db, "SELECT count(*) FROM sqlite_schema WHERE type='trigger' AND name LIKE 'asset_change_count_%'"), 5)
        << lose;
  }
}

// The tables are made by hand before the schema is first applied. A table that already exists is
// not created again, so its missing columns have to be added in place with the rows kept.
TEST(LibrarySchemaTest, OldLibraryGainsMissingColumns) {
  test::TempDir dir;
  Connection db = open_library_db(dir / "library.db");
  // The oldest libraries: no pmode or removing on sources, no meta on assets,
  // no reason or attempts on the preview retries.
  exec_ok(db, R"sql(
CREATE TABLE sources(id INTEGER PRIMARY KEY, path TEXT UNIQUE, kind TEXT, project_id INTEGER, added_at INTEGER);
CREATE TABLE assets(id INTEGER PRIMARY KEY, path TEXT UNIQUE, dir TEXT, source_id INTEGER, name TEXT, ext TEXT,
  kind TEXT, size INTEGER, mtime INTEGER, btime INTEGER, added_at INTEGER, width INTEGER, height INTEGER,
  duration REAL, fps REAL, codec TEXT, has_audio INTEGER, status INTEGER DEFAULT 0, frames INTEGER DEFAULT 0,
  color TEXT, hue TEXT, qhash TEXT, prompt TEXT, prompt_src TEXT, model TEXT, model_manual INTEGER DEFAULT 0,
  note TEXT, atype TEXT DEFAULT '', atype_manual INTEGER DEFAULT 0, pick INTEGER DEFAULT 0, grp TEXT,
  grp_manual INTEGER DEFAULT 0, missing INTEGER DEFAULT 0, embedded INTEGER DEFAULT 0, tv INTEGER DEFAULT 0);
INSERT INTO sources VALUES(1, '/lib', 'folder', NULL, 5), (2, '/one.png', 'file', NULL, 6);
INSERT INTO assets(id, path, kind, source_id, size) VALUES(7, '/lib/x.png', 'image', 1, 33);
CREATE TABLE video_preview_retries(asset_id INTEGER PRIMARY KEY, revision INTEGER NOT NULL, retry_at INTEGER NOT NULL);
INSERT INTO video_preview_retries VALUES(7, 1000, 2000);
)sql");

  auto st = apply_library_schema(db);
  ASSERT_TRUE(st.ok()) << st.error().joined();

  // Added columns land at the end of a table, so an upgraded `sources` has the same column order
  // as a new one.
  EXPECT_EQ(joined(column_names(db, "sources")), "id,path,kind,project_id,added_at,pmode,removing");
  // Rows that were there before take the defaults of the new columns: no `pmode`, and `removing`
  // 0.
  EXPECT_EQ(rows_of(db, "SELECT id, path, pmode, removing FROM sources ORDER BY id"),
            (std::vector<std::string>{"1|/lib|∅|0", "2|/one.png|∅|0"}));
  // meta is added before migration 1 appends its eight columns.
  EXPECT_EQ(joined(column_names(db, "assets")), std::string(kAssetBaseColumns) + "," + kAssetMigrationColumns);
  EXPECT_EQ(rows_of(db, "SELECT id, path, kind, size, meta, archived, storage FROM assets"),
            std::vector<std::string>{"7|/lib/x.png|image|33|∅|0|linked"});
  // A retry written before reasons were kept: no reason, its one attempt.
  EXPECT_EQ(rows_of(db, "SELECT * FROM video_preview_retries"), std::vector<std::string>{"7|1000|2000||1"});
  EXPECT_EQ(int_of(db, "PRAGMA user_version"), 6);
}

// The repair sets `missing` to 3 on videos that are really TypeScript sources. The cases pin both
// sides of that rule: what is caught, and what must be left as it was.
TEST(LibrarySchemaTest, RepairHidesMistakenTypeScriptVideos) {
  struct Case {
    const char* kind;
    const char* ext;  // nullptr for NULL
    const char* path;
    int missing_before;
    int missing_after;
  };
  // Caught are videos with `missing` 0 or 1 whose ext is ts, with or without a dot and in either
  // case, or whose path ends in .ts or .d.mts. An ext of mts alone is not enough, so 'camera.mts'
  // stays. 'clip.ts.mp4' has .ts only in the middle, '/lib/ts' has no dot, an image is not a
  // video, and 2 and 3 are kept.
  const Case cases[] = {
      {"video", "ts", "/lib/clip.ts", 0, 3},      {"video", nullptr, "/lib/CLIP.TS", 0, 3},
      {"video", ".TS", "/lib/stream.bin", 1, 3},  {"video", "mts", "/lib/types.d.mts", 0, 3},
      {"video", "mts", "/lib/TYPES.D.MTS", 1, 3}, {"video", "ts", "/lib/trashed.ts", 2, 2},
      {"video", "ts", "/lib/removed.ts", 3, 3},   {"image", "ts", "/lib/picture.ts", 0, 0},
      {"video", "mts", "/lib/camera.mts", 0, 0},  {"video", "mp4", "/lib/clip.ts.mp4", 0, 0},
      {"video", "mp4", "/lib/ts", 1, 1},
  };
  test::TempDir dir;
  Connection db = open_library_db(dir / "library.db");
  // This first run only creates the tables. The rows go in afterwards, so it is the second run
  // that finds and repairs them.
  ASSERT_TRUE(apply_library_schema(db).ok());
  {
    // The enclosing block ends the life of the statement before the schema is applied again on the
    // same connection.
    auto insert = prepare(db, "INSERT INTO assets(path, kind, ext, missing) VALUES(?1, ?2, ?3, ?4)");
    ASSERT_TRUE(insert.ok());
    for (const auto& c : cases) {
      // Parameter 3 is left for the branch below, because a NULL ext has to be bound by a call of
      // its own.
      insert->bind(1, c.path).bind(2, c.kind).bind(4, c.missing_before);
      if (c.ext)
        insert->bind(3, c.ext);
      else
        insert->bind_null(3);
      ASSERT_TRUE(insert->run().ok()) << c.path;
      // SQLite refuses new values on a statement that has been stepped and not reset, so the reset
      // comes before the next round's binds.
      sqlite3_reset(insert->get());
      sqlite3_clear_bindings(insert->get());
    }
  }

  auto st = apply_library_schema(db);
  ASSERT_TRUE(st.ok()) << st.error().joined();
  for (const auto& c : cases) {
    EXPECT_EQ(int_of(db, std::string("SELECT missing FROM assets WHERE path='") + c.path + "'"), c.missing_after)
        << c.path;
  }
}

// A library at version 2 passes migration 3 and fails in 4, so there is finished work to undo. The
// whole upgrade has to be one transaction for the library to come back as it was.
TEST(LibrarySchemaTest, FailedMigrationLeavesVersionTwoLibraryAsItWas) {
  test::TempDir dir;
  Connection db = open_library_db(dir / "library.db");
  test::build_library_at(db, 2);
  // A version-2 library that lacks a base table (and the tables of the small
  // batches), and holds a table whose name the index of migration 4 needs.
  exec_ok(db, R"sql(
DROP TABLE tovi_gateway_stat_events;
CREATE TABLE recording_sessions_recovery(x);
INSERT INTO settings VALUES('k', 'v');
INSERT INTO assets(id, path, kind, ext, missing) VALUES(1, '/lib/a.ts', 'video', 'ts', 0);
)sql");
  // Taken after the library has been damaged, so it is this state, not a sound version 2, that
  // must return.
  const auto before = dump_library(db);

  auto st = apply_library_schema(db);
  ASSERT_FALSE(st.ok());
  // The message names the migration that failed, which also shows that the one before it went
  // through.
  EXPECT_EQ(st.error().message, "资料库迁移 v4 失败，升级事务将回滚");
  ASSERT_FALSE(st.error().causes.empty());
  // SQLite keeps tables and indexes in one namespace, so the index can't be created while a table
  // has its name. The cause must carry that name, so that a reader of the error can find the
  // object in the way.
  EXPECT_NE(st.error().causes[0].find("recording_sessions_recovery"), std::string::npos) << st.error().joined();
  EXPECT_FALSE(in_transaction(db));
  // Migration 3, the base tables and the repair ran inside the transaction
  // and are gone with it.
  EXPECT_EQ(dump_library(db), before);
  // SQLite stores `user_version` in the database itself, so a rollback restores it too. The next
  // start then tries again from version 2.
  EXPECT_EQ(int_of(db, "PRAGMA user_version"), 2);
  EXPECT_EQ(int_of(db,
                   "SELECT count(*) FROM sqlite_schema WHERE name IN ('tovi_gateway_stat_events', "
                   "'video_preview_retries', 'prompt_thumbs', 'local_auth_state', 'recording_sessions')"),
            0);
}

// Covers the two refusals that come before any work: a caller's open transaction and a version
// that is too high.
TEST(LibrarySchemaTest, RefusesBeforeWritingAnything) {
  test::TempDir dir;
  Connection db = open_library_db(dir / "library.db");

  exec_ok(db, "BEGIN");
  auto inside = apply_library_schema(db);
  ASSERT_FALSE(inside.ok());
  EXPECT_EQ(inside.error().message, "资料库启动检查不能在事务中执行");
  // Succeeds only if the refused call left the caller's transaction open: SQLite reports an error
  // for a ROLLBACK outside one.
  exec_ok(db, "ROLLBACK");

  // One above 6, the version a finished run leaves, so this is the lowest number that counts as
  // newer.
  exec_ok(db, "PRAGMA user_version = 7;");
  auto newer = apply_library_schema(db);
  ASSERT_FALSE(newer.ok());
  EXPECT_EQ(newer.error().message, "此资料库由更新版本或不受支持的版本创建，请用对应版本打开");
  // The library was still empty, so a single table created ahead of the version check would show
  // up here.
  EXPECT_EQ(int_of(db, "SELECT count(*) FROM sqlite_schema"), 0);
  EXPECT_EQ(int_of(db, "PRAGMA user_version"), 7);
}

// Clearing the dependent rows is the database's work, through triggers and foreign keys, so one
// plain DELETE must be enough.
TEST(LibrarySchemaTest, DeletingAnAssetClearsItsRows) {
  test::TempDir dir;
  Connection db = open_library_db(dir / "library.db");
  ASSERT_TRUE(apply_library_schema(db).ok());
  // Asset 1 is deleted; asset 2 holds the same kinds of rows and must keep them.
  exec_ok(db, R"sql(
INSERT INTO assets(id, path, kind) VALUES(1, '/lib/one.mp4', 'video'), (2, '/lib/two.mp4', 'video');
INSERT INTO asset_versions(asset_id, ver_no, path, created_at) VALUES(1, 1, '/v/1', 1), (2, 1, '/v/2', 1);
INSERT INTO asset_palettes(asset_id, rank, hex, r, g, b, lab_l, lab_a, lab_b)
  VALUES(1, 0, '#000000', 0, 0, 0, 0, 0, 0), (2, 0, '#ffffff', 255, 255, 255, 100, 0, 0);
INSERT INTO assets_fts(rowid, name) VALUES(16, 'alpha'), (18, 'alpha'), (20, 'alpha'), (21, 'alpha'),
  (32, 'alpha'), (15, 'alpha');
INSERT INTO tovi_clip_vectors(asset_id, revision, mtime) VALUES(1, 'r', 1), (2, 'r', 1);
INSERT INTO tovi_speech_model_outputs VALUES(1, 'r', 's'), (2, 'r', 's');
INSERT INTO tovi_speech_model_passages VALUES(1, 'r', 1, 0, 1, 'x'), (2, 'r', 1, 0, 1, 'x');
INSERT INTO tovi_speech_model_failures VALUES(1, 's', 'e'), (2, 's', 'e');
INSERT INTO native_print(id) VALUES(1), (2);
INSERT INTO native_ignore VALUES(1, 2), (2, 1), (2, 3);
INSERT INTO native_visual_pairs VALUES(1, 2, 0.5), (3, 1, 0.5), (2, 3, 0.5);
INSERT INTO native_visual_index VALUES(1, 's'), (2, 's');
INSERT INTO native_exact(id) VALUES(1), (2);
INSERT INTO native_prompt_scan VALUES(1, 's'), (2, 's');
INSERT INTO tovi_speech_meta(asset) VALUES(1), (2);
INSERT INTO tovi_passages(asset, body) VALUES(1, 'x'), (2, 'x');
INSERT INTO clip_index_stamp(asset_id, mtime) VALUES(1, 1), (2, 1);
DELETE FROM assets WHERE id=1;
)sql");

  struct Left {
    const char* sql;
    int64_t count;
  };
  // Each table starts with at least one row that names asset 1 and one that does not, so a count
  // of 1 rules out both a missed and an excessive delete. In the pair tables asset 1 stands in
  // either column: (1,2), (2,1) and (3,1) go, and (2,3) stays.
  const Left left[] = {
      {"SELECT count(*) FROM asset_versions", 1},
      {"SELECT count(*) FROM asset_palettes", 1},
      {"SELECT count(*) FROM tovi_clip_vectors", 1},
      {"SELECT count(*) FROM tovi_speech_model_outputs", 1},
      {"SELECT count(*) FROM tovi_speech_model_passages", 1},
      {"SELECT count(*) FROM tovi_speech_model_failures", 1},
      {"SELECT count(*) FROM native_print", 1},
      {"SELECT count(*) FROM native_ignore", 1},
      {"SELECT count(*) FROM native_visual_pairs", 1},
      {"SELECT count(*) FROM native_visual_index", 1},
      {"SELECT count(*) FROM native_exact", 1},
      {"SELECT count(*) FROM native_prompt_scan", 1},
      {"SELECT count(*) FROM tovi_speech_meta", 1},
      {"SELECT count(*) FROM tovi_passages", 1},
      {"SELECT count(*) FROM clip_index_stamp", 1},
  };
  for (const auto& l : left) EXPECT_EQ(int_of(db, l.sql), l.count) << l.sql;
  // Slots 0 to 4 of asset 1 are gone; slot 5 and other assets' rows stay.
  EXPECT_EQ(rows_of(db, "SELECT rowid FROM assets_fts WHERE assets_fts MATCH 'alpha' ORDER BY rowid"),
            (std::vector<std::string>{"15", "21", "32"}));

  // An asset that the file index still names cannot be deleted.
  exec_ok(db, R"sql(
INSERT INTO media_files(id, created_at) VALUES(9, 1);
INSERT INTO asset_files VALUES(2, 9);
)sql");
  // Uses `exec_batch` directly because the failure is expected and its error is examined. The row
  // in `asset_files` blocks the delete, so it has to be removed before the asset can be.
  auto refused = exec_batch(db, "DELETE FROM assets WHERE id=2");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "FOREIGN KEY constraint failed");
  EXPECT_EQ(int_of(db, "SELECT count(*) FROM assets WHERE id=2"), 1);
}

// Two different answers to a lost parent: a child project stays and loses its link, while a
// prompt's thumbnail is deleted with the prompt.
TEST(LibrarySchemaTest, ProjectAndPromptRowsFollowTheirParents) {
  test::TempDir dir;
  Connection db = open_library_db(dir / "library.db");
  ASSERT_TRUE(apply_library_schema(db).ok());
  exec_ok(db, R"sql(
INSERT INTO projects(id, name, created_at) VALUES(1, 'parent', 1);
INSERT INTO projects(id, name, created_at, parent_id) VALUES(2, 'child', 1, 1);
INSERT INTO prompts(id, title) VALUES(5, 't');
INSERT INTO prompt_thumbs(prompt_id, thumb_url) VALUES(5, 'u');
DELETE FROM projects WHERE id=1;
DELETE FROM prompts WHERE id=5;
)sql");
  // Only the child is left, and its `parent_id` has become NULL instead of pointing at the deleted
  // project 1.
  EXPECT_EQ(rows_of(db, "SELECT id, parent_id FROM projects"), std::vector<std::string>{"2|∅"});
  EXPECT_EQ(int_of(db, "SELECT count(*) FROM prompt_thumbs"), 0);
  // A project cannot name a parent that does not exist.
  EXPECT_FALSE(exec_batch(db, "INSERT INTO projects(id, name, parent_id) VALUES(3, 'orphan', 99)").ok());
}

}  // namespace
}  // namespace tovi
