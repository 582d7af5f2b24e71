/*
 * Gathers prompt entries from JSON of varying shape into a CatalogCollector. The walk descends
 * through arrays, known container keys and JSON text inside strings; an object on the way may add
 * an item with its text or else a reference by id, and "categories" also feeds the list of names.
 * The walk only appends and does not remove duplicates. Thumbnail references are resolved against
 * the CatalogSource and held to the URL policy. The last functions are separate helpers for page
 * attributes, unique lists and shard entries.
 */
#include "core/prompts/catalog_walk.h"

#include <re2/re2.h>

#include "core/media/aigc_labels.h"
#include "core/net/curl_request.h"
#include "core/net/service_url.h"
#include "core/prompts/prompt_categories.h"
#include "shared/text.h"

namespace tovi {
namespace {

using Keys = std::initializer_list<const char*>;

// In this and the other lists given to first_text the order is the preference, and the first key
// with text wins. "slug" and "id" come last here, so they serve as a title only when nothing
// better is present.
constexpr Keys kTitleKeys = {"zhTitle", "titleZh", "title_zh", "title", "name", "label", "slug", "id"};
constexpr Keys kLocalizedTitleKeys = {"zh", "zh-CN"};
constexpr Keys kTextKeys = {"promptZh",       "zhPrompt", "prompt_zh", "chinesePrompt", "prompt_template",
                            "promptTemplate", "zh",       "prompt",    "promptText",    "prompt_text",
                            "template",       "content",  "text",      "instruction",   "body",
                            "markdown",       "skill_md", "skillMd"};
constexpr Keys kEnglishTextKeys = {"promptEn", "enPrompt", "prompt_en"};
constexpr Keys kParentKeys = {"parentCategory", "parent_category", "topCategory", "techniqueGroup",
                              "group",          "section",         "domain"};
constexpr Keys kSubCategoryKeys = {"subCategory", "subcategory", "sub_category", "subCat", "childCategory",
                                   "category",    "cat",         "tag",          "type",   "kind"};
constexpr Keys kModelKeys = {"model", "engine", "targetModel", "source", "usage"};
constexpr Keys kKindKeys = {"kind", "materialType", "material_type", "type", "resourceType"};
constexpr Keys kReferenceKeys = {"material_id", "materialId", "item_id", "itemId", "prompt_id", "promptId",
                                 "skill_id",    "skillId",    "id",      "slug",   "uuid",      "code"};
// These keys do two jobs: an array or object under one stops its owner from becoming a reference,
// and walk_object descends through these keys and no others.
constexpr Keys kContainerKeys = {"items",  "prompts",   "materials", "list",   "data",   "results", "records",
                                 "skills", "templates", "entries",   "assets", "styles", "films",   "categories"};
constexpr Keys kThumbnailKeys = {"thumb_url", "thumbUrl", "thumbnail", "cardImage", "card_image", "cover",
                                 "coverUrl",  "image",    "imageUrl",  "image_url", "previewUrl", "still"};
constexpr Keys kSkillNameKeys = {"slug", "material_id", "id", "name", "title"};
constexpr Keys kCategoryNameKeys = {"name", "title", "label", "category", "slug"};
constexpr Keys kCategoryChildKeys = {"children", "items", "list", "data", "subCategories", "subcategories"};

constexpr size_t kMinItemChars = 6;
constexpr size_t kMaxModelChars = 60;
constexpr size_t kMaxCategoryChars = 32;

// The trimmed text of the first key holding a string that is not blank.
std::string first_text(const Json& object, Keys keys) {
  for (const char* key : keys) {
    const Json& value = json_member(object, key);
    if (!value.is_string()) continue;
    std::string text = trim_unicode_space(value.get<std::string>());
    if (!text.empty()) return text;
  }
  return "";
}

// JSON text inside a string: at least 3 bytes starting with "{" or "[".
std::optional<Json> embedded_json(std::string_view trimmed) {
  // The length test leaves out "{}" and "[]", which hold nothing to walk; the first-character test
  // keeps ordinary prose away from the parser.
  if (trimmed.size() < 3 || (trimmed.front() != '{' && trimmed.front() != '[')) return std::nullopt;
  auto parsed = parse_network_json(trimmed);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

std::optional<std::string> optional_text(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// An object with a title and enough text becomes an item; failing that, one with a title and an id
// but no container becomes a reference. Containers are walked in either case, and they get the
// inherited category, not the object's own.
void walk_object(const Json& object, const std::string& inherited, CatalogCollector& out, const CatalogSource& source,
                 size_t depth) {
  std::string title = first_text(object, kTitleKeys);
  if (const Json& titles = json_member(object, "_titles"); titles.is_object()) {
    if (std::string localized = first_text(titles, kLocalizedTitleKeys); !localized.empty()) title = localized;
  }
  std::string text = first_text(object, kTextKeys);
  if (text.empty()) text = first_text(object, kEnglishTextKeys);
  const std::string parent = first_text(object, kParentKeys);
  const std::string sub_category = first_text(object, kSubCategoryKeys);
  const std::string model = first_text(object, kModelKeys);
  const std::optional<std::string> thumb = item_thumbnail_url(object, source);
  const std::string kind = ascii_lower(first_text(object, kKindKeys));
  const std::string lower_title = ascii_lower(title);
  // Any one sign is enough: the kind, the mere presence of a skill text key whatever its value, a
  // text that opens with a name header, or the end of the title.
  const bool skill = kind.find("skill") != std::string::npos || object.contains("skill_md") ||
                     object.contains("skillMd") || text.starts_with("---\nname:") || lower_title.ends_with("skill");
  bool container = false;
  for (const char* key : kContainerKeys) {
    const Json& value = json_member(object, key);
    if (value.is_array() || value.is_object()) container = true;
  }
  const std::string& category = sub_category.empty() ? inherited : sub_category;

  bool made_item = false;
  // The length counts characters, not bytes, so a Chinese text of six characters is long enough
  // and a five-letter label is not.
  if (!title.empty() && !text.empty() && char_count(text) >= kMinItemChars && !is_aigc_label(text)) {
    CategoryPlacement place = place_prompt_category(parent, category);
    CatalogItem item;
    item.title = title;
    item.text = text;
    // Has to come before the next line, which moves place.root away.
    item.model = model.empty() ? "TOVI · " + place.root : first_chars(model, kMaxModelChars);
    item.root = std::move(place.root);
    item.child = std::move(place.child);
    item.skill_name = item_source_key(object);
    item.thumb_url = thumb ? optional_text(*thumb) : std::nullopt;
    item.is_skill = skill;
    out.items.push_back(std::move(item));
    made_item = true;
  }
  // A wrapper around further entries may have an id and title of its own; the container test keeps
  // it from being taken for an entry.
  if (!made_item && !container) {
    std::string id = first_id_text(object, kReferenceKeys);
    if (!title.empty() && !id.empty()) {
      out.refs.push_back(CatalogItemRef{std::move(id), title, parent, category, model,
                                        thumb ? optional_text(*thumb) : std::nullopt, skill});
    }
  }
  for (const char* key : kContainerKeys) {
    const Json* value = find_member(object, key);
    if (!value) continue;
    // The names are kept and the same value is walked as well, since a category may hold entries
    // of its own.
    if (std::string_view(key) == "categories") collect_category_names(*value, out.categories);
    walk_catalog_value(*value, inherited, out, source, depth + 1);
  }
}

}  // namespace

void walk_catalog_value(const Json& value, const std::string& inherited, CatalogCollector& out,
                        const CatalogSource& source, size_t depth) {
  // Each array, container key and embedded JSON text costs one level, which bounds the recursion
  // on deeply nested input.
  if (depth >= kCatalogWalkDepth) return;
  if (value.is_string()) {
    if (auto parsed = embedded_json(trim_unicode_space_view(value.get_ref<const std::string&>())))
      walk_catalog_value(*parsed, inherited, out, source, depth + 1);
  } else if (value.is_array()) {
    for (const Json& element : value) walk_catalog_value(element, inherited, out, source, depth + 1);
  } else if (value.is_object()) {
    walk_object(value, inherited, out, source, depth);
  }
}

void walk_tool_result(const Json& result, const std::string& inherited, CatalogCollector& out,
                      const CatalogSource& source) {
  // "structuredContent" and "content" are handled here because neither is a container key that the
  // walk would follow.
  if (const Json& structured = json_member(result, "structuredContent"); !structured.is_null())
    walk_catalog_value(structured, inherited, out, source);
  if (const Json& content = json_member(result, "content"); content.is_array()) {
    for (const Json& element : content) {
      const Json& text = json_member(element, "text");
      // The element's "text" must be parsed here: walk_object reads that key only as prompt text
      // and would not look inside it. Plain text or broken JSON leaves parsed empty, and the
      // element itself is walked.
      std::optional<Json> parsed;
      if (text.is_string()) {
        const std::string_view trimmed = trim_unicode_space_view(text.get_ref<const std::string&>());
        if (trimmed.starts_with("{") || trimmed.starts_with("[")) {
          if (auto value = parse_network_json(trimmed)) parsed = std::move(value).value();
        }
      }
      walk_catalog_value(parsed ? *parsed : element, inherited, out, source);
    }
  }
  // Last comes the result itself, for services that put "items" or "data" directly at the top.
  walk_catalog_value(result, inherited, out, source);
}

// Adds an object's own name before those of its children, so
// {"name":"A","children":["B",{"name":"C"}]} gives A, B, C if cleaning leaves them unchanged.
// Names over 32 characters are dropped, not cut, and duplicates stay.
void collect_category_names(const Json& value, std::vector<std::string>& names) {
  std::string candidate;
  if (value.is_object()) {
    candidate = first_text(value, kCategoryNameKeys);
  } else if (value.is_string()) {
    candidate = value.get<std::string>();
  }
  if (!candidate.empty()) {
    std::string clean = clean_category_label(candidate);
    if (!clean.empty() && char_count(clean) <= kMaxCategoryChars) names.push_back(std::move(clean));
  }
  if (value.is_object()) {
    for (const char* key : kCategoryChildKeys) {
      if (const Json* child = find_member(value, key)) collect_category_names(*child, names);
    }
  } else if (value.is_array()) {
    for (const Json& element : value) collect_category_names(element, names);
  }
}

// Numeric ids count as well, so 42 gives "42" and 0 gives "0"; fractions, booleans and blank
// strings pass on to the next key. The unsigned case comes first because nlohmann reports such
// numbers as integers too.
std::string first_id_text(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json& value = json_member(object, key);
    if (value.is_string()) {
      std::string text = trim_unicode_space(value.get<std::string>());
      if (!text.empty()) return text;
    } else if (value.is_number_unsigned()) {
      return std::to_string(value.get<uint64_t>());
    } else if (value.is_number_integer()) {
      return std::to_string(value.get<int64_t>());
    }
  }
  return "";
}

std::string item_source_key(const Json& object) { return first_text(object, kSkillNameKeys); }

// Only the first thumbnail key with text is tried. No value means that there was no reference, an
// empty string that it was refused.
std::optional<std::string> item_thumbnail_url(const Json& object, const CatalogSource& source) {
  const std::string reference = first_text(object, kThumbnailKeys);
  if (reference.empty()) return std::nullopt;
  return resolve_thumbnail_url(source, reference);
}

std::string resolve_thumbnail_url(const CatalogSource& source, std::string_view reference) {
  // Plain http passes the URL policy only towards this machine; from a
  // document served elsewhere it would aim later downloads at local services.
  auto accepted = [&](const std::string& url) {
    return check_service_url(url).ok() && (source.loopback || !url.starts_with("http://"));
  };
  const std::string_view ref = trim_unicode_space_view(reference);
  if (ref.empty()) return "";
  if (ref.starts_with("https://") || ref.starts_with("http://")) {
    const std::string url(ref);
    return accepted(url) ? url : "";
  }
  if (ref.starts_with("//")) {
    const std::string url = "https:" + std::string(ref);
    return accepted(url) ? url : "";
  }
  if (ref.size() > 8 && ref.starts_with("/tovi-v3/")) {
    if (auto origin = check_service_url(source.base)) {
      const std::string url = *origin + std::string(ref);
      return source.loopback || !url.starts_with("http://") ? url : "";
    }
  }
  std::string_view rest = ref;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  while (rest.starts_with("/")) rest.remove_prefix(1);
  std::string_view base = source.base;
  while (base.ends_with("/")) base.remove_suffix(1);
  const std::string url = std::string(base) + "/" + std::string(rest);
  return accepted(url) ? url : "";
}

// Finds the first name="value" or name='value' in the page, ignoring case, and does not go on to a
// later one when that value is blank. QuoteMeta makes characters such as "." in the name literal.
std::optional<std::string> page_attribute(std::string_view page, std::string_view name) {
  const std::string pattern =
      "(?i)" + RE2::QuoteMeta(re2::StringPiece(name.data(), name.size())) + R"(\s*=\s*["']([^"']+)["'])";
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 expression(pattern, options);
  if (!expression.ok()) return std::nullopt;
  std::string value;
  if (!RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), expression, &value)) return std::nullopt;
  value = trim_unicode_space(value);
  if (value.empty()) return std::nullopt;
  return value;
}

void push_unique_text(std::vector<std::string>& list, const std::string& text) {
  if (text.empty()) return;
  for (const std::string& present : list) {
    if (present == text) return;
  }
  list.push_back(text);
}

std::optional<std::pair<std::string, Json>> shard_entry_with_id(size_t index, const Json& value) {
  if (!value.is_object()) return std::nullopt;
  std::string id = first_id_text(value, {"id", "slug", "key", "code"});
  // The "#" keeps a position apart from a real id: an entry at index 3 without an id becomes "#3",
  // while a numeric id 3 gives "3".
  if (id.empty()) id = "#" + std::to_string(index);
  return std::make_pair(std::move(id), value);
}

}  // namespace tovi
