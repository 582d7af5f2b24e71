// Handing library files to other programs: the system share sheet of a
// window, dragging files out of a page and showing a file in the desktop's
// file manager. This system has no share sheet, so a share answers that it
// cannot be opened.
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

// Readies the files of a share off the UI thread: 1 to 100 files, else
// "每次最多分享 100 个素材".
Result<PreparedShare> begin_share(std::vector<std::filesystem::path> paths);

// Shows the file or folder selected in the desktop's file manager
// (org.freedesktop.FileManager1 on the session bus); when no file manager
// answers there, opens its parent folder with the default application. A
// path that does not exist fails with "无法定位文件或目录". Any thread.
Status reveal_in_explorer(const std::filesystem::path& path);

// Opens the share sheet of `window` for the prepared files (UI thread).
Result<ShareRegistration> show_share_sheet(GtkWidget* window, PreparedShare share);

// Drags the files out of `source` as a URI list (copy or link) while the
// primary button is held: the number of files when a target accepted the
// drop, 0 when the button was already up, the drag was cancelled (Escape)
// or nothing took it. UI thread only; runs its own loop until the drag ends.
Result<size_t> drag_files_out(GtkWidget* source, const std::vector<std::filesystem::path>& paths);

}  // namespace tovi
