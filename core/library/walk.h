// The folder-walk filter shared by ingest and the catalogue pass: which
// entries below an added folder are skipped (hidden names, dependency and
// build folders, app and library bundles).
#pragma once

#include <filesystem>

namespace tovi {

struct WalkEntry {
  std::filesystem::path path;
  int depth = 0;  // 0 is the walk's root
  bool is_dir = false;
  bool is_symlink = false;
};

// True to skip the entry (and, for a folder, not to enter it).
bool skip_walk_entry(const WalkEntry& entry);

}  // namespace tovi
