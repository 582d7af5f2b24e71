/*
 * Turns the sound of video and audio assets into timed text passages. The job selects the assets
 * whose transcript is out of date, cuts each into 20-second WAV chunks, skips chunks that are
 * silent or judged instrumental, gives the rest to the speech engine and stores each asset's
 * passages in one transaction. A stamp made of file size, mtime and model revision decides what is
 * out of date. Errors travel two ways: one inside an AssetResult belongs to that asset and is
 * recorded while the job goes on, whereas an error Result, cancellation included, ends the job.
 */
#include "core/speech/speech_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/media/media_input.h"
#include "core/media/media_probe.h"
#include "core/models/model_policy.h"
#include "core/runtime/diagnostics.h"
#include "core/speech/speech_install.h"
#include "core/speech/speech_jobs.h"
#include "core/speech/speech_model.h"
#include "core/speech/speech_runner.h"
#include "core/speech/speech_store.h"
#include "shared/files.h"
#include "shared/formats/byte_reader.h"
#include "shared/formats/wav_chunks.h"
#include "shared/platform_desktop.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// The same length stands as "20" in the ffmpeg arguments of transcribe_chunks. The two must change
// together, or chunks would overlap or leave gaps.
constexpr int64_t kChunkSeconds = 20;
// A full chunk holds 20 s * 16000 samples * 2 bytes = 640000 bytes plus headers, so a correct cut
// stays far below this cap.
constexpr size_t kChunkBytes = 2097152;
constexpr uint64_t kSpeechMemoryBytes = uint64_t{3} << 30;
// Measured on 16-bit samples, whose peak is 32767; a single sample beyond 40 either way makes a
// chunk worth transcribing.
constexpr int kSilenceLevel = 40;
// A cut past the end of the audio holds no samples, or a few
// milliseconds' worth: under 10 ms the asset's audio has ended.
constexpr uint32_t kAudioEndBytes = 320;
constexpr std::chrono::seconds kGateLimit{15};
constexpr const char* kCancelled = "已取消";

struct SpeechAssetRow {
  int64_t id = 0;
  std::string name;
  std::string path;
  // Size and mtime as read at selection; store_result compares them with the table again to notice
  // a file that changed meanwhile.
  int64_t size = 0;
  int64_t mtime = 0;
  std::optional<double> duration;  // none when the library never learned it
  int64_t has_audio = 1;
  // Both stamps are empty when the asset has no such record, and so match no computed stamp.
  std::string meta_stamp;
  std::string failure_stamp;
};

// What one asset gave: its passages, or its own failure.
struct AssetResult {
  // Empty passages without an error are a complete result: a mute asset is stored as done and not
  // tried again until its stamp changes. When error is set, the passages are not stored.
  std::vector<SpeechPassage> passages;
  std::optional<UserError> error;
};

AssetResult failed(UserError error) { return AssetResult{{}, std::move(error)}; }

Result<std::vector<SpeechAssetRow>> select_assets(AppState& state) {
  auto stmt =
      prepare(state.db,
              "SELECT a.id,a.name,a.path,a.size,a.mtime,a.duration,coalesce(a.has_audio,1),"
              " coalesce(s.stamp,''),coalesce(f.stamp,'') FROM assets a LEFT JOIN tovi_speech_meta s ON s.asset=a.id"
              " LEFT JOIN tovi_speech_model_failures f ON f.asset=a.id"
              " WHERE a.missing=0 AND a.kind IN ('video','audio') AND a.status=1");
  TOVI_TRY(stmt);
  std::vector<SpeechAssetRow> rows;
  for (;;) {
    auto row = stmt->step();
    TOVI_TRY(row);
    if (!*row) break;
    // No stamp can be built without size and mtime, so such a row ends the job rather than being
    // passed over.
    if (stmt->is_null(3) || stmt->is_null(4) || stmt->is_null(0)) return UserError("素材记录无效");
    SpeechAssetRow asset;
    asset.id = stmt->int64(0);
    asset.name = stmt->text(1);
    asset.path = stmt->text(2);
    asset.size = stmt->int64(3);
    asset.mtime = stmt->int64(4);
    if (!stmt->is_null(5)) {
      const double duration = stmt->real(5);
      // An infinite or NaN duration becomes 0, which transcribe_asset takes as nothing to hear;
      // only a null duration leads to probing the file.
      asset.duration = std::isfinite(duration) ? duration : 0.0;
    }
    asset.has_audio = stmt->int64(6);
    asset.meta_stamp = stmt->text(7);
    asset.failure_stamp = stmt->text(8);
    rows.push_back(std::move(asset));
  }
  return rows;
}

