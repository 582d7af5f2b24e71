/*
 * Collects prompt records from two pages of the site and stores them, and separately finds and
 * caches thumbnail pictures for prompts already stored. A sync passes one SiteRun through both
 * pages, so items and source counts add up, and the store is written only after both have been
 * read. Each page turns its links, scripts and address lists into two lists of roots; the primary
 * ones are tried first, and once a library folder has delivered, the page's other folders are
 * passed over. The thumbnail job shares the page parsing but works from database rows and needs no
 * sync before it.
 */
#include "core/prompts/prompt_site_steps.h"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <unordered_map>

#include "core/net/curl_request.h"
#include "core/net/service_url.h"
#include "core/prompts/mcp_catalog_sync.h"
#include "core/prompts/prompt_endpoints.h"
#include "core/prompts/prompt_oauth.h"
#include "core/prompts/prompt_requests.h"
#include "core/prompts/prompt_thumbs.h"
#include "core/prompts/shard_downloads.h"
#include "core/prompts/site_records.h"
#include "core/prompts/site_scan.h"
#include "shared/platform_desktop.h"
#include "shared/text.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

constexpr size_t kScriptsPerPage = 6;
// This is also the reporting interval: progress is sent once before each batch of this many names.
constexpr size_t kShardBatch = 24;
constexpr size_t kShardWorkers = 6;
constexpr int kProbeShards = 200;
// Caps a count taken from the network before names are generated from it: a manifest claiming
// 1000000 shards yields 500 names, "0" to "499".
constexpr int64_t kMaxShardCount = 500;
constexpr size_t kMinVersionedFolder = 20;
// The slashes on both sides make this match a whole path segment, so "/tovi-v30/" does not count
// as versioned.
constexpr std::string_view kVersioned = "/tovi-v3/";
constexpr std::string_view kDataFolder = "/assets/library-data";
constexpr const char* kNothingFound = "未能从 TOVI 官方页面解析到提示词分片数据，请检查网络或填写个人 Bearer 令牌";

