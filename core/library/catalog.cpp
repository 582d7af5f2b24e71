#include "core/library/catalog.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/library/file_layout.h"
#include "core/library/ingest.h"
#include "core/library/path_preview.h"
#include "core/library/purge.h"
#include "core/library/upkeep_record.h"
#include "core/library/video_frames.h"
#include "core/library/walk.h"
#include "core/runtime/diagnostics.h"
#include "core/runtime/json_rows.h"
#include "core/runtime/settings_store.h"
#include "shared/files.h"
#include "shared/hash.h"
#include "shared/platform_desktop.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

struct SourceRow {
  int64_t id = 0;
  std::string path;
  std::string kind;
  std::optional<int64_t> project;
};

// An asset row as the pass compares it; its path is kept in the index's one
// text of all paths.
struct AssetRow {
  uint32_t path_at = 0;
  uint32_t path_size = 0;
  int64_t id = 0;
  std::optional<int64_t> mtime;
  std::optional<int64_t> size;
  std::optional<int64_t> missing;
  std::string kind;
  // The file as it is now could not be read by these readers: a recorded
  // failure, not something the pass can mend by reading it again.
  bool unreadable = false;
  // The walk of its source found the file (the number of that walk).
  uint32_t seen_by = 0;
};

// The device a watched folder lay on when this process last walked it and
// found media there. A folder that is a mount point turns into an empty
// folder of the parent disk when its disk is unplugged; without this, every
// asset under it would look deleted.
std::mutex g_device_mutex;
std::unordered_map<int64_t, dev_t> g_walked_device;

// Entries left out for their names, already reported by this process: the
// pass meets them again every round while they stay on disk, and one report
// a run is enough.
std::mutex g_skip_mutex;
std::unordered_set<std::string> g_reported_skips;

void report_skip_once(const SkippedEntry& skipped) {
  {
    std::lock_guard<std::mutex> lock(g_skip_mutex);
    if (!g_reported_skips.insert(skipped.path.native()).second) return;
  }
  report_skipped_entry(skipped);
}

std::optional<int64_t> column_int(const Stmt& stmt, int col) {
  if (sqlite3_column_type(stmt.get(), col) != SQLITE_INTEGER) return std::nullopt;
  return stmt.int64(col);
}

Result<std::vector<SourceRow>> load_sources(AppState& state) {
  auto stmt = prepare(state.db,
                      "SELECT id,path,kind,project_id FROM sources WHERE ifnull(removing,0)=0 AND "
                      "coalesce(pmode,'')<>'paused_watch'");
  if (!stmt) return std::move(stmt).error();
  std::vector<SourceRow> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::move(more).error();
    if (!*more) break;
    rows.push_back({column_int(*stmt, 0).value_or(0), stmt->text(1), stmt->text(2), column_int(*stmt, 3)});
  }
  return rows;
}

// The asset columns that the pass's choices read, in this order: id, path,
// mtime, size, missing, source_id, kind. The library's change count moves
// with each of them.
constexpr const char* kAssetColumnsSql = "SELECT id,path,mtime,size,missing,source_id,kind FROM assets";

// Every asset row, sorted by path, with all their paths in one text: a
// library of many files is loaded without a string or a node per row, and
// looked up by a binary search of the walked path among its folder's rows.
struct AssetIndex {
  std::string paths;
  std::vector<AssetRow> rows;
  std::unordered_map<int64_t, std::vector<uint32_t>> present_by_source;

  std::string_view path(const AssetRow& row) const {
    return std::string_view(paths).substr(row.path_at, row.path_size);
  }
  // The rows at or below the folder of the last file looked up (its path up
  // to and with its last slash): a walk hands on a folder's files one after
  // another, so each lookup searches that folder's rows alone and compares
  // what follows the folder's path, which all of them share.
  std::optional<std::string> folder;
  size_t folder_begin = 0;
  size_t folder_end = 0;

