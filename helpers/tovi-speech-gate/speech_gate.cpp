// tovi-speech-gate: decides whether one chunk of at most 20 s of 16 kHz
// mono 16-bit PCM holds instrumental music without any voice, so that the
// speech index job can skip it instead of running the speech engine. Two
// models lie in the program's own folder, each pinned by size and digest:
// the audio-event classifier yamnet.onnx and the voice-activity detector
// silero_vad.onnx. Prints one JSON line and exits; keeps no state.
//
//   tovi-speech-gate --runtime-info
//   tovi-speech-gate --check-model <classifier>
//   tovi-speech-gate [--model <classifier>] <PCM WAV>
//
// Exit 0 after the line; 1 with one line on standard error.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/onnx_session/onnx_session.h"
#include "shared/error.h"
#include "shared/formats/byte_reader.h"
#include "shared/formats/wav_chunks.h"
#include "shared/helper_main.h"
#include "shared/model_pins.h"

namespace tovi {
namespace {

constexpr const char* kUsage = "Usage: tovi-speech-gate [--model <YAMNet model>] <PCM WAV>";
constexpr const char* kClassifierName = "yamnet.onnx";
constexpr const char* kVadName = "silero_vad.onnx";

// 2 MiB is well above the 640000 bytes that 20 s of samples take, so a WAV with extra chunks still
// fits; the sample count has its own check in parse_gate_wav.
constexpr size_t kWavLimit = size_t{2} << 20;
constexpr size_t kMaxSamples = 320000;  // 20 s at 16 kHz
// 0.975 s at 16 kHz. classify fills shorter chunks with zeros up to this length before the
// classifier runs.
constexpr size_t kMinClassifierSamples = 15600;
constexpr double kSampleRate = 16000;
constexpr int64_t kClasses = 521;
// Upper bound on score rows. Rows start 0.48 s apart, so 20 s needs about 42 of them.
constexpr int64_t kMaxWindows = 64;
constexpr size_t kVadStep = 512;
// Samples repeated from the end of the previous step. With the 512 new ones they make the
// 576-sample window that the VAD takes.
constexpr size_t kVadContext = 64;
// The recurrent state has shape 2 x 1 x 128, which is 256 floats.
constexpr size_t kVadState = 256;
constexpr size_t kPathBuffer = 32768;

// The classes that count as a voice (speech, singing and their kin), and
// the one of music.
constexpr int kMusicClass = 132;
// The ranges are inclusive: 12 and 24 count as voice, 13 and 23 do not. The music class, 132, lies
// outside them, so a high music score can't raise the voice score.
bool voice_class(int index) { return index <= 12 || (index >= 24 && index <= 32) || index == 65; }

// One model's runtime objects and the bytes they were made from; the
// objects go first (memory description, session, environment), then the
// bytes.
struct GateModel {
  onnx::OrtSessionHandles handles;
  std::string bytes;
  GateModel() = default;
  // Two copies would both release the same handles, so a model is passed by reference only.
  GateModel(const GateModel&) = delete;
  GateModel& operator=(const GateModel&) = delete;
  // A destructor body runs before the members are destroyed, so the session is released while
  // `bytes` still exists.
  ~GateModel() { onnx::release_handles(handles); }
};

// Releases the runtime values of one run on every way out.
struct Values {
  // Each value is added as soon as it is made, so an early return halfway through building the
  // inputs still releases the earlier ones.
  std::vector<OrtValue*> list;
  ~Values() { onnx::release_values(list); }
};

// Reads the whole file in one go, taking the size from the open descriptor. An empty file, or one
// longer than `limit`, is refused before memory is allocated for it.
Result<std::string> read_limited_file(const std::string& path, uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return UserError("Cannot open local audio/model file");
  struct stat st {};
  // The test for less than 1 comes before the cast, so a negative size can't turn into a huge
  // unsigned one.
  if (::fstat(fd, &st) != 0 || st.st_size < 1 || static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return UserError("File length outside limit");
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  const size_t read = onnx::read_fully(fd, bytes.data(), bytes.size());
  ::close(fd);
  // A file that shrinks between fstat and the read ends up here with a short count.
  if (read != bytes.size()) return UserError("File read failed");
  return bytes;
}

Result<std::string> sha256_hex(std::string_view bytes) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (!context) return UserError("SHA256 provider failed");
  // Frees the context on each of the early returns below as well as on success.
  struct ContextGuard {
    EVP_MD_CTX* context;
    ~ContextGuard() { EVP_MD_CTX_free(context); }
  } guard{context};
  if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) return UserError("SHA256 initialization failed");
  if (EVP_DigestUpdate(context, bytes.data(), bytes.size()) != 1) return UserError("SHA256 update failed");
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1) return UserError("SHA256 finish failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, in lower case: the byte 0xAF becomes "af". The 32-byte digest gives 64
    // characters, and the pin is compared with exactly this form.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

// The folder of the running program, from /proc/self/exe.
Result<std::string> gate_program_dir() {
  std::vector<char> buffer(kPathBuffer);
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts a long path without reporting it, so a completely filled buffer counts as a
  // failure.
  if (length <= 0 || static_cast<size_t>(length) >= kPathBuffer) return UserError("Cannot locate classifier runtime");
  // readlink writes no terminating zero, so the length has to be passed explicitly.
  const std::string path(buffer.data(), static_cast<size_t>(length));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return UserError("Cannot locate classifier runtime");
  // The result has no trailing slash, and callers add one. A program directly under the root gives
  // an empty string, which still joins to "/yamnet.onnx".
  return path.substr(0, slash);
}

// Reads the file once, then both hashes and loads that same buffer, so the session is built from
// exactly the bytes that matched the pin.
Status verify_gate_model(const std::string& path, const SourceFile& pin, GateModel& model) {
  // The pinned size doubles as the read limit: a longer file fails inside the read, a shorter one
  // at the comparison below.
  auto bytes = read_limited_file(path, pin.bytes);
  TOVI_TRY(bytes);
  if (bytes->size() != pin.bytes) return UserError("Speech guard model SHA256 mismatch");
  auto digest = sha256_hex(*bytes);
  TOVI_TRY(digest);
  // A pin without a digest refuses the model instead of skipping the check.
  if (pin.sha256.empty() || *digest != pin.sha256) return UserError("Speech guard model SHA256 mismatch");
  // The bytes move into the model before the session opens, so the session is made from storage
  // that lives as long as its handles.
  model.bytes = std::move(bytes).value();
  return onnx::open_session_from_bytes({.log_id = "ToviSpeechGuard", .intra_op_threads = 2, .inter_op_threads = 1},
                                       model.bytes, model.handles);
}

Result<std::vector<onnx::TensorInfo>> tensor_infos(const onnx::OrtSessionHandles& handles, size_t count,
                                                   onnx::Side side) {
  std::vector<onnx::TensorInfo> infos;
  for (size_t i = 0; i < count; ++i) {
    auto info = onnx::read_tensor_info(handles, i, side);
    TOVI_TRY(info);
    if (info->shape.size() > 4) return UserError("Model rank exceeds limit");
    infos.push_back(std::move(info).value());
  }
  return infos;
}

// Fixes the names, types and ranks that run_silero_vad relies on. Exact output dimensions are
// checked there, after each run.
Status check_vad_model(const GateModel& vad) {
  auto inputs = onnx::input_count(vad.handles);
  TOVI_TRY(inputs);
  if (*inputs != 3) return UserError("Unexpected VAD input count");
  auto infos = tensor_infos(vad.handles, 3, onnx::Side::input);
  TOVI_TRY(infos);
  const char* names[] = {"input", "state", "sr"};
  // ONNX element types: 1 is float and 7 is int64. Rank 0 below makes the sample rate a scalar.
  const int32_t types[] = {1, 1, 7};
  const size_t ranks[] = {2, 3, 0};
  // Separate passes make the error order fixed: a wrong name on the last input is reported before
  // a wrong type on the first.
  for (size_t i = 0; i < 3; ++i)
    if ((*infos)[i].name != names[i]) return UserError("Unexpected VAD tensor name");
  for (size_t i = 0; i < 3; ++i)
    if ((*infos)[i].element_type != types[i]) return UserError("Unexpected VAD tensor type");
  for (size_t i = 0; i < 3; ++i)
    if ((*infos)[i].shape.size() != ranks[i]) return UserError("Unexpected VAD tensor rank");
  auto outputs = onnx::output_count(vad.handles);
  TOVI_TRY(outputs);
  if (*outputs != 2) return UserError("Unexpected VAD output count");
  auto first = onnx::output_name(vad.handles, 0);
  TOVI_TRY(first);
  auto second = onnx::output_name(vad.handles, 1);
  TOVI_TRY(second);
  if (*first != "output" || *second != "stateN") return UserError("Unexpected VAD outputs");
  return {};
}

// The classifier's waveform input and its outputs, and which output holds
// the 521 class scores.
struct ClassifierShape {
  onnx::TensorInfo input;
  std::vector<onnx::TensorInfo> outputs;
  // Index into `outputs`; classify uses it to request that output by name.
  size_t scores = 0;
};

// Finds the score output by its layout, not by its name or position, so the model may carry up to
// three other outputs.
Result<ClassifierShape> check_classifier(const GateModel& classifier) {
  auto inputs = onnx::input_count(classifier.handles);
  TOVI_TRY(inputs);
  auto outputs = onnx::output_count(classifier.handles);
  TOVI_TRY(outputs);
  if (*inputs != 1 || *outputs > 4) return UserError("Unexpected classifier inputs/outputs");
  auto input = tensor_infos(classifier.handles, 1, onnx::Side::input);
  TOVI_TRY(input);
  // Only type and rank are tested. The declared length is not, since classify passes as many
  // samples as the chunk holds.
  if ((*input)[0].element_type != 1 || (*input)[0].shape.size() != 1)
    return UserError("Expected raw mono waveform input");
  auto infos = tensor_infos(classifier.handles, *outputs, onnx::Side::output);
  TOVI_TRY(infos);
  ClassifierShape shape{(*input)[0], std::move(infos).value(), 0};
  bool found = false;
  for (size_t i = 0; i < shape.outputs.size(); ++i) {
    const onnx::TensorInfo& out = shape.outputs[i];
    // The first dimension, the number of windows, is left unchecked here; classify limits it once
    // the real output is known.
    if (out.element_type != 1 || out.shape.size() != 2 || out.shape[1] != kClasses) continue;
    // With two outputs of the same layout there is no way to tell which holds the scores, so the
    // model is refused.
    if (found) return UserError("Ambiguous classifier scores");
    found = true;
    shape.scores = i;
  }
  if (!found) return UserError("Classifier has no521-label scores");
  return shape;
}

// Appends `{"name":…,"type":…,"shape":[…]}`; names that would need escaping
// are refused.
Status write_tensor_info(std::string& out, const onnx::TensorInfo& info) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and be
  // mistaken for a control character.
  for (const char c : info.name)
    if (static_cast<unsigned char>(c) < 32 || c == '"' || c == '\\') return UserError("Unexpected model tensor name");
  out += "{\"name\":\"" + info.name + "\",\"type\":" + std::to_string(info.element_type) + ",\"shape\":[";
  for (size_t i = 0; i < info.shape.size(); ++i) out += (i ? "," : "") + std::to_string(info.shape[i]);
  out += "]}";
  return {};
}

// Writes `text` to standard output and flushes it.
void emit(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Status print_model_check(const ClassifierShape& shape) {
  // These flags are constants because run gets here only after both models matched their pins,
  // opened and passed their layout checks.
  std::string line =
      "{\"protocolVersion\":1,\"sessionLoaded\":true,\"modelHashVerified\":true,\"vadSessionLoaded\":true,\"input\":";
  Status written = write_tensor_info(line, shape.input);
  if (written) {
    line += ",\"outputs\":[";
    // `written` is part of the condition, so the loop stops at the first name that is refused.
    for (size_t i = 0; i < shape.outputs.size() && written; ++i) {
      if (i) line += ",";
      written = write_tensor_info(line, shape.outputs[i]);
    }
  }
  if (!written) {
    emit(line);
    return written;
  }
  emit(line + "]}\n");
  return {};
}

// Walks the chunks, accepts exactly one format and one data chunk in either order, ignores other
// kinds, and converts the samples to floats.
Result<std::vector<float>> parse_gate_wav(const std::string& path) {
  auto read = read_limited_file(path, kWavLimit);
  TOVI_TRY(read);
  const std::string& bytes = *read;
  const size_t size = bytes.size();
  // 44 bytes is the smallest PCM layout: 12 for the RIFF header, 24 for the format chunk and 8 for
  // the data header.
  if (size < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    return UserError("Expected a PCM WAV");
  // The stored length leaves out the first 8 bytes: a 640044-byte file holds 640036. Widening to
  // 64 bits first keeps the addition from wrapping near the 32-bit limit.
  if (uint64_t{le32_at(bytes, 4).value_or(0)} + 8 != size) return UserError("WAV RIFF length mismatch");
  bool have_format = false, have_data = false;
  size_t data_at = 0, data_size = 0;
  WavWalk walk{bytes};
  while (const auto chunk = walk.next()) {
    if (chunk->cut) return UserError("WAV chunk outside file");
    if (chunk->id == "fmt ") {
      const auto format = read_wav_format(chunk->body);
      if (have_format || !format) return UserError("WAV format truncated or duplicated");
      have_format = true;
      if (format->format != 1 || format->channels != 1 || format->rate != 16000 || format->byte_rate != 32000 ||
          format->block_align != 2 || format->bits != 16)
        return UserError("Expected16kHz mono16bit PCM");
    } else if (chunk->id == "data") {
      if (have_data) return UserError("Duplicated WAV data");
      have_data = true;
      // Skips the chunk's 4-byte id and 4-byte size to reach the first sample.
      data_at = chunk->offset + 8;
      data_size = chunk->size;
    }
  }
  // 640000 data bytes are exactly 320000 samples and pass; 640002 are refused. An odd size would
  // leave half a sample.
  if (!have_format || !have_data || data_size == 0 || data_size % 2 == 1 || data_size / 2 > kMaxSamples)
    return UserError("Expected at most20s of16kHz mono16bit PCM");
  std::vector<float> samples(data_size / 2);
  // The cast to int16_t restores the sign, so 0xFFFF is -1. Division by 32768 maps -32768 to -1.0
  // and 32767 to just under 1.0.
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(static_cast<int16_t>(le16_at(bytes, data_at + 2 * i).value_or(0))) / 32768.0f;
  return samples;
}

bool finite_in_unit(float value) { return std::isfinite(value) && value >= 0.0f && value <= 1.0f; }

// Feeds the chunk through the VAD in steps of 512 samples and returns the highest probability. The
// steps must run in order, since each one needs the state and the last samples of the one before.
Result<float> run_silero_vad(const GateModel& vad, const std::vector<float>& samples) {
  float peak = 0;
  for (const float s : samples) peak = std::max(peak, std::fabs(s));
  // Lifts a quiet chunk to a peak of 0.7: a peak of 0.1 gets gain 7. The cap holds a peak of 0.001
  // to gain 100 instead of 700. Silence keeps gain 1, which also avoids dividing by zero.
  const float gain = peak > 0 && peak < 0.7f ? std::min(0.7f / peak, 100.0f) : 1.0f;
  std::vector<float> state(kVadState, 0.0f);
  std::vector<float> window(kVadContext + kVadStep, 0.0f);
  int64_t rate = 16000;
  float vad_max = 0;
  // The last step is filled with zeros: 16000 samples take 32 steps, the last with 128 real
  // samples and 384 zeros.
  for (size_t offset = 0; offset < samples.size(); offset += kVadStep) {
    for (size_t i = 0; i < kVadStep; ++i) {
      const size_t at = offset + i;
      window[kVadContext + i] = at < samples.size() ? gain * samples[at] : 0.0f;
    }
    Values inputs;
    // The order must match the name list passed to run_for_outputs below: window, state, rate.
    for (auto [data, bytes, shape, type] :
         {std::tuple{static_cast<void*>(window.data()), window.size() * sizeof(float), std::vector<int64_t>{1, 576},
                     ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT},
          std::tuple{static_cast<void*>(state.data()), state.size() * sizeof(float), std::vector<int64_t>{2, 1, 128},
                     ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT},
          std::tuple{static_cast<void*>(&rate), sizeof(rate), std::vector<int64_t>{},
                     ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64}}) {
      auto value = onnx::make_input_tensor(vad.handles, data, bytes, shape, type);
      TOVI_TRY(value);
      inputs.list.push_back(*value);
    }
    auto ran = onnx::run_for_outputs(vad.handles, {"input", "state", "sr"}, inputs.list, {"output", "stateN"});
    TOVI_TRY(ran);
    Values outputs{std::move(ran).value()};
    auto probability = onnx::read_output(outputs.list[0]);
    TOVI_TRY(probability);
    if (probability->element_type != 1 || probability->element_count != 1)
      return UserError("Output dimensions/type invalid");
    if (probability->shape != std::vector<int64_t>{1, 1}) return UserError("VAD probability shape invalid");
    const float p = probability->data[0];
    if (!finite_in_unit(p)) return UserError("VAD probability invalid");
    auto next = onnx::read_output(outputs.list[1]);
    TOVI_TRY(next);
    if (next->element_type != 1 || next->element_count > kVadState) return UserError("Output dimensions/type invalid");
    // The exact shape guarantees 256 elements, which the loop and the copy below depend on; the
    // test above only sets an upper bound.
    if (next->shape != std::vector<int64_t>{2, 1, 128}) return UserError("VAD state shape invalid");
    for (size_t i = 0; i < kVadState; ++i)
      if (!std::isfinite(next->data[i])) return UserError("VAD state invalid");
    // The new state replaces the old only after every value proved finite, and the next step reads
    // it from here.
    std::copy(next->data, next->data + kVadState, state.begin());
    vad_max = std::max(vad_max, p);
    // Keeps the last 64 samples, gain included, as context: after the first step these are samples
    // 448 to 511, placed before 512 to 1023.
    std::copy(window.end() - kVadContext, window.end(), window.begin());
  }
  return vad_max;
}

// Default stream format with six significant digits, so 0.123456789 prints as 0.123457. Callers
// pass finite values only, as JSON has no form for NaN or infinity.
std::string number(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Combines both models: the VAD gives one maximum for the chunk, the classifier one row of scores
// per window. The verdict needs both to find no voice.
Status classify(const GateModel& classifier, const ClassifierShape& shape, const GateModel& vad,
                const std::string& wav_path) {
  auto parsed = parse_gate_wav(wav_path);
  TOVI_TRY(parsed);
  std::vector<float> samples = std::move(parsed).value();
  auto vad_max = run_silero_vad(vad, samples);
  TOVI_TRY(vad_max);
  // Taken before the padding below, so that the 2 s rule and the span ends refer to real audio. A
  // chunk of 0.5 s stays 0.5 s here.
  const double duration = static_cast<double>(samples.size()) / kSampleRate;
  if (samples.size() < kMinClassifierSamples) samples.resize(kMinClassifierSamples, 0.0f);

  Values inputs;
  auto input = onnx::make_input_tensor(classifier.handles, samples.data(), samples.size() * sizeof(float),
                                       {static_cast<int64_t>(samples.size())}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  TOVI_TRY(input);
  inputs.list.push_back(*input);
  auto ran = onnx::run_for_outputs(classifier.handles, {shape.input.name.c_str()}, inputs.list,
                                   {shape.outputs[shape.scores].name.c_str()});
  TOVI_TRY(ran);
  Values outputs{std::move(ran).value()};
  auto scores = onnx::read_output(outputs.list[0]);
  TOVI_TRY(scores);
  if (scores->element_type == 1 && scores->shape.size() > 4) return UserError("Output rank exceeds limit");
  if (scores->element_type != 1 || scores->element_count < 1 ||
      scores->element_count > static_cast<size_t>(kMaxWindows * kClasses))
    return UserError("Output dimensions/type invalid");
  // The row arithmetic below needs exactly 521 columns; the element count alone would not prove
  // that.
  if (scores->shape.size() != 2 || scores->shape[1] != kClasses || scores->shape[0] < 1 ||
      scores->shape[0] > kMaxWindows)
    return UserError("Classifier output shape invalid");

  const int64_t windows = scores->shape[0];
  float voice_max = 0, music_max = 0;
  int64_t strong = 0;
  std::vector<std::pair<double, double>> spans;
  for (int64_t i = 0; i < windows; ++i) {
    const float* row = scores->data + i * kClasses;
    float voice = 0;
    for (int c = 0; c < kClasses; ++c) {
      // Checks all 521 scores, not just the voice ones, so the music score read after this loop is
      // known to be valid too.
      if (!finite_in_unit(row[c])) return UserError("Classifier output score invalid");
      if (voice_class(c)) voice = std::max(voice, row[c]);
    }
    const float music = row[kMusicClass];
    if (music >= 0.9f) ++strong;
    if (voice >= 0.1f) {
      // Windows are 0.96 s long and start 0.48 s apart, so neighbours overlap by half. Row 3
      // covers 1.44 to 2.40 s.
      const double start = 0.48 * static_cast<double>(i);
      const double end = std::min(start + 0.96, duration);
      // Drops a window that starts in the zero padding, where the clipped end would not lie after
      // the start.
      if (end > start) {
        // Joins spans less than about 0.4 s apart. After row 3 ends at 2.40, row 5 starts at 2.40
        // and extends it; row 6 starts at 2.88, a gap of 0.48, and opens a new span.
        if (!spans.empty() && spans.back().second >= start - 0.4)
          spans.back().second = end;
        else
          spans.emplace_back(start, end);
      }
    }
    voice_max = std::max(voice_max, voice);
    music_max = std::max(music_max, music);
  }
  // At least half the windows must be strong music: 21 of 41, since 2 * 20 falls short. The voice
  // limit matches the one for spans, so a true verdict always comes with an empty voice list.
  const bool instrumental = duration >= 2.0 && voice_max < 0.1f && *vad_max < 0.1f && 2 * strong >= windows;
  std::string line = "{\"protocolVersion\":1,\"instrumental\":" + std::string(instrumental ? "true" : "false") +
                     ",\"voiceMax\":" + number(voice_max) + ",\"vadMax\":" + number(*vad_max) +
                     ",\"musicMax\":" + number(music_max) + ",\"windows\":" + std::to_string(windows) +
                     ",\"musicStrongWindows\":" + std::to_string(strong) + ",\"voice\":[";
  for (size_t i = 0; i < spans.size(); ++i)
    line += (i ? ",[" : "[") + number(spans[i].first) + "," + number(spans[i].second) + "]";
  emit(line + "]}\n");
  return {};
}

Status run(int argc, char** argv) {
  // Comes first because everything below that touches the runtime, even the version query, follows
  // this binding.
  if (!onnx::bind_ort_api()) return UserError("Incompatible ONNX Runtime");
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto pins = speech_gate_model_files();
  TOVI_TRY(pins);
  // The pins are taken by position, classifier first and VAD second; another order in the list
  // would check each file against the wrong digest.
  const SourceFile& classifier_pin = (*pins)[0];
  const SourceFile& vad_pin = (*pins)[1];
  // Answers before either model file is opened, reporting the digests that are expected rather
  // than any that were computed.
  if (args.size() == 1 && args[0] == "--runtime-info") {
    emit("{\"protocolVersion\":1,\"kind\":\"speech-music-guard\",\"provider\":\"CPU\",\"runtimeVersion\":\"" +
         onnx::runtime_version() + "\",\"modelSha256\":\"" + classifier_pin.sha256 + "\",\"vadSha256\":\"" +
         vad_pin.sha256 + "\"}\n");
    return {};
  }
  const bool check = args.size() == 2 && args[0] == "--check-model";
  const bool given = args.size() == 3 && args[0] == "--model";
  // Any other single argument is taken as the WAV path, even one that looks like an option.
  if (!check && !given && args.size() != 1) return UserError(kUsage);

  auto folder = gate_program_dir();
  TOVI_TRY(folder);
  // A path from the caller replaces only the classifier, and it must still match the pin. The VAD
  // model is always taken from the program's folder.
  const std::string classifier_path = check || given ? std::string(args[1]) : *folder + "/" + kClassifierName;
  // Declared before the checks, so whatever has been opened is released on every return below.
  GateModel classifier, vad;
  TOVI_TRY(verify_gate_model(classifier_path, classifier_pin, classifier));
  TOVI_TRY(verify_gate_model(*folder + "/" + kVadName, vad_pin, vad));
  TOVI_TRY(check_vad_model(vad));
  auto shape = check_classifier(classifier);
  TOVI_TRY(shape);
  if (check) return print_model_check(*shape);
  return classify(classifier, *shape, vad, std::string(given ? args[2] : args[0]));
}

}  // namespace
}  // namespace tovi

int main(int argc, char** argv) { return tovi::run_helper_main(argc, argv, tovi::run); }
