#include "core/library/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "core/runtime/diagnostics.h"
#include "core/runtime/media_kinds.h"
#include "shared/json.h"
#include "shared/files.h"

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
    case DT_DIR: mode = S_IFDIR; return true;
    case DT_REG: mode = S_IFREG; return true;
    case DT_LNK: mode = S_IFLNK; return true;
    case DT_UNKNOWN: break;
    default: mode = 0; return true;  // pipes, devices, sockets
  }
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  mode = st.st_mode & S_IFMT;
  return true;
}

// Depth first, children in the order the file system lists them. Each
// folder is read whole and closed before its sub-folders are entered, so
// the walk holds one directory handle at a time however deep it goes.
void walk_folder(const fs::path& folder, int depth, bool with_stamps, std::vector<WalkedFile>& kept,
                 std::vector<SkippedEntry>* skipped) {
  struct Listed {
    WalkedFile file;
    bool is_dir;
  };
  std::vector<Listed> entries;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const int dir_fd = ::dirfd(dir);
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    mode_t mode = 0;
    if (!entry_type(dir_fd, d->d_name, d->d_type, mode)) continue;
    WalkEntry entry{folder / d->d_name, depth + 1, mode == S_IFDIR, mode == S_IFLNK};
    if (skip_walk_entry(entry) || entry.is_symlink) continue;
    // Only plain files: a pipe or device named like media would stall a reader.
    const bool media = mode == S_IFREG && asset_kind_for_extension(entry.path);
    if (!entry.is_dir && !media) continue;
    // The folder's own path is UTF-8, so the entry's name decides.
    if (auto skip = unstorable_path(entry.path)) {
      if (skipped) skipped->push_back(std::move(*skip));
      continue;
    }
    std::optional<FileStamp> stamp;
    struct stat st {};
    if (media && with_stamps && ::fstatat(dir_fd, d->d_name, &st, 0) == 0) stamp = file_stamp(st);
    entries.push_back({{std::move(entry.path), stamp}, entry.is_dir});
  }
  ::closedir(dir);
  for (auto& [file, is_dir] : entries) {
    if (!is_dir) {
      kept.push_back(std::move(file));
    } else if (depth + 1 < kMaxWalkDepth) {
      walk_folder(file.path, depth + 1, with_stamps, kept, skipped);
    }
  }
}

std::vector<WalkedFile> walk(const fs::path& root, bool with_stamps, std::vector<SkippedEntry>* skipped) {
  std::vector<WalkedFile> kept;
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    walk_folder(root, 0, with_stamps, kept, skipped);
  } else if (is_plain_file(root) && asset_kind_for_extension(root)) {
    if (auto skip = unstorable_path(root)) {
      if (skipped) skipped->push_back(std::move(*skip));
    } else {
      std::optional<FileStamp> stamp;
      struct stat st {};
      if (with_stamps && ::stat(root.c_str(), &st) == 0) stamp = file_stamp(st);
      kept.push_back({root, stamp});
    }
  }
  return kept;
}

}  // namespace

bool skip_walk_entry(const WalkEntry& entry) {
  if (entry.depth == 0) return false;
  const std::string name = entry.path.filename().string();
  if (!name.empty() && name[0] == '.') return true;
  if (!is_valid_utf8(name)) return false;
  static constexpr std::array<std::string_view, 7> kSkippedFolders = {
      "venv", "Pods", "target", "__pycache__", "DerivedData", "node_modules", "bower_components"};
  if (entry.is_dir && !entry.is_symlink) {
    for (auto skipped : kSkippedFolders)
      if (name == skipped) return true;
  }
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  return ext == "app" || ext == "photoslibrary" || ext == "reflib";
}

std::optional<SkippedEntry> unstorable_path(const fs::path& path) {
  if (is_valid_utf8(path.native())) return std::nullopt;
  std::error_code ec;
  const bool folder = fs::is_directory(fs::symlink_status(path, ec));
  return SkippedEntry{path, folder ? "文件夹名不是有效的 UTF-8 文本，未加入其中的文件"
                                   : "文件名不是有效的 UTF-8 文本，未加入资料库"};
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
  for (WalkedFile& file : walk(root, false, skipped)) paths.push_back(std::move(file.path));
  return paths;
}

std::vector<WalkedFile> walk_media_files(const fs::path& root, std::vector<SkippedEntry>* skipped) {
  return walk(root, true, skipped);
}

}  // namespace tovi
