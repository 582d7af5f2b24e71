#include "core/library/walk.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "core/runtime/diagnostics.h"
#include "core/runtime/media_kinds.h"
#include "shared/files.h"
#include "shared/json.h"
#include "shared/parallel.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// The deepest level the walk enters below the root.
constexpr int kMaxWalkDepth = 15;

// The entry's type from the listing itself, so a walk over an unchanged
// library costs no status call per file; only file systems that do not
// report types get one, relative to the open folder.
bool entry_type(int dir_fd, const char* name, unsigned char d_type, mode_t& mode) {
  switch (d_type) {
    case DT_DIR:
      mode = S_IFDIR;
      return true;
    case DT_REG:
      mode = S_IFREG;
      return true;
    case DT_LNK:
      mode = S_IFLNK;
      return true;
    case DT_UNKNOWN:
      break;
    default:
      mode = 0;
      return true;  // pipes, devices, sockets
  }
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  mode = st.st_mode & S_IFMT;
  return true;
}

// Whether an entry is skipped, by its name alone.
bool skip_name(std::string_view name, int depth, bool is_dir, bool is_symlink) {
  if (depth == 0) return false;
  if (!name.empty() && name[0] == '.') return true;
  if (!is_valid_utf8(name)) return false;
  static constexpr std::array<std::string_view, 7> kSkippedFolders = {
      "venv", "Pods", "target", "__pycache__", "DerivedData", "node_modules", "bower_components"};
  if (is_dir && !is_symlink) {
    for (auto skipped : kSkippedFolders)
      if (name == skipped) return true;
  }
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  return ext == "app" || ext == "photoslibrary" || ext == "reflib";
}

// Below this many media files in one folder their stamps are read on the
// walking thread alone: starting threads would cost more than it saves.
constexpr size_t kParallelStampFiles = 512;
constexpr size_t kMaxStampThreads = 8;

using FileVisitor = MediaFileVisitor;

// How a walk reads its files' stamps: on the walking thread alone, or a
// large folder's on several threads at once. Several threads shorten a walk
// that someone waits for, at the price of more CPU in all (the threads, and
// the kernel's locks they meet); a walk in the background is judged by its
// CPU alone.
enum class Stamps { kNone, kSerial, kParallel };

// Depth first, children in the order the file system lists them. Each
// folder is read whole and closed before its sub-folders are entered, so
// the walk holds one directory handle at a time however deep it goes.
// Paths are joined as text: a walk of a large folder would otherwise spend
// much of its time splitting each path into components. The names of one
// folder are kept in one text and each file's path is built in one buffer
// when it is handed on, so a large unchanged folder costs no allocation per
// file. The stamps of a large folder's files may be read on several threads at
// once: the status calls are most of the walk's time, and the disk and the
// kernel's caches answer several at a time (`Stamps::kParallel`). False when
// the visitor ended the walk.
bool walk_folder(const std::string& folder, int depth, Stamps stamps, const FileVisitor& visit,
                 std::vector<SkippedEntry>* skipped, std::vector<std::string>* unsupported,
                 const FolderHook& before_listing) {
  struct Listed {
    uint32_t name_at;  // in `names`, each name followed by a NUL
    bool is_dir;
    std::optional<FileStamp> stamp;
  };
  std::vector<Listed> entries;
  std::string names;
  if (before_listing) before_listing(folder);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return true;
  const int dir_fd = ::dirfd(dir);
  std::string path = folder.ends_with('/') ? folder : folder + '/';
  const size_t prefix_size = path.size();
  size_t media_files = 0;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    mode_t mode = 0;
    if (!entry_type(dir_fd, d->d_name, d->d_type, mode)) continue;
    const bool is_dir = mode == S_IFDIR;
    if (mode == S_IFLNK || skip_name(name, depth + 1, is_dir, false)) continue;
    // Only plain files: a pipe or device named like media would stall a reader.
    const bool media = mode == S_IFREG && asset_kind_of_name(name) != nullptr;
    path.resize(prefix_size);
    path.append(name);
    if (!is_dir && !media) {
      if (unsupported && mode == S_IFREG) unsupported->push_back(path);
      continue;
    }
    // The folder's own path is UTF-8, so the entry's name decides.
    if (!is_valid_utf8(name)) {
      if (skipped) skipped->push_back(*unstorable_path(path));
      continue;
    }
    // The system refuses a path this long in every call: the file could be
    // neither read nor opened later, and the folder not entered.
    if (path.size() >= PATH_MAX) {
      if (skipped) {
        skipped->push_back(
            {path, is_dir ? "文件夹路径超过系统长度上限，未加入其中的文件" : "文件路径超过系统长度上限，未加入资料库"});
      }
      continue;
    }
    media_files += media ? 1 : 0;
    entries.push_back({static_cast<uint32_t>(names.size()), is_dir, std::nullopt});
    names.append(name);
    names.push_back('\0');
  }
  if (stamps != Stamps::kNone && media_files > 0) {
    const auto read_stamp = [&](size_t i) {
      Listed& entry = entries[i];
      struct stat st {};
      // Not followed: an entry made a link since it was listed is no file of the walk.
      if (!entry.is_dir && ::fstatat(dir_fd, names.c_str() + entry.name_at, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode))
        entry.stamp = file_stamp(st);
    };
    if (stamps == Stamps::kSerial || media_files < kParallelStampFiles) {
      for (size_t i = 0; i < entries.size(); ++i) read_stamp(i);
    } else {
      for_each_index_parallel(entries.size(), kMaxStampThreads, read_stamp);
    }
  }
  ::closedir(dir);
  for (const Listed& entry : entries) {
    path.resize(prefix_size);
    path.append(names.c_str() + entry.name_at);
    if (!entry.is_dir) {
      if (!visit(path, entry.stamp)) return false;
    } else if (depth + 1 < kMaxWalkDepth) {
      if (!walk_folder(path, depth + 1, stamps, visit, skipped, unsupported, before_listing)) return false;
    }
  }
  return true;
}

