/*
 * Converts, checks and publishes the local speech model, removes it, and brings an earlier
 * revision back. An install goes from a source folder through the converter into a staging folder,
 * then through the file check, whose entries become the manifest, and last to publishing, which
 * gets a real engine run as its test. Migration feeds an older prepared copy into the same check
 * and publish steps without converting it. The two job bodies report through the job row of their
 * token and run under the lock their worker holds, while migration and rollback take that lock
 * themselves.
 */
#include "core/speech/speech_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/models/model_install.h"
#include "core/models/model_policy.h"
#include "core/models/model_removal.h"
#include "core/models/model_store.h"
#include "core/runtime/lock_file.h"
#include "core/speech/speech_jobs.h"
#include "core/speech/speech_model.h"
#include "core/speech/speech_runner.h"
#include "core/speech/speech_sources.h"
#include "core/speech/speech_store.h"
#include "shared/files.h"
#include "shared/model_pins.h"
#include "shared/platform_desktop.h"
#include "shared/platform_files.h"
#include "shared/process.h"
#include "shared/test_hooks.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// Preparation writes the converted model (about 1.6 GB) beside its work.
constexpr uint64_t kPrepareDiskBytes = 1569926424;
// Preparation and the engine's check each hold this much of the model
// memory budget.
constexpr uint64_t kSpeechMemoryBytes = uint64_t{3} << 30;
constexpr std::chrono::seconds kRuntimeCheckLimit{45};
// Shortest gap between two looks at the cancel flag. Each look is a database query, so the stop
// callback does not make one on every call.
constexpr std::chrono::milliseconds kRuntimeCheckPoll{120};
// Largest manifest.json accepted: 16384 bytes pass, 16385 do not.
constexpr uint64_t kManifestBytes = 16384;
// 0.1 s of 16-bit mono silence at 16 kHz.
constexpr uint32_t kSilenceBytes = 3200;

constexpr const char* kReady = "语音模型已就绪";
constexpr const char* kCancelled = "已取消";

// stat follows links, so a link gives its target's size and a dangling one gives an error.
Result<uint64_t> file_size_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error(errno, "无法读取文件：" + path.string());
  return static_cast<uint64_t>(st.st_size);
}

// The entry carries the bare `name`. A caller that records files relative to the folder above must
// put `weights/` in front afterwards.
Result<ModelFileEntry> checked_entry(const fs::path& folder, const std::string& name) {
  const fs::path path = folder / name;
  auto size = file_size_of(path);
  TOVI_TRY(size);
  auto digest = speech_file_sha256(path);
  TOVI_TRY(digest);
  return ModelFileEntry{name, *size, *digest};
}

// Appends the low `bytes` bytes of `value`, least significant first, whatever the machine's own
// byte order: 3236 (0x0CA4) in 4 bytes becomes a4 0c 00 00. `bytes` must not exceed 4, the width
// of `value`.
void put_le(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The 3,244-byte check WAV: a 44-byte header and 0.1 s of silence.
std::string silent_wav() {
  std::string wav = "RIFF";
  // The RIFF size leaves out the tag and this field, 8 bytes together: 44 + 3200 - 8 = 3236.
  put_le(wav, 36 + kSilenceBytes, 4);
  wav += "WAVEfmt ";
  // Length of the format block, the six fields that follow: 2 + 2 + 4 + 4 + 2 + 2 = 16.
  put_le(wav, 16, 4);
  put_le(wav, 1, 2);      // PCM
  put_le(wav, 1, 2);      // mono
  put_le(wav, 16000, 4);  // samples per second
  // 16000 samples of 2 bytes on one channel make 32000 bytes a second, so 3200 data bytes last 0.1
  // s.
  put_le(wav, 32000, 4);  // bytes per second
  put_le(wav, 2, 2);      // block align
  put_le(wav, 16, 2);     // bits per sample
  wav += "data";
  put_le(wav, kSilenceBytes, 4);
  wav.append(kSilenceBytes, '\0');
  return wav;
}

// Trims before it searches, so a closing newline does not yield an empty line: "a\nb\n" gives "b".
// Text without a newline comes back whole, trimmed.
std::string last_line(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space_view(text);
  const size_t cut = trimmed.find_last_of('\n');
  return std::string(trim_unicode_space_view(cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1)));
}

// The closure holds `state` by reference and the token as a view, so both must outlive the publish
// or rollback call that receives it. Without a token the check cannot be cancelled and ends by
// itself or at its time limit.
ModelRuntimeCheck runtime_check(AppState& state, std::optional<std::string_view> token) {
  return [&state, token](const fs::path& folder) { return check_speech_model_runtime(state, folder, token); };
}

