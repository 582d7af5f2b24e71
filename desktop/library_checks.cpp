/*
 * Decides whether a folder can serve as the library and explains a damaged one to the user. Paths
 * are made canonical and compared by component; the stored selection records are accepted only
 * when their fields match this package and state folder. verify_library_db looks at file types,
 * the lock and the header, and hands back open descriptors that keep the lock held as long as the
 * handle lives. library_damage runs the fuller SQLite check, and its text goes into
 * damaged_library_error, which adds the backups found.
 */
#include "desktop/library_checks.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "shared/files.h"
#include "shared/formats/byte_reader.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shared/platform_files.h"
#include "shared/sqlite_check.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// library.db has to stay first: verify_library_db starts at index 1 to look for the auxiliary
// files.
constexpr std::array<const char*, 4> kLibraryFiles = {"library.db", "library.db-wal", "library.db-shm",
                                                      "library.db-journal"};

UserError system_failure(std::string message, int err) { return UserError(std::move(message), {std::strerror(err)}); }

// Empty parts are dropped, so "/a//b/" and "/a/b" both give a, b, while "." and ".." are kept as
// they stand. A leading slash leaves no trace either. The parts point into `text`, which must
// outlive them.
std::vector<std::string_view> components(const std::string& text) {
  std::vector<std::string_view> parts;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

bool is_device_path(const fs::path& path) {
  if (path_slash_form(path_text(path)).starts_with("//./")) return true;
  for (const char* root : {"/dev", "/proc", "/sys"}) {
    if (lies_within(path, root)) return true;
  }
  return false;
}

// Setting -1 makes a second call do nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads exactly `size` bytes from the start of the file; 0, or the errno of
// a failing read, or -1 at an early end of file.
int read_header(int fd, char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    // pread may return fewer bytes than asked for, so the loop goes on from `done`; a read broken
    // off by a signal is tried again.
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return -1;
    done += static_cast<size_t>(n);
  }
  return 0;
}

Status check_header(int fd) {
  std::array<char, 100> header{};
  const int read = read_header(fd, header.data(), header.size());
  if (read != 0) return UserError("library.db 文件头不完整", {read < 0 ? "文件不足 100 字节" : std::strerror(read)});
  // The 16 bytes compared are the 15 visible characters and the literal's final zero.
  if (std::memcmp(header.data(), "SQLite format 3", 16) != 0) return UserError("library.db 不是 SQLite 3 数据库");
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error(errno);
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(header[i])); };
  uint32_t page = be16_at(std::string_view(header.data(), header.size()), 16).value_or(0);
  // The two-byte field cannot hold 65536, so SQLite writes 1 for it.
  if (page == 1) page = 65536;
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 1000 & 999 is
  // 992. With 4096-byte pages a file of 12288 bytes passes as three whole pages and one of 12300
  // fails.
  const bool power_of_two = page >= 512 && (page & (page - 1)) == 0;
  const auto length = static_cast<uint64_t>(st.st_size);
  const bool whole_pages = power_of_two && length >= page && length % page == 0;
  const bool versions = (byte(18) == 1 || byte(18) == 2) && (byte(19) == 1 || byte(19) == 2);
  if (!whole_pages || !versions) return UserError("library.db 文件头或页长度无效");
  return {};
}

// The shared lock on the folder's library lock, when the file exists: a
// core holding it exclusively keeps the check out, and a core started
// later cannot take it while this lock is held.
Result<int> hold_library_lock(const fs::path& dir) {
  const fs::path path = dir / ".tovi-library.lock";
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // No lock file is a success with -1 as the descriptor, which LibraryDbHandle treats as nothing
    // held.
    if (errno == ENOENT) return -1;
    return system_failure("无法只读访问恢复后的 library.db，请先关闭使用它的程序", errno);
  }
  // LOCK_NB reports a held lock at once instead of waiting for it.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    // Kept before close, which may change errno.
    const int err = errno;
    ::close(fd);
    return system_failure("无法只读访问恢复后的 library.db，请先关闭使用它的程序", err);
  }
  return fd;
}

