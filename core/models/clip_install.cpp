/*
 * Brings the pinned files of the visual search model into a staging folder, proves them by size
 * and SHA-256, and hands them to the generic publish. install_clip_model takes a guard with the
 * staging folder from the model store, fills that folder from the given source, or from an older
 * local copy and then downloads for what is still unproven, and passes the guard on. Publish and
 * rollback both run test_clip_model before a version becomes active. Long work looks at the model
 * request's cancel mark between steps, and a download also looks at it while curl runs.
 */
#include "core/models/clip_install.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "core/models/clip_helper.h"
#include "core/models/clip_index.h"
#include "core/models/model_policy.h"
#include "core/models/model_removal.h"
#include "core/models/model_requests.h"
#include "core/models/visual_ai_settings.h"
#include "shared/files.h"
#include "shared/hash.h"
#include "shared/json.h"
#include "shared/model_pins.h"
#include "shared/paths.h"
#include "shared/platform_files.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

constexpr const char* kModelFile = "onnx/model_quantized.onnx";
constexpr const char* kVocabFile = "vocab.txt";
constexpr size_t kHashBlock = 512 * 1024;
// 4 MiB. A longer tokenizer.json is refused by the size check after the read, before any parsing.
constexpr uint64_t kTokenizerCap = 4194304;
constexpr size_t kMostTokens = 30000;
constexpr auto kPollEvery = std::chrono::milliseconds(450);
// curl's own --max-time bounds the transfer; this only keeps a hung curl
// from holding the worker for ever.
constexpr auto kDownloadDeadline = std::chrono::seconds(1900);

// The pointer leads into `files`, so it holds only while that vector lives unchanged. Null when no
// entry has the name.
const ModelFileEntry* pinned(const std::vector<ModelFileEntry>& files, std::string_view name) {
  for (const ModelFileEntry& file : files)
    if (file.name == name) return &file;
  return nullptr;
}

// A path that does not exist is no error, so callers may delete before they write without asking
// first.
Status delete_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return os_error(ec.value(), "无法删除文件：" + path_text(path));
  return {};
}

Status make_parent(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return os_error(ec.value(), "无法创建文件夹：" + path_text(path.parent_path()));
  return {};
}

