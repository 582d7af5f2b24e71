/*
 * Decides whether an offline image model can be used, and gives the path of the file to run. A
 * request goes from the manifest entry to the helper program, then to the active version in the
 * model store or an older file, and ends with a trial load in the helper. Successful helper probes
 * and trial loads are remembered in two process-wide sets, while failures are tried again each
 * time. The status call runs the same path and turns its errors into text.
 */
#include "core/toolbox/toolbox_vision.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "core/models/model_policy.h"
#include "core/models/model_removal.h"
#include "core/models/model_store.h"
#include "core/toolbox/toolbox_process.h"
#include "shared/hash.h"
#include "shared/model_pins.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"
#include "shared/platform_texts.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

constexpr size_t kProbeOutputCap = 64 * 1024;
constexpr size_t kManifestCap = 64 * 1024;

// Fingerprints of checks that passed, kept for the life of the process so
// that repeated runs and status reads cost a few stat calls. A changed file
// changes its fingerprint, so the check runs again.
struct FingerprintSet {
  // Guards `known` for one call at a time, not for a check followed by an add. Two threads may
  // therefore both miss and both run the same check; adding the result twice changes nothing.
  std::mutex lock;
  std::set<std::string> known;

  bool contains(const std::string& print) {
    std::lock_guard guard(lock);
    return known.contains(print);
  }
  void add(const std::string& print) {
    std::lock_guard guard(lock);
    known.insert(print);
  }
};

// The two sets stay apart because their keys prove different things: a runtime that answers
// correctly here, a model that loads in a given helper below. Static locals are initialised once,
// even when threads race to the first call.
FingerprintSet& probed_runtimes() {
  static FingerprintSet set;
  return set;
}
FingerprintSet& loadable_models() {
  static FingerprintSet set;
  return set;
}

// Path, size and modification time in nanoseconds.
Result<std::string> file_fingerprint(const fs::path& file) {
  // stat follows links, so a replaced target changes the fingerprint as well. A size of 10 and a
  // time of 5 s and 20 ns give the ending "|10|5000000020". A missing file is an error, not an
  // empty fingerprint.
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return os_error(errno, "无法读取文件：" + path_text(file));
  const int64_t nanos = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  return file.string() + "|" + std::to_string(st.st_size) + "|" + std::to_string(nanos);
}

Result<Json> parse_helper_answer(const std::string& out) {
  // The last argument turns exceptions off, so malformed output comes back as a discarded value
  // and becomes an ordinary error.
  Json answer = Json::parse(out, nullptr, false);
  if (answer.is_discarded()) return UserError("本机图片模型组件的应答不是有效的 JSON");
  return answer;
}

// Only the JSON value true counts; a number 1 or the text "true" does not.
bool is_true(const Json& object, const char* key) { return json_member(object, key) == true; }

}  // namespace

Result<Json> builtin_vision_model(const AppState& state, const std::string& kind) {
  const fs::path file = state.resources_dir / "vision-models" / "manifest.json";
  auto text = read_file_capped(file, kManifestCap);
  if (!text) return UserError::wrap("本机图片模型清单无法读取", text.error());
  const Json manifest = Json::parse(*text, nullptr, false);
  // Invalid JSON gives a discarded value, which is not an object, so a parse failure and a wrong
  // shape end in the same error.
  const Json* models = manifest.is_object() ? find_member(manifest, "models") : nullptr;
  if (!models || !models->is_array()) return UserError("本机图片模型清单无效");
  for (const Json& model : *models) {
    if (!model.is_object() || json_member(model, "id") != kind) continue;
    Json entry = model;
    // Overrides are laid over a copy of the entry member by member: an override with only "sha256"
    // changes the digest and leaves the name, size and revision as shipped.
    const Json overrides = model_pin_overrides(kind);
    for (auto member = overrides.begin(); member != overrides.end(); ++member) entry[member.key()] = member.value();
    return entry;
  }
  return UserError("未知的本机图片模型");
}

Result<fs::path> probe_vision_helper(const fs::path& resources) {
  const fs::path helper = native_tool_path(resources, "tovi-vision");
  if (!is_native_executable(helper)) return UserError(kVisionHelperMissing);
  auto print = file_fingerprint(helper);
  TOVI_TRY(print);
  // The key joins the fingerprints of the program and every runtime file, so replacing any one of
  // them forces a new probe. A missing runtime file fails here, before the program is started.
  std::string runtime = *print;
  for (const char* name : kVisionRuntimeFiles) {
    auto part = file_fingerprint(helper.parent_path() / name);
    TOVI_TRY(part);
    runtime += "\n" + *part;
  }
  if (probed_runtimes().contains(runtime)) return helper;

  auto out = run_tool_process(helper, {"--runtime-info"}, 5, kProbeOutputCap);
  TOVI_TRY(out);
  auto answer = parse_helper_answer(*out);
  TOVI_TRY(answer);
  const Json& version = json_member(*answer, "protocolVersion");
  // The type is tested as well as the value because the JSON library treats 1.0 and 1 as equal.
  if (!version.is_number_integer() || version != 1 || json_member(*answer, "provider") != "CPU" ||
      json_member(*answer, "runtimeVersion") != kVisionRuntimeVersion)
    return UserError("本机图片模型运行时不兼容");
  // Reached only after the whole answer was accepted. The fingerprints were taken before the run,
  // so files swapped since then do not match this key.
  probed_runtimes().add(runtime);
  return helper;
}

