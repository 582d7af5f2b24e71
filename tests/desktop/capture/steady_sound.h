// A scripted sound device for the capture tests: 8 kHz mono 16-bit packets
// of a steady level, 10 ms each, handed out as real time passes them, as a
// real device does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "desktop/capture/audio_device.h"

namespace tovi::test {

// `fails` is asked before each read with the frames delivered so far; once
// it says so, reads fail with "音频设备读取失败". `on_stop` runs when the
// capture stops the device.
inline AudioDevice steady_sound_device(std::function<bool(uint64_t delivered)> fails = {},
                                       std::function<void()> on_stop = {}) {
  using Clock = std::chrono::steady_clock;
  AudioDevice d;
  d.format = AudioFormat{8000, 1, 16, kFormatTagPcm, 0, AudioSubFormat::kNone, 2};
  d.buffer_frames = 8000;
  auto samples = std::make_shared<std::vector<uint8_t>>(160, 1);
  auto position = std::make_shared<uint64_t>(0);
  auto started = std::make_shared<Clock::time_point>();
  d.start = [started] {
    *started = Clock::now();
    return Status();
  };
  d.stop = [on_stop = std::move(on_stop)] {
    if (on_stop) on_stop();
  };
  d.next_packet_size = [fails = std::move(fails), started, position]() -> Result<uint32_t> {
    if (fails && fails(*position)) return UserError("音频设备读取失败");
    const double elapsed = std::chrono::duration<double>(Clock::now() - *started).count();
    return elapsed * 8000 >= static_cast<double>(*position + 80) ? 80u : 0u;
  };
  d.get_buffer = [samples, position]() -> Result<AudioPacket> {
    AudioPacket p;
    p.data = samples->data();
    p.frames = 80;
    p.device_position = *position;
    *position += 80;
    return p;
  };
  d.release_buffer = [](uint32_t) {};
  return d;
}

}  // namespace tovi::test