// A URL up to its query or fragment.
std::string_view url_path(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

// Removes every trailing slash, so a path beginning with "/" can be appended without doubling it.
// The result is a view into the argument, whose text must outlive it.
std::string_view trim_slashes(std::string_view text) {
  while (text.ends_with("/")) text.remove_suffix(1);
  return text;
}

// Versioned folders on the site's www host are served by the asset CDN.
std::string cdn_rewrite(const std::string& url) {
  // The "://" in front and the "/" behind make the whole authority match, so a host that merely
  // contains the site's name is left alone.
  const std::string from = "://" + authority_of(official_site_origin()) + "/";
  const size_t at = url.find(from);
  // A folder's address may end in "/tovi-v3" itself.
  if (at == std::string::npos || (url + "/").find(kVersioned) == std::string::npos) return url;
  return url.substr(0, at) + "://" + authority_of(thumbnail_cdn_origin()) + "/" + url.substr(at + from.size());
}

// Where a page's assets live: its static base S (the origin when it names
// none), R (a versioned S on the origin) and R2 (R on the asset CDN).
struct PageRoots {
  std::string s;
  std::string r;
  std::string r2;
};

PageRoots page_roots(const std::string& body, const std::string& base) {
  PageRoots roots;
  // The first attribute present wins; a page that names neither is treated as having its assets
  // directly under the origin.
  roots.s = page_attribute(body, "data-tovi-static-base")
                .value_or(page_attribute(body, "data-tovi-origin-static-base").value_or(base));
  const size_t versioned = roots.s.find(kVersioned);
  roots.r = versioned == std::string::npos ? roots.s : base + roots.s.substr(versioned);
  roots.r2 = cdn_rewrite(roots.r);
  return roots;
}

// Whether the path is a versioned library data folder.
bool is_versioned_data_folder(std::string_view path) {
  const size_t versioned = path.find(kVersioned);
  // The path has to be the folder itself, not a file in it, which is why add_site_root cuts off
  // the manifest or index name first. "/tovi-v3/7/assets/library-data" passes; the same path with
  // "/index.json" behind it does not.
  return versioned != std::string_view::npos && path.ends_with(kDataFolder) &&
         path.size() - versioned >= kMinVersionedFolder;
}

// A folder of this run's own for the batch files, removed with everything
// in it when the download ends, however it ends: a superseded sync and its
// successor never share one.
struct ScratchFolder {
  // Empty until the folder really exists, which tells the destructor that there is nothing to
  // remove.
  fs::path path;
  ScratchFolder() = default;
  // Copying is ruled out because the first copy destroyed would delete the folder while the other
  // still uses it.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    // With the error code, a failed removal is ignored instead of being thrown out of a
    // destructor.
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

Status make_scratch_folder(const fs::path& data_dir, ScratchFolder& folder) {
  // mkdtemp replaces the six X characters in place, so the template has to be a writable string,
  // and after success that same string holds the real path.
  std::string name = (data_dir / ("tmp-tovi-sync-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (!::mkdtemp(name.data())) return os_error(errno, "无法创建临时文件夹：" + name);
  folder.path = name;
  return {};
}

// State shared by both index pages of one sync. The application and the ticket are held by
// reference and must outlive the run.
struct SiteRun {
  AppState& app;
  const std::string& ticket;
  // Kept without a trailing slash, because paths starting with "/" are appended to it directly.
  std::string base;
  // Captures the part the two files of a shard have in common: "base-12.json" and "zh-12.json"
  // both give "12".
  RE2 shard_pattern{R"((?:base|zh)-([A-Za-z0-9_-]+)\.json)"};
  std::vector<CatalogItem> items;
  // Counts documents that were of use. A fetched shard counts even if it added no item; other
  // documents count only when they added at least one.
  int64_t sources = 0;

  // Callers hand a failure straight on, so a progress report that is refused ends the sync at that
  // point.
  Status report(const std::string& message) { return report_sync_progress(app, ticket, message); }

  // Hands one document to the record reader; true when it added items.
  bool take(const Json& value, const Json* localized, const std::unordered_map<std::string, Json>* index,
            const ShardItemContext& context) {
    // The list already holds items from earlier documents, so only its growth shows whether this
    // one contributed.
    const size_t before = items.size();
    build_shard_items(value, localized, index, context, items);
    return items.size() > before;
  }
};

// One index page's state.
struct PageState {
  // Empty for the main page. read_index_page also uses that emptiness to decide how scripts are
  // read and whether the collections endpoint is asked.
  std::string label;
  std::string r2;  // the page's root on the asset CDN
  std::vector<std::string> data_urls;
  // Item contexts hold a pointer to this map, so the page state has to outlive them.
  std::unordered_map<std::string, std::string> articles;
  std::vector<SiteRoot> primary;
  std::vector<SiteRoot> secondary;
  // Set once a source under one of the roots has delivered; later library folders are then
  // skipped, while single JSON documents are still read.
  bool done = false;
};

// Shard names of a library folder: named in the raw texts, then under the
// shard keys of the index and the manifest, else counted by the manifest.
std::vector<std::string> shard_names(const SiteRun& run, const std::optional<std::string>& manifest_text,
                                     const std::optional<std::string>& index_text, const std::optional<Json>& manifest,
                                     const std::optional<Json>& index) {
  std::vector<std::string> names;
  // The raw text is searched, not the parsed value, so shard names are found even in a reply that
  // is not valid JSON. A shard's base and zh files lead to a single entry.
  for (const std::optional<std::string>* text : {&manifest_text, &index_text}) {
    if (!*text) continue;
    re2::StringPiece input(**text);
    std::string name;
    while (RE2::FindAndConsume(&input, run.shard_pattern, &name)) push_unique_text(names, name);
  }
  if (index) collect_shard_ids(*index, names);
  if (manifest) collect_shard_ids(*manifest, names);
  // Counting is the last resort: as soon as one name is known, the manifest's numbers are not
  // consulted.
  if (!names.empty() || !manifest || !manifest->is_object()) return names;
  for (const char* key : {"shardCount", "shardsCount", "totalShards", "numShards", "count"}) {
    const Json* count = find_member(*manifest, key);
    if (!count) continue;
    int64_t n = 0;
    // The unsigned case comes first and is capped while still unsigned; a value above the signed
    // range would otherwise turn negative in the cast.
    if (count->is_number_unsigned()) {
      n = static_cast<int64_t>(std::min<uint64_t>(count->get<uint64_t>(), kMaxShardCount));
    } else if (count->is_number_integer()) {
      // A negative count becomes 0 and so gives no names.
      n = std::clamp<int64_t>(count->get<int64_t>(), 0, kMaxShardCount);
    }
    // Names start at zero, so a count of 3 gives "0", "1" and "2". The first key present decides:
    // if its value is not an integer, n stays 0 and the remaining keys are not tried.
    for (int64_t i = 0; i < n; ++i) names.push_back(std::to_string(i));
    break;
  }
  return names;
}

TextMap category_names_of(const std::optional<Json>& manifest) {
  TextMap names;
  if (!manifest) return names;
  // Only the Chinese names are read. If there is no table at this place the map stays empty, and
  // entries whose name is not text are skipped.
  const Json& table = json_member(json_member(json_member(*manifest, "locales"), "zh"), "categories");
  if (!table.is_object()) return names;
  for (const auto& [code, name] : table.items()) {
    if (name.is_string()) names.emplace(code, name.get<std::string>());
  }
  return names;
}

// The named shards, 24 names at a time, each batch split over six workers.
Status download_shards(SiteRun& run, PageState& page, const std::string& root, const std::vector<std::string>& names,
                       const std::unordered_map<std::string, Json>& index, const ShardItemContext& context) {
  ScratchFolder scratch;
  TOVI_TRY(make_scratch_folder(run.app.data_dir, scratch));
  // Counts every pair that came back, including those with neither file, so the progress shown
  // keeps moving past missing shards.
  size_t handled = 0;
  for (size_t at = 0; at < names.size(); at += kShardBatch) {
    TOVI_TRY(run.report("正在并发同步 TOVI 官方提示词库（分片 " + std::to_string(handled) + "/" +
                        std::to_string(names.size()) + " · 已解析 " + std::to_string(run.items.size()) + " 条）…"));
    const std::vector<std::string> batch(
        names.begin() + static_cast<ptrdiff_t>(at),
        names.begin() + static_cast<ptrdiff_t>(std::min(names.size(), at + kShardBatch)));
    // Rounds up so that six chunks always cover the batch: 24 names give (24+5)/6 = 4 each, and a
    // last batch of 7 gives 2 each, filling four chunks. A batch is never empty here, so the chunk
    // is at least 1.
    const size_t chunk = (batch.size() + kShardWorkers - 1) / kShardWorkers;
    for (const std::vector<ShardPair>& pairs : parallel_fetch_shards(batch, chunk, root, scratch.path)) {
      for (const ShardPair& pair : pairs) {
        ++handled;
        if (!pair.base && !pair.zh) continue;
        // A shard with only its zh file is still handed over, with an empty array in place of the
        // base records.
        run.take(pair.base ? *pair.base : Json::array(), pair.zh ? &*pair.zh : nullptr, &index, context);
        ++run.sources;
        page.done = true;
      }
    }
  }
  return {};
}

// A library folder whose manifest or index answered.
Status read_data_folder(SiteRun& run, PageState& page, const SiteRoot& root,
                        const std::optional<std::string>& manifest_text, const std::optional<std::string>& index_text) {
  const std::string_view root_path = url_path(root.url);
  // Picture addresses are built on the folder's parent: "B/tovi-v3/7/assets/library-data" gives
  // "B/tovi-v3/7", moved to the CDN where that applies. A root of another shape falls back to the
  // page's CDN root.
  const std::string assets = cdn_rewrite(root_path.ends_with(kDataFolder)
                                             ? std::string(root_path.substr(0, root_path.size() - kDataFolder.size()))
                                             : page.r2);
  // A file that is absent and one that does not parse both end as no value, so a broken manifest
  // does not keep the index from being used, nor the other way round.
  auto parsed = [](const std::optional<std::string>& text) -> std::optional<Json> {
    if (!text) return std::nullopt;
    auto value = parse_network_json(*text);
    if (!value) return std::nullopt;
    return std::move(value).value();
  };
  const std::optional<Json> manifest = parsed(manifest_text);
  const std::optional<Json> index = parsed(index_text);
  const CatalogSource asset_source{assets, is_loopback_url(root.url)};
  const std::optional<Json> images_document = fetch_json_document(root.url + "/images.json");
  const TextMap images = images_document ? parse_images_manifest(*images_document, asset_source) : TextMap{};
  const TextMap categories = category_names_of(manifest);
  std::unordered_map<std::string, Json> index_entries;
  if (index) {
    // The first record with an id stays; later ones with the same id do not replace it.
    for (ShardRecord& record : walk_shard_records(*index)) index_entries.emplace(record.id, std::move(record.record));
  }
  // The context points at the local maps above and at the page's articles, so it must not be kept
  // beyond this call.
  const ShardItemContext context{&images, &categories, &page.articles, asset_source, root.label};

  const std::vector<std::string> names = shard_names(run, manifest_text, index_text, manifest, index);

  if (manifest) {
    std::vector<std::string> links, listed;
    collect_json_links(*manifest, root.url + "/manifest.json", links);
    for (const std::string& link : links) {
      // What remains are documents that nothing else here fetches: the manifest, index and image
      // list are read by name, and shard files go through the shard download. The endings are
      // tested without the query.
      const std::string_view path = url_path(link);
      if (!path.ends_with(".json") || path.ends_with("images.json") || path.ends_with("manifest.json") ||
          path.ends_with("index.json") || RE2::PartialMatch(re2::StringPiece(link), run.shard_pattern))
        continue;
      push_unique_text(listed, link);
    }
    // The manifest's links are the site's word: none may lead to this
    // machine or a private network unless the site itself is local.
    for (const std::string& link : listed) {
      auto value = fetch_json_document(link, {.announced_by = root.url, .max_body_bytes = kMaxReplyBytes});
      if (value && run.take(*value, nullptr, &index_entries, context)) {
        ++run.sources;
        page.done = true;
      }
    }
  }

  if (!names.empty()) {
    TOVI_TRY(download_shards(run, page, root.url, names, index_entries, context));
  } else if (!page.done) {
    for (int i = 0; i < kProbeShards; ++i) {
      auto base = fetch_json_document(root.url + "/base-" + std::to_string(i) + ".json");
      // The first missing base file ends the probe: if base-0 to base-4 answer and base-5 does
      // not, five shards are read. A missing zh file does not stop it.
      if (!base) break;
      auto zh = fetch_json_document(root.url + "/zh-" + std::to_string(i) + ".json");
      TOVI_TRY(run.report("正在同步 TOVI 官方提示词库（分片 " + std::to_string(i) + " · 已解析 " +
                          std::to_string(run.items.size()) + " 条）…"));
      run.take(*base, zh ? &*zh : nullptr, &index_entries, context);
      ++run.sources;
      page.done = true;
    }
  }

  if (index) {
    // The index is also read as a document of records in its own right. It comes after the shards,
    // so its items stand behind theirs in the list.
    if (run.take(*index, nullptr, nullptr, context)) {
      ++run.sources;
      page.done = true;
    }
  }
  return {};
}

// An address list: mirrors of the library folder and the folders its
// aliases name.
void read_address_list(SiteRun& run, PageState& page, const std::string& list_url) {
  auto list = fetch_json_document(list_url);
  // A list that cannot be read is passed over; the roots found elsewhere still apply.
  if (!list) return;
  std::vector<std::string> urls;
  collect_json_links(*list, list_url, urls);
  for (const std::string& url : urls) add_site_root(url, page.label, run.base, page.primary, page.secondary);
  const Json& aliases = json_member(*list, "aliases");
  if (aliases.is_object()) {
    for (const auto& [name, value] : aliases.items()) {
      if (!value.is_string()) continue;
      // An alias names a file, so the query, the leading slashes and the last segment are cut to
      // get its folder: "/tovi-v3/7/assets/library-data/index.json" becomes
      // "tovi-v3/7/assets/library-data".
      std::string_view folder = url_path(value.get_ref<const std::string&>());
      while (folder.starts_with("/")) folder.remove_prefix(1);
      const size_t slash = folder.rfind('/');
      folder = slash == std::string_view::npos ? std::string_view() : folder.substr(0, slash);
      if (folder.size() < kMinVersionedFolder || !folder.ends_with(kDataFolder)) continue;
      // The folder is placed under the run's own origin in both cases, so an alias cannot point
      // the sync at another host. "7/assets/library-data" gets the versioned prefix that it lacks.
      const std::string root = folder.starts_with("tovi-v3/") ? run.base + "/" + std::string(folder)
                                                              : run.base + "/tovi-v3/" + std::string(folder);
      page.primary.push_back({root, page.label});
    }
  }
  for (const char* key : {"bases", "origins", "mirrors", "cdns", "urls"}) {
    const Json& entries = json_member(*list, key);
    if (!entries.is_array()) continue;
    for (const Json& entry : entries) {
      if (!entry.is_string()) continue;
      // Entries may be relative; they are resolved against the list's own address, and those that
      // cannot be resolved are dropped.
      if (auto url = resolve_page_link(list_url, entry.get_ref<const std::string&>()))
        add_site_root(*url, page.label, run.base, page.primary, page.secondary);
    }
  }
}

// Steps through one index page; items and sources carry over to the next.
Status read_index_page(SiteRun& run, const std::string& page_url, const std::string& label) {
  TOVI_TRY(run.report("正在读取 TOVI 官方索引页（" + page_url + "）…"));
  const std::optional<std::string> body = run_curl(page_url);
  // A page that does not answer is no error, because the other one may still deliver;
  // sync_site_shards fails only when both together gave nothing.
  if (!body) return {};
  const bool local_page = is_loopback_url(page_url);
  PageState page;
  page.label = label;
  PageLinks links = discover_json_links(*body, page_url);
  page.data_urls = std::move(links.json_urls);
  const PageRoots roots_of_page = page_roots(*body, run.base);
  const std::string& s = roots_of_page.s;
  const std::string& r = roots_of_page.r;
  const size_t versioned = s.find(kVersioned);
  if (auto assets = page_attribute(*body, "data-tovi-library-assets")) {
    if (auto url = resolve_page_link(page_url, *assets);
        url && std::find(page.data_urls.begin(), page.data_urls.end(), *url) == page.data_urls.end())
      page.data_urls.insert(page.data_urls.begin(), *url);
  }
  page.r2 = roots_of_page.r2;
  page.articles = scrape_article_thumbnails(*body, CatalogSource{page.r2, local_page});
  if (versioned != std::string::npos) {
    // The copy under the sync's own origin is the primary root; the address the page itself gives
    // becomes the secondary one.
    page.primary.push_back({std::string(trim_slashes(r)) + std::string(kDataFolder), label});
    // The page's own static base is followed only where the page could
    // have linked to it.
    if (auto url = resolve_page_link(page_url, std::string(trim_slashes(s)) + std::string(kDataFolder)))
      page.secondary.push_back({*url, label});
  }
  // Embedded data comes without an image list or category table, so pictures can be matched only
  // through the page's articles.
  const ShardItemContext page_context{nullptr, nullptr, &page.articles, CatalogSource{page.r2, local_page}, label};
  for (const Json& value : extract_embedded_json(*body)) {
    if (run.take(value, nullptr, nullptr, page_context)) ++run.sources;
  }

  // Only the first few scripts are fetched, so the secondary ones are moved to the end. The stable
  // sort keeps the page's order within both groups.
  std::stable_sort(links.script_urls.begin(), links.script_urls.end(), [](const std::string& a, const std::string& b) {
    return !is_secondary_script(a) && is_secondary_script(b);
  });
  // The labelled page always has its scripts read; the main page only when it has yielded neither
  // data addresses nor a versioned root.
  if (!label.empty() || (page.data_urls.empty() && page.primary.empty())) {
    for (size_t i = 0; i < links.script_urls.size() && i < kScriptsPerPage; ++i) {
      const std::string& script_url = links.script_urls[i];
      const std::optional<std::string> script = run_curl(script_url);
      if (!script) continue;
      const bool local_script = is_loopback_url(script_url);
      // Links in a script are resolved against the page, not against the script's own address.
      for (const std::string& url : discover_json_links(*script, page_url).json_urls) {
        // A script from elsewhere cannot aim the sync at local services.
        if (url.starts_with("http://") && !local_script) continue;
        push_unique_text(page.data_urls, url);
      }
      // On the main page, data embedded in scripts is taken only while the run has no items at
      // all.
      if (!label.empty() || run.items.empty()) {
        ShardItemContext script_context = page_context;
        script_context.assets.loopback = local_script;
        for (const Json& value : extract_embedded_json(*script)) {
          if (run.take(value, nullptr, nullptr, script_context)) ++run.sources;
        }
      }
    }
  }
  if (label.empty()) {
    // Asked once per sync, since only the first page has no label. It has to come before the loop
    // below, which turns the links it adds into roots.
    if (auto reply = fetch_json_document(run.base + "/api/prompt-collections")) {
      collect_json_links(*reply, page_url, page.data_urls);
      CatalogCollector collector;
      walk_catalog_value(*reply, "", collector, CatalogSource{page_url, local_page});
      for (CatalogItem& item : collector.items) run.items.push_back(std::move(item));
    }
  }
  for (const std::string& url : page.data_urls) {
    if (url_path(url).ends_with("library-json-addresses.json")) {
      read_address_list(run, page, url);
    } else {
      add_site_root(url, label, run.base, page.primary, page.secondary);
    }
  }

  // Copied only after all sources have added their roots, so every primary root comes before any
  // secondary one.
  std::vector<SiteRoot> roots = page.primary;
  roots.insert(roots.end(), page.secondary.begin(), page.secondary.end());
  std::set<std::string> processed;
  page.done = false;
  for (const SiteRoot& root : roots) {
    // The same folder is often reached through several links; each address is tried once.
    if (!processed.insert(root.url).second) continue;
    const std::string_view path = url_path(root.url);
    // A single document is read even after a folder has delivered, as it may hold records of its
    // own rather than a mirror's.
    if (path.ends_with(".json") && !path.ends_with("manifest.json") && !path.ends_with("index.json")) {
      auto value = fetch_json_document(root.url);
      ShardItemContext context = page_context;
      context.assets.loopback = is_loopback_url(root.url);
      context.label = root.label;
      if (value && run.take(*value, nullptr, nullptr, context)) {
        ++run.sources;
        page.done = true;
      }
      continue;
    }
    if (page.done) continue;
    TOVI_TRY(run.report("正在获取 TOVI 清单、分类索引与缩略图映射…"));
    const std::optional<std::string> manifest = run_curl(root.url + "/manifest.json");
    const std::optional<std::string> index = run_curl(root.url + "/index.json");
    // Without either file the folder counts as unreachable and the next root is tried. A folder
    // that answers but delivers nothing leaves `done` unset, with the same effect.
    if (!manifest && !index) continue;
    TOVI_TRY(read_data_folder(run, page, root, manifest, index));
  }
  return {};
}

constexpr size_t kThumbBatch = 24;
// The left join together with coalesce counts a prompt as unmatched whether its thumbnail row is
// missing, holds NULL or holds an empty address.
constexpr const char* kUnmatchedCount =
    "SELECT COUNT(*) FROM prompts p LEFT JOIN prompt_thumbs pt ON pt.prompt_id=p.id WHERE coalesce(pt.thumb_url,'')=''";
// Prompts with an address, each with its root category's name.
constexpr const char* kThumbCandidates =
    "SELECT pt.prompt_id, pt.thumb_url, coalesce(CASE WHEN c.parent_id IS NULL THEN c.name ELSE pc.name END,''), "
    "coalesce(pt.local_rel,'') FROM prompt_thumbs pt JOIN prompts p ON p.id=pt.prompt_id "
    "LEFT JOIN prompt_cats c ON c.id=p.cat_id LEFT JOIN prompt_cats pc ON pc.id=c.parent_id "
    "WHERE coalesce(pt.thumb_url,'')<>''";

// Title → picture from the site: article headings first, then the titles
// of the library records that have a picture; the first picture of a
// title stays.
TextMap site_thumbnail_titles(const std::string& origin, const std::string& page) {
  const PageRoots roots = page_roots(page, origin);
  const CatalogSource assets{roots.r2, is_loopback_url(origin)};
  TextMap titles;
  for (const auto& [heading, url] : scrape_article_thumbnails(page, assets)) {
    const std::string key(trim_ascii_space(heading));
    if (!key.empty()) titles.emplace(key, url);
  }
  const std::string folder = std::string(trim_slashes(roots.r)) + std::string(kDataFolder);
  const std::string static_folder = std::string(trim_slashes(roots.s)) + std::string(kDataFolder);
  // The folder on the sync's origin is asked first; the page's own static folder is asked only if
  // that gives no document.
  auto either = [&](const char* name) {
    auto value = fetch_json_document(folder + name);
    return value ? value : fetch_json_document(static_folder + name);
  };
  const std::optional<Json> image_list = either("/images.json");
  const std::optional<Json> index = either("/index.json");
  const TextMap images = image_list ? parse_images_manifest(*image_list, assets) : TextMap{};
  // Without an index the headings found on the page are still returned.
  if (!index) return titles;
  for (const ShardRecord& record : walk_shard_records(*index)) {
    const auto image = images.find(record.id);
    if (image == images.end()) continue;
    // All three titles are entered, not just the first one present, so a prompt stored under its
    // Chinese or its English title finds the same picture.
    const Json* candidates[] = {&json_member(json_member(record.record, "_titles"), "zh"),
                                &json_member(json_member(record.record, "_titles"), "en"),
                                &json_member(record.record, "title")};
    for (const Json* title : candidates) {
      if (!title->is_string()) continue;
      const std::string key(trim_ascii_space(title->get_ref<const std::string&>()));
      if (!key.empty()) titles.emplace(key, image->second);
    }
  }
  return titles;
}

// Gives every prompt without an address the site's picture of its exact
// title, in one transaction; an address once set is never replaced.
Status match_thumbnail_urls(AppState& app, const std::string& origin, const std::string& ticket) {
  TOVI_TRY(report_sync_progress(app, ticket, "正在从 TOVI 官方库匹配提示词缩略图地址…"));
  const std::optional<std::string> page = run_curl(origin + "/cinematique.html");
  if (!page) return {};
  const TextMap titles = site_thumbnail_titles(origin, *page);
  if (titles.empty()) return {};
  // The rows are read to the end and the statement released before the write transaction begins,
  // so no open read overlaps the inserts.
  std::vector<std::pair<int64_t, std::string>> unmatched;
  {
    auto stmt = prepare(app.db,
                        "SELECT p.id, p.title FROM prompts p LEFT JOIN prompt_thumbs pt ON pt.prompt_id=p.id "
                        "WHERE coalesce(pt.thumb_url,'')=''");
    if (!stmt) return std::move(stmt).error();
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      unmatched.emplace_back(stmt->int64(0), stmt->text(1));
    }
  }
  // Takes the write lock at the start, so the updates below cannot fail halfway on upgrading a
  // read lock.
  auto transaction = begin_immediate(app.db);
  if (!transaction) return std::move(transaction).error();
  const int64_t now = now_ms();
  for (const auto& [id, title] : unmatched) {
    // Only surrounding space is ignored; case and inner spacing have to agree.
    const auto found = titles.find(std::string(trim_ascii_space(title)));
    if (found == titles.end()) continue;
    // The condition on the update checks again for an empty address, because one may have been set
    // since the rows were read. An existing row keeps its cached file and its time stamp.
    auto stmt = prepare(app.db,
                        "INSERT INTO prompt_thumbs(prompt_id, thumb_url, local_rel, updated_at) VALUES(?1, ?2, '', ?3) "
                        "ON CONFLICT(prompt_id) DO UPDATE SET thumb_url=excluded.thumb_url "
                        "WHERE coalesce(prompt_thumbs.thumb_url,'')=''");
    // One prompt that cannot take its address leaves the others theirs.
    if (stmt) (void)stmt->bind(1, id).bind(2, found->second).bind(3, now).run();
  }
  return transaction->commit();
}

}  // namespace

// Sorts one address into the root lists, judging it without query and trailing slashes. Manifest
// and index addresses stand for their folder, while any other JSON file that is kept becomes a
// root of its own.
void add_site_root(const std::string& url, const std::string& label, const std::string& base,
                   std::vector<SiteRoot>& primary, std::vector<SiteRoot>& secondary) {
  const std::string_view path = trim_slashes(url_path(url));
  std::string_view folder = path;
  if (path.ends_with("/manifest.json")) {
    folder = path.substr(0, path.size() - std::string_view("/manifest.json").size());
  } else if (path.ends_with("/index.json")) {
    // Adds no root for these lists; read_data_folder fetches a folder's images.json itself.
    folder = path.substr(0, path.size() - std::string_view("/index.json").size());
  } else if (path.ends_with("images.json") || path.ends_with("badges.json")) {
    return;
  } else if (path.ends_with(".json")) {
    // The full address is kept, query included, because this document is fetched exactly as it was
    // linked.
    primary.push_back({url, label});
    return;
  }
  if (is_versioned_data_folder(folder)) {
    primary.push_back({base + std::string(folder.substr(folder.find(kVersioned))), label});
    secondary.push_back({std::string(folder), label});
  } else {
    primary.push_back({std::string(folder), label});
  }
}

Result<Json> sync_site_shards(AppState& app, const std::string& site_origin, const std::vector<std::string>& categories,
                              const std::string& ticket) {
  auto origin = check_service_url(site_origin);
  if (!origin) return std::move(origin).error();
  SiteRun run{.app = app, .ticket = ticket, .base = std::string(trim_slashes(*origin))};
  // The main page goes first; what it collects stays in the run while the second page is read, and
  // an error from either ends the sync before anything is stored.
  TOVI_TRY(read_index_page(run, run.base + "/cinematique.html", ""));
  TOVI_TRY(read_index_page(run, run.base + "/games.html", "游戏设计"));
  if (run.sources == 0 || run.items.empty()) return UserError(kNothingFound);
  auto stored = store_catalog_items(app, run.items, categories, false);
  if (!stored) return std::move(stored).error();
  const auto count = [](uint64_t n) { return static_cast<int64_t>(n); };
  return Json{{"ok", true},
              {"added", count(stored->added)},
              {"updated", count(stored->updated)},
              {"skills", count(stored->skills)},
              {"skipped", count(stored->skipped)},
              {"shards", run.sources},
              {"totalFetched", count(stored->added + stored->updated)}};
}

Result<Json> match_prompt_thumbnails(AppState& app, const std::string& site_origin,
                                     const std::vector<std::string>& categories, int64_t limit,
                                     const std::string& ticket) {
  auto checked = check_service_url(site_origin);
  // An origin that fails the check is replaced by the official one instead of ending the job,
  // unlike in sync_site_shards.
  const std::string origin(trim_slashes(checked ? *checked : official_site_origin()));
  auto unmatched = query_count(app.db, kUnmatchedCount);
  // The site is contacted only when some prompt lacks an address and the origin is an official
  // host. A failed count merely skips the matching, and addresses already stored are still cached.
  if (unmatched && *unmatched > 0 && is_official_site_host(origin)) TOVI_TRY(match_thumbnail_urls(app, origin, ticket));

  const fs::path folder = prompt_thumbs_folder(app);
  TOVI_TRY(create_prompt_thumbs_folder(folder));
  std::vector<PromptThumbJob> selected;
  {
    auto stmt = prepare(app.db, kThumbCandidates);
    if (!stmt) return std::move(stmt).error();
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).error();
      // The limit applies to selected jobs, not to rows read, so candidates turned down below do
      // not use it up. Zero or a negative limit means no limit.
      if (!*row || (limit > 0 && selected.size() >= static_cast<uint64_t>(limit))) break;
      const ThumbCandidate candidate{stmt->int64(0), stmt->text(1), stmt->text(2), stmt->text(3)};
      if (auto kept = select_thumb_candidate(candidate, categories, folder))
        selected.push_back({kept->prompt_id, kept->thumb_url});
    }
  }
  const int64_t total = static_cast<int64_t>(selected.size());
  ThumbCacheResult sum;
  for (size_t at = 0; at < selected.size(); at += kThumbBatch) {
    // The figure shown is the number of jobs already handled: 50 jobs are reported as 0, 24 and
    // 48.
    TOVI_TRY(report_sync_progress(app, ticket,
                                  "正在获取并缓存提示词缩略图（" + std::to_string(at) + "/" + std::to_string(total) +
                                      " · 已缓存 " + std::to_string(sum.cached) + " 张）…"));
    const std::vector<PromptThumbJob> batch(
        selected.begin() + static_cast<ptrdiff_t>(at),
        selected.begin() + static_cast<ptrdiff_t>(std::min(selected.size(), at + kThumbBatch)));
    auto done = cache_prompt_thumbnails(app.db, folder, batch);
    // Only an error of the batch as a whole ends the job; pictures that could not be cached are
    // added to the failed count and the next batch goes on.
    if (!done) return std::move(done).error();
    sum.cached += done->cached;
    sum.failed += done->failed;
  }
  return Json{{"ok", true}, {"cached", sum.cached}, {"failed", sum.failed}, {"total", total}};
}

}  // namespace tovi
