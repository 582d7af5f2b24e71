#include "helpers/tovi-media-worker/media_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/avstring.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "shared/formats/png_chunks.h"
#include "shared/media_demuxers.h"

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
    struct stat st {};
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

// Every open a demuxer asks for beyond the file itself: a playlist's
// segments, a list's entries, a movie's external data, a sequence's next
// image. The worker reads the one file it was given and nothing else, so a
// file naming another (or a FIFO) shows nothing of it and never blocks.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// More text chunks than any picture carries: the PNG decoder files each in
// a dictionary it searches from the start, so a file of hundreds of
// thousands of small chunks costs the better part of a minute per decode.
// The chunks past the cap are left out of what the decoder sees, as the
// prompt reader stops at its budget. The walk reads 8 bytes a chunk.
constexpr int kPngTextChunkCap = 1024;
constexpr int kPngChunkWalkCap = 1 << 20;

void keep_span(std::vector<FileSpan>& spans, int64_t& logical, int64_t at, int64_t length) {
  if (length <= 0) return;
  if (!spans.empty() && spans.back().at + spans.back().length == at) {
    spans.back().length += length;
  } else {
    spans.push_back(FileSpan{logical, at, length});
  }
  logical += length;
}

// For a PNG holding more text chunks than the cap: the spans of the file
// without the text chunks past the cap. Empty for any other file, which is
// read whole; a walk that stops at a cut-off chunk keeps the rest as it is.
// None for a PNG of more chunks than the walk takes (no picture has a
// million), which is not read at all.
std::optional<std::vector<FileSpan>> png_spans_within_text_cap(int fd, int64_t file_size) {
  char head[8];
  if (pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
      std::string_view(head, sizeof head) != kPngSignature)
    return std::vector<FileSpan>();
  std::vector<FileSpan> spans;
  int64_t logical = 0;
  int64_t kept_from = 0;  // start of the kept stretch not yet recorded
  int64_t at = 8;
  int texts = 0;
  for (int chunks = 0; at < file_size; ++chunks) {
    if (chunks == kPngChunkWalkCap) return std::nullopt;
    if (pread(fd, head, sizeof head, at) != static_cast<ssize_t>(sizeof head)) break;
    const auto chunk = read_png_chunk_head(std::string_view(head, sizeof head));
    if (!chunk) break;
    const int64_t next = at + 12 + int64_t{chunk->length};
    if (chunk->type == "IEND" || next > file_size) break;
    if ((chunk->type == "tEXt" || chunk->type == "zTXt" || chunk->type == "iTXt") && ++texts > kPngTextChunkCap) {
      keep_span(spans, logical, kept_from, at - kept_from);
      kept_from = next;
    }
    at = next;
  }
  if (texts <= kPngTextChunkCap) return std::vector<FileSpan>();
  keep_span(spans, logical, kept_from, file_size - kept_from);
  return spans;
}

int read_spans(void* opaque, uint8_t* buf, int size) {
  auto& input = *static_cast<MediaInput*>(opaque);
  // The span holding the position: the last one starting at or before it.
  auto it = std::upper_bound(input.spans.begin(), input.spans.end(), input.position,
                             [](int64_t pos, const FileSpan& span) { return pos < span.from; });
  if (it == input.spans.begin()) return AVERROR_EOF;
  const FileSpan& span = *--it;
  const int64_t into = input.position - span.from;
  if (into >= span.length) return AVERROR_EOF;
  const size_t want = static_cast<size_t>(std::min<int64_t>(size, span.length - into));
  for (;;) {
    const ssize_t n = pread(input.fd, buf, want, span.at + into);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    input.position += n;
    return static_cast<int>(n);
  }
}

int64_t seek_spans(void* opaque, int64_t offset, int whence) {
  auto& input = *static_cast<MediaInput*>(opaque);
  const int64_t size = input.spans.back().from + input.spans.back().length;
  whence &= ~AVSEEK_FORCE;
  // The size the facts give is the file's, as when it is read whole.
  if (whence == AVSEEK_SIZE) {
    struct stat st {};
    if (fstat(input.fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  int64_t to = offset;
  if (whence == SEEK_CUR)
    to += input.position;
  else if (whence == SEEK_END)
    to += size;
  else if (whence != SEEK_SET)
    return AVERROR(EINVAL);
  if (to < 0) return AVERROR(EINVAL);
  input.position = to;
  return to;
}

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
  struct stat st {};
  if (fstat(input.fd, &st) != 0) return std::string("无法读取文件信息：") + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "不是普通文件";
  auto spans = png_spans_within_text_cap(input.fd, st.st_size);
  if (!spans) return "PNG 数据块过多";
  input.spans = std::move(*spans);
  (void)fcntl(input.fd, F_SETFL, fcntl(input.fd, F_GETFL) & ~O_NONBLOCK);

  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
  if (!buffer) return "内存不足";
  input.io = input.spans.empty()
                 ? avio_alloc_context(buffer, kIoBufferSize, 0, &input.fd, read_fd, nullptr, seek_fd)
                 : avio_alloc_context(buffer, kIoBufferSize, 0, &input, read_spans, nullptr, seek_spans);
  if (!input.io) {
    av_free(buffer);
    return "内存不足";
  }

  // The url is what ffprobe and ffmpeg were given ("file:" and the absolute
  // path); its text shows as the format's filename. Only readers that read
  // this one file are taken, and every further open is refused.
  const std::string url = "file:" + path;
  const AVInputFormat* demuxer = nullptr;
  const int score = av_probe_input_buffer2(input.io, &demuxer, probe_name(url).c_str(), nullptr, 0, 0);
  if (score < 0) return "无法识别的媒体格式：" + av_error_text(score);
  // Playlists, lists and devices read other files than this one.
  if (av_match_list(demuxer->name, kLocalMediaDemuxers, ',') <= 0)
    return std::string("不支持的媒体格式：") + demuxer->name;

  input.format = avformat_alloc_context();
  if (!input.format) return "内存不足";
  input.format->pb = input.io;
  input.format->interrupt_callback = AVIOInterruptCB{interrupt, &input};
  input.format->io_open = refuse_open;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "scan_all_pmts", "1", 0);
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "format_whitelist", kLocalMediaDemuxers, 0);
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
