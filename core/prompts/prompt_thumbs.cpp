/*
 * Downloads thumbnails with curl, recognises them by their first bytes, stores them as files and
 * records their relative paths in prompt_thumbs. fetch_thumbs_for_ids selects the rows with an
 * address but no file on disk and passes them on in batches. cache_prompt_thumbnails downloads a
 * batch in parallel, waits for every thread, then updates the rows from the calling thread, so the
 * workers share no connection. A failed picture leaves its row unchanged, and a later run can
 * select it again.
 */
#include "core/prompts/prompt_thumbs.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>

#include "core/net/curl_request.h"
#include "core/net/service_url.h"
#include "core/prompts/prompt_endpoints.h"
#include "shared/files.h"
#include "shared/platform_desktop.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

constexpr int kDownloadSeconds = 25;
// Also the number of simultaneous downloads for a list of ids, since each job in a batch gets its
// own thread.
constexpr size_t kIdBatch = 12;
constexpr const char* kDownloadFailed = "下载失败";

// The URL with the first occurrence of `from` replaced by `to`; nothing
// when it holds no `from`.
std::optional<std::string> swap_first(const std::string& url, const std::string& from, const std::string& to) {
  const size_t at = url.find(from);
  if (at == std::string::npos) return std::nullopt;
  return url.substr(0, at) + to + url.substr(at + from.size());
}

// The low byte of the id spreads the files over at most 256 folders: 300 is 256 + 44, and 44 is
// "2c". Masking the unsigned value keeps even a negative id to two digits, which with the
// terminator fill the buffer.
std::string subfolder_of(int64_t prompt_id) {
  char name[3];
  std::snprintf(name, sizeof name, "%02x", static_cast<unsigned>(static_cast<uint64_t>(prompt_id) & 0xff));
  return name;
}

}  // namespace

std::string authority_of(const std::string& origin) {
  const size_t scheme = origin.find("://");
  if (scheme == std::string::npos) return "";
  const std::string rest = origin.substr(scheme + 3);
  // Without a slash, find gives npos and substr keeps the whole rest. A port stays in:
  // "host:8443/a" gives "host:8443".
  return rest.substr(0, rest.find('/'));
}

Result<std::string> download_bytes(const std::string& url, size_t max_bytes) {
  TOVI_TRY(check_service_url(url));
  CurlConfig config;
  config.set("header", "User-Agent: ToviDesign/1.0").set("header", "Referer: " + official_site_origin() + "/");
  // "fail" turns an HTTP error status into a non-zero exit code, so an error page is not taken for
  // a picture. "globoff" keeps brackets and braces in the URL literal instead of expanding them
  // into several requests.
  config.flag("silent").flag("show-error").flag("fail").flag("globoff");
  config.set("max-time", kDownloadSeconds).set("max-filesize", static_cast<long long>(max_bytes));
  // The "=" allows these two protocols and no others, in place of curl's wider default set.
  config.set("proto", "=https,http");
  // The catalogue names the picture: its address and every redirect are
  // the site's word, checked and pinned hop by hop (an https start never
  // goes on over plain http).
  auto done = follow_announced(url, official_site_origin(), true, config, 5, [max_bytes](const CurlConfig& hop) {
    return run_curl_process(hop, kDownloadSeconds, max_bytes);
  });
  if (!done) return std::move(done).error();
  // curl checks the cap only against an announced length; a chunked body
  // is measured here.
  if (done->exit_code != 0 || done->output.empty() || done->output.size() > max_bytes)
    return UserError(kDownloadFailed);
  return std::move(done->output);
}

Result<std::string> download_thumb_with_fallback(const std::string& url, size_t max_bytes) {
  auto first = download_bytes(url, max_bytes);
  if (first) return first;
  // The "://" before and "/" after make the match cover a whole authority, so a longer host name
  // that merely starts or ends the same way is not swapped.
  const std::string cdn = "://" + authority_of(thumbnail_cdn_origin()) + "/";
  const std::string site = "://" + authority_of(official_site_origin()) + "/";
  std::optional<std::string> other = swap_first(url, cdn, site);
  if (!other && url.find(site + "tovi-v3/") != std::string::npos) other = swap_first(url, site, cdn);
  if (!other) return first;
  // When both hosts fail, the caller sees the error of this second attempt.
  return download_bytes(*other, max_bytes);
}

std::optional<std::string> thumb_image_extension(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (bytes.starts_with("\xff\xd8\xff")) return "jpg";
  // "RIFF" also opens WAV and AVI files, so bytes 8 to 11 decide. The length test must come first,
  // because substr throws when the body is shorter than 8 bytes.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "webp";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "gif";
  return std::nullopt;
}

std::string thumb_local_rel(int64_t prompt_id, const std::string& extension) {
  return subfolder_of(prompt_id) + "/" + std::to_string(prompt_id) + "." + extension;
}

