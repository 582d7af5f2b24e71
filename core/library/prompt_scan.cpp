#include "core/library/prompt_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/library/fts.h"
#include "core/library/upkeep_record.h"
#include "core/runtime/json_rows.h"
#include "core/runtime/settings_store.h"
#include "shared/hash.h"
#include "shared/parallel.h"
#include "shared/platform_desktop.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// Every entry point narrows the rows by id (one id, a batch of ids, a range
// of ids), so the assets are read by id only: left to choose, the planner
// takes the kind index for the kind condition and reads every asset of the
// library for each batch of a rescan and each page of the repair.
constexpr const char* PROMPT_SCAN_QUERY =
    "SELECT a.id,a.kind,a.path,a.mtime,a.size,a.meta,s.stamp FROM assets a NOT INDEXED LEFT JOIN native_prompt_scan s "
    "ON s.asset_id=a.id WHERE a.missing=0 AND a.kind IN('image','video','audio')";

// More readers than this only queue on the same disk.
constexpr unsigned kMaxScanThreads = 8;

bool is_automatic_source(const std::string& source) {
  return source == "文件名" || source == "同名文本文件" || source == "文件信息";
}

int64_t row_id(const Json& row) { return int_or_zero(json_member(row, "id")); }

Json parse_meta(const Json& row) {
  const Json& meta = json_member(row, "meta");
  if (!meta.is_string()) return nullptr;
  Json parsed = Json::parse(meta.get_ref<const std::string&>(), nullptr, false);
  return parsed.is_discarded() ? Json(nullptr) : parsed;
}

bool stamp_is_current(const Json& row, const std::string& stamp) {
  const Json& stored = json_member(row, "stamp");
  return stored.is_string() && stored.get_ref<const std::string&>() == stamp;
}

Result<std::vector<Json>> scan_rows(AppState& state, const std::string& condition, const JsonArgs& params) {
  return query_json_rows(state, std::string(PROMPT_SCAN_QUERY) + condition, params);
}

}  // namespace

std::string sidecar_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return {};
  const uint64_t ns =
      static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
  return std::to_string(static_cast<uint64_t>(st.st_size)) + ":" + std::to_string(ns);
}

std::string prompt_scan_stamp(const Json& row, const std::vector<fs::path>& sidecars) {
  std::string sidecar_part;
  for (size_t i = 0; i < sidecars.size(); ++i) {
    if (i > 0) sidecar_part += ';';
    sidecar_part += sidecar_stamp(sidecars[i]);
  }
  return to_compact(
      Json::array({member_text(row, "path"), json_member(row, "mtime"), json_member(row, "size"), sidecar_part}));
}