// None for a missing file as for any other error. An empty optional equals no size, so callers
// that compare it with a pinned size refuse a missing file without a separate test.
std::optional<uint64_t> file_size_of(const fs::path& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

// The vocabulary text of tokenizer.json: every token of model.vocab and a
// line feed, in id order.
Result<std::string> vocab_from_tokenizer(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return UserError("未找到分词字典", {os_error(errno).joined()});
  std::string text;
  const int err = read_all_capped(fd, kTokenizerCap, text);
  ::close(fd);
  if (err != 0) return UserError("未找到分词字典", {os_error(err).joined()});
  if (text.size() > kTokenizerCap) return UserError("分词字典文件过大");
  auto document = parse_json(text);
  TOVI_TRY(document);
  const Json* model = find_member(*document, "model");
  const Json* vocab = model ? find_member(*model, "vocab") : nullptr;
  if (!vocab || !vocab->is_object()) return UserError("找不到分词字典");
  if (vocab->size() > kMostTokens) return UserError("分词字典词项过多");
  // One slot for each token: ids that are all below the count and never repeat must fill 0 to n-1
  // exactly. With three tokens, ids 0, 1, 3 fail at the range test and 0, 2, 2 at the duplicate
  // test. The slots point at keys inside `document`, which must outlive them.
  std::vector<const std::string*> by_id(vocab->size(), nullptr);
  for (auto it = vocab->begin(); it != vocab->end(); ++it) {
    const Json& id = it.value();
    // The id becomes an index right below, so it must be an integer from 0 to n-1 here.
    if (!id.is_number_integer() || id.get<int64_t>() < 0 || id.get<uint64_t>() >= by_id.size())
      return UserError("分词编号无效");
    const std::string*& slot = by_id[id.get<size_t>()];
    if (slot) return UserError("分词编号重复");
    slot = &it.key();
  }
  std::string out;
  for (const std::string* token : by_id) {
    if (!token) return UserError("分词编号不连续");
    // The last token gets its line feed too; the text is hashed against the pin of vocab.txt, so
    // each byte counts.
    out += *token;
    out += '\n';
  }
  return out;
}

Result<std::string> local_vocab_text(const fs::path& source, const ModelFileEntry& vocab) {
  const fs::path text_file = source / kVocabFile;
  // Size alone decides between the two sources. A vocab.txt of another size, or none, leads to a
  // rebuild from tokenizer.json; one of the right size with wrong content is returned as it is and
  // refused by the digest check in verify_clip_model_dir.
  if (file_size_of(text_file) == vocab.size) {
    const int fd = ::open(text_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno, "无法读取文件：" + path_text(text_file));
    std::string text;
    const int err = read_all_capped(fd, vocab.size, text);
    ::close(fd);
    if (err != 0) return os_error(err, "无法读取文件：" + path_text(text_file));
    return text;
  }
  return vocab_from_tokenizer(source / "tokenizer.json");
}

// Where a download's progress goes and what stops it.
struct DownloadWatch {
  AppState& state;
  bool worker_mode;
};

// Reports the partial file's progress and answers whether the transfer
// must stop ("已停用").
Result<bool> poll_download(const DownloadWatch& watch, uint64_t have, uint64_t total) {
  if (watch.worker_mode) {
    auto on = visual_ai_enabled(watch.state);
    TOVI_TRY(on);
    if (!*on) return true;
  }
  // Asked in both modes, while the switch above counts only for the worker.
  if (model_request_cancelled(watch.state, kClipModelId)) return true;
  if (watch.worker_mode) {
    // Whole percent, rounded down: 50 of 200 bytes give 25, 399 of 400 give 99. A total of 0 gives
    // 0 instead of a division by zero.
    TOVI_TRY(set_visual_ai_state(watch.state, "downloading", "", total == 0 ? 0 : have * 100 / total));
  } else {
    TOVI_TRY(
        set_model_request_progress(watch.state, kClipModelId, static_cast<int64_t>(have), static_cast<int64_t>(total)));
  }
  return false;
}

Status download_clip_file(const DownloadWatch& watch, const ClipModelPins& pins, const ModelFileEntry& file,
                          const fs::path& target) {
  fs::path partial = target;
  // The partial lies beside its target in the staging folder, vocab.txt as vocab.download. It
  // therefore outlives a broken attempt, and a resumed job that gets the same staging folder goes
  // on from it.
  partial.replace_extension("download");
  // A partial that already has the full size leaves curl nothing to continue. It is either the
  // proven file, which is moved without any transfer, or useless, in which case the download
  // starts again from nothing.
  if (const auto size = file_size_of(partial); size && *size >= file.size) {
    auto digest = hash_clip_file(partial);
    TOVI_TRY(digest);
    if (*digest == file.sha256) return move_file_write_through(partial, target);
    TOVI_TRY(delete_file(partial));
  }
  const uint64_t have = file_size_of(partial).value_or(0);
  // Only the missing bytes need room: with 40 of 100 MB present, 60 MB are asked for. The
  // comparison keeps the unsigned subtraction from wrapping.
  TOVI_TRY(ensure_model_disk_space(target.parent_path(), file.size > have ? file.size - have : 0));

  const std::string url = model_hub_origin() + pins.repository + "/resolve/" + pins.revision + "/" + file.name;
  CurlConfig transfer;
  // With "fail" an HTTP error ends curl with a non-zero code; without it the server's error page
  // would land in the partial as if it were model data.
  transfer.flag("fail").flag("silent").flag("show-error").flag("location").set("retry", 2);
  transfer.set("connect-timeout", 15).set("max-time", 1800).set("max-filesize", static_cast<long long>(file.size));
  // "continue-at" with "-" lets curl take the offset from the length of the output file, which is
  // what resumes a partial. A transfer slower than 256 bytes a second for 45 seconds is given up.
  transfer.set("speed-time", 45).set("speed-limit", 256).set("continue-at", "-").set("output", partial.string());
  auto command = model_download_command(watch.state, url, transfer);
  TOVI_TRY(command);

  // The runner asks every 10 ms; every 450 ms this looks at the partial
  // file, reports progress and reads the switches. Any answer but "go on"
  // kills curl.
  std::optional<UserError> failure;
  bool oversize = false;
  auto next_poll = std::chrono::steady_clock::now() + kPollEvery;
  // The callback refers to locals of this function, so the command must not run after it returns.
  command->stop = [&]() {
    if (std::chrono::steady_clock::now() < next_poll) return false;
    next_poll = std::chrono::steady_clock::now() + kPollEvery;
    const uint64_t size = file_size_of(partial).value_or(0);
    if (size > file.size) {
      oversize = true;
      return true;
    }
    auto stop = poll_download(watch, size, file.size);
    if (!stop)
      failure = std::move(stop).error();
    else if (*stop)
      failure = UserError("已停用");
    return failure.has_value();
  };
  auto run = run_child(*command, kDownloadDeadline, 0);
  TOVI_TRY(run);
  // A body without a length can overrun the pin between two polls.
  if (oversize || file_size_of(partial).value_or(0) > file.size) {
    // Deleted rather than kept, since a partial longer than the pin can never be continued to the
    // right file.
    TOVI_TRY(delete_file(partial));
    return UserError("下载文件超过已固定的模型大小");
  }
  // Looked at before the exit code: a curl killed by the callback also ends badly, and the network
  // message would hide the real cause. The partial stays in both cases, so a later attempt
  // continues it.
  if (failure) return *failure;
  if (run->timed_out || run->exit_code != 0) return UserError("下载失败，请检查网络并重试");
  auto digest = hash_clip_file(partial);
  TOVI_TRY(digest);
  // A body that ended cleanly but has the wrong digest is dropped, or the next attempt would
  // append to its bad bytes.
  if (*digest != file.sha256) {
    (void)delete_file(partial);
    return UserError("下载文件校验失败");
  }
  return move_file_write_through(partial, target);
}

// Makes one pinned file present in the staging folder.
Status stage_clip_file(const DownloadWatch& watch, const ClipModelPins& pins, const ModelFileEntry& file,
                       const fs::path& staging) {
  const fs::path target = staging / file.name;
  TOVI_TRY(make_parent(target));
  std::error_code ec;
  // A file proven by an earlier attempt, or just copied from an older local folder, is kept here,
  // so a repeated install downloads only what is still missing or wrong.
  if (fs::exists(fs::symlink_status(target, ec))) {
    auto digest = hash_clip_file(target);
    TOVI_TRY(digest);
    if (*digest == file.sha256) return {};
    TOVI_TRY(delete_file(target));
  }
  return download_clip_file(watch, pins, file, target);
}

Result<ClipModelPins> checked_pins() {
  auto pins = clip_model_pins();
  TOVI_TRY(pins);
  if (!clip_model_pinned()) return UserError("当前安装缺少视觉检索组件");
  return pins;
}

// The returned check keeps a reference to `state`, so it must not outlive it.
ModelRuntimeCheck clip_runtime_check(AppState& state) {
  return [&state](const fs::path& folder) { return test_clip_model(state, folder); };
}

// The previous version's index is still the published one while another
// revision than the pinned one is active: installing now would strand it.
bool previous_index_pending(const ActiveModelVersion& status, const std::optional<PublishedClipIndex>& published,
                            std::string_view pinned_revision) {
  // Say the index names A, A is the previous version, B is active and the pins name C. Publishing
  // C would make B the previous version, and A, whose model the index needs for its queries, would
  // drop out of the selection. When B is itself the pinned revision, installing it again is let
  // through.
  return published && status.previous && status.previous->intact &&
         status.previous->revision == published->model_revision && status.active && status.active->intact &&
         status.active->revision != pinned_revision;
}

}  // namespace

