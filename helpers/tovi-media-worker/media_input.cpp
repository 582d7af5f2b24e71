#include "helpers/tovi-media-worker/media_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovi::media_worker {
namespace {

// The file protocol's own buffer size, so that reads fall as they would
// when the library opened the name itself.
constexpr int kIoBufferSize = 32768;

int read_fd(void* opaque, uint8_t* buf, int size) {
  const int fd = *static_cast<int*>(opaque);
  for (;;) {
    const ssize_t n = read(fd, buf, static_cast<size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    return static_cast<int>(n);
  }
}

int64_t seek_fd(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st{};
    if (fstat(fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  const off_t at = lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

int interrupt(void* opaque) { return past_deadline(*static_cast<const MediaInput*>(opaque)) ? 1 : 0; }

// The name the demuxers' probes see: the same extension, but without the
// characters that make the image demuxer read a numbered sequence or a glob.
std::string probe_name(std::string url) {
  for (char& c : url) {
    if (std::strchr("%*?[]{}", c)) c = '_';
  }
  return url;
}

bool has_pattern_characters(const std::string& path) { return path.find_first_of("%*?[]{}") != std::string::npos; }

}  // namespace

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

bool past_deadline(const MediaInput& input) { return Clock::now() >= input.deadline; }

std::string open_input(const std::string& path, Clock::time_point deadline, MediaInput& input) {
  input.deadline = deadline;
  // O_NONBLOCK keeps a FIFO in the file's place from holding the open.
  input.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (input.fd < 0) return std::string("无法打开文件：") + std::strerror(errno);
  struct stat st{};
  if (fstat(input.fd, &st) != 0) return std::string("无法读取文件信息：") + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "不是普通文件";
  (void)fcntl(input.fd, F_SETFL, fcntl(input.fd, F_GETFL) & ~O_NONBLOCK);

  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
  if (!buffer) return "内存不足";
  input.io = avio_alloc_context(buffer, kIoBufferSize, 0, &input.fd, read_fd, nullptr, seek_fd);
  if (!input.io) {
    av_free(buffer);
    return "内存不足";
  }

  // The url is what ffprobe and ffmpeg were given ("file:" and the absolute
  // path); its text shows as the format's filename. Demuxers that open more
  // files by name (the image demuxer, movie references) may use the file
  // protocol only.
  const std::string url = "file:" + path;
  const AVInputFormat* demuxer = nullptr;
  const int score = av_probe_input_buffer2(input.io, &demuxer, probe_name(url).c_str(), nullptr, 0, 0);
  if (score < 0) return "无法识别的媒体格式：" + av_error_text(score);

  input.format = avformat_alloc_context();
  if (!input.format) return "内存不足";
  input.format->pb = input.io;
  input.format->interrupt_callback = AVIOInterruptCB{interrupt, &input};
  AVDictionary* options = nullptr;
  av_dict_set(&options, "scan_all_pmts", "1", 0);
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  if (has_pattern_characters(path)) av_dict_set(&options, "pattern_type", "none", 0);
  const int opened = avformat_open_input(&input.format, url.c_str(), demuxer, &options);
  av_dict_free(&options);
  if (opened < 0) return "无法打开媒体：" + av_error_text(opened);  // the context is freed
  input.format->probe_score = score;

  const int found = avformat_find_stream_info(input.format, nullptr);
  input.stream_info_ok = found >= 0;
  if (!input.stream_info_ok && input.format->nb_streams == 0) return "无法读取媒体流：" + av_error_text(found);
  return {};
}

void close_input(MediaInput& input) {
  if (input.format) avformat_close_input(&input.format);
  if (input.io) {
    av_freep(&input.io->buffer);
    avio_context_free(&input.io);
  }
  if (input.fd >= 0) close(input.fd);
  input.fd = -1;
}

}  // namespace tovi::media_worker
