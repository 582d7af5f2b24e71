#include "core/service/background.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "core/capture/recording_recovery.h"
#include "core/library/catalog.h"
#include "core/library/fts.h"
#include "core/library/import_queue.h"
#include "core/library/prompt_scan.h"
#include "core/models/models.h"
#include "core/runtime/checksums.h"
#include "core/runtime/diagnostics.h"
#include "core/runtime/jobs.h"
#include "core/service/leftover_sweep.h"
#include "core/service/request_service.h"
#include "core/speech/speech.h"
#include "core/speech/speech_install.h"
#include "core/toolbox/toolbox.h"
#include "core/toolbox/toolbox_vision_install.h"

namespace tovi {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// How an error is written after a prefix: the message alone, or with causes.
enum class Detail { kMessage, kWithCauses };

void report(DiagnosticCode code, const char* prefix, const UserError& error, Detail detail) {
  record_diagnostic_event(code);
  const std::string text = detail == Detail::kMessage ? error.message : error.joined();
  std::fprintf(stderr, "%s%s\n", prefix, text.c_str());
}

// Runs queued toolbox jobs one at a time, forever. Only another connection
// queues a job, this process's or another's, and each such commit moves the
// database's data version: while it stands where it stood before a claim
// that found the queue empty, the next claim would find it empty too, and
// is skipped. A claim takes the write lock; reading the version does not.
void native_jobs_thread() {
  auto state = open_state_rw();
  if (!state) {
    report(DiagnosticCode::kToolboxFailed, "后台工具：", state.error(), Detail::kWithCauses);
    return;
  }
  int64_t found_empty_at = -1;  // none: data versions are never negative
  for (;;) {
    // Read before the claim, so that a job queued during it moves the
    // version past the one kept.
    auto version = query_count(state->db, "PRAGMA data_version");
    if (version && *version == found_empty_at) {
      std::this_thread::sleep_for(milliseconds(300));
      continue;
    }
    auto ran = run_next_job(*state, run_toolbox_job);
    if (!ran) std::fprintf(stderr, "后台工具：%s\n", ran.error().joined().c_str());
    found_empty_at = ran && !*ran && version ? *version : -1;
    if (!ran || !*ran) std::this_thread::sleep_for(milliseconds(300));
  }
}

void media_checksum_thread() {
  auto state = open_state_rw();
  if (!state) return;
  for (;;) {
    auto handled = verify_media(*state);
    if (!handled) record_diagnostic_event(DiagnosticCode::kStorageBackfillFailed);
    std::this_thread::sleep_for(handled && *handled ? milliseconds(80) : milliseconds(5000));
  }
}

void maintenance_thread() {
  // Every step below runs on this thread; the ones that start threads of
  // their own open their own connections there.
  auto state = open_state_rw_one_thread();
  if (!state) return;
  // Each of the two skips its work when its record shows that nothing it
  // depends on changed since it last finished.
  if (auto repaired = repair_prompt_metadata_at_start(*state); !repaired)
    report(DiagnosticCode::kPromptIndexFailed, "提示词补读：", repaired.error(), Detail::kMessage);
  if (auto filled = backfill_fts_at_start(*state); !filled)
    report(DiagnosticCode::kSearchIndexFailed, "FTS 回填：", filled.error(), Detail::kMessage);
  CatalogMonitor monitor;
  for (;;) {
    run_maintenance_round(*state, monitor);
    // A round (the start's catalogue walk above all) frees what it read in
    // this thread's arena, where it would stay resident while the service
    // idles; the trim costs little when nothing was freed.
    give_memory_back(*state);
    std::this_thread::sleep_for(seconds(15));
  }
}

void model_cleanup_thread() {
  auto state = open_state_rw();
  if (!state) return;
  migrate_legacy_vision_models(*state);
  if (auto st = migrate_legacy_speech_model(*state); !st)
    report(DiagnosticCode::kModelOperationFailed, "语音模型迁移：", st.error(), Detail::kWithCauses);
}

void import_queue_thread() {
  if (auto st = run_import_queue(); !st)
    report(DiagnosticCode::kImportFailed, "导入队列：", st.error(), Detail::kMessage);
}

void recording_recovery_thread(int64_t bound) {
  auto state = open_state_rw();
  if (!state) {
    report(DiagnosticCode::kRecordingFailed, "录制恢复：", state.error(), Detail::kWithCauses);
    return;
  }
  run_recording_recovery(*state, bound);
}

template <class Body>
Status start_detached(Body body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    return UserError(std::string("无法启动后台线程：") + e.what());
  }
}

}  // namespace

void run_maintenance_round(AppState& state, CatalogMonitor& monitor) {
  if (auto st = recover_model_requests(state); !st)
    report(DiagnosticCode::kModelOperationFailed, "模型任务恢复：", st.error(), Detail::kWithCauses);
  unload_idle_clip_helper(state);
  if (auto st = tick_visual_index(state); !st)
    report(DiagnosticCode::kVisualIndexFailed, "视觉索引：", st.error(), Detail::kMessage);
  if (auto st = recover_speech_job(state); !st)
    report(DiagnosticCode::kSpeechFailed, "语音任务恢复：", st.error(), Detail::kMessage);
  if (auto st = catalog_tick(state, monitor); !st)
    report(DiagnosticCode::kCatalogMonitorFailed, "索引监听：", st.error(), Detail::kMessage);
  // Listing the library's folders every round is not worth it: leftovers
  // of a dead process wait ten minutes at most.
  static std::chrono::steady_clock::time_point last_sweep = std::chrono::steady_clock::now();
  if (std::chrono::steady_clock::now() - last_sweep >= std::chrono::minutes(10)) {
    last_sweep = std::chrono::steady_clock::now();
    if (auto swept = sweep_leftovers(state, SweepMoment::kMaintenance); !swept)
      report(DiagnosticCode::kLeftoversReclaimed, "暂存清理：", swept.error(), Detail::kMessage);
  }
}

Status start_background_threads() {
  TOVI_TRY(start_detached(native_jobs_thread));
  TOVI_TRY(start_detached(import_queue_thread));
  TOVI_TRY(start_detached(media_checksum_thread));
  TOVI_TRY(start_detached(maintenance_thread));
  return start_detached(model_cleanup_thread);
}

void run_recording_recovery(AppState& state, int64_t bound) {
  auto before = pending_recording_count(state, bound);
  for (;;) {
    auto pass = before ? recover_recordings(state, bound) : Result<Json>(std::move(before).error());
    if (!pass) {
      report(DiagnosticCode::kRecordingFailed, "录制恢复：", pass.error(), Detail::kWithCauses);
      return;
    }
    const int64_t pending = json_int(json_member(*pass, "pending")).value_or(0);
    const bool failed = json_int(json_member(*pass, "failed")).value_or(0) > 0;
    // A batch that left as many sessions pending as it found cannot get
    // further (their failure could not even be written): running it again
    // would only probe and hash the same files every pause.
    const bool stuck = pending > 0 && pending >= *before;
    if (failed || stuck) record_diagnostic_event(DiagnosticCode::kRecordingFailed);
    if (pending == 0 || stuck) return;
    before = pending;
    std::this_thread::sleep_for(milliseconds(150));
  }
}

void start_recording_recovery_thread(int64_t bound) {
  // Without its thread the pending recordings simply wait for the next start.
  (void)start_detached([bound] { recording_recovery_thread(bound); });
}

}  // namespace tovi
