/*
 * Reserves a recording's place before capture starts and gives it up again on request. Reserving
 * commits a row, names its folder after the row's id and then makes that folder; discarding
 * commits the new state first and touches the disk afterwards. The row is the authority in both
 * cases, and its stored directory must match before a folder is removed. Both entry points refuse
 * to run inside an open transaction, because they begin and commit their own.
 */
#include "core/capture/recording_sessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/capture/capture_panel.h"
#include "core/runtime/db.h"
#include "core/runtime/settings_store.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"
#include "shared/platform_files.h"
#include "shared/platform_texts.h"
#include "shared/text.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// A stored panel longer than this is not read for a reservation.
constexpr size_t kPanelTextLimit = 1048576;
constexpr size_t kTagChars = 512;
constexpr size_t kNoteChars = 16384;

// The panel as stored, for the project, tag and note a recording gets.
Result<Json> stored_panel(AppState& state) {
  auto text = read_setting_text(state.db, kCapturePanelKey);
  TOVI_TRY(text);
  // A missing, oversized or unparsable panel becomes null instead of stopping the reservation; a
  // failed read of the setting does stop it.
  if (!*text || (*text)->size() > kPanelTextLimit) return Json();
  return parse_setting_json(**text).value_or(Json());
}

// Fixes project, tag and note at reservation time, so later edits of the panel do not reach this
// recording. A project that is no positive id is stored as null.
std::string recording_config(const Json& panel) {
  const std::optional<int64_t> project = positive_id(json_member(panel, "project"));
  return to_compact(Json{{"note", first_chars(member_text(panel, "note"), kNoteChars)},
                         {"project", project ? Json(*project) : Json()},
                         {"tag", first_chars(member_text(panel, "tag"), kTagChars)}});
}

// Takes {"kind":"audio"} or plain "audio". Anything that holds no string in either place, such as
// {"kind":5}, means "video"; an unknown string is passed on and refused by reserve_recording.
std::string kind_argument(const JsonArgs& args) {
  const Json& first = arg_at(args, 0);
  const Json& member = json_member(first, "kind");
  if (member.is_string()) return member.get<std::string>();
  if (first.is_string()) return first.get<std::string>();
  return "video";
}

// The statement must take the time as its first parameter and the id as its second.
Status mark_session(AppState& state, const char* sql, int64_t id) {
  auto stmt = prepare(state.db, sql);
  TOVI_TRY(stmt);
  stmt->bind(1, now_ms()).bind(2, id);
  return stmt->run();
}

// The folder is named after the row's id, which exists only after the INSERT, so the directory is
// filled in by a second statement: id 42 gives <folder_root>/42. One transaction holds both, so no
// other connection sees a row without its directory. The folder itself is made after the commit.
Result<int64_t> insert_session(AppState& state, const std::string& kind, const std::string& config,
                               const fs::path& folder_root) {
  auto tx = begin_immediate(state.db);
  TOVI_TRY(tx);
  auto insert = prepare(
      state.db,
      "INSERT INTO recording_sessions(kind,state,config_json,created_at,updated_at) VALUES(?,'reserved',?,?,?)");
  TOVI_TRY(insert);
  const int64_t now = now_ms();
  insert->bind(1, kind).bind(2, config).bind(3, now).bind(4, now);
  TOVI_TRY(insert->run());
  const int64_t id = sqlite3_last_insert_rowid(state.db.get());
  auto update = prepare(state.db, "UPDATE recording_sessions SET directory=? WHERE id=?");
  TOVI_TRY(update);
  update->bind(1, path_text(folder_root / std::to_string(id))).bind(2, id);
  TOVI_TRY(update->run());
  TOVI_TRY(tx->commit());
  return id;
}

