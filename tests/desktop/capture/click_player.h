// Plays into the private sound server with a short buffer: silence until
// asked, then one click, and tells the instant the click's first sample
// leaves the sink (the write's instant plus the stream's latency at that
// moment), with the time the write and the latency query took as the
// uncertainty of that instant.
#pragma once

#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovi::test {

struct ClickPlayer {
  using Clock = std::chrono::steady_clock;
  pa_simple* stream = nullptr;
  std::thread feeder;
  std::atomic<bool> click{false};
  std::atomic<bool> done{false};
  std::mutex lock;
  std::optional<Clock::time_point> click_at;
  Clock::duration click_spread{};  // how long the write and the query took
  static constexpr uint32_t kRate = 48000;
  static constexpr uint32_t kChunkFrames = kRate / 100;  // 10 ms

  bool open(const std::string& server, const std::string& sink = "speakers") {
    pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = kChunkFrames * 2 * 3;  // 30 ms
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    int error = 0;
    stream = pa_simple_new(server.c_str(), "tovi-test", PA_STREAM_PLAYBACK, sink.c_str(), "click", &spec, nullptr,
                           &attr, &error);
    if (!stream) return false;
    feeder = std::thread([this] {
      std::vector<int16_t> silence(kChunkFrames, 0);
      std::vector<int16_t> loud(kChunkFrames, 0);
      for (uint32_t i = 0; i < kChunkFrames; ++i) loud[i] = (i / 24) % 2 ? 24000 : -24000;  // 1 kHz square
      bool clicked = false;
      while (!done.load()) {
        const bool now_click = !clicked && click.load();
        int error = 0;
        const auto before = Clock::now();
        if (pa_simple_write(stream, now_click ? loud.data() : silence.data(), kChunkFrames * 2, &error) < 0) return;
        if (now_click) {
          const pa_usec_t latency = pa_simple_get_latency(stream, &error);
          const auto after = Clock::now();
          // The click is the last 10 ms written: it starts that much before
          // the end of what is buffered.
          const auto at = after + std::chrono::microseconds(latency) - std::chrono::milliseconds(10);
          std::lock_guard hold(lock);
          click_at = at;
          click_spread = after - before;
          clicked = true;
        }
      }
    });
    return true;
  }

  std::optional<Clock::time_point> clicked_at() {
    std::lock_guard hold(lock);
    return click_at;
  }

  Clock::duration spread() {
    std::lock_guard hold(lock);
    return click_spread;
  }

  ~ClickPlayer() {
    done = true;
    if (feeder.joinable()) feeder.join();
    if (stream) pa_simple_free(stream);
  }
};

}  // namespace tovi::test
