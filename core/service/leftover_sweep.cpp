#include "core/service/leftover_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>

#include "core/library/file_layout.h"
#include "core/models/model_store.h"
#include "core/runtime/db.h"
#include "core/runtime/diagnostics.h"
#include "core/runtime/staging_records.h"
#include "shared/hash.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// Every invariant below serves one rule: remove only what this program
// wrote, by the exact name it gives, in the exact folder where it writes
// it, reached from the real library folder (or the model store root, the
// temporary folder) without following a link, named by no row, and left by
// a process that is gone. Whatever fails a check, or cannot be checked, is
// kept.

// No name of this program carries an older stamp; a stamp more than a day
// ahead of the clock is no name of this machine either.
constexpr int64_t kEarliestStamp = 1577836800000;  // 2020-01-01
constexpr int64_t kStampSlack = 86400000;
constexpr int64_t kHighestPid = 4194304;  // the kernel's PID_MAX_LIMIT
constexpr int kDeepestRemoval = 32;

// A number as the program writes it: digits of `base` only (lower-case
// hexadecimal), no sign, no leading zero.
std::optional<int64_t> exact_number(std::string_view text, int base) {
  if (text.empty() || text.size() > 16 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (base == 16 && c >= 'a' && c <= 'f'))) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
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

// An owner this program can have written: a pid other than init's within
// the kernel's range, a stamp from its time.
std::optional<Owner> plausible(std::optional<int64_t> pid, std::optional<int64_t> ms) {
  if (!pid || !ms || *pid < 2 || *pid > kHighestPid) return std::nullopt;
  if (*ms < kEarliestStamp || *ms > now_ms() + kStampSlack) return std::nullopt;
  return Owner{*pid, *ms};
}

// ".tovi-restore-<pid>-<ms>-<n>.part", decimal, n from 1.
std::optional<Owner> restore_staging_owner(std::string_view name) {
  if (!name.starts_with(".tovi-restore-") || !name.ends_with(".part")) return std::nullopt;
  name.remove_prefix(14);
  name.remove_suffix(5);
  const auto parts = split(name, '-');
  if (parts.size() != 3) return std::nullopt;
  const auto n = exact_number(parts[2], 10);
  if (!n || *n < 1) return std::nullopt;
  return plausible(exact_number(parts[0], 10), exact_number(parts[1], 10));
}

// "library-<ms>-<pid>", decimal: the default backup folder.
std::optional<Owner> backup_owner(std::string_view name) {
  if (!name.starts_with("library-")) return std::nullopt;
  name.remove_prefix(8);
  const auto parts = split(name, '-');
  if (parts.size() != 2) return std::nullopt;
  return plausible(exact_number(parts[1], 10), exact_number(parts[0], 10));
}

// "b<ms>-<pid>-<n>", lower-case hexadecimal, n from 1: a board's unique
// stem, which names an import's extraction folder and (with "." before and
// ".part" after) the part files of the board module.
std::optional<Owner> board_stem_owner(std::string_view name) {
  if (!name.starts_with("b")) return std::nullopt;
  name.remove_prefix(1);
  const auto parts = split(name, '-');
  if (parts.size() != 3) return std::nullopt;
  const auto n = exact_number(parts[2], 16);
  if (!n || *n < 1) return std::nullopt;
  return plausible(exact_number(parts[1], 16), exact_number(parts[0], 16));
}

std::optional<Owner> board_part_owner(std::string_view name) {
  if (!name.starts_with(".") || !name.ends_with(".part")) return std::nullopt;
  name.remove_prefix(1);
  name.remove_suffix(5);
  return board_stem_owner(name);
}

// ".tovi-pdf-<stem>.png": the page renderer's output before it is copied.
std::optional<Owner> board_render_owner(std::string_view name) {
  if (!name.starts_with(".tovi-pdf-") || !name.ends_with(".png")) return std::nullopt;
  name.remove_prefix(10);
  name.remove_suffix(4);
  return board_stem_owner(name);
}

