/*
 * Finds the running program's folder from its own executable link and, for a given program folder,
 * the resource root and the core program below it. No state is kept between calls.
 */
#include "desktop/resource_paths.h"

#include <system_error>

#include "shared/platform_texts.h"

namespace tovi {

namespace {

bool is_dir(const std::filesystem::path& path) {
  // With an error code, a path that cannot be queried yields false instead of an exception.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

Result<std::filesystem::path> program_folder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return UserError("无法确定程序目录", {ec.message()});
  if (!exe.has_parent_path() || exe.parent_path().empty()) return UserError("无法确定程序目录");
  return exe.parent_path();
}

Result<ResourcePaths> locate_core(const std::filesystem::path& program_dir) {
  ResourcePaths paths;
  if (is_dir(program_dir / "ui")) {
    paths.root = program_dir;
  } else if (is_dir(program_dir / "resources" / "ui")) {
    paths.root = program_dir / "resources";
  } else {
    // A missing "ui" folder is no error here; only a missing core program fails the call.
    paths.root = program_dir;
  }
  // With /opt/x/resources as root, /opt/x/resources/native/bin is tried before /opt/x itself.
  for (const auto& candidate : {paths.root / "native" / "bin" / kCoreProgramName, program_dir / kCoreProgramName}) {
    if (is_file(candidate)) {
      paths.core_exe = candidate;
      return paths;
    }
  }
  return UserError(kCoreProgramMissing);
}

}  // namespace tovi
