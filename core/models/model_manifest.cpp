/*
 * Converts lists of model files to and from manifest text and holds a folder on disk to such a
 * text. Building and parsing share one set of entry rules. The walks that read times, hash or
 * flush first canonicalise the folder and parse the manifest, then check each file's type, size
 * and place before touching it. Deletion follows its own path, with a stricter test of place and
 * tolerance for files already gone. The quick check ties these together through a mutex-guarded
 * cache that lives as long as the process.
 */
#include "core/models/model_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/models/model_store.h"
#include "shared/files.h"
#include "shared/hash.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shared/platform_files.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxManifestEntries = 128;
constexpr size_t kMaxEntryNameBytes = 512;

// Each part between slashes must pass the store name check by itself: "a/b.bin" tests "a", then
// "b.bin". Without a slash left, substr takes the whole remainder and the loop ends.
bool is_valid_entry_name(std::string_view name) {
  if (name.size() > kMaxEntryNameBytes) return false;
  for (;;) {
    const size_t slash = name.find('/');
    if (!is_valid_store_name(name.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

// The rules every manifest meets, over entries in any order.
Status check_entries(const std::vector<ModelFileEntry>& entries) {
  if (entries.size() > kMaxManifestEntries) return UserError("模型清单包含的文件过多");
  // Holds lower-cased names, so "A.bin" and "a.bin" clash; on a file system that ignores case they
  // would be one file.
  std::set<std::string> folded;
  for (const ModelFileEntry& entry : entries) {
    if (!is_valid_entry_name(entry.name) || entry.size == 0 || !is_sha256_hex(entry.sha256) ||
        !folded.insert(ascii_lower(entry.name)).second)
      return UserError("模型清单包含无效或重复的文件条目");
  }
  return {};
}

// True when `path` lies below `folder` (both canonical), component by component.
bool lies_below(const fs::path& path, const fs::path& folder) {
  // Comparing parts instead of text keeps "/m/v10/x" from counting as below "/m/v1".
  auto p = path.begin();
  for (const fs::path& part : folder) {
    if (part.empty()) continue;  // the empty last element after a trailing "/"
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  // A path equal to the folder has no part left here and so does not count as below it.
  return p != path.end();
}

// The folder checked and its manifest read, the start of every file walk.
struct CheckedFolder {
  fs::path canonical;
  std::vector<ModelFileEntry> entries;
};

Result<CheckedFolder> check_folder(const fs::path& folder, std::string_view manifest) {
  auto canonical = check_model_dir(folder);
  TOVI_TRY(canonical);
  auto entries = parse_model_manifest(manifest);
  TOVI_TRY(entries);
  return CheckedFolder{std::move(canonical).value(), std::move(entries).value()};
}

// The folders from `folder` down to the one that holds the entry's file,
// added to `folders`.
void add_entry_folders(const fs::path& folder, const std::string& name, std::set<fs::path, std::greater<>>& folders) {
  fs::path ancestor = folder;
  folders.insert(ancestor);
  const fs::path relative(name);
  // Stops one part short, as the last part is the file: "a/b/c.bin" under "/m" adds "/m", "/m/a"
  // and "/m/a/b". It looks one part ahead, so the name must not be empty.
  for (auto part = relative.begin(); std::next(part) != relative.end(); ++part) {
    ancestor /= *part;
    folders.insert(ancestor);
  }
}

int64_t write_time_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The fingerprints of the last successful full checks of this process,
// keyed by (folder as passed, manifest text). Its mutex is held only to
// look up or store, never while hashing.
struct VerificationCache {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::vector<int64_t>> fingerprints;
};

// A local static is built on first use, and C++ makes that initialisation happen once even when
// threads race to it.
VerificationCache& verification_cache() {
  static VerificationCache cache;
  return cache;
}

constexpr size_t kMaxCachedFolders = 32;

}  // namespace

Result<std::string> build_model_manifest(std::vector<ModelFileEntry> entries) {
  if (entries.size() > kMaxManifestEntries) return UserError("模型清单包含的文件过多");
  // Sorting by bytes makes the text independent of the caller's order, which matters because the
  // manifest text is part of the cache key. Upper case sorts first: "B" comes before "a".
  std::sort(entries.begin(), entries.end(), [](const ModelFileEntry& a, const ModelFileEntry& b) {
    return std::string_view(a.name) < std::string_view(b.name);
  });
  TOVI_TRY(check_entries(entries));
  Json text = Json::array();
  for (const ModelFileEntry& entry : entries) text.push_back(Json::array({entry.name, entry.size, entry.sha256}));
  return to_compact(text);
}

Result<std::vector<ModelFileEntry>> parse_model_manifest(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return UserError::wrap("模型文件清单无法读取", parsed.error());
  if (!parsed->is_array()) return UserError("模型文件清单无法读取", {"清单不是 JSON 数组"});
  std::vector<ModelFileEntry> entries;
  for (const Json& element : *parsed) {
    // Each size test guards the index after it. Negative or fractional sizes fail the unsigned
    // test, and elements past the third are ignored.
    if (!element.is_array() || element.empty() || !element[0].is_string()) return UserError("模型文件名称无效");
    if (element.size() < 2 || !element[1].is_number_unsigned()) return UserError("模型文件大小无效");
    if (element.size() < 3 || !element[2].is_string()) return UserError("模型文件校验值无效");
    entries.push_back({element[0].get<std::string>(), element[1].get<uint64_t>(), element[2].get<std::string>()});
  }
  if (entries.empty()) return UserError("模型文件清单为空");
  TOVI_TRY(check_entries(entries));
  return entries;
}

Result<fs::path> check_model_file(const fs::path& folder, const fs::path& canonical_folder,
                                  const ModelFileEntry& entry) {
  const fs::path path = folder / entry.name;
  struct stat st;
  // lstat looks at the last part itself, so a symbolic link in the file's place fails the
  // regular-file test below.
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    return UserError::wrap("缺少模型文件 " + entry.name, os_error(err, "无法读取文件：" + path_text(path)));
  }
  const UserError misplaced("模型文件位置或大小不匹配：" + entry.name);
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != entry.size) return misplaced;
  auto canonical = canonical_path(path);
  TOVI_TRY(canonical);
  // Catches links in the folders on the way, which lstat follows: if "a" points to "/other", then
  // "a/x.bin" resolves to "/other/x.bin" and is refused.
  if (!lies_below(*canonical, canonical_folder)) return misplaced;
  return path;
}

Result<std::vector<int64_t>> model_files_fingerprint(const fs::path& folder, std::string_view manifest) {
  auto checked = check_folder(folder, manifest);
  TOVI_TRY(checked);
  std::vector<int64_t> times;
  for (const ModelFileEntry& entry : checked->entries) {
    auto path = check_model_file(folder, checked->canonical, entry);
    TOVI_TRY(path);
    struct stat st;
    if (::stat(path->c_str(), &st) != 0) {
      const int err = errno;
      return os_error(err, "无法读取文件：" + path_text(*path));
    }
    // Sizes need no place in the fingerprint, because check_model_file has just held each one to
    // the manifest.
    times.push_back(write_time_ns(st));
  }
  return times;
}

Status quick_verify_model_files(const fs::path& folder, std::string_view manifest) {
  auto before = model_files_fingerprint(folder, manifest);
  TOVI_TRY(before);
  auto key = std::make_pair(folder.native(), std::string(manifest));
  VerificationCache& cache = verification_cache();
  {
    std::lock_guard lock(cache.mutex);
    const auto found = cache.fingerprints.find(key);
    if (found != cache.fingerprints.end() && found->second == *before) return {};
  }
  // Runs without the lock, so two threads may hash the same folder at once and each store a
  // result.
  TOVI_TRY(verify_model_file_hashes(folder, manifest));
  auto after = model_files_fingerprint(folder, manifest);
  TOVI_TRY(after);
  // Without this second reading, a file written while it was being hashed could be remembered as
  // verified.
  if (*after != *before) return UserError("模型文件在校验期间发生变化");
  std::lock_guard lock(cache.mutex);
  // Emptied whole rather than evicted entry by entry: a process uses far
  // fewer model folders than this, so reaching the bound is the odd case.
  if (cache.fingerprints.size() >= kMaxCachedFolders) cache.fingerprints.clear();
  // Reached only after a successful check, so a failed one is repeated on the next call.
  cache.fingerprints[std::move(key)] = std::move(before).value();
  return {};
}

Status verify_model_file_hashes(const fs::path& folder, std::string_view manifest) {
  auto checked = check_folder(folder, manifest);
  TOVI_TRY(checked);
  for (const ModelFileEntry& entry : checked->entries) {
    auto path = check_model_file(folder, checked->canonical, entry);
    TOVI_TRY(path);
    auto digest = sha256_file(*path);
    TOVI_TRY(digest);
    if (*digest != entry.sha256) return UserError("模型文件 SHA-256 校验失败：" + entry.name);
  }
  return {};
}

Status persist_model_files(const fs::path& folder, std::string_view manifest) {
  auto checked = check_folder(folder, manifest);
  TOVI_TRY(checked);
  // A file's data is not enough: the names of the staged files in their
  // folders must reach the disk too, or a crash after publishing could
  // leave a version folder without them.
  std::set<fs::path, std::greater<>> folders;
  for (const ModelFileEntry& entry : checked->entries) {
    add_entry_folders(folder, entry.name, folders);
    auto path = check_model_file(folder, checked->canonical, entry);
    TOVI_TRY(path);
    // O_NOFOLLOW makes the open fail if the file was replaced by a symbolic link after the check.
    const int fd = ::open(path->c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      const int err = errno;
      return os_error(err, "无法打开文件：" + path_text(*path));
    }
    const int flushed = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (flushed != 0) return UserError::wrap("无法持久化模型文件", os_error(err, "无法写入文件：" + path_text(*path)));
  }
  // The set names each folder once, however many files share it.
  for (const fs::path& entries_folder : folders)
    if (auto synced = sync_folder(entries_folder); !synced)
      return UserError::wrap("无法持久化模型文件", synced.error());
  return {};
}

// Can be run again after stopping halfway: files already deleted are skipped, while their folders
// still get their turn. `folder` must resolve to `canonical_folder`, or the place test below
// refuses its files.
Status remove_manifest_files(const fs::path& folder, const fs::path& canonical_folder, std::string_view manifest) {
  auto entries = parse_model_manifest(manifest);
  TOVI_TRY(entries);
  // Every folder comes before its parent, so nested folders empty first.
  std::set<fs::path, std::greater<>> folders;
  for (const ModelFileEntry& entry : *entries) {
    const fs::path path = folder / entry.name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      const int err = errno;
      if (err != ENOENT) return os_error(err, "无法读取文件：" + path_text(path));
      // Gone already, perhaps by an earlier attempt that stopped before
      // it could remove the folders it emptied.
      add_entry_folders(folder, entry.name, folders);
      continue;
    }
    if (!S_ISREG(st.st_mode)) return UserError("模型删除文件位置已变化");
    auto canonical = canonical_path(path);
    TOVI_TRY(canonical);
    // Stricter than lying below the folder: a link leading elsewhere inside the same folder is
    // refused too, so only the file at the listed place is deleted.
    if (*canonical != canonical_folder / entry.name) return UserError("模型删除文件位置已变化");
    // Comes before the unlink, so an error from this step leaves the file in place.
    TOVI_TRY(note_model_store_step("delete " + path_text(path)));
    if (::unlink(path.c_str()) != 0) {
      const int err = errno;
      return os_error(err, "无法删除文件：" + path_text(path));
    }
    add_entry_folders(folder, entry.name, folders);
  }
  for (const fs::path& empty : folders) {
    if (::rmdir(empty.c_str()) == 0) continue;
    const int err = errno;
    // POSIX allows either ENOTEMPTY or EEXIST for a folder that still holds something. Such a
    // folder stays, as do its parents, and the call still succeeds, so success does not prove that
    // the folder is gone.
    if (err == ENOENT || err == ENOTEMPTY || err == EEXIST) continue;
    return os_error(err, "无法删除文件夹：" + path_text(empty));
  }
  return {};
}

}  // namespace tovi
