#include "core/service/library_startup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/accounts/accounts.h"
#include "core/accounts/gateway_folder_rename.h"
#include "core/library/ingest_undo.h"
#include "core/library/purge.h"
#include "core/runtime/diagnostics.h"
#include "core/runtime/file_ownership.h"
#include "core/runtime/journal.h"
#include "core/runtime/open_checks.h"
#include "core/runtime/schema.h"
#include "core/service/leftover_sweep.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// True when the lock was taken, false when another process holds it.
Result<bool> try_library_lock(const fs::path& data_dir, LibraryLock& lock) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return os_error(ec.value(), "无法创建文件夹：" + path_text(data_dir));
  const fs::path path = data_dir / ".tovi-library.lock";
  lock.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock.fd < 0) {
    const int err = errno;
    return os_error(err, "无法打开文件：" + path_text(path));
  }
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) return true;
  const int err = errno;
  ::close(lock.fd);
  lock.fd = -1;
  if (err == EWOULDBLOCK) return false;
  return os_error(err, "无法锁定文件：" + path_text(path));
}

// A board package import the process died in: its media were committed
// chunk by chunk below its extraction folder, and its board never was.
// They are taken back, and so are the PDF copies it was the first to store
// (whose rows never committed); the folder itself is the leftover sweep's.
// A row that names any other folder takes nothing back: only an extraction
// folder, directly in zurar-media, holds a package's files.
Status settle_board_import(AppState& state, const std::string& id, const Json& payload) {
  // Compared as real paths: the library may be reached by another spelling
  // than when the row was written.
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(fs::path(text_or_empty(json_member(payload, "folder"))), ec);
  const fs::path media = ec ? fs::path() : fs::weakly_canonical(state.data_dir / "zurar-media", ec);
  const std::string name = folder.filename().native();
  const bool extraction = !ec && folder.is_absolute() && folder.parent_path() == media && name.rfind("b", 0) == 0;
  if (extraction) {
    const int64_t roots = json_int(json_member(payload, "roots")).value_or(std::numeric_limits<int64_t>::max());
    TOVI_TRY(take_back_folder_assets(state, folder, roots));
    std::vector<std::string> pdfs;
    if (const Json& digests = json_member(payload, "pdfs"); digests.is_array())
      for (const Json& digest : digests)
        if (digest.is_string()) pdfs.push_back(digest.get<std::string>());
    auto reclaimed = reclaim_board_pdf_copies(state, pdfs);
    if (!reclaimed) return std::move(reclaimed).error();
  }
  auto stmt = prepare(state.db, "UPDATE file_operations SET state='rolled_back',updated_at=? WHERE id=?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, now_ms()).bind(2, id);
  return stmt->run();
}

}  // namespace

LibraryLock::~LibraryLock() {
  if (fd >= 0) ::close(fd);
}

Status take_library_lock(const fs::path& data_dir, LibraryLock& lock) {
  auto taken = try_library_lock(data_dir, lock);
  if (!taken) return std::move(taken).error();
  if (!*taken) return os_error(EWOULDBLOCK, "此资料库已在另一个 ToviDesign 进程中打开");
  return {};
}

Result<AppState> open_library(bool trust_check_record) {
  auto data = env_text("TOVI_DATA_DIR");
  if (!data) return std::move(data).error();
  auto resources = env_text("TOVI_RESOURCES");
  if (!resources) return std::move(resources).error();
  const fs::path data_dir = *data;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const fs::path file = data_dir / "library.db";
  auto conn = open_database(file.string(), flags, 20000);
  if (!conn)
    return record_step_failure(DiagnosticCode::kOpenFailed,
                               UserError::wrap("无法打开资料库：" + path_text(file), conn.error()));
  if (auto st = check_library_at_startup(*conn, data_dir, trust_check_record); !st)
    return record_step_failure(DiagnosticCode::kStartupCheckFailed, std::move(st).error());
  if (auto st = switch_to_wal(*conn); !st)
    return record_step_failure(DiagnosticCode::kJournalSetupFailed, std::move(st).error());
  if (auto st = check_library_version(*conn, data_dir); !st)
    return record_step_failure(DiagnosticCode::kUpgradeBackupFailed, std::move(st).error());
  if (auto st = apply_library_schema(*conn); !st)
    return record_step_failure(DiagnosticCode::kMigrationFailed, std::move(st).error());
  AppState state{data_dir, *resources, std::move(conn).value()};
  if (auto st = migrate_gateway_credentials(state); !st)
    return record_step_failure(DiagnosticCode::kSettingsInitializationFailed, std::move(st).error());
  std::vector<FileOperationKind> kinds = library_file_operation_kinds();
  for (const FileOperationKind& kind : gateway_file_operation_kinds()) kinds.push_back(kind);
  kinds.push_back({"zurarImport", settle_board_import});
  if (auto st = recover_file_operations(state, kinds); !st)
    return record_step_failure(DiagnosticCode::kFileRecoveryFailed, std::move(st).error());
  if (auto st = backfill_asset_files(state); !st)
    return record_step_failure(DiagnosticCode::kStorageBackfillFailed, std::move(st).error());
  return state;
}

Result<AppState> open_library_for_door() {
  auto data = env_text("TOVI_DATA_DIR");
  if (!data) return std::move(data).error();
  {
    // Held only for the start-up: a door may run for hours beside the
    // desktop, which must still be able to start its service.
    LibraryLock lock;
    auto taken = try_library_lock(*data, lock);
    if (!taken) return record_step_failure(DiagnosticCode::kOpenFailed, std::move(taken).error());
    // The door goes on with the start-up's connection: what its check found
    // sound stays known to it, with every commit of another since counted
    // in its data version (renew_check_record).
    if (*taken) return open_library(true);
  }
  return open_state_rw();
}

}  // namespace tovi