bool text_member_is(const Json& object, const char* key, std::string_view expected) {
  const Json& value = json_member(object, key);
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// The integer 1: 1.0 and "1" are other values.
bool version_is_one(const Json& object) {
  const Json& version = json_member(object, "version");
  return version.is_number_integer() && version.get<int64_t>() == 1;
}

// At most one byte past the record bound, never through a link.
Result<std::string> read_record_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error(errno, "无法读取文件：" + path_text(path));
  std::string bytes;
  const int err = read_all_capped(fd, kSelectionRecordMax, bytes);
  ::close(fd);
  if (err != 0) return os_error(err, "无法读取文件：" + path_text(path));
  return bytes;
}

}  // namespace

bool same_components(const fs::path& a, const fs::path& b) { return components(a.native()) == components(b.native()); }

// Works on whole components, so /a/bc does not lie within /a/b. A path lies within itself, and the
// root contains every absolute path.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  const auto in = components(inner.native());
  const auto out = components(outer.native());
  return out.size() <= in.size() && std::equal(out.begin(), out.end(), in.begin());
}

Result<fs::path> validate_library_dir(const fs::path& path) {
  const std::string text = path.native();
  bool parent_step = false;
  // Only a whole ".." component counts; a name such as "..old" passes.
  for (const auto part : components(text)) parent_step = parent_step || part == "..";
  if (!text.starts_with('/') || parent_step) return UserError("资料库必须是绝对目录，不能包含上级路径跳转");
  if (is_device_path(path)) return UserError("不能使用设备路径作为资料库");
  auto canonical = canonical_path(path);
  if (!canonical) {
    UserError error = std::move(canonical).error();
    return UserError("资料库目录不存在或无法访问", {error.causes.empty() ? error.message : error.causes.back()});
  }
  // Asked again because a link with a harmless name may lead into a device folder, which shows
  // only in the canonical path.
  if (is_device_path(*canonical)) return UserError("不能使用设备路径作为资料库");
  struct stat st;
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return UserError("请选择资料库目录");
  return std::move(*canonical);
}

