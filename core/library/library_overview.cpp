#include "core/library/library_overview.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/library/import_queue.h"
#include "core/library/library_neighbours.h"
#include "core/library/smart_folders.h"
#include "core/library/system_facts.h"
#include "core/library/web_services.h"
#include "core/runtime/diagnostics.h"
#include "core/runtime/json_rows.h"
#include "core/runtime/open_checks.h"
#include "core/runtime/settings_store.h"
#include "core/runtime/version.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"
#include "shared/platform_files.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// The last component of a stored folder path; trailing separators do not
// make it empty.
std::string last_component(const Json& path) {
  if (!path.is_string()) return {};
  std::string text = path.get<std::string>();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return path_text(fs::path(text).filename());
}

bool metadata_readable(const Json& path) {
  if (!path.is_string()) return false;
  struct stat st {};
  return ::stat(path.get<std::string>().c_str(), &st) == 0;
}

Result<std::vector<Json>> source_rows(AppState& state) {
  auto rows = query_json_rows(state,
                              "SELECT id,path,kind,project_id,coalesce((SELECT n FROM overview_source_counts WHERE "
                              "source_id=sources.id),0) c FROM sources WHERE kind='folder' AND ifnull(removing,0)=0",
                              {});
  if (!rows) return std::move(rows).error();
  for (Json& row : *rows) {
    row["name"] = last_component(json_member(row, "path"));
    row["online"] = metadata_readable(json_member(row, "path"));
  }
  return rows;
}

int64_t count_or_zero(Connection& db, std::string_view sql) {
  auto n = query_count(db, sql);
  return n ? *n : 0;
}

uint64_t file_bytes_or_zero(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

// backups/library-<ms>.db, or library-<ms>-<n>.db for the n-th name tried.
fs::path backup_name(const fs::path& folder, int64_t ms, int attempt) {
  std::string name = "library-" + std::to_string(ms);
  if (attempt > 1) name += "-" + std::to_string(attempt);
  return folder / (name + ".db");
}

// The scrubbed online copy of the library, closed when this returns.
Status write_snapshot(AppState& state, const fs::path& file) {
  auto copy = open_database(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, 20000);
  if (!copy) return std::move(copy).error();
  TOVI_TRY(snapshot_library(state.db, *copy));
  // The copy inherits the library's WAL mode; it is kept as one file.
  return exec_batch(*copy, "PRAGMA journal_mode=DELETE;");
}

}  // namespace

Result<Json> library_stats(AppState& state) {
  Json out = Json::object();
  auto sources = source_rows(state);
  if (!sources) return std::move(sources).error();
  out["sources"] = std::move(*sources);

  // Every figure comes from the counts the triggers keep (the list counts
  // per state and the overview counts), never from a count over the assets.
  static constexpr std::pair<const char*, const char*> kCounts[] = {
      {"all", "SELECT coalesce(sum(n),0) FROM asset_list_counts WHERE missing=0 AND archived=0"},
      {"pick", "SELECT coalesce(sum(n),0) FROM asset_list_counts WHERE missing=0 AND archived=0 AND pick=1"},
      {"archived", "SELECT coalesce(sum(n),0) FROM asset_list_counts WHERE missing=0 AND archived=1"},
      {"missing", "SELECT coalesce(sum(n),0) FROM asset_list_counts WHERE missing=1"},
      {"trash", "SELECT coalesce((SELECT n FROM overview_counts WHERE name='trash'),0)"},
      {"dupes", "SELECT coalesce((SELECT n FROM overview_counts WHERE name='dupes'),0)"},
  };
  for (const auto& [key, sql] : kCounts) {
    auto n = query_count(state.db, sql);
    if (!n) return std::move(n).error();
    out[key] = *n;
  }
  // The inbox and the untagged are the shown assets outside every project
  // and without any tag.
  for (const auto& [key, kept] : {std::pair{"inbox", "in_project"}, std::pair{"untagged", "tagged"}}) {
    auto stmt = prepare(state.db, "SELECT coalesce((SELECT n FROM overview_counts WHERE name=?),0)");
    TOVI_TRY(stmt);
    stmt->bind(1, kept);
    auto row = stmt->step();
    TOVI_TRY(row);
    out[key] = out["all"].get<int64_t>() - (*row ? stmt->int64(0) : 0);
  }

  auto projects = query_json_rows(state,
                                  "SELECT id,name,parent_id,sort_order,pinned,coalesce((SELECT n FROM "
                                  "overview_project_counts WHERE project_id=p.id),0) count FROM projects p ORDER BY "
                                  "p.pinned DESC, p.sort_order, p.id",
                                  {});
  if (!projects) return std::move(projects).error();
  out["projects"] = std::move(*projects);

  auto smart = smart_folder_list(state);
  if (!smart) return std::move(smart).error();
  out["smartFolders"] = std::move(*smart);

  auto atypes = query_json_rows(state,
                                "SELECT atype name,sum(n) count FROM asset_list_counts WHERE atype<>'' AND missing=0 "
                                "AND archived=0 GROUP BY atype HAVING sum(n)>0",
                                {});
  if (!atypes) return std::move(atypes).error();
  out["atypes"] = std::move(*atypes);

  // The whole progress object the page polls, the same as nativeProgress.
  auto progress = import_progress(state);
  if (!progress) return std::move(progress).error();
  if (auto add = library_neighbours().add_background_status) TOVI_TRY(add(state, *progress));
  out["progress"] = std::move(*progress);
  return out;
}

