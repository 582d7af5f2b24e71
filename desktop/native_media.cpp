#include "desktop/native_media.h"

#include "desktop/page_bridge.h"

namespace tovi {

void run_export_originals(const LoopProxy& proxy, const ExportTask& task) {
  if (!task.folder) {
    post_reply(proxy, task.reply, 0, std::nullopt);
    return;
  }
  post_reply_result(proxy, task.reply, UserError("此版本尚未提供导出原文件"));
}

}  // namespace tovi