  AssetRow* find_in_folder(std::string_view file) {
    const size_t cut = file.rfind('/') + 1;  // 0 without a slash: every row
    const std::string_view in = file.substr(0, cut);
    if (!folder || *folder != in) {
      folder = std::string(in);
      const auto starts = [&](const AssetRow& row) { return path(row).substr(0, in.size()) < in; };
      const auto first = std::partition_point(rows.begin(), rows.end(), starts);
      const auto past =
          std::partition_point(first, rows.end(), [&](const AssetRow& row) { return path(row).starts_with(in); });
      folder_begin = static_cast<size_t>(first - rows.begin());
      folder_end = static_cast<size_t>(past - rows.begin());
    }
    const std::string_view name = file.substr(cut);
    const auto tail = [&](const AssetRow& row) { return path(row).substr(cut); };
    const auto end = rows.begin() + static_cast<std::ptrdiff_t>(folder_end);
    auto at = std::lower_bound(rows.begin() + static_cast<std::ptrdiff_t>(folder_begin), end, name,
                               [&](const AssetRow& row, std::string_view key) { return tail(row) < key; });
    return at != end && tail(*at) == name ? &*at : nullptr;
  }
};

// The assets whose file, as it is now, the current readers failed to read:
// their ids, sorted. Few rows, read apart from the asset rows so that the
// load of those is one pass of the path index with no lookup per row.
Result<std::vector<int64_t>> unreadable_assets(AppState& state) {
  auto stmt = prepare(state.db,
                      "SELECT f.asset_id FROM asset_probe_failures f JOIN assets a ON a.id=f.asset_id "
                      "WHERE f.mtime=a.mtime AND f.size=a.size AND f.readers=? AND a.status=2");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, media_readers(state));
  std::vector<int64_t> ids;
  TOVI_TRY(for_each_row(*stmt, [&](Stmt& row) { ids.push_back(row.int64(0)); }));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The rows, with `unreadable` (sorted) marking the files the readers failed.
Result<AssetIndex> load_assets(AppState& state, const std::vector<int64_t>& unreadable) {
  // In the table's own order, one pass over its pages: read in path order
  // through the path's index, every row is a search of the table, which
  // costs more than sorting the rows here when they do not come sorted
  // already.
  auto stmt = prepare(state.db, kAssetColumnsSql);
  if (!stmt) return std::move(stmt).error();
  AssetIndex index;
  std::vector<std::pair<int64_t, uint32_t>> present;
  // The rows' number from the kept list counts, so that the rows are not
  // moved as they grow; only a hint, the load takes what the table holds.
  if (auto rows = query_count(state.db, "SELECT coalesce(sum(n),0) FROM asset_list_counts"); rows && *rows > 0)
    index.rows.reserve(static_cast<size_t>(std::min<int64_t>(*rows, 1 << 24)));
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::move(more).error();
    if (!*more) break;
    const std::string_view path = stmt->text_view(1);
    if (index.paths.size() + path.size() > UINT32_MAX || index.rows.size() >= UINT32_MAX)
      return UserError("资料库的素材路径过多，无法一次载入");
    const int64_t id = stmt->int64(0);
    AssetRow row{static_cast<uint32_t>(index.paths.size()),
                 static_cast<uint32_t>(path.size()),
                 id,
                 column_int(*stmt, 2),
                 column_int(*stmt, 3),
                 column_int(*stmt, 4),
                 std::string(stmt->text_view(6)),
                 std::binary_search(unreadable.begin(), unreadable.end(), id)};
    index.paths.append(path);
    const auto source = column_int(*stmt, 5);
    if (source && row.missing == 0) present.emplace_back(*source, static_cast<uint32_t>(index.rows.size()));
    index.rows.push_back(std::move(row));
  }
  // Sorted by the paths' bytes, as text_view compares.
  const auto by_path = [&](const AssetRow& a, const AssetRow& b) { return index.path(a) < index.path(b); };
  if (!std::is_sorted(index.rows.begin(), index.rows.end(), by_path)) {
    std::vector<uint32_t> order(index.rows.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return by_path(index.rows[a], index.rows[b]); });
    std::vector<uint32_t> moved_to(order.size());
    std::vector<AssetRow> sorted;
    sorted.reserve(order.size());
    for (uint32_t i = 0; i < order.size(); ++i) {
      moved_to[order[i]] = i;
      sorted.push_back(std::move(index.rows[order[i]]));
    }
    index.rows = std::move(sorted);
    for (auto& [source, at] : present) at = moved_to[at];
  }
  for (const auto& [source, at] : present) index.present_by_source[source].push_back(at);
  return index;
}

