/*
 * Runs a platform's sign-in and sync on a detached thread with its own database connection.
 * start_gateway_job draws a random ticket, records the job under it and starts the thread, which
 * signs in if asked and then calls gateway_sync. That walks the wanted canvases, and each item
 * whose file is missing is downloaded to a part file, given a free name and imported in one
 * transaction. The ticket is checked again around the slow steps, and a job whose ticket no longer
 * passes stops and reports nothing. The file indexer must be set before any import can succeed.
 */
#include "core/accounts/gateway_jobs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/accounts/gateway_canvases.h"
#include "core/accounts/gateway_folder_rename.h"
#include "core/accounts/gateway_oauth.h"
#include "core/net/curl_request.h"
#include "core/net/service_url.h"
#include "shared/base64.h"
#include "shared/files.h"
#include "shared/hash.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"
#include "shared/process.h"
#include "shared/text.h"

#ifndef TOVI_GATEWAY_MEDIA_MAX_BYTES
// 4 GiB, unless the build defines its own value.
#define TOVI_GATEWAY_MEDIA_MAX_BYTES 4294967296ULL
#endif

namespace tovi {
namespace {

namespace fs = std::filesystem;

// Null until set_gateway_file_indexer is called, and imports fail until then. It is atomic because
// job threads read it.
std::atomic<GatewayFileIndexer> g_indexer{nullptr};

std::mutex& open_hook_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Touch this only while holding open_hook_mutex().
std::function<Status()>& open_hook() {
  static std::function<Status()> hook;
  return hook;
}

// Items flagged as uploads go into this folder inside the canvas folder, apart from the other
// items.
constexpr const char* kUploadFolder = "上传的参考";
constexpr int kDownloadMaxSeconds = 420;
// Redirects a media link may take on the way to its file.
constexpr int kMaxMediaRedirects = 20;

// The 18 extensions a media file keeps as the platform gave it.
bool known_extension(const std::string& ext) {
  // The match is exact, in lower case and without a dot: "PNG" or ".png" is not known and falls
  // back to the default for the item's kind.
  static constexpr std::array<std::string_view, 18> kKnown = {"png",  "jpg",  "gif",  "bmp",  "mp4",  "mov",
                                                              "m4v",  "m4a",  "wav",  "aac",  "mp3",  "ogg",
                                                              "jpeg", "webp", "heic", "avif", "webm", "flac"};
  for (std::string_view known : kKnown)
    if (ext == known) return true;
  return false;
}

Json job_record(const std::string& ticket, const std::string& state) {
  return Json{{"ticket", ticket}, {"state", state}, {"pid", static_cast<int64_t>(::getpid())}};
}

// The failure text a job row shows: the outermost message, 180 characters.
Json failed_outcome(const UserError& error) {
  return Json{{"state", "error"}, {"msg", first_chars(error.message, 180)}};
}

// A folder that already exists counts as success. The error_code overload turns failures into a
// Status instead of an exception.
Status make_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return UserError(ec.message());
  return {};
}

// curl, fed its url and output on standard input; killed once the part
// file passes the cap (curl's own --max-filesize cannot see bodies of
// unknown length). The address is the platform's word, and so is every
// redirect: each hop is checked and pinned before curl goes there.
Status download_to(const Gateway& gateway, const std::string& url, const fs::path& part) {
  const uint64_t cap = gateway_media_max_bytes();
  CurlConfig options;
  // globoff stops curl from reading brackets or braces in the address as a pattern for several
  // URLs. fail turns an HTTP error into a failing exit, so that an error page is not kept as
  // media.
  options.set("output", path_text(part)).flag("globoff").set("proto", "=http,https").flag("fail").flag("silent");
  options.set("connect-timeout", 12).set("max-time", kDownloadMaxSeconds);
  options.set("max-filesize", static_cast<long long>(cap));
  // Runs curl for one address. follow_announced calls it for the link and for the redirects it
  // accepts.
  const auto hop = [&part, cap](const CurlConfig& config) -> Result<CurlExit> {
    auto made = curl_command(curl_resources(), config);
    if (!made) return std::move(made).error();
    Command command = std::move(made).value();
    bool over_cap = false;
    // A part file that does not exist yet makes stat fail, which counts as below the cap.
    command.stop = [&part, cap, &over_cap] {
      struct stat st {};
      if (::stat(part.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > cap) over_cap = true;
      return over_cap;
    };
    // The child gets 435 seconds against curl's own 420, so that curl normally reaches its limit
    // first and exits by itself.
    auto run = run_child(command, std::chrono::seconds(kDownloadMaxSeconds + 15), 4096);
    if (!run) return std::move(run).error();
    // Tested before the exit status, because a child stopped for its size also looks like a failed
    // one and would get the vaguer message.
    if (over_cap) return UserError("媒体文件超过大小上限");
    if (run->wait_error) return *run->wait_error;
    // curl's own refusal of a declared length past --max-filesize.
    if (run->exit_code == 63) return UserError("媒体文件超过大小上限");
    if (run->timed_out || run->exit_code != 0 || !run->out || !*run->out) return UserError("媒体下载失败");
    return CurlExit{run->exit_code, std::move(*run->out).value()};
  };
  auto done = follow_announced(url, gateway.url, true, options, kMaxMediaRedirects, hop);
  if (!done) return std::move(done).error();
  struct stat st {};
  if (::stat(part.c_str(), &st) != 0) return os_error(errno);
  // curl can succeed with an empty body, which is no usable media file.
  if (st.st_size <= 0) return UserError("媒体下载失败");
  return {};
}

// Moves the part file to the first free `<stem>[-n].<ext>`, never over a
// file that is already there (another job may have claimed a name since).
Result<fs::path> claim_name(const fs::path& part, const fs::path& folder, const std::string& stem,
                            const std::string& ext) {
  // For the stem "cat_1a2b3c4d" the names tried are "cat_1a2b3c4d.png", then "cat_1a2b3c4d-2.png",
  // and so on up to -9999.
  for (int n = 1; n <= 9999; ++n) {
    const fs::path target = folder / (stem + (n == 1 ? "" : "-" + std::to_string(n)) + "." + ext);
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    // Only a taken name is worth another try. Other errors, such as a full disk or missing rights,
    // would meet the next name too.
    if (errno != EEXIST) return os_error(errno);
  }
  return UserError("无法为素材选择文件名");
}

// Totals over the whole run, returned by gateway_sync as its result. canvases counts those worked
// through to the end, even with failed items.
struct SyncCounters {
  int64_t fresh = 0;
  int64_t canvases = 0;
  int64_t failed = 0;
};

// The state of one canvas while it syncs. local is both its folder name and its project name, and
// present counts files found on disk as well as those just fetched.
struct CanvasRun {
  std::string id;
  std::string local;
  fs::path folder;
  int64_t project = 0;
  int64_t present = 0;
  int64_t total = 0;
  bool failure = false;
};

// One downloaded file into the library, in one immediate transaction: the
// assets, the prompt and model where the asset has none, the files row.
Status import_item(AppState& ctx, const Gateway& gateway, const CanvasRun& canvas, const Json& item,
                   const fs::path& file) {
  // Loaded once, so that the null test and the call use the same pointer.
  const GatewayFileIndexer indexer = g_indexer.load();
  if (!indexer) return UserError("媒体入库失败");
  auto tx = begin_immediate(ctx.db);
  if (!tx) return std::move(tx).error();
  auto ids = indexer(ctx, path_text(file), canvas.project);
  if (!ids) return std::move(ids).error();
  // Without an asset there is nothing to carry the prompt and model, so the import counts as
  // failed.
  if (ids->empty()) return UserError("媒体入库失败");
  for (int64_t id : *ids) {
    // nullif makes an empty text count as absent like a null: a prompt of "cat" stays, while ""
    // takes the item's.
    auto stmt = prepare(ctx.db,
                        "UPDATE assets SET prompt=coalesce(nullif(prompt,''),?),model=coalesce(nullif(model,''),?),"
                        "prompt_src=coalesce(nullif(prompt_src,''),?) WHERE id=?");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, member_text(item, "prompt"))
        .bind(2, member_text(item, "model"))
        .bind(3, gateway.label + " 画布")
        .bind(4, id);
    TOVI_TRY(stmt->run());
  }
  auto row = prepare(ctx.db, "INSERT OR REPLACE INTO " + gateway.code +
                                 "_files(url,path,session,node,prompt,model,upload,at)VALUES(?,?,?,?,?,?,?,?)");
  if (!row) return std::move(row).error();
  // The url column receives the item's key, not its download link. already_present looks for both.
  row->bind(1, member_text(item, "key"))
      .bind(2, path_text(file))
      .bind(3, canvas.id)
      .bind(4, member_text(item, "node"))
      .bind(5, member_text(item, "prompt"))
      .bind(6, member_text(item, "model"))
      .bind(7, member_bool(item, "upload", false) ? 1 : 0)
      .bind(8, now_ms());
  TOVI_TRY(row->run());
  return tx->commit();
}

// Steps 3 to 8 of one item: its failure is the item's, never the run's.
Status fetch_item(AppState& ctx, const Gateway& gateway, const std::string& ticket, const CanvasRun& canvas,
                  const Json& item) {
  const fs::path folder = member_bool(item, "upload", false) ? canvas.folder / kUploadFolder : canvas.folder;
  TOVI_TRY(make_folders(folder));
  const std::string url = member_text(item, "url");
  TOVI_TRY(check_media_url(gateway, url));
  // A random name keeps two jobs from writing to the same part file. It lies in the target folder
  // because a rename cannot cross file systems.
  std::string token(32, '\0');
  TOVI_TRY(random_bytes(token.data(), token.size()));
  const fs::path part = folder / (base64url_encode(token) + ".part");
  Status fetched = download_to(gateway, url, part);
  // A download can take minutes, so the ticket is checked again before the file gets its final
  // name.
  if (fetched) fetched = check_gateway_ticket(gateway, ctx, ticket);
  // A failure is carried in file rather than returned, so that the cleanup below runs on every
  // path.
  Result<fs::path> file = fetched ? claim_name(part, folder, gateway_item_stem(item), gateway_item_ext(item))
                                  : Result<fs::path>(fetched.error());
  std::error_code ignored;
  // After a successful claim the part name is gone and this does nothing. After a failure it
  // removes what was downloaded.
  fs::remove(part, ignored);
  if (!file) return std::move(file).error();
  if (Status imported = import_item(ctx, gateway, canvas, item, *file); !imported) {
    // Without its rows the file would be a stray in the folder, and a retry would have to take a
    // "-2" name beside it.
    fs::remove(*file, ignored);
    return imported;
  }
  return {};
}

// The path of a files row for the item whose file is still there.
Result<bool> already_present(AppState& ctx, const Gateway& gateway, const Json& item) {
  auto stmt = prepare(ctx.db, "SELECT path FROM " + gateway.code + "_files WHERE url=? OR url=?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, member_text(item, "key")).bind(2, member_text(item, "url"));
  auto row = stmt->step();
  if (!row) return std::move(row).error();
  if (!*row || stmt->is_null(0)) return false;
  const std::string path = stmt->text(0);
  // A row whose file was deleted counts as absent, so the item is downloaded again.
  return !path.empty() && exists_nofollow(fs::path(path));
}

Status sync_canvas(AppState& ctx, GatewaySession& session, const std::string& ticket, const fs::path& root,
                   const Json& record, SyncCounters& counters) {
  const Gateway& gateway = session.gateway;
  TOVI_TRY(check_gateway_ticket(gateway, ctx, ticket));
  CanvasRun canvas;
  canvas.id = text_or_empty(json_member(record, "session"));
  canvas.local = text_or_empty(json_member(record, "local"));
  // The name is joined to the root as a folder, so it must be a single plain component.
  if (!is_plain_folder_name(canvas.local)) return UserError("无效的本地画布目录");
  canvas.folder = root / canvas.local;
  TOVI_TRY(make_folders(canvas.folder));
  auto items = read_canvas_items(session, canvas.id);
  if (!items) return std::move(items).error();
  // An existing project of this name is kept. The insert may thus add nothing, which is why the id
  // is looked up by name afterwards.
  auto add = prepare(ctx.db, "INSERT OR IGNORE INTO projects(name,created_at)VALUES(?,?)");
  if (!add) return std::move(add).error();
  add->bind(1, canvas.local).bind(2, now_ms());
  TOVI_TRY(add->run());
  {
    // Reset before the items: a statement left on its row would hold a
    // read snapshot that makes the imports' writes fail at once.
    auto find = prepare(ctx.db, "SELECT id FROM projects WHERE name=?");
    if (!find) return std::move(find).error();
    find->bind(1, canvas.local);
    auto found = find->step();
    if (!found) return std::move(found).error();
    if (!*found) return no_row_error();
    canvas.project = find->int64(0);
  }
  canvas.total = static_cast<int64_t>(items->size());

  for (const Json& item : *items) {
    TOVI_TRY(check_gateway_ticket(gateway, ctx, ticket));
    auto present = already_present(ctx, gateway, item);
    if (!present) return std::move(present).error();
    if (*present) {
      ++canvas.present;
      continue;
    }
    // Only the fact of a failure is kept, and the loop goes on with the next item.
    if (fetch_item(ctx, gateway, ticket, canvas, item)) {
      ++counters.fresh;
      ++canvas.present;
    } else {
      ++counters.failed;
      canvas.failure = true;
    }
    // A ticket that lapsed inside fetch_item was counted there as a failed item. This check then
    // ends the run before progress is written.
    TOVI_TRY(check_gateway_ticket(gateway, ctx, ticket));
    // Items already present skip this write, so done can jump: with 6 of 10 found first, the first
    // report after a download says 7.
    Json progress = job_record(ticket, "syncing");
    progress["progress"] =
        Json{{"session", canvas.id}, {"title", canvas.local}, {"done", canvas.present}, {"total", canvas.total}};
    TOVI_TRY(update_ticketed_setting(gateway, ctx, ticket, progress));
  }

  auto update = prepare(ctx.db, "UPDATE " + gateway.code + "_canvases SET files=?,total=?,at=?,upd=? WHERE session=?");
  if (!update) return std::move(update).error();
  update->bind(1, canvas.present).bind(2, canvas.total).bind(3, now_ms());
  // upd is stored only when no item failed. A null keeps an incomplete canvas from being recorded
  // at the listed upd.
  if (canvas.failure)
    update->bind_null(4);
  else
    update->bind(4, text_or_empty(json_member(record, "upd")));
  update->bind(5, canvas.id);
  TOVI_TRY(update->run());
  ++counters.canvases;
  return {};
}

// Failed items still give the state "ok" with a message, while "error" is kept for a run that
// stopped. With failed at 2 the job is "ok" and asks for a refresh.
Json outcome_of(const Result<Json>& run) {
  if (!run) return failed_outcome(run.error());
  const int64_t failed = member_int(*run, "failed");
  return Json{{"state", "ok"}, {"lastResult", *run}, {"msg", failed >= 1 ? "部分素材未能下载，请刷新重试" : ""}};
}

}  // namespace

void set_gateway_file_indexer(GatewayFileIndexer indexer) { g_indexer.store(indexer); }

uint64_t gateway_media_max_bytes() {
  uint64_t cap = TOVI_GATEWAY_MEDIA_MAX_BYTES;
  // Tests lower the cap; nothing raises it past the build's.
  if (const char* lowered = std::getenv("TOVI_TEST_GATEWAY_MEDIA_MAX_BYTES")) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(lowered, &end, 10);
    // The whole text must be a number: "100" lowers the cap to 100 bytes, while "100k", "0" and an
    // empty text are ignored. An overflowing number becomes the largest value, which is not below
    // the cap.
    if (end && *end == '\0' && value > 0 && value < cap) cap = value;
  }
  return cap;
}

