#include "desktop/app.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "desktop/capture_control.h"
#include "desktop/desktop_state.h"
#include "desktop/diagnostics_runs.h"
#include "desktop/event_loop.h"
#include "desktop/host_crashes.h"
#include "desktop/library_location.h"
#include "desktop/media_self_check.h"
#include "desktop/message_box.h"
#include "desktop/recovery_window.h"
#include "desktop/resource_paths.h"
#include "desktop/single_instance.h"
#include "desktop/tovi_scheme.h"
#include "shared/platform_files.h"
#include "shared/process.h"

namespace tovi {

namespace {

// Every start failure is said on standard error first: before a box that
// waits to be closed, and where no box or window can be seen at all.
void say_start_failure(const UserError& error) {
  std::fprintf(stderr, "Error: %s\n", error.joined().c_str());
  std::fflush(stderr);
}

// The start-failure line and box, then the error for program_main.
UserError start_failure(UserError error) {
  say_start_failure(error);
  show_error_box("ToviDesign 无法启动", error.joined());
  return error;
}

// The way out of start-up when the library cannot be used: the recovery
// window, whose closing ends the process. Declined, the run ends with the
// start error; a failure to show it goes to the box.
UserError recovery(const DiagnosticsPaths& paths, const UserError& error) {
  say_start_failure(error);
  auto opened = open_recovery_window(paths, error);
  if (!opened) return start_failure(std::move(opened).error());
  return error;
}

// Step 1: the media self-check mode, when asked for.
std::optional<Status> media_self_check_mode(const std::vector<std::string>& args) {
  auto flag = std::find(args.begin(), args.end(), "--media-self-check");
  if (flag == args.end()) return std::nullopt;
  if (flag + 1 == args.end()) return Status(UserError("请提供自测合成视频路径"));
  const char* self_test = std::getenv("TOVI_SELF_TEST");
  if (!self_test || std::string(self_test) != "1") return Status(UserError("媒体自测需要 TOVI_SELF_TEST=1"));
  return run_media_self_check(*(flag + 1));
}

}  // namespace

Status run_app(const std::vector<std::string>& args) {
  if (auto self_check = media_self_check_mode(args)) {
    if (!*self_check) say_start_failure(self_check->error());
    return *self_check;
  }

  auto desktop_event = create_named_event("Local\\ToviDesign.Desktop");
  if (!desktop_event)
    return start_failure(UserError::wrap("无法确认 ToviDesign 是否已在后台运行", desktop_event.error()));
  if (desktop_event->outcome == NamedEventOutcome::kAlreadyRunning) return {};

  auto program_dir = program_folder();
  if (!program_dir) return start_failure(std::move(program_dir).error());
  auto resources = locate_core(*program_dir);
  if (!resources) return start_failure(std::move(resources).error());
  // The window still opens and shows the same sentence as its page.
  if (!page_application_installed(resources->root))
    std::fprintf(stderr, "%s\n", page_application_missing_text(resources->root).c_str());
  auto state_dir = resolve_state_dir();
  if (!state_dir) return start_failure(std::move(state_dir).error());
  const DiagnosticsPaths diagnostics_paths{resources->core_exe, *state_dir / ".diagnostics"};
  if (auto handler = install_crash_receipt_handler(diagnostics_paths.diagnostics_dir); !handler)
    std::fprintf(stderr, "%s\n", handler.error().joined().c_str());

  auto location = resolve_library_location();
  if (!location) return recovery(diagnostics_paths, UserError::wrap("无法定位本机资料库", location.error()));
  std::error_code ec;
  std::filesystem::create_directories(location->library_dir, ec);
  if (ec) return recovery(diagnostics_paths, UserError("无法创建本机资料库目录", {ec.message()}));
  // Stored paths are real paths: the core, and whatever here compares with
  // them, gets the folder in that form too (a linked home, for one, would
  // otherwise spell it differently). LocalState keeps standing for the
  // library it holds.
  auto real_library = canonical_path(location->library_dir);
  if (!real_library) return recovery(diagnostics_paths, UserError::wrap("无法定位本机资料库", real_library.error()));
  if (location->state_dir == location->library_dir) location->state_dir = *real_library;
  location->library_dir = std::move(*real_library);

  auto workspace_name = workspace_event_name(location->state_dir);
  if (!workspace_name) return start_failure(UserError::wrap("无法确认资料库是否已经打开", workspace_name.error()));
  auto workspace_event = create_named_event(*workspace_name);
  if (!workspace_event) return start_failure(UserError::wrap("无法确认资料库是否已经打开", workspace_event.error()));
  if (workspace_event->outcome == NamedEventOutcome::kAlreadyRunning) return {};
  if (location->needs_first_use_choice) {
    if (!ask_yes_no("ToviDesign 资料库迁移",
                    migration_prompt_text(*location) + "\n\n选择“是”进入新资料库，选择“否”退出。"))
      return {};
    if (auto saved = save_first_use_choice(*location); !saved) return start_failure(std::move(saved).error());
  }

  DesktopRunRecord record = record_desktop_begin(diagnostics_paths);
  auto started = start_core(*program_dir, *location, diagnostics_paths);
  if (!started) {
    // The run ends in the recovery window, not as a finished run.
    record.token.reset();
    std::thread(import_host_crashes_silent, diagnostics_paths).detach();
    return recovery(diagnostics_paths, started.error());
  }
  std::shared_ptr<DesktopState> state = std::move(started).value();

  if (!ensure_gtk()) return start_failure(UserError("无法连接桌面显示，请在图形会话中启动 ToviDesign"));
  state->ui_thread = std::this_thread::get_id();
  state->ui_sta_ready = ensure_ui_sta();
  state->share_sheet_available = false;  // no share sheet on this system
  return start_failure(
      run_event_loop(record, std::move(state), ActivationEvents{std::move(*desktop_event), std::move(*workspace_event)})
          .error());
}

int program_main(int argc, char** argv) {
  init_process_platform();
  std::vector<std::string> args(argv, argv + argc);
  // Every failure of run_app has been said on standard error already.
  return run_app(args) ? 0 : 1;
}

}  // namespace tovi