Result<PromptScanOutcome> store_prompt_metadata(Connection& db, const Json& row, const std::string& stamp,
                                                const PromptMetadata& metadata) {
  const int64_t id = row_id(row);
  std::string stored_prompt, stored_source, stored_model;
  int64_t model_manual = 0;
  {
    // The guard: the asset is still the file that was read, and nobody has
    // stamped it since; otherwise the read is stale and the next scan redoes it.
    auto guard =
        prepare(db,
                "SELECT coalesce(prompt,''),coalesce(prompt_src,''),coalesce(model,''),coalesce(model_manual,0) "
                "FROM assets WHERE id=? AND path=? AND mtime IS ? AND size IS ? AND missing=0\n"
                "   AND (SELECT stamp FROM native_prompt_scan WHERE asset_id=assets.id) IS ?");
    if (!guard) return std::move(guard).error();
    guard->bind(1, id)
        .bind_json(2, json_member(row, "path"))
        .bind_json(3, json_member(row, "mtime"))
        .bind_json(4, json_member(row, "size"))
        .bind_json(5, json_member(row, "stamp"));
    auto found = guard->step();
    if (!found) return std::move(found).error();
    if (!*found) return PromptScanOutcome{};
    stored_prompt = guard->text(0);
    stored_source = guard->text(1);
    stored_model = guard->text(2);
    model_manual = guard->int64(3);
  }
  // A sidecar written while the file was being read makes the read stale too.
  if (prompt_scan_stamp(row, sidecar_paths(member_text(row, "path"))) != stamp) return PromptScanOutcome{};

  PromptScanOutcome outcome;
  if (!metadata.prompt.empty()) {
    if (is_automatic_source(stored_source)) {
      outcome.prompt_written = !(stored_prompt == metadata.prompt && stored_source == metadata.source);
    } else {
      // Any other label ("手动") is a prompt the user owns.
      outcome.prompt_written = stored_prompt.empty() && stored_source.empty();
    }
  }
  outcome.model_written = model_manual == 0 && stored_model.empty() && !metadata.model.empty();

  if (outcome.prompt_written || outcome.model_written) {
    auto update =
        prepare(db,
                "UPDATE assets SET prompt=CASE WHEN ?1 THEN ?2 ELSE prompt END,prompt_src=CASE WHEN ?1 THEN ?3 ELSE "
                "prompt_src END,model=CASE WHEN ?4 THEN ?5 ELSE model END WHERE id=?6");
    if (!update) return std::move(update).error();
    update->bind(1, outcome.prompt_written ? 1 : 0)
        .bind(2, metadata.prompt)
        .bind(3, metadata.source)
        .bind(4, outcome.model_written ? 1 : 0)
        .bind(5, metadata.model)
        .bind(6, id);
    TOVI_TRY(update->run());
    TOVI_TRY(reindex_asset_fts(db, id));
  }
  auto insert =
      prepare(db,
              "INSERT INTO native_prompt_scan(asset_id,stamp) VALUES(?,?) ON CONFLICT(asset_id) DO UPDATE SET "
              "stamp=excluded.stamp");
  if (!insert) return std::move(insert).error();
  insert->bind(1, id).bind(2, stamp);
  TOVI_TRY(insert->run());
  return outcome;
}

Result<PromptScanOutcome> scan_prompt_metadata_row(AppState& state, const Json& row) {
  const fs::path path = member_text(row, "path");
  const auto sidecars = sidecar_paths(path);
  const std::string stamp = prompt_scan_stamp(row, sidecars);
  if (stamp_is_current(row, stamp)) return PromptScanOutcome{};
  auto metadata = read_prompt_metadata(path, member_text(row, "kind"), parse_meta(row), sidecars);
  if (!metadata) {
    PromptScanOutcome outcome;
    outcome.unreadable = std::move(metadata).error();
    return outcome;
  }
  // Joins the caller's transaction when one is open; the owner commits.
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  auto stored = store_prompt_metadata(state.db, row, stamp, *metadata);
  if (!stored) return std::move(stored).error();  // dropping an owned transaction rolls it back
  TOVI_TRY(tx->commit());
  return stored;
}

Status scan_prompt_metadata_asset(AppState& state, int64_t asset_id) {
  auto rows = scan_rows(state, " AND a.id=?", {Json(asset_id)});
  if (!rows) return std::move(rows).error();
  if (rows->empty()) return {};
  auto outcome = scan_prompt_metadata_row(state, rows->front());
  if (!outcome) return std::move(outcome).error();
  if (outcome->unreadable) return std::move(*outcome->unreadable);
  return {};
}

std::optional<PromptScanResult> prompt_scan_worker(const Json& row) {
  const fs::path path = member_text(row, "path");
  const auto sidecars = sidecar_paths(path);
  std::string stamp = prompt_scan_stamp(row, sidecars);
  if (stamp_is_current(row, stamp)) return std::nullopt;
  auto metadata = read_prompt_metadata(path, member_text(row, "kind"), parse_meta(row), sidecars);
  if (!metadata) return std::nullopt;
  return PromptScanResult{std::move(stamp), row, std::move(*metadata)};
}

