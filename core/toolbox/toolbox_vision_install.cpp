/*
 * Installs, removes and rolls back the offline image models and carries older files over into the
 * model store. An install fills a staging folder from a chosen file, an older file or a download,
 * proves size and digest, adds the notices, and publishes only if the helper can load the result.
 * Progress and cancellation go through one shared function during copying, downloading and
 * publishing. Migration is an ordinary install with the older file as its source.
 */
#include "core/toolbox/toolbox_vision_install.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <optional>
#include <vector>

#include "core/models/model_install.h"
#include "core/models/model_policy.h"
#include "core/models/model_removal.h"
#include "core/models/model_requests.h"
#include "core/models/model_store.h"
#include "core/runtime/diagnostics.h"
#include "core/runtime/jobs.h"
#include "core/toolbox/toolbox_process.h"
#include "core/toolbox/toolbox_vision.h"
#include "shared/files.h"
#include "shared/model_pins.h"
#include "shared/paths.h"
#include "shared/platform_texts.h"
#include "shared/process.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kCopyBlock = 256 * 1024;
constexpr auto kCopyReportEvery = std::chrono::milliseconds(250);
constexpr auto kDownloadPollEvery = std::chrono::milliseconds(500);
// curl's own --max-time, with a margin for it to notice and exit.
constexpr auto kDownloadDeadline = std::chrono::seconds(1800 + 60);
// curl's transfer options after the hub's: resumable, bounded in time and
// speed, failing on HTTP errors.
CurlConfig download_options(uint64_t expected, const fs::path& partial) {
  // With "-" curl works out the resume point from the size of the output file, which is why an
  // interrupted partial is kept. A transfer below 256 bytes a second for 45 seconds is given up.
  CurlConfig config;
  config.flag("fail").flag("silent").flag("show-error").flag("location").set("retry", 2).set("connect-timeout", 15);
  config.set("speed-time", 45).set("speed-limit", 256).set("continue-at", "-").set("max-time", 1800);
  config.set("max-filesize", static_cast<long long>(expected)).set("output", partial.string());
  return config;
}
// Used where cancellation has to travel as an error, namely out of the running download and out of
// the publish check. At its own checkpoints install_vision_model answers null instead.
constexpr const char* kCancelled = "已取消";
constexpr const char* kDownloadIncomplete = "模型下载未完成，请重试（已下载部分将保留）";

// The files shipped beside the manifest that every installed version carries.
Result<std::string> shipped_text(const AppState& state, const std::string& name) {
  return read_file_capped(state.resources_dir / "vision-models" / name, 1 << 20);
}

// Reads all shipped texts before writing the first file, so a missing one fails without leaving a
// partial set in staging. The entry is saved as given, including any overrides, and the card for
// the kind gets a common name: model-card-cutout.md becomes model-card.md.
Status write_notices(const AppState& state, const std::string& kind, const Json& entry, const fs::path& staging) {
  auto notices = shipped_text(state, "MODEL-NOTICES.md");
  TOVI_TRY(notices);
  // The runtime line names this platform's runtime files.
  const std::string marker = "@RUNTIME@";
  // Only the first marker is replaced, and a text without one is written unchanged.
  if (const size_t at = notices->find(marker); at != std::string::npos)
    notices->replace(at, marker.size(), kVisionRuntimeNotice);
  auto licence = shipped_text(state, "LaMa-LICENSE");
  TOVI_TRY(licence);
  auto card = shipped_text(state, "model-card-" + kind + ".md");
  TOVI_TRY(card);
  TOVI_TRY(write_file_atomic(staging / "model-source.json", entry.dump(2) + "\n"));
  TOVI_TRY(write_file_atomic(staging / "MODEL-NOTICES.md", *notices));
  TOVI_TRY(write_file_atomic(staging / "LaMa-LICENSE", *licence));
  TOVI_TRY(write_file_atomic(staging / "model-card.md", *card));
  return {};
}

// A file that does not exist counts as removed, because fs::remove reports no error for it.
// Callers use this to clear a path without testing it first.
Status remove_file(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) return os_error(ec.value(), "无法删除文件：" + path_text(file));
  return {};
}