// One of the four files is enough, so a leftover library.db-wal alone gives true. The loop still
// goes on after a hit, because a directory under a later name is an error. stat follows links, and
// a link to nothing counts as absent.
Result<bool> has_library_files(const fs::path& dir) {
  bool found = false;
  for (const char* name : kLibraryFiles) {
    const fs::path entry = dir / name;
    struct stat st;
    if (::stat(entry.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return system_failure("无法检查资料库：" + path_text(dir), errno);
    }
    if (S_ISDIR(st.st_mode)) return UserError("资料库文件路径不是文件：" + path_text(entry));
    found = true;
  }
  return found;
}

// The source is left with -1 in both fields, so its destructor does not close what has moved.
LibraryDbHandle::LibraryDbHandle(LibraryDbHandle&& other) noexcept
    : fd(std::exchange(other.fd, -1)), lock_fd(std::exchange(other.lock_fd, -1)) {}

LibraryDbHandle& LibraryDbHandle::operator=(LibraryDbHandle&& other) noexcept {
  if (this != &other) {
    // What this handle held is closed before it takes over the other's; the self test keeps an
    // assignment to itself from closing its own descriptors.
    close_fd(fd);
    close_fd(lock_fd);
    fd = std::exchange(other.fd, -1);
    lock_fd = std::exchange(other.lock_fd, -1);
  }
  return *this;
}

// The database is closed first, so the lock covers the whole time it is open.
LibraryDbHandle::~LibraryDbHandle() {
  close_fd(fd);
  close_fd(lock_fd);
}

Result<LibraryDbHandle> verify_library_db(const fs::path& dir, bool require_closed, bool deny_writers) {
  const fs::path db = dir / "library.db";
  struct stat st;
  // lstat looks at the entry itself, so a library.db that is a link is refused even when it points
  // to a regular file.
  if (::lstat(db.c_str(), &st) != 0) return system_failure("所选目录缺少 library.db", errno);
  if (!S_ISREG(st.st_mode)) return UserError("library.db 必须是目录内的普通文件");
  // An auxiliary file of whatever type is enough to refuse the folder; only ENOENT counts as
  // absent.
  if (require_closed) {
    for (size_t i = 1; i < kLibraryFiles.size(); ++i) {
      const fs::path aux = dir / kLibraryFiles[i];
      if (::lstat(aux.c_str(), &st) == 0) return UserError("恢复目录仍有数据库辅助文件，不能视为已完成且关闭的恢复");
      if (errno != ENOENT) return os_error(errno, "无法检查文件：" + path_text(aux));
    }
  }
  LibraryDbHandle handle;
  // Locked before the database is opened, so that the header is read under the lock. From here
  // each early return lets the handle close what it already holds.
  if (deny_writers) {
    auto lock = hold_library_lock(dir);
    if (!lock) return std::move(lock).error();
    handle.lock_fd = *lock;
  }
  handle.fd = ::open(db.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (handle.fd < 0) return system_failure("无法只读访问恢复后的 library.db，请先关闭使用它的程序", errno);
  if (auto header = check_header(handle.fd); !header) return std::move(header).error();
  return handle;
}

Result<fs::path> parse_profile_selection(const fs::path& local_state, std::string_view package_family,
                                         std::string_view bytes) {
  auto parsed = parse_json(bytes);
  if (!parsed) return UserError::wrap("资料库选择记录 JSON 已损坏", parsed.error());
  const Json& record = *parsed;
  auto state = validate_library_dir(local_state);
  if (!state) return std::move(state).error();
  const auto text_is = [&](const char* key, std::string_view expected) {
    return text_member_is(record, key, expected);
  };
  // statePath is compared with the canonical state folder, so a record holding another spelling of
  // the same folder does not match.
  if (!text_is("format", kSelectionFormat) || !version_is_one(record) || !text_is("packageFamily", package_family) ||
      !text_is("statePath", path_text(*state)))
    return UserError("资料库选择记录不属于当前安装包或 LocalState");
  const Json& target_text = json_member(record, "targetPath");
  if (!target_text.is_string()) return UserError("资料库选择记录缺少目录");
  const std::string& stored = target_text.get_ref<const std::string&>();
  auto target = validate_library_dir(stored);
  if (!target) return std::move(target).error();
  // The stored path must already be canonical. If /data/lib has become a link to /mnt/lib, the
  // canonical path differs from the stored one and the record is refused.
  if (path_text(*target) != stored) return UserError("已选资料库目录发生重定向，请重新确认资料库位置");
  if (text_is("source", "restored-backup")) {
    // Both directions are tested, and equal paths fail too, as a path lies within itself.
    if (lies_within(*target, *state) || lies_within(*state, *target))
      return UserError("恢复资料库不能嵌套在 LocalState 内，也不能是其父目录");
  } else if (text_is("source", "local-state")) {
    if (!same_components(*target, *state)) return UserError("默认资料库记录路径无效");
  } else {
    return UserError("资料库选择记录来源无效");
  }
  return std::move(*target);
}

// An empty optional means there is no record; a record that is a link, another kind of file or too
// large is an error instead.
Result<std::optional<std::string>> read_legacy_selection(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return system_failure("无法读取资料库选择记录", errno);
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kSelectionRecordMax)
    return UserError("资料库选择记录不是有效的普通文件，原记录已保留");
  auto bytes = read_record_file(path);
  if (!bytes) return std::move(bytes).error();
  // The file may have grown since lstat, so the size is tested again on what was read.
  if (bytes->size() > kSelectionRecordMax) return UserError("资料库选择记录过大");
  return std::optional<std::string>(std::move(*bytes));
}

// A damaged choice, or one for another package or folder, counts as no choice and gives false.
// Only a failing file access or an unresolvable state folder is an error.
Result<bool> read_legacy_first_use_choice(const fs::path& local_state, std::string_view package_family) {
  const fs::path path = local_state / kLegacyChoiceFile;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return system_failure("无法读取首次资料库选择，已停止启动", errno);
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kSelectionRecordMax) return false;
  auto bytes = read_record_file(path);
  if (!bytes) return std::move(bytes).error();
  // A file that grew past the bound since its size was read counts as damaged.
  if (bytes->size() > kSelectionRecordMax) return false;
  auto parsed = parse_json(*bytes);
  if (!parsed) return false;
  auto state = canonical_path(local_state);
  if (!state) return std::move(state).error();
  const Json& choice = *parsed;
  return version_is_one(choice) && text_member_is(choice, "decision", "new-localstate") &&
         text_member_is(choice, "packageFamily", package_family) &&
         text_member_is(choice, "profilePath", path_text(*state));
}

