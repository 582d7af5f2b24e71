/*
 * Writes one PCM sound file in steps that must keep their order: create, append, finalize.
 * create_wav_file opens a partial file with room for the header, append_pcm and append_silence add
 * samples behind it and count frames, and finalize_wav goes back to fill in the header from that
 * count. The WavWriter owns the partial file throughout: while partial_path is set, its destructor
 * deletes the file, so an error return needs no cleanup of its own.
 */
#include "desktop/capture/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "shared/files.h"
#include "shared/platform_files.h"

namespace fs = std::filesystem;

namespace tovi {

namespace {

constexpr size_t kHeaderBytes = 44;

// Keeps names apart within one process, even if two files are created at the same clock reading.
std::atomic<uint64_t> g_audio_file_sequence{0};

// Low byte first, as RIFF wants on any host: 0x1234 is stored as 34 12.
void put16(std::array<uint8_t, 44>& h, size_t at, uint16_t v) {
  h[at] = static_cast<uint8_t>(v);
  h[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(std::array<uint8_t, 44>& h, size_t at, uint32_t v) {
  put16(h, at, static_cast<uint16_t>(v));
  put16(h, at + 2, static_cast<uint16_t>(v >> 16));
}

void put_tag(std::array<uint8_t, 44>& h, size_t at, const char* tag) { std::memcpy(h.data() + at, tag, 4); }

std::string_view as_bytes(std::span<const int16_t> samples) {
  return {reinterpret_cast<const char*>(samples.data()), samples.size_bytes()};
}

}  // namespace

WavWriter::WavWriter(WavWriter&& other) noexcept { *this = std::move(other); }

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
  if (this == &other) return *this;
  this->~WavWriter();
  partial_path = std::move(other.partial_path);
  final_path = std::move(other.final_path);
  fd = other.fd;
  frames = other.frames;
  sample_rate = other.sample_rate;
  channels = other.channels;
  data_cap_bytes = other.data_cap_bytes;
  // A moved-from path has an unspecified value, so it is cleared by hand. With fd at -1 as well,
  // the source's destructor neither deletes nor closes what now belongs here.
  other.partial_path.clear();
  other.final_path.clear();
  other.fd = -1;
  return *this;
}

WavWriter::~WavWriter() {
  if (!partial_path.empty()) ::unlink(partial_path.c_str());
  if (fd >= 0) ::close(fd);
  partial_path.clear();
  fd = -1;
}

// One second of stereo at 48000 Hz has 48000 * 2 * 2 = 192000 data bytes, so the RIFF size is
// 192036, the byte rate 192000 and the block size 4. At the default cap the RIFF size is
// 4294967259 + 36 = 4294967295, the largest 32-bit value.
std::array<uint8_t, 44> wav_header(uint64_t frames, uint32_t sample_rate, uint16_t channels) {
  const uint64_t data = frames * channels * 2;
  std::array<uint8_t, 44> h{};
  put_tag(h, 0, "RIFF");
  put32(h, 4, static_cast<uint32_t>(data + 36));
  put_tag(h, 8, "WAVE");
  put_tag(h, 12, "fmt ");
  put32(h, 16, 16);
  put16(h, 20, 1);
  put16(h, 22, channels);
  put32(h, 24, sample_rate);
  put32(h, 28, sample_rate * uint32_t{channels} * 2);
  put16(h, 32, static_cast<uint16_t>(channels * 2));
  put16(h, 34, 16);
  put_tag(h, 36, "data");
  put32(h, 40, static_cast<uint32_t>(data));
  return h;
}

Result<WavWriter> create_wav_file(const fs::path& output_dir, uint32_t sample_rate, uint16_t channels,
                                  uint64_t data_cap_bytes) {
  std::error_code ec;
  fs::create_directories(output_dir, ec);
  if (ec) return os_error(ec.value(), "无法创建音频输出目录：" + output_dir.string());
  TOVI_ASSIGN_OR_RETURN(const fs::path folder, canonical_path(output_dir));

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return UserError("系统时钟早于1970年");
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const uint64_t seq = g_audio_file_sequence.fetch_add(1);
  const std::string stem =
      "ToviAudio-" + std::to_string(ns) + "-" + std::to_string(::getpid()) + "-" + std::to_string(seq);

  WavWriter writer;
  writer.sample_rate = sample_rate;
  writer.channels = channels;
  writer.data_cap_bytes = data_cap_bytes;
  const fs::path partial = folder / (stem + ".partial.wav");
  writer.final_path = folder / (stem + ".wav");
  // O_EXCL makes an existing file of this name an error, so no other capture's file is
  // overwritten.
  writer.fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (writer.fd < 0) return os_error(errno, "无法创建音频文件：" + partial.string());
  writer.partial_path = partial;  // from here on the drop removes it
  const char zeros[kHeaderBytes] = {};
  if (const int err = write_all(writer.fd, std::string_view(zeros, kHeaderBytes)); err != 0)
    return os_error(err, "无法写入音频文件：" + partial.string());
  return writer;
}

Status append_pcm(WavWriter& writer, std::span<const int16_t> samples) {
  const uint64_t bytes = samples.size_bytes();
  if (writer.channels == 0 || samples.size() % writer.channels != 0) return UserError("PCM声道不完整");
  // The cap is compared by subtraction, after checking that bytes fits, so the sum cannot wrap.
  // With a cap of 100, 64 bytes written and 40 more offered, 64 > 60 refuses the block.
  if (bytes > writer.data_cap_bytes || writer.frames * writer.frame_bytes() > writer.data_cap_bytes - bytes)
    return UserError("音频文件超过4GiB上限");
  if (bytes == 0) return {};
  if (const int err = write_all(writer.fd, as_bytes(samples)); err != 0)
    return os_error(err, "无法写入音频文件：" + writer.partial_path.string());
  // Counted only after the whole write succeeded, since the header sizes are computed from this
  // number.
  writer.frames += samples.size() / writer.channels;
  return {};
}

Status append_silence(WavWriter& writer, uint64_t frames) {
  if (frames == 0) return {};
  const std::vector<int16_t> block(size_t{kWavSilenceBlockFrames} * writer.channels, 0);
  while (frames > 0) {
    // 10000 frames go out as 4096, 4096 and 1808. Each block passes through append_pcm, so the cap
    // and the frame count hold for silence too.
    const uint64_t n = std::min<uint64_t>(frames, kWavSilenceBlockFrames);
    TOVI_TRY(append_pcm(writer, std::span<const int16_t>(block.data(), n * writer.channels)));
    frames -= n;
  }
  return {};
}

Result<fs::path> finalize_wav(WavWriter& writer) {
  const uint64_t data = writer.frames * writer.frame_bytes();
  if (data == 0 || data > writer.data_cap_bytes) return UserError("音频没有有效数据");
  const auto header = wav_header(writer.frames, writer.sample_rate, writer.channels);
  const std::string where = writer.partial_path.string();
  if (::lseek(writer.fd, 0, SEEK_SET) != 0) return os_error(errno, "无法写入音频文件：" + where);
  if (const int err =
          write_all(writer.fd, std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
      err != 0)
    return os_error(err, "无法写入音频文件：" + where);
  // Flushed before the move, so that the final name does not appear ahead of the data on disk.
  if (::fsync(writer.fd) != 0) return os_error(errno, "无法写入音频文件：" + where);
  // Closed before the move: whoever takes the file next (the core's
  // finalize) may refuse a file that some process still holds open.
  const int fd = writer.fd;
  // Given up before close is tried: the descriptor must not be closed a second time by the
  // destructor, even when close reports an error.
  writer.fd = -1;
  if (::close(fd) != 0) return os_error(errno, "无法写入音频文件：" + where);
  TOVI_TRY(move_file_write_through(writer.partial_path, writer.final_path));
  // The file has left this name, so the destructor has nothing more to delete.
  writer.partial_path.clear();
  return writer.final_path;
}

}  // namespace tovi
