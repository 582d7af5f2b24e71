#include "core/library/walk.h"

#include <array>
#include <string_view>
#include <system_error>

#include "core/library/file_layout.h"
#include "core/runtime/json.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// The deepest level the walk enters below the root.
constexpr int kMaxWalkDepth = 15;

// Depth first, children in the order the file system lists them. Each
// folder is read whole and closed before its sub-folders are entered, so
// the walk holds one directory handle at a time however deep it goes.
void walk_folder(const fs::path& folder, int depth, std::vector<fs::path>& kept) {
  std::vector<WalkEntry> entries;
  {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::file_status status = it->symlink_status(ec);
      if (ec) {
        ec.clear();
        continue;
      }
      entries.push_back({it->path(), depth + 1, fs::is_directory(status), fs::is_symlink(status)});
    }
  }
  for (const auto& entry : entries) {
    if (skip_walk_entry(entry) || entry.is_symlink) continue;
    if (entry.is_dir) {
      if (entry.depth < kMaxWalkDepth) walk_folder(entry.path, entry.depth, kept);
      continue;
    }
    // Only plain files: a pipe or device named like media would stall a reader.
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(entry.path, ec))) continue;
    if (asset_kind_for_extension(entry.path)) kept.push_back(entry.path);
  }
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

std::vector<fs::path> collect_media_files(const fs::path& root) {
  std::vector<fs::path> kept;
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    walk_folder(root, 0, kept);
  } else if (fs::is_regular_file(root, ec) && asset_kind_for_extension(root)) {
    kept.push_back(root);
  }
  return kept;
}

}  // namespace tovi