// A failed file must not cost the whole pass; only a database that no
// longer answers does.
Status after_file_failure(AppState& state, const UserError& error) {
  record_diagnostic_event(DiagnosticCode::kCatalogMonitorFailed);
  std::fprintf(stderr, "索引监听：%s\n", error.joined().c_str());
  auto alive = query_count(state.db, "SELECT 1");
  if (!alive) return std::move(alive).error();
  return {};
}

// Whether the missing check may trust what the disk shows for this source.
bool source_disk_is_known(int64_t source_id, const std::string& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return true;  // gone roots are judged per file
  std::lock_guard<std::mutex> lock(g_device_mutex);
  auto seen = g_walked_device.find(source_id);
  return seen == g_walked_device.end() || seen->second == st.st_dev;
}

// The first device seen stays: stray files left in an unmounted mount
// point must not make their disk the trusted one.
void remember_device(int64_t source_id, const std::string& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return;
  std::lock_guard<std::mutex> lock(g_device_mutex);
  g_walked_device.emplace(source_id, st.st_dev);
}

// What a walk found, source by source and file by file (each file's path
// and stamp), folded into digests of runs of files: a start that has the
// record of a clean pass compares its walk with the recorded one run by run
// and stops at the first run that differs.
struct WalkDigest {
  static constexpr size_t kRunFiles = 4096;
  std::vector<std::string> runs;
  // The recorded runs to compare with, if any, and whether one differed.
  const std::vector<std::string>* expected = nullptr;
  bool differs = false;

  void add_source(int64_t id, bool reachable) {
    run_ += reachable ? 'S' : 'U';
    run_ += std::to_string(id);
    run_.push_back('\0');
    folder_open_ = false;
  }
  // Each entry is tagged, and names hold neither a slash nor a NUL, so no two
  // walks fold into the same bytes. A folder's path is folded once for the
  // files that follow it.
  void add_file(std::string_view path, const std::optional<FileStamp>& stamp) {
    const size_t cut = path.rfind('/') + 1;
    const std::string_view in = path.substr(0, cut);
    if (!folder_open_ || in != folder_) {
      run_ += 'D';
      run_.append(in);
      run_.push_back('\0');
      folder_.assign(in);
      folder_open_ = true;
    }
    run_ += 'F';
    run_.append(path.substr(cut));
    run_.push_back('\0');
    if (stamp) {
      run_ += '+';
      run_.append(reinterpret_cast<const char*>(&stamp->size), sizeof stamp->size);
      run_.append(reinterpret_cast<const char*>(&stamp->mtime), sizeof stamp->mtime);
    } else {
      run_ += '-';
    }
    if (++run_files_ == kRunFiles) close_run();
  }
  // The runs as one text, the last one closed.
  std::string finish() {
    close_run();
    std::string text;
    for (const std::string& run : runs) text += (text.empty() ? "" : " ") + run;
    return text;
  }

 private:
  std::string run_;
  size_t run_files_ = 0;
  std::string folder_;
  bool folder_open_ = false;

  void close_run() {
    runs.push_back(sha256_hex(run_).substr(0, 32));
    run_.clear();
    run_files_ = 0;
    folder_open_ = false;
    if (expected && (runs.size() > expected->size() || (*expected)[runs.size() - 1] != runs.back())) differs = true;
  }
};