bool listed(const Json& argument, int64_t id) {
  for (const Json& item : argument)
    if (item.is_number_integer() && item.get<int64_t>() == id) return true;
  return false;
}

// A transcript with the current stamp is not redone, even when asked for by id. Otherwise null
// takes each asset except those that already failed with this stamp, an empty list takes the
// failed ones too, and [7] takes asset 7 alone, failed or not.
bool needs_transcript(const SpeechAssetRow& row, const std::string& stamp, const Json& argument) {
  if (argument.is_array() && !argument.empty() && !listed(argument, row.id)) return false;
  if (stamp == row.meta_stamp) return false;
  return argument.is_array() || stamp != row.failure_stamp;
}

// Where a chunk's samples lie.
struct ChunkData {
  // Counted from the start of the file's bytes, past the chunk's own header.
  size_t offset = 0;
  size_t size = 0;
  bool found = false;
};

// The lenient walk of a cut chunk: its `data` chunk, or why it is no
// 16 kHz mono 16-bit PCM WAV.
Result<ChunkData> check_chunk(const std::string& bytes) {
  // 44 bytes is the smallest plain PCM WAV: 12 for the RIFF header, 24 for the fmt chunk and 8 for
  // the data header.
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    return UserError("音频片段格式无效");
  bool pcm = false;
  ChunkData data;
  WavWalk walk{bytes};
  while (const auto chunk = walk.next()) {
    if (chunk->cut) return UserError("音频片段范围无效");
    const auto format = chunk->id == "fmt " ? read_wav_format(chunk->body) : std::nullopt;
    if (format) {
      pcm = format->format == 1 && format->channels == 1 && format->rate == 16000 && format->bits == 16;
    } else if (chunk->id == "data") {
      // The 8 bytes skipped are the chunk's id and size. Should there be several data chunks, the
      // last one stands.
      data = ChunkData{chunk->offset + 8, chunk->size, true};
    }
  }
  // A chunk without usable samples is handed back before the format check, so that the caller can
  // tell the end of the audio from a failed cut.
  if (!data.found || data.size == 0 || data.size % 2 == 1) return data;
  if (!pcm) return UserError("音频片段应为16kHz单声道16位PCM");
  return data;
}

// Stops at the first loud sample: 40 or -40 still counts as silence, 41 does not. Samples are
// widened to int before abs, as 32768 does not fit in 16 bits.
bool silent(const std::string& bytes, const ChunkData& data) {
  for (size_t at = data.offset; at + 1 < data.offset + data.size; at += 2)
    if (std::abs(static_cast<int>(static_cast<int16_t>(le16_at(bytes, at).value_or(0)))) > kSilenceLevel) return false;
  return true;
}

bool unit_number(const Json& value) {
  if (!value.is_number()) return false;
  const double v = value.get<double>();
  return std::isfinite(v) && v >= 0 && v <= 1;
}

bool whole_number(const Json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

}  // namespace

// Says yes only to a complete, well-formed answer. A missing member, wrong type or value out of
// range gives false, so a doubtful chunk is transcribed instead of being lost.
bool gate_says_instrumental(const Json& gate) {
  if (!gate.is_object()) return false;
  const Json* flag = find_member(gate, "instrumental");
  const Json* voice = find_member(gate, "voiceMax");
  const Json* vad = find_member(gate, "vadMax");
  const Json* music = find_member(gate, "musicMax");
  const Json* windows = find_member(gate, "windows");
  const Json* strong = find_member(gate, "musicStrongWindows");
  const Json* version = find_member(gate, "protocolVersion");
  if (!flag || *flag != Json(true) || !voice || !vad || !music || !windows || !strong || !version) return false;
  if (!unit_number(*voice) || !unit_number(*vad) || !unit_number(*music)) return false;
  if (!whole_number(*windows) || !whole_number(*strong) || !whole_number(*version)) return false;
  const int64_t w = windows->get<int64_t>();
  const int64_t s = strong->get<int64_t>();
  // An unsigned count above 2^63-1 reads as negative and fails here. The bounds also keep 2 * s
  // small enough not to overflow.
  if (w < 1 || w > 64 || s < 0 || s > w || version->get<int64_t>() != 1) return false;
  // At least half the windows must be strong music: with 5 windows, 3 strong ones pass (6 >= 5)
  // and 2 do not (4 < 5).
  return music->get<double>() >= 0.9 && vad->get<double>() < 0.1 && voice->get<double>() < 0.1 && 2 * s >= w;
}