Status check_vision_model(AppState& state, const fs::path& helper, const std::string& kind, const fs::path& model) {
  // The variable holds 1536 MiB, or 1,610,612,736 bytes, of the budget until the function returns,
  // which covers the helper's whole run.
  auto lease = acquire_model_memory(state, kVisionModelLease);
  TOVI_TRY(lease);
  auto out = run_tool_process(helper, {"--check-model", kind, model.string()}, 15, kProbeOutputCap);
  TOVI_TRY(out);
  auto answer = parse_helper_answer(*out);
  TOVI_TRY(answer);
  if (!is_true(*answer, "sessionLoaded") || !is_true(*answer, "ioValidated")) return UserError("本机模型无法载入");
  return {};
}

fs::path legacy_vision_model_path(const fs::path& library, const std::string& kind) {
  return library / "工具模型" / "windows-onnx" / kind / "model.onnx";
}

// Prefers the store's active version and looks at the older location only when there is none.
// Whichever file is chosen must then have loaded once in the present helper. The first call after
// a change can therefore take a model lease and start a process, while later calls mostly compare
// fingerprints.
Result<fs::path> active_vision_model(AppState& state, const std::string& kind) {
  auto entry = builtin_vision_model(state, kind);
  TOVI_TRY(entry);
  auto helper = probe_vision_helper(state.resources_dir);
  TOVI_TRY(helper);
  auto store = open_model_store(state.db, model_store_root(state));
  TOVI_TRY(store);
  auto version = active_model_version(*store, kind);
  TOVI_TRY(version);

  fs::path candidate;
  bool legacy = false;
  if (version->active) {
    // A damaged active version is an error, with no fallback to the older file, so the user learns
    // that a repair or rollback is needed.
    if (!version->active->intact) return UserError("已激活的图片模型文件不完整，请重新安装或回退");
    candidate = version->active->folder / "model.onnx";
  } else {
    auto removed = model_removal_recorded(*store, kind);
    TOVI_TRY(removed);
    // A recorded removal outranks an older file still on disk; otherwise a model the user removed
    // would come back.
    if (*removed) return UserError("此模型已移除，请重新安装");
    candidate = legacy_vision_model_path(state.data_dir, kind);
    legacy = true;
  }
  // Without a pinned digest no file can be proven to be the model, so the
  // model reads as missing whatever lies on disk.
  const std::string missing = "请先下载或选择本机 " + member_text(*entry, "name") + " 模型";
  std::error_code ec;
  if (member_text(*entry, "sha256").empty() || !fs::is_regular_file(candidate, ec)) return UserError(missing);

  auto helper_print = file_fingerprint(*helper);
  TOVI_TRY(helper_print);
  auto model_print = file_fingerprint(candidate);
  TOVI_TRY(model_print);
  // The helper is part of the key, so a model proven with one helper is tried again after the
  // program is replaced.
  const std::string print = *helper_print + ":" + *model_print;
  if (loadable_models().contains(print)) return candidate;
  // An older file has no version record in the store, so its size and digest are checked here
  // before the helper opens it.
  if (legacy) TOVI_TRY(verify_vision_model_file(candidate, *entry));
  TOVI_TRY(check_vision_model(state, *helper, kind, candidate));
  loadable_models().add(print);
  return candidate;
}

Status verify_vision_model_file(const fs::path& file, const Json& entry) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(file, ec);
  if (ec) return os_error(ec.value(), "无法读取文件：" + path_text(file));
  // The size is compared first, so a wrong file is refused without hashing it. A size in the
  // manifest that is not an unsigned number counts as a mismatch.
  const Json& bytes = json_member(entry, "bytes");
  if (!bytes.is_number_unsigned() || bytes.get<uintmax_t>() != size)
    return UserError("模型文件大小不匹配，请选择指定的 ONNX 模型");
  const std::string expected = member_text(entry, "sha256");
  auto digest = sha256_file(file);
  TOVI_TRY(digest);
  if (expected.empty() || *digest != expected) return UserError("模型 SHA-256 校验失败，请重新安装指定版本");
  return {};
}

Json vision_model_status(AppState& state, const std::string& kind) {
  auto entry = builtin_vision_model(state, kind);
  if (!entry) {
    // An unknown kind gives null, while the two known kinds still get a record that explains why
    // they are unusable.
    if (kind != "cutout" && kind != "erase") return nullptr;
    // Without its shipped manifest the installation is incomplete: a
    // missing helper says so best, else the manifest's own failure.
    auto helper = probe_vision_helper(state.resources_dir);
    const UserError& why = helper ? entry.error() : helper.error();
    return Json{{"id", kind}, {"runtimeAvailable", helper.ok()}, {"ready", false}, {"reason", why.joined()}};
  }
  Json status = std::move(entry).value();
  // The helper is probed on its own so that the record can tell a broken runtime from a missing
  // model: with a working helper "runtimeAvailable" stays true while "ready" is false.
  auto helper = probe_vision_helper(state.resources_dir);
  status["runtimeAvailable"] = helper.ok();
  if (!helper) {
    status["ready"] = false;
    status["reason"] = helper.error().joined();
    return status;
  }
  auto model = active_vision_model(state, kind);
  status["ready"] = model.ok();
  status["reason"] = model ? std::string() : model.error().joined();
  return status;
}

}  // namespace tovi
