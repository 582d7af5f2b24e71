// Durable file writes for every program: the one loop that writes a whole
// buffer to a descriptor, flushing a file or a folder to disk, the one
// atomic writer that replaces a file whole, and the regular-file tests. The journal, the opening checks,
// verified copies, the reply line, client configuration files, thumbnails
// and the diagnostics export write through here.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace tovi {

// Writes every byte of `bytes` to `fd`, going on after short writes and
// interruptions. 0 when all were written, else the errno of the failing
// write (EIO when the system took no byte): each caller words the failure
// itself, so the answer is the plain system code.
int write_all(int fd, std::string_view bytes);

// Reads `fd` to its end or until it has more than `cap` bytes (at most
// cap + 1 are kept, so a caller can tell a file over its limit), going on
// after interruptions. 0, else the errno of the failing read; the caller
// words the failure and closes the descriptor.
int read_all_capped(int fd, size_t cap, std::string& out);

// The two regular-file tests: is_plain_file follows a link to its target,
// is_plain_file_nofollow answers false for a link whatever it points to.
// Neither fails: a missing or unreadable path is simply not a plain file.
bool is_plain_file(const std::filesystem::path& path);
bool is_plain_file_nofollow(const std::filesystem::path& path);

// Whether anything at all is at `path`, a dangling link included.
bool exists_nofollow(const std::filesystem::path& path);

// Flushes a file's content and metadata to disk.
Status sync_file(const std::filesystem::path& path);
// Flushes a folder's entries (a created, renamed or removed name) to disk.
Status sync_folder(const std::filesystem::path& path);

// Creates `path` as a new file (never through a link, failing when the name
// exists), writes all of `bytes` and flushes it to disk. A write or flush
// that fails removes the file again. With `dir_fd` a relative path is taken
// inside that open folder, so a caller that has checked a folder keeps
// writing into it even if its name is moved meanwhile.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes, int dir_fd = AT_FDCWD);

struct AtomicWriteOptions {
  // Flush the file before the rename and its folder after it. Off only for
  // files that can be made again (thumbnails): a crash may then leave the
  // old content, but never half a file.
  bool sync = true;
  // The new file's mode; none keeps the mode of an existing target (a new
  // file gets the umask's default).
  std::optional<mode_t> mode = std::nullopt;
  // A fixed name for the temporary file beside the target, for formats
  // whose tools expect one; a file left under that name is replaced.
  std::optional<std::string> temporary_name = std::nullopt;
};

// Puts `bytes` at `target` so that it holds its old content or all of
// `bytes`: a hidden temporary file beside it (always a new file, never
// through a link) is written and renamed over it. Every failure reads
// "无法写入文件：<path>" with the system's reason, and leaves no temporary file.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         const AtomicWriteOptions& options = {});

}  // namespace tovi
