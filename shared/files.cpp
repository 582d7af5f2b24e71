/*
 * Files are written in full, flushed, and only then given their final name or reported as done.
 * The low-level helpers return a plain errno value, and the public functions turn it into a
 * UserError that names the path. An atomic write fills a temporary file in the target's own
 * folder, renames it over the target and then flushes the folder, so that the rename itself
 * reaches the disk.
 */
#include "shared/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/paths.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// A read-only descriptor is enough for fsync. With O_DIRECTORY in extra_flags the open fails for
// anything that is not a folder.
Status sync_path(const fs::path& path, int extra_flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags);
  if (fd < 0) {
    const int err = errno;
    return os_error(err, "无法打开文件：" + path_text(path));
  }
  const int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return os_error(err, "无法写入磁盘：" + path_text(path));
  return {};
}

// Temporary names unique in this process; O_EXCL keeps other processes out.
std::atomic<uint64_t> g_temp_counter{0};

// Writes the temporary file and renames it over the target; 0 or the errno.
int write_and_rename(const fs::path& target, const fs::path& temporary, std::string_view bytes,
                     const AtomicWriteOptions& options, std::optional<mode_t> mode) {
  // O_EXCL makes the open fail if the name is already taken, by a link as well, so nothing that
  // exists is written through.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return errno;
  int err = 0;
  // TOVI_TEST_WRITE_FAULT names a target whose write stops half-way, as a
  // full disk would stop it: tests show that the old file stays whole.
  if (const char* fault = std::getenv("TOVI_TEST_WRITE_FAULT"); fault && target == fault) {
    write_all(fd, bytes.substr(0, bytes.size() / 2));
    err = ENOSPC;
  }
  if (err == 0) err = write_all(fd, bytes);
  // The mode given to open is reduced by the umask; fchmod sets the wanted bits exactly, and
  // before the file appears under the target name.
  if (err == 0 && mode && ::fchmod(fd, *mode) != 0) err = errno;
  // The content must be on disk before the rename. Otherwise a crash could leave the new name
  // pointing at a file whose data never arrived.
  if (err == 0 && options.sync && ::fsync(fd) != 0) err = errno;
  // The descriptor is closed whatever happened before, but an earlier error is kept because it is
  // the real cause.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(temporary.c_str());
  return err;
}

}  // namespace

Status write_new_file(const fs::path& path, std::string_view bytes, int dir_fd) {
  const int fd = ::openat(dir_fd, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    const int err = errno;
    return os_error(err, "无法创建文件：" + path_text(path));
  }
  int err = write_all(fd, bytes);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  // O_EXCL refused an existing name above, so the name removed below is one this call created.
  if (err == 0) return {};
  ::unlinkat(dir_fd, path.c_str(), 0);
  return os_error(err, "无法写入文件：" + path_text(path));
}

int write_all(int fd, std::string_view bytes) {
  // Each pass drops what the system took; an empty buffer returns 0 without a write.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Without this a write that takes nothing would loop forever.
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int read_all_capped(int fd, size_t cap, std::string& out) {
  char buffer[1 << 16];
  while (out.size() <= cap) {
    // Bytes already in `out` count towards the cap. With cap 10 and an empty `out`, at most 11
    // bytes are asked for, and a size of 11 tells the caller the limit was passed.
    const size_t want = std::min(sizeof buffer, cap + 1 - out.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return 0;
}

bool is_plain_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_plain_file_nofollow(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists_nofollow(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Status sync_file(const fs::path& path) { return sync_path(path, 0); }

Status sync_folder(const fs::path& path) { return sync_path(path, O_DIRECTORY); }

Status write_file_atomic(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options) {
  const std::string shown = "无法写入文件：" + path_text(target);
  const fs::path name = target.filename();
  // A target without a real file name, such as "dir/" or "..", is refused before anything is
  // created.
  if (name.empty() || name == "." || name == "..") return os_error(EISDIR, shown);
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::optional<mode_t> mode = options.mode;
  struct stat existing {};
  // 07777 keeps the permission, set-id and sticky bits and drops the file type.
  if (!mode && ::stat(target.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
  // The process id and counter keep names apart between processes and between threads.
  fs::path temporary = folder / ("." + name.native() + "." + std::to_string(::getpid()) + "." +
                                 std::to_string(g_temp_counter.fetch_add(1)) + ".tovi-tmp");
  if (options.temporary_name) {
    temporary = folder / *options.temporary_name;
    // unlink removes a link itself, never what it points to.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return os_error(errno, shown);
  }
  const int err = write_and_rename(target, temporary, bytes, options, mode);
  if (err != 0) return os_error(err, shown);
  if (options.sync) {
    // The rename has already happened, so an error from here on means the new content is in place
    // but its folder entry may not be on disk yet.
    auto synced = sync_folder(folder);
    if (!synced) return UserError::wrap(shown, synced.error());
  }
  return {};
}

}  // namespace tovi
