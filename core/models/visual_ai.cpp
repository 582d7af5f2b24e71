#include "core/models/visual_ai.h"

#include <bit>
#include <cstring>
#include <optional>

#include "core/models/clip_helper.h"
#include "core/models/clip_index.h"
#include "core/models/clip_install.h"
#include "core/models/model_removal.h"
#include "core/models/visual_ai_settings.h"
#include "core/runtime/lock_file.h"
#include "shared/model_pins.h"
#include "shared/platform_desktop.h"
#include "shared/process.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

constexpr const char* kComponentMissing = "当前安装缺少视觉检索组件";
constexpr const char* kUnreadableFile = "无法读取素材画面";
constexpr int64_t kSpawnGapMs = 1500;
constexpr int64_t kStaleStateMs = 2500;

Json off_status() { return Json{{"done", 0}, {"msg", ""}, {"pct", 0}, {"state", "off"}, {"todo", 0}}; }

// The revision the index is built for: the active version's, else the pinned one.
std::string index_revision(AppState& state) {
  auto active = verify_active_clip_model(state);
  if (active && *active) return (*active)->revision;
  return default_clip_revision();
}

int64_t integer_or_zero(const Json& value) { return value.is_number_integer() ? value.get<int64_t>() : 0; }

// The 2048 bytes of a vector: 512 little-endian floats.
std::string vector_blob(const ClipEmbedding& values) {
  std::string blob(values.size() * 4, '\0');
  for (size_t i = 0; i < values.size(); ++i) {
    const uint32_t bits = std::bit_cast<uint32_t>(values[i]);
    for (int b = 0; b < 4; ++b) blob[4 * i + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
  }
  return blob;
}

struct IndexAsset {
  int64_t id = 0;
  std::string path;
  std::string kind;
  int64_t mtime = 0;
  double duration = 0;
};

// The first asset after `after` that has no row of the vector revision for
// its present mtime. Carrying the last id keeps each query from walking the
// assets already embedded in this run.
Result<std::optional<IndexAsset>> next_asset(AppState& state, std::string_view vector_revision, int64_t after) {
  auto stmt =
      prepare(state.db,
              "SELECT a.id,a.path,a.kind,a.mtime,COALESCE(a.duration,0) FROM assets a LEFT JOIN tovi_clip_vectors e ON "
              "e.asset_id=a.id AND e.revision=? WHERE a.id>? AND a.missing=0 AND a.status=1 AND a.kind IN "
              "('image','video') AND (e.asset_id IS NULL OR e.mtime!=a.mtime) ORDER BY a.id LIMIT 1");
  TOVI_TRY(stmt);
  stmt->bind(1, vector_revision).bind(2, after);
  auto row = stmt->step();
  TOVI_TRY(row);
  if (!*row) return std::optional<IndexAsset>();
  return std::optional<IndexAsset>(
      IndexAsset{stmt->int64(0), stmt->text(1), stmt->text(2), stmt->int64(3), stmt->real(4)});
}

// Stores the asset's vector (or its failure) when the asset is still the
// one that was embedded; true when a row was written.
Result<bool> store_vector(AppState& state, const IndexAsset& asset, std::string_view vector_revision,
                          const Result<ClipEmbedding>& embedded) {
  auto tx = begin_immediate(state.db);
  TOVI_TRY(tx);
  auto same = prepare(state.db, "SELECT EXISTS(SELECT 1 FROM assets WHERE id=? AND mtime=? AND missing=0)");
  TOVI_TRY(same);
  same->bind(1, asset.id).bind(2, asset.mtime);
  auto row = same->step();
  TOVI_TRY(row);
  const bool unchanged = *row && same->int64(0) != 0;
  if (unchanged) {
    auto write = prepare(
        state.db, "INSERT OR REPLACE INTO tovi_clip_vectors(asset_id,revision,mtime,vec,fail) VALUES(?,?,?,?,?)");
    TOVI_TRY(write);
    write->bind(1, asset.id).bind(2, vector_revision).bind(3, asset.mtime);
    if (embedded) {
      const std::string blob = vector_blob(*embedded);
      if (sqlite3_bind_blob(write->get(), 4, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        return sqlite_error(state.db);
      write->bind(5, "");
    } else {
      write->bind_null(4).bind(5, embedded.error().message);
    }
    TOVI_TRY(write->run());
  }
  TOVI_TRY(tx->commit());
  return unchanged;
}

// The worker's own helper, proven with one text before the run begins.
Result<ClipHelper> start_tested_helper(AppState& state, const fs::path& folder, const ClipVocab& vocab) {
  auto helper = spawn_clip_helper(state, folder);
  TOVI_TRY(helper);
  TOVI_TRY(clip_request(*helper, 'T', bert_tokenize("测试", vocab)));
  return helper;
}

// The asset's embedding. A helper that fails (a broken pipe, a short or
// late answer) is started once more and the asset tried again, so that one
// dead helper does not write a failed row for every asset left; a second
// failure ends the run. Only a file that cannot be read is the asset's own
// failure, returned for its row.
Result<Result<ClipEmbedding>> embed_asset(AppState& state, std::optional<ClipHelper>& helper, const fs::path& folder,
                                          const IndexAsset& asset) {
  auto embedded = extract_clip_frame(state, *helper, asset.path, asset.kind, asset.duration);
  if (embedded || embedded.error().message == kUnreadableFile) return embedded;
  helper.reset();  // its memory lease goes before the new helper takes one
  auto fresh = spawn_clip_helper(state, folder);
  TOVI_TRY(fresh);
  helper.emplace(std::move(*fresh));
  embedded = extract_clip_frame(state, *helper, asset.path, asset.kind, asset.duration);
  if (embedded || embedded.error().message == kUnreadableFile) return embedded;
  return std::move(embedded).error();
}

// Steps 3 to 9 of a run; the caller holds .clip.lock and takes the error exit.
Status index_run(AppState& state) {
  auto active = verify_active_clip_model(state);
  TOVI_TRY(active);
  std::string revision;
  fs::path folder;
  if (*active) {
    revision = (*active)->revision;
    folder = (*active)->folder;
  } else {
    auto installed = install_clip_model(state, std::nullopt, true);
    TOVI_TRY(installed);
    revision = default_clip_revision();
    folder = *installed;
  }
  const std::string vectors = clip_vector_revision(revision);
  TOVI_TRY(set_visual_ai_state(state, "loading", "", 100));
  auto vocab = load_clip_vocab(folder);
  TOVI_TRY(vocab);
  auto started = start_tested_helper(state, folder, *vocab);
  TOVI_TRY(started);
  std::optional<ClipHelper> helper(std::move(*started));
  TOVI_TRY(set_visual_ai_state(state, "ready", "", 100));

  int64_t after = 0;
  for (;;) {
    auto on = visual_ai_enabled(state);
    TOVI_TRY(on);
    if (!*on) break;
    auto asset = next_asset(state, vectors, after);
    TOVI_TRY(asset);
    if (!*asset && after > 0) {
      // Once more from the start: an earlier asset changed during the run.
      after = 0;
      continue;
    }
    if (!*asset) break;
    auto embedded = embed_asset(state, helper, folder, **asset);
    TOVI_TRY(embedded);
    auto stored = store_vector(state, **asset, vectors, *embedded);
    TOVI_TRY(stored);
    // An asset changed meanwhile is picked again with its new mtime.
    if (*stored) after = (*asset)->id;
  }

  auto on = visual_ai_enabled(state);
  TOVI_TRY(on);
  if (!*on) return {};
  auto published = publish_clip_index(state, revision, folder);
  TOVI_TRY(published);
  if (!*published) TOVI_TRY(set_visual_ai_state(state, "ready", "已有搜索索引仍可使用，部分素材需重新索引", 100));
  return {};
}

// The error exit of a run: the state shows the error while visual search
// is on.
UserError end_with_error(AppState& state, UserError error) {
  auto on = visual_ai_enabled(state);
  if (!on) return std::move(on).error();
  if (*on) {
    if (auto written = set_visual_ai_state(state, "error", error.joined(), 0); !written)
      return std::move(written).error();
  }
  return error;
}

Result<Json> switch_on(AppState& state) {
  if (!visual_ai_available(state)) return UserError(kComponentMissing);
  TOVI_TRY(write_visual_setting(state, "ai", true));
  TOVI_TRY(set_visual_ai_state(state, "loading", "", 0));
  TOVI_TRY(write_visual_setting(state, "native_ai_spawn", 0));
  TOVI_TRY(clear_failed_clip_vectors(state.db, clip_vector_revision(index_revision(state))));
  TOVI_TRY(spawn_visual_ai_worker(state));
  return visual_ai_status(state);
}

Result<Json> switch_off(AppState& state) {
  TOVI_TRY(write_visual_setting(state, "ai", false));
  TOVI_TRY(set_visual_ai_state(state, "off", "", 0));
  stop_clip_helper();
  return visual_ai_status(state);
}

}  // namespace

bool visual_ai_available(AppState& state) { return clip_model_pinned() && probe_clip_helper(state); }

Result<Json> visual_ai_status(AppState& state) {
  auto on = visual_ai_enabled(state);
  TOVI_TRY(on);
  if (!*on) return off_status();
  if (!visual_ai_available(state))
    return Json{{"done", 0}, {"msg", kComponentMissing}, {"pct", 0}, {"state", "error"}, {"todo", 0}};
  auto stored = read_visual_setting(state, "native_ai_state");
  TOVI_TRY(stored);
  Json status = stored->is_object() ? *stored : Json{{"msg", ""}, {"pct", 0}, {"state", "loading"}};
  std::string revision = default_clip_revision();
  auto active = verify_active_clip_model(state);
  if (!active) {
    status["state"] = "error";
    status["msg"] = active.error().message;
  } else if (*active) {
    revision = (*active)->revision;
  } else if (status.value("state", "") == "ready") {
    status["state"] = "loading";
  }
  const std::string vectors = clip_vector_revision(revision);
  auto counts = read_clip_index_counts(state.db, vectors);
  TOVI_TRY(counts);
  auto published = read_published_clip_index(state.db);
  TOVI_TRY(published);
  status["revision"] = revision;
  status["publishedRevision"] = *published ? Json((*published)->model_revision) : Json(nullptr);
  status["done"] = counts->done;
  status["todo"] = counts->todo;
  return status;
}

Status spawn_visual_ai_worker(AppState& state) {
  auto last = read_visual_setting(state, "native_ai_spawn");
  TOVI_TRY(last);
  const int64_t now = now_ms();
  if (now - integer_or_zero(*last) < kSpawnGapMs) return {};
  TOVI_TRY(write_visual_setting(state, "native_ai_spawn", now));
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return os_error(ec.value(), "无法确定 tovi-core 程序路径");
  Command command;
  command.program = self.string();
  command.args = {"--worker", "visualAiWorker", "[]"};
  command.env = {{"TOVI_DATA_DIR", state.data_dir.string()}, {"TOVI_RESOURCES", state.resources_dir.string()}};
  // A thread of its own waits for the worker, so no start leaves a zombie.
  auto started = start_detached(command);
  TOVI_TRY(started);
  return {};
}

Status tick_visual_index(AppState& state) {
  auto on = visual_ai_enabled(state);
  TOVI_TRY(on);
  if (!*on || !visual_ai_available(state)) return {};
  auto status = visual_ai_status(state);
  TOVI_TRY(status);
  const std::string word = status->value("state", "");
  if (word == "ready") {
    if (integer_or_zero(json_member(*status, "todo")) > 0) return spawn_visual_ai_worker(state);
    return {};
  }
  if (word == "error") return {};
  if (now_ms() - integer_or_zero(json_member(*status, "time")) > kStaleStateMs) return spawn_visual_ai_worker(state);
  return {};
}

Result<bool> run_visual_ai_worker(AppState& state) {
  auto on = visual_ai_enabled(state);
  TOVI_TRY(on);
  if (!*on || !visual_ai_available(state)) return true;
  const fs::path lock_path = state.data_dir / ".clip.lock";
  auto lock = open_lock_file(lock_path, LockOpen::kCreateIfMissing);
  if (!lock) return end_with_error(state, std::move(lock).error());
  auto taken = try_lock_exclusive(*lock, lock_path);
  if (!taken || !*taken) return true;
  auto ran = index_run(state);
  lock->close();
  if (!ran) return end_with_error(state, std::move(ran).error());
  return true;
}

Result<Json> clip_adapter_install(AppState& state) {
  if (!probe_clip_helper(state)) return UserError(kComponentMissing);
  auto installed = install_clip_model(state, std::nullopt, false);
  if (!installed) return std::move(installed).error();
  return enable_visual_ai(state);
}

Result<Json> clip_adapter_import(AppState& state, const std::string& folder) {
  if (!probe_clip_helper(state)) return UserError(kComponentMissing);
  const fs::path path(folder);
  std::error_code ec;
  if (!path.is_absolute() || !fs::is_directory(path, ec)) return UserError("请选择本机视觉模型目录");
  auto installed = install_clip_model(state, path, false);
  if (!installed) return std::move(installed).error();
  return enable_visual_ai(state);
}

Result<Json> clip_adapter_remove(AppState& state) {
  if (auto off = disable_visual_ai(state); !off) return std::move(off).error();
  auto store = open_model_store(state.db, model_store_root(state));
  if (!store) return std::move(store).error();
  if (auto removed = remove_model(*store, kClipModelId); !removed) return std::move(removed).error();
  return json_result(visual_ai_status(state));
}

Result<Json> clip_adapter_rollback(AppState& state) {
  if (!probe_clip_helper(state)) return UserError(kComponentMissing);
  // rollback_clip_version stops this process's resident helper first.
  auto rolled = rollback_clip_version(state);
  if (!rolled) return std::move(rolled).error();
  return enable_visual_ai(state);
}

Result<Json> enable_visual_ai(AppState& state) { return switch_on(state); }

Result<Json> disable_visual_ai(AppState& state) { return switch_off(state); }

namespace {

Result<Json> enable_method(AppState& state, const MethodRow&, const JsonArgs&) { return switch_on(state); }

Result<Json> disable_method(AppState& state, const MethodRow&, const JsonArgs&) { return switch_off(state); }

Result<Json> status_method(AppState& state, const MethodRow&, const JsonArgs&) { return visual_ai_status(state); }

// The switch and its status; the index worker runs in a process of its
// own, started with --worker.
constexpr MethodRow kRows[] = {
    {.name = "aiEnable", .run = enable_method},
    {.name = "aiDisable", .run = disable_method},
    {.name = "aiStatus", .run = status_method, .read_only = true},
    {.name = "visualAiWorker", .run = state_handler<run_visual_ai_worker>, .worker_only = true},
};

}  // namespace

MethodRows visual_ai_methods() { return kRows; }

}  // namespace tovi
