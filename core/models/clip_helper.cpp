/*
 * Turns text and pictures into 512-float vectors by exchanging bytes with a tovi-clip child
 * process. Both routes end in clip_request: text goes through one resident helper shared under
 * g_resident_lock, while extract_clip_frame works on a helper its caller passes in and feeds it
 * raw frames cut by ffmpeg. use_resident fills and replaces the resident slot; stop_clip_helper
 * and unload_idle_clip_helper empty it under the same lock, and none of them touches a slot marked
 * broken. The probe keeps its own lock and cache, apart from all this.
 */
#include "core/models/clip_helper.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "core/media/media_input.h"
#include "core/models/clip_index.h"
#include "core/models/visual_ai_settings.h"
#include "shared/files.h"
#include "shared/formats/byte_reader.h"
#include "shared/json.h"
#include "shared/platform_desktop.h"
#include "shared/test_hooks.h"
#include "shared/text.h"

namespace tovi {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInferenceFailed = "模型推理失败，检查文件与运行时版本";
constexpr const char* kResidentBroken = "CLIP 常驻锁异常";

constexpr auto kProbeLimit = std::chrono::seconds(3);
constexpr size_t kProbeOutputCap = 65536;
constexpr auto kFrameLimit = std::chrono::seconds(60);

std::mutex g_probe_lock;
std::map<fs::path, bool> g_probe_cache;  // guarded by g_probe_lock

// The --runtime-info line of a helper this build can talk to.
bool runtime_info_fits(const std::string& text) {
  // Types are checked before values, so a protocolVersion given as the string "1" is refused. An
  // apiVersion of 19 fails and 20 passes.
  auto info = parse_json(text);
  if (!info || !info->is_object()) return false;
  const Json& protocol = json_member(*info, "protocolVersion");
  const Json& api = json_member(*info, "apiVersion");
  const Json& provider = json_member(*info, "provider");
  return protocol.is_number_integer() && protocol == 1 && provider.is_string() && provider == "CPU" &&
         api.is_number_integer() && api >= 20;
}

bool run_probe(const fs::path& program) {
  Command command;
  command.program = program.string();
  command.args = {"--runtime-info"};
  auto ran = run_child(command, limit_raised_by("TOVI_TEST_CLIP_PROBE_LIMIT_MS", kProbeLimit), kProbeOutputCap);
  if (!ran || ran->timed_out || ran->wait_error || ran->exit_code != 0) return false;
  if (!ran->out || !*ran->out || (*ran->out)->size() > kProbeOutputCap) return false;
  return runtime_info_fits(**ran->out);
}

}  // namespace

bool probe_clip_helper(AppState& state) {
  const fs::path folder = state.resources_dir / "native" / "bin";
  const fs::path program = folder / "tovi-clip";
  // Checked ahead of the cache, so missing files leave no entry and a helper installed later is
  // found by the next call.
  if (!is_plain_file(program) || !is_plain_file(folder / "libonnxruntime.so.1")) return false;
  try {
    // Held during the run as well: callers that arrive together wait for one probe instead of each
    // starting a process.
    std::lock_guard lock(g_probe_lock);
    if (const auto found = g_probe_cache.find(program); found != g_probe_cache.end()) return found->second;
    const bool fits = run_probe(program);
    g_probe_cache.emplace(program, fits);
    return fits;
  } catch (const std::exception&) {
    return false;
  }
}

Result<ClipHelper> spawn_clip_helper(AppState& state, const fs::path& folder) {
  // Taken before the start, so no helper runs without its memory reserved. If the start fails, the
  // lease is dropped on return.
  auto lease = acquire_model_memory(state, kClipHelperMemory);
  if (!lease) return std::move(lease).error();
  Command command;
  command.program = native_tool_path(state.resources_dir, "tovi-clip").string();
  command.args = {(folder / "onnx" / "model_quantized.onnx").string()};
  command.inherit_stderr = true;
  // The helper decodes nothing from outside (ffmpeg does); its memory is
  // what the lease above reserved from the library's budget.
  command.address_space_limit = 0;
  auto process = start_live_child(command);
  if (!process) return std::move(process).error();
  ClipHelper helper;
  helper.lease = std::move(*lease);
  helper.process = std::move(*process);
  return helper;
}