Result<std::vector<ModelFileEntry>> pinned_clip_files() {
  auto pins = clip_model_pins();
  TOVI_TRY(pins);
  std::vector<ModelFileEntry> files;
  for (const SourceFile& file : pins->files) files.push_back(ModelFileEntry{file.name, file.bytes, file.sha256});
  return files;
}

// Never fails: when the pins cannot be read, the revision built into the program is returned.
std::string default_clip_revision(std::optional<std::string_view> revision) {
  if (revision) return std::string(*revision);
  auto pins = clip_model_pins();
  return pins ? pins->revision : std::string(CLIP_MODEL_REVISION);
}

std::vector<fs::path> legacy_clip_model_dirs(AppState& state) {
  auto pins = clip_model_pins();
  const std::string repository = pins ? pins->repository : std::string(CLIP_MODEL_REPOSITORY);
  std::vector<fs::path> dirs;
  // An empty variable counts as unset, because joining it with the repository would give a path
  // relative to the working directory.
  if (const char* dir = std::getenv("TOVI_MODEL_DIR"); dir && *dir) dirs.push_back(fs::path(dir) / repository);
  dirs.push_back(state.data_dir / "models-local" / repository);
  dirs.push_back(state.data_dir / "models" / repository);
  return dirs;
}

Result<std::string> hash_clip_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno, "无法读取文件：" + path_text(path));
  Sha256Stream stream = sha256_stream();
  std::string block(kHashBlock, '\0');
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    // A signal that interrupts the read is no failure; the same block is asked for again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return os_error(err, "无法读取文件：" + path_text(path));
    }
    if (got == 0) break;
    sha256_update(stream, std::string_view(block.data(), static_cast<size_t>(got)));
  }
  ::close(fd);
  return sha256_finish_hex(stream);
}

