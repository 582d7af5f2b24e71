// Text scanners for the public site's pages, script bundles and JSON
// documents: where the prompt data lives (links to JSON documents, library
// data folders and script bundles), which picture each article card shows,
// and the prompt data embedded in the texts themselves. Pure functions over
// text and JSON values; none fails: what cannot be read is left out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/prompts/catalog_walk.h"
#include "shared/json.h"

namespace tovi {

// A link found in a document made absolute against the document's URL
// under the URL policy. "data:" and "javascript:" links give nothing, and
// so does a plain-http result unless the document itself came from this
// machine: a remote page must not aim the sync at local services.
std::optional<std::string> resolve_page_link(std::string_view base, std::string_view href);

// Links to JSON documents and library data folders, and script bundles,
// each list in order of first appearance without repeats.
struct PageLinks {
  std::vector<std::string> json_urls;
  std::vector<std::string> script_urls;
};
PageLinks discover_json_links(std::string_view text, std::string_view base);

// Article card title → its picture, resolved against the source's base;
// the first picture of a title stays.
std::unordered_map<std::string, std::string> scrape_article_thumbnails(std::string_view page,
                                                                       const CatalogSource& source);

// Appends every link-like string of the value (trimmed, starting with
// "http://", "https://" or "/"), resolved against the base, unless present.
void collect_json_links(const Json& value, std::string_view base, std::vector<std::string>& urls);

// Scripts whose address names none of the prompt words are read last.
bool is_secondary_script(std::string_view url);

// Limits of the array-literal search around prompt markers.
inline constexpr size_t kEmbeddedWindowBytes = 260000;
inline constexpr size_t kEmbeddedLiteralBytes = 3000000;
// Bytes the bracket matching may walk per text: a bundle full of
// unmatched brackets before markers ends the search instead of the sync.
inline constexpr size_t kEmbeddedScanBudget = size_t{64} << 20;

// The JSON values embedded in a page or script: application/json script
// elements, JSON.parse string literals that mention prompts, and array
// literals (script object syntax allowed) that reach a prompt marker; in
// that order, each in text order.
std::vector<Json> extract_embedded_json(std::string_view text);

// A script object literal as JSON text: single-quoted strings double-quoted,
// bare keys quoted. Nothing else is changed.
std::string rewrite_script_literal(std::string_view literal);

}  // namespace tovi
