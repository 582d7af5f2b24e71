#include "core/runtime/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "core/runtime/file_gate.h"
#include "core/runtime/file_index.h"
#include "shared/files.h"
#include "shared/hash.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"
#include "shared/platform_files.h"

// Why the order of run_journaled_operation makes it crash-safe:
//
//  1. The plan (every source, destination and content hash) is committed
//     with synchronous=FULL before the first file moves, so after a crash
//     the next start knows every file that may have moved.
//  2. Each move is one rename on one volume (never a copy), flushed before
//     the next step: a file is found either at its source or at its
//     destination, whole.
//  3. The database effects and the 'committed' state are one transaction:
//     either both are visible or neither.
//  4. A row that is still 'prepared' is never finished forward; its files
//     are put back. A file whose content no longer matches the plan is
//     never moved, in either direction, and never overwritten: where going
//     back would risk data, both copies stay and the row keeps its error.

namespace tovi {
namespace fs = std::filesystem;

namespace {

std::function<void(std::string_view)>& step_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void reached(std::string_view step) { note_file_operation_step(step); }

std::atomic<uint64_t> g_operation_counter{0};

std::string new_operation_id() {
  return std::to_string(now_ms()) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++g_operation_counter);
}

// Component by component, letter case significant.
bool same_components(const fs::path& a, const fs::path& b) { return a.compare(b) == 0; }

// Makes the missing folders above `path` one at a time, flushing each new
// name into its parent: a file renamed into a folder whose own entry never
// reached the disk would be lost with that folder after a power failure.
Status make_parent_folders(const fs::path& path) {
  std::vector<fs::path> missing;
  for (fs::path folder = path.parent_path(); !folder.empty() && !exists_nofollow(folder);
       folder = folder.parent_path()) {
    missing.push_back(folder);
    if (folder == folder.root_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) {
      const int err = errno;
      return os_error(err, "无法创建文件夹：" + path_text(*it));
    }
    TOVI_TRY(sync_folder(it->parent_path()));
  }
  return {};
}

// The content hash of the file behind an open descriptor: the bytes of the
// file we hold, even if its name changed since it was opened.
Result<std::string> sha256_of_handle(const SourceLock& lock) {
  return sha256_file("/proc/self/fd/" + std::to_string(lock.fd()));
}

// Keeps the background readers away from library files while an
// operation runs; the gate reopens exactly once, however the operation ends.
struct GateClosure {
  bool closed = false;
  ~GateClosure() {
    if (closed) reopen_file_gate();
  }
};

Status insert_journal_row(Connection& db, const std::string& id, std::string_view kind, const std::string& payload,
                          const std::vector<MovePair>& moves) {
  auto tx = begin_immediate(db);
  if (!tx) return std::move(tx).error();
  // Inside one immediate transaction: no other writer can make one of these
  // paths pending between this check and our insert.
  for (const MovePair& move : moves) {
    for (const fs::path* path : {&move.source, &move.destination}) {
      auto pending = path_has_pending_operation(db, path->string());
      if (!pending) return std::move(pending).error();
      if (*pending) return UserError("文件有另一项待完成的操作，已保留原文件");
    }
  }
  auto stmt = prepare(db, "INSERT INTO file_operations(id,kind,payload,created_at,updated_at) VALUES(?,?,?,?,?)");
  if (!stmt) return std::move(stmt).error();
  const int64_t now = now_ms();
  stmt->bind(1, id).bind(2, kind).bind(3, payload).bind(4, now).bind(5, now);
  TOVI_TRY(stmt->run());
  return tx->commit();
}

Status commit_operation(AppState& state, const std::string& id, const CommitStep& commit_step) {
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  if (commit_step) TOVI_TRY(commit_step(state));
  reached("commit-step");
  auto stmt = prepare(state.db, "UPDATE file_operations SET state='committed',updated_at=? WHERE id=?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, now_ms()).bind(2, id);
  TOVI_TRY(stmt->run());
  return tx->commit();
}

// The moves in payload order, then the commit transaction.
// `moved` counts the moves that were carried out.
Status move_and_commit(AppState& state, const std::string& id, const std::vector<MovePair>& moves,
                       const std::vector<std::string>& hashes, const CommitStep& commit_step, size_t& moved) {
  for (size_t i = 0; i < moves.size(); ++i) {
    TOVI_TRY(verify_unchanged_source(moves[i].source, moves[i].destination, hashes[i]));
    moved = i + 1;
    reached("moved " + std::to_string(moved));
  }
  TOVI_TRY(commit_operation(state, id, commit_step));
  reached("committed");
  return {};
}

// The operation once the file gate is closed: validation, journal, moves, commit.
Status journaled_moves(AppState& state, std::string_view kind, const std::vector<MovePair>& moves,
                       const CommitStep& commit_step) {
  // Every check before anything is written. The handles stay open
  // until the operation ends.
  std::vector<SourceLock> locks;
  std::vector<std::string> hashes;
  std::vector<const fs::path*> seen;
  for (const MovePair& move : moves) {
    if (same_components(move.source, move.destination)) return UserError("原路径和目标路径相同");
    for (const fs::path* path : {&move.source, &move.destination}) {
      for (const fs::path* other : seen)
        if (same_components(*path, *other)) return UserError("文件操作路径存在重叠");
      seen.push_back(path);
    }
    if (!is_plain_file_nofollow(move.source) || exists_nofollow(move.destination))
      return UserError("原件不存在或目标已存在");
    TOVI_TRY(check_owned_file_inside(state, move.source));
    auto lock = lock_source_for_move(move.source);
    if (!lock) return std::move(lock).error();
    TOVI_TRY(check_linked_file_unchanged(state, move.source, lock->fd()));
    auto hash = sha256_of_handle(*lock);
    if (!hash) return std::move(hash).error();
    locks.push_back(std::move(lock).value());
    hashes.push_back(std::move(hash).value());
    if (!is_valid_utf8(move.source.native()) || !is_valid_utf8(move.destination.native()))
      return UserError("path contains invalid UTF-8 characters");
  }

  // The plan, members in the order destination, hash, source.
  Json payload = Json::array();
  for (size_t i = 0; i < moves.size(); ++i)
    payload.push_back(Json{
        {"destination", moves[i].destination.string()}, {"hash", hashes[i]}, {"source", moves[i].source.string()}});
  const std::string id = new_operation_id();
  reached("planned");

  // The plan reaches the disk before any file moves.
  SynchronousFull sync{state.db, std::nullopt};
  Status result = sync.raise();
  if (result) result = insert_journal_row(state.db, id, kind, to_compact(payload), moves);
  if (result) {
    reached("journaled");
    size_t moved = 0;
    result = move_and_commit(state, id, moves, hashes, commit_step, moved);
    if (!result) {
      // The commit transaction is gone (rolled back when its owner
      // went out of scope); the files go back, last first. Only the moves
      // that happened are replayed: a destination that another program
      // filled before we reached it is its file, not a conflict of ours,
      // and must not keep the moved files from going back. The failed move
      // counts when its source is gone (renamed, but not flushed).
      Json replayed = Json::array();
      for (size_t i = 0; i < moves.size(); ++i)
        if (i < moved || (i == moved && !exists_nofollow(moves[i].source))) replayed.push_back(payload[i]);
      if (auto replay = replay_file_operation(state.db, id, replayed); !replay) {
        result = UserError::wrap("操作失败：" + result.error().joined() + "；自动恢复未完成", replay.error());
      }
    }
  }
  if (auto restored = sync.restore(); !restored && result) result = std::move(restored).error();
  return result;
}

// Writes the failure of a rollback into the row, which stays 'prepared'.
Status record_rollback_failure(Connection& db, const std::string& id, const UserError& failure) {
  auto stmt = prepare(db, "UPDATE file_operations SET error=?,updated_at=? WHERE id=?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, failure.joined()).bind(2, now_ms()).bind(3, id);
  return stmt->run();
}

// Both passes of the rollback over the files; the handles it opens are left
// in `locks` for the caller to close.
Status roll_files_back(const Json& payload, std::vector<SourceLock>& locks) {
  if (!payload.is_array()) return UserError("文件操作日志损坏");
  for (const Json& element : payload) {
    if (!element.is_object() || !element.contains("source") || !element["source"].is_string())
      return UserError("日志缺少原路径");
    if (!element.contains("destination") || !element["destination"].is_string()) return UserError("日志缺少目标路径");
    const fs::path source = element["source"].get<std::string>();
    const fs::path destination = element["destination"].get<std::string>();
    auto lock = lock_source_for_move(exists_nofollow(source) ? source : destination);
    if (!lock) return std::move(lock).error();
    locks.push_back(std::move(lock).value());
  }

  size_t restored = 0;
  for (auto it = payload.rbegin(); it != payload.rend(); ++it) {
    if (!it->contains("hash") || !(*it)["hash"].is_string()) return UserError("日志缺少校验值");
    const fs::path source = (*it)["source"].get<std::string>();
    const fs::path destination = (*it)["destination"].get<std::string>();
    const std::string hash = (*it)["hash"].get<std::string>();
    if (!exists_nofollow(source)) {
      auto moved_whole = file_has_hash(destination, hash);
      if (!moved_whole) return std::move(moved_whole).error();
      if (!*moved_whole)
        return UserError(
            "待恢复文件不存在或已改动，已保留当前文件；请保留资料库目录，导出启动诊断后使用已验证备份恢复：" +
            destination.string());
      TOVI_TRY(verify_unchanged_source(destination, source, hash));
      reached("restored " + std::to_string(++restored));
      continue;
    }
    auto unchanged = file_has_hash(source, hash);
    if (!unchanged) return std::move(unchanged).error();
    if (!*unchanged) return UserError("恢复遇到已更改原件，保留两处文件：" + source.string());
    // This element never moved; something else now occupies its target.
    if (exists_nofollow(destination)) return UserError("恢复遇到目标冲突，保留两处文件：" + destination.string());
  }
  return {};
}

struct PreparedRow {
  std::string id;
  std::string kind;
  std::string payload;
};

const char* sqlite_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_BLOB:
      return "Blob";
    case SQLITE_NULL:
      return "Null";
    default:
      return "Text";
  }
}

Result<std::vector<PreparedRow>> prepared_rows(Connection& db) {
  auto stmt = prepare(db, "SELECT id,kind,payload FROM file_operations WHERE state='prepared' ORDER BY created_at,id");
  if (!stmt) return std::move(stmt).error();
  std::vector<PreparedRow> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    for (int c = 0; c < 3; ++c) {
      const int type = sqlite3_column_type(stmt->get(), c);
      if (type != SQLITE_TEXT)
        return UserError(std::string("Invalid column type ") + sqlite_type_name(type) +
                         " at index: " + std::to_string(c) + ", name: " + sqlite3_column_name(stmt->get(), c));
    }
    rows.push_back({stmt->text(0), stmt->text(1), stmt->text(2)});
  }
  return rows;
}

}  // namespace