// An entry that fails the plain-file test stays where it is and counts as success. ENOENT passes
// too, since the file may vanish between the test and the unlink.
Status unlink_if_plain(const fs::path& path) {
  if (!is_plain_file_nofollow(path)) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(errno, "无法删除文件：" + path.string());
  return {};
}

// `path`'s canonical form is exactly `expected`: the entry is where it
// claims to be, not a link to somewhere else.
bool canonical_is(const fs::path& path, const fs::path& expected) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return false;
  auto real = canonical_path(path);
  return real && *real == expected;
}

// Deletes the model files of the older copy and of the older download in
// <data>/speech, never following a link out of the data folder.
Status clean_speech_folder(AppState& state) {
  const fs::path speech = state.data_dir / "speech";
  // The data folder is resolved first because it may itself be reached through a link; comparing
  // with its unresolved path would then reject a proper speech folder. A speech folder that is
  // absent or resolves elsewhere means there is nothing to clean, not an error.
  auto data = canonical_path(state.data_dir);
  if (!data || !canonical_is(speech, *data / "speech")) return {};
  const fs::path real_speech = *data / "speech";
  auto files = speech_source_files();
  TOVI_TRY(files);
  // Deletes by name: the source files and their `.part` forms. Other files, and the two folders
  // themselves, stay.
  for (const char* sub : {"weights", "4bit"}) {
    if (!canonical_is(speech / sub, real_speech / sub)) continue;
    for (const SourceFile& file : *files) {
      TOVI_TRY(unlink_if_plain(real_speech / sub / file.name));
      TOVI_TRY(unlink_if_plain(real_speech / sub / (file.name + ".part")));
    }
  }
  // Comes last, so a failed delete above returns first and leaves `ready` in place.
  return unlink_if_plain(real_speech / "ready");
}

// rmdir takes an empty folder only, so an unexpected extra file makes this fail instead of being
// deleted unnoticed. Files or a folder already gone are accepted.
Status delete_download(const fs::path& download) {
  auto files = speech_source_files();
  TOVI_TRY(files);
  for (const SourceFile& file : *files) {
    const fs::path path = download / file.name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(errno, "无法删除文件：" + path.string());
  }
  if (::rmdir(download.c_str()) != 0 && errno != ENOENT) return os_error(errno, "无法删除文件夹：" + download.string());
  return {};
}

// The source folder of an install: the given one, else a valid older
// download unless the model was removed, else a fresh download into the
// staging folder (second member true).
Result<std::pair<fs::path, bool>> choose_source(AppState& state, std::string_view token, ModelStore& store,
                                                const std::optional<fs::path>& given, const fs::path& staging,
                                                const fs::path& log) {
  // Taken without a check here, because the install job has verified a given folder before it
  // calls this.
  if (given) return std::pair<fs::path, bool>{*given, false};
  auto removed = model_removal_recorded(store, kSpeechModelId);
  TOVI_TRY(removed);
  const fs::path older = state.data_dir / "speech" / "4bit";
  // A recorded removal rules the older download out, so a removed model does not return from
  // leftovers. A copy that fails verification is not reported; it just leads to a fresh download.
  if (!*removed && speech_source_files_present(older) && verify_speech_source_files(older))
    return std::pair<fs::path, bool>{older, false};
  const fs::path download = staging / "download";
  TOVI_TRY(download_speech_model(state, token, download, log));
  return std::pair<fs::path, bool>{download, true};
}

// Disk space is tested before memory is asked for, so a full disk fails early. The lease lives
// until this function returns, which covers the converter's whole run; the engine check later
// takes a lease of its own.
Status prepare_weights(AppState& state, std::string_view token, const fs::path& source, const fs::path& staging,
                       const fs::path& log) {
  TOVI_TRY(ensure_model_disk_space(staging, kPrepareDiskBytes));
  auto lease = acquire_model_memory(state, kSpeechMemoryBytes);
  TOVI_TRY(lease);
  Command command;
  command.program = native_tool_path(state.resources_dir, "tovi-prepare-asr").string();
  command.args = {source.string(), (staging / "weights").string()};
  auto ran = run_speech_process(state, token, std::move(command), log, false, std::nullopt, std::nullopt);
  TOVI_TRY(ran);
  return {};
}

}  // namespace