std::vector<std::optional<PromptScanResult>> scan_prompt_rows_parallel(const std::vector<Json>& rows) {
  std::vector<std::optional<PromptScanResult>> results(rows.size());
  if (rows.empty()) return results;
  // Each row's result goes to the row's own slot, so their order is the
  // rows' order whoever read them.
  for_each_index_parallel(rows.size(), kMaxScanThreads, [&](size_t i) {
    try {
      results[i] = prompt_scan_worker(rows[i]);
    } catch (...) {
      results[i].reset();  // a read that ended abnormally gives no result
    }
  });
  return results;
}

Status scan_prompt_metadata_batch(AppState& state, const std::vector<int64_t>& asset_ids) {
  if (asset_ids.empty()) return {};
  auto rows = scan_rows(state, " AND a.id IN (SELECT value FROM json_each(?1))", {Json(to_compact(Json(asset_ids)))});
  if (!rows) return std::move(rows).error();
  if (rows->empty()) return {};

  if (in_transaction(state.db)) {
    // The caller's transaction holds the write lock already: read and store
    // row by row inside it.
    for (const auto& row : *rows) {
      auto outcome = scan_prompt_metadata_row(state, row);
      if (!outcome) return std::move(outcome).error();
      if (outcome->unreadable) return std::move(*outcome->unreadable);
    }
    return {};
  }

  // Files are read without holding any lock; the connection stays on this
  // thread, which writes every result after all reads have finished.
  auto results = scan_prompt_rows_parallel(*rows);
  if (std::none_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); })) return {};
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  for (const auto& result : results) {
    if (!result) continue;
    auto stored = store_prompt_metadata(state.db, result->row, result->stamp, result->metadata);
    if (!stored) return std::move(stored).error();  // rolls back every store of the batch
  }
  return tx->commit();
}

namespace {

// A name in a folder that could be a sidecar text, with its stamp as it was
// when the folder was listed.
struct SidecarEntry {
  std::string name;
  std::string stamp;
  bool operator<(const SidecarEntry& other) const { return name < other.name; }
};
using SidecarListing = std::optional<std::vector<SidecarEntry>>;

// A folder as a whole: its device, inode, change and write times, which
// move with every entry made, removed or renamed in it. Empty on a file
// system whose times are not kept to the nanosecond by this machine's own
// clock, where an equal mark proves nothing.
std::string folder_mark(int fd, const struct stat& st) {
  struct statfs fs_info {};
  if (::fstatfs(fd, &fs_info) != 0) return {};
  switch (static_cast<unsigned long>(fs_info.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      break;
    default:
      return {};
  }
  return std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_ctim.tv_sec) + '.' +
         std::to_string(st.st_ctim.tv_nsec) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
         std::to_string(st.st_mtim.tv_nsec);
}

// The mark of a folder as it is now, empty when it has none.
std::string folder_mark_now(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  const std::string mark = ::fstat(fd, &st) == 0 ? folder_mark(fd, st) : std::string();
  ::close(fd);
  return mark;
}

// A folder changed this long before it was examined cannot change again
// with the same times: the file system's clock steps far more finely.
constexpr int64_t kSettledNs = 2'000'000'000;

// The names in one folder that could be sidecar texts (they end in ".txt" or
// ".json", as every candidate of sidecar_paths does), from one listing of
// the folder, sorted, each examined at once; none when the folder could not
// be listed. `mark` is the folder's mark taken before it was listed, when
// the folder had settled by then.
SidecarListing sidecar_entries(const std::string& folder, std::string& mark) {
  const std::string at = folder.empty() ? std::string("/") : folder;
  timespec now{};
  const bool clock = ::clock_gettime(CLOCK_REALTIME, &now) == 0;
  DIR* dir = ::opendir(at.c_str());
  if (!dir) return std::nullopt;
  struct stat st {};
  if (clock && ::fstat(::dirfd(dir), &st) == 0) {
    const int64_t changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    const int64_t examined = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    if (changed < examined - kSettledNs) mark = folder_mark(::dirfd(dir), st);
  }
  std::vector<SidecarEntry> entries;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name.ends_with(".txt") || name.ends_with(".json")) entries.push_back({std::string(name), {}});
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end());
  const std::string prefix = at.ends_with('/') ? at : at + '/';
  for (SidecarEntry& entry : entries) entry.stamp = sidecar_stamp(fs::path(prefix + entry.name));
  return entries;
}

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The listings of the folders a repair met, each folder listed once.
class FolderListings {
 public:
  const SidecarListing& of(std::string_view folder) {
    if (last_ != listings_.end() && last_->first == folder) return last_->second;
    last_ = listings_.find(folder);
    if (last_ == listings_.end()) {
      std::string mark;
      SidecarListing listing = sidecar_entries(std::string(folder), mark);
      if (listing && listing->empty() && !mark.empty()) empty_marks_.emplace(std::string(folder), std::move(mark));
      last_ = listings_.emplace(std::string(folder), std::move(listing)).first;
    }
    return last_->second;
  }