// "<ms>-<pid>-<n>", decimal, n from 0: the toolbox's unique token.
std::optional<Owner> tool_token_owner(std::string_view name) {
  const auto parts = split(name, '-');
  if (parts.size() != 3 || !exact_number(parts[2], 10)) return std::nullopt;
  return plausible(exact_number(parts[1], 10), exact_number(parts[0], 10));
}

// The toolbox's work folders in the library folder: ".tool-", ".live-preview-"
// and ".heic-decode-", each followed by a token.
std::optional<Owner> tool_work_owner(std::string_view name) {
  for (std::string_view prefix : {".tool-", ".live-preview-", ".heic-decode-"})
    if (name.starts_with(prefix)) return tool_token_owner(name.substr(prefix.size()));
  return std::nullopt;
}

// "tovi-media-<ms>-<pid>-" and mkdtemp's six letters or digits: a media
// worker's scratch folder.
std::optional<Owner> media_scratch_owner(std::string_view name) {
  if (!name.starts_with("tovi-media-")) return std::nullopt;
  name.remove_prefix(11);
  const auto parts = split(name, '-');
  if (parts.size() != 3 || parts[2].size() != 6) return std::nullopt;
  for (char c : parts[2])
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
  return plausible(exact_number(parts[1], 10), exact_number(parts[0], 10));
}

// "<id>_t.jpg" or "<id>_t.png" in the slot folder thumbnail_path gives id.
std::optional<int64_t> thumbnail_id(std::string_view slot, std::string_view name) {
  const size_t cut = name.find("_t.");
  if (cut == std::string_view::npos) return std::nullopt;
  const std::string_view ext = name.substr(cut + 3);
  if (ext != "jpg" && ext != "png") return std::nullopt;
  const auto id = exact_number(name.substr(0, cut), 10);
  if (!id) return std::nullopt;
  char expected[8];
  std::snprintf(expected, sizeof expected, "%02x", thumbnail_slot(*id));
  if (slot != expected) return std::nullopt;
  return id;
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
    if (i == 22) start_ticks = exact_number(field, 10);
  }
  std::ifstream boot_file("/proc/stat");
  std::optional<int64_t> boot_seconds;
  while (std::getline(boot_file, line))
    if (line.starts_with("btime ")) boot_seconds = exact_number(std::string_view(line).substr(6), 10);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!start_ticks || !boot_seconds || ticks <= 0) return std::nullopt;
  return *boot_seconds * 1000 + *start_ticks * 1000 / ticks;
}

bool gone(const Owner& owner) { return owner_is_gone(owner.pid, owner.made_ms); }

