#include "core/service/leftover_sweep.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/library/file_layout.h"
#include "core/models/model_store.h"
#include "core/runtime/db.h"
#include "core/runtime/diagnostics.h"
#include "shared/paths.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

std::optional<int64_t> number_in(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// The parts of `text` between `sep`.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (size_t pos = 0;;) {
    const size_t end = text.find(sep, pos);
    parts.push_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) return parts;
    pos = end + 1;
  }
}

struct Owner {
  int64_t pid = 0;
  int64_t made_ms = 0;
};

// ".tovi-restore-<pid>-<ms>-<n>.part", decimal.
std::optional<Owner> restore_staging_owner(std::string_view name) {
  if (!name.starts_with(".tovi-restore-") || !name.ends_with(".part")) return std::nullopt;
  name.remove_prefix(14);
  name.remove_suffix(5);
  const auto parts = split(name, '-');
  if (parts.size() != 3) return std::nullopt;
  const auto pid = number_in(parts[0], 10), ms = number_in(parts[1], 10), n = number_in(parts[2], 10);
  if (!pid || !ms || !n) return std::nullopt;
  return Owner{*pid, *ms};
}

// "library-<ms>-<pid>", decimal: the default backup folder.
std::optional<Owner> backup_owner(std::string_view name) {
  if (!name.starts_with("library-")) return std::nullopt;
  name.remove_prefix(8);
  const auto parts = split(name, '-');
  if (parts.size() != 2) return std::nullopt;
  const auto ms = number_in(parts[0], 10), pid = number_in(parts[1], 10);
  if (!ms || !pid) return std::nullopt;
  return Owner{*pid, *ms};
}

// "b<ms>-<pid>-<n>", hexadecimal: a board's unique stem, which names an
// import's extraction folder and (with "." before and ".part" after) the
// part files of the board module.
std::optional<Owner> board_stem_owner(std::string_view name) {
  if (!name.starts_with("b")) return std::nullopt;
  name.remove_prefix(1);
  const auto parts = split(name, '-');
  if (parts.size() != 3) return std::nullopt;
  const auto ms = number_in(parts[0], 16), pid = number_in(parts[1], 16), n = number_in(parts[2], 16);
  if (!ms || !pid || !n) return std::nullopt;
  return Owner{*pid, *ms};
}

std::optional<Owner> board_part_owner(std::string_view name) {
  if (!name.starts_with(".") || !name.ends_with(".part")) return std::nullopt;
  name.remove_prefix(1);
  name.remove_suffix(5);
  return board_stem_owner(name);
}

// Milliseconds since the epoch at which process `pid` started, from the
// boot time and the process's start in clock ticks after boot.
std::optional<int64_t> process_start_ms(int64_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return std::nullopt;
  // The command name may hold spaces and parentheses: fields count from
  // the last ")".
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  std::optional<int64_t> start_ticks;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
    if (i == 22) start_ticks = number_in(field, 10);
  }
  std::ifstream boot_file("/proc/stat");
  std::optional<int64_t> boot_seconds;
  while (std::getline(boot_file, line))
    if (line.starts_with("btime ")) boot_seconds = number_in(std::string_view(line).substr(6), 10);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!start_ticks || !boot_seconds || ticks <= 0) return std::nullopt;
  return *boot_seconds * 1000 + *start_ticks * 1000 / ticks;
}

void remove_tree(const fs::path& path, std::vector<fs::path>& removed) {
  std::error_code ec;
  if (fs::remove_all(path, ec) > 0 && !ec) removed.push_back(path);
}

