// Opens one media file for the worker's request: the worker's own
// descriptor on a regular file (so a name never becomes an option, a
// protocol, standard input or a device), the demuxer chosen from the bytes
// and the name's extension alone, and a deadline that interrupts the
// libraries' reading. main.cpp opens one per request; probe_facts.cpp and
// pictures.cpp read from it.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tovi::media_worker {

using Clock = std::chrono::steady_clock;

// A stretch of the file that the demuxer sees at `from` in its stream.
struct FileSpan {
  int64_t from = 0;
  int64_t at = 0;  // where it lies in the file
  int64_t length = 0;
};

struct MediaInput {
  AVFormatContext* format = nullptr;
  AVIOContext* io = nullptr;
  int fd = -1;
  // When not empty, the demuxer reads these spans one after the other in
  // place of the whole file (a PNG without its excess text chunks), from
  // `position` on.
  std::vector<FileSpan> spans;
  int64_t position = 0;
  Clock::time_point deadline;
  // avformat_find_stream_info succeeded; when it did not, the facts are
  // null but the streams it found may still give a picture.
  bool stream_info_ok = false;
};

// Opens `path` (absolute) into `input`, which must stay at its address
// until close_input (the interrupt callback points at it). Returns an empty
// text on success, else why not; close_input is needed in both cases.
std::string open_input(const std::string& path, Clock::time_point deadline, MediaInput& input);
void close_input(MediaInput& input);

bool past_deadline(const MediaInput& input);

// The library's text for an error code.
std::string av_error_text(int code);

}  // namespace tovi::media_worker