namespace {

// Reads a cut chunk of at most 2 MiB.
Result<std::string> read_chunk(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno, "无法读取音频片段");
  std::string bytes;
  // The error comes back as a value, so closing the descriptor cannot overwrite it through errno.
  const int err = read_all_capped(fd, kChunkBytes, bytes);
  ::close(fd);
  if (err != 0) return os_error(err, "无法读取音频片段");
  if (bytes.size() > kChunkBytes) return UserError("音频片段超出20秒工作缓冲区");
  return bytes;
}

// The job's context for one asset.
struct IndexRun {
  AppState& state;
  // A view, so the caller's token must outlive the run.
  std::string_view token;
  fs::path weights;
  fs::path speech;
  fs::path log;
  // One file per job, overwritten by each cut; it holds only the chunk being worked on, and chunks
  // therefore cannot be processed side by side.
  fs::path chunk;
};

// A program run that failed: the job's cancellation stops the job, any
// other failure is the asset's.
Result<AssetResult> program_failure(IndexRun& run, UserError error) {
  // Asked after the failure, since cancelling may be what ended the program; recording that
  // against the asset would keep later automatic runs from trying it.
  if (speech_job_cancelled(run.state, run.token)) return UserError(kCancelled);
  return failed(std::move(error));
}

// Callers let this error end the job. Taken as an asset's failure, a missing program would be
// recorded against one asset after another.
Status require_program(AppState& state, const char* name) {
  if (!tool_available(state.resources_dir, name)) return UserError(std::string("缺少程序：") + name);
  return {};
}

// Cuts, checks, gates and transcribes the asset's chunks from 0 s on.
Result<AssetResult> transcribe_chunks(IndexRun& run, const SpeechAssetRow& row, double duration) {
  std::vector<SpeechPassage> passages;
  const fs::path gate = native_tool_path(run.state.resources_dir, "tovi-speech-gate");
  // A duration of 45 s gives starts 0, 20 and 40, and the last passage is clipped to stop at 45.
  // Exactly 40 s gives only 0 and 20.
  for (int64_t start = 0; duration > static_cast<double>(start); start += kChunkSeconds) {
    Command cut;
    cut.program = native_tool_path(run.state.resources_dir, "ffmpeg").string();
    // Placed before the input, -ss seeks in the source instead of decoding up to the start. -y is
    // needed because the previous chunk's file is still there.
    cut.args = {"-nostdin", "-v", "error", "-y", "-ss", std::to_string(start)};
    const auto input = media_input_args(row.path);
    cut.args.insert(cut.args.end(), input.begin(), input.end());
    // Takes the first audio stream only and converts it to the one format check_chunk accepts.
    for (const char* arg : {"-t", "20", "-map", "0:a:0", "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le"})
      cut.args.push_back(arg);
    cut.args.push_back(media_file_url(run.chunk));
    auto cutting = run_speech_process(run.state, run.token, std::move(cut), run.log, false, std::nullopt, std::nullopt);
    if (!cutting) return program_failure(run, std::move(cutting).error());

    auto bytes = read_chunk(run.chunk);
    if (!bytes) return failed(std::move(bytes).error());
    auto data = check_chunk(*bytes);
    if (!data) return failed(std::move(data).error());
    // A duration longer than the audio leaves a cut past its end: the
    // audio has ended and what was heard so far is the transcript.
    if (start > 0 && data->found && data->size < kAudioEndBytes) break;
    // At 0 s an empty cut is no end of audio: the asset was expected to have sound and gave none,
    // which is its own failure.
    if (!data->found || data->size == 0 || data->size % 2 == 1) return failed(UserError("音频片段没有有效PCM数据"));
    if (silent(*bytes, *data)) continue;

    // The gate is optional. If it is absent, fails or answers no valid JSON, the verdict stays
    // empty and the chunk goes to the engine.
    std::optional<Json> verdict;
    std::error_code ec;
    if (fs::exists(gate, ec)) {
      Command command;
      command.program = gate.string();
      command.args = {run.chunk.string()};
      auto answer =
          run_speech_process(run.state, run.token, std::move(command), run.log, true, kGateLimit, std::nullopt);
      if (answer) {
        auto parsed = parse_json(*answer);
        if (parsed) verdict = std::move(parsed).value();
      }
    }
    // A failed gate run is otherwise ignored, so a cancellation during it has to be caught here,
    // before the costly engine starts.
    if (speech_job_cancelled(run.state, run.token)) return UserError(kCancelled);
    // Skipping leaves a gap in the passages but shifts nothing, as each offset comes from the
    // chunk's own start.
    if (verdict && gate_says_instrumental(*verdict)) continue;

    Command engine;
    engine.program = native_tool_path(run.state.resources_dir, "tovi-qwen-asr").string();
    engine.args = {"--silent", "-d", run.weights.string(), "-i", run.chunk.string()};
    // The engine maps its model of over 1.5 GB and widens part of it, more
    // than the default bound allows; it reads only the chunk we cut, and its
    // memory is what the asset's lease reserved.
    engine.address_space_limit = 0;
    auto text = run_speech_process(run.state, run.token, std::move(engine), run.log, true, std::nullopt, std::nullopt);
    if (!text) return program_failure(run, std::move(text).error());
    std::string body(trim_unicode_space_view(*text));
    if (!body.empty()) {
      const double offset = static_cast<double>(start);
      passages.push_back(SpeechPassage{offset, std::min(offset + kChunkSeconds, duration), std::move(body)});
    }
  }
  return AssetResult{std::move(passages), std::nullopt};
}

