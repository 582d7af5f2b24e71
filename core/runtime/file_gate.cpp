#include "core/runtime/file_gate.h"

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>

namespace tovi {

namespace {

// Held shared by every reading; a closing operation takes it exclusively
// (and lets go at once) to know that no reader has an original open.
std::shared_mutex& readings() {
  static std::shared_mutex lock;
  return lock;
}

// File operations waiting for the readers or moving files. The count is
// raised before the readings are waited for, and a reading checks it only
// once it holds its share, so a reader that starts after the wait always
// sees the gate closed.
std::atomic<int> g_closures{0};

}  // namespace

Status close_file_gate() {
  ++g_closures;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    if (readings().try_lock()) {
      readings().unlock();
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      --g_closures;
      return UserError("视频预览仍在释放原件，请稍后重试");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void reopen_file_gate() { --g_closures; }

bool file_gate_closed() { return g_closures.load() > 0; }

FileGateReading::FileGateReading() { readings().lock_shared(); }

FileGateReading::~FileGateReading() { readings().unlock_shared(); }

}  // namespace tovi
