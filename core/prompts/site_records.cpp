/*
 * Turns the site's JSON documents into catalogue items and into the lists needed to fetch and
 * illustrate them. For a shard, the records of the base and localized documents are listed,
 * paired, merged field by field with their index entry, and then read through ordered key lists
 * for title, text, category and picture. The shard name readers and the images reader run apart
 * from that path; the image map reaches it through the context. Nothing is kept between calls:
 * results are returned or appended to the caller's lists.
 */
#include "core/prompts/site_records.h"

#include <array>

#include "core/media/aigc_labels.h"
#include "core/prompts/prompt_categories.h"
#include "shared/text.h"

namespace tovi {
namespace {

using Keys = std::initializer_list<const char*>;

constexpr int64_t kMaxShardNumber = 500;
constexpr size_t kMaxShardNameBytes = 16;
constexpr size_t kMinPromptChars = 6;
constexpr size_t kMaxUsageChars = 48;

// In these lists the order is the priority: first_text takes the first key with a non-blank
// string. The merged list ends with "enTitle", so an English title is used only when the keys
// before it give nothing.
constexpr Keys kLocalizedTitleKeys = {"zhTitle", "titleZh", "title_zh", "title", "name", "label"};
constexpr Keys kMergedTitleKeys = {"zhTitle", "titleZh", "title_zh", "title", "name", "label", "enTitle"};
constexpr Keys kTitlesKeys = {"zh", "zh-CN", "en"};
constexpr Keys kLastTitleKeys = {"slug", "id"};
// Here the template keys come first, while the merged list puts them after "copyText". Reordering
// either list changes which text a record shows.
constexpr Keys kLocalizedTextKeys = {"prompt_template", "promptTemplate", "zhPrompt",   "promptZh",   "prompt_zh",
                                     "chinesePrompt",   "prompt_cn",      "cnPrompt",   "fullPrompt", "detailPrompt",
                                     "rawPrompt",       "copyText",       "promptText", "prompt",     "template",
                                     "content",         "text",           "body",       "zh"};
constexpr Keys kMergedTextKeys = {"zhPrompt",
                                  "promptZh",
                                  "prompt_zh",
                                  "chinesePrompt",
                                  "prompt_cn",
                                  "cnPrompt",
                                  "fullPrompt",
                                  "detailPrompt",
                                  "rawPrompt",
                                  "copyText",
                                  "prompt_template",
                                  "promptTemplate",
                                  "promptText",
                                  "prompt",
                                  "template",
                                  "content",
                                  "text",
                                  "body",
                                  "zh"};
// Tried only after the merged list found no text, so English is the last resort.
constexpr Keys kEnglishTextKeys = {"enPrompt", "promptEn", "prompt_en", "en"};
constexpr Keys kParentKeys = {"parentCategory", "topCategory", "categoryGroup", "techniqueGroup", "section", "group"};
constexpr Keys kCategoryKeys = {"subCategory", "subcategory", "sub_category", "category", "cat", "tag"};
constexpr Keys kUsageKeys = {"usageScene", "usage", "model", "aspect", "badge"};

// The trimmed text of the first member holding a non-blank string.
std::string first_text(const Json* object, Keys keys) {
  // Values that are not strings are skipped, not converted: a "title" of 5 beside a "name" of " A
  // " gives "A". An empty result means that no key matched.
  if (!object || !object->is_object()) return "";
  for (const char* key : keys) {
    const Json& value = json_member(*object, key);
    if (!value.is_string()) continue;
    std::string text = trim_unicode_space(value.get_ref<const std::string&>());
    if (!text.empty()) return text;
  }
  return "";
}

bool is_shard_name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

void push_shard_number(const Json& value, std::vector<std::string>& names) {
  if (!value.is_number_integer()) return;
  // Unsigned values are compared as unsigned, because one beyond the signed range could turn
  // negative when converted and slip past a signed upper limit. So 0 and 500 pass, while -1 and
  // 501 do not.
  if (value.is_number_unsigned() ? value.get<uint64_t>() <= kMaxShardNumber
                                 : value.get<int64_t>() >= 0 && value.get<int64_t>() <= kMaxShardNumber)
    push_unique_text(names, std::to_string(value.get<int64_t>()));
}

// Strips "./" first and "/" second, so ".//a.png" becomes "a.png" but "/./a.png" becomes
// "./a.png". The result points into the argument, which must outlive it.
std::string_view strip_path_prefixes(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  while (path.starts_with("/")) path.remove_prefix(1);
  return path;
}

// A null map counts as an empty one, so callers need not test the optional maps of the context.
std::string text_at(const TextMap* map, const std::string& key) {
  if (!map || key.empty()) return "";
  auto found = map->find(key);
  return found == map->end() ? "" : found->second;
}

}  // namespace

void read_shard_keys(const Json& object, std::vector<std::string>& names) {
  if (!object.is_object()) return;
  // All the keys are read, not just the first that fits, so one object can add several names.
  // Strings keep their spelling: "007" and the number 7 give two names, "007" and "7".
  for (const char* key : {"_chunk", "shard", "shardIndex", "shardId", "chunk", "part", "s"}) {
    const Json& value = json_member(object, key);
    if (value.is_string()) {
      const std::string_view text = trim_unicode_space_view(value.get_ref<const std::string&>());
      // The allowed bytes leave out slashes, dots and percent signs, which could change the path
      // once a name is put into a shard URL.
      if (!text.empty() && text.size() <= kMaxShardNameBytes &&
          std::all_of(text.begin(), text.end(), is_shard_name_byte))
        push_unique_text(names, std::string(text));
    } else {
      push_shard_number(value, names);
    }
  }
}

void collect_shard_ids(const Json& value, std::vector<std::string>& names) {
  const Json* at = &value;
  // Follows a chain of "data" members in a loop, reading the keys and lists of each object on the
  // way, and recurses only for the list members. It ends at an object without "data" or at a value
  // that is not an object.
  while (at->is_object()) {
    read_shard_keys(*at, names);
    for (const char* key : {"shards", "chunks", "items", "entries", "prompts", "records", "list"}) {
      if (const Json* member = find_member(*at, key)) collect_shard_ids(*member, names);
    }
    const Json* data = find_member(*at, "data");
    if (!data) return;
    at = data;
  }
  if (!at->is_array()) return;
  for (const Json& element : *at) {
    // Objects in an array give only their own shard keys and are not searched deeper. Bare strings
    // are ignored here: [12, "13", {"s": "a"}] adds "12" and "a".
    if (element.is_object()) {
      read_shard_keys(element, names);
    } else {
      push_shard_number(element, names);
    }
  }
}

std::vector<ShardRecord> walk_shard_records(const Json& value) {
  std::vector<ShardRecord> records;
  if (value.is_object()) {
    // A container counts only if it yields records, so an empty "items" does not hide a filled
    // "entries". The recursion also opens nested wrappers, such as a "data" object that holds
    // "items".
    for (const char* key : {"items", "entries", "prompts", "records", "list", "data", "games"}) {
      if (const Json* member = find_member(value, key)) {
        records = walk_shard_records(*member);
        if (!records.empty()) return records;
      }
    }
    // No container gave records, so the object is read as a map from id to record; members that
    // are not objects are passed over.
    for (const auto& [key, member] : value.items()) {
      if (member.is_object()) records.push_back({key, member});
    }
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      // The position goes along because an entry without an id of its own is named by it. Entries
      // that give no result are dropped, and later ones keep their original positions.
      if (auto entry = shard_entry_with_id(i, value[i]))
        records.push_back({std::move(entry->first), std::move(entry->second)});
    }
  }
  return records;
}

