// The core's side of tovi-media-worker: one resident worker process per
// owner (an ingest thread), started on first use and restarted after any
// failure, one request line at a time with a deadline. media_measure calls
// it for each thread of the measure pool, in place of ffprobe and ffmpeg.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

struct MediaWorkerOptions {
  std::filesystem::path program;  // tovi-media-worker (native_tool_path)
  std::vector<std::string> args;
  // The answer must come within this time, else the worker's whole process
  // group is killed and the next call starts a new one.
  std::chrono::milliseconds deadline = std::chrono::seconds(45);
  // A worker left unused this long is ended by media_worker_close_if_idle.
  std::chrono::milliseconds idle = std::chrono::minutes(1);
  // The memory the worker may commit (RLIMIT_DATA, as for every child:
  // reserved address space is not bounded); 0 leaves it unlimited.
  rlim_t address_space = rlim_t(4) << 30;
};

// A plain record the owner keeps; all fields belong to these functions.
struct MediaWorker {
  MediaWorkerOptions options;
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
  std::string pending;  // bytes read past the last answer
  std::chrono::steady_clock::time_point last_used;
};

// Sends one request object and returns the worker's answer object. Starts
// the worker when none runs. A timeout ("媒体处理超时"), a worker that ends
// or answers something that is not one JSON object ("媒体处理组件未能完成任务")
// or one that cannot be started is an error; the worker is then gone and
// the next call starts another.
Result<Json> media_worker_call(MediaWorker& worker, const Json& request);

// Ends the worker (closing its input first, then killing the group) and
// reaps it. Safe to call when none runs.
void media_worker_close(MediaWorker& worker);

// Ends the worker when it has been idle for options.idle; the owner calls
// it from time to time.
void media_worker_close_if_idle(MediaWorker& worker, std::chrono::steady_clock::time_point now);

}  // namespace tovi
