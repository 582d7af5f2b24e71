// Copying the original files of chosen assets into a folder the user
// picked. Not in this build yet: an export answers that it is not
// available, and no file is written.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "desktop/user_event.h"

namespace tovi {

struct ExportTask {
  std::vector<std::filesystem::path> paths;
  std::optional<std::filesystem::path> folder;  // none when the user cancelled the picker
  ReplyTarget reply;
};

// The export's own thread: answers the page with the number of files
// written (0 when cancelled) or the error.
void run_export_originals(const LoopProxy& proxy, const ExportTask& task);

}  // namespace tovi
