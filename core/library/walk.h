// The folder walk shared by ingest, the catalogue pass and the drop preview:
// which entries below an added folder are skipped (hidden names, dependency
// and build folders, app and library bundles, names that are not UTF-8), and
// the list of media files that a walk keeps.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovi {

struct WalkEntry {
  std::filesystem::path path;
  int depth = 0;  // 0 is the walk's root
  bool is_dir = false;
  bool is_symlink = false;
};

// True to skip the entry (and, for a folder, not to enter it).
bool skip_walk_entry(const WalkEntry& entry);

// A media file or folder that the library cannot hold: stored paths are
// UTF-8 text, and a name that is not would be stored altered, naming no file;
// a path longer than the system's limit names nothing the system will open.
struct SkippedEntry {
  std::filesystem::path path;
  std::string reason;
};

// The skip of `path` when its text is not UTF-8, else none.
std::optional<SkippedEntry> unstorable_path(const std::filesystem::path& path);

// Tells the user and the diagnostics store about a skipped entry: an
// import_failed event and one line on standard error with the reason.
void report_skipped_entry(const SkippedEntry& skipped);

// A file's size and modification time as asset rows keep them: the time in
// milliseconds since the Unix epoch, an earlier time as 0.
struct FileStamp {
  int64_t size = 0;
  int64_t mtime = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const struct stat& st);

// The media files at or below `root`, in walk order: depth first to 15
// levels, links not followed below the root, skipped and unreadable entries
// passed over, only plain files whose extension names a media kind. Media
// files and folders whose names are not UTF-8 or whose paths are too long for
// the system are left out too and, when `skipped` is given, added to it.
std::vector<std::filesystem::path> collect_media_files(const std::filesystem::path& root,
                                                       std::vector<SkippedEntry>* skipped = nullptr);

// The plain files at or below `root` that collect_media_files passes over
// because their extension names no media kind, found by the same rules
// and in the same order (what an add reports as not taken in).
std::vector<std::filesystem::path> unsupported_files(const std::filesystem::path& root);

// A file of walk_media_files: its path as UTF-8 text, and its stamp, none
// when it could not be read.
struct WalkedFile {
  std::string path;
  std::optional<FileStamp> stamp;
};

// Called with each folder's path just before the walk lists it (for a root
// that is a file, with the file's folder before its stamp is read): whoever
// watches those folders from then on misses no change the walk did not see.
using FolderHook = std::function<void(const std::string& folder)>;

// collect_media_files with each file's stamp, read from its folder while the
// walk has that folder open: a rescan of a large unchanged folder then costs
// no lookup of a full path per file.
std::vector<WalkedFile> walk_media_files(const std::filesystem::path& root,
                                         std::vector<SkippedEntry>* skipped = nullptr,
                                         const FolderHook& before_listing = {});

// What walk_media_files finds, handed on file by file in the same order
// instead of kept: the path is valid during the call only (no text is kept
// per file); false from the visitor ends the walk. The stamps are read on
// the calling thread alone: this serves the background pass, where the CPU
// the walk costs counts and its wall time does not.
using MediaFileVisitor = std::function<bool(std::string_view path, const std::optional<FileStamp>& stamp)>;
void visit_media_files(const std::filesystem::path& root, const MediaFileVisitor& visit,
                       std::vector<SkippedEntry>* skipped = nullptr, const FolderHook& before_listing = {});

}  // namespace tovi