  // A folder known to hold no sidecar name without listing it: its mark
  // is the one taken before a listing that found none.
  void known_empty(std::string folder) {
    // An insert may move every entry: the last one found is looked up anew.
    last_ = listings_.emplace(std::move(folder), std::vector<SidecarEntry>{}).first;
  }

  // The mark of a folder listed empty, taken before the listing; empty text
  // when there is none to trust.
  std::string empty_mark(const std::string& folder) const {
    const auto found = empty_marks_.find(folder);
    return found == empty_marks_.end() ? std::string() : found->second;
  }

  // The folders met, sorted.
  std::vector<std::string> folders() const {
    std::vector<std::string> names;
    names.reserve(listings_.size());
    for (const auto& [folder, listing] : listings_) names.push_back(folder);
    std::sort(names.begin(), names.end());
    return names;
  }

  // A digest of every sidecar name of every folder met and its stamp, as
  // they were when listed: none when a folder could not be listed.
  std::optional<std::string> digest() const {
    std::string text;
    for (const std::string& folder : folders()) {
      const SidecarListing& listing = listings_.find(folder)->second;
      if (!listing) return std::nullopt;
      // No name or stamp holds a NUL.
      text.append(folder).push_back('\0');
      for (const SidecarEntry& entry : *listing) {
        text.append(entry.name).push_back('\0');
        text.append(entry.stamp).push_back('\0');
      }
      text.push_back('\n');
    }
    return sha256_hex(text);
  }

 private:
  using Map = std::unordered_map<std::string, SidecarListing, TextHash, std::equal_to<>>;
  Map listings_;
  Map::iterator last_ = listings_.end();
  std::unordered_map<std::string, std::string> empty_marks_;
};

// Whether a row's stored stamp still describes its file and sidecars: the
// stamp is rebuilt as text from the columns (as prompt_scan_stamp builds it
// from the scan row), the sidecar candidates are looked up in their folder's
// one listing and only those that exist are examined.
// The listing of the folder of a row's path (column 1); none for a row
// whose path is not text, which can have no sidecar the repair would find.
const SidecarListing* row_folder_listing(FolderListings& folders, const Stmt& stmt) {
  if (sqlite3_column_type(stmt.get(), 1) != SQLITE_TEXT) return nullptr;
  const std::string_view path = stmt.text_view(1);
  const size_t slash = path.rfind('/');
  return &folders.of(slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash));
}

