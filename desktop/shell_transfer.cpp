#include "desktop/shell_transfer.h"

namespace tovi {

Result<ShareRegistration> show_share_sheet(GtkWidget*, PreparedShare) {
  return UserError(kShareUnavailable);
}

Result<PreparedShare> begin_share(std::vector<std::filesystem::path> paths) { return PreparedShare{std::move(paths)}; }

Status reveal_in_explorer(const std::filesystem::path&) { return UserError("此版本尚未提供在文件管理器中显示"); }

Result<size_t> drag_files_out(const std::vector<std::filesystem::path>&) { return UserError("此版本尚未提供文件拖出"); }

}  // namespace tovi