TextMap parse_images_manifest(const Json& value, const CatalogSource& source) {
  TextMap images;
  if (!value.is_object()) return images;
  TextMap sources;  // image path → the file that stands for it
  // The responsive table must be read first: it fills the path lookup that the name tables use
  // below, and its names win over theirs.
  const Json& responsive = json_member(value, "toviArtistResponsiveImages");
  if (responsive.is_object()) {
    for (const auto& [key, entry] : responsive.items()) {
      const std::string path(strip_path_prefixes(key));
      // The choice falls from the first string of the first variant to the single file, and then
      // to the path itself. A "v" of [["cat-480.webp", 480]] picks "cat-480.webp".
      std::string_view picked = path;
      const Json& variants = json_member(entry, "v");
      const Json& single = json_member(entry, "s");
      if (variants.is_array() && !variants.empty() && variants[0].is_array() && !variants[0].empty() &&
          variants[0][0].is_string()) {
        picked = variants[0][0].get_ref<const std::string&>();
      } else if (single.is_string()) {
        picked = single.get_ref<const std::string&>();
      }
      const std::string file(strip_path_prefixes(picked));
      // Recorded before the stem checks, so a path whose stem is already taken can still be found
      // by the name tables.
      sources[path] = file;
      // With no slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole path. The
      // stem ends at the first dot: "img/cat.v2.webp" gives "cat".
      const std::string_view last = std::string_view(path).substr(path.rfind('/') + 1);
      const std::string stem(last.substr(0, last.find('.')));
      if (stem.empty() || images.contains(stem)) continue;
      // A picture that doesn't resolve leaves its name free for a later entry.
      if (std::string url = resolve_thumbnail_url(source, file); !url.empty()) images.emplace(stem, std::move(url));
    }
  }
  for (const auto& [table_key, table] : value.items()) {
    if (table_key == "toviArtistResponsiveImages" || !table.is_object()) continue;
    for (const auto& [name, member] : table.items()) {
      if (!member.is_string() || images.contains(name)) continue;
      std::string path(strip_path_prefixes(member.get_ref<const std::string&>()));
      // The lookup works because both sides had their path prefixes stripped in the same way.
      if (auto known = sources.find(path); known != sources.end()) path = known->second;
      if (std::string url = resolve_thumbnail_url(source, path); !url.empty()) images.emplace(name, std::move(url));
    }
  }
  return images;
}