// No value does not prove the library sound: it is also the answer when library.db is no regular
// file or the check could not be carried out.
std::optional<std::string> library_damage(const fs::path& dir) {
  const fs::path file = dir / "library.db";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  // The same check as the core's: one snapshot, and a failure repeated
  // under the write lock, so that a process still writing the library
  // cannot make it look damaged.
  auto check = quick_check_file(file.string(), 5000);
  if (!check || check->verdict != QuickCheck::Verdict::kDamaged) return std::nullopt;
  // The low byte of an extended SQLite code is its primary code: 267 & 0xff is 11, SQLITE_CORRUPT.
  const int primary = check->error_code & 0xff;
  if (primary == SQLITE_NOTADB) return "文件不是 SQLite 数据库";
  if (primary == SQLITE_CORRUPT) return "数据库文件内容已损坏";
  return "完整性检查未通过";
}

std::vector<fs::path> library_backups(const fs::path& dir) {
  struct Found {
    fs::path path;
    fs::file_time_type time;
  };
  std::vector<Found> found;
  std::error_code ec;
  // In the backups folder this takes library-*.db files and library-* folders that hold a
  // library.db; beside the library it takes library.db.v*.sqlite-backup files. entry_ec is
  // separate from the walk's own code, so trouble with one entry does not end the walk.
  const auto consider = [&](const fs::directory_entry& entry, bool in_backups) {
    const std::string name = path_text(entry.path().filename());
    std::error_code entry_ec;
    bool wanted = false;
    if (in_backups && name.starts_with("library-")) {
      if (entry.is_directory(entry_ec)) {
        wanted = fs::is_regular_file(entry.path() / "library.db", entry_ec);
      } else {
        wanted = name.ends_with(".db") && entry.is_regular_file(entry_ec);
      }
    } else if (!in_backups) {
      wanted = name.starts_with("library.db.v") && name.ends_with(".sqlite-backup") && entry.is_regular_file(entry_ec);
    }
    if (!wanted) return;
    const auto time = entry.last_write_time(entry_ec);
    // A backup whose time cannot be read is still listed, but sorts last.
    found.push_back(Found{entry.path(), entry_ec ? fs::file_time_type::min() : time});
  };
  // Without a backups folder ec is set and this loop does not run; the code is cleared for the
  // second walk.
  for (fs::directory_iterator it(dir / "backups", ec), end; !ec && it != end; it.increment(ec)) consider(*it, true);
  ec.clear();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) consider(*it, false);
  // Newest first, which the message's wording relies on; equal times fall back to the path, in
  // descending order.
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.time != b.time ? a.time > b.time : a.path > b.path; });
  std::vector<fs::path> paths;
  for (auto& f : found) paths.push_back(std::move(f.path));
  return paths;
}

UserError damaged_library_error(const fs::path& dir, const std::string& damage) {
  // A long list would push the question off the box; the newest say enough.
  constexpr size_t kListed = 5;
  std::string text = "资料库文件已损坏，无法打开（" + damage + "）：" + path_text(dir / "library.db") + "。";
  const auto backups = library_backups(dir);
  if (backups.empty()) {
    text += "没有找到这个资料库的备份。";
  } else {
    text += "找到以下备份（最新的在前），可以用其中一个恢复资料库：";
    // With 7 backups the first 5 are listed and the line below counts the other 2.
    for (size_t i = 0; i < backups.size() && i < kListed; ++i) text += "\n" + path_text(backups[i]);
    if (backups.size() > kListed) text += "\n另有 " + std::to_string(backups.size() - kListed) + " 个更早的备份。";
    // The damaged file is kept under another name, never overwritten: it
    // may still hold what the backups miss.
    const std::string db = path_text(dir / "library.db");
    text += "\n恢复方法：先退出 ToviDesign，把损坏的 " + db +
            " 连同旁边的 library.db-wal 和 library.db-shm 改名留存，" + "再把要用的备份复制为 " + db +
            "（文件夹形式的备份复制其中的 library.db），然后重新启动 ToviDesign。";
  }
  return UserError(std::move(text));
}

}  // namespace tovi
