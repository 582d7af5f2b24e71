// The sound device as the capture loop sees it: a small set of calls
// (start, the size of the next packet, the packet with its position, flags
// and time, its release, stop) behind which the sound server or a scripted
// device stands.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "shared/error.h"

namespace tovi {

enum class AudioSource : uint8_t { kSystemLoopback = 0, kMicrophone = 1, kOwnProcessLoopback = 2 };

enum class SampleKind : uint8_t { kInteger = 1, kFloat = 3 };
enum class AudioSubFormat : uint8_t { kNone, kPcm, kFloat, kOther };

inline constexpr uint16_t kFormatTagPcm = 1;
inline constexpr uint16_t kFormatTagFloat = 3;
inline constexpr uint16_t kFormatTagExtensible = 0xFFFE;

// A device's stream format in the terms the capture loop checks.
struct AudioFormat {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  uint16_t bits_per_sample = 0;  // the container size
  uint16_t format_tag = 0;       // kFormatTag*, anything else is refused
  uint16_t extension_size = 0;   // extensible only
  AudioSubFormat sub_format = AudioSubFormat::kNone;
  uint16_t block_align = 0;
};

// One packet from the device. `data` stays valid until the packet is
// released; a silent packet may have none.
struct AudioPacket {
  const uint8_t* data = nullptr;
  uint32_t frames = 0;
  bool silent = false;
  bool timestamp_error = false;
  uint64_t device_position = 0;  // frames of the source before this packet
  int64_t qpc_position = 0;      // capture time of its first frame, 100 ns counter units; 0 when unknown
};

// An open sound device: its format and buffer, and the calls of the loop.
// `state` keeps whatever the device needs alive until the last copy goes.
struct AudioDevice {
  AudioFormat format;
  uint32_t buffer_frames = 0;
  std::function<Status()> start;
  std::function<Result<uint32_t>()> next_packet_size;  // 0 when nothing is ready
  std::function<Result<AudioPacket>()> get_buffer;
  std::function<void(uint32_t frames)> release_buffer;
  std::function<void()> stop;
  std::shared_ptr<void> state;
};

// Opens the device of a source; the cancel flag ends its waits.
using AudioDeviceOpener = std::function<Result<AudioDevice>(AudioSource source, const std::atomic<bool>& cancel)>;

}  // namespace tovi