// One asset's result, or why the job stops.
Result<AssetResult> transcribe_asset(IndexRun& run, const SpeechAssetRow& row) {
  if (row.has_audio == 0) return AssetResult{};
  double duration = row.duration.value_or(0);
  if (!row.duration) {
    // An unknown length is not silence: ask the file itself.
    TOVI_TRY(require_program(run.state, "ffprobe"));
    auto probed = probe_media_duration(run.state.resources_dir, row.path);
    if (!probed) return failed(UserError("无法读取媒体时长"));
    duration = *probed;
  }
  // Written as a negation so that NaN ends here too, along with zero and negative lengths.
  if (!(duration > 0)) return AssetResult{};
  TOVI_TRY(require_program(run.state, "ffmpeg"));
  TOVI_TRY(require_program(run.state, "tovi-qwen-asr"));
  // Held until this function returns, so it covers all the asset's chunks. It comes after the
  // checks above, so an asset with nothing to hear reserves no memory.
  auto lease = acquire_model_memory(run.state, kSpeechMemoryBytes);
  TOVI_TRY(lease);
  std::error_code ec;
  fs::create_directories(run.speech, ec);
  if (ec) return os_error(ec.value(), "无法创建文件夹：" + run.speech.string());
  // Kept in a variable so the chunk file is removed after a failure or cancellation as well; a
  // failed removal does not alter the result.
  auto result = transcribe_chunks(run, row, duration);
  fs::remove(run.chunk, ec);
  return result;
}