// Stops at the first file that does not fit. The returned names are relative to `folder`, as in
// `weights/vocab.json`, which lets migration join them both to the old folder and to the staging
// folder.
Result<std::vector<ModelFileEntry>> verify_prepared_speech_weights(const fs::path& folder) {
  const fs::path weights = folder / "weights";
  auto pin = speech_converted_model();
  TOVI_TRY(pin);
  auto sources = speech_source_files();
  TOVI_TRY(sources);
  std::vector<ModelFileEntry> entries;

  auto model_size = file_size_of(weights / "model.safetensors");
  TOVI_TRY(model_size);
  // The size range comes first, so a file of the wrong size is refused without hashing a gigabyte
  // or more.
  if (*model_size < pin->min_bytes || *model_size > pin->max_bytes) return UserError("已准备语音权重大小无效");
  auto model_digest = speech_file_sha256(weights / "model.safetensors");
  TOVI_TRY(model_digest);
  // A pin without a digest is a failure, not a pass: there would be nothing to compare the file
  // with.
  if (pin->sha256.empty() || *model_digest != pin->sha256) return UserError("已准备语音权重校验失败");
  entries.push_back(ModelFileEntry{"weights/model.safetensors", *model_size, *model_digest});

  for (const char* name : {"vocab.json", "merges.txt"}) {
    // Stays null when the source list does not hold this name, and the test below then refuses the
    // file.
    const SourceFile* pinned = nullptr;
    for (const SourceFile& file : *sources)
      if (file.name == name) pinned = &file;
    auto entry = checked_entry(weights, name);
    TOVI_TRY(entry);
    if (!pinned || pinned->sha256.empty() || entry->size != pinned->bytes || entry->sha256 != pinned->sha256)
      return UserError(std::string("语音分词文件校验失败：") + name);
    entry->name = std::string("weights/") + name;
    entries.push_back(std::move(entry).value());
  }

  std::error_code ec;
  // Optional, and compared with no pin: its size is bounded before it is hashed, and it is
  // recorded with the digest it has now.
  if (fs::exists(weights / "manifest.json", ec)) {
    auto size = file_size_of(weights / "manifest.json");
    TOVI_TRY(size);
    if (*size > kManifestBytes) return UserError("语音模型清单过大");
    auto entry = checked_entry(weights, "manifest.json");
    TOVI_TRY(entry);
    entry->name = "weights/manifest.json";
    entries.push_back(std::move(entry).value());
  }
  return entries;
}

Status check_speech_model_runtime(AppState& state, const fs::path& folder, std::optional<std::string_view> token) {
  auto lease = acquire_model_memory(state, kSpeechMemoryBytes);
  TOVI_TRY(lease);
  const fs::path speech = state.data_dir / "speech";
  std::error_code ec;
  fs::create_directories(speech, ec);
  if (ec) return os_error(ec.value(), "无法创建文件夹：" + speech.string());
  // A fresh token, not the job's, names the two scratch files, so one run does not meet the files
  // of another.
  auto id = new_job_token(state);
  TOVI_TRY(id);
  const fs::path wav = speech / (*id + ".wav");
  const fs::path error_log = speech / (*id + ".stderr.log");
  // Its destructor deletes both files on every way out. It is set up before the WAV is written, so
  // a write that fails halfway is cleaned up as well.
  struct CleanUp {
    fs::path wav, log;
    ~CleanUp() {
      std::error_code ignored;
      fs::remove(wav, ignored);
      fs::remove(log, ignored);
    }
  } clean_up{wav, error_log};
  TOVI_TRY(write_new_file(wav, silent_wav()));

  Command command;
  command.program = native_tool_path(state.resources_dir, "tovi-qwen-asr").string();
  command.args = {"--silent", "--skip-silence", "-t", "1", "-d", (folder / "weights").string(), "-i", wav.string()};
  command.stdout_file = fs::path("/dev/null");
  command.stderr_file = error_log;
  // The engine maps the whole model and widens part of it: its memory is
  // the lease above, not the small bound meant for decoders of outside files.
  command.address_space_limit = 0;
  bool cancelled = false;
  // Starts at the present moment, so the first call of the callback already looks at the flag and
  // a job cancelled earlier stops at once.
  auto next_poll = std::chrono::steady_clock::now();
  // Returning true asks for the engine to be stopped. `cancelled` keeps the reason, which the
  // engine's exit status alone would not tell.
  command.stop = [&]() {
    const auto now = std::chrono::steady_clock::now();
    if (!token || now < next_poll) return false;
    next_poll = now + kRuntimeCheckPoll;
    cancelled = speech_job_cancelled(state, *token);
    return cancelled;
  };
  // Tests lower the limit so that a stand-in which never ends need not be
  // waited on for 45 s.
  auto ran = run_child(command, limit_lowered_by("TOVI_TEST_SPEECH_CHECK_LIMIT_MS", kRuntimeCheckLimit), 0);
  TOVI_TRY(ran);
  // Tested before the exit status, because an engine stopped on request would otherwise be
  // reported as a model that cannot be loaded.
  if (cancelled) return UserError(kCancelled);
  if (ran->wait_error) return *ran->wait_error;
  if (ran->timed_out) return UserError("语音模型载入超时");
  if (ran->exit_code == 0) return {};
  // A process ended by a signal has no exit code of its own, so the signal is named instead, as in
  // "signal: 9".
  const std::string status = ran->term_signal != 0 ? "signal: " + std::to_string(ran->term_signal)
                                                   : "exit code: " + std::to_string(ran->exit_code);
  return UserError("语音模型无法载入（" + status + "） " + last_line(read_log_text(error_log)));
}

