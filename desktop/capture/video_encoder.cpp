#include "desktop/capture/video_encoder.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

#include "shared/json.h"
#include "shared/paths.h"
#include "shared/platform_files.h"
#include "shared/process.h"
#include "shared/test_hooks.h"
#include "shared/text.h"

namespace tovi {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The frame channel (room for two frames) and the writer's end signal.
// The capture loop holds the sending side, the writer the receiving side;
// either side going away is seen by the other.
struct EncoderQueue {
  struct Message {
    FramePixels frame;
    uint64_t index = 0;
  };
  static constexpr size_t kCapacity = 2;

  std::mutex lock;
  std::condition_variable changed;
  std::deque<Message> frames;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool writer_done = false;
};

namespace {

constexpr milliseconds kFinishStall{15'000};
constexpr milliseconds kDoneWaitStep{50};
constexpr milliseconds kExitPollStep{30};
constexpr size_t kLogReadBytes = 8192;
constexpr size_t kLogMessageChars = 1000;

std::atomic<uint64_t> next_encoder_sequence{0};

// The system's text of an error number as the cause of `message`.
UserError with_cause(std::string message, const UserError& inner) {
  std::vector<std::string> causes = inner.causes.empty() ? std::vector<std::string>{inner.message} : inner.causes;
  return UserError(std::move(message), std::move(causes));
}

void close_sender(EncoderQueue& queue) {
  std::lock_guard hold(queue.lock);
  queue.sender_gone = true;
  queue.changed.notify_all();
}

// Keeps SIGPIPE from this thread whatever the process's disposition, so a
// vanished ffmpeg turns the write into EPIPE; a signal raised here is taken
// back before the thread ends.
struct PipeSignalBlock {
  sigset_t pipe_set{};
  sigset_t old_set{};
  PipeSignalBlock() {
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  }
  ~PipeSignalBlock() {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  }
};

// The writer's side of leaving, whatever way it leaves: ffmpeg's input
// ends, the channel stops taking frames, and finishing is told.
struct WriterExit {
  EncoderQueue& queue;
  int input;
  ~WriterExit() {
    if (input >= 0) ::close(input);
    std::lock_guard hold(queue.lock);
    queue.receiver_gone = true;
    queue.frames.clear();
    queue.writer_done = true;
    queue.changed.notify_all();
  }
};

// Turns irregular frames into one frame per output index: a gap before
// an index is filled with the previous frame (or, before any, with this
// one), a frame for an index already written is dropped.
WriterEnd encoder_writer_loop(EncoderQueue& queue, RecordingControl& control, int input, size_t frame_bytes) {
  PipeSignalBlock block;
  WriterExit exit{queue, input};
  WriterEnd end;
  std::optional<FramePixels> previous;
  const auto write_frame = [&](const FramePixels& frame) -> bool {
    const std::string_view bytes(reinterpret_cast<const char*>(frame.rgba->data()), frame_bytes);
    if (const int err = write_all(input, bytes); err != 0) {
      end.input_closed = err == EPIPE;
      end.error = os_error(err, "录屏编码输入写入失败");
      return false;
    }
    ++end.frames;
    control.encoded_frames.store(end.frames);
    return true;
  };
  for (;;) {
    EncoderQueue::Message message;
    {
      std::unique_lock hold(queue.lock);
      queue.changed.wait(hold, [&] { return !queue.frames.empty() || queue.sender_gone; });
      if (queue.frames.empty()) return end;
      message = std::move(queue.frames.front());
      queue.frames.pop_front();
    }
    if (control.cancelled.load()) return end;
    if (message.index > kMaxEncoderFrameIndex) {
      end.error = UserError("录屏帧索引超出上限");
      return end;
    }
    if (message.index < end.frames) continue;
    while (end.frames < message.index)
      if (!write_frame(previous ? *previous : message.frame)) return end;
    if (!write_frame(message.frame)) return end;
    previous = std::move(message.frame);
  }
}

// The stem's time: nanoseconds since 1970 in decimal.
Result<std::string> epoch_nanoseconds_text() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return UserError("系统时间早于1970年1月1日");
  return std::to_string(static_cast<uint64_t>(ns));
}

}  // namespace

Result<int> create_new_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return os_error(errno, "无法创建录屏文件：" + path_text(path));
  return fd;
}

