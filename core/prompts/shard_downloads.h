// Downloads of the public site's shard files in batches: up to six worker
// threads, each fetching its share of files with one curl run that writes
// every response to its own numbered file, and one more plain GET for any
// file the batch run did not deliver.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shared/json.h"

namespace tovi {

// The base document and its localized twin of one shard name; absent when
// it could not be downloaded or parsed.
struct ShardPair {
  std::optional<Json> base;
  std::optional<Json> zh;
};

// Each shard of a transfer is capped like any other download of the
// prompt library.
inline constexpr size_t kShardFileMaxBytes = 62914560;  // 60 MiB

// One value per URL, in order: every URL the policy accepts is fetched by
// one curl run into "f_<j>.json" in `folder` (a stale file of that name is
// deleted first); a file that did not come, or holds no JSON, is fetched
// once more on its own. Redirects may leave https only when every URL is
// plain http (which the policy allows only to this machine).
std::vector<std::optional<Json>> fetch_json_files(const std::vector<std::string>& urls,
                                                  const std::filesystem::path& folder);

// "<root>/base-<name>.json" and "<root>/zh-<name>.json" of each name.
std::vector<ShardPair> fetch_shard_batch(const std::vector<std::string>& names, const std::string& root,
                                         const std::filesystem::path& folder);

// The names split into consecutive chunks of `chunk_size`, each fetched by
// its own worker in "w<i>" of `folder`; one list of pairs per chunk, in
// chunk order. A worker that fails leaves its chunk's list empty.
std::vector<std::vector<ShardPair>> parallel_fetch_shards(const std::vector<std::string>& names, size_t chunk_size,
                                                          const std::string& root, const std::filesystem::path& folder);

}  // namespace tovi