Status run_speech_install_job(AppState& state, std::string_view token, const Json& argument) {
  const fs::path speech = state.data_dir / "speech";
  std::error_code ec;
  fs::create_directories(speech, ec);
  if (ec) return os_error(ec.value(), "无法创建文件夹：" + speech.string());
  const fs::path log = speech / "work.log";
  auto store = open_model_store(state.db, model_store_root(state));
  TOVI_TRY(store);
  std::optional<fs::path> given;
  if (argument.is_string()) {
    given = fs::path(argument.get<std::string>());
    // Runs before the shortcut below, so a bad folder is reported even when the model is already
    // installed.
    TOVI_TRY(verify_speech_source_files(*given));
  }
  auto status = active_model_version(*store, kSpeechModelId);
  TOVI_TRY(status);
  // The recorded state is compared first and the active version verified only if it fits. A
  // version that proves not to be valid falls through and is installed again.
  if (status->active && status->active->intact && status->active->revision == kSpeechCheckpointRevision) {
    auto active = verify_active_model(*store, kSpeechModelId);
    TOVI_TRY(active);
    if (*active) return set_speech_job_message(state, token, kReady);
  }

  // The file list is empty because the files exist only after conversion. The real manifest is
  // handed over when publishing.
  auto guard = begin_model_install(*store, kSpeechModelId, kSpeechCheckpointRevision, {});
  TOVI_TRY(guard);
  const fs::path staging = guard->staging;
  auto source = choose_source(state, token, *store, given, staging, log);
  TOVI_TRY(source);
  TOVI_TRY(set_speech_job_message(state, token, "正在校验并准备本地 CPU 权重"));
  TOVI_TRY(prepare_weights(state, token, source->first, staging, log));
  auto manifest = verify_prepared_speech_weights(staging);
  TOVI_TRY(manifest);
  // Last look at the flag before the download is deleted; the engine check during publishing polls
  // it again.
  if (speech_job_cancelled(state, token)) return UserError(kCancelled);
  // A fresh download lies inside the staging folder, so it has to go before that folder is
  // published. A given folder or an older download is not ours to delete and stays.
  if (source->second) TOVI_TRY(delete_download(source->first));
  auto published = publish_model_version(std::move(*guard), std::move(*manifest), runtime_check(state, token));
  TOVI_TRY(published);
  return set_speech_job_message(state, token, kReady);
}

Status run_speech_remove_job(AppState& state, std::string_view token) {
  // Switched off before anything is removed, so the setting is already off if a later step fails.
  TOVI_TRY(store_json_setting(state, "speechAuto", false));
  auto store = open_model_store(state.db, model_store_root(state));
  TOVI_TRY(store);
  TOVI_TRY(remove_model(*store, kSpeechModelId));
  TOVI_TRY(clean_speech_folder(state));
  return set_speech_job_message(state, token, "模型已移除，转写仍可检索");
}

