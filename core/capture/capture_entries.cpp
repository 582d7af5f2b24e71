/*
 * Stores quick-capture entries as rows of tovi_capture and keeps the records behind them in step.
 * Typed text enters through capture_text, which writes a workspace note, an entry and the link
 * between the two; imported files enter through add_file_entry, which takes the id of an asset
 * that is already indexed. capture_organize starts from an entry id and carries a new project to
 * whichever of the two stands behind it. The commands that write several rows open a transaction
 * first and commit last, while tag_asset and add_file_entry open none and work inside their
 * caller's.
 */
#include "core/capture/capture_entries.h"

#include <string_view>

#include "core/capture/capture_panel.h"
#include "core/library/fts.h"
#include "core/speech/speech.h"
#include "shared/platform_desktop.h"
#include "shared/text.h"

namespace tovi {
namespace {

constexpr const char* kNoSystemCapture = "当前安装不支持系统采集";
// The list has no paging: entries beyond the newest 60 matches are reached only by a narrower
// search.
constexpr int64_t kListLimit = 60;

// The capture's text as the page typed it, trimmed; a capture starting
// with an http(s) scheme in lower case is a link.
std::string entry_kind(std::string_view text) {
  return text.starts_with("https://") || text.starts_with("http://") ? "link" : "text";
}

// SQLite keeps the last row id per connection, so it has to be read before the next insert.
// capture_text depends on this when it inserts the note and then the entry on one connection.
Result<int64_t> run_insert(Stmt& stmt, Connection& db) {
  TOVI_TRY(stmt.run());
  return static_cast<int64_t>(sqlite3_last_insert_rowid(db.get()));
}

Status run_sql(Connection& db, std::string_view sql, int64_t a, int64_t b) {
  auto stmt = prepare(db, sql);
  TOVI_TRY(stmt);
  stmt->bind(1, a).bind(2, b);
  return stmt->run();
}

}  // namespace

// No project is stored as NULL rather than 0; capture_list turns it back into 0 for its answer.
void bind_project(Stmt& stmt, int index, std::optional<int64_t> project) {
  if (project) {
    stmt.bind(index, *project);
  } else {
    stmt.bind_null(index);
  }
}

Status tag_asset(Connection& db, int64_t asset, const std::string& tag) {
  if (tag.empty()) return {};
  // An ignored insert leaves the connection's last row id untouched, so the tag's id is looked up
  // by name in the next statement, whether the tag is new or old.
  auto add = prepare(db, "INSERT OR IGNORE INTO tags(name) VALUES(?)");
  TOVI_TRY(add);
  add->bind(1, tag);
  TOVI_TRY(add->run());
  auto link = prepare(db, "INSERT OR IGNORE INTO asset_tags SELECT ?,id FROM tags WHERE name=?");
  TOVI_TRY(link);
  link->bind(1, asset).bind(2, tag);
  return link->run();
}

Status add_file_entry(Connection& db, const FileEntry& entry, bool once) {
  // The plain question marks take numbers 1 to 8, so ?3 reuses the file already bound and ?9 is a
  // further slot for the asset. Check and insert are one statement, so no other writer can get
  // between them. A skipped insert still returns success, and the caller is not told.
  auto insert = prepare(db, once ? "INSERT INTO tovi_capture(name,kind,file,asset,project,tag,note,added) "
                                   "SELECT ?,?,?,?,?,?,?,? WHERE NOT EXISTS(SELECT 1 FROM tovi_capture "
                                   "WHERE asset=?9 AND file=?3)"
                                 : "INSERT INTO tovi_capture(name,kind,file,asset,project,tag,note,added) "
                                   "VALUES(?,?,?,?,?,?,?,?)");
  TOVI_TRY(insert);
  insert->bind(1, entry.name).bind(2, entry.kind).bind(3, entry.file).bind(4, entry.asset);
  bind_project(*insert, 5, entry.project);
  insert->bind(6, entry.tag).bind(7, entry.note).bind(8, now_ms());
  // Only the `once` text has a ninth parameter; the other statement ends at eight.
  if (once) insert->bind(9, entry.asset);
  return insert->run();
}

Result<Json> capture_show(const JsonArgs& args) {
  // Every action but "stop" (unknown ones count as "show") would open the
  // system capture panel, which this installation does not have.
  const Json& action = arg_at(args, 0);
  if (action.is_string() && action.get<std::string>() == "stop") return Json(false);
  return UserError(kNoSystemCapture);
}

// Only raises the cancel flag on the job rows and waits for nothing. Rows whose kind is empty or
// NULL are left alone, because NULL<>'' is not true in SQL.
Status capture_stop(AppState& state) {
  return exec_batch(state.db, "UPDATE tovi_speech_job SET cancel=1 WHERE kind<>''");
}

Status capture_start(AppState& state) {
  // Whether new media should be transcribed is the speech side's business;
  // its outcome does not decide the panel's start.
  auto_index_speech(state);
  auto panel = capture_panel_settings(state);
  TOVI_TRY(panel);
  // Only the JSON boolean true counts. Stored values may have another type, and a 1 or "true" here
  // lets the start succeed.
  if (json_member(*panel, "enabled") == Json(true)) return UserError(kNoSystemCapture);
  return {};
}

Result<Json> capture_text(AppState& state, const JsonArgs& args) {
  // Trimming comes before the empty check, so text made of blanks alone is refused too.
  const std::string text = trim_unicode_space(text_or_empty(arg_at(args, 0)));
  if (text.empty()) return UserError("没有可收藏的内容");
  const std::string title = first_chars(text, 80);
  // The write lock is taken before the panel is read, so no other writer can change the project,
  // tag or note between that read and the inserts that use them.
  auto tx = begin_immediate(state.db);
  TOVI_TRY(tx);
  auto panel = capture_panel_settings(state);
  TOVI_TRY(panel);
  const CaptureFiling filing = capture_filing(*panel);
  // One timestamp serves both rows, so the note and its entry carry the same time.
  const int64_t now = now_ms();

  auto note = prepare(state.db, "INSERT INTO workspace_notes(title,body,project_id,updated) VALUES(?,?,?,?)");
  TOVI_TRY(note);
  note->bind(1, title).bind(2, text);
  bind_project(*note, 3, filing.project);
  note->bind(4, now);
  auto note_id = run_insert(*note, state.db);
  TOVI_TRY(note_id);

  auto entry =
      prepare(state.db, "INSERT INTO tovi_capture(name,kind,body,project,tag,note,added) VALUES(?,?,?,?,?,?,?)");
  TOVI_TRY(entry);
  entry->bind(1, title).bind(2, entry_kind(text)).bind(3, text);
  bind_project(*entry, 4, filing.project);
  entry->bind(5, filing.tag).bind(6, filing.note).bind(7, now);
  auto entry_id = run_insert(*entry, state.db);
  TOVI_TRY(entry_id);

  // Entry ids are reused once the newest entry is deleted, and a library
  // written before deletes took the link along may still hold one.
  TOVI_TRY(run_sql(state.db, "INSERT OR REPLACE INTO tovi_capture_note VALUES(?,?)", *entry_id, *note_id));
  TOVI_TRY(tx->commit());
  return Json(true);
}

Result<Json> capture_list(AppState& state, const JsonArgs& args) {
  // Matches a plain substring, so % and _ in the search text have no special meaning, and an empty
  // search matches at position 1 and lists everything. The coalesce calls matter: joining a NULL
  // with || gives NULL, which would drop every entry lacking a tag, note or body.
  auto stmt = prepare(
      state.db,
      "SELECT id,name,kind,coalesce(file,''),coalesce(body,''),coalesce(project,0),coalesce(tag,''),"
      "coalesce(note,''),coalesce(asset,0) FROM tovi_capture WHERE instr(lower(name||' '||coalesce(tag,'')||' '||"
      "coalesce(note,'')||' '||coalesce(body,'')),lower(?))>0 ORDER BY id DESC LIMIT ?");
  TOVI_TRY(stmt);
  stmt->bind(1, text_or_empty(arg_at(args, 0))).bind(2, kListLimit);
  Json entries = Json::array();
  for (;;) {
    auto row = stmt->step();
    TOVI_TRY(row);
    if (!*row) break;
    // SQLite does not check that stored text is valid UTF-8, but a JSON string has to be, so each
    // text column is converted.
    entries.push_back(Json{{"id", stmt->int64(0)},
                           {"name", to_valid_utf8(stmt->text(1))},
                           {"kind", to_valid_utf8(stmt->text(2))},
                           {"file", to_valid_utf8(stmt->text(3))},
                           {"body", to_valid_utf8(stmt->text(4))},
                           {"project", stmt->int64(5)},
                           {"tag", to_valid_utf8(stmt->text(6))},
                           {"note", to_valid_utf8(stmt->text(7))},
                           {"asset", stmt->int64(8)}});
  }
  return entries;
}

Result<Json> capture_state(AppState& state) {
  auto panel = capture_panel_settings(state);
  TOVI_TRY(panel);
  auto stmt = prepare(state.db, "SELECT id,name FROM projects ORDER BY name");
  TOVI_TRY(stmt);
  Json projects = Json::array();
  for (;;) {
    auto row = stmt->step();
    TOVI_TRY(row);
    if (!*row) break;
    projects.push_back(Json{{"id", stmt->int64(0)}, {"name", to_valid_utf8(stmt->text(1))}});
  }
  return Json{{"cfg", std::move(panel).value()}, {"projects", std::move(projects)}};
}

Result<Json> capture_entry(AppState& state, const JsonArgs& args) {
  auto stmt = prepare(state.db, "SELECT coalesce(file,''),coalesce(body,'') FROM tovi_capture WHERE id=?");
  TOVI_TRY(stmt);
  // An argument that yields no integer is looked up as id 0.
  stmt->bind(1, int_or_zero(arg_at(args, 0)));
  auto row = stmt->step();
  TOVI_TRY(row);
  if (!*row) return missing_error("采集内容 " + std::to_string(int_or_zero(arg_at(args, 0))));
  return Json{{"body", to_valid_utf8(stmt->text(1))}, {"file", to_valid_utf8(stmt->text(0))}};
}

Result<Json> capture_delete(AppState& state, const JsonArgs& args) {
  const int64_t id = int_or_zero(arg_at(args, 0));
  auto tx = begin_immediate(state.db);
  TOVI_TRY(tx);
  // Entry and link go in one transaction, so a later entry that reuses the id does not inherit the
  // old note. The workspace note and the asset themselves stay. An unknown id deletes nothing and
  // still answers true.
  for (const char* sql : {"DELETE FROM tovi_capture WHERE id=?", "DELETE FROM tovi_capture_note WHERE entry=?"}) {
    auto stmt = prepare(state.db, sql);
    TOVI_TRY(stmt);
    stmt->bind(1, id);
    TOVI_TRY(stmt->run());
  }
  TOVI_TRY(tx->commit());
  return Json(true);
}

// The entry's own project and tag are replaced, while the asset only gains them: moving an entry
// from project 3 to 5 leaves its asset linked to both.
Result<Json> capture_organize(AppState& state, const JsonArgs& args) {
  const int64_t id = int_or_zero(arg_at(args, 0));
  const Json& options = arg_at(args, 1);
  const std::optional<int64_t> project = positive_id(json_member(options, "project"));
  const std::string tag = member_text(options, "tag");
  // Without a note string the notes stay as they are; "" clears them.
  const Json& note_value = json_member(options, "note");
  const std::optional<std::string> note =
      note_value.is_string() ? std::optional<std::string>(note_value.get<std::string>()) : std::nullopt;

  auto tx = begin_immediate(state.db);
  TOVI_TRY(tx);
  auto read = prepare(state.db, "SELECT coalesce(asset,0) FROM tovi_capture WHERE id=?");
  TOVI_TRY(read);
  read->bind(1, id);
  auto row = read->step();
  TOVI_TRY(row);
  if (!*row) return missing_error("采集内容 " + std::to_string(id));
  const int64_t asset = read->int64(0);
  // Typed entries are inserted without an asset, read as 0 here and skip this block.
  if (asset > 0) {
    if (project) TOVI_TRY(run_sql(state.db, "INSERT OR IGNORE INTO asset_projects VALUES(?,?)", asset, *project));
    TOVI_TRY(tag_asset(state.db, asset, tag));
    if (note) {
      auto write = prepare(state.db, "UPDATE assets SET note=? WHERE id=?");
      TOVI_TRY(write);
      write->bind(1, *note).bind(2, asset);
      TOVI_TRY(write->run());
    }
    // Runs after the tag and note writes so that the index is rebuilt from the new values.
    TOVI_TRY(reindex_asset_fts(state.db, asset));
  }
  // A file entry has no row in tovi_capture_note, so the subquery gives NULL, the comparison
  // matches nothing and no branch is needed.
  auto filed = prepare(state.db,
                       "UPDATE workspace_notes SET project_id=?,updated=? WHERE id=(SELECT note_id FROM "
                       "tovi_capture_note WHERE entry=?)");
  TOVI_TRY(filed);
  bind_project(*filed, 1, project);
  filed->bind(2, now_ms()).bind(3, id);
  TOVI_TRY(filed->run());
  // A NULL third parameter makes coalesce fall back to the stored note. An empty string is not
  // NULL, so it does overwrite: with note "a", binding NULL keeps "a" and binding "" clears it.
  auto own = prepare(state.db, "UPDATE tovi_capture SET project=?,tag=?,note=coalesce(?,note) WHERE id=?");
  TOVI_TRY(own);
  bind_project(*own, 1, project);
  own->bind(2, tag);
  if (note) {
    own->bind(3, *note);
  } else {
    own->bind_null(3);
  }
  own->bind(4, id);
  TOVI_TRY(own->run());
  TOVI_TRY(tx->commit());
  return Json(true);
}

}  // namespace tovi