namespace {

std::vector<std::string> ffmpeg_arguments(uint32_t width, uint32_t height, uint32_t fps, const fs::path& output) {
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-nostdin",
          "-f",
          "rawvideo",
          "-pixel_format",
          "rgba",
          "-video_size",
          std::to_string(width) + "x" + std::to_string(height),
          "-framerate",
          std::to_string(fps),
          "-i",
          "pipe:0",
          "-an",
          "-c:v",
          "libx264",
          "-preset",
          "veryfast",
          "-crf",
          "20",
          "-pix_fmt",
          "yuv420p",
          "-movflags",
          "+faststart",
          "-f",
          "mp4",
          "-y",
          output.string()};
}

}  // namespace

Result<std::optional<int>> poll_encoder_exit(pid_t& ffmpeg) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(ffmpeg), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    return os_error(errno, "无法查询录屏编码器状态");
  }
  if (info.si_pid != ffmpeg) return std::optional<int>{};
  const int code = info.si_code == CLD_EXITED ? info.si_status : -1;
  kill_encoder_process(ffmpeg);
  return std::optional<int>{code};
}

std::pair<uint64_t, int64_t> output_progress(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, -1};
  return {static_cast<uint64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

namespace {

// The end of the writer, joined: its result, or why there is none.
Result<WriterEnd> join_writer(RecordingEncoder& encoder) {
  if (!encoder.writer.joinable() || !encoder.writer_end.valid()) return UserError("录屏编码线程不存在");
  encoder.writer.join();
  try {
    return encoder.writer_end.get();
  } catch (...) {
    return UserError("录屏编码线程异常");
  }
}

}  // namespace

std::chrono::milliseconds capture_stall_limit(std::chrono::milliseconds normal) {
  return limit_lowered_by("TOVI_TEST_CAPTURE_STALL_MS", normal);
}

bool StallWatch::stalled(std::pair<uint64_t, int64_t> value, Clock::time_point now) {
  if (!watching || seen != value) {
    watching = true;
    seen = value;
    since = now;
    return false;
  }
  return now - since >= limit;
}

EncoderFiles::EncoderFiles(EncoderFiles&& other) noexcept
    : partial(std::move(other.partial)),
      log(std::move(other.log)),
      remove_log(std::exchange(other.remove_log, false)),
      keep_partial(std::exchange(other.keep_partial, false)),
      armed(std::exchange(other.armed, false)) {}

EncoderFiles& EncoderFiles::operator=(EncoderFiles&& other) noexcept {
  if (this != &other) {
    EncoderFiles gone(std::move(*this));
    partial = std::move(other.partial);
    log = std::move(other.log);
    remove_log = std::exchange(other.remove_log, false);
    keep_partial = std::exchange(other.keep_partial, false);
    armed = std::exchange(other.armed, false);
  }
  return *this;
}

EncoderFiles::~EncoderFiles() {
  std::error_code ec;
  if (armed && !keep_partial) fs::remove(partial, ec);
  if (remove_log) fs::remove(log, ec);
}

RecordingEncoder::RecordingEncoder() = default;

RecordingEncoder::RecordingEncoder(RecordingEncoder&& other) noexcept
    : ffmpeg(std::exchange(other.ffmpeg, -1)),
      queue(std::move(other.queue)),
      sending(std::exchange(other.sending, false)),
      writer(std::move(other.writer)),
      writer_end(std::move(other.writer_end)),
      files(std::move(other.files)),
      final_path(std::move(other.final_path)),
      width(other.width),
      height(other.height),
      control(std::move(other.control)) {}

RecordingEncoder& RecordingEncoder::operator=(RecordingEncoder&& other) noexcept {
  if (this != &other) {
    RecordingEncoder gone(std::move(*this));
    ffmpeg = std::exchange(other.ffmpeg, -1);
    queue = std::move(other.queue);
    sending = std::exchange(other.sending, false);
    writer = std::move(other.writer);
    writer_end = std::move(other.writer_end);
    files = std::move(other.files);
    final_path = std::move(other.final_path);
    width = other.width;
    height = other.height;
    control = std::move(other.control);
  }
  return *this;
}

// The drop: no more frames, ffmpeg killed (after a normal end it is gone
// already), the writer joined (a write blocked on the killed ffmpeg fails
// at once), then the files removed by their guard.
RecordingEncoder::~RecordingEncoder() {
  if (queue && sending) close_sender(*queue);
  sending = false;
  if (ffmpeg > 0) kill_encoder_process(ffmpeg);
  if (writer.joinable()) writer.join();
}

std::string read_encoder_log(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string bytes;
  (void)read_all_capped(fd, kLogReadBytes, bytes);
  ::close(fd);
  if (bytes.size() > kLogReadBytes) bytes.resize(kLogReadBytes);
  return first_chars(to_valid_utf8(bytes), kLogMessageChars);
}

UserError encoder_error(const std::string& what, const fs::path& log) {
  const std::string text = trim_unicode_space(read_encoder_log(log));
  return UserError(what, {text.empty() ? "ffmpeg 已结束，没有留下错误信息" : text});
}

Status publish_file(const fs::path& from, const fs::path& to) { return move_file_write_through(from, to); }

void kill_encoder_process(pid_t& ffmpeg) {
  if (ffmpeg <= 0) return;
  ::kill(-ffmpeg, SIGKILL);
  ::kill(ffmpeg, SIGKILL);
  int status = 0;
  while (::waitpid(ffmpeg, &status, 0) < 0 && errno == EINTR) {
  }
  ffmpeg = -1;
}

Result<RecordingEncoder> start_encoder(const RecordingOptions& options, uint32_t width, uint32_t height,
                                       std::shared_ptr<RecordingControl> control) {
  std::error_code ec;
  fs::create_directories(options.output_dir, ec);
  if (ec) return os_error(ec.value(), "无法创建录屏输出目录：" + path_text(options.output_dir));
  TOVI_ASSIGN_OR_RETURN(const fs::path folder, canonical_path(options.output_dir));
  TOVI_ASSIGN_OR_RETURN(const std::string now_ns, epoch_nanoseconds_text());
  const std::string stem = "ToviRecording-" + now_ns + "-" + std::to_string(::getpid()) + "-" +
                           std::to_string(next_encoder_sequence.fetch_add(1));

  RecordingEncoder encoder;
  encoder.width = width;
  encoder.height = height;
  encoder.control = std::move(control);
  encoder.final_path = folder / (stem + ".mp4");
  encoder.files.partial = folder / (stem + ".partial.mp4");
  encoder.files.log = folder / (stem + ".encoder.log");

  // The empty partial video reserves the name; ffmpeg overwrites it.
  TOVI_ASSIGN_OR_RETURN(const int partial_fd, create_new_file(encoder.files.partial));
  ::close(partial_fd);
  encoder.files.armed = true;
  TOVI_ASSIGN_OR_RETURN(const int log_fd, create_new_file(encoder.files.log));
  encoder.files.remove_log = true;

  // No address-space bound: libx264 at 3840 × 2160 needs more than the
  // default bound of a child, and ffmpeg reads only our own frames.
  Command command;
  command.program = options.ffmpeg.string();
  command.args = ffmpeg_arguments(width, height, options.fps, encoder.files.partial);
  command.stdout_file = "/dev/null";
  command.stderr_fd = log_fd;
  command.address_space_limit = 0;
  auto started = spawn_child(command);
  ::close(log_fd);
  if (!started) return with_cause("无法启动录屏编码器", started.error());
  encoder.ffmpeg = started->pid;
  const int input = started->stdin_write;
  if (input < 0) return UserError("录屏编码器没有输入管道");

  encoder.queue = std::make_shared<EncoderQueue>();
  encoder.sending = true;
  const size_t frame_bytes = static_cast<size_t>(width) * height * 4;
  std::packaged_task<WriterEnd()> task([queue = encoder.queue, control = encoder.control, input, frame_bytes] {
    return encoder_writer_loop(*queue, *control, input, frame_bytes);
  });
  encoder.writer_end = task.get_future();
  try {
    encoder.writer = std::thread(std::move(task));
  } catch (const std::system_error& e) {
    ::close(input);
    return UserError("无法启动录屏编码线程", {e.what()});
  }
  return encoder;
}

Result<bool> send_frame(RecordingEncoder& encoder, uint64_t index, const FramePixels& frame) {
  if (!encoder.queue || !encoder.sending) return UserError("录屏编码器已停止");
  // The writer sends exactly width × height × 4 bytes of every frame.
  const size_t frame_bytes = static_cast<size_t>(encoder.width) * encoder.height * 4;
  if (frame.width != encoder.width || frame.height != encoder.height || !frame.rgba || frame.rgba->size() < frame_bytes)
    return UserError("录屏像素尺寸无效");
  EncoderQueue& queue = *encoder.queue;
  {
    std::lock_guard hold(queue.lock);
    if (!queue.receiver_gone) {
      if (queue.frames.size() >= EncoderQueue::kCapacity) return false;
      queue.frames.push_back({frame, index});
      queue.changed.notify_all();
      return true;
    }
  }
  return encoder_error("录屏编码输入已关闭", encoder.files.log);
}

Result<EncodedVideo> finish_encoder(RecordingEncoder encoder, const std::atomic<bool>& cancelled, bool publish) {
  const auto begun = Clock::now();
  const auto cap = begun + kEncoderFinishCap;
  const auto stall = capture_stall_limit(kFinishStall);
  if (!encoder.queue) return UserError("录屏编码器已停止");
  if (encoder.sending) close_sender(*encoder.queue);
  encoder.sending = false;

  // The writer may still have minutes of repeats to write behind a slow
  // encoder: only a writer that stopped writing is given up on.
  EncoderQueue& queue = *encoder.queue;
  StallWatch writer_watch(stall);
  for (;;) {
    if (cancelled.load()) return UserError("录屏已取消");
    {
      std::unique_lock hold(queue.lock);
      if (queue.changed.wait_for(hold, kDoneWaitStep, [&] { return queue.writer_done; })) break;
    }
    const auto now = Clock::now();
    if (writer_watch.stalled({encoder.control->encoded_frames.load(), 0}, now) || now >= cap)
      return UserError("录屏编码输入停止超时");
  }
  TOVI_ASSIGN_OR_RETURN(const WriterEnd written, join_writer(encoder));
  // A write refused because ffmpeg has gone is explained by ffmpeg's exit
  // and log below; any other failure of the writer is the answer.
  if (written.error && !written.input_closed) return *written.error;

  // +faststart rewrites a long video in place after the last frame: its
  // size stays while its modification time moves.
  StallWatch output_watch(stall);
  std::optional<int> exit_code;
  for (;;) {
    if (cancelled.load()) return UserError("录屏已取消");
    TOVI_ASSIGN_OR_RETURN(exit_code, poll_encoder_exit(encoder.ffmpeg));
    if (exit_code) break;
    const auto now = Clock::now();
    if (output_watch.stalled(output_progress(encoder.files.partial), now) || now >= cap)
      return UserError("录屏封装超时");
    std::this_thread::sleep_for(kExitPollStep);
  }
  if (*exit_code != 0) return encoder_error("录屏编码失败", encoder.files.log);
  if (written.error) return *written.error;

  std::error_code ec;
  const auto size = fs::file_size(encoder.files.partial, ec);
  if (ec) return os_error(ec.value(), "无法读取录屏文件：" + path_text(encoder.files.partial));
  if (written.frames == 0 || size < 129) return UserError("录屏没有生成有效视频");
  if (!publish) {
    encoder.files.keep_partial = true;
    return EncodedVideo{encoder.files.partial, written.frames};
  }
  TOVI_TRY(publish_file(encoder.files.partial, encoder.final_path));
  encoder.files.armed = false;
  return EncodedVideo{encoder.final_path, written.frames};
}

}  // namespace tovi
