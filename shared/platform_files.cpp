/*
 * Moves and copies files so that an existing target is never replaced and the result is flushed
 * before success is reported. A move passes both paths through the same parent resolution,
 * renames, then syncs the entry and the folders involved. A copy creates its own destination,
 * streams the bytes through a shared loop and removes the destination again on failure. System
 * errors are returned as values, so errno is saved before any later call can overwrite it.
 */
#include "shared/platform_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shared/paths.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// "a/b/" and "a/b/." name b, as the path type of the system reads them.
fs::path without_trailing_separators(const fs::path& path) {
  // Runs until neither ending matches, so "a/b/./" becomes "a/b/.", then "a/b". The size checks
  // keep "/" intact and leave "/." for check_move_target to reject by its name.
  std::string text = path.native();
  for (;;) {
    if (text.size() > 1 && text.back() == '/') {
      text.pop_back();
    } else if (text.size() > 2 && text.ends_with("/.")) {
      text.resize(text.size() - 2);
    } else {
      break;
    }
  }
  return fs::path(text);
}

// Without RENAME_NOREPLACE support (some network and FUSE file systems) a
// hard link gives the same never-replacing move for a file.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Answers an errno value, 0 on success. Only EINVAL leads to the fallback; a folder gets EINVAL
  // back because it cannot be hard-linked.
  if (errno != EINVAL) return errno;
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EINVAL;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  // When the old name cannot be removed, the new link is withdrawn so the file keeps only its old
  // name.
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

}  // namespace

Result<fs::path> canonical_path(const fs::path& path) {
  std::unique_ptr<char, decltype(&free)> resolved(::realpath(path.empty() ? "" : path.c_str(), nullptr), &free);
  if (!resolved) {
    const int err = errno;
    return os_error(err, "无法解析路径：" + path_text(path));
  }
  return fs::path(resolved.get());
}

Result<fs::path> check_move_target(const fs::path& path) {
  const fs::path trimmed = without_trailing_separators(path);
  const fs::path name = trimmed.filename();
  if (name.empty() || name == "." || name == "..") return UserError("文件移动缺少有效文件名");
  if (!trimmed.has_relative_path()) return UserError("文件移动缺少父目录");
  // Only the parent is resolved, so a symbolic link in last place is moved itself and a target
  // need not exist yet. A bare "a.png" has an empty parent, which becomes the current folder.
  fs::path parent = trimmed.parent_path();
  if (parent.empty()) parent = ".";
  std::unique_ptr<char, decltype(&free)> resolved(::realpath(parent.c_str(), nullptr), &free);
  if (!resolved) {
    const int err = errno;
    return os_error(err, "无法读取文件夹：" + path_text(parent));
  }
  return fs::path(resolved.get()) / name;
}

Status move_file_write_through(const fs::path& from, const fs::path& to) {
  auto source = check_move_target(from);
  if (!source) return std::move(source).error();
  auto target = check_move_target(to);
  if (!target) return std::move(target).error();
  if (const int err = rename_no_replace(*source, *target); err != 0)
    return os_error(err, "无法移动文件：" + path_text(*source) + " → " + path_text(*target));

  // The moved entry itself, then both folders, so that after a crash the
  // file is found at exactly one of the two names with all its content.
  // A symbolic link has no content of its own to flush.
  struct stat st;
  if (::lstat(target->c_str(), &st) != 0) {
    const int err = errno;
    return os_error(err, "无法读取文件：" + path_text(*target));
  }
  // From here on the rename has happened: an error means a failed flush, not that the file is
  // still at `from`.
  if (!S_ISLNK(st.st_mode)) TOVI_TRY(sync_file(*target));
  TOVI_TRY(sync_folder(target->parent_path()));
  if (source->parent_path() != target->parent_path()) TOVI_TRY(sync_folder(source->parent_path()));
  return {};
}

Status copy_bytes(int from, int to, uint64_t& copied) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return {};
    if (const int err = write_all(to, std::string_view(buffer.data(), static_cast<size_t>(n))); err != 0)
      return os_error(err);
    copied += static_cast<uint64_t>(n);
  }
}

Result<uint64_t> copy_into_new_file(const fs::path& source, const fs::path& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    const int err = errno;
    return os_error(err, "无法读取文件：" + path_text(source));
  }
  // O_EXCL makes an existing name fail here, before the cleanup below could unlink somebody else's
  // file.
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return os_error(err, "无法创建文件：" + path_text(destination));
  }
  uint64_t copied = 0;
  Status st = copy_bytes(in, out, copied);
  if (st && ::fsync(out) != 0) st = os_error(errno);
  const int close_rc = ::close(out);
  const int close_err = errno;
  ::close(in);
  // The first failure wins; a close error counts only when copy and fsync succeeded.
  if (st && close_rc != 0) st = os_error(close_err);
  if (!st) {
    ::unlink(destination.c_str());  // ours: it was created above
    return std::move(st).error();
  }
  return copied;
}

}  // namespace tovi
