#include "core/library/walk.h"

#include <array>
#include <string_view>

#include "core/runtime/json.h"

namespace tovi {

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

}  // namespace tovi