bool stamp_still_current(const SidecarListing& listing, const Stmt& stmt, std::string_view stored,
                         std::string& buffer) {
  const std::string_view path = stmt.text_view(1);
  std::string sidecar_part;
  if (listing && listing->empty() && !path.ends_with(".txt") && !path.ends_with(".json")) {
    // No name there ends like a candidate: none of the four exists.
    sidecar_part = ";;;";
  } else {
    const auto sidecars = sidecar_paths(fs::path(std::string(path)));
    for (size_t i = 0; i < sidecars.size(); ++i) {
      if (i > 0) sidecar_part += ';';
      if (!listing) {
        // A folder that could not be listed is examined file by file.
        sidecar_part += sidecar_stamp(sidecars[i]);
        continue;
      }
      const SidecarEntry key{sidecars[i].filename().native(), {}};
      const auto found = std::lower_bound(listing->begin(), listing->end(), key);
      if (found != listing->end() && found->name == key.name) sidecar_part += found->stamp;
    }
  }
  buffer.assign("[");
  append_column_json(buffer, stmt, 1);
  buffer.push_back(',');
  append_column_json(buffer, stmt, 2);
  buffer.push_back(',');
  append_column_json(buffer, stmt, 3);
  buffer.push_back(',');
  append_json_string(buffer, sidecar_part);
  buffer.push_back(']');
  return stored == buffer;
}

// The ids of the present image, video and audio assets whose stored stamp
// no longer describes their files, in id order: the rows' stamp columns and
// the stamps read side by side, both in id order (no lookup of one in the
// other per row), and one listing of each of their folders.
Result<std::vector<int64_t>> stale_prompt_rows(AppState& state, FolderListings& folders) {
  auto assets =
      prepare(state.db,
              "SELECT id,path,mtime,size FROM assets NOT INDEXED WHERE missing=0 AND kind IN('image','video','audio') "
              "ORDER BY id");
  if (!assets) return std::move(assets).error();
  auto stamps = prepare(state.db, "SELECT asset_id,stamp FROM native_prompt_scan ORDER BY asset_id");
  if (!stamps) return std::move(stamps).error();
  std::string buffer;
  std::vector<int64_t> stale;
  bool stamps_left = true;
  const auto next_stamp = [&]() -> Status {
    auto more = stamps->step();
    if (!more) return std::move(more).error();
    stamps_left = *more;
    return {};
  };
  TOVI_TRY(next_stamp());
  for (;;) {
    auto more = assets->step();
    if (!more) return std::move(more).error();
    if (!*more) break;
    const int64_t id = assets->int64(0);
    while (stamps_left && stamps->int64(0) < id) TOVI_TRY(next_stamp());
    const bool stamped = stamps_left && stamps->int64(0) == id && !stamps->is_null(1);
    // Listed for every row, stamped or not: the record of the repair holds
    // the sidecar texts of every folder whose assets it judged.
    const SidecarListing* listing = row_folder_listing(folders, *assets);
    if (!stamped || !listing || !stamp_still_current(*listing, *assets, stamps->text_view(1), buffer))
      stale.push_back(id);
  }
  return stale;
}

// The record of a repair that finished: what the stamps depend on beyond
// the asset rows are the sidecar texts, so the key holds the digest of the
// sidecar names and stamps in every folder the check listed, and those
// folders are kept beside it for the next start to list again. Bump the
// format when what a stamp holds or how a repair decides changes.
constexpr std::string_view kRepairTask = "prompt_repair";
constexpr std::string_view kRepairFormat = "1";

Status record_repair(Connection& db, const ChangeCount& count, const FolderListings& folders,
                     const std::string& digest) {
  auto tx = begin_immediate(db);
  if (!tx) return std::move(tx).error();
  TOVI_TRY(exec_batch(db, "DELETE FROM upkeep_sidecar_folders"));
  for (const std::string& folder : folders.folders()) {
    // The connection's cache hands the same statement back, reset.
    auto insert = prepare(db, "INSERT INTO upkeep_sidecar_folders(folder,mark) VALUES(?,?)");
    if (!insert) return std::move(insert).error();
    insert->bind(1, folder).bind(2, folders.empty_mark(folder));
    TOVI_TRY(insert->run());
  }
  TOVI_TRY(write_upkeep_record(db, kRepairTask, upkeep_key_prefix(kRepairFormat, count) + digest));
  return tx->commit();
}