void overlay_nonempty_fields(Json& target, const Json& source) {
  if (!target.is_object() || !source.is_object()) return;
  for (const auto& [key, value] : source.items()) {
    // Skipping nulls and blank strings keeps an empty field of a later source from erasing a
    // filled one. Other values do replace: 0, false and an empty array overwrite what was there.
    if (value.is_null()) continue;
    if (value.is_string() && trim_unicode_space_view(value.get_ref<const std::string&>()).empty()) continue;
    target[key] = value;
  }
}

std::optional<CatalogItem> normalize_site_record(const ShardItemContext& context, const std::string& key,
                                                 const Json* index_entry, const Json& base_record,
                                                 const Json* localized_record) {
  // Later overlays win, so the order sets the priority: index entry, then base record, then
  // localized record.
  Json merged = Json::object();
  if (index_entry) overlay_nonempty_fields(merged, *index_entry);
  overlay_nonempty_fields(merged, base_record);
  if (localized_record) overlay_nonempty_fields(merged, *localized_record);

  // The localized record is asked on its own first, since key order in the merged object could
  // favour the base. With a base "zhTitle" of "A" and a localized "title" of "B", the title is
  // "B"; the merged object alone would give "A".
  std::string title = first_text(localized_record, kLocalizedTitleKeys);
  if (title.empty()) title = first_text(&merged, kMergedTitleKeys);
  if (title.empty()) title = first_text(&json_member(merged, "_titles"), kTitlesKeys);
  if (title.empty()) title = first_text(&merged, kLastTitleKeys);
  std::string text = first_text(localized_record, kLocalizedTextKeys);
  if (text.empty()) text = first_text(&merged, kMergedTextKeys);
  if (text.empty()) text = first_text(&merged, kEnglishTextKeys);
  // The length is counted in characters, not bytes, so a Chinese prompt of six characters is long
  // enough.
  if (title.empty() || char_count(text) < kMinPromptChars || is_aigc_label(text)) return std::nullopt;

  std::string parent = first_text(&merged, kParentKeys);
  if (parent.empty()) parent = context.label;
  std::string category = first_text(&merged, kCategoryKeys);
  // A category code becomes its display name before placement; a code the map doesn't hold is used
  // as it stands.
  if (std::string named = text_at(context.category_names, category); !named.empty()) category = std::move(named);
  CategoryPlacement place = place_prompt_category(parent, category);
  const std::string usage = first_text(&merged, kUsageKeys);

  // Pictures are tried from the most specific source to the least: the record's own, the image
  // named by its key, the one named by its id or slug, then the article with the same heading.
  // This must come before the title is moved into the item.
  std::string thumb = item_thumbnail_url(merged, context.assets).value_or("");
  if (thumb.empty()) thumb = text_at(context.images, key);
  if (thumb.empty()) thumb = text_at(context.images, first_id_text(merged, {"id", "slug"}));
  if (thumb.empty()) thumb = text_at(context.articles, title);

  CatalogItem item;
  item.title = std::move(title);
  item.text = std::move(text);
  // Reads the root before the next line moves it away.
  item.model = "TOVI · " + (usage.empty() ? place.root : first_chars(usage, kMaxUsageChars));
  item.root = std::move(place.root);
  item.child = std::move(place.child);
  item.skill_name = key;
  if (!thumb.empty()) item.thumb_url = std::move(thumb);
  return item;
}

void build_shard_items(const Json& base, const Json* localized, const std::unordered_map<std::string, Json>* index,
                       const ShardItemContext& context, std::vector<CatalogItem>& items) {
  const std::vector<ShardRecord> base_records = walk_shard_records(base);
  const std::vector<ShardRecord> localized_records =
      localized ? walk_shard_records(*localized) : std::vector<ShardRecord>{};
  std::unordered_map<std::string, const Json*> localized_by_id;
  // If an id occurs twice, the last record wins. The map points into localized_records, which must
  // stay unchanged while it is in use.
  for (const ShardRecord& record : localized_records) localized_by_id[record.id] = &record.record;
  auto index_entry = [&](const std::string& id) -> const Json* {
    if (!index || index->empty()) return nullptr;
    auto found = index->find(id);
    return found == index->end() ? nullptr : &found->second;
  };
  auto add = [&](std::optional<CatalogItem> item) {
    if (item) items.push_back(std::move(*item));
  };
  if (!base_records.empty()) {
    for (size_t i = 0; i < base_records.size(); ++i) {
      const ShardRecord& record = base_records[i];
      const Json* twin = nullptr;
      // A shared id decides first and position only fills in: base ids a, b against localized ids
      // a, x pair b with x.
      if (auto found = localized_by_id.find(record.id); found != localized_by_id.end()) {
        twin = found->second;
      } else if (i < localized_records.size()) {
        twin = &localized_records[i].record;
      }
      add(normalize_site_record(context, record.id, index_entry(record.id), record.record, twin));
    }
    // Once the base has records, they alone decide the items: a localized record that none of them
    // picked adds nothing.
    return;
  }
  // The empty base adds no fields, so the item comes from the index entry and the localized
  // record.
  const Json empty = Json::object();
  for (const ShardRecord& record : localized_records)
    add(normalize_site_record(context, record.id, index_entry(record.id), empty, &record.record));
}

}  // namespace tovi