// Copies `source` into a new `partial` in blocks, reporting progress at
// most every 250 ms. True when cancelled (the partial copy stays).
Result<bool> copy_model_file(AppState& state, const std::string& kind, const fs::path& source, const fs::path& partial,
                             uint64_t total) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return os_error(errno, "无法打开文件：" + path_text(source));
  // Closes the descriptor on every way out, including the early returns hidden in TOVI_TRY.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } close_in{in};
  // An earlier partial goes first: it would make the exclusive creation below fail, and its space
  // is free again when the disk check runs.
  TOVI_TRY(remove_file(partial));
  TOVI_TRY(ensure_model_disk_space(partial.parent_path(), total));
  // O_EXCL and O_NOFOLLOW make sure a new file is created; if something reappears at this path,
  // even a link, the copy fails instead of writing into it.
  const int out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) return os_error(errno, "无法创建文件：" + path_text(partial));
  Closer close_out{out};

  std::vector<char> block(kCopyBlock);
  uint64_t copied = 0;
  auto last_report = Clock::now();
  for (;;) {
    const ssize_t got = ::read(in, block.data(), block.size());
    // A read interrupted by a signal has moved no data, so it is simply tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return os_error(errno, "无法读取文件：" + path_text(source));
    if (got == 0) break;
    if (const int err = write_all(out, std::string_view(block.data(), static_cast<size_t>(got))))
      return os_error(err, "无法写入文件：" + path_text(partial));
    copied += static_cast<uint64_t>(got);
    if (Clock::now() - last_report >= kCopyReportEvery) {
      last_report = Clock::now();
      // Cancellation is noticed only together with a report. A copy that finishes within 250 ms
      // never gets here, which is why the caller reports once more at the end.
      auto cancelled = update_model_request_progress(state, kind, copied, total);
      TOVI_TRY(cancelled);
      if (*cancelled) return true;
    }
  }
  // Forces the data to disk before success is reported, so that the caller's later rename does not
  // give the final name to bytes that exist only in memory.
  if (::fsync(out) != 0) return os_error(errno, "无法写入文件：" + path_text(partial));
  return false;
}

// The checks of the install job's files up to the runtime check.
Status check_source_choice(const Json& options, const Json& entry) {
  // A text under "source" takes precedence over "download" and must be an absolute path to a file
  // that already matches the pins. Otherwise "download" has to be exactly true. Because this runs
  // before a job begins, a wrong file is refused without touching staging.
  const Json* source = find_member(options, "source");
  if (source && source->is_string()) {
    const fs::path path = source->get<std::string>();
    std::error_code ec;
    if (!path.is_absolute() || !fs::is_regular_file(path, ec)) return UserError("请选择本机 ONNX 模型文件");
    return verify_vision_model_file(path, entry);
  }
  if (json_member(options, "download") != true) return UserError("请明确选择下载模型或本机 ONNX 文件");
  // Without a pinned digest nothing downloaded could be proven.
  if (member_text(entry, "sha256").empty()) return UserError("模型 SHA-256 校验失败，请重新安装指定版本");
  return {};
}

ModelRuntimeCheck load_check(AppState& state, const fs::path& helper, const std::string& kind) {
  // The helper path and the kind are captured by copy, so the check does not depend on the
  // caller's variables. `state` is captured by reference and must outlive the check.
  return [&state, helper, kind](const fs::path& folder) -> Status {
    return check_vision_model(state, helper, kind, folder / "model.onnx");
  };
}

}  // namespace

// Stores the progress first and then asks two sources for cancellation: the model request, and the
// job if the request was not cancelled. True means stop, and an error means that progress or the
// checkpoint failed; callers have to tell the two apart.
Result<bool> update_model_request_progress(AppState& state, const std::string& model_id, uint64_t done,
                                           uint64_t total) {
  TOVI_TRY(set_model_request_progress(state, model_id, static_cast<int64_t>(done), static_cast<int64_t>(total)));
  if (model_request_cancelled(state, model_id)) return true;
  return job_checkpoint(state, done, total);
}

