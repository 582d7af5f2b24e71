// Lock files: an open descriptor with a whole-file flock, released when
// the descriptor closes or the process ends (a crash included). Model
// locks, the memory manager's lock, memory leases and the account
// worker's lock are all held this way. flock, never fcntl record locks: a
// record lock is dropped when any descriptor of the file closes, so
// scanning our own leases would free them and a second lock in one process
// would succeed.
#pragma once

#include <filesystem>

#include "shared/error.h"

namespace tovi {

// An open lock file; moving hands the descriptor over, destruction closes it.
struct LockFile {
  int fd = -1;

  LockFile() = default;
  explicit LockFile(int descriptor) : fd(descriptor) {}
  LockFile(LockFile&& other) noexcept : fd(other.fd) { other.fd = -1; }
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  bool is_open() const { return fd >= 0; }
  void close();
};

enum class LockOpen { kCreateIfMissing, kCreateNew, kExisting };

// Opens `path` for reading and writing with close-on-exec, never following
// a link and never truncating; the failure carries the system's reason.
Result<LockFile> open_lock_file(const std::filesystem::path& path, LockOpen mode);

// Takes the exclusive lock without waiting: true when taken, false when
// another open descriptor (of this or another process) holds it.
Result<bool> try_lock_exclusive(LockFile& file, const std::filesystem::path& path);

// Takes the exclusive lock, waiting as long as another descriptor holds it.
Status lock_exclusive(LockFile& file, const std::filesystem::path& path);

}  // namespace tovi
