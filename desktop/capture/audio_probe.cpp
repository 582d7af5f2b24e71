/*
 * Runs the endpoint query on a detached thread while the caller waits on a condition variable.
 * Thread and caller each hold a reference to the slot, so it lives until the later of the two lets
 * go. The caller returns the thread's answer, or the fallback when the wait runs out or no thread
 * could be started.
 */
#include "desktop/capture/audio_probe.h"

#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "desktop/capture/pulse_device.h"
#include "shared/platform_texts.h"
#include "shared/test_hooks.h"

namespace tovi {

namespace {

Json fallback_capabilities() {
  Json out = Json::object();
  out["systemLoopback"] = false;
  out["microphoneEndpoint"] = false;
  out["microphonePermissionVerified"] = false;
  out["recordingStarted"] = false;
  out["reason"] = kAudioEndpointsUnreadable;
  return out;
}

// Shared between the caller and the probe thread, which may outlive a
// caller that stopped waiting.
struct ProbeSlot {
  std::mutex lock;
  std::condition_variable done;
  std::optional<Json> answer;
};

}  // namespace

Json probe_audio_capabilities() {
  const auto limit = limit_lowered_by("TOVI_TEST_AUDIO_PROBE_MS", kAudioProbeLimit);
  auto slot = std::make_shared<ProbeSlot>();
  try {
    std::thread([slot, limit] {
      pthread_setname_np(pthread_self(), "audio-probe");
      // Starting from the fallback lets a failed query answer at once instead of leaving the
      // caller to wait out the limit.
      Json answer = fallback_capabilities();
      if (auto endpoints = query_pulse_endpoints(limit)) {
        answer = Json::object();
        answer["systemLoopback"] = endpoints->system_loopback;
        answer["microphoneEndpoint"] = endpoints->microphone;
        answer["microphonePermissionVerified"] = false;
        answer["recordingStarted"] = false;
        answer["processLoopbackMinimumBuild"] = nullptr;
      }
      // Taken only after the query: wait_for must reacquire this lock to return, so holding it
      // during a slow query would delay the caller past its limit.
      std::lock_guard guard(slot->lock);
      slot->answer = std::move(answer);
      slot->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return fallback_capabilities();
  }
  std::unique_lock guard(slot->lock);
  // The predicate also catches an answer stored before the wait began, whose notification nobody
  // heard.
  if (!slot->done.wait_for(guard, limit, [&] { return slot->answer.has_value(); })) return fallback_capabilities();
  return std::move(*slot->answer);
}

}  // namespace tovi
