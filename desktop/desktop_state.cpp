#include "desktop/desktop_state.h"

#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "desktop/library_checks.h"
#include "desktop/resource_paths.h"
#include "shared/process.h"

namespace tovi {

Result<std::unique_ptr<DesktopState>> start_core(const std::filesystem::path& program_dir,
                                                 const LibraryLocation& location,
                                                 const DiagnosticsPaths& diagnostics_paths) {
  auto paths = locate_core(program_dir);
  if (!paths) return std::move(paths).error();

  Command command;
  command.program = paths->core_exe.string();
  command.env = {{"TOVI_RESOURCES", paths->root.string()},
                 {"TOVI_DATA_DIR", location.library_dir.string()},
                 {"TOVI_DIAGNOSTICS_DIR", (location.state_dir / ".diagnostics").string()}};
  command.inherit_stderr = true;
  command.address_space_limit = 0;  // the service itself, not a decoder of user files
  auto child = spawn_child(command);
  if (!child) return std::move(child).error();
  // The waiter reaps the core whenever it ends; the link's threads own the
  // pipe ends, so the waiter holds none.
  auto core_end = std::make_shared<CoreEnd>();
  try {
    std::thread([pid = child->pid, core_end] {
      child_waiter_thread(WorkerChild{pid, {}});
      {
        std::lock_guard lock(core_end->mutex);
        core_end->ended = true;
      }
      core_end->changed.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    ::close(child->stdin_write);
    ::close(child->stdout_read);
    return UserError("无法启动后端等待线程", {e.what()});
  }

  auto client = connect_core(child->stdin_write, child->stdout_read);
  if (!client) return std::move(client).error();
  auto version = core_call(*client, "version", {}, std::chrono::seconds(120));
  if (!version) {
    // A damaged file needs other advice than a library held elsewhere.
    if (auto damage = library_damage(location.library_dir)) return damaged_library_error(location.library_dir, *damage);
    return UserError::wrap("资料库未能打开，请检查是否已在其他进程中打开", version.error());
  }

  auto ipc_pool = worker_pool_new(4, 64);
  if (!ipc_pool) return std::move(ipc_pool).error();
  auto media_pool = worker_pool_new(4, 32);
  if (!media_pool) return std::move(media_pool).error();

  auto state = std::make_unique<DesktopState>();
  state->core = std::move(client).value();
  state->ipc_pool = std::move(ipc_pool).value();
  state->media_pool = std::move(media_pool).value();
  state->resource_root = paths->root;
  state->location = location;
  state->diagnostics_paths = diagnostics_paths;
  state->core_process = child->pid;
  state->core_end = std::move(core_end);
  return state;
}

bool close_core_and_wait(DesktopState& state, std::chrono::nanoseconds limit) {
  // The writer stops and closes the core's input; the core carries out
  // every request it has read.
  if (state.core.link) state.core.link->requests.close();
  CoreEnd& end = *state.core_end;
  std::unique_lock lock(end.mutex);
  return end.changed.wait_for(lock, limit, [&] { return end.ended; });
}

}  // namespace tovi