// A discarded reservation whose capture never wrote into it gives its
// folder back: only the folder reserve_recording made (its number under
// the real recordings folder, as the row names it), only when it is a
// plain folder there and only when it is empty (rmdir refuses anything
// else). Anything else stays, and a failure changes nothing.
void remove_unused_reservation(AppState& state, int64_t id, const RecordingSession& session) {
  auto root = recordings_dir(state.data_dir, false);
  if (!root) return;
  const std::string name = std::to_string(id);
  // If the library has moved since the reservation, the stored path differs from the present one
  // and the folder stays.
  if (session.directory != path_text(*root / name)) return;
  // The check and the removal both go through this descriptor, so they act on the same parent
  // folder even if its path is renamed in between.
  const int parent = ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (parent < 0) return;
  struct stat own {};
  struct stat above {};
  if (::fstat(parent, &above) == 0 && ::fstatat(parent, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(own.st_mode) && own.st_dev == above.st_dev)
    (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  ::close(parent);
}

}  // namespace

// A failed query answers with the same sentence as a missing row, but wraps the underlying error.
// Config text that does not parse leaves `config` null and the session still loads.
Result<RecordingSession> load_recording_session(AppState& state, int64_t id) {
  if (id < 1) return UserError("采集预留编号无效");
  constexpr const char* kMissing = "采集预留记录不存在";
  auto stmt = prepare(state.db,
                      "SELECT kind,state,directory,final_path,asset_id,config_json FROM recording_sessions WHERE id=?");
  if (!stmt) return UserError::wrap(kMissing, stmt.error());
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return UserError::wrap(kMissing, row.error());
  if (!*row) return UserError(kMissing);
  RecordingSession session{.kind = stmt->text(0),
                           .state = stmt->text(1),
                           .directory = stmt->text(2),
                           .final_path = stmt->text(3),
                           .asset_id = stmt->is_null(4) ? std::nullopt : std::optional<int64_t>(stmt->int64(4)),
                           .config = Json()};
  if (auto config = parse_json(stmt->text_view(5))) session.config = std::move(config).value();
  return session;
}

Status check_reserved_path(const fs::path& path) {
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return os_error(errno, kReservedPathMissing);
  if (!S_ISDIR(own.st_mode)) return UserError(kReservedPathLink);
  struct stat parent {};
  // A relative path of one component, such as "recordings", has an empty parent, which lstat would
  // reject; "." stands for it.
  const fs::path above = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (::lstat(above.c_str(), &parent) != 0) return os_error(errno, kReservedPathMissing);
  // A folder on another device than its parent is a mount point: the
  // recording would land on a volume the library does not hold.
  if (own.st_dev != parent.st_dev) return UserError(kReservedPathMount);
  return {};
}

// Links in the library's own path are resolved first; from there down a link is refused, not
// followed.
Result<fs::path> recordings_dir(const fs::path& library, bool create) {
  auto path = canonical_path(library);
  TOVI_TRY(path);
  for (const char* name : {"collected", "recordings"}) {
    *path /= name;
    // EEXIST is no error here: the check below decides whether what already stands there is a
    // plain folder.
    if (create && ::mkdir(path->c_str(), 0755) != 0 && errno != EEXIST)
      return os_error(errno, "无法创建采集目录：" + path_text(*path));
    TOVI_TRY(check_reserved_path(*path));
  }
  return path;
}

int64_t recording_id_argument(const JsonArgs& args) { return int_or_zero(arg_at(args, 0)); }

Result<Json> reserve_recording(AppState& state, const JsonArgs& args) {
  // SQLite cannot nest BEGIN, and the row has to be committed before the folder is made.
  if (in_transaction(state.db)) return UserError("采集预留不能在未完成事务内创建");
  const std::string kind = kind_argument(args);
  if (kind != "video" && kind != "audio") return UserError("采集类型必须是 video 或 audio");
  auto root = recordings_dir(state.data_dir, true);
  TOVI_TRY(root);
  auto panel = stored_panel(state);
  TOVI_TRY(panel);
  auto id = insert_session(state, kind, recording_config(*panel), *root);
  TOVI_TRY(id);
  const fs::path folder = *root / std::to_string(*id);
  // This one folder only: whatever already stands under the name is left alone.
  if (::mkdir(folder.c_str(), 0755) != 0) {
    // Saved at once, since the database calls of mark_session may overwrite errno before it is
    // reported.
    const int err = errno;
    (void)mark_session(state,
                       "UPDATE recording_sessions SET state='failed',error_code='directory_creation_failed',"
                       "updated_at=? WHERE id=?",
                       *id);
    return os_error(err, "无法创建唯一采集预留目录，已有文件未改动");
  }
  TOVI_TRY(check_reserved_path(folder));
  auto dir = canonical_path(folder);
  TOVI_TRY(dir);
  return Json{{"dir", path_text(*dir)}, {"id", *id}, {"kind", kind}, {"state", "reserved"}};
}

Result<Json> discard_recording(AppState& state, const JsonArgs& args) {
  if (in_transaction(state.db)) return UserError("采集取消不能在未完成事务内执行");
  const int64_t id = recording_id_argument(args);
  // The write lock is taken before the state is read, so an import cannot complete between the
  // check for "imported" and the update. Sessions in other states, even failed or already
  // discarded ones, pass and end as discarded.
  auto tx = begin_immediate(state.db);
  TOVI_TRY(tx);
  auto session = load_recording_session(state, id);
  TOVI_TRY(session);
  if (session->state == "imported") return UserError("采集已导入，请在资料库中管理该素材");
  TOVI_TRY(
      mark_session(state, "UPDATE recording_sessions SET state='discarded',error_code='',updated_at=? WHERE id=?", id));
  TOVI_TRY(tx->commit());
  // Every file a capture wrote is kept; only an empty folder goes.
  remove_unused_reservation(state, id, *session);
  return Json{{"filesRetained", true}, {"id", id}, {"ok", true}, {"state", "discarded"}};
}

}  // namespace tovi