struct Pass {
  AppState& state;
  AssetIndex index{};
  bool changed = false;
  // The number of the current source's walk: rows whose files it found are
  // marked with it, certainly not deleted, so the missing check need not
  // look at them again.
  uint32_t walk_number = 0;
  // Set when the pass left something for a later pass: a source skipped
  // for an add in progress, a file that failed.
  bool incomplete = false;
  FolderHook before_listing{};
  // The previews that exist, listed once a pass: one listing of each preview
  // folder instead of a status call by full path for every known file. None
  // when the folders could not be listed; each preview is then looked up.
  // Sorted keys (preview_key), so that a large library's listing costs no
  // node per preview.
  std::optional<std::vector<int64_t>> previews{};
  bool previews_listed = false;
  // The assets whose files the readers failed (unreadable_assets), once read.
  std::optional<std::vector<int64_t>> unreadable{};
  // The walk as it went, for the record of a clean pass.
  WalkDigest walked{};
  // False when the rows were not loaded: the walk is only compared with a
  // record, and no file is judged.
  bool judging = true;
  // Every present row of a walked source was found by the walk.
  bool all_seen = true;
};

// A preview's key in the listing: its asset id and whether it is the PNG
// of an audio asset.
int64_t preview_key(int64_t id, bool png) { return id * 2 + (png ? 1 : 0); }