void walk(const fs::path& root, Stamps stamps, const FileVisitor& visit, std::vector<SkippedEntry>* skipped,
          std::vector<std::string>* unsupported = nullptr, const FolderHook& before_listing = {}) {
  std::error_code ec;
  const bool folder = fs::is_directory(root, ec);
  if (!folder && !(is_plain_file(root) && asset_kind_for_extension(root))) {
    if (unsupported && !folder && is_plain_file(root)) unsupported->push_back(root.native());
    return;
  }
  // Below a folder only the entries' own names are checked.
  if (auto skip = unstorable_path(root)) {
    if (skipped) skipped->push_back(std::move(*skip));
  } else if (folder) {
    (void)walk_folder(root.native(), 0, stamps, visit, skipped, unsupported, before_listing);
  } else {
    if (before_listing) before_listing(root.parent_path().native());
    std::optional<FileStamp> stamp;
    struct stat st {};
    if (stamps != Stamps::kNone && ::stat(root.c_str(), &st) == 0) stamp = file_stamp(st);
    (void)visit(root.native(), stamp);
  }
}

std::vector<WalkedFile> walk(const fs::path& root, Stamps stamps, std::vector<SkippedEntry>* skipped,
                             std::vector<std::string>* unsupported = nullptr, const FolderHook& before_listing = {}) {
  std::vector<WalkedFile> kept;
  walk(
      root, stamps,
      [&](std::string_view path, const std::optional<FileStamp>& stamp) {
        kept.push_back({std::string(path), stamp});
        return true;
      },
      skipped, unsupported, before_listing);
  return kept;
}

}  // namespace

std::vector<fs::path> unsupported_files(const fs::path& root) {
  std::vector<std::string> found;
  (void)walk(root, Stamps::kNone, nullptr, &found);
  return {found.begin(), found.end()};
}

bool skip_walk_entry(const WalkEntry& entry) {
  return skip_name(entry.path.filename().native(), entry.depth, entry.is_dir, entry.is_symlink);
}

std::optional<SkippedEntry> unstorable_path(const fs::path& path) {
  if (is_valid_utf8(path.native())) return std::nullopt;
  std::error_code ec;
  const bool folder = fs::is_directory(fs::symlink_status(path, ec));
  return SkippedEntry{
      path, folder ? "文件夹名不是有效的 UTF-8 文本，未加入其中的文件" : "文件名不是有效的 UTF-8 文本，未加入资料库"};
}

void report_skipped_entry(const SkippedEntry& skipped) {
  record_diagnostic_event(DiagnosticCode::kImportFailed);
  std::fprintf(stderr, "已跳过 %s：%s\n", to_valid_utf8(skipped.path.native()).c_str(), skipped.reason.c_str());
}

FileStamp file_stamp(const struct stat& st) {
  const int64_t ms = int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000;
  return FileStamp{static_cast<int64_t>(st.st_size), std::max<int64_t>(ms, 0)};
}

std::vector<fs::path> collect_media_files(const fs::path& root, std::vector<SkippedEntry>* skipped) {
  std::vector<fs::path> paths;
  for (WalkedFile& file : walk(root, Stamps::kNone, skipped)) paths.push_back(std::move(file.path));
  return paths;
}

std::vector<WalkedFile> walk_media_files(const fs::path& root, std::vector<SkippedEntry>* skipped,
                                         const FolderHook& before_listing) {
  return walk(root, Stamps::kParallel, skipped, nullptr, before_listing);
}

void visit_media_files(const fs::path& root, const MediaFileVisitor& visit, std::vector<SkippedEntry>* skipped,
                       const FolderHook& before_listing) {
  walk(root, Stamps::kSerial, visit, skipped, nullptr, before_listing);
}

}  // namespace tovi
