/*
 * Moves asset files into per-batch staging folders and back, so that a deletion can be undone.
 * Trashing plans every move first and then hands moves and entries to one file operation; undoing
 * checks every native_removed row it is given before it hands over the moves back. A staged path
 * has the fixed form root/batch/id/name, which trash_staging_path builds and trash_staging_dir
 * takes apart again, so the two must change together. The text order of batch ids decides which
 * batch is the newest.
 */
#include "core/library/trash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/runtime/db.h"
#include "core/runtime/platform_volumes.h"
#include "shared/files.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> g_batch_counter{0};

// The three ancestors of a staged file, nearest first; none when it has
// fewer.
std::optional<fs::path> third_ancestor(const fs::path& path) {
  // Three steps up undo the name, id and batch levels: /lib/recoverable-files/B/7/a.png gives
  // /lib/recoverable-files. The parent of "/" is "/" itself, so that case has to end the climb
  // too.
  fs::path p = path;
  for (int i = 0; i < 3; ++i) {
    fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) return std::nullopt;
    p = std::move(parent);
  }
  return p;
}

// Refuses names that would change the depth or direction of a path they are joined to, which would
// break the fixed three levels below a staging root.
bool is_plain_component(const fs::path& name) {
  const std::string& n = name.native();
  return !n.empty() && n != "." && n != ".." && n != "/";
}

Json entry_row(const RemovedEntry& entry) {
  return Json{{"batch", entry.batch},
              {"id", entry.id},
              {"source", entry.source ? Json(*entry.source) : Json()},
              {"dest", entry.dest ? Json(*entry.dest) : Json()}};
}

struct PlannedTrash {
  // Both lists are filled together, so the same index means the same asset in each.
  std::vector<MovePair> moves;
  std::vector<TrashedEntry> entries;
};

// Every asset's move into the batch's staging folders; an unknown id fails
// the whole call before anything moves.
Result<PlannedTrash> plan_trash(AppState& state, const std::vector<int64_t>& ids, const std::string& batch) {
  PlannedTrash plan;
  for (int64_t id : ids) {
    auto stmt = prepare(state.db, "SELECT path FROM assets WHERE id=?");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) return missing_error("素材 " + std::to_string(id));
    const fs::path original = stmt->text(0);
    auto staged = trash_staging_path(state, original, id, batch);
    if (!staged) return std::move(staged).error();
    plan.moves.push_back({original, *staged});
    plan.entries.push_back({id, original, *staged});
  }
  return plan;
}

// One entry of undo_trash: whether it is restored, and its move if any.
struct RestoreCheck {
  // False leaves the entry in trash without failing the call. True without a move means the file
  // is already back and only the records need settling.
  bool restored = false;
  std::optional<MovePair> move;
};

Result<RestoreCheck> check_restorable(AppState& state, const RemovedEntry& entry) {
  const std::string source = entry.source.value_or("");
  if (!entry.dest || entry.dest->empty()) {
    // Nothing was staged: the entry is settled when the file is back.
    return RestoreCheck{!source.empty() && is_plain_file(source), std::nullopt};
  }
  const fs::path staged = *entry.dest;
  // Links followed: a staged file replaced by a link is not "gone" but
  // refused by staged_file_is_plain.
  if (!is_plain_file(staged)) return RestoreCheck{};  // the staged file is gone: stays in trash

  // Puts the row into the member names trash_staging_dir reads, so that the stored staging path is
  // proved to belong to this batch, asset and original folder before a file is moved from it.
  const Json owner{{"original", source}, {"batch", entry.batch}, {"asset", entry.id}};
  const auto root = trash_staging_dir(state, owner, staged);
  if (!root) return UserError("待还原路径超出资料库暂存位置");
  if (!staged_file_is_plain(*root, staged)) return UserError("待还原路径不是普通文件");

  // The asset must still be in trash under the same path; otherwise the move would put a file
  // where its row no longer points.
  auto stmt = prepare(state.db, "SELECT EXISTS(SELECT 1 FROM assets WHERE id=? AND path=? AND missing=2)");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, entry.id).bind(2, source);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  const bool still_trashed = *row && stmt->int64(0) != 0;
  if (!still_trashed || !fs::path(source).is_absolute()) return UserError("待还原素材的原路径已变化");

  // lstat does not follow links, so even a dangling link at the original place counts as occupied.
  // Only ENOENT proves the place free; another error, such as a denied folder, fails the call.
  struct stat st;
  if (::lstat(source.c_str(), &st) == 0) return UserError("原位置已有文件，撤回已保留，先处理冲突：" + source);
  if (const int err = errno; err != ENOENT) return os_error(err, "无法读取路径：" + source);
  return RestoreCheck{true, MovePair{staged, source}};
}

}  // namespace