Result<std::string> new_gateway_ticket() {
  std::string bytes(32, '\0');
  TOVI_TRY(random_bytes(bytes.data(), bytes.size()));
  return base64url_encode(bytes);
}

// An empty function removes the hook.
void set_gateway_job_open_hook_for_testing(std::function<Status()> hook) {
  std::lock_guard lock(open_hook_mutex());
  open_hook() = std::move(hook);
}

Result<AppState> open_job_state(const AppState& ctx) {
  {
    std::lock_guard lock(open_hook_mutex());
    // The hook runs with the mutex held, so it must not set another hook, which would deadlock.
    if (open_hook()) TOVI_TRY(open_hook()());
  }
  // NOMUTEX turns off SQLite's own locking of the connection, so it must not be used by two
  // threads at once. The job therefore gets this one to itself.
  auto conn = open_database(path_text(ctx.data_dir / "library.db"),
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, 20000);
  if (!conn) return std::move(conn).error();
  return AppState{ctx.data_dir, ctx.resources_dir, std::move(conn).value()};
}

// The suffix is 8 hex digits from the first 4 digest bytes of the key. Items sharing a label thus
// get different stems, and the same item gets the same one each time.
std::string gateway_item_stem(const Json& item) {
  const std::string label = member_text(item, "label");
  const std::string name = gateway_folder_name(label.empty() ? member_text(item, "kind") : label);
  return name + "_" + hex_lower(sha256_digest(member_text(item, "key")).substr(0, 4));
}

