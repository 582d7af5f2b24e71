#include "core/boards/zurar_dialog.h"

#include <chrono>
#include <vector>

#include "shared/platform_desktop.h"
#include "shared/process.h"

namespace tovi {
namespace {

constexpr const char* kNoDialog = "无法显示文件选择窗口";
// A dialog waits for the user, not for a machine; the limit only keeps a
// forgotten dialog from holding the write worker for ever.
constexpr auto kDialogLimit = std::chrono::hours(12);
constexpr size_t kAnswerCap = 16u << 20;

std::vector<std::string> dialog_args(ZurarDialog kind, const std::string& text) {
  switch (kind) {
    case ZurarDialog::kOpenOne:
      return {"open", text};
    case ZurarDialog::kOpenMany:
      return {"open-many", text, "all"};
    case ZurarDialog::kOpenImages:
      return {"open-many", text, "images"};
    case ZurarDialog::kSave:
      return {"save", text};
  }
  return {};
}

}  // namespace

Result<std::string> pick_files_dialog(AppState& state, ZurarDialog kind, const std::string& text) {
  Command command;
  command.program = native_tool_path(state.resources_dir, "tovi-file-dialog").native();
  command.args = dialog_args(kind, text);
  command.capture_stderr = true;
  // A desktop toolkit maps what it likes; the dialog reads no outside file.
  command.address_space_limit = 0;
  auto run = run_child(command, kDialogLimit, kAnswerCap);
  if (!run) return UserError::wrap(kNoDialog, run.error());
  if (run->exit_code != 0 || run->timed_out || run->wait_error || !run->out) return UserError(kNoDialog);
  if (!*run->out) return run->out->error();
  std::string chosen = std::move(run->out->value());
  if (chosen.size() > kAnswerCap) return UserError(kNoDialog);
  while (!chosen.empty() && (chosen.back() == '\n' || chosen.back() == '\r')) chosen.pop_back();
  return chosen;
}

}  // namespace tovi