Status download_vision_model(AppState& state, const std::string& kind, const Json& entry, const fs::path& partial,
                             uint64_t expected) {
  std::error_code ec;
  // symlink_status does not follow a link, so a link at this path is refused as an invalid cache
  // instead of having its target extended.
  const fs::file_status found = fs::symlink_status(partial, ec);
  if (fs::exists(found)) {
    if (!fs::is_regular_file(found)) return UserError("模型下载缓存无效");
    const uintmax_t size = fs::file_size(partial, ec);
    // A partial at or above full size leaves nothing to resume. If it verifies, no download is
    // needed; if not, it is deleted and the download starts at zero. A smaller partial is left for
    // curl to continue.
    if (!ec && size >= expected) {
      if (verify_vision_model_file(partial, entry)) return {};
      TOVI_TRY(remove_file(partial));
    }
  }
  // The address contains the pinned revision, so the file asked for belongs to the entry's digest
  // and size.
  const std::string url = model_hub_origin() + member_text(entry, "repository") + "/resolve/" +
                          member_text(entry, "revision") + "/" + member_text(entry, "file");
  auto current = [&partial]() -> uint64_t {
    std::error_code size_ec;
    const uintmax_t size = fs::file_size(partial, size_ec);
    return size_ec ? 0 : size;
  };
  const uint64_t have = current();
  // Only the missing part needs space: with 400 of 1000 bytes present, 600 are asked for. A
  // partial deleted above counts as zero.
  TOVI_TRY(ensure_model_disk_space(partial.parent_path(), expected > have ? expected - have : 0));

  auto command = model_download_command(state, url, download_options(expected, partial));
  TOVI_TRY(command);

  // The runner polls this every 10 ms; every 500 ms it looks at the file,
  // stores progress and asks for cancellation, and any failure stops curl.
  std::optional<UserError> failure;
  auto next_poll = Clock::now() + kDownloadPollEvery;
  command->stop = [&]() {
    if (Clock::now() < next_poll) return false;
    next_poll = Clock::now() + kDownloadPollEvery;
    const uint64_t size = current();
    // Stops a transfer that grows beyond the pinned size while it is still running, instead of
    // letting it fill the disk.
    if (size > expected) {
      failure = UserError("模型下载超过固定大小，请重试");
      return true;
    }
    auto cancelled = update_model_request_progress(state, kind, size, expected);
    if (!cancelled)
      failure = std::move(cancelled).error();
    else if (*cancelled)
      failure = UserError(kCancelled);
    return failure.has_value();
  };
  auto run = run_child(*command, kDownloadDeadline, 64 * 1024);
  TOVI_TRY(run);
  // Has to come before the exit code is looked at: a stopped curl also ends abnormally, and the
  // user would otherwise read "incomplete" instead of the cancellation or the real error.
  if (failure) return *failure;
  // Catches bytes that arrived after the last poll. The digest is not checked here;
  // install_vision_model does that for copies and downloads alike.
  if (current() > expected) return UserError("模型下载超过固定大小，请重试");
  if (run->timed_out || run->exit_code != 0) return UserError(kDownloadIncomplete);
  return {};
}

// Checks the helper and the source before the store begins a job, so an unusable runtime costs no
// transfer. A cancellation at one of its own checkpoints answers null, and success answers the
// model's status record. The version becomes active only through publish_model_version at the end.
Result<Json> install_vision_model(AppState& state, const std::string& kind, const Json& options) {
  auto entry = builtin_vision_model(state, kind);
  TOVI_TRY(entry);
  // The import picker answers an explicit null when the user cancelled it.
  if (const Json* source = find_member(options, "source");
      source && source->is_null() && json_member(options, "download") != true)
    return Json(nullptr);
  auto helper = probe_vision_helper(state.resources_dir);
  TOVI_TRY(helper);
  auto store = open_model_store(state.db, model_store_root(state));
  TOVI_TRY(store);
  TOVI_TRY(check_source_choice(options, *entry));
  const Json* source_member = find_member(options, "source");
  std::optional<fs::path> source;
  if (source_member && source_member->is_string()) source = fs::path(source_member->get<std::string>());

  const std::string revision = member_text(*entry, "revision");
  const Json& bytes = json_member(*entry, "bytes");
  if (!bytes.is_number_unsigned()) return UserError("本机图片模型清单无效");
  const uint64_t total = bytes.get<uint64_t>();
  auto version = active_model_version(*store, kind);
  TOVI_TRY(version);
  // With the wanted revision active and intact nothing is transferred, even if a source file was
  // given; the model only has to prove that it loads. A damaged version or another revision goes
  // on to a full install.
  if (version->active && version->active->revision == revision && version->active->intact) {
    TOVI_TRY(active_vision_model(state, kind));
    return vision_model_status(state, kind);
  }

  auto job =
      begin_model_install(*store, kind, revision, {ModelFileEntry{"model.onnx", total, member_text(*entry, "sha256")}});
  TOVI_TRY(job);
  const fs::path staging = job->staging;
  const fs::path partial = staging / "model.partial";
  const fs::path model = staging / "model.onnx";

  TOVI_TRY(set_model_request_progress(state, kind, 0, static_cast<int64_t>(total)));
  if (model_request_cancelled(state, kind)) return Json(nullptr);
  auto checkpoint = job_checkpoint(state, 0, total);
  TOVI_TRY(checkpoint);
  if (*checkpoint) return Json(nullptr);

  std::error_code ec;
  // A model.onnx already in staging that matches the pins is used as it is, which skips the
  // transfer. A link there does not count, because symlink_status does not follow it.
  const bool resumed = fs::is_regular_file(fs::symlink_status(model, ec)) && verify_vision_model_file(model, *entry);
  if (!resumed) {
    std::optional<fs::path> copy_from = source;
    if (!copy_from) {
      auto removed = model_removal_recorded(*store, kind);
      TOVI_TRY(removed);
      const fs::path legacy = legacy_vision_model_path(state.data_dir, kind);
      // Without a chosen file, a matching older copy saves the download. After a recorded removal
      // it is left alone, and the model is fetched anew.
      if (!*removed && fs::is_regular_file(legacy, ec) && verify_vision_model_file(legacy, *entry)) copy_from = legacy;
    }
    if (copy_from) {
      auto cancelled = copy_model_file(state, kind, *copy_from, partial, total);
      TOVI_TRY(cancelled);
      if (*cancelled) return Json(nullptr);
    } else {
      TOVI_TRY(download_vision_model(state, kind, *entry, partial, total));
    }
    auto cancelled = update_model_request_progress(state, kind, total, total);
    TOVI_TRY(cancelled);
    if (*cancelled) return Json(nullptr);
    // Checks the bytes that actually arrived, even for a source verified earlier, since that file
    // could have changed before or during the copy. A bad partial is deleted so that the next
    // attempt does not resume from it; a failure to delete does not hide the real error.
    if (auto verified = verify_vision_model_file(partial, *entry); !verified) {
      fs::remove(partial, ec);
      return std::move(verified).error();
    }
    // Only verified bytes get the name model.onnx. Whatever held that name had failed the check
    // for reuse, so it is cleared first.
    TOVI_TRY(remove_file(model));
    fs::rename(partial, model, ec);
    if (ec) return os_error(ec.value(), "无法重命名文件：" + path_text(partial));
  }
  TOVI_TRY(write_notices(state, kind, *entry, staging));

  const ModelRuntimeCheck check = load_check(state, *helper, kind);
  // The job is moved away here and must not be used afterwards; `staging` is a separate copy of
  // its path. The callback offers a last chance to cancel before the load check, and its error
  // keeps the version from being accepted.
  auto published = publish_model_version(std::move(job).value(), std::nullopt, [&](const fs::path& folder) -> Status {
    auto cancelled = update_model_request_progress(state, kind, total, total);
    TOVI_TRY(cancelled);
    if (*cancelled) return UserError(kCancelled);
    return check(folder);
  });
  TOVI_TRY(published);
  return vision_model_status(state, kind);
}