Status verify_clip_model_dir(AppState& state, const fs::path& source, const fs::path& staging) {
  auto files = pinned_clip_files();
  TOVI_TRY(files);
  const ModelFileEntry* model = pinned(*files, kModelFile);
  const ModelFileEntry* vocab = pinned(*files, kVocabFile);
  const fs::path source_model = source / kModelFile;
  // The size is compared before the digest, so a folder with another model is turned away without
  // reading it whole.
  if (!is_plain_file(source_model) || file_size_of(source_model) != model->size)
    return UserError("本地视觉模型不符合已固定版本");
  auto digest = hash_clip_file(source_model);
  TOVI_TRY(digest);
  if (*digest != model->sha256) return UserError("本地视觉模型不符合已固定版本");

  auto text = local_vocab_text(source, *vocab);
  TOVI_TRY(text);
  if (sha256_hex(*text) != vocab->sha256) return UserError("本地分词字典不符合已固定版本");
  if (model_request_cancelled(state, kClipModelId)) return UserError("已取消");

  const fs::path copy = staging / kModelFile;
  TOVI_TRY(make_parent(copy));
  // Goes before the space check, so that a copy left by an earlier attempt no longer takes up room
  // when the space is measured.
  TOVI_TRY(delete_file(copy));
  TOVI_TRY(ensure_model_disk_space(staging, model->size + vocab->size));
  // The digest above was taken from the source, not from this copy. The staging folder is hashed
  // again before it is published, which covers a copy that went wrong.
  TOVI_TRY(copy_into_new_file(source_model, copy));
  TOVI_TRY(delete_file(staging / kVocabFile));
  return write_new_file(staging / kVocabFile, *text);
}

