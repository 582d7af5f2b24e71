// Reading the loosely shaped catalogue JSON of the remote prompt service
// and the public site: tool results, resource contents and collection
// documents name the same things with many keys and nest them anywhere.
// The walk turns them into items ready for storage, references to complete
// by id later, and category names. Also the small text and URL helpers the
// catalogue readers share. Pure functions; none fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/prompts/prompt_store.h"
#include "shared/json.h"

namespace tovi {

// An entry named by id and title but without usable text.
struct CatalogItemRef {
  std::string id;
  std::string title;
  std::string parent;    // the parent category label as found
  std::string category;  // the sub-category label, else the inherited one
  std::string model;     // as found, not shortened
  std::optional<std::string> thumb_url;
  bool is_skill = false;
};

// What walks found; walks only append. `categories` may hold repeats.
struct CatalogCollector {
  std::vector<CatalogItem> items;
  std::vector<CatalogItemRef> refs;
  std::vector<std::string> categories;
};

// Where the walked document came from, for its thumbnail references:
// relative ones resolve against `base`, and plain-http ones are kept only
// when the document itself was served from this machine, so a remote
// catalogue cannot point later downloads at local services.
struct CatalogSource {
  std::string base;
  bool loopback = false;
};

// Nesting levels the walk visits (depths 0 to 7); each JSON text parsed
// out of a string counts as a level.
inline constexpr size_t kCatalogWalkDepth = 8;

// Walks one value: objects with a title and a text of at least 6
// characters become items (filed by their labels, else under `inherited`),
// objects with a title and an id but no text become references, and the
// containers' members are walked below.
void walk_catalog_value(const Json& value, const std::string& inherited, CatalogCollector& out,
                        const CatalogSource& source, size_t depth = 0);
// A tools/call result: its structuredContent, each content element (the
// JSON inside its text when that parses) and the whole result.
void walk_tool_result(const Json& result, const std::string& inherited, CatalogCollector& out,
                      const CatalogSource& source);

// Appends the category names found (labels, slugs, nested children, items
// and sub-categories), cleaned and at most 32 characters; no duplicate
// check. Its input is JSON read with a bounded depth.
void collect_category_names(const Json& value, std::vector<std::string>& names);

// The first key holding a non-blank string (trimmed) or an integer (its
// full decimal text, unsigned up to 2^64 - 1); "" when none does.
std::string first_id_text(const Json& object, std::initializer_list<const char*> keys);
// The name a synced skill is stored under: slug, material_id, id, name,
// title; "" when none is a non-blank string.
std::string item_source_key(const Json& object);
// The object's first thumbnail reference resolved; nothing when it has
// none, "" when the first one was refused (later keys are not tried).
std::optional<std::string> item_thumbnail_url(const Json& object, const CatalogSource& source);
// A reference made absolute against the base under the URL policy; ""
// when refused.
std::string resolve_thumbnail_url(const CatalogSource& source, std::string_view reference);

// The value of `name`="…" (or '…') in a page, the name matched ignoring
// case and literally; nothing when absent or blank.
std::optional<std::string> page_attribute(std::string_view page, std::string_view name);
// Appends a non-empty text not yet in the list.
void push_unique_text(std::vector<std::string>& list, const std::string& text);
// A shard entry's id (id, slug, key, code, else "#" and its index) and the
// object; nothing for a value that is no object.
std::optional<std::pair<std::string, Json>> shard_entry_with_id(size_t index, const Json& value);

}  // namespace tovi
