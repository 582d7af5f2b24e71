#include "core/runtime/check_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "shared/files.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

constexpr const char kRecordName[] = ".tovi-library-check.json";
constexpr const char kRecordFormat[] = "ToviDesignLibraryCheck";
constexpr size_t kRecordMax = 4096;

// File systems keep modification times in steps (a clock tick, up to two
// seconds on some); a file written this recently could be written again
// within the same step without its time moving.
constexpr int64_t kSettledNs = 2'000'000'000;

int64_t mtime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// `size` bytes from `offset`, fewer at the end of the file, read through
// SQLite's own file layer. A lock SQLite takes on a file belongs to the whole
// process, and closing any descriptor of that file drops it: a plain open and
// close of library.db here would leave every connection of this process
// unlocked while they go on believing they hold their locks. The last
// connection of another process to close would then fold the log into the
// file and delete it under this one, whose later commits land in the deleted
// log and are gone at its exit. SQLite's layer keeps such a descriptor open
// until its own locks end.
Result<std::string> read_bytes(const fs::path& path, int64_t offset, int size) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (!vfs) return UserError("无法读取文件：" + path_text(path));
  std::vector<std::max_align_t> storage(static_cast<size_t>(vfs->szOsFile) / sizeof(std::max_align_t) + 1);
  auto* file = reinterpret_cast<sqlite3_file*>(storage.data());
  file->pMethods = nullptr;
  int flags = 0;
  int rc = vfs->xOpen(vfs, path.c_str(), file, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY, &flags);
  std::string bytes;
  sqlite3_int64 length = 0;
  if (rc == SQLITE_OK) rc = file->pMethods->xFileSize(file, &length);
  if (rc == SQLITE_OK && length > offset) {
    bytes.assign(static_cast<size_t>(std::min<sqlite3_int64>(size, length - offset)), '\0');
    rc = file->pMethods->xRead(file, bytes.data(), static_cast<int>(bytes.size()), offset);
  }
  if (file->pMethods) file->pMethods->xClose(file);
  if (rc != SQLITE_OK) return UserError("无法读取文件：" + path_text(path), {sqlite3_errstr(rc)});
  return bytes;
}

// A file's identity, size and modification time, or null when it is
// missing (or empty, when `empty_is_none`).
Result<Json> file_identity(const fs::path& path, bool empty_is_none, struct stat& st) {
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return Json(nullptr);
    return os_error(err, "无法读取文件：" + path_text(path));
  }
  if (!S_ISREG(st.st_mode)) return UserError("资料库文件路径不是文件：" + path_text(path));
  if (empty_is_none && st.st_size == 0) return Json(nullptr);
  return Json{{"dev", static_cast<uint64_t>(st.st_dev)},
              {"ino", static_cast<uint64_t>(st.st_ino)},
              {"size", static_cast<int64_t>(st.st_size)},
              {"mtimeNs", mtime_ns(st)}};
}

// The newest modification time the state names.
int64_t newest_mtime(const Json& state) {
  int64_t newest = 0;
  for (const char* file : {"db", "wal"}) {
    const Json& entry = json_member(state, file);
    if (entry.is_object()) newest = std::max(newest, json_member(entry, "mtimeNs").get<int64_t>());
  }
  return newest;
}

// How long a renewal waits for the file system's stamps to move past the
// files' times: a few clock ticks on the usual file systems. One that
// stamps in whole seconds gets no renewed record.
constexpr int64_t kStampWaitNs = 50'000'000;

int64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Whether a file written in `data_dir` now is stamped later than `newest`,
// asked of a probe file of this process's own, stamped again until it is or
// the wait is over. The probe is removed only while its name is still it.
bool stamps_pass(const fs::path& data_dir, int64_t newest) {
  const fs::path probe = data_dir / (std::string(kRecordName) + ".probe-" + std::to_string(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const int64_t give_up = monotonic_ns() + kStampWaitNs;
  bool passed = false;
  struct stat st;
  for (;;) {
    if (::fstat(fd, &st) != 0) break;
    if (mtime_ns(st) > newest) {
      passed = true;
      break;
    }
    if (monotonic_ns() > give_up) break;
    const struct timespec tick = {0, 1'000'000};
    ::nanosleep(&tick, nullptr);
    if (::futimens(fd, nullptr) != 0) break;
  }
  struct stat named;
  if (::fstat(fd, &st) == 0 && ::lstat(probe.c_str(), &named) == 0 && named.st_dev == st.st_dev &&
      named.st_ino == st.st_ino)
    ::unlink(probe.c_str());
  ::close(fd);
  return passed;
}

}  // namespace

Result<Json> library_file_state(const fs::path& data_dir) {
  const fs::path db_path = data_dir / "library.db";
  const fs::path wal_path = data_dir / "library.db-wal";
  struct stat st;
  auto db = file_identity(db_path, false, st);
  if (!db) return std::move(db).error();
  if (db->is_object()) {
    // The header's file change counter (bytes 24 to 27).
    auto counter = read_bytes(db_path, 24, 4);
    if (!counter) return std::move(counter).error();
    (*db)["counter"] = hex_lower(*counter);
  }
  auto wal = file_identity(wal_path, true, st);
  if (!wal) return std::move(wal).error();
  if (wal->is_object()) {
    // The log's header changes with every restart of the log (checkpoint
    // sequence, salts and checksums), whatever its length.
    auto header = read_bytes(wal_path, 0, 32);
    if (!header) return std::move(header).error();
    (*wal)["header"] = hex_lower(*header);
  }
  return Json{{"format", kRecordFormat}, {"version", 1}, {"db", std::move(*db)}, {"wal", std::move(*wal)}};
}

bool check_record_matches(const fs::path& data_dir, const Json& state) {
  const fs::path path = data_dir / kRecordName;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::string bytes;
  const int err = read_all_capped(fd, kRecordMax, bytes);
  ::close(fd);
  if (err != 0 || bytes.size() > kRecordMax) return false;
  auto record = parse_json(bytes);
  return record && *record == state;
}

Status write_check_record(const fs::path& data_dir, const Json& before) {
  auto now = library_file_state(data_dir);
  if (!now) return std::move(now).error();
  if (*now != before || !json_member(before, "db").is_object()) return {};
  if (newest_mtime(before) > now_ms() * 1'000'000 - kSettledNs) return {};
  // Made again by the next full check, so a crash may leave the old record:
  // it names the files as they were then, and matches only while they are.
  return write_file_atomic(data_dir / kRecordName, to_compact(before), {.sync = false});
}

Result<bool> write_renewed_check_record(const fs::path& data_dir, const Json& state) {
  if (!json_member(state, "db").is_object()) return false;
  if (!stamps_pass(data_dir, newest_mtime(state))) return false;
  // Read again after the stamp: a change since `state` was read shows now,
  // and one still to come is stamped later than any time named here.
  auto now = library_file_state(data_dir);
  if (!now) return std::move(now).error();
  if (*now != state) return false;
  TOVI_TRY(write_file_atomic(data_dir / kRecordName, to_compact(state), {.sync = false}));
  return true;
}

void remove_check_record(const fs::path& data_dir) {
  const fs::path path = data_dir / kRecordName;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
}

}  // namespace tovi
