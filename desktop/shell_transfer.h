// Handing library files to other programs: the system share sheet of a
// window and dragging files out of a page. This system has no share sheet,
// so a share answers that it cannot be opened; drag-out is not in this
// build yet and answers so.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "shared/error.h"

typedef struct _GtkWidget GtkWidget;

namespace tovi {

// Why a share cannot be offered: this system has no share sheet.
inline constexpr char kShareUnavailable[] = "此桌面当前无法打开系统分享";

// The files of one share, made ready off the UI thread.
struct PreparedShare {
  std::vector<std::filesystem::path> paths;
};

// A window's live share handler; letting go of it unregisters the handler.
struct ShareRegistration {};

// Readies the files of a share off the UI thread.
Result<PreparedShare> begin_share(std::vector<std::filesystem::path> paths);

// Shows the file or folder selected in the file manager.
Status reveal_in_explorer(const std::filesystem::path& path);

// Opens the share sheet of `window` for the prepared files (UI thread).
Result<ShareRegistration> show_share_sheet(GtkWidget* window, PreparedShare share);

// Drags the files out of the program while the primary button is held:
// the number of files dropped, 0 when no drag took place or it was
// cancelled. UI thread only; runs its own modal loop.
Result<size_t> drag_files_out(const std::vector<std::filesystem::path>& paths);

}  // namespace tovi