Result<Json> read_setting(AppState& state, const JsonArgs& args) {
  const std::string key = text_or_empty(arg_at(args, 0));
  const Json& fallback = arg_at(args, 1);
  const auto guard = guarded_setting_keys(key);
  if (guard && guard->never_read) return fallback;
  auto text = read_setting_text(state.db, key);
  if (!text) return std::move(text).error();
  Json value = fallback;
  if (*text) {
    if (auto parsed = parse_setting_json(**text)) value = std::move(*parsed);
  }
  if (guard && value.is_object()) {
    for (const std::string& member : guard->secret_members) value.erase(member);
  }
  return value;
}

Result<Json> write_setting(AppState& state, const JsonArgs& args) {
  const std::string key = text_or_empty(arg_at(args, 0));
  if (auto guard = guarded_setting_keys(key)) return UserError(guard->refusal);
  TOVI_TRY(replace_setting_json(state.db, key, arg_at(args, 1)));
  return Json(nullptr);
}

Json system_info(AppState& state) {
  Json out = Json::object();
  out["version"] = kAppVersion;
  out["engine"] = kAppVersion;
  out["protocol"] = 2;
  auto user_version = library_user_version(state.db);
  out["userVersion"] = user_version ? *user_version : 0;
  out["platform"] = "linux";
  out["architecture"] = "x86_64";
  out["macos"] = "";
  out["chip"] = processor_name();
  const auto memory = total_physical_memory();
  out["memoryGB"] = memory ? static_cast<int64_t>(std::llround(static_cast<double>(*memory) / (1ull << 30))) : 0;
  out["ffmpeg"] = ffmpeg_version_of(state.resources_dir);
  out["dataDir"] = path_text(state.data_dir);
  out["dbBytes"] = file_bytes_or_zero(state.data_dir / "library.db");
  out["thumbsBytes"] = folder_file_bytes(state.data_dir / "thumbs");
  out["assetsCount"] = count_or_zero(state.db, "SELECT COUNT(*) FROM assets WHERE missing=0");
  out["ftsCount"] = count_or_zero(state.db, "SELECT COUNT(*) FROM assets_fts WHERE (rowid & 15)=0");
  auto boards = count_boards(state.db);
  out["boardsCount"] = boards ? *boards : 0;
  out["windowsBuild"] = nullptr;
  return out;
}

Result<Json> backup_now(AppState& state) {
  const fs::path folder = state.data_dir / "backups";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return UserError(ec.message());

  // The copy is made under a name of this call's own, so that two calls in
  // one millisecond never write into the same database.
  static std::atomic<uint64_t> calls{0};
  // The clock that tests may pin, so that the names taken before a call are
  // the ones it meets however slow the machine is.
  const int64_t ms = diagnostics_now_ms();
  const fs::path temp = folder / (".library-" + std::to_string(ms) + "-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(calls.fetch_add(1)) + ".partial");
  // A failed copy leaves neither the file nor a log of SQLite's beside it.
  auto discard = [&temp] {
    std::error_code ignored;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(temp.string() + suffix, ignored);
  };
  if (Status made = write_snapshot(state, temp); !made) {
    discard();
    return std::move(made).error();
  }

  for (int attempt = 1;; ++attempt) {
    const fs::path target = backup_name(folder, ms, attempt);
    if (fs::exists(target, ec) || ec) {
      if (attempt >= 10000) break;
      continue;
    }
    Status moved = move_file_write_through(temp, target);
    if (moved) {
      return Json{{"ok", true}, {"path", path_text(target)}, {"bytes", file_bytes_or_zero(target)}};
    }
    // Another call took the name between the look and the move: try the next.
    if (!fs::exists(target, ec) || attempt >= 10000) {
      discard();
      return std::move(moved).error();
    }
  }
  discard();
  return UserError("备份文件名已被占用");
}

Json web_service_list() {
  Json out = Json::array();
  for (const WebService& service : web_services()) {
    out.push_back(Json{{"id", std::string(service.id)}, {"name", std::string(service.name)}});
  }
  return out;
}

Result<Json> open_tovi_website() {
  auto opened = open_external(tovi_website_url());
  if (!opened) return std::move(opened).error();
  if (!*opened) return UserError("无法打开系统浏览器");
  return Json(true);
}

}  // namespace tovi