std::optional<std::vector<int64_t>> list_previews(const AppState& state) {
  std::vector<int64_t> found;
  const fs::path root = thumbnail_path(state, 0, "image").parent_path().parent_path();
  for (unsigned slot = 0; slot < 256; ++slot) {
    char name[8];
    std::snprintf(name, sizeof name, "%02x", slot);
    const fs::path folder = root / name;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
      if (errno == ENOENT || errno == ENOTDIR) continue;  // no preview there, as a lookup would find
      return std::nullopt;
    }
    while (const dirent* d = ::readdir(dir)) {
      const std::string_view entry = d->d_name;
      const size_t cut = entry.find("_t.");
      if (cut == 0 || cut == std::string_view::npos) continue;
      const std::string_view ext = entry.substr(cut + 3);
      if (ext != "jpg" && ext != "png") continue;
      int64_t id = 0;
      bool digits = true;
      for (char c : entry.substr(0, cut)) {
        if (c < '0' || c > '9' || id > (INT64_MAX - 9) / 10) {
          digits = false;
          break;
        }
        id = id * 10 + (c - '0');
      }
      if (!digits || thumbnail_slot(id) != slot) continue;
      // A link or an entry of unknown type counts as the lookup would judge it.
      const bool plain = d->d_type == DT_REG || ((d->d_type == DT_LNK || d->d_type == DT_UNKNOWN) &&
                                                 is_plain_file(folder / std::string(entry)));
      if (plain) found.push_back(preview_key(id, ext == "png"));
    }
    ::closedir(dir);
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool preview_exists(Pass& pass, const AssetRow& row) {
  if (!pass.previews_listed) {
    pass.previews = list_previews(pass.state);
    pass.previews_listed = true;
  }
  if (!pass.previews) return is_plain_file(thumbnail_path(pass.state, row.id, row.kind));
  return std::binary_search(pass.previews->begin(), pass.previews->end(), preview_key(row.id, row.kind == "audio"));
}

bool needs_index(Pass& pass, AssetRow* found, const FileStamp& stamp) {
  if (!found) return true;
  const AssetRow& row = *found;
  // In trash or removed: a new file at the old path is not taken in.
  if (row.missing && *row.missing > 1) return false;
  if (row.missing != 0) return true;
  if (row.mtime != stamp.mtime || row.size != stamp.size) return true;
  // Unread with the same readers, the same file fails again: reading it at
  // every pass would only announce the same change again and again.
  if (row.unreadable) return false;
  return !preview_exists(pass, row);
}

// Changes in a watched folder that the pass could notice: a file created,
// deleted, moved, written, truncated or re-stamped, a folder made or made
// unreadable, the folder itself gone. Content written through a shared
// mapping is the one change the kernel does not report; files of the
// library are written by programs that save them.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A preview matters to the pass only by being there.
constexpr uint32_t kPreviewEvents =
    IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// File systems whose every change, whoever makes it, reaches a watch on this
// machine. Network and user-space file systems change under other hands
// unseen; their sources are walked every pass.
bool watchable_file_system(const std::string& folder) {
  struct statfs fs_info {};
  if (::statfs(folder.c_str(), &fs_info) != 0) return false;
  switch (static_cast<unsigned long>(fs_info.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case MSDOS_SUPER_MAGIC:
    case 0x2011BAB0UL:  // exFAT
    case 0x7366746EUL:  // the kernel's NTFS driver
    case 0x2FC12FC1UL:  // ZFS
      return true;
    default:
      return false;
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Whether the watches reported anything at all; every event they carry
// could change what a pass finds, and so do a lost event and a read error.
bool watches_quiet(int fd) {
  char buffer[16384];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The mount table signals a change as an exceptional condition until the
// file is opened again.
bool mounts_quiet(int fd) {
  pollfd watch{fd, POLLPRI, 0};
  return ::poll(&watch, 1, 0) == 0;
}

// The source rows a pass would walk, with what their roots are now.
std::string sources_text(const std::vector<SourceRow>& sources) {
  std::string text;
  for (const SourceRow& source : sources) {
    struct stat st {};
    const bool there = ::stat(source.path.c_str(), &st) == 0;
    text += std::to_string(source.id) + '\x1f' + source.path + '\x1f' + source.kind + '\x1f' +
            (source.project ? std::to_string(*source.project) : std::string()) + '\x1f';
    if (there) {
      text += std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_mode);
    }
    text += '\n';
  }
  return text;
}

Result<std::string> sources_text(AppState& state) {
  auto sources = load_sources(state);
  if (!sources) return std::move(sources).error();
  return sources_text(*sources);
}

Result<int64_t> data_version(AppState& state) { return query_count(state.db, "PRAGMA data_version"); }

// Whether nothing a pass could notice changed since the monitor was armed.
// Any doubt, and any error, answers no: the pass then walks and reports.
bool unchanged_since_armed(AppState& state, CatalogMonitor& monitor) {
  if (!monitor.armed || !watches_quiet(monitor.events_fd) || !mounts_quiet(monitor.mounts_fd)) return false;
  auto sources = sources_text(state);
  if (!sources || *sources != monitor.sources) return false;
  auto version = data_version(state);
  if (!version) return false;
  const int64_t own = sqlite3_total_changes64(state.db.get());
  if (*version == monitor.data_version && own == monitor.own_changes) return true;
  // Some connection committed: whether to the columns the pass reads, the
  // change count tells without reading the rows.
  if (!monitor.rows_count) return false;
  auto count = read_change_count(state.db);
  if (!count || !*count || (*count)->token != monitor.rows_count->token || (*count)->n != monitor.rows_count->n)
    return false;
  monitor.data_version = *version;
  monitor.own_changes = own;
  return true;
}

// Starts watching afresh before a walking pass reads anything but its
// sources (`sources`, read just before; a change to them after that makes
// the next check differ): whatever changes after this point is reported,
// whatever changed before it the pass sees. False when this library cannot
// be watched.
bool arm_watches(AppState& state, CatalogMonitor& monitor, const std::string& sources) {
  monitor.armed = false;
  close_fd(monitor.events_fd);
  close_fd(monitor.mounts_fd);
  monitor.events_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  monitor.mounts_fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (monitor.events_fd < 0 || monitor.mounts_fd < 0) return false;
  auto version = data_version(state);
  // Read before the walk loads the rows: a change committed in between is in
  // the rows the walk judges, and moves the count past this one.
  auto count = read_change_count(state.db);
  if (!version || !count) return false;
  monitor.sources = sources;
  monitor.data_version = *version;
  monitor.own_changes = sqlite3_total_changes64(state.db.get());
  monitor.rows_count = *count;
  const fs::path previews = thumbnail_path(state, 0, "image").parent_path().parent_path();
  std::error_code ec;
  if (fs::is_directory(previews, ec)) {
    // A new shard folder is watched from the next walking pass on; the asset
    // row written with its first preview makes that pass come.
    if (::inotify_add_watch(monitor.events_fd, previews.c_str(), kPreviewEvents | IN_CREATE) < 0) return false;
    for (const auto& entry : fs::directory_iterator(previews, ec)) {
      if (!entry.is_directory(ec)) continue;
      if (::inotify_add_watch(monitor.events_fd, entry.path().c_str(), kPreviewEvents) < 0) return false;
    }
    if (ec) return false;
  }
  return true;
}

// The record of the last walking pass that found nothing to do and left
// nothing undone. A later pass whose library is as that pass found it (the
// same asset rows, as the change count shows; the same readers and the rows
// they failed; the same sources and roots; the same previews) and whose walk
// finds the same files with the same stamps would judge every file as that
// pass did and find nothing again: it only walks and compares, and loads no
// row. The record holds the inputs as one line and the walk's runs.
constexpr std::string_view kWalkTask = "catalog_walk";
constexpr std::string_view kWalkFormat = "1";

struct WalkRecord {
  std::string inputs;
  std::string runs;
};

std::optional<WalkRecord> parse_walk_record(std::string_view text) {
  const size_t cut = text.find('\n');
  if (cut == std::string_view::npos || text.find('\n', cut + 1) != std::string_view::npos) return std::nullopt;
  return WalkRecord{std::string(text.substr(0, cut)), std::string(text.substr(cut + 1))};
}

// Everything a pass judges from besides the walk, as one line; the previews
// and the unreadable rows are read for the pass on the way, so that it
// judges by exactly what the line names. None when the library keeps no
// change count or the previews could not be listed.
Result<std::optional<std::string>> walk_inputs(Pass& pass, const std::string& sources) {
  // Read first: a row changed while the rest is read moves the count past
  // what the line names.
  auto count = read_change_count(pass.state.db);
  if (!count) return std::move(count).error();
  if (!pass.previews_listed) {
    pass.previews = list_previews(pass.state);
    pass.previews_listed = true;
  }
  auto unreadable = unreadable_assets(pass.state);
  if (!unreadable) return std::move(unreadable).error();
  pass.unreadable = std::move(unreadable).value();
  if (!*count || !pass.previews) return std::optional<std::string>();
  std::string judged = media_readers(pass.state);
  judged += '\x1f';
  judged += sources;
  judged += '\x1f';
  for (const int64_t id : *pass.unreadable) judged += std::to_string(id) + ',';
  judged += '\x1f';
  judged.append(reinterpret_cast<const char*>(pass.previews->data()), pass.previews->size() * sizeof(int64_t));
  return std::optional<std::string>(upkeep_key_prefix(kWalkFormat, **count) + sha256_hex(judged));
}

Status walk_sources(Pass& pass, const std::vector<SourceRow>& sources);

// Whether the record's inputs are `inputs` and the walk found what the
// recorded pass found.
Result<bool> walk_as_recorded(AppState& state, const FolderHook& before_listing, const std::vector<SourceRow>& sources,
                              const std::string& inputs) {
  auto text = read_upkeep_record(state.db, kWalkTask);
  if (!text) return std::move(text).error();
  const auto record = *text ? parse_walk_record(**text) : std::nullopt;
  if (!record || record->inputs != inputs) return false;
  std::vector<std::string> runs;
  for (size_t at = 0; at <= record->runs.size();) {
    const size_t end = std::min(record->runs.find(' ', at), record->runs.size());
    runs.push_back(record->runs.substr(at, end - at));
    at = end + 1;
  }
  Pass compare{.state = state, .before_listing = before_listing, .judging = false};
  compare.walked.expected = &runs;
  TOVI_TRY(walk_sources(compare, sources));
  return !compare.incomplete && !compare.walked.differs && compare.walked.finish() == record->runs;
}

// Records a pass that found nothing to do and left nothing undone.
Status record_walk(Pass& pass, const std::string& inputs) {
  const std::string text = inputs + '\n' + pass.walked.finish();
  auto recorded = read_upkeep_record(pass.state.db, kWalkTask);
  if (!recorded) return std::move(recorded).error();
  if (*recorded == text) return {};
  return write_upkeep_record(pass.state.db, kWalkTask, text);
}

Status rescan_source(Pass& pass, const SourceRow& source) {
  struct stat root_st {};
  if (::stat(source.path.c_str(), &root_st) != 0) return {};
  std::vector<SkippedEntry> skipped;
  size_t files = 0;
  Status failed;
  // Each file is judged as the walk hands it on: a large unchanged folder
  // keeps no list of its files.
  visit_media_files(
      source.path,
      [&](std::string_view file, const std::optional<FileStamp>& stamp) {
        if (files++ == 0) remember_device(source.id, source.path);
        // An add of this source started meanwhile: it indexes these files itself.
        if (source_add_in_progress(source.id)) {
          pass.incomplete = true;
          return false;
        }
        pass.walked.add_file(file, stamp);
        if (!pass.judging) return !pass.walked.differs;
        if (!stamp) return true;
        AssetRow* row = pass.index.find_in_folder(file);
        if (row) row->seen_by = pass.walk_number;
        if (!needs_index(pass, row, *stamp)) return true;
        auto ids = index_paths(pass.state, std::string(file), source.project);
        if (!ids) {
          pass.incomplete = true;
          failed = after_file_failure(pass.state, ids.error());
          return failed.ok();
        }
        pass.changed = true;
        return true;
      },
      &skipped, pass.before_listing);
  for (const SkippedEntry& skip : skipped) report_skip_once(skip);
  return failed;
}

Status mark_gone(Pass& pass, const SourceRow& source) {
  auto rows = pass.index.present_by_source.find(source.id);
  if (rows == pass.index.present_by_source.end()) return {};
  // A row left alone below, for whatever reason, is one a later start must
  // judge again.
  pass.all_seen = pass.all_seen && std::all_of(rows->second.begin(), rows->second.end(), [&](uint32_t at) {
                    return pass.index.rows[at].seen_by == pass.walk_number;
                  });
  if (!source_disk_is_known(source.id, source.path)) return {};
  struct stat root_st {};
  if (::stat(source.path.c_str(), &root_st) == 0 && S_ISDIR(root_st.st_mode) && fs::is_empty(source.path)) return {};
  for (const uint32_t at : rows->second) {
    const AssetRow& row = pass.index.rows[at];
    if (row.seen_by == pass.walk_number) continue;
    const std::string path(pass.index.path(row));
    if (!location_reachable(path)) {
      // Gone from a place that cannot be checked now: only a later walk
      // tells when it can be.
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) pass.incomplete = true;
      continue;
    }
    auto changed =
        execute_json(pass.state, "UPDATE assets SET missing=1 WHERE id=? AND path=? AND missing=0", {row.id, path});
    if (!changed) return std::move(changed).error();
    if (*changed > 0) pass.changed = true;
  }
  return {};
}

}  // namespace

Status touch_library_change(AppState& state, const std::string& stamp) {
  return replace_setting_text(state.db, "nativeChange", stamp);
}

namespace {

// Steps 4 and 5 of a pass: every watched source walked and checked. A pass
// that is not judging only walks, to compare its walk with a record, and
// ends at the first difference.
Status walk_sources(Pass& pass, const std::vector<SourceRow>& sources) {
  if (pass.judging) {
    if (!pass.unreadable) {
      auto unreadable = unreadable_assets(pass.state);
      if (!unreadable) return std::move(unreadable).error();
      pass.unreadable = std::move(unreadable).value();
    }
    auto index = load_assets(pass.state, *pass.unreadable);
    if (!index) return std::move(index).error();
    pass.index = std::move(index).value();
  }
  for (const SourceRow& source : sources) {
    struct stat st {};
    const bool reachable = ::stat(source.path.c_str(), &st) == 0;
    if (!reachable && source.kind != "file") continue;
    // A folder being added is walked and probed by the add; the next pass
    // finds its files indexed.
    if (source_add_in_progress(source.id)) {
      pass.incomplete = true;
      if (!pass.judging) return {};
      continue;
    }
    ++pass.walk_number;
    pass.walked.add_source(source.id, reachable);
    if (reachable) TOVI_TRY(rescan_source(pass, source));
    if (!pass.judging) {
      if (pass.incomplete || pass.walked.differs) return {};
      continue;
    }
    TOVI_TRY(mark_gone(pass, source));
  }
  return {};
}

// The pass after the walk, or instead of it.
Status finish_pass(AppState& state, bool changed) {
  auto filled = fill_video_previews(state, now_ms());
  if (!filled) return std::move(filled).error();
  if (*filled > 0) std::fprintf(stderr, "后台补齐了 %lld 个视频的预览帧\n", static_cast<long long>(*filled));
  if (*filled > 0 || changed) return touch_library_change(state, std::to_string(now_ms()));
  return {};
}

// Steps 1 to 3; false when the pass ends there.
Result<bool> may_walk(AppState& state) {
  TOVI_TRY(purge_expired_trash(state));
  if (import_signals().scanning.load()) return false;
  auto paused = import_paused(state);
  if (!paused) return std::move(paused).error();
  return !*paused;
}

}  // namespace

Status catalog_tick(AppState& state) {
  auto go = may_walk(state);
  if (!go) return std::move(go).error();
  if (!*go) return {};
  auto sources = load_sources(state);
  if (!sources) return std::move(sources).error();
  Pass pass{.state = state};
  TOVI_TRY(walk_sources(pass, *sources));
  return finish_pass(state, pass.changed);
}

CatalogMonitor::~CatalogMonitor() {
  close_fd(events_fd);
  close_fd(mounts_fd);
}

Result<bool> catalog_tick(AppState& state, CatalogMonitor& monitor) {
  auto go = may_walk(state);
  if (!go) return std::move(go).error();
  if (!*go) return false;
  if (unchanged_since_armed(state, monitor)) {
    TOVI_TRY(finish_pass(state, false));
    return false;
  }
  auto sources = load_sources(state);
  if (!sources) return std::move(sources).error();
  const std::string sources_now = sources_text(*sources);
  bool watchable = arm_watches(state, monitor, sources_now);
  const FolderHook watch = [&](const std::string& folder) {
    if (!watchable) return;
    watchable =
        watchable_file_system(folder) && ::inotify_add_watch(monitor.events_fd, folder.c_str(), kFolderEvents) >= 0;
  };
  Pass pass{.state = state, .before_listing = watch};
  auto inputs = walk_inputs(pass, sources_now);
  if (!inputs) return std::move(inputs).error();
  // Only a monitor's first pass compares with the record: a later pass walks
  // because its watches or the rows showed a change, and comparing first
  // would walk twice.
  const bool first = !monitor.walked;
  monitor.walked = true;
  monitor.walked_as_recorded = false;
  if (first && *inputs) {
    auto held = walk_as_recorded(state, watch, *sources, **inputs);
    if (!held) return std::move(held).error();
    monitor.walked_as_recorded = *held;
  }
  if (!monitor.walked_as_recorded) {
    TOVI_TRY(walk_sources(pass, *sources));
    if (*inputs && !pass.incomplete && !pass.changed && pass.all_seen) {
      // The record is this connection's own write, which the monitor's rest
      // need not answer for.
      const bool own_only = sqlite3_total_changes64(state.db.get()) == monitor.own_changes;
      TOVI_TRY(record_walk(pass, **inputs));
      if (own_only) monitor.own_changes = sqlite3_total_changes64(state.db.get());
    }
  }
  // A pass that changed something is followed by one that shows the change
  // settled; only a pass that found nothing to do lets the next ones rest.
  monitor.armed = watchable && !pass.incomplete && !pass.changed;
  if (!monitor.armed) {
    close_fd(monitor.events_fd);
    close_fd(monitor.mounts_fd);
  }
  TOVI_TRY(finish_pass(state, pass.changed));
  return true;
}

}  // namespace tovi
