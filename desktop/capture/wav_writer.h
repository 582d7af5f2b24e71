// The WAV file of one sound capture: 16-bit little-endian PCM, interleaved,
// written under a ".partial.wav" name behind 44 zero bytes and moved to its
// final "ToviAudio-<ns>-<pid>-<seq>.wav" name only once it is finished. A
// capture that fails, is cancelled or is dropped never leaves a file of the
// final name, and the writer removes its own partial file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "shared/error.h"

namespace tovi {

// The most data bytes a WAV file can hold: the RIFF size (data + 36) is a
// 32-bit number. Whole frames are kept below it.
inline constexpr uint64_t kWavDataCapBytes = 4'294'967'259;
inline constexpr uint32_t kWavSilenceBlockFrames = 4096;

struct WavWriter {
  std::filesystem::path partial_path;
  std::filesystem::path final_path;
  int fd = -1;
  uint64_t frames = 0;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  // Data bytes the file may hold; the WAV format's own limit unless a test
  // reaches the limit with a small file.
  uint64_t data_cap_bytes = kWavDataCapBytes;

  WavWriter() = default;
  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&& other) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  // Removes the partial file (nothing is left after a finished move) and
  // closes the file.
  ~WavWriter();

  uint32_t frame_bytes() const { return uint32_t{channels} * 2; }
  // The most frames the file may hold under its cap.
  uint64_t frame_cap() const { return channels == 0 ? 0 : data_cap_bytes / frame_bytes(); }
};

// Makes the output folder (with its parents), takes its canonical path and
// opens a new partial file there with 44 zero bytes written.
Result<WavWriter> create_wav_file(const std::filesystem::path& output_dir, uint32_t sample_rate, uint16_t channels,
                                  uint64_t data_cap_bytes = kWavDataCapBytes);

// Appends whole frames of interleaved samples: "PCM声道不完整" for a partial
// frame, "音频文件超过4GiB上限" past the cap, both before anything is written.
Status append_pcm(WavWriter& writer, std::span<const int16_t> samples);

// Appends `frames` frames of silence in blocks of at most 4096 frames from
// one zeroed buffer, stopping at the first error.
Status append_silence(WavWriter& writer, uint64_t frames);

// Fills in the header, flushes the file to disk, closes it and moves it to
// its final name without replacing an existing file; answers that name.
// "音频没有有效数据" when nothing (or more than the cap) was written.
Result<std::filesystem::path> finalize_wav(WavWriter& writer);

// The 44-byte header of a file of `frames` frames.
std::array<uint8_t, 44> wav_header(uint64_t frames, uint32_t sample_rate, uint16_t channels);

}  // namespace tovi
