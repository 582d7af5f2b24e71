#include "core/media/frame_extract.h"

#include <sys/stat.h>

#include <charconv>
#include <string>
#include <system_error>

#include "core/media/media_input.h"
#include "shared/platform_desktop.h"
#include "shared/process.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

std::string seek_text(double seconds) {
  char buf[64];
  // to_chars, unlike printf, never takes a decimal comma from the locale.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 6);
  if (ec != std::errc()) return "0.000000";
  return std::string(buf, end);
}

}  // namespace

FrameRun extract_video_frame(const fs::path& resources, const fs::path& video, double seconds, const fs::path& out,
                             std::chrono::nanoseconds limit, std::function<bool()> stop) {
  Command command;
  command.program = native_tool_path(resources, "ffmpeg").string();
  // Like the probe: no standard input and the input arguments of every
  // run. The output is a "file:" name too, and "-update 1" makes it
  // literal: a "%" in the library path is no frame pattern.
  command.args = {"-v", "error", "-nostdin", "-y", "-ss", seek_text(seconds)};
  const auto input = media_input_args(video);
  command.args.insert(command.args.end(), input.begin(), input.end());
  command.args.insert(command.args.end(),
                      {"-frames:v", "1", "-vf", "scale=384:384:force_original_aspect_ratio=decrease", "-q:v", "6",
                       "-threads", "1", "-update", "1", media_file_url(out)});
  command.stop = std::move(stop);
  // A cap of 0 keeps one byte: enough to see that ffmpeg wrote anything.
  auto ran = run_child(command, limit, 0);
  if (!ran) return FrameRun::kUnavailable;
  if (ran->stopped) return FrameRun::kInterrupted;
  if (ran->timed_out) return FrameRun::kTimedOut;
  if (ran->wait_error) return FrameRun::kUnavailable;
  if (ran->exit_code != 0) return FrameRun::kFailed;
  if (!ran->out || !*ran->out || !ran->out->value().empty()) return FrameRun::kFailed;
  // Asked for a time past the last frame, ffmpeg ends well and writes nothing.
  struct stat st;
  if (::lstat(out.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return FrameRun::kNoFrame;
  return FrameRun::kDone;
}

}  // namespace tovi
