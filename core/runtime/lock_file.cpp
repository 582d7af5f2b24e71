/*
 * Opens lock files and takes flock locks on them, with LockFile owning the descriptor and -1
 * meaning none. A file is opened first and locked second, and closing it gives the lock up.
 */
#include "core/runtime/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "shared/paths.h"

namespace tovi {
namespace fs = std::filesystem;

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  // Without this test, assigning an object to itself would close its own descriptor and lose the
  // lock.
  if (this != &other) {
    close();
    fd = other.fd;
    other.fd = -1;
  }
  return *this;
}

LockFile::~LockFile() { close(); }

void LockFile::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Result<LockFile> open_lock_file(const fs::path& path, LockOpen mode) {
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  if (mode == LockOpen::kCreateIfMissing) flags |= O_CREAT;
  if (mode == LockOpen::kCreateNew) flags |= O_CREAT | O_EXCL;
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    return os_error(err, "无法打开文件：" + path_text(path));
  }
  return LockFile(fd);
}

Result<bool> try_lock_exclusive(LockFile& file, const fs::path& path) {
  for (;;) {
    if (::flock(file.fd, LOCK_EX | LOCK_NB) == 0) return true;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) return false;
    return os_error(err, "无法锁定文件：" + path_text(path));
  }
}

Status lock_exclusive(LockFile& file, const fs::path& path) {
  for (;;) {
    if (::flock(file.fd, LOCK_EX) == 0) return {};
    const int err = errno;
    // A signal can interrupt the wait before the lock is taken, so the call is repeated.
    if (err == EINTR) continue;
    return os_error(err, "无法锁定文件：" + path_text(path));
  }
}

}  // namespace tovi
