// The file-operation journal engine: the only way files of library assets
// move. The plan is made durable in `file_operations` before any file moves,
// each move is hash-checked and never replaces a file, and a failure (or, at
// the next start, a crash) puts the files back. The kinds of operation live
// with their features (core/library/file_ops); start-up calls
// recover_file_operations with the kinds it knows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/app_state.h"
#include "core/runtime/db.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// One planned move as the engine takes it.
struct MovePair {
  std::filesystem::path source;
  std::filesystem::path destination;
};

// The kind's database work, run inside the commit transaction once every
// file has moved.
using CommitStep = std::function<Status(AppState& state)>;

// Plans, journals and carries out the moves, then commits the kind's work
// together with the row's 'committed' state; on a failure after the plan
// was recorded the files go back (replay_file_operation). Refuses to run
// inside an open transaction, and refuses an owned file outside the managed
// folders or a linked file that changed since it was recorded before
// anything is written. Keeps the file gate closed while files move.
Status run_journaled_operation(AppState& state, std::string_view kind, const std::vector<MovePair>& moves,
                               const CommitStep& commit_step);

// A source opened for reading and kept open for the whole operation.
// Linux has no share modes that keep writers out, so the hash checks
// before every move are what protect a file changed in the meantime.
class SourceLock {
 public:
  explicit SourceLock(int fd = -1) : fd_(fd) {}
  SourceLock(SourceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SourceLock& operator=(SourceLock&& other) noexcept;
  SourceLock(const SourceLock&) = delete;
  SourceLock& operator=(const SourceLock&) = delete;
  ~SourceLock();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Opens a regular file (never through a link) for reading; else
// "无法安全读取文件；请先完成保存或关闭占用程序后重试，本次未改动原件：{path}".
Result<SourceLock> lock_source_for_move(const std::filesystem::path& path);

// False when nothing readable is there or it is not a regular file (a link
// is not); else whether its content has the SHA-256 `hash`.
Result<bool> file_has_hash(const std::filesystem::path& path, std::string_view hash);

// The checked single move: the source must still have `hash`, the
// destination's folders are made, an occupied destination is refused, then
// a write-through move that never replaces.
Status verify_unchanged_source(const std::filesystem::path& source, const std::filesystem::path& destination,
                               std::string_view hash);

// Whether a 'prepared' row names the path text as a source or destination.
Result<bool> path_has_pending_operation(Connection& db, std::string_view path);

// How start-up settles a 'prepared' row of one kind (its id and parsed
// payload) when rolling its files back is not the answer.
using SettleFileOperation = Status (*)(AppState& state, const std::string& id, const Json& payload);
struct FileOperationKind {
  std::string_view kind;
  SettleFileOperation settle;
};

// The start-up step: settles every row a crash left 'prepared', oldest first,
// by the settle function of its kind in `kinds`, else by rolling its files
// back (replay_file_operation); the first failure stops the start-up
// ("文件操作 {} 尚需恢复").
Status recover_file_operations(AppState& state, std::span<const FileOperationKind> kinds);

// synchronous=FULL on one connection for the length of one durable file
// operation; restore() puts the value read by raise() back.
struct SynchronousFull {
  Connection& db;
  std::optional<int64_t> kept;

  Status raise();
  Status restore();
};

// Reports a step to the hook of set_file_operation_step_hook_for_testing,
// if one is set.
void note_file_operation_step(std::string_view step);

// Exposed for tests only; not part of this module's interface.
// Puts the files of one prepared row back, last move first; the row ends
// 'rolled_back', or stays 'prepared' with the failure in `error`. Where a
// file cannot go back without risk, both copies stay.
Status replay_file_operation(Connection& db, const std::string& id, const Json& payload);

// Test-only seam: called with the name of each step a file operation
// reaches ("planned", "journaled", "moved <n>", "commit-step", "committed",
// "restored <n>"; the purge's "recycle-prepared" and "recycled"), so that
// crash tests can stop the process there. Nothing in the product sets it,
// and no environment variable reaches it; an empty function removes it.
void set_file_operation_step_hook_for_testing(std::function<void(std::string_view step)> hook);

}  // namespace tovi