// Whether the record of the last repair still holds: the count of asset
// changes where it was and the sidecar texts of its folders as they were.
Result<bool> repair_record_holds(AppState& state, const std::optional<ChangeCount>& count) {
  if (!count) return false;
  auto recorded = read_upkeep_record(state.db, kRepairTask);
  if (!recorded) return std::move(recorded).error();
  const std::string prefix = upkeep_key_prefix(kRepairFormat, *count);
  if (!*recorded || !(*recorded)->starts_with(prefix)) return false;
  auto stmt = prepare(state.db, "SELECT folder,mark FROM upkeep_sidecar_folders");
  if (!stmt) return std::move(stmt).error();
  FolderListings folders;
  TOVI_TRY(for_each_row(*stmt, [&](Stmt& row) {
    // A folder that held no sidecar name and is as it was then still holds
    // none: no entry was made, removed or renamed in it since.
    std::string folder = row.text(0);
    const std::string_view mark = row.text_view(1);
    if (!mark.empty() && folder_mark_now(folder) == mark)
      folders.known_empty(std::move(folder));
    else
      (void)folders.of(folder);
  }));
  const std::optional<std::string> digest = folders.digest();
  return digest && prefix + *digest == **recorded;
}

// The repair from the count read before it began; recorded when it found
// every folder and read every file it had to.
Result<Json> repair_since(AppState& state, const std::optional<ChangeCount>& count) {
  int64_t prompts = 0, models = 0, unreadable = 0;
  // Rows whose stamps are current need no scan row and no look at their
  // sidecars one by one: at a start of an unchanged library this is the
  // whole repair.
  FolderListings folders;
  auto stale = stale_prompt_rows(state, folders);
  if (!stale) return std::move(stale).error();
  constexpr size_t kPage = 64;
  for (size_t at = 0; at < stale->size(); at += kPage) {
    const std::vector<int64_t> page(stale->begin() + static_cast<std::ptrdiff_t>(at),
                                    stale->begin() + static_cast<std::ptrdiff_t>(std::min(at + kPage, stale->size())));
    auto rows = scan_rows(state, " AND a.id IN (SELECT value FROM json_each(?1)) ORDER BY a.id",
                          {Json(to_compact(Json(page)))});
    if (!rows) return std::move(rows).error();
    bool wrote = false;
    for (const auto& row : *rows) {
      auto outcome = scan_prompt_metadata_row(state, row);
      if (!outcome) return std::move(outcome).error();
      if (outcome->unreadable) {
        ++unreadable;
        continue;
      }
      prompts += outcome->prompt_written;
      models += outcome->model_written;
      wrote = wrote || outcome->prompt_written || outcome->model_written;
    }
    if (wrote) TOVI_TRY(replace_setting_text(state.db, "nativeChange", std::to_string(now_ms())));
  }
  auto indexed = refresh_prompt_fts(state);
  if (!indexed) return std::move(indexed).error();
  // A file that could not be read is tried again at every repair.
  if (count && unreadable == 0) {
    if (const auto digest = folders.digest()) TOVI_TRY(record_repair(state.db, *count, folders, *digest));
  }
  return Json{{"prompts", prompts}, {"models", models}, {"unreadable", unreadable}, {"indexed", *indexed}};
}

}  // namespace

Result<Json> repair_prompt_metadata(AppState& state) {
  auto count = read_change_count(state.db);
  if (!count) return std::move(count).error();
  return repair_since(state, *count);
}

Result<bool> repair_prompt_metadata_at_start(AppState& state) {
  auto count = read_change_count(state.db);
  if (!count) return std::move(count).error();
  auto holds = repair_record_holds(state, *count);
  if (!holds) return std::move(holds).error();
  if (*holds) {
    // The one-time refresh of the search index is not part of the record.
    auto indexed = refresh_prompt_fts(state);
    if (!indexed) return std::move(indexed).error();
    return false;
  }
  auto repaired = repair_since(state, *count);
  if (!repaired) return std::move(repaired).error();
  return true;
}

}  // namespace tovi