// The request is the tag and the payload with no length field added here; the answer has a fixed
// 2048 bytes. Exactly one answer must be read for each request, or the next caller would read the
// wrong bytes.
Result<ClipEmbedding> clip_request(ClipHelper& helper, char tag, std::string_view payload) {
  std::string request;
  request.reserve(1 + payload.size());
  request += tag;
  request += payload;
  TOVI_TRY(write_to_child(helper.process, request));

  // The longer limit applies until one whole answer has arrived: by default 120 s for the first
  // request and 30 s for those after it.
  const auto limit = helper.answered ? helper.answer_limit : helper.first_answer_limit;
  std::string answer;
  int err = 0;
  switch (read_from_child(helper.process, answer, kClipAnswerBytes, std::chrono::steady_clock::now() + limit, err)) {
    case ExactRead::kDone:
      break;
    case ExactRead::kFailed:
      // Part of an answer may already have been read, so the stream can no longer be trusted to
      // start at an answer's first byte.
      helper.process.stop();
      return os_error(err, kInferenceFailed);
    case ExactRead::kEnded:
      helper.process.stop();
      return UserError(kInferenceFailed, {"failed to fill whole buffer"});
    case ExactRead::kTimedOut:
      // Its answer could still come and would be taken for the next one's.
      helper.process.stop();
      return UserError(kInferenceFailed, {"failed to fill whole buffer: no answer in time"});
  }
  // Set before the values are checked: the whole answer has been consumed, so the stream is still
  // in step even if a value below is refused.
  helper.answered = true;

  ClipEmbedding values(kClipDimensions);
  for (size_t i = 0; i < kClipDimensions; ++i) {
    // Each float arrives as 4 little-endian bytes: value 3 starts at offset 12, and the bytes 00
    // 00 80 3F give 0x3F800000, which is 1.0. Copying the bits avoids an aliasing cast.
    const uint32_t bits = le32_at(answer, 4 * i).value_or(0);
    std::memcpy(&values[i], &bits, 4);
    // One such value would make every score against this vector NaN.
    if (!std::isfinite(values[i])) return UserError(kInferenceFailed, {"non-finite value in answer"});
  }
  return values;
}

namespace {

// The process-wide resident helper. Guarded by g_resident_lock; a slot that
// an unexpected exception left half-changed is marked broken for good.
struct ResidentClipHelper {
  // Having a value means the slot is in use; folder, vocab and last_use count only then.
  std::optional<ClipHelper> helper;
  fs::path folder;
  ClipVocab vocab;
  std::chrono::steady_clock::time_point last_use;
  bool broken = false;

  // Resetting the helper ends its process and gives back its lease. last_use may stay stale,
  // because fill sets it before it is read again.
  void empty() {
    helper.reset();
    folder.clear();
    vocab.clear();
  }
};

std::mutex g_resident_lock;
ResidentClipHelper g_resident;
// Set on the first use and not cleared, so that stopping and the maintenance tick return without
// the lock while no query has ever been made.
std::atomic<bool> g_resident_used{false};

struct StartedHelper {
  ClipHelper helper;
  ClipVocab vocab;
};

// If the vocabulary cannot be loaded, the helper just started is dropped on return, which ends its
// process.
Result<StartedHelper> start_with_vocab(AppState& state, const fs::path& folder) {
  auto helper = spawn_clip_helper(state, folder);
  if (!helper) return std::move(helper).error();
  auto vocab = load_clip_vocab(folder);
  if (!vocab) return std::move(vocab).error();
  return StartedHelper{std::move(*helper), std::move(*vocab)};
}

void fill(ResidentClipHelper& slot, StartedHelper started, const fs::path& folder) {
  slot.helper.emplace(std::move(started.helper));
  slot.vocab = std::move(started.vocab);
  slot.folder = folder;
  slot.last_use = std::chrono::steady_clock::now();
}

// An idle limit of 0 turns idling off. With 300, a slot last used 300 s ago has idled and one used
// 299 s ago has not.
bool idled(const ResidentClipHelper& slot, uint64_t idle_seconds) {
  return idle_seconds != 0 && std::chrono::steady_clock::now() - slot.last_use >= std::chrono::seconds(idle_seconds);
}

// Runs the operation at most twice, and any error from it counts as a reason to retry, even on a
// helper started in this same call. The caller must hold g_resident_lock.
Result<ClipEmbedding> use_resident(AppState& state, ResidentClipHelper& slot, const fs::path& folder,
                                   const ClipOperation& operation) {
  const uint64_t idle_seconds = model_idle_seconds(state);
  if (slot.helper && (slot.folder != folder || idled(slot, idle_seconds))) slot.empty();
  if (!slot.helper) {
    auto started = start_with_vocab(state, folder);
    if (!started) return std::move(started).error();
    fill(slot, std::move(*started), folder);
  }
  auto result = operation(*slot.helper, slot.vocab);
  if (result) {
    slot.last_use = std::chrono::steady_clock::now();
    return result;
  }
  // Once more on a fresh helper; the old one's lease goes first.
  slot.empty();
  auto started = start_with_vocab(state, folder);
  if (!started) return std::move(started).error();
  result = operation(started->helper, started->vocab);
  // The second helper enters the slot only after it has succeeded. Otherwise it is dropped with
  // `started`, and the empty slot makes the next call start anew.
  if (result) fill(slot, std::move(*started), folder);
  return result;
}

}  // namespace

