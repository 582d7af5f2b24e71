#include "core/media/poster_pixels.h"

#include <vector>

#include "core/media/media_input.h"
#include "shared/platform_desktop.h"
#include "shared/process.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// One frame scaled to 16x16 as raw rgb24; `input` reads the poster from
// standard input or names a thumbnail file.
std::optional<std::string> decode_print(const fs::path& resources, const std::vector<std::string>& input,
                                        std::optional<std::string> stdin_bytes) {
  Command command;
  command.program = native_tool_path(resources, "ffmpeg").string();
  command.args = {"-nostdin", "-v", "error"};
  command.args.insert(command.args.end(), input.begin(), input.end());
  command.args.insert(command.args.end(),
                      {"-vf", "scale=16:16", "-f", "rawvideo", "-pix_fmt", "rgb24", "-frames:v", "1", "pipe:1"});
  command.stdin_bytes = std::move(stdin_bytes);
  auto ran = run_with_timeout(command, std::chrono::seconds(20), kVisualPrintBytes);
  if (!ran || ran->size() != kVisualPrintBytes) return std::nullopt;
  return std::move(ran).value();
}

}  // namespace

Result<std::optional<Rgb>> poster_colour(const fs::path& resources, std::string_view poster,
                                         std::chrono::nanoseconds limit) {
  // The poster is our own ffmpeg's picture, fed on standard input: the pipe
  // is the only protocol this run may open.
  Command command;
  command.program = native_tool_path(resources, "ffmpeg").string();
  command.args = {"-nostdin", "-v", "error"};
  for (std::string& arg : media_pipe_input_args()) command.args.push_back(std::move(arg));
  command.args.insert(command.args.end(),
                      {"-vf", "scale=1:1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-frames:v", "1", "pipe:1"});
  command.stdin_bytes = std::string(poster);
  // One rgb24 pixel is 3 bytes; anything longer is cut off at the cap.
  auto ran = run_child(command, limit, 3);
  if (!ran) return std::move(ran).error();
  const ChildRun& run = *ran;
  if (run.timed_out || run.wait_error || run.exit_code != 0 || !run.out || !*run.out) return std::optional<Rgb>();
  const std::string& pixel = run.out->value();
  if (pixel.size() != 3) return std::optional<Rgb>();
  return std::optional<Rgb>(
      Rgb{static_cast<uint8_t>(pixel[0]), static_cast<uint8_t>(pixel[1]), static_cast<uint8_t>(pixel[2])});
}

std::optional<std::string> poster_print_pixels(const fs::path& resources, std::string_view poster) {
  return decode_print(resources, media_pipe_input_args(), std::string(poster));
}

std::optional<std::string> thumbnail_print_pixels(const fs::path& resources, const fs::path& thumbnail) {
  return decode_print(resources, media_input_args(thumbnail), std::nullopt);
}

}  // namespace tovi