// Only the name is chosen here, the content is not converted: a video with the unlisted "mkv" is
// named mp4, and a kind other than video or audio becomes png.
std::string gateway_item_ext(const Json& item) {
  const std::string ext = member_text(item, "ext");
  if (known_extension(ext)) return ext;
  const std::string kind = member_text(item, "kind");
  if (kind == "video") return "mp4";
  if (kind == "audio") return "mp3";
  return "png";
}

Status check_media_url(const Gateway& gateway, const std::string& url) {
  // The URL policy lets plain http reach this machine for local platforms;
  // an https platform must not point the core at local services.
  if (gateway.url.starts_with("https://") && !url.starts_with("https://"))
    return UserError("平台返回的媒体地址必须使用 HTTPS");
  auto checked = check_service_url(url);
  if (!checked) return std::move(checked).error();
  return {};
}

Status start_gateway_job(AppState& ctx, const Gateway& gateway, bool sign_in) {
  auto ticket = new_gateway_ticket();
  if (!ticket) return std::move(ticket).error();
  // Opened before the job is recorded, so that a failure here leaves the stored state as it was.
  auto job_state = open_job_state(ctx);
  if (!job_state) return std::move(job_state).error();
  TOVI_TRY(update_gateway_state(gateway, ctx, job_record(*ticket, sign_in ? "login" : "syncing")));
  try {
    // The thread owns its job by value, because it is detached and can outlive this call and its
    // arguments.
    std::thread(gateway_job_thread, GatewayJob{std::move(job_state).value(), gateway, *ticket, sign_in}).detach();
  } catch (const std::system_error&) {
    const UserError failure("无法启动后台任务");
    (void)update_ticketed_setting(gateway, ctx, *ticket, failed_outcome(failure));
    return failure;
  }
  return {};
}