Result<std::vector<RemovedEntry>> read_removed_entries(Stmt& stmt) {
  std::vector<RemovedEntry> entries;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    RemovedEntry entry;
    entry.batch = stmt.text(0);
    entry.id = stmt.int64(1);
    // The type is checked first so that NULL stays apart from an empty text in the entry.
    if (sqlite3_column_type(stmt.get(), 2) == SQLITE_TEXT) entry.source = stmt.text(2);
    if (sqlite3_column_type(stmt.get(), 3) == SQLITE_TEXT) entry.dest = stmt.text(3);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string make_trash_batch_id() {
  char counter[32];
  // The padding keeps text order equal to counting order within one millisecond and process:
  // unpadded, "10" would sort before "9". Twenty digits hold the largest 64-bit value.
  std::snprintf(counter, sizeof counter, "%020" PRIu64, g_batch_counter.fetch_add(1));
  return std::to_string(now_ms()) + "-" + std::to_string(::getpid()) + "-" + counter;
}

Result<fs::path> trash_staging_path(const AppState& state, const fs::path& original, int64_t id,
                                    const std::string& batch) {
  const fs::path folder = original.parent_path();
  // A bare "a.png" has no parent folder and "/" has nothing below its root, so neither can be
  // given a staging place.
  if (!original.has_relative_path() || folder.empty()) return UserError("文件路径无效");
  const fs::path name = original.filename();
  if (!is_plain_component(name)) return UserError("无文件名");
  // The move must stay a rename on one volume, so a file elsewhere is
  // staged beside itself.
  const fs::path root =
      same_volume(original, state.data_dir) ? state.data_dir / kLibraryStagingFolder : folder / kBesideStagingFolder;
  return root / batch / std::to_string(id) / name;
}

Result<int64_t> move_to_recoverable_trash(AppState& state, const std::vector<int64_t>& ids) {
  const std::string batch = make_trash_batch_id();
  auto plan = plan_trash(state, ids, batch);
  if (!plan) return std::move(plan).error();
  TOVI_TRY(file_op_trash(state, plan->moves, plan->entries, batch));
  return static_cast<int64_t>(ids.size());
}

Result<int64_t> move_duplicates_to_trash(AppState& state, const std::vector<int64_t>& ids,
                                         const std::vector<DuplicateMerge>& merges) {
  const std::string batch = make_trash_batch_id();
  auto plan = plan_trash(state, ids, batch);
  if (!plan) return std::move(plan).error();
  TOVI_TRY(file_op_trash_duplicates(state, plan->moves, plan->entries, batch, merges));
  return static_cast<int64_t>(ids.size());
}

Result<int64_t> undo_last_trash_batch(AppState& state) {
  // On an empty table max(batch) is NULL, which equals nothing, so no row comes back and the
  // answer is 0.
  auto stmt = prepare(state.db,
                      "SELECT batch,id,source,dest FROM native_removed "
                      "WHERE batch=(SELECT max(batch) FROM native_removed)");
  if (!stmt) return std::move(stmt).error();
  auto entries = read_removed_entries(*stmt);
  if (!entries) return std::move(entries).error();
  if (entries->empty()) return int64_t{0};
  return undo_trash(state, *entries);
}

Result<int64_t> undo_trash(AppState& state, const std::vector<RemovedEntry>& entries) {
  // Every entry is checked before anything moves: one that cannot go back
  // keeps the whole call from changing anything.
  std::vector<MovePair> moves;
  // This list can be longer than moves, because an entry whose file is already back is restored
  // without one.
  std::vector<Json> restored;
  for (const RemovedEntry& entry : entries) {
    auto check = check_restorable(state, entry);
    if (!check) return std::move(check).error();
    if (!check->restored) continue;
    restored.push_back(entry_row(entry));
    if (check->move) moves.push_back(*check->move);
  }
  if (restored.empty()) return int64_t{0};
  TOVI_TRY(file_op_restore(state, moves, restored));
  return static_cast<int64_t>(restored.size());
}

// The newest batch is looked up per asset, not for the whole table: an asset 7 with rows in
// batches A and B yields only the B row. The ids travel as one JSON array in ?1, so a list of any
// length needs a single parameter, and the length test turns the filter off for an empty one.
Result<std::vector<RemovedEntry>> trash_batch_entries(AppState& state, const std::vector<int64_t>& ids) {
  auto stmt = prepare(state.db,
                      "SELECT r.batch,r.id,r.source,r.dest FROM native_removed r JOIN assets a ON a.id=r.id "
                      "WHERE a.missing=2 AND r.batch=(SELECT max(x.batch) FROM native_removed x WHERE x.id=r.id) "
                      "AND (json_array_length(?1)=0 OR r.id IN (SELECT value FROM json_each(?1))) "
                      "ORDER BY r.batch,r.id");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, to_compact(Json(ids)));
  return read_removed_entries(*stmt);
}