// An open folder, closed with the record.
struct Dir {
  int fd = -1;
  Dir() = default;
  explicit Dir(int f) : fd(f) {}
  Dir(Dir&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Dir& operator=(Dir&&) = delete;
  Dir(const Dir&) = delete;
  ~Dir() {
    if (fd >= 0) ::close(fd);
  }
  explicit operator bool() const { return fd >= 0; }
};

// The folder `name` inside `parent`, opened only when it is a folder
// itself: a link, whatever it points at, is not opened.
Dir open_folder_at(int parent, const std::string& name) {
  return Dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::vector<std::string> names_in(int folder) {
  std::vector<std::string> out;
  const int copy = ::dup(folder);
  if (copy < 0) return out;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return out;
  }
  // The copy shares its position with `folder`: an earlier listing left it
  // at the end.
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(dir);
  return out;
}

std::optional<struct stat> entry_status(int folder, const std::string& name) {
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

// Empties an open folder: files and links are unlinked (a link's target
// is never touched), folders emptied the same way and removed. A folder on
// another file system (a mount point) and anything too deep stay.
void empty_folder(int folder, dev_t device, int depth) {
  for (const std::string& name : names_in(folder)) {
    const auto st = entry_status(folder, name);
    if (!st) continue;
    if (!S_ISDIR(st->st_mode)) {
      ::unlinkat(folder, name.c_str(), 0);
      continue;
    }
    if (st->st_dev != device || depth >= kDeepestRemoval) continue;
    const Dir inner = open_folder_at(folder, name);
    if (!inner) continue;
    empty_folder(inner.fd, device, depth + 1);
    ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
  }
}

// Identity of a folder: device and inode.
struct Identity {
  uint64_t device = 0;
  uint64_t inode = 0;
};

// Removes folder `name` of `parent` with everything in it (when `expected`
// is given, only the folder of that identity). True when it is gone.
bool remove_folder_at(int parent, const std::string& name, std::optional<Identity> expected = std::nullopt) {
  const Dir folder = open_folder_at(parent, name);
  if (!folder) return false;
  struct stat st;
  if (::fstat(folder.fd, &st) != 0) return false;
  if (expected && (st.st_dev != expected->device || st.st_ino != expected->inode)) return false;
  empty_folder(folder.fd, st.st_dev, 0);
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

// Removes the regular file `name` of `parent`; a link or anything else stays.
bool remove_file_at(int parent, const std::string& name) {
  const auto st = entry_status(parent, name);
  return st && S_ISREG(st->st_mode) && ::unlinkat(parent, name.c_str(), 0) == 0;
}

std::optional<fs::path> real_path(const fs::path& path, int* error = nullptr) {
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) {
    if (error) *error = errno;
    return std::nullopt;
  }
  return fs::path(real.get());
}

// The real paths of everything rows name, built at the first need: asset
// files, their locations and versions, board documents, staged trash and
// its originals, installed model versions, recordings, watched folders.
// A stored path is compared by its real path; a missing file by the real
// path of its folder. One whose folder cannot be resolved for another
// reason (no permission, a loop) leaves the sweep unsure: it then keeps
// every candidate.
struct NamedPaths {
  bool built = false;
  bool unsure = false;
  std::vector<std::string> real;  // sorted
};

class NamedPathReader {
 public:
  // The real path of a stored absolute path; none when it cannot be told.
  std::optional<std::string> resolve(std::string_view text) {
    fs::path path = fs::path(text).lexically_normal();
    if (!path.has_filename()) path = path.parent_path();
    const std::string parent = path.parent_path().native();
    auto cached = parents_.find(parent);
    if (cached == parents_.end()) {
      int error = 0;
      auto real = real_path(parent, &error);
      std::optional<std::string> entry;
      if (real)
        entry = real->native();
      else if (error == ENOENT || error == ENOTDIR)
        entry = normalize_path(parent).native();
      cached = parents_.emplace(parent, std::move(entry)).first;
    }
    if (!cached->second) return std::nullopt;
    const std::string joined = (fs::path(*cached->second) / path.filename()).native();
    struct stat st;
    if (::lstat(joined.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return joined;
    int error = 0;
    if (auto through = real_path(joined, &error)) return through->native();
    if (error == ENOENT || error == ENOTDIR) return joined;
    return std::nullopt;
  }

 private:
  std::unordered_map<std::string, std::optional<std::string>> parents_;
};

Status build_named_paths(Connection& db, NamedPaths& named) {
  if (named.built) return {};
  named.built = true;
  NamedPathReader reader;
  for (const char* sql :
       {"SELECT path FROM assets", "SELECT absolute_path FROM file_locations", "SELECT path FROM asset_versions",
        "SELECT path FROM tovi_zurar_docs", "SELECT source FROM native_removed", "SELECT dest FROM native_removed",
        "SELECT directory FROM tovi_model_versions", "SELECT directory FROM recording_sessions",
        "SELECT final_path FROM recording_sessions", "SELECT file FROM tovi_capture", "SELECT path FROM sources"}) {
    auto stmt = prepare(db, sql);
    if (!stmt) return std::move(stmt).error();
    TOVI_TRY(for_each_row(*stmt, [&](Stmt& s) {
      const std::string_view text = s.text_view(0);
      // Paths of another system (drive letters, backslashes) never lie in
      // a folder of this one.
      if (!text.starts_with('/')) return;
      if (auto real = reader.resolve(text))
        named.real.push_back(std::move(*real));
      else
        named.unsure = true;
    }));
  }
  std::sort(named.real.begin(), named.real.end());
  return {};
}

// True when a row names `folder` itself or anything below it (or the sweep
// cannot tell).
bool names_within(const NamedPaths& named, const fs::path& folder) {
  if (named.unsure) return true;
  const std::string& text = folder.native();
  auto it = std::lower_bound(named.real.begin(), named.real.end(), text);
  if (it == named.real.end()) return false;
  return *it == text || (it->size() > text.size() && it->starts_with(text) && (*it)[text.size()] == '/');
}

struct Sweep {
  AppState& state;
  fs::path real_lib;
  Dir lib;
  std::vector<fs::path>& removed;
  NamedPaths named;

  // True when no row names `folder` (a real path) or anything in it. The
  // indexed columns answer most folders at once; the rest asks every row.
  Result<bool> unused(const fs::path& folder) {
    const std::string low = folder.native() + "/";
    const std::string high = folder.native() + "0";  // "/" + 1
    for (const char* sql : {"SELECT EXISTS(SELECT 1 FROM file_locations WHERE absolute_path>=?1 AND absolute_path<?2)",
                            "SELECT EXISTS(SELECT 1 FROM assets WHERE path>=?1 AND path<?2)"}) {
      auto stmt = prepare(state.db, sql);
      if (!stmt) return std::move(stmt).error();
      stmt->bind(1, low).bind(2, high);
      auto row = stmt->step();
      if (!row) return std::move(row).error();
      if (*row && stmt->int64(0) != 0) return false;
    }
    TOVI_TRY(build_named_paths(state.db, named));
    return !names_within(named, folder);
  }

  // Removes the folder `name` of the open folder `parent` (real path
  // `parent_path`) when its owner is gone and no row names anything in it.
  Status reclaim_folder(int parent, const fs::path& parent_path, const std::string& name, const Owner& owner) {
    if (!gone(owner)) return {};
    const fs::path path = parent_path / name;
    auto free = unused(path);
    if (!free) return std::move(free).error();
    if (*free && remove_folder_at(parent, name)) removed.push_back(path);
    return {};
  }

  Status reclaim_file(int parent, const fs::path& parent_path, const std::string& name, const Owner& owner) {
    if (!gone(owner)) return {};
    const fs::path path = parent_path / name;
    auto free = unused(path);
    if (!free) return std::move(free).error();
    if (*free && remove_file_at(parent, name)) removed.push_back(path);
    return {};
  }
};

bool is_folder_at(int parent, const std::string& name) {
  const auto st = entry_status(parent, name);
  return st && S_ISDIR(st->st_mode);
}

// Restore staging made inside the library folder (a restore aimed at a
// folder in it, or in its backups folder), and default backup folders
// that never got their manifest.
Status sweep_restores_and_backups(Sweep& sweep) {
  const Dir backups = open_folder_at(sweep.lib.fd, "backups");
  const std::vector<std::pair<int, fs::path>> folders = {{sweep.lib.fd, sweep.real_lib},
                                                         {backups.fd, sweep.real_lib / "backups"}};
  for (const auto& [fd, path] : folders) {
    if (fd < 0) continue;
    for (const std::string& name : names_in(fd)) {
      const auto owner = restore_staging_owner(name);
      if (owner && is_folder_at(fd, name)) TOVI_TRY(sweep.reclaim_folder(fd, path, name, *owner));
    }
  }
  if (!backups) return {};
  for (const std::string& name : names_in(backups.fd)) {
    const auto owner = backup_owner(name);
    if (!owner) continue;
    const Dir folder = open_folder_at(backups.fd, name);
    if (!folder || entry_status(folder.fd, "manifest.json")) continue;
    TOVI_TRY(sweep.reclaim_folder(backups.fd, sweep.real_lib / "backups", name, *owner));
  }
  return {};
}

// Part files of a dead writer in the folders where the board module writes
// them (an import's extraction folder, "pdf" and "clipboard"), and the
// page renderer's outputs in "pdf".
Status sweep_board_parts(Sweep& sweep, int media, const fs::path& media_path, const std::string& folder_name) {
  const Dir folder = open_folder_at(media, folder_name);
  if (!folder) return {};
  const fs::path folder_path = media_path / folder_name;
  for (const std::string& name : names_in(folder.fd)) {
    auto owner = board_part_owner(name);
    if (!owner && folder_name == "pdf") owner = board_render_owner(name);
    if (owner) TOVI_TRY(sweep.reclaim_file(folder.fd, folder_path, name, *owner));
  }
  return {};
}

// A board import that did not finish: its extraction folder holds files no
// asset was committed for.
Status sweep_board_imports(Sweep& sweep) {
  const Dir media = open_folder_at(sweep.lib.fd, "zurar-media");
  if (!media) return {};
  const fs::path media_path = sweep.real_lib / "zurar-media";
  for (const std::string& name : names_in(media.fd)) {
    if (name == "pdf" || name == "clipboard") {
      TOVI_TRY(sweep_board_parts(sweep, media.fd, media_path, name));
      continue;
    }
    const auto owner = board_stem_owner(name);
    if (!owner || !is_folder_at(media.fd, name)) continue;
    TOVI_TRY(sweep.reclaim_folder(media.fd, media_path, name, *owner));
    if (entry_status(media.fd, name)) TOVI_TRY(sweep_board_parts(sweep, media.fd, media_path, name));
  }
  return {};
}

// The toolbox's work folders of processes that are gone: ".tool-…",
// ".live-preview-…" and ".heic-decode-…" in the library folder, and the
// preview work folders (a bare token) in "tool-previews".
Status sweep_tool_work(Sweep& sweep) {
  for (const std::string& name : names_in(sweep.lib.fd)) {
    const auto owner = tool_work_owner(name);
    if (owner && is_folder_at(sweep.lib.fd, name))
      TOVI_TRY(sweep.reclaim_folder(sweep.lib.fd, sweep.real_lib, name, *owner));
  }
  const Dir previews = open_folder_at(sweep.lib.fd, "tool-previews");
  if (!previews) return {};
  for (const std::string& name : names_in(previews.fd)) {
    const auto owner = tool_token_owner(name);
    if (owner && is_folder_at(previews.fd, name))
      TOVI_TRY(sweep.reclaim_folder(previews.fd, sweep.real_lib / "tool-previews", name, *owner));
  }
  return {};
}

// Thumbnails of asset ids above the highest row: written inside a
// transaction that never committed (a killed board import). Their ids come
// back for the next assets, which would show them. Only at start-up, when
// no ingest of this library runs yet.
Status sweep_uncommitted_thumbnails(Sweep& sweep) {
  auto highest = query_count(sweep.state.db, "SELECT coalesce(max(id),0) FROM assets");
  if (!highest) return std::move(highest).error();
  const Dir thumbs = open_folder_at(sweep.lib.fd, "thumbs");
  if (!thumbs) return {};
  for (const std::string& slot : names_in(thumbs.fd)) {
    const Dir folder = open_folder_at(thumbs.fd, slot);
    if (!folder) continue;
    const fs::path slot_path = sweep.real_lib / "thumbs" / slot;
    for (const std::string& name : names_in(folder.fd)) {
      const auto id = thumbnail_id(slot, name);
      if (!id || *id <= *highest) continue;
      auto free = sweep.unused(slot_path / name);
      if (!free) return std::move(free).error();
      if (*free && remove_file_at(folder.fd, name)) sweep.removed.push_back(slot_path / name);
    }
  }
  return {};
}

// Staging folders below <store>/<model>/staging whose artifact is not the
// one the model's install job keeps for a resume, taken only with the
// model's lock (no live install of it runs).
Status sweep_model_staging(Sweep& sweep) {
  auto store = open_model_store(sweep.state.db, model_store_root(sweep.state));
  if (!store) return std::move(store).error();
  const auto real_root = real_path(store->root);
  if (!real_root) return {};
  const Dir root(::open(real_root->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return {};
  for (const std::string& model_id : names_in(root.fd)) {
    if (!is_valid_model_id(model_id)) continue;
    const Dir model = open_folder_at(root.fd, model_id);
    if (!model) continue;
    const Dir staging = open_folder_at(model.fd, "staging");
    if (!staging) continue;
    auto lock = lock_model(store->lock_dir, model_id);
    if (!lock) return std::move(lock).error();
    if (!*lock) continue;
    auto job = load_install_job(sweep.state.db, model_id);
    if (!job) return std::move(job).error();
    const fs::path staging_path = *real_root / model_id / "staging";
    for (const std::string& artifact : names_in(staging.fd)) {
      if (!is_valid_artifact(artifact) || !is_folder_at(staging.fd, artifact)) continue;
      const bool kept = *job && (*job)->artifact == artifact && (*job)->state != "installed" &&
                        same_location((*job)->root.native(), store->root.native());
      if (kept) continue;
      auto free = sweep.unused(staging_path / artifact);
      if (!free) return std::move(free).error();
      if (*free && remove_folder_at(staging.fd, artifact)) sweep.removed.push_back(staging_path / artifact);
    }
  }
  return {};
}

// What a backup writes into its folder before the manifest.
bool holds_only_backup_entries(int folder) {
  for (const std::string& name : names_in(folder))
    if (name != "library.db" && name != "library.db-journal" && name != "library.db-wal" && name != "library.db-shm" &&
        name != "files")
      return false;
  return true;
}

// One record's folder, when its process is gone: true when the record is
// done with (the folder removed, or found missing or not the one the work
// made), false when it must stay for a later try.
Result<bool> reclaim_recorded(Sweep& sweep, const StagingRecord& record) {
  const fs::path& path = record.path;
  if (!path.is_absolute() || !path.has_filename() || !path.has_parent_path()) return true;
  const std::string name = path.filename().native();
  // The record holds the real parent; a link that has since come into that
  // path leads somewhere the work never wrote.
  int error = 0;
  const auto parent = real_path(path.parent_path(), &error);
  if (!parent) return error == ENOENT || error == ENOTDIR;
  if (*parent != path.parent_path()) return true;
  const Dir parent_dir(::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_dir) return false;
  const auto st = entry_status(parent_dir.fd, name);
  if (!st) return true;
  if (!S_ISDIR(st->st_mode)) return true;
  // Never the library or a folder that holds it, nor one a row names.
  if (sweep.real_lib == path || sweep.real_lib.native().starts_with(path.native() + "/")) return true;
  auto free = sweep.unused(path);
  if (!free) return std::move(free).error();
  if (!*free) return true;
  if (!record.device || !record.inode) {
    // Made, perhaps, but never seen by the work: only an empty folder goes.
    if (::unlinkat(parent_dir.fd, name.c_str(), AT_REMOVEDIR) == 0) sweep.removed.push_back(path);
    return true;
  }
  if (st->st_dev != *record.device || st->st_ino != *record.inode) return true;
  if (record.kind == StagingKind::kRestore) {
    const auto owner = restore_staging_owner(name);
    if (!owner || owner->pid != record.pid) return true;
  } else {
    const Dir folder = open_folder_at(parent_dir.fd, name);
    if (!folder) return true;
    // A manifest makes a finished backup, whatever the record says.
    if (entry_status(folder.fd, "manifest.json") || !holds_only_backup_entries(folder.fd)) return true;
  }
  if (!remove_folder_at(parent_dir.fd, name, Identity{*record.device, *record.inode})) return false;
  sweep.removed.push_back(path);
  return true;
}

// Backup and restore folders that killed runs left where the records say.
Status sweep_staging_records(Sweep& sweep) {
  auto records = staging_records(sweep.state.db);
  if (!records) return std::move(records).error();
  for (const StagingRecord& record : *records) {
    if (!owner_is_gone(record.pid, record.made_ms)) continue;
    auto done = reclaim_recorded(sweep, record);
    if (!done) return std::move(done).error();
    if (*done) TOVI_TRY(clear_staging(sweep.state.db, record.id));
  }
  return {};
}

// Scratch folders of media workers whose process is gone, in the
// temporary folder: only this user's own.
Status sweep_media_scratch(Sweep& sweep) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return {};
  const auto real_base = real_path(base);
  if (!real_base) return {};
  const Dir temp(::open(real_base->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!temp) return {};
  for (const std::string& name : names_in(temp.fd)) {
    const auto owner = media_scratch_owner(name);
    if (!owner || !gone(*owner)) continue;
    const auto st = entry_status(temp.fd, name);
    if (!st || !S_ISDIR(st->st_mode) || st->st_uid != ::geteuid()) continue;
    auto free = sweep.unused(*real_base / name);
    if (!free) return std::move(free).error();
    if (*free && remove_folder_at(temp.fd, name, Identity{st->st_dev, st->st_ino}))
      sweep.removed.push_back(*real_base / name);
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

namespace {

Result<bool> pdf_row_has_digest(Connection& db, const std::string& digest) {
  auto stmt = prepare(db, "SELECT EXISTS(SELECT 1 FROM tovi_zurar_docs WHERE digest=?)");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, digest);
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  return *row && stmt->int64(0) != 0;
}

}  // namespace

Result<std::vector<fs::path>> reclaim_board_pdf_copies(AppState& state, const std::vector<std::string>& digests) {
  std::vector<fs::path> removed;
  const auto real_lib = real_path(state.data_dir);
  if (!real_lib) return removed;
  Sweep sweep{state, *real_lib, Dir(::open(real_lib->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), removed, {}};
  const Dir media = sweep.lib ? open_folder_at(sweep.lib.fd, "zurar-media") : Dir();
  const Dir pdf = media ? open_folder_at(media.fd, "pdf") : Dir();
  if (!pdf) return removed;
  // Neither folder is a link, so this is their real path.
  const fs::path folder = *real_lib / "zurar-media" / "pdf";
  for (const std::string& digest : digests) {
    if (!is_sha256_hex(digest)) continue;  // as the board module names its copies
    auto claimed = pdf_row_has_digest(state.db, digest);
    if (!claimed) return std::move(claimed).error();
    if (*claimed) continue;
    for (const std::string& name : {digest + ".pdf", digest + "-1.png"}) {
      const auto st = entry_status(pdf.fd, name);
      if (!st || !S_ISREG(st->st_mode)) continue;
      auto free = sweep.unused(folder / name);
      if (!free) return std::move(free).error();
      if (*free && remove_file_at(pdf.fd, name)) removed.push_back(folder / name);
    }
  }
  if (!removed.empty()) record_diagnostic_event(DiagnosticCode::kLeftoversReclaimed);
  return removed;
}

Result<std::vector<fs::path>> sweep_leftovers(AppState& state, SweepMoment moment) {
  std::vector<fs::path> removed;
  // Start-up settles the data folder as a real path already; resolved here
  // again so that a folder moved behind a link since is seen as it is.
  const auto real_lib = real_path(state.data_dir);
  if (real_lib) {
    Sweep sweep{state, *real_lib, Dir(::open(real_lib->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), removed, {}};
    if (sweep.lib) {
      TOVI_TRY(sweep_restores_and_backups(sweep));
      TOVI_TRY(sweep_board_imports(sweep));
      TOVI_TRY(sweep_tool_work(sweep));
      if (moment == SweepMoment::kStartup) TOVI_TRY(sweep_uncommitted_thumbnails(sweep));
      TOVI_TRY(sweep_model_staging(sweep));
      TOVI_TRY(sweep_staging_records(sweep));
      TOVI_TRY(sweep_media_scratch(sweep));
    }
  }
  if (!removed.empty()) record_diagnostic_event(DiagnosticCode::kLeftoversReclaimed);
  return removed;
}

}  // namespace tovi
