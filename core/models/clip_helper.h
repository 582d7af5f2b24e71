// The core's side of the embedding helper tovi-clip: whether this
// installation can run it, one running helper per model version with its
// memory lease, one request and its answer, the resident helper that
// queries share between calls, and the embedding of a library file from
// one frame (three for a video) that ffmpeg cuts out of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/clip_tokenizer.h"
#include "core/models/model_policy.h"
#include "core/runtime/app_state.h"
#include "shared/process.h"

namespace tovi {

// 512 floats, L2-normalised.
using ClipEmbedding = std::vector<float>;

inline constexpr size_t kClipDimensions = 512;
inline constexpr size_t kClipAnswerBytes = kClipDimensions * 4;
// A 224 × 224 picture, RGB bytes, rows from the top.
inline constexpr size_t kClipImageBytes = 224 * 224 * 3;
// The memory a running helper reserves from the library's model budget.
inline constexpr uint64_t kClipHelperMemory = uint64_t{1} << 30;

// A running tovi-clip for one model version. Dropping it ends the process
// (its input closed, its group killed and reaped) and then releases the
// lease. An answer that does not come within its limit (the first after
// the start may take longer: the model loads first) ends the process too.
struct ClipHelper {
  ModelMemoryLease lease;
  LiveChild process;
  bool answered = false;
  std::chrono::milliseconds answer_limit{30000};
  std::chrono::milliseconds first_answer_limit{120000};
};

// True when native/bin holds tovi-clip with libonnxruntime.so.1 beside it
// and the helper's --runtime-info names protocol 1, the CPU provider and
// interface version 20 or later within 3 s. Every answer of a run is kept
// per path for the life of the process; missing files are not. Never fails.
bool probe_clip_helper(AppState& state);

// Reserves the helper's memory, then starts tovi-clip on the version's
// onnx/model_quantized.onnx with its standard error going to ours.
Result<ClipHelper> spawn_clip_helper(AppState& state, const std::filesystem::path& folder);

// Writes the tag byte and the payload, reads the 512 floats of the answer.
// A write to an ended helper gives the system's error; a short, late or
// unusable answer gives "模型推理失败，检查文件与运行时版本" (a late one
// ends the helper).
Result<ClipEmbedding> clip_request(ClipHelper& helper, char tag, std::string_view payload);

// An operation on the resident helper with its vocabulary.
using ClipOperation = std::function<Result<ClipEmbedding>(ClipHelper&, const ClipVocab&)>;
// Runs the operation on the process-wide resident helper for the model
// folder, starting (or restarting, for another folder or after idling) it
// as needed; after a failure the helper is started anew and the operation
// retried once. Calls are serialised.
Result<ClipEmbedding> with_resident_clip_helper(AppState& state, const std::filesystem::path& folder,
                                                const ClipOperation& operation);

// The text's embedding through the resident helper.
Result<ClipEmbedding> clip_embed_text(AppState& state, const std::filesystem::path& folder, std::string_view text);

// Empties the resident slot, ending its helper.
void stop_clip_helper();
// The maintenance tick: ends the resident helper when it has idled for the
// idle limit, visual search is off, or the published model is another
// one. Never waits for a query that is embedding.
void unload_idle_clip_helper(AppState& state);

// The file's embedding: for a video the normalised sum of its frames at
// 0.2, 0.5 and 0.8 of the duration, else of its first frame. Positions
// ffmpeg cannot decode are skipped; "无法读取素材画面" when none is left.
Result<ClipEmbedding> extract_clip_frame(AppState& state, ClipHelper& helper, const std::filesystem::path& file,
                                         std::string_view kind, double duration);

}  // namespace tovi