// Each condition that does not hold ends the call quietly with success, so it can be made again at
// any time. The file check, the copying and the engine run come after all of them.
Status migrate_legacy_speech_model(AppState& state) {
  if (!speech_helpers_present(state) || !legacy_speech_model_ready(state)) return {};
  // Only reads the row; a stale job is not cleared here.
  auto running = check_speech_job(state, false);
  TOVI_TRY(running);
  if (!running->empty()) return {};
  auto store = open_model_store(state.db, model_store_root(state));
  TOVI_TRY(store);
  auto status = active_model_version(*store, kSpeechModelId);
  TOVI_TRY(status);
  if (status->active) return {};
  auto removed = model_removal_recorded(*store, kSpeechModelId);
  TOVI_TRY(removed);
  if (*removed) return {};
  auto lock = open_speech_job_lock(state.data_dir);
  TOVI_TRY(lock);
  auto taken = try_lock_exclusive(*lock, speech_job_lock_path(state.data_dir));
  TOVI_TRY(taken);
  // A busy lock is no error here: the move is left for a later call.
  if (!*taken) return {};

  const fs::path speech = state.data_dir / "speech";
  // Checked under the lock, so no speech job can change the files between this check and the copy.
  auto manifest = verify_prepared_speech_weights(speech);
  TOVI_TRY(manifest);
  auto guard = begin_model_install(*store, kSpeechModelId, kSpeechCheckpointRevision, *manifest);
  TOVI_TRY(guard);
  const fs::path staging = guard->staging;
  std::error_code ec;
  fs::create_directories(staging / "weights", ec);
  if (ec) return os_error(ec.value(), "无法创建文件夹：" + (staging / "weights").string());
  uint64_t total = 0;
  for (const ModelFileEntry& entry : *manifest) total += entry.size;
  TOVI_TRY(ensure_model_disk_space(staging, total));
  for (const ModelFileEntry& entry : *manifest) {
    const fs::path target = staging / entry.name;
    // The copy creates a new file, so an entry that already has the target's name must go first.
    // No such entry is fine.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return os_error(errno, "无法删除文件：" + target.string());
    auto copied = copy_into_new_file(speech / entry.name, target);
    TOVI_TRY(copied);
  }
  auto published = publish_model_version(std::move(*guard), std::move(*manifest), runtime_check(state, std::nullopt));
  TOVI_TRY(published);
  return {};
}

Status rollback_speech_version(AppState& state) {
  auto running = check_speech_job(state, true);
  TOVI_TRY(running);
  if (!running->empty()) return UserError("请等待当前语音任务完成");
  auto lock = open_speech_job_lock(state.data_dir);
  TOVI_TRY(lock);
  auto taken = try_lock_exclusive(*lock, speech_job_lock_path(state.data_dir));
  // Unlike in migration, an error while locking is answered as busy too.
  if (!taken || !*taken) return UserError("已有语音任务运行中");
  auto store = open_model_store(state.db, model_store_root(state));
  TOVI_TRY(store);
  auto rolled = rollback_model_version(*store, kSpeechModelId, runtime_check(state, std::nullopt));
  TOVI_TRY(rolled);
  // Read again after the rollback, since the revision now active decides which passages come back.
  auto status = active_model_version(*store, kSpeechModelId);
  TOVI_TRY(status);
  if (!status->active) return UserError("语音模型回退后未激活");
  const std::string revision = status->active->revision;

  // The write lock comes first, so the import thread's writes wait for us
  // instead of failing this reload with "database is locked".
  auto tx = begin_immediate(state.db);
  TOVI_TRY(tx);
  // Gathered in full first, so the reading statement is closed before passages are written. Picked
  // are outputs whose stamp still fits the asset's size and time and is not the one already
  // searchable. The IS NULL test keeps assets without a meta row: for them the comparison alone
  // gives NULL and would drop them.
  std::vector<std::pair<int64_t, std::string>> outputs;
  {
    auto stmt = prepare(state.db,
                        "SELECT o.asset,o.stamp FROM tovi_speech_model_outputs o JOIN assets a ON a.id=o.asset"
                        " LEFT JOIN tovi_speech_meta m ON m.asset=o.asset WHERE o.revision=?"
                        " AND o.stamp=(a.size||':'||a.mtime||':'||o.revision) AND a.missing=0"
                        " AND (m.stamp IS NULL OR m.stamp!=o.stamp)");
    TOVI_TRY(stmt);
    stmt->bind(1, revision);
    for (;;) {
      auto row = stmt->step();
      TOVI_TRY(row);
      if (!*row) break;
      outputs.emplace_back(stmt->int64(0), stmt->text(1));
    }
  }
  for (const auto& [asset, stamp] : outputs) {
    auto stmt =
        prepare(state.db,
                "SELECT offset,stop,body FROM tovi_speech_model_passages WHERE asset=? AND revision=? ORDER BY entry");
    TOVI_TRY(stmt);
    stmt->bind(1, asset).bind(2, revision);
    std::vector<SpeechPassage> passages;
    for (;;) {
      auto row = stmt->step();
      TOVI_TRY(row);
      if (!*row) break;
      passages.push_back(SpeechPassage{stmt->real(0), stmt->real(1), stmt->text(2)});
    }
    // Also called when the list is empty, so an asset without speech gets its stamp as well.
    TOVI_TRY(store_speech_passages(state.db, asset, stamp, passages));
  }
  // All assets commit together; an early return above commits none of them.
  return tx->commit();
}

}  // namespace tovi
