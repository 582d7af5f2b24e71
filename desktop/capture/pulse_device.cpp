#include "desktop/capture/pulse_device.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/capture/media_time.h"
#include "shared/platform_texts.h"

namespace tovi {

namespace {

using std::chrono::steady_clock;

constexpr auto kConnectLimit = std::chrono::seconds(10);
constexpr auto kWaitStep = std::chrono::milliseconds(5);

// The main loop, context and stream of one capture. Every libpulse call
// outside the loop's own thread holds the loop's lock.
// A fragment taken off the stream by the loop's thread, waiting for the
// capture thread.
struct PulseChunk {
  std::vector<uint8_t> bytes;  // empty for a hole
  uint32_t frames = 0;
  uint64_t position = 0;  // source frames before it
};

// The stream is drained on the loop's thread as data arrives, into a queue
// of at most one second that the capture thread reads. Neither libpulse's
// own record queue nor the server's buffer ever fills (both drop data
// without a trace in the stream's indexes); when the capture thread falls
// behind by more than the queue holds, the data that does not fit is
// dropped here and counted, so the next fragment's position jumps by it and
// the capture loop sees the gap.
struct PulseCapture {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  size_t frame_bytes = 0;
  uint32_t rate = 0;
  std::deque<PulseChunk> queue;  // guarded by the loop's lock
  uint64_t queued_frames = 0;
  uint64_t capacity_frames = 0;
  uint64_t position = 0;  // source frames arrived so far, holes and drops included
  bool failed = false;    // a peek failed on the loop's thread
  // The latest timing from the server taken while data flowed: the stream
  // frame at its write index was captured at `timed_at` (100-ns media
  // clock). Frames are timed from it by their position alone.
  bool timed = false;
  uint64_t timed_frame = 0;
  int64_t timed_at = 0;
  bool timing_asked = false;  // a timing request is on its way