bool is_directory_nofollow(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<fs::path> entries_of(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

// Restore staging made inside the library folder (a restore aimed at a
// folder in it, or in its backups folder), and default backup folders
// that never got their manifest.
void sweep_restores_and_backups(AppState& state, std::vector<fs::path>& removed) {
  for (const fs::path& folder : {state.data_dir, state.data_dir / "backups"}) {
    for (const fs::path& entry : entries_of(folder)) {
      const std::string name = entry.filename().string();
      if (auto owner = restore_staging_owner(name);
          owner && is_directory_nofollow(entry) && owner_is_gone(owner->pid, owner->made_ms))
        remove_tree(entry, removed);
    }
  }
  for (const fs::path& entry : entries_of(state.data_dir / "backups")) {
    auto owner = backup_owner(entry.filename().string());
    if (!owner || !is_directory_nofollow(entry) || fs::exists(fs::symlink_status(entry / "manifest.json"))) continue;
    if (owner_is_gone(owner->pid, owner->made_ms)) remove_tree(entry, removed);
  }
}

// True when a stored file path lies below `folder`: a range on the unique
// indexes of the two path columns, "/" + 1 being "0".
Result<bool> folder_in_use(Connection& db, const fs::path& folder) {
  const std::string low = folder.string() + "/";
  const std::string high = folder.string() + "0";
  for (const char* sql : {"SELECT EXISTS(SELECT 1 FROM file_locations WHERE absolute_path>=?1 AND absolute_path<?2)",
                          "SELECT EXISTS(SELECT 1 FROM assets WHERE path>=?1 AND path<?2)"}) {
    auto stmt = prepare(db, sql);
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, low).bind(2, high);
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (*row && stmt->int64(0) != 0) return true;
  }
  return false;
}

// A board import that did not finish: its extraction folder holds files no
// asset was committed for; part files of a dead writer anywhere below.
Status sweep_board_imports(AppState& state, std::vector<fs::path>& removed) {
  const fs::path media = state.data_dir / "zurar-media";
  for (const fs::path& entry : entries_of(media)) {
    const std::string name = entry.filename().string();
    if (auto part = board_part_owner(name)) {
      if (owner_is_gone(part->pid, part->made_ms)) remove_tree(entry, removed);
      continue;
    }
    if (!is_directory_nofollow(entry)) continue;
    const auto owner = board_stem_owner(name);
    if (owner && owner_is_gone(owner->pid, owner->made_ms)) {
      auto used = folder_in_use(state.db, entry);
      if (!used) return std::move(used).error();
      if (!*used) {
        remove_tree(entry, removed);
        continue;
      }
    }
    for (const fs::path& inner : entries_of(entry)) {
      auto inner_part = board_part_owner(inner.filename().string());
      if (inner_part && owner_is_gone(inner_part->pid, inner_part->made_ms)) remove_tree(inner, removed);
    }
  }
  return {};
}

// Thumbnails of asset ids above the highest row: written inside a
// transaction that never committed (a killed board import). Their ids come
// back for the next assets, which would show them. Only at start-up, when
// no ingest of this library runs yet.
Status sweep_uncommitted_thumbnails(AppState& state, std::vector<fs::path>& removed) {
  auto highest = query_count(state.db, "SELECT coalesce(max(id),0) FROM assets");
  if (!highest) return std::move(highest).error();
  for (const fs::path& slot : entries_of(state.data_dir / "thumbs")) {
    if (!is_directory_nofollow(slot)) continue;
    for (const fs::path& file : entries_of(slot)) {
      const std::string name = file.filename().string();
      const size_t cut = name.find("_t.");
      if (cut == std::string::npos) continue;
      const std::string_view ext = std::string_view(name).substr(cut + 3);
      if (ext != "jpg" && ext != "png") continue;
      const auto id = number_in(std::string_view(name).substr(0, cut), 10);
      if (!id || *id <= *highest) continue;
      std::error_code ec;
      if (fs::remove(file, ec)) removed.push_back(file);
    }
  }
  return {};
}

// Staging folders below <store>/<model>/staging whose artifact is not the
// one the model's install job keeps for a resume, taken only with the
// model's lock (no live install of it runs).
Status sweep_model_staging(AppState& state, std::vector<fs::path>& removed) {
  auto store = open_model_store(state.db, model_store_root(state));
  if (!store) return std::move(store).error();
  for (const fs::path& model_folder : entries_of(store->root)) {
    const std::string model_id = model_folder.filename().string();
    if (!is_valid_model_id(model_id) || !is_directory_nofollow(model_folder / "staging")) continue;
    auto lock = lock_model(store->lock_dir, model_id);
    if (!lock) return std::move(lock).error();
    if (!*lock) continue;
    auto job = load_install_job(state.db, model_id);
    if (!job) return std::move(job).error();
    for (const fs::path& staging : entries_of(model_folder / "staging")) {
      const std::string artifact = staging.filename().string();
      if (!is_valid_artifact(artifact)) continue;
      const bool kept = *job && (*job)->artifact == artifact && (*job)->state != "installed" &&
                        same_location((*job)->root.native(), store->root.native());
      if (!kept) remove_tree(staging, removed);
    }
  }
  return {};
}

}  // namespace

bool owner_is_gone(int64_t pid, int64_t made_ms) {
  if (pid <= 0) return true;
  if (pid == ::getpid()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  const auto started = process_start_ms(pid);
  if (!started) return false;  // unknown: keep
  // A second of slack for the clock ticks' rounding.
  return *started > made_ms + 1000;
}

Result<std::vector<fs::path>> sweep_leftovers(AppState& state, SweepMoment moment) {
  std::vector<fs::path> removed;
  sweep_restores_and_backups(state, removed);
  TOVI_TRY(sweep_board_imports(state, removed));
  if (moment == SweepMoment::kStartup) TOVI_TRY(sweep_uncommitted_thumbnails(state, removed));
  TOVI_TRY(sweep_model_staging(state, removed));
  if (!removed.empty()) record_diagnostic_event(DiagnosticCode::kLeftoversReclaimed);
  return removed;
}

}  // namespace tovi