Result<ClipEmbedding> with_resident_clip_helper(AppState& state, const fs::path& folder,
                                                const ClipOperation& operation) {
  // Set before waiting for the lock, so a stop_clip_helper call from here on goes to the lock
  // instead of returning early.
  g_resident_used = true;
  std::lock_guard lock(g_resident_lock);
  if (g_resident.broken) return UserError(kResidentBroken);
  try {
    return use_resident(state, g_resident, folder, operation);
  } catch (const std::exception&) {
    g_resident.broken = true;
    return UserError(kResidentBroken);
  }
}

Result<ClipEmbedding> clip_embed_text(AppState& state, const fs::path& folder, std::string_view text) {
  // Tokenizing happens inside the operation because the vocabulary belongs to the helper in use; a
  // retry tokenizes again with the newly loaded one. The captured view stays valid, since the
  // operation runs before this call returns.
  return with_resident_clip_helper(state, folder, [text](ClipHelper& helper, const ClipVocab& vocab) {
    return clip_request(helper, 'T', bert_tokenize(text, vocab));
  });
}

void stop_clip_helper() {
  if (!g_resident_used) return;
  // Unlike the maintenance tick, this waits for a query under way to finish.
  std::lock_guard lock(g_resident_lock);
  if (!g_resident.broken) g_resident.empty();
}

void unload_idle_clip_helper(AppState& state) {
  if (!g_resident_used) return;
  std::unique_lock lock(g_resident_lock, std::try_to_lock);
  if (!lock.owns_lock() || g_resident.broken || !g_resident.helper) return;
  try {
    const uint64_t idle_seconds = model_idle_seconds(state);
    auto enabled = visual_ai_enabled(state);
    // A setting that cannot be read counts as off and ends the helper.
    bool stays = enabled && *enabled && !idled(g_resident, idle_seconds);
    if (stays) {
      auto published = published_clip_model(state);
      // A failed lookup keeps the helper, as it says nothing about the model; a lookup that finds
      // no model ends it.
      stays = !published || (*published && (*published)->folder == g_resident.folder);
    }
    if (!stays) g_resident.empty();
  } catch (const std::exception&) {
    g_resident.broken = true;
  }
}

namespace {

// The seek goes before the input, so ffmpeg jumps there instead of
// decoding up to it.
std::vector<std::string> frame_args(const fs::path& file, std::optional<double> seek) {
  std::vector<std::string> args = {"-nostdin", "-v", "error"};
  if (seek) args.insert(args.end(), {"-ss", shortest_decimal(*seek)});
  for (std::string& arg : media_input_args(file)) args.push_back(std::move(arg));
  // The picture is stretched to 224 by 224 whatever its shape, so a good run gives exactly 224 *
  // 224 * 3 = 150528 bytes, the size the caller checks for.
  args.insert(args.end(),
              {"-frames:v", "1", "-vf", "scale=224:224:flags=bicubic", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  return args;
}

}  // namespace

Result<ClipEmbedding> extract_clip_frame(AppState& state, ClipHelper& helper, const fs::path& file,
                                         std::string_view kind, double duration) {
  const bool video = kind == "video";
  // A 10 s video is cut at 2, 5 and 8 s. Without a usable duration there is no seek, so all three
  // runs take the first frame; their sum 3v normalises to the same vector as v.
  const bool seek = video && duration > 0 && std::isfinite(duration);
  const std::vector<double> positions = video ? std::vector<double>{0.2, 0.5, 0.8} : std::vector<double>{0.0};
  ClipEmbedding sum(kClipDimensions, 0.0f);
  size_t embedded = 0;
  for (const double fraction : positions) {
    Command command;
    command.program = native_tool_path(state.resources_dir, "ffmpeg").string();
    command.args = frame_args(file, seek ? std::optional<double>(fraction * duration) : std::nullopt);
    command.capture_stderr = true;
    auto ran = run_child(command, kFrameLimit, kClipImageBytes);
    if (!ran) return std::move(ran).error();
    // The size is checked too, because ffmpeg can exit with 0 and write no frame when the position
    // lies past the last one. Only such decoding failures are skipped; a failed start or a failed
    // request ends the whole call.
    if (ran->timed_out || ran->wait_error || ran->exit_code != 0 || !ran->out || !*ran->out ||
        (*ran->out)->size() != kClipImageBytes) {
      continue;
    }
    auto values = clip_request(helper, 'I', **ran->out);
    if (!values) return std::move(values).error();
    for (size_t i = 0; i < kClipDimensions; ++i) sum[i] += (*values)[i];
    ++embedded;
  }
  if (embedded == 0) return UserError("无法读取素材画面");

  float squares = 0.0f;
  for (const float v : sum) squares += v * v;
  // The floor keeps an all-zero sum from being divided by zero. Dividing by the length makes the
  // number of frames irrelevant: a sum of (3, 4) has length 5 and becomes (0.6, 0.8).
  const float norm = std::max(std::sqrt(squares), std::numeric_limits<float>::epsilon());
  for (float& v : sum) v /= norm;
  return sum;
}

}  // namespace tovi
