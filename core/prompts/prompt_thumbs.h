// Prompt thumbnails kept for offline use: each picture downloaded once
// (retried on the site's other host), checked to be a PNG, JPEG, WebP or
// GIF, stored under prompt_thumbs/<id mod 256 as two hex digits>/<id>.<ext>
// of the data folder and recorded in prompt_thumbs.local_rel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/app_state.h"

namespace tovi {

// Pictures larger than this are refused.
inline constexpr size_t kThumbMaxBytes = 8388608;  // 8 MiB

// One GET of `url` into memory: at most 5 redirects (never from https down
// to http), 25 s and `max_bytes`. The URL policy's error for a refused URL;
// "下载失败" for any HTTP error, time-out, oversized or empty body.
Result<std::string> download_bytes(const std::string& url, size_t max_bytes);

// download_bytes, retried once with the CDN host and the site's host
// swapped: a CDN address on the site, a site "/tovi-v3/" address on the
// CDN. Any other address gives the first error.
Result<std::string> download_thumb_with_fallback(const std::string& url, size_t max_bytes);

// "png", "jpg", "webp" or "gif" from the body's first bytes; nothing for
// anything else.
std::optional<std::string> thumb_image_extension(std::string_view bytes);

// "2c/300.png" for prompt 300 and "png".
std::string thumb_local_rel(int64_t prompt_id, const std::string& extension);

struct PromptThumbJob {
  int64_t prompt_id = 0;
  std::string thumb_url;
};

struct ThumbDownload {
  int64_t prompt_id = 0;
  std::optional<std::string> local_rel;  // none when no file was stored
};

// One picture downloaded, checked and stored in `folder`. The file is
// written under a name of its own and renamed over the final one, so two
// fetches of the same prompt never splice their pictures.
ThumbDownload download_prompt_thumb(const PromptThumbJob& job, const std::filesystem::path& folder);

struct ThumbCacheResult {
  int64_t cached = 0;
  int64_t failed = 0;
};

// Downloads the batch at once, one thread per job, then records the stored
// files in one transaction. A picture whose row cannot be updated counts as
// failed: nothing points at its file.
Result<ThumbCacheResult> cache_prompt_thumbnails(Connection& db, const std::filesystem::path& folder,
                                                 const std::vector<PromptThumbJob>& jobs);

// A prompt with a thumbnail address that may need downloading.
struct ThumbCandidate {
  int64_t prompt_id = 0;
  std::string thumb_url;
  std::string category;  // root category name
  std::string local_rel;
};

// The candidate without its local_rel when it belongs to a chosen root
// category (none chosen: all) and its recorded file is not in `folder`.
std::optional<ThumbCandidate> select_thumb_candidate(const ThumbCandidate& row,
                                                     const std::vector<std::string>& categories,
                                                     const std::filesystem::path& folder);

// Caches the pictures of the given prompts that have an address and no file
// on disk, 12 at a time; the number stored.
Result<int64_t> fetch_thumbs_for_ids(AppState& app, const std::vector<int64_t>& ids);

// The data folder's prompt_thumbs, and its creation with its parents.
std::filesystem::path prompt_thumbs_folder(const AppState& app);
Status create_prompt_thumbs_folder(const std::filesystem::path& folder);

// "host:port" of an origin; "" without a scheme.
std::string authority_of(const std::string& origin);

}  // namespace tovi