// Runs on a worker thread. Any failure returns the result without local_rel instead of an error,
// so one bad picture does not stop its batch.
ThumbDownload download_prompt_thumb(const PromptThumbJob& job, const fs::path& folder) {
  ThumbDownload result{job.prompt_id, std::nullopt};
  auto bytes = download_thumb_with_fallback(job.thumb_url, kThumbMaxBytes);
  if (!bytes) return result;
  const std::optional<std::string> extension = thumb_image_extension(*bytes);
  if (!extension) return result;
  const std::string local_rel = thumb_local_rel(job.prompt_id, *extension);
  std::error_code error;
  // An existing folder is no error, so prompts 44 and 300, which both belong in "2c", can share
  // it.
  fs::create_directories(folder / subfolder_of(job.prompt_id), error);
  if (error) return result;
  // A thumbnail can be fetched again, so it is not flushed; its own
  // temporary name keeps a second fetch of the same prompt out of it.
  if (!write_file_atomic(folder / local_rel, *bytes, AtomicWriteOptions{.sync = false})) return result;
  // Set only once the file is in place, so a failed write is never recorded as a path.
  result.local_rel = local_rel;
  return result;
}

Result<ThumbCacheResult> cache_prompt_thumbnails(Connection& db, const fs::path& folder,
                                                 const std::vector<PromptThumbJob>& jobs) {
  // Sized before any thread starts: each one writes only its own slot, so no lock is needed and no
  // slot moves.
  std::vector<ThumbDownload> downloads(jobs.size());
  {
    // The jthreads join at the end of this block, so every slot is filled before the rows are
    // written and the captured references stay valid.
    std::vector<std::jthread> threads;
    threads.reserve(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
      try {
        // The index is captured by value because the loop advances while the thread runs.
        threads.emplace_back([&, i] { downloads[i] = download_prompt_thumb(jobs[i], folder); });
      } catch (const std::system_error&) {
        // Without a spare thread the picture is fetched here instead.
        downloads[i] = download_prompt_thumb(jobs[i], folder);
      }
    }
  }
  ThumbCacheResult result;
  // Opened only after the downloads, so the write lock is not held during slow network work.
  auto transaction = begin_immediate(db);
  if (!transaction) return std::move(transaction).error();
  const int64_t now = now_ms();
  for (const ThumbDownload& download : downloads) {
    bool recorded = false;
    if (download.local_rel) {
      auto stmt = prepare(db, "UPDATE prompt_thumbs SET local_rel=?1, updated_at=?2 WHERE prompt_id=?3");
      recorded = stmt && stmt->bind(1, *download.local_rel).bind(2, now).bind(3, download.prompt_id).run();
    }
    // One failed update does not end the batch; the other rows still commit. Failures count only
    // for ids above 0, so the two numbers need not add up to the batch size.
    if (recorded) {
      ++result.cached;
    } else if (download.prompt_id > 0) {
      ++result.failed;
    }
  }
  TOVI_TRY(transaction->commit());
  return result;
}

std::optional<ThumbCandidate> select_thumb_candidate(const ThumbCandidate& row,
                                                     const std::vector<std::string>& categories,
                                                     const fs::path& folder) {
  if (!categories.empty() && std::find(categories.begin(), categories.end(), row.category) == categories.end())
    return std::nullopt;
  std::error_code error;
  // A recorded path alone is not enough: a picture deleted from disk is fetched again. With an
  // error code, exists answers false instead of throwing, so an unreadable path also leads to a
  // download.
  if (!row.local_rel.empty() && fs::exists(folder / row.local_rel, error)) return std::nullopt;
  return ThumbCandidate{row.prompt_id, row.thumb_url, row.category, ""};
}

fs::path prompt_thumbs_folder(const AppState& app) { return app.data_dir / "prompt_thumbs"; }

Status create_prompt_thumbs_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return os_error(error.value(), "无法创建文件夹：" + folder.string());
  return {};
}

Result<int64_t> fetch_thumbs_for_ids(AppState& app, const std::vector<int64_t>& ids) {
  if (ids.empty()) return int64_t{0};
  const fs::path folder = prompt_thumbs_folder(app);
  TOVI_TRY(create_prompt_thumbs_folder(folder));
  std::vector<PromptThumbJob> jobs;
  for (const int64_t id : ids) {
    auto stmt = prepare(
        app.db, "SELECT thumb_url, coalesce(local_rel,'') FROM prompt_thumbs WHERE prompt_id=?1 AND thumb_url <> ''");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    // No row means no thumbnail record or an empty address; the id is skipped, not treated as an
    // error.
    if (!*row) continue;
    // The empty category list switches that filter off, so the row's category can stay blank.
    if (auto kept = select_thumb_candidate({id, stmt->text(0), "", stmt->text(1)}, {}, folder))
      jobs.push_back({id, kept->thumb_url});
  }
  int64_t cached = 0;
  // 25 jobs run as 12, 12 and 1. Each batch commits by itself, so an error in the third keeps the
  // first two batches' records, though the call then returns the error instead of a count.
  for (size_t at = 0; at < jobs.size(); at += kIdBatch) {
    const std::vector<PromptThumbJob> batch(
        jobs.begin() + static_cast<ptrdiff_t>(at),
        jobs.begin() + static_cast<ptrdiff_t>(std::min(jobs.size(), at + kIdBatch)));
    auto done = cache_prompt_thumbnails(app.db, folder, batch);
    if (!done) return std::move(done).error();
    cached += done->cached;
  }
  return cached;
}

}  // namespace tovi
