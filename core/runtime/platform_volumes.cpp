#include "core/runtime/platform_volumes.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace tovi {
namespace fs = std::filesystem;

std::optional<std::string> volume_name(const fs::path& path) {
  if (path.empty() || path.native().find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path probe = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  // A path that does not exist yet lands on its nearest existing ancestor's
  // file system; the root always exists.
  struct stat st;
  while (::stat(probe.c_str(), &st) != 0) {
    const fs::path parent = probe.parent_path();
    if (parent == probe) return std::nullopt;
    probe = parent;
  }
  return "dev:" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
}

bool same_volume(const fs::path& a, const fs::path& b) {
  const auto va = volume_name(a);
  if (!va) return false;
  const auto vb = volume_name(b);
  return vb && *va == *vb;
}

}  // namespace tovi
