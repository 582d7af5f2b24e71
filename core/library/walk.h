// The folder walk shared by ingest, the catalogue pass and the drop preview:
// which entries below an added folder are skipped (hidden names, dependency
// and build folders, app and library bundles), and the list of media files
// that a walk keeps.
#pragma once

#include <filesystem>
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

// The media files at or below `root`, in walk order: depth first to 15
// levels, links not followed below the root, skipped and unreadable entries
// passed over, only plain files whose extension names a media kind.
std::vector<std::filesystem::path> collect_media_files(const std::filesystem::path& root);

}  // namespace tovi
