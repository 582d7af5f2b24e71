// Reading the public site's library files: shard names in manifests and
// indexes, the records of any shard-like document, the images document,
// and each record (with its index entry and localized twin) turned into a
// catalogue item. Pure functions over JSON values; none fails.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/prompts/catalog_walk.h"
#include "core/prompts/prompt_store.h"
#include "shared/json.h"

namespace tovi {

using TextMap = std::unordered_map<std::string, std::string>;

// Shard names held by one object under "_chunk", "shard", "shardIndex",
// "shardId", "chunk", "part" or "s": an integer 0 to 500 as its decimal
// text, or a trimmed string of 1 to 16 letters, digits, "-" and "_".
// Appended unless present.
void read_shard_keys(const Json& object, std::vector<std::string>& names);
// Shard names of a manifest or index: its own keys, its shard lists and
// those under "data", integers 0 to 500 of arrays.
void collect_shard_ids(const Json& value, std::vector<std::string>& names);

struct ShardRecord {
  std::string id;
  Json record;  // an object
};
// The records of a document: the first non-empty list under a container
// key, else "games", else the object's object members by key; an array's
// objects by id, slug, key or code, else "#" and their position.
std::vector<ShardRecord> walk_shard_records(const Json& value);

// Image name → picture, from the responsive table and the name tables of
// the images document, resolved against the source's base.
TextMap parse_images_manifest(const Json& value, const CatalogSource& source);

// What a record is read against: the maps of its library folder (absent
// when the document is not from one) and of its page.
struct ShardItemContext {
  const TextMap* images = nullptr;          // image name → picture
  const TextMap* category_names = nullptr;  // category code → display name
  const TextMap* articles = nullptr;        // article heading → picture
  CatalogSource assets;                     // where relative pictures resolve
  std::string label;                        // the page's category label
};

// Copies the source's members that are not null or blank strings over the
// target's, in key order.
void overlay_nonempty_fields(Json& target, const Json& source);

// One record, merged from its index entry, base record and localized
// record, as an item; nothing without a title or with fewer than 6
// characters of prompt text, or for an AIGC implicit label.
std::optional<CatalogItem> normalize_site_record(const ShardItemContext& context, const std::string& key,
                                                 const Json* index_entry, const Json& base_record,
                                                 const Json* localized_record);

// Appends the items of a base document paired record by record with its
// localized twin (by id, else by position); a base without records lets
// the localized records drive, each over an empty base record.
void build_shard_items(const Json& base, const Json* localized, const std::unordered_map<std::string, Json>* index,
                       const ShardItemContext& context, std::vector<CatalogItem>& items);

}  // namespace tovi