  PulseCapture() = default;
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;
  ~PulseCapture() {
    if (!loop) return;
    pa_threaded_mainloop_lock(loop);
    if (stream) {
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_latency_update_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }
};

struct Locked {
  pa_threaded_mainloop* loop;
  explicit Locked(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
  ~Locked() { pa_threaded_mainloop_unlock(loop); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

std::string pulse_error_text(pa_context* context) {
  return context ? pa_strerror(pa_context_errno(context)) : "PulseAudio";
}

UserError pulse_error(const char* message, pa_context* context) {
  return UserError(message, {pulse_error_text(context)});
}

// Waits, with the lock held, until `done` answers true, false (failed) or
// the cancel flag or the deadline ends the wait. The lock is let go while
// sleeping so the loop's thread can run the callbacks.
enum class Waited { kDone, kFailed, kCancelled, kTimedOut };
template <class Check>
Waited wait_locked(pa_threaded_mainloop* loop, Check check, const std::atomic<bool>* cancel,
                   steady_clock::time_point deadline) {
  for (;;) {
    const std::optional<bool> state = check();
    if (state) return *state ? Waited::kDone : Waited::kFailed;
    if (cancel && cancel->load()) return Waited::kCancelled;
    if (steady_clock::now() > deadline) return Waited::kTimedOut;
    pa_threaded_mainloop_unlock(loop);
    std::this_thread::sleep_for(kWaitStep);
    pa_threaded_mainloop_lock(loop);
  }
}

Result<void> waited_status(Waited w, const char* message, pa_context* context) {
  switch (w) {
    case Waited::kDone:
      return {};
    case Waited::kCancelled:
      return UserError("音频录制已取消");
    case Waited::kTimedOut:
      return UserError(message, {"PulseAudio: timeout"});
    case Waited::kFailed:
      break;
  }
  return pulse_error(message, context);
}

// Runs an introspection operation to its end.
Waited finish_operation(pa_threaded_mainloop* loop, pa_operation* op, const std::atomic<bool>* cancel,
                        steady_clock::time_point deadline) {
  if (!op) return Waited::kFailed;
  const Waited w = wait_locked(
      loop,
      [&]() -> std::optional<bool> {
        const pa_operation_state_t s = pa_operation_get_state(op);
        if (s == PA_OPERATION_RUNNING) return std::nullopt;
        return s == PA_OPERATION_DONE;
      },
      cancel, deadline);
  if (w != Waited::kDone) pa_operation_cancel(op);
  pa_operation_unref(op);
  return w;
}

struct PulseServerFacts {
  std::string default_sink;
  std::string default_source;
};

struct PulseSourceFacts {
  bool found = false;
  std::string name;
  std::string monitor_source;  // a sink's
  bool is_monitor = false;     // a source's
  pa_sample_spec spec{};
};

void on_server_info(pa_context*, const pa_server_info* info, void* user) {
  auto* facts = static_cast<PulseServerFacts*>(user);
  if (!info) return;
  if (info->default_sink_name) facts->default_sink = info->default_sink_name;
  if (info->default_source_name) facts->default_source = info->default_source_name;
}

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* facts = static_cast<PulseSourceFacts*>(user);
  if (eol != 0 || !info) return;
  facts->found = true;
  facts->name = info->name ? info->name : "";
  facts->monitor_source = info->monitor_source_name ? info->monitor_source_name : "";
}

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* facts = static_cast<PulseSourceFacts*>(user);
  if (eol != 0 || !info) return;
  facts->found = true;
  facts->name = info->name ? info->name : "";
  facts->is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  facts->spec = info->sample_spec;
}

// Connects a new context on a started loop.
Result<void> connect_pulse_context(pa_threaded_mainloop* loop, pa_context** out, const std::atomic<bool>* cancel,
                                   steady_clock::time_point deadline, const char* message) {
  *out = pa_context_new(pa_threaded_mainloop_get_api(loop), "ToviDesign");
  if (!*out) return UserError(message, {"PulseAudio: no context"});
  if (pa_context_connect(*out, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return pulse_error(message, *out);
  pa_context* context = *out;
  const Waited w = wait_locked(
      loop,
      [&]() -> std::optional<bool> {
        const pa_context_state_t s = pa_context_get_state(context);
        if (s == PA_CONTEXT_READY) return true;
        if (!PA_CONTEXT_IS_GOOD(s)) return false;
        return std::nullopt;
      },
      cancel, deadline);
  return waited_status(w, message, context);
}

Result<PulseServerFacts> read_pulse_server(pa_threaded_mainloop* loop, pa_context* context,
                                           const std::atomic<bool>* cancel, steady_clock::time_point deadline) {
  PulseServerFacts facts;
  const Waited w =
      finish_operation(loop, pa_context_get_server_info(context, on_server_info, &facts), cancel, deadline);
  TOVI_TRY(waited_status(w, kSystemErrorMessage, context));
  return facts;
}

Result<PulseSourceFacts> read_pulse_sink(pa_threaded_mainloop* loop, pa_context* context, const std::string& name,
                                         const std::atomic<bool>* cancel, steady_clock::time_point deadline) {
  PulseSourceFacts facts;
  if (name.empty()) return facts;
  const Waited w = finish_operation(loop, pa_context_get_sink_info_by_name(context, name.c_str(), on_sink_info, &facts),
                                    cancel, deadline);
  // A name that no sink has any more answers with an error: not found.
  if (w == Waited::kFailed) return PulseSourceFacts{};
  TOVI_TRY(waited_status(w, kSystemErrorMessage, context));
  return facts;
}

Result<PulseSourceFacts> read_pulse_source(pa_threaded_mainloop* loop, pa_context* context, const std::string& name,
                                           const std::atomic<bool>* cancel, steady_clock::time_point deadline) {
  PulseSourceFacts facts;
  if (name.empty()) return facts;
  const Waited w = finish_operation(
      loop, pa_context_get_source_info_by_name(context, name.c_str(), on_source_info, &facts), cancel, deadline);
  if (w == Waited::kFailed) return PulseSourceFacts{};
  TOVI_TRY(waited_status(w, kSystemErrorMessage, context));
  return facts;
}

// A started threaded main loop, stopped and freed with its context.
struct PulseLoop {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  PulseLoop() = default;
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;
  ~PulseLoop() {
    if (!loop) return;
    pa_threaded_mainloop_lock(loop);
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }
};

}  // namespace

Result<PulseEndpoints> query_pulse_endpoints(std::chrono::milliseconds limit) {
  PulseLoop pulse;
  pulse.loop = pa_threaded_mainloop_new();
  if (!pulse.loop) return UserError(kSystemErrorMessage, {"PulseAudio: no main loop"});
  if (pa_threaded_mainloop_start(pulse.loop) < 0) {
    pa_threaded_mainloop_free(pulse.loop);
    pulse.loop = nullptr;
    return UserError(kSystemErrorMessage, {"PulseAudio: main loop did not start"});
  }
  Locked guard(pulse.loop);
  const auto deadline = steady_clock::now() + limit;
  TOVI_TRY(connect_pulse_context(pulse.loop, &pulse.context, nullptr, deadline, kSystemErrorMessage));
  TOVI_ASSIGN_OR_RETURN(const PulseServerFacts server, read_pulse_server(pulse.loop, pulse.context, nullptr, deadline));
  TOVI_ASSIGN_OR_RETURN(const PulseSourceFacts sink,
                        read_pulse_sink(pulse.loop, pulse.context, server.default_sink, nullptr, deadline));
  TOVI_ASSIGN_OR_RETURN(const PulseSourceFacts input,
                        read_pulse_source(pulse.loop, pulse.context, server.default_source, nullptr, deadline));
  PulseEndpoints out;
  out.system_loopback = sink.found && !sink.monitor_source.empty();
  out.microphone = input.found && !input.is_monitor;
  return out;
}

AudioFormat audio_format_from_pulse(int pulse_sample_format, uint32_t rate, uint16_t channels) {
  AudioFormat f;
  f.sample_rate = rate;
  f.channels = channels;
  f.format_tag = kFormatTagPcm;
  switch (pulse_sample_format) {
    case PA_SAMPLE_U8:
      f.bits_per_sample = 8;
      break;
    case PA_SAMPLE_S16LE:
      f.bits_per_sample = 16;
      break;
    case PA_SAMPLE_S24LE:
      f.bits_per_sample = 24;
      break;
    case PA_SAMPLE_S32LE:
      f.bits_per_sample = 32;
      break;
    case PA_SAMPLE_S24_32LE:
      f.bits_per_sample = 32;
      f.format_tag = kFormatTagExtensible;
      f.extension_size = 22;
      f.sub_format = AudioSubFormat::kPcm;
      break;
    case PA_SAMPLE_FLOAT32LE:
      f.bits_per_sample = 32;
      f.format_tag = kFormatTagFloat;
      break;
    default:
      // Big-endian and companded formats: sizes given so that only the
      // format rule refuses them.
      f.bits_per_sample =
          static_cast<uint16_t>(pulse_sample_format >= 0 && pulse_sample_format < PA_SAMPLE_MAX
                                    ? pa_sample_size_of_format(static_cast<pa_sample_format_t>(pulse_sample_format)) * 8
                                    : 0);
      f.format_tag = 0;
      break;
  }
  f.block_align = static_cast<uint16_t>(uint32_t{f.bits_per_sample} * channels / 8);
  return f;
}

namespace {

// A latency figure beyond this is no figure to time sound by.
constexpr pa_usec_t kMaxLatencyUsec = 10'000'000;

// Runs on the loop's thread whenever the server's timing arrived. Only the
// raw figures are used: the frame at the write index entered the stream
// `source_usec` after it was captured, a sink's monitor gets it `sink_usec`
// before the sink plays it, and the server took the figures
// `transport_usec` before they got here. libpulse's own interpolated stream
// time is no help: it starts running at the first timing taken, which can
// be before the source posts anything (the write index still 0), and then
// puts every frame as early as that wait was long until a later timing
// slowly corrects it. A timing taken before any data flowed says nothing
// about when the first frame was captured and is passed over.
void on_timing(pa_stream* stream, void* user) {
  auto* c = static_cast<PulseCapture*>(user);
  c->timing_asked = false;
  const pa_timing_info* timing = pa_stream_get_timing_info(stream);
  if (!timing || timing->write_index_corrupt || timing->write_index <= 0) return;
  if (timing->source_usec > kMaxLatencyUsec || timing->sink_usec > kMaxLatencyUsec ||
      timing->transport_usec > kMaxLatencyUsec)
    return;
  c->timed_frame = static_cast<uint64_t>(timing->write_index) / c->frame_bytes;
  c->timed_at = media_clock_now_100ns() + (static_cast<int64_t>(timing->sink_usec) -
                                           static_cast<int64_t>(timing->transport_usec + timing->source_usec)) *
                                              10;
  c->timed = true;
}

// The capture time of a stream frame from the latest timing, 0 while there
// is none.
int64_t frame_time(const PulseCapture& c, uint64_t position) {
  if (!c.timed || c.rate == 0) return 0;
  const auto frames = static_cast<int64_t>(c.timed_frame) - static_cast<int64_t>(position);
  const int64_t t = c.timed_at - static_cast<int64_t>(static_cast<__int128>(frames) * 10'000'000 / c.rate);
  return t > 0 ? t : 0;
}

// Runs on the loop's thread whenever data arrived.
void on_readable(pa_stream* stream, size_t, void* user) {
  auto* c = static_cast<PulseCapture*>(user);
  for (;;) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0) {
      c->failed = true;
      return;
    }
    if (bytes == 0) return;
    // The server's periodic timing comes only every second or so: the
    // first data asks for one at once, and so does every data until a
    // usable one came.
    if (!c->timed && !c->timing_asked) {
      if (pa_operation* op = pa_stream_update_timing_info(stream, nullptr, nullptr)) {
        pa_operation_unref(op);
        c->timing_asked = true;
      }
    }
    const auto frames = static_cast<uint32_t>(bytes / c->frame_bytes);
    if (c->queued_frames + frames <= c->capacity_frames) {
      PulseChunk chunk;
      // No data but a length is a hole in the stream: that much silence.
      if (data) chunk.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
      chunk.frames = frames;
      chunk.position = c->position;
      c->queue.push_back(std::move(chunk));
      c->queued_frames += frames;
    }
    c->position += frames;
    pa_stream_drop(stream);
  }
}

}  // namespace

Result<AudioDevice> open_pulse_device(AudioSource source, const std::atomic<bool>& cancel) {
  auto capture = std::make_shared<PulseCapture>();
  capture->loop = pa_threaded_mainloop_new();
  if (!capture->loop) return UserError(kAudioDeviceOpenFailed, {"PulseAudio: no main loop"});
  pa_threaded_mainloop_set_name(capture->loop, "pulse-loop");
  if (pa_threaded_mainloop_start(capture->loop) < 0) {
    pa_threaded_mainloop_free(capture->loop);
    capture->loop = nullptr;
    return UserError(kAudioDeviceOpenFailed, {"PulseAudio: main loop did not start"});
  }
  pa_threaded_mainloop* loop = capture->loop;
  Locked guard(loop);
  const auto deadline = steady_clock::now() + kConnectLimit;
  TOVI_TRY(connect_pulse_context(loop, &capture->context, &cancel, deadline, kAudioDeviceOpenFailed));
  pa_context* context = capture->context;

  // The endpoint: the default sink's monitor, or the default source when
  // it is a real input.
  TOVI_ASSIGN_OR_RETURN(const PulseServerFacts server, read_pulse_server(loop, context, &cancel, deadline));
  std::string source_name;
  if (source == AudioSource::kSystemLoopback) {
    TOVI_ASSIGN_OR_RETURN(const PulseSourceFacts sink,
                          read_pulse_sink(loop, context, server.default_sink, &cancel, deadline));
    if (!sink.found || sink.monitor_source.empty())
      return UserError("没有可用的所选音频端点", {"PulseAudio: no default sink"});
    source_name = sink.monitor_source;
  } else {
    source_name = server.default_source;
  }
  TOVI_ASSIGN_OR_RETURN(const PulseSourceFacts facts, read_pulse_source(loop, context, source_name, &cancel, deadline));
  if (!facts.found) return UserError("没有可用的所选音频端点", {"PulseAudio: no default source"});
  if (source == AudioSource::kMicrophone && facts.is_monitor)
    return UserError("没有可用的所选音频端点", {"PulseAudio: the default source is a monitor"});
  if (!pa_sample_spec_valid(&facts.spec)) return UserError("音频设备未返回格式");

  // The source's own format and rate; the server mixes down to 2 channels.
  // Samples of 24 bits in the low bits of 32-bit words are asked for as
  // full 32-bit samples, which the server widens without loss, so that the
  // upper 16 bits carry the signal.
  pa_sample_spec spec = facts.spec;
  if (spec.format == PA_SAMPLE_S24_32LE) spec.format = PA_SAMPLE_S32LE;
  spec.channels = static_cast<uint8_t>(std::min<int>(spec.channels, 2));
  pa_channel_map map;
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  capture->stream = pa_stream_new(context, "ToviDesign capture", &spec, &map);
  if (!capture->stream) return pulse_error("无法启动所选音频源（权限、驱动或设备格式不支持）", context);
  pa_stream* stream = capture->stream;
  capture->frame_bytes = pa_frame_size(&spec);
  capture->rate = spec.rate;
  capture->capacity_frames = spec.rate;
  pa_stream_set_read_callback(stream, on_readable, capture.get());
  pa_stream_set_latency_update_callback(stream, on_timing, capture.get());

  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's choice
  attr.maxlength = static_cast<uint32_t>(pa_usec_to_bytes(1'000'000, &spec));
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10'000, &spec));
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                    PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream, source_name.c_str(), &attr, flags) < 0)
    return pulse_error("无法启动所选音频源（权限、驱动或设备格式不支持）", context);
  const Waited ready = wait_locked(
      loop,
      [&]() -> std::optional<bool> {
        const pa_stream_state_t s = pa_stream_get_state(stream);
        if (s == PA_STREAM_READY) return true;
        if (!PA_STREAM_IS_GOOD(s)) return false;
        return std::nullopt;
      },
      &cancel, deadline);
  TOVI_TRY(waited_status(ready, "无法启动所选音频源（权限、驱动或设备格式不支持）", context));