void gateway_job_thread(GatewayJob job) {
  AppState& ctx = job.state;
  // The lambda gathers the early returns of sign-in and sync into one result, so that the outcome
  // is written in a single place.
  Result<Json> run = [&]() -> Result<Json> {
    if (job.sign_in) {
      TOVI_TRY(oauth_authorize(ctx, job.gateway, job.ticket));
      TOVI_TRY(check_gateway_ticket(job.gateway, ctx, job.ticket));
      TOVI_TRY(update_ticketed_setting(job.gateway, ctx, job.ticket, job_record(job.ticket, "syncing")));
    }
    return gateway_sync(ctx, job.gateway, job.ticket);
  }();
  // A job whose ticket no longer passes drops its result, or it would overwrite the state of
  // whatever replaced it.
  if (!check_gateway_ticket(job.gateway, ctx, job.ticket)) return;
  (void)update_ticketed_setting(job.gateway, ctx, job.ticket, outcome_of(run));
}

Result<Json> gateway_sync(AppState& ctx, const Gateway& gateway, const std::string& ticket) {
  auto session = open_gateway_session(ctx, gateway);
  if (!session) return std::move(session).error();
  TOVI_TRY(check_gateway_ticket(gateway, ctx, ticket));
  // With key sign-in the session's token is the key itself, saved as verified once the session has
  // opened. Other kinds of sign-in skip this.
  if (gateway.auth == "key")
    TOVI_TRY(persist_session_credential(gateway, ctx, Json{{"key", session->token}, {"verified", true}}, gateway, ctx,
                                        ticket));
  auto canvases = list_canvases(*session);
  if (!canvases) return std::move(canvases).error();
  TOVI_TRY(annotate_canvas_list(ctx, gateway, *canvases));
  auto config = load_gateway_config(gateway, ctx);
  if (!config) return std::move(config).error();
  const fs::path root(member_text(*config, "root"));
  SyncCounters counters;
  for (const Json& record : *canvases) {
    // Only a JSON true selects a canvas. A missing want, a 1 or the text "true" leaves it out.
    if (json_member(record, "want") != Json(true)) continue;
    // An error here ends the whole run, unlike a failed item, which sync_canvas only counts.
    TOVI_TRY(sync_canvas(ctx, *session, ticket, root, record, counters));
  }
  TOVI_TRY(check_gateway_ticket(gateway, ctx, ticket));
  // Reached only when no wanted canvas ended in an error, so a run that stopped leaves the
  // previous "last" in place.
  TOVI_TRY(persist_session_credential(gateway, ctx, Json{{"last", now_ms()}}, gateway, ctx, ticket));
  return Json{
      {"fresh", counters.fresh}, {"canvases", counters.canvases}, {"failed", counters.failed}, {"at", now_ms()}};
}

}  // namespace tovi