// One bad element refuses the whole list. An empty array passes, and trash_batch_entries takes it
// as no filter, which means the whole trash.
Result<std::vector<int64_t>> parse_trash_ids(const Json& argument) {
  if (!argument.is_array()) return UserError("请指定回收站素材");
  std::vector<int64_t> ids;
  for (const Json& element : argument) {
    const auto id = json_int(element);
    if (!id || *id < 1) return UserError("回收站素材编号无效");
    ids.push_back(*id);
  }
  return ids;
}

// With staged_ok, an asset with missing=2 and a native_removed row answers false, while the same
// asset without a row answers true. Values above 2 answer true whatever staged_ok says.
Result<bool> is_in_trash(AppState& state, int64_t id, bool staged_ok) {
  auto stmt = prepare(state.db,
                      "SELECT missing>=2 AND (?2=0 OR missing<>2 OR "
                      "NOT EXISTS(SELECT 1 FROM native_removed WHERE id=assets.id)) FROM assets WHERE id=?1");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, id).bind(2, static_cast<int64_t>(staged_ok ? 1 : 0));
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  return *row && stmt->int64(0) != 0;
}

// Compares path text only and does not touch the disk; staged_file_is_plain covers links and
// mounts, so check_restorable needs both.
std::optional<fs::path> trash_staging_dir(const AppState& state, const Json& entry, const fs::path& staged) {
  const auto root = third_ancestor(staged);
  if (!root) return std::nullopt;
  const fs::path original = member_text(entry, "original");
  const bool library_root = root->compare(state.data_dir / kLibraryStagingFolder) == 0;
  const bool beside_root =
      !original.parent_path().empty() && root->compare(original.parent_path() / kBesideStagingFolder) == 0;
  if (!library_root && !beside_root) return std::nullopt;
  if (!staged.is_absolute()) return std::nullopt;
  for (const fs::path& part : staged)
    if (part == "..") return std::nullopt;

  // For root /lib/recoverable-files and batch B the parts are B, 7 and a.png.
  const fs::path relative = staged.lexically_relative(*root);
  std::vector<fs::path> parts(relative.begin(), relative.end());
  if (parts.size() != 3) return std::nullopt;
  for (const fs::path& part : parts)
    if (!is_plain_component(part)) return std::nullopt;
  auto asset = entry.find("asset");
  const int64_t asset_id = asset != entry.end() ? int_or_zero(*asset) : 0;
  // The folder names must match the entry exactly, so one entry cannot claim a file staged for
  // another. The id is compared as text: a folder "07" does not match asset 7.
  if (parts[0].native() != member_text(entry, "batch") || parts[1].native() != std::to_string(asset_id))
    return std::nullopt;
  return *root;
}

bool staged_file_is_plain(const fs::path& root, const fs::path& staged) {
  // Climbs from the file to the root, one lstat per level. The root is itself checked for being a
  // real folder before the comparison ends the walk, but its device is not compared with its
  // parent's, so the root may be a mount point.
  fs::path p = staged;
  for (bool first = true;; first = false) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    if (first ? S_ISDIR(st.st_mode) : !S_ISDIR(st.st_mode)) return false;
    if (p.compare(root) == 0) return true;
    const fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) return false;  // never reached the root
    // A mount point below the root is a junction by another name: it leads
    // out of the staging folder without a link.
    struct stat up;
    if (::lstat(parent.c_str(), &up) != 0 || up.st_dev != st.st_dev) return false;
    p = parent;
  }
}

}  // namespace tovi