  AudioDevice device;
  const pa_sample_spec* actual = pa_stream_get_sample_spec(stream);
  device.format = audio_format_from_pulse(actual->format, actual->rate, actual->channels);
  const pa_buffer_attr* got = pa_stream_get_buffer_attr(stream);
  device.buffer_frames = got && capture->frame_bytes ? static_cast<uint32_t>(got->maxlength / capture->frame_bytes) : 0;

  PulseCapture* c = capture.get();
  device.start = [c]() -> Status {
    Locked hold(c->loop);
    const Waited w = finish_operation(c->loop, pa_stream_cork(c->stream, 0, nullptr, nullptr), nullptr,
                                      steady_clock::now() + kConnectLimit);
    return waited_status(w, kSystemErrorMessage, c->context);
  };
  device.stop = [c]() {
    Locked hold(c->loop);
    if (pa_operation* op = pa_stream_cork(c->stream, 1, nullptr, nullptr)) pa_operation_unref(op);
  };
  device.next_packet_size = [c]() -> Result<uint32_t> {
    Locked hold(c->loop);
    if (c->failed || pa_stream_get_state(c->stream) != PA_STREAM_READY)
      return pulse_error(kSystemErrorMessage, c->context);
    return c->queue.empty() ? 0u : c->queue.front().frames;
  };
  device.get_buffer = [c]() -> Result<AudioPacket> {
    Locked hold(c->loop);
    if (c->queue.empty()) return UserError(kSystemErrorMessage, {"PulseAudio: no fragment"});
    // The fragment stays at the front (the loop's thread only appends)
    // until it is released, so its bytes stay where they are.
    const PulseChunk& chunk = c->queue.front();
    AudioPacket packet;
    packet.frames = chunk.frames;
    packet.silent = chunk.bytes.empty();
    packet.data = chunk.bytes.empty() ? nullptr : chunk.bytes.data();
    packet.device_position = chunk.position;
    packet.qpc_position = frame_time(*c, chunk.position);
    return packet;
  };
  device.release_buffer = [c](uint32_t) {
    Locked hold(c->loop);
    if (c->queue.empty()) return;
    c->queued_frames -= c->queue.front().frames;
    c->queue.pop_front();
  };
  device.state = std::move(capture);
  return device;
}

}  // namespace tovi
