/*
 * Turns lists of URLs or shard names into parsed JSON, with results in the order of the input.
 * Names become pairs of URLs, chunks of names go to threads, and each thread runs one batch that
 * downloads to disk, reads the files back and fills gaps with single fetches. The threads share
 * only a results vector sized beforehand, where each writes its own slot, so no lock is needed.
 */
#include "core/prompts/shard_downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "core/net/curl_request.h"
#include "core/net/service_url.h"
#include "core/prompts/prompt_requests.h"
#include "shared/files.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

constexpr int kTransferSeconds = 45;

// Gives nothing on any failure, which the caller takes as a cue to fetch again. The open refuses a
// symbolic link too, since the path could change after the check.
std::optional<Json> read_json_file(const fs::path& path) {
  if (!is_plain_file_nofollow(path)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  const int error = read_all_capped(fd, kShardFileMaxBytes, bytes);
  ::close(fd);
  if (error != 0 || bytes.size() > kShardFileMaxBytes) return std::nullopt;
  auto value = parse_network_json(to_valid_utf8(bytes));
  if (!value) return std::nullopt;
  return std::move(value).value();
}

}  // namespace

std::vector<std::optional<Json>> fetch_json_files(const std::vector<std::string>& urls, const fs::path& folder) {
  std::vector<std::optional<Json>> values(urls.size());
  if (urls.empty()) return values;
  std::error_code ignored;
  // A folder that can't be made is not fatal: no file arrives, so each URL falls through to its
  // single fetch.
  fs::create_directories(folder, ignored);
  std::vector<std::optional<fs::path>> files(urls.size());
  CurlConfig per_url;
  bool all_plain_http = true;
  for (size_t j = 0; j < urls.size(); ++j) {
    // A refused URL keeps its slot in files empty, so it is left out of the batch and of the
    // transfer count.
    if (!check_service_url(urls[j])) continue;
    all_plain_http = all_plain_http && urls[j].starts_with("http://");
    const fs::path file = folder / ("f_" + std::to_string(j) + ".json");
    // Without this, a failed transfer would leave an older file to be read as the new answer.
    fs::remove(file, ignored);
    // No redirect is followed here: a moved shard is fetched again alone,
    // where each hop is checked.
    per_url.set("url", urls[j]).set("output", file.string()).flag("fail");
    files[j] = file;
  }
  if (!per_url.lines.empty()) {
    // Scales the time limit of the whole run: 12 accepted URLs give 45 × 12 = 540 seconds.
    const size_t transfers =
        static_cast<size_t>(std::count_if(files.begin(), files.end(), [](auto& f) { return f.has_value(); }));
    // An https download may not be redirected to plain http, and no shard
    // may grow past the cap of every other download.
    CurlConfig config;
    config.flag("silent").flag("globoff").set("max-redirs", 5).set("max-time", kTransferSeconds);
    config.set("max-filesize", static_cast<long long>(kShardFileMaxBytes)).set("proto", "=https,http");
    config.set("proto-redir", all_plain_http ? "=https,http" : "=https");
    config.append(per_url);
    // The files decide what arrived; curl's own outcome says nothing more.
    (void)run_curl_process(config, kTransferSeconds * static_cast<int>(transfers), 0);
  }
  for (size_t j = 0; j < urls.size(); ++j) {
    if (files[j]) {
      values[j] = read_json_file(*files[j]);
      fs::remove(*files[j], ignored);
    }
    if (!values[j]) values[j] = fetch_json_document(urls[j]);
  }
  return values;
}

std::vector<ShardPair> fetch_shard_batch(const std::vector<std::string>& names, const std::string& root,
                                         const fs::path& folder) {
  std::vector<std::string> urls;
  urls.reserve(names.size() * 2);
  for (const std::string& name : names) {
    urls.push_back(root + "/base-" + name + ".json");
    urls.push_back(root + "/zh-" + name + ".json");
  }
  std::vector<std::optional<Json>> values = fetch_json_files(urls, folder);
  std::vector<ShardPair> pairs(names.size());
  // Name k owns slots 2k and 2k + 1, in the order the URLs were pushed: name 3 takes 6 and 7.
  for (size_t k = 0; k < names.size(); ++k) pairs[k] = {std::move(values[2 * k]), std::move(values[2 * k + 1])};
  return pairs;
}

std::vector<std::vector<ShardPair>> parallel_fetch_shards(const std::vector<std::string>& names, size_t chunk_size,
                                                          const std::string& root, const fs::path& folder) {
  // A step of zero would never end the loop below. With 14 names and a size of 6, the chunks hold
  // 6, 6 and 2.
  chunk_size = std::max<size_t>(chunk_size, 1);
  std::vector<std::vector<std::string>> chunks;
  for (size_t at = 0; at < names.size(); at += chunk_size)
    chunks.emplace_back(names.begin() + static_cast<ptrdiff_t>(at),
                        names.begin() + static_cast<ptrdiff_t>(std::min(names.size(), at + chunk_size)));
  std::vector<std::vector<ShardPair>> results(chunks.size());
  // An exception that left a thread would end the program, so it is caught here. Batches all
  // number their files from 0, hence a folder per chunk.
  auto work = [&](size_t i) {
    try {
      results[i] = fetch_shard_batch(chunks[i], root, folder / ("w" + std::to_string(i)));
    } catch (const std::exception&) {
      results[i].clear();  // this chunk is lost; the others stand
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    try {
      workers.emplace_back(work, i);
    } catch (const std::system_error&) {
      work(i);  // no thread to spare: this chunk runs here
    }
  }
  // The workers use this function's locals by reference, so they must end before it returns.
  for (std::thread& worker : workers) worker.join();
  return results;
}

}  // namespace tovi
