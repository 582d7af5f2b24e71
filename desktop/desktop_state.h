// The shared state of the running desktop program: the core link, the two
// worker pools and the folders of the run. start_core builds it once;
// start-up shares it by reference counting with the event loop, every pool
// job and the threads started for recordings. Letting go of the last share
// closes the core's input, which is how tovi-core learns to shut down.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "desktop/core_client.h"
#include "desktop/diagnostics_runs.h"
#include "desktop/library_location.h"
#include "desktop/worker_pool.h"
#include "shared/error.h"

namespace tovi {

// The library a restore of this run brought back, checked and ready to be
// activated once: the folder text the restore reported and its plan.
struct RestoredSwitch {
  std::mutex mutex;
  std::optional<std::pair<std::string, ProfileSwitchPlan>> plan;
};

// The core child's end, as its waiter thread sees it.
struct CoreEnd {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
};

struct DesktopState {
  CoreClient core;
  WorkerPool ipc_pool;    // 4 workers, 64 jobs: page messages, snapshot imports
  WorkerPool media_pool;  // 4 workers, 32 jobs: tovi:// requests
  std::filesystem::path resource_root;
  LibraryLocation location;
  DiagnosticsPaths diagnostics_paths;
  // The core child: reaped by its waiter thread, which marks `core_end`;
  // never killed here. It ends with this process, so an orderly end of the
  // run closes its input and waits for it (close_core_and_wait).
  pid_t core_process = -1;
  std::shared_ptr<CoreEnd> core_end = std::make_shared<CoreEnd>();
  bool ui_sta_ready = false;
  std::thread::id ui_thread;  // the GTK main thread, where the capture pickers open
  bool share_sheet_available = false;
  RestoredSwitch restored_switch;
};

// Starts tovi-core from the program folder's resources with the run's
// folders in its environment, connects to it and asks for `version`
// (120 s); the pools are made once the core has answered.
Result<std::unique_ptr<DesktopState>> start_core(const std::filesystem::path& program_dir,
                                                 const LibraryLocation& location,
                                                 const DiagnosticsPaths& diagnostics_paths);

// Closes the core's input, so that the core carries out what it was sent
// and shuts down by itself, and waits up to `limit` for it to end; false
// when it had not ended by then.
bool close_core_and_wait(DesktopState& state, std::chrono::nanoseconds limit);

}  // namespace tovi