// ---------------------------------------------------------------------------
// File primitives

SourceLock& SourceLock::operator=(SourceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

SourceLock::~SourceLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<SourceLock> lock_source_for_move(const fs::path& path) {
  const std::string message = "无法安全读取文件；请先完成保存或关闭占用程序后重试，本次未改动原件：" + path.string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return os_error(errno, message);
  SourceLock lock(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error(errno, message);
  // A fifo or device would block or never end; only plain files move.
  if (!S_ISREG(st.st_mode)) return os_error(EINVAL, message);
  return lock;
}

Result<bool> file_has_hash(const fs::path& path, std::string_view hash) {
  if (!is_plain_file_nofollow(path)) return false;
  auto actual = sha256_file(path);
  if (!actual) return std::move(actual).error();
  return *actual == hash;
}

Status verify_unchanged_source(const fs::path& source, const fs::path& destination, std::string_view hash) {
  auto unchanged = file_has_hash(source, hash);
  if (!unchanged) return std::move(unchanged).error();
  if (!*unchanged) return UserError("原文件在操作期间发生变化：" + source.string());
  TOVI_TRY(make_parent_folders(destination));
  if (exists_nofollow(destination)) return UserError("目标文件已存在：" + destination.string());
  return move_file_write_through(source, destination);
}

Result<bool> path_has_pending_operation(Connection& db, std::string_view path) {
  auto stmt = prepare(db,
                      "SELECT EXISTS(SELECT 1 FROM file_operations f, json_each(f.payload) e "
                      "WHERE f.state='prepared' AND (json_extract(e.value,'$.source')=?1 "
                      "OR json_extract(e.value,'$.destination')=?1))");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, path);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  return *row && stmt->int64(0) != 0;
}

// ---------------------------------------------------------------------------
// The engine

Status run_journaled_operation(AppState& state, std::string_view kind, const std::vector<MovePair>& moves,
                               const CommitStep& commit_step) {
  if (in_transaction(state.db)) return UserError("文件操作不能嵌套在数据库事务中");
  GateClosure gate;
  if (!moves.empty()) {
    TOVI_TRY(close_file_gate());
    gate.closed = true;
  }
  return journaled_moves(state, kind, moves, commit_step);
}

// ---------------------------------------------------------------------------
// Rollback and start-up recovery

Status replay_file_operation(Connection& db, const std::string& id, const Json& payload) {
  std::vector<SourceLock> locks;
  Status files = roll_files_back(payload, locks);
  locks.clear();
  if (!files) {
    if (auto recorded = record_rollback_failure(db, id, files.error()); !recorded) return recorded;
    return files;
  }
  auto stmt = prepare(db, "UPDATE file_operations SET state='rolled_back',error='',updated_at=? WHERE id=?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, now_ms()).bind(2, id);
  return stmt->run();
}

Status recover_file_operations(AppState& state, std::span<const FileOperationKind> kinds) {
  // Read them all first: settling a row writes to the same table.
  auto rows = prepared_rows(state.db);
  if (!rows) return std::move(rows).error();
  for (const PreparedRow& row : *rows) {
    auto payload = parse_json(row.payload);
    if (!payload) return std::move(payload).error();
    SettleFileOperation settle = nullptr;
    for (const FileOperationKind& known : kinds)
      if (known.kind == row.kind) settle = known.settle;
    Status settled = settle ? settle(state, row.id, *payload) : replay_file_operation(state.db, row.id, *payload);
    if (!settled) return UserError::wrap("文件操作 " + row.id + " 尚需恢复", settled.error());
  }
  return {};
}

Status SynchronousFull::raise() {
  auto value = query_count(db, "PRAGMA synchronous");
  if (!value) return std::move(value).error();
  kept = *value;
  return exec_batch(db, "PRAGMA synchronous=FULL;");
}

Status SynchronousFull::restore() {
  if (!kept) return {};
  const int64_t value = *kept;
  kept.reset();
  return exec_batch(db, "PRAGMA synchronous=" + std::to_string(value) + ";");
}

void note_file_operation_step(std::string_view step) {
  if (step_hook()) step_hook()(step);
}

void set_file_operation_step_hook_for_testing(std::function<void(std::string_view step)> hook) {
  step_hook() = std::move(hook);
}

}  // namespace tovi