Status test_clip_model(AppState& state, const fs::path& folder) {
  auto helper = spawn_clip_helper(state, folder);
  TOVI_TRY(helper);
  // Taken from the same folder as the model, so the check exercises both files of the version
  // together.
  auto vocab = load_clip_vocab(folder);
  TOVI_TRY(vocab);
  auto values = clip_request(*helper, 'T', bert_tokenize("测试", *vocab));
  TOVI_TRY(values);
  for (const float v : *values)
    if (!std::isfinite(v)) return UserError("视觉模型返回无效向量");
  return {};
}

Result<std::optional<ActiveClipModel>> verify_active_clip_model(AppState& state) {
  auto store = open_model_store(state.db, model_store_root(state));
  TOVI_TRY(store);
  auto status = active_model_version(*store, kClipModelId);
  TOVI_TRY(status);
  if (!status->active) return std::optional<ActiveClipModel>();
  if (!status->active->intact) return UserError("已激活的视觉模型校验失败，请重新安装或回退");
  return std::optional<ActiveClipModel>(ActiveClipModel{status->active->revision, status->active->folder});
}

// The guard is taken by value: the model lock and the job pass to the publish, and the caller can
// do nothing more with them.
Result<fs::path> publish_clip_version(AppState& state, InstallJobGuard guard) {
  stop_clip_helper();
  auto files = pinned_clip_files();
  TOVI_TRY(files);
  return publish_model_version(std::move(guard), std::move(*files), clip_runtime_check(state));
}

Result<fs::path> rollback_clip_version(AppState& state) {
  stop_clip_helper();
  auto store = open_model_store(state.db, model_store_root(state));
  TOVI_TRY(store);
  return rollback_model_version(*store, kClipModelId, clip_runtime_check(state));
}

Result<fs::path> install_clip_model(AppState& state, const std::optional<fs::path>& source, bool worker_mode) {
  stop_clip_helper();
  auto pins = checked_pins();
  TOVI_TRY(pins);
  auto files = pinned_clip_files();
  TOVI_TRY(files);
  auto store = open_model_store(state.db, model_store_root(state));
  TOVI_TRY(store);
  auto status = active_model_version(*store, kClipModelId);
  TOVI_TRY(status);
  auto published = read_published_clip_index(state.db);
  TOVI_TRY(published);
  // Refused before begin_model_install, so that no job row is written and no staging folder is
  // made.
  if (previous_index_pending(*status, *published, pins->revision))
    return UserError("上一版本的视觉索引正在更新，请完成或回退后再安装新版本");

  auto guard = begin_model_install(*store, kClipModelId, pins->revision, *files);
  TOVI_TRY(guard);
  const fs::path staging = guard->staging;
  // A folder the caller named must fit the pins by itself: any mismatch ends the install, and
  // nothing is downloaded to make up for it.
  if (source) {
    TOVI_TRY(verify_clip_model_dir(state, *source, staging));
  } else {
    auto removed = model_removal_recorded(*store, kClipModelId);
    TOVI_TRY(removed);
    // After a recorded removal the older folders are passed over, or the removed model would come
    // back from a leftover copy.
    if (!*removed) {
      for (const fs::path& legacy : legacy_clip_model_dirs(state)) {
        std::error_code ec;
        if (!fs::exists(legacy / kModelFile, ec)) continue;
        // A folder that does not fit the pins is no error here; the next one is tried, and the
        // downloads below serve when none fits.
        if (verify_clip_model_dir(state, legacy, staging)) break;
      }
    }
    const DownloadWatch watch{state, worker_mode};
    // Runs after an adopted copy as well, where stage_clip_file finds matching digests and
    // downloads nothing.
    for (const ModelFileEntry& file : *files) TOVI_TRY(stage_clip_file(watch, *pins, file, staging));
  }
  // The last look at the cancel mark in this function; the publish that follows is not stopped by
  // it here.
  if (model_request_cancelled(state, kClipModelId)) return UserError("已取消");
  return publish_clip_version(state, std::move(*guard));
}

}  // namespace tovi
