/*
 * Records one audio source into a 16-bit WAV file on a detached thread. start_audio_capture checks
 * the options and starts the thread; run_audio_capture opens the device, polls packets into the
 * writer, pads with silence and finalises the file; settle_audio_capture turns the result into the
 * last phase. The outcome then passes through a one-slot channel, whose lock decides which end
 * deletes a file that was not taken. CaptureSession is shared with the caller's handle: `cancel`,
 * `stop` and `frames` are atomics, the other status fields need `session.lock`.
 */
#include "desktop/capture/audio_capture.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "desktop/capture/pulse_device.h"
#include "shared/formats/byte_reader.h"
#include "shared/platform_texts.h"

namespace fs = std::filesystem;

namespace tovi {

namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// Whole frames in `span`, rounded down: 1.5 s at 48000 Hz gives 72000. The product is taken in 128
// bits so that a long span cannot wrap, and the result saturates.
uint64_t frames_in(nanoseconds span, uint32_t rate) {
  if (span.count() <= 0) return 0;
  const unsigned __int128 f = static_cast<unsigned __int128>(span.count()) * rate / kNanosPerSecond;
  return f > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(f);
}

uint64_t elapsed_ms_since(MonoInstant start) {
  const auto d = std::chrono::duration_cast<nanoseconds>(steady_clock::now() - start);
  if (d.count() <= 0) return 0;
  return static_cast<uint64_t>(d.count() / kNanosPerSecond) * 1000 +
         static_cast<uint64_t>(d.count() % kNanosPerSecond) / 1'000'000;
}

UserError cancelled_error() { return UserError("音频录制已取消"); }

// Everything one capture holds while it runs; the device is stopped on
// every way out, and the writer removes its partial file when it goes.
struct CaptureRun {
  // Both references must outlive the run; start_audio_capture sees to that by keeping its copies
  // inside the thread.
  const AudioCaptureOptions& options;
  CaptureSession& session;
  AudioDevice device;
  SampleKind kind = SampleKind::kInteger;
  std::optional<WavWriter> writer;
  MonoInstant recording{};
  uint64_t frame_limit = 0;
  // Stays as it is when polling_loop ends at the time limit; the other endings overwrite it.
  std::string stop_reason = "duration_limit";
  // Device position of the first packet, the zero point from which later positions are measured to
  // find gaps.
  std::optional<uint64_t> base_position;
  std::optional<MonoInstant> first_sample;
  bool started = false;
  bool held_packet = false;
  uint32_t held_frames = 0;

  CaptureRun(const AudioCaptureOptions& o, CaptureSession& s, AudioDevice d)
      : options(o), session(s), device(std::move(d)) {}
  CaptureRun(const CaptureRun&) = delete;
  CaptureRun& operator=(const CaptureRun&) = delete;
  ~CaptureRun() { stop_device(); }

  void release_packet() {
    if (!held_packet) return;
    // Cleared before the call, so a buffer is handed back once even if stop_device comes by again.
    held_packet = false;
    if (device.release_buffer) device.release_buffer(held_frames);
  }

  // Runs after polling and again from the destructor; clearing `started` makes the second call do
  // nothing. A packet still held after an error goes back before the device stops.
  void stop_device() {
    release_packet();
    if (started && device.stop) device.stop();
    started = false;
  }

