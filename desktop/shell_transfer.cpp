#include "desktop/shell_transfer.h"

namespace tovi {

Result<ShareRegistration> show_share_sheet(GtkWidget*, PreparedShare) {
  return UserError("此 Windows 桌面无法打开系统分享");
}

Result<size_t> drag_files_out(const std::vector<std::filesystem::path>&) { return UserError("此版本尚未提供文件拖出"); }

}  // namespace tovi
