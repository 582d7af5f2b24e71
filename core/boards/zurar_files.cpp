/*
 * Moves bytes to disk so that a reader of the target name meets the old content or the new, never
 * a half-written file. A part starts in create_zurar_part, is filled through its descriptor and
 * ends in finish_zurar_part or place_zurar_part; until the rename succeeds, its destructor takes
 * the hidden file away. Single files are flushed as they are finished, while placed ones need a
 * later sync_zurar_files.
 */
#include "core/boards/zurar_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "core/boards/zurar_store.h"
#include "shared/files.h"

namespace tovi {

// The source must give up both descriptor and path, or its destructor would close the file and
// unlink the name that the new owner still uses.
ZurarPart::ZurarPart(ZurarPart&& other) noexcept : path(std::move(other.path)), fd(other.fd) {
  other.fd = -1;
  other.path.clear();
}

ZurarPart::~ZurarPart() {
  if (fd >= 0) ::close(fd);
  // A failed removal leaves a hidden file that no reader takes for content.
  if (!path.empty()) (void)::unlink(path.c_str());
}

Result<ZurarPart> create_zurar_part(const std::filesystem::path& folder) {
  ZurarPart part;
  const std::filesystem::path path = folder / ("." + zurar_unique_stem() + ".part");
  part.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (part.fd < 0) return os_error(errno, "无法创建文件");
  // Set only after the open succeeded: with O_EXCL a name that already exists fails, and the
  // destructor must not unlink that other file.
  part.path = path;
  return part;
}

Status finish_zurar_part(ZurarPart& part, const std::filesystem::path& target) {
  if (::fsync(part.fd) != 0) return os_error(errno, "无法写入文件");
  const int fd = part.fd;
  // Given up before the close, so that the destructor cannot close the same number again, even
  // when the close reports an error.
  part.fd = -1;
  if (::close(fd) != 0) return os_error(errno, "无法写入文件");
  if (::rename(part.path.c_str(), target.c_str()) != 0) return os_error(errno, "无法移动文件");
  part.path.clear();
  // A bare file name has no parent path, and its folder is the current one.
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  return sync_folder(folder);
}

Status place_zurar_part(ZurarPart& part, const std::filesystem::path& target) {
  const int fd = part.fd;
  part.fd = -1;
  if (::close(fd) != 0) return os_error(errno, "无法写入文件");
  if (::rename(part.path.c_str(), target.c_str()) != 0) return os_error(errno, "无法移动文件");
  part.path.clear();
  return {};
}

Status sync_zurar_files(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno, "无法写入文件");
  // One flush of the file system instead of one per file and per name: a
  // package's thousand small files flush in the time of a few.
  const int rc = ::syncfs(fd);
  // Kept before the close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return os_error(err, "无法写入文件");
  return {};
}

Result<uint64_t> copy_zurar_bytes(int in, int out, uint64_t limit, Sha256Stream* hash) {
  std::vector<char> buf(1 << 20);
  uint64_t copied = 0;
  while (copied < limit) {
    // With a limit of 1048577 the first read asks for 1048576 bytes and the second for 1, so no
    // byte past the limit is consumed from `in`.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - copied));
    const ssize_t n = ::read(in, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno, "无法读取文件");
    }
    if (n == 0) break;
    const std::string_view chunk(buf.data(), static_cast<size_t>(n));
    if (const int err = write_all(out, chunk); err != 0) return os_error(err, "无法写入文件");
    if (hash) sha256_update(*hash, chunk);
    copied += static_cast<uint64_t>(n);
  }
  return copied;
}

Result<std::string> read_zurar_file(const std::filesystem::path& path, size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return os_error(errno, "无法读取文件");
  std::string bytes;
  const int err = read_all_capped(fd, cap, bytes);
  ::close(fd);
  if (err != 0) return os_error(err, "无法读取文件");
  return bytes;
}

Status write_zurar_file(const std::filesystem::path& target, std::string_view bytes) {
  return write_file_atomic(target, bytes, {.temporary_name = "." + zurar_unique_stem() + ".part"});
}

}  // namespace tovi