// Stores one asset's result under the write lock, unless its file changed
// while it was transcribed. Answers whether a failure was recorded.
Result<bool> store_result(AppState& state, const SpeechAssetRow& row, const std::string& revision,
                          const std::string& stamp, const AssetResult& result) {
  // The write lock comes first, so the import thread's writes wait for us
  // instead of failing the job with "database is locked".
  auto tx = begin_immediate(state.db);
  TOVI_TRY(tx);
  {
    auto same = prepare(state.db, "SELECT count(*) FROM assets WHERE id=? AND size=? AND mtime=? AND missing=0");
    TOVI_TRY(same);
    same->bind(1, row.id).bind(2, row.size).bind(3, row.mtime);
    auto found = same->step();
    TOVI_TRY(found);
    // The text belongs to a file state that no longer exists, so it is dropped without counting as
    // a failure. The changed size or mtime gives a new stamp, which makes a later index run take
    // the asset up again.
    if (!*found || same->int64(0) == 0) {
      tx->rollback();
      return false;
    }
  }
  if (result.error) {
    record_diagnostic_event(DiagnosticCode::kSpeechFailed);
    // The stamp stored with the message is what lets needs_transcript pass over this asset in
    // automatic runs until the file or the model revision changes. Earlier passages are left in
    // place.
    auto failure = prepare(state.db, "INSERT OR REPLACE INTO tovi_speech_model_failures VALUES(?,?,?)");
    TOVI_TRY(failure);
    failure->bind(1, row.id).bind(2, stamp).bind(3, result.error->message);
    TOVI_TRY(failure->run());
    TOVI_TRY(tx->commit());
    return true;
  }
  // Passages are kept per revision, so those of another model version stay untouched. Clearing
  // first matters when the new transcript is shorter: 3 passages replacing 5 would otherwise leave
  // two old ones behind.
  auto clear = prepare(state.db, "DELETE FROM tovi_speech_model_passages WHERE asset=? AND revision=?");
  TOVI_TRY(clear);
  clear->bind(1, row.id).bind(2, revision);
  TOVI_TRY(clear->run());
  for (size_t entry = 0; entry < result.passages.size(); ++entry) {
    const SpeechPassage& passage = result.passages[entry];
    auto insert = prepare(state.db, "INSERT INTO tovi_speech_model_passages VALUES(?,?,?,?,?,?)");
    TOVI_TRY(insert);
    insert->bind(1, row.id)
        .bind(2, revision)
        .bind(3, static_cast<int64_t>(entry))
        .bind(4, passage.offset)
        .bind(5, passage.stop)
        .bind(6, passage.body);
    TOVI_TRY(insert->run());
  }
  auto output = prepare(state.db, "INSERT OR REPLACE INTO tovi_speech_model_outputs VALUES(?,?,?)");
  TOVI_TRY(output);
  output->bind(1, row.id).bind(2, revision).bind(3, stamp);
  TOVI_TRY(output->run());
  // Updates the passages kept for search in the same transaction, so they and the revision's own
  // copy change together or not at all.
  TOVI_TRY(store_speech_passages(state.db, row.id, stamp, result.passages));
  TOVI_TRY(tx->commit());
  return false;
}

}  // namespace

Status transcribe_speech_assets(AppState& state, std::string_view token, const Json& argument) {
  auto model = resolve_speech_model(state);
  TOVI_TRY(model);
  if (!*model) return UserError("请先下载语音模型");
  const fs::path speech = state.data_dir / "speech";
  // Only weights in the speech folder itself are verified here, once before any asset is touched;
  // a model resolved to another place skips this check.
  if ((*model)->weights == speech / "weights") TOVI_TRY(verify_prepared_speech_weights(speech));
  const std::string revision = (*model)->revision;

  auto rows = select_assets(state);
  TOVI_TRY(rows);
  // Filtered before the work begins, so the progress message can give a true total such as 3/12.
  std::vector<SpeechAssetRow> kept;
  for (SpeechAssetRow& row : *rows)
    if (needs_transcript(row, speech_stamp(row.size, row.mtime, revision), argument)) kept.push_back(std::move(row));

  IndexRun run{state, token, (*model)->weights, speech, speech / "work.log", speech / (std::string(token) + ".wav")};
  int64_t failures = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    const SpeechAssetRow& row = kept[i];
    if (speech_job_cancelled(state, token)) return UserError(kCancelled);
    TOVI_TRY(set_speech_job_message(
        state, token,
        "转写 " + std::to_string(i + 1) + "/" + std::to_string(kept.size()) + " · " + to_valid_utf8(row.name)));
    const std::string stamp = speech_stamp(row.size, row.mtime, revision);
    auto result = transcribe_asset(run, row);
    // An error here ends the job, but assets already stored keep their current stamps, so the next
    // run goes on with the remaining ones.
    TOVI_TRY(result);
    // Checked again because transcription can take long: a result finished after the cancellation
    // is not stored.
    if (speech_job_cancelled(state, token)) return UserError(kCancelled);
    auto recorded = store_result(state, row, revision, stamp, *result);
    TOVI_TRY(recorded);
    if (*recorded) ++failures;
  }
  // The first number counts the assets handled, failures included: 10 assets with 2 failures read
  // as 10 and 2, not 8 and 2.
  return set_speech_job_message(state, token,
                                "完成 " + std::to_string(kept.size()) + " 项，" + std::to_string(failures) + " 项失败");
}

}  // namespace tovi