  bool limit_reached() const { return steady_clock::now() - recording >= options.limit; }
};

// One packet into the file; true when the size rule ends the capture.
Result<bool> process_packet(CaptureRun& run, const AudioPacket& packet) {
  WavWriter& writer = *run.writer;
  const uint32_t rate = run.device.format.sample_rate;
  const uint64_t written = writer.frames;
  if (!run.base_position) run.base_position = packet.device_position;

  if (!packet.timestamp_error) {
    // Frames the device has counted since the first packet. With a base of 1000, a packet at 1960
    // and 480 frames written, 960 are expected, so 480 frames of silence fill the gap. A packet at
    // or behind the written count is simply appended.
    const uint64_t expected =
        packet.device_position > *run.base_position ? packet.device_position - *run.base_position : 0;
    if (expected > written) {
      const uint64_t gap = expected - written;
      // More than five seconds missing (240000 frames at 48000 Hz) counts as a broken clock and
      // ends the capture instead of being filled.
      if (gap > uint64_t{5} * rate) return UserError("音频设备时钟发生过大跳变");
      const uint64_t room = run.frame_limit > written ? run.frame_limit - written : 0;
      TOVI_TRY(append_silence(writer, std::min(gap, room)));
    }
  }

  if (!run.first_sample && packet.qpc_position != 0 && !packet.timestamp_error) {
    TOVI_ASSIGN_OR_RETURN(const MonoInstant at, media_time_to_qpc(packet.qpc_position));
    const auto before =
        nanoseconds(static_cast<int64_t>(static_cast<unsigned __int128>(written) * kNanosPerSecond / rate));
    // Refused here because the subtraction below would give an instant before the clock's epoch.
    if (at.time_since_epoch() < before) return UserError("音频时戳超出范围");
    run.first_sample = at - before;
  }

  const uint64_t now_written = writer.frames;
  const uint64_t room = run.frame_limit > now_written ? run.frame_limit - now_written : 0;
  // Cuts the last packet at the frame limit; frames beyond it are dropped.
  const uint64_t n = std::min<uint64_t>(packet.frames, room);
  if (n > 0) {
    if (packet.silent) {
      TOVI_TRY(append_silence(writer, n));
    } else {
      if (packet.data == nullptr) return UserError("音频驱动返回空样本指针");
      const size_t bytes = static_cast<size_t>(n) * run.device.format.block_align;
      TOVI_ASSIGN_OR_RETURN(auto samples, convert_samples(std::span<const uint8_t>(packet.data, bytes),
                                                          run.device.format.bits_per_sample, run.kind));
      TOVI_TRY(append_pcm(writer, samples));
    }
    run.session.frames.store(writer.frames);
  }

  // Ends the capture while there is still room for one more full device buffer. With 4-byte
  // frames, a buffer of 24000 frames and a cap of 1000000 bytes, that happens once more than
  // 226000 frames are written.
  const unsigned __int128 next_bytes =
      static_cast<unsigned __int128>(writer.frames + run.device.buffer_frames) * writer.frame_bytes();
  return next_bytes > writer.data_cap_bytes;
}

Status polling_loop(CaptureRun& run) {
  for (;;) {
    // Cancel is tested before stop, so when both are set the capture ends as an error and keeps no
    // file.
    if (run.session.cancel.load()) return cancelled_error();
    if (run.session.stop.load()) {
      run.stop_reason = "stopped";
      return {};
    }
    if (run.limit_reached()) return {};
    for (;;) {
      TOVI_ASSIGN_OR_RETURN(const uint32_t size, run.device.next_packet_size());
      if (size == 0) break;
      if (run.session.cancel.load()) return cancelled_error();
      // Leaves only the inner loop; after one more sleep the checks at the top of the outer loop
      // settle the reason.
      if (run.session.stop.load() || run.limit_reached()) break;
      TOVI_ASSIGN_OR_RETURN(const AudioPacket packet, run.device.get_buffer());
      // Marked as held before anything can fail, so the destructor gives the buffer back on the
      // error returns below.
      run.held_packet = true;
      run.held_frames = packet.frames;
      // process_packet builds its sample span from this count, so a count larger than the device's
      // buffer must not reach it.
      if (packet.frames > run.device.buffer_frames) return UserError("音频驱动返回越界缓冲区");
      TOVI_ASSIGN_OR_RETURN(const bool size_limit, process_packet(run, packet));
      run.release_packet();
      if (size_limit) {
        run.stop_reason = "size_limit";
        return {};
      }
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

const char* audio_source_name(AudioSource source) {
  switch (source) {
    case AudioSource::kSystemLoopback:
      return "system_loopback";
    case AudioSource::kMicrophone:
      return "microphone";
    case AudioSource::kOwnProcessLoopback:
      return "own_process_loopback";
  }
  return "system_loopback";
}

std::shared_ptr<CaptureSession> initial_audio_status() { return std::make_shared<CaptureSession>(); }

// ---- The outcome channel ----

void AudioOutcomeReceiver::let_go() {
  if (!slot) return;
  {
    std::lock_guard guard(slot->lock);
    // Set under the same lock that send takes: an outcome that came earlier is deleted here, a
    // later one is refused and its file deleted by run_audio_thread.
    slot->receiver_gone = true;
    // An outcome that arrived but was never taken does not leave its file.
    if (slot->value && slot->value->ok()) {
      std::error_code ec;
      fs::remove((*slot->value)->path, ec);
    }
    slot->value.reset();
  }
  // Waits until the guard is gone, because the mutex lives in the slot and this may be its last
  // owner.
  slot.reset();
}

AudioOutcomeReceiver& AudioOutcomeReceiver::operator=(AudioOutcomeReceiver&& other) noexcept {
  if (this != &other) {
    // The old channel is given up first, which also removes the file of an outcome still lying in
    // it.
    let_go();
    slot = std::move(other.slot);
  }
  return *this;
}

// Gives nothing on a timeout or after let_go. A taken outcome belongs to the caller, who from then
// on answers for its file.
std::optional<Result<AudioOutcome>> AudioOutcomeReceiver::receive_for(std::chrono::milliseconds limit) {
  if (!slot) return std::nullopt;
  std::unique_lock guard(slot->lock);
  if (!slot->ready.wait_for(guard, limit, [&] { return slot->value.has_value(); })) return std::nullopt;
  std::optional<Result<AudioOutcome>> out = std::move(slot->value);
  // A moved-from optional still counts as filled; without the reset the next call would return an
  // emptied outcome at once.
  slot->value.reset();
  return out;
}

// False means the receiver has gone and the value is dropped, so the caller must clean up any file
// the outcome names.
bool AudioOutcomeSender::send(Result<AudioOutcome> value) {
  if (!slot) return false;
  {
    std::lock_guard guard(slot->lock);
    if (!slot->receiver_gone) {
      slot->value = std::move(value);
      slot->ready.notify_all();
      return true;
    }
  }
  return false;
}

std::pair<AudioOutcomeSender, AudioOutcomeReceiver> make_audio_outcome_channel() {
  auto slot = std::make_shared<AudioOutcomeSlot>();
  return {AudioOutcomeSender{slot}, AudioOutcomeReceiver(slot)};
}

// ---- Formats and samples ----

Result<SampleKind> check_audio_format(const AudioFormat& f) {
  // The lower bound also keeps the rate above zero, which the later divisions by it depend on.
  if (f.sample_rate < 8000 || f.sample_rate > 384000 || f.channels < 1 || f.channels > 8)
    return UserError("音频设备采样率或声道数超出安全范围");
  const auto pcm = [&]() -> Result<SampleKind> {
    if (f.bits_per_sample == 8 || f.bits_per_sample == 16 || f.bits_per_sample == 24 || f.bits_per_sample == 32)
      return SampleKind::kInteger;
    return UserError("音频设备不是受支持的PCM/浮点格式");
  };
  const auto floating = [&]() -> Result<SampleKind> {
    if (f.bits_per_sample == 32 || f.bits_per_sample == 64) return SampleKind::kFloat;
    return UserError("音频设备不是受支持的PCM/浮点格式");
  };
  std::optional<Result<SampleKind>> kind;
  if (f.format_tag == kFormatTagPcm) {
    kind = pcm();
  } else if (f.format_tag == kFormatTagFloat) {
    kind = floating();
  } else if (f.format_tag == kFormatTagExtensible) {
    if (f.extension_size < 22 || f.extension_size > 64) return UserError("扩展音频格式无效");
    if (f.sub_format == AudioSubFormat::kPcm)
      kind = pcm();
    else if (f.sub_format == AudioSubFormat::kFloat)
      kind = floating();
    else
      return UserError("不支持的扩展音频编码");
  } else {
    return UserError("音频设备不是受支持的PCM/浮点格式");
  }
  if (!kind->ok()) return *kind;
  // Samples must be packed without padding, since convert_samples steps by bits / 8. Stereo at 24
  // bits needs 6 bytes a frame; the same samples in 32-bit slots, at 8 bytes, are refused.
  if (f.block_align != uint32_t{f.bits_per_sample} * f.channels / 8) return UserError("音频设备块大小无效");
  return *kind;
}

Result<std::vector<int16_t>> convert_samples(std::span<const uint8_t> bytes, uint16_t bits, SampleKind kind) {
  // Tested first so that `step` is at least 1 and the remainder below never divides by zero.
  if (bits < 8) return UserError("音频数据不完整");
  const size_t step = bits / 8;
  if (bits % 8 != 0 || bytes.size() % step != 0) return UserError("音频数据不完整");
  const bool integer_ok = kind == SampleKind::kInteger && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
  const bool float_ok = kind == SampleKind::kFloat && (bits == 32 || bits == 64);
  if (!integer_ok && !float_ok) return UserError("不支持的音频样本格式");
  std::vector<int16_t> out(bytes.size() / step);
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const uint8_t* p = bytes.data();
  for (size_t i = 0; i < out.size(); ++i, p += step) {
    if (kind == SampleKind::kInteger) {
      switch (bits) {
        case 8:
          // 8-bit samples are unsigned with their middle at 128; flipping the top bit makes them
          // signed: 0 becomes -32768, 128 becomes 0 and 255 becomes 32512.
          out[i] = static_cast<int16_t>(static_cast<uint16_t>((p[0] * 256) ^ 0x8000));
          break;
        case 16:
          out[i] = static_cast<int16_t>(le16_at(view, i * step).value_or(0));
          break;
        case 24:
          // Wider integers keep their upper 16 bits: the offset skips one low byte here and two
          // for 32 bits. The rest is cut off, not rounded.
          out[i] = static_cast<int16_t>(le16_at(view, i * step + 1).value_or(0));
          break;
        default:
          out[i] = static_cast<int16_t>(le16_at(view, i * step + 2).value_or(0));
          break;
      }
      continue;
    }
    double v = 0;
    if (bits == 32) {
      float f;
      // Copied out because the driver's bytes need not be aligned for a float.
      std::memcpy(&f, p, 4);
      v = f;
    } else {
      std::memcpy(&v, p, 8);
    }
    // NaN would pass through the clamp, and converting it to an integer is undefined, so samples
    // that are not finite become silence.
    if (!std::isfinite(v)) {
      out[i] = 0;
      continue;
    }
    // Full scale maps to 32767 on both sides: 0.5 gives 16383.5 and rounds to 16384, -1.0 gives
    // -32767.
    v = std::clamp(v, -1.0, 1.0) * 32767.0;
    v = std::clamp(std::round(v), -32768.0, 32767.0);  // std::round: half away from zero
    out[i] = static_cast<int16_t>(v);
  }
  return out;
}

// ---- The capture ----

Status check_audio_capture_options(const AudioCaptureOptions& options) {
  if (!options.output_dir.is_absolute()) return UserError("音频录制输出目录必须是绝对路径");
  // Rounds down to whole seconds, so 999 ms is refused and 1500 ms passes; the upper bound
  // compares the exact limit.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(options.limit);
  if (whole.count() < 1 || options.limit > std::chrono::seconds(3600))
    return UserError("音频录制时长上限必须在1秒到1小时之间");
  return {};
}

Result<AudioOutcome> run_audio_capture(const AudioCaptureOptions& options, CaptureSession& session,
                                       const AudioCaptureRig& rig) {
  if (session.cancel.load()) return cancelled_error();
  if (options.source == AudioSource::kOwnProcessLoopback) return UserError(kProcessLoopbackUnsupported);

  const AudioDeviceOpener& open = rig.open ? rig.open : AudioDeviceOpener(open_pulse_device);
  TOVI_ASSIGN_OR_RETURN(AudioDevice device, open(options.source, session.cancel));
  CaptureRun run(options, session, std::move(device));
  // Refers to the device inside `run`, as the local one has been moved from.
  const AudioFormat& format = run.device.format;
  TOVI_ASSIGN_OR_RETURN(run.kind, check_audio_format(format));
  if (run.device.buffer_frames < 1 || run.device.buffer_frames > uint64_t{5} * format.sample_rate)
    return UserError("音频驱动缓冲区无效");

  // Created only after the device and its format have passed, so a refused device leaves no file
  // behind.
  TOVI_ASSIGN_OR_RETURN(WavWriter writer,
                        create_wav_file(options.output_dir, format.sample_rate, format.channels, rig.data_cap_bytes));
  run.writer.emplace(std::move(writer));

  TOVI_TRY(run.device.start());
  // Set only after a successful start, so a device that failed to start is not stopped.
  run.started = true;
  run.recording = steady_clock::now();
  {
    std::lock_guard guard(session.lock);
    session.phase = "recording";
    session.start = run.recording;
    session.sample_rate = format.sample_rate;
    session.channels = format.channels;
  }
  run.frame_limit = frames_in(options.limit, format.sample_rate);

  TOVI_TRY(polling_loop(run));
  run.stop_device();

  // Silence up to the time that passed (at most the limit), so that the
  // file is as long as the capture was, whatever the device delivered. It
  // stops at the file's cap: the capture then ends as "size_limit" and
  // keeps what it has.
  if (run.stop_reason != "size_limit") {
    const nanoseconds elapsed = std::min<nanoseconds>(steady_clock::now() - run.recording, options.limit);
    // After 2 s at 48000 Hz, 96000 frames are expected; with 90000 written, 6000 frames of silence
    // follow.
    const uint64_t expected = frames_in(elapsed, format.sample_rate);
    WavWriter& w = *run.writer;
    if (w.frames < expected) {
      const uint64_t room = w.frame_cap() > w.frames ? w.frame_cap() - w.frames : 0;
      const uint64_t missing = expected - w.frames;
      TOVI_TRY(append_silence(w, std::min(missing, room)));
      if (missing > room) run.stop_reason = "size_limit";
    }
  }

  {
    std::lock_guard guard(session.lock);
    session.phase = "finalizing";
  }
  // Last chance to drop the capture before the file is finished; a later cancel is caught by
  // settle_audio_capture, which deletes the finished file.
  if (session.cancel.load()) return cancelled_error();
  TOVI_ASSIGN_OR_RETURN(fs::path path, finalize_wav(*run.writer));
  AudioOutcome outcome;
  outcome.path = std::move(path);
  outcome.stop_reason = run.stop_reason;
  outcome.first_sample = run.first_sample.value_or(run.recording);
  outcome.frames = run.writer->frames;
  outcome.duration_ms = outcome.frames * 1000 / format.sample_rate;
  outcome.sample_rate = format.sample_rate;
  outcome.channels = format.channels;
  outcome.source = options.source;
  return outcome;
}

// A cancel wins over success and over another error. The result may still be ok when `cancelled`
// is true, though its file is gone, so callers must look at `cancelled` first.
AudioSettled settle_audio_capture(CaptureSession& session, Result<AudioOutcome> result) {
  bool cancelled = false;
  if (session.cancel.load()) {
    cancelled = true;
    if (result.ok()) {
      std::error_code ec;
      fs::remove(result->path, ec);
      if (ec) {
        // The file could not be removed, so the capture is reported as an error naming its path,
        // not as cancelled.
        cancelled = false;
        result = UserError("音频已停止，但无法清理取消的自有文件 " + result->path.string() + "：" + ec.message(),
                           {ec.message()});
      }
    }
  }
  {
    std::lock_guard guard(session.lock);
    if (session.start) {
      // Freezes the elapsed time; with `start` cleared, audio_status_json reads this value instead
      // of the running clock.
      session.elapsed_ms = elapsed_ms_since(*session.start);
      session.start.reset();
    }
    if (cancelled) {
      session.phase = "cancelled";
    } else if (result.ok()) {
      session.phase = "done";
    } else {
      session.phase = "error";
      session.message = result.error().message;
    }
  }
  return AudioSettled{std::move(result), cancelled};
}

void run_audio_thread(const AudioCaptureOptions& options, std::shared_ptr<CaptureSession> session,
                      AudioOutcomeSender sender, std::weak_ptr<std::atomic<bool>> recording_stop,
                      const AudioCaptureRig& rig) {
  AudioSettled settled = settle_audio_capture(*session, run_audio_capture(options, *session, rig));
  Result<AudioOutcome> result = std::move(settled.result);
  if (settled.cancelled) result = UserError("所选音源录制已取消");
  const bool outcome = result.ok();
  // Copied before the result is moved into send, because the path is still needed if the receiver
  // has gone.
  const fs::path path = outcome ? result->path : fs::path();
  if (!sender.send(std::move(result)) && outcome) {
    std::error_code ec;
    fs::remove(path, ec);
  }
  // Set after the send and whatever the outcome, so whoever sees the flag finds the outcome
  // already delivered; nothing happens if the flag's owner has gone.
  if (auto stop = recording_stop.lock()) stop->store(true);
}

Result<AudioCaptureHandle> start_audio_capture(const AudioCaptureOptions& options, AudioOutcomeSender sender,
                                               std::weak_ptr<std::atomic<bool>> recording_stop, AudioCaptureRig rig) {
  TOVI_TRY(check_audio_capture_options(options));
  AudioCaptureHandle handle{initial_audio_status(), options.source};
  try {
    // The thread is detached, so it holds its own copies of the options and rig and a share of the
    // session.
    std::thread thread([options, session = handle.session, sender = std::move(sender),
                        recording_stop = std::move(recording_stop), rig = std::move(rig)]() mutable {
      pthread_setname_np(pthread_self(), kAudioCaptureThreadName);
      run_audio_thread(options, std::move(session), std::move(sender), std::move(recording_stop), rig);
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return os_error(e.code().value(), "无法启动音频录制线程");
  }
  return handle;
}

// Both calls only raise a flag that the capture thread reads while polling; stop keeps the
// recording, cancel discards it.
void stop_audio_capture(const AudioCaptureHandle& handle) { handle.session->stop.store(true); }
void cancel_audio_capture(const AudioCaptureHandle& handle) { handle.session->cancel.store(true); }

Json audio_status_json(const AudioCaptureHandle& handle) {
  CaptureSession& s = *handle.session;
  std::lock_guard guard(s.lock);
  Json out = Json::object();
  out["phase"] = s.phase;
  out["source"] = audio_source_name(handle.source);
  out["elapsedMs"] = s.start ? elapsed_ms_since(*s.start) : s.elapsed_ms;
  out["sampleRate"] = s.sample_rate;
  out["channels"] = s.channels;
  out["frames"] = s.frames.load();
  out["message"] = s.message;
  return out;
}

}  // namespace tovi
