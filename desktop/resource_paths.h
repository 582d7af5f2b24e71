// Where the desktop program finds its resources and the tovi-core program
// it starts: the resource root is the folder that holds the page files
// ("ui"), beside the program or in its "resources" folder.
#pragma once

#include <filesystem>

#include "shared/error.h"

namespace tovi {

struct ResourcePaths {
  std::filesystem::path root;      // the folder that holds "ui"
  std::filesystem::path core_exe;  // the tovi-core program to start
};

// The folder of the running program, read from /proc/self/exe; fails with
// "无法确定程序目录".
Result<std::filesystem::path> program_folder();

// The resource root of program folder P and the first tovi-core found:
// root/native/bin/tovi-core, then P/tovi-core (regular files, links
// followed).
Result<ResourcePaths> locate_core(const std::filesystem::path& program_dir);

}  // namespace tovi