Result<Json> remove_vision_model(AppState& state, const std::string& kind) {
  TOVI_TRY(builtin_vision_model(state, kind));
  auto store = open_model_store(state.db, model_store_root(state));
  TOVI_TRY(store);
  TOVI_TRY(remove_model(*store, kind));
  const fs::path legacy = legacy_vision_model_path(state.data_dir, kind);
  // The older file goes too, since active_vision_model can fall back to it. Only a plain file is
  // deleted; a link at that path stays. The store is changed first, so a failure here comes after
  // the removal there.
  if (is_plain_file_nofollow(legacy)) TOVI_TRY(remove_file(legacy));
  return vision_model_status(state, kind);
}

Result<Json> rollback_vision_model(AppState& state, const std::string& kind) {
  TOVI_TRY(builtin_vision_model(state, kind));
  // The helper is needed before the store is touched, because the rollback is given the same load
  // check as an install.
  auto helper = probe_vision_helper(state.resources_dir);
  TOVI_TRY(helper);
  auto store = open_model_store(state.db, model_store_root(state));
  TOVI_TRY(store);
  TOVI_TRY(rollback_model_version(*store, kind, load_check(state, *helper, kind)));
  return vision_model_status(state, kind);
}

// Success also means that there was nothing to do: no older file, a version already active, or a
// recorded removal. These tests come before the manifest is read and the file is hashed, so the
// usual call stays cheap.
Status migrate_legacy_vision_model(AppState& state, const std::string& kind) {
  // Most libraries never had an older model file: nothing to read then.
  const fs::path legacy = legacy_vision_model_path(state.data_dir, kind);
  std::error_code ec;
  if (!fs::is_regular_file(legacy, ec)) return {};
  auto store = open_model_store(state.db, model_store_root(state));
  TOVI_TRY(store);
  auto version = active_model_version(*store, kind);
  TOVI_TRY(version);
  if (version->active) return {};
  auto removed = model_removal_recorded(*store, kind);
  TOVI_TRY(removed);
  if (*removed) return {};
  auto entry = builtin_vision_model(state, kind);
  TOVI_TRY(entry);
  // An older file that does not match the pins is left where it is without an error, and the user
  // can still install the model by hand.
  if (!verify_vision_model_file(legacy, *entry)) return {};
  // The file goes in as a local source, so it is copied and the original stays in its place.
  auto installed = install_vision_model(state, kind, Json{{"source", legacy.string()}});
  TOVI_TRY(installed);
  return {};
}

void migrate_legacy_vision_models(AppState& state) {
  for (const char* kind : {"cutout", "erase"}) {
    // Each kind is handled on its own: a failure for "cutout" is recorded and printed, and "erase"
    // still gets its turn. The caller sees no error.
    auto migrated = migrate_legacy_vision_model(state, kind);
    if (migrated) continue;
    record_diagnostic_event(DiagnosticCode::kModelOperationFailed);
    std::fprintf(stderr, "图片模型迁移：%s\n", migrated.error().joined().c_str());
  }
}

}  // namespace tovi
