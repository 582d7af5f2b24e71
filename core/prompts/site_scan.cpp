/*
 * Finds links, pictures and embedded data in the raw text of pages and scripts. Patterns run over
 * the bytes, and links they find pass through one resolver that turns them into absolute URLs and
 * drops those the policy refuses. Embedded data is gathered in three passes: JSON script elements,
 * JSON.parse calls, and array literals around marker words, which are cut out by bracket matching
 * and rewritten when they are not strict JSON. Limits on window, literal and total scan bound that
 * last pass. The compiled patterns are the only state kept between calls.
 */
#include "core/prompts/site_scan.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <functional>

#include "core/net/curl_request.h"
#include "core/net/service_url.h"
#include "shared/text.h"

namespace tovi {
namespace {

// The scanners work on bytes: every pattern is ASCII, so Latin-1 matching
// finds the same spans in UTF-8 text and never folds a non-ASCII letter
// into an ASCII one under (?i).
RE2::Options byte_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  // 64 << 20 is 64 MiB, the memory budget of each compiled pattern.
  options.set_max_mem(64 << 20);
  return options;
}

// Calls `found` with the whole match and its groups for every
// non-overlapping match, leftmost-first, from start to end.
void for_each_match(const RE2& re, std::string_view text,
                    const std::function<void(const re2::StringPiece* groups)>& found) {
  const int count = 1 + re.NumberOfCapturingGroups();
  // Slot 0 is the whole match and the groups follow from 1. The pieces point into the text, so
  // callbacks must copy what they keep.
  std::vector<re2::StringPiece> groups(static_cast<size_t>(count));
  const re2::StringPiece input(text.data(), text.size());
  size_t at = 0;
  while (at <= text.size() && re.Match(input, at, text.size(), RE2::UNANCHORED, groups.data(), count)) {
    found(groups.data());
    const size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    // An empty match has to step one byte further, or the same spot would match forever.
    at = groups[0].empty() ? end + 1 : end;
  }
}

std::string_view view(const re2::StringPiece& piece) { return {piece.data(), piece.size()}; }

std::string_view strip_both(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// A link that doesn't resolve is dropped silently, and one already listed is not added again.
void push_resolved(std::vector<std::string>& list, std::string_view base, std::string_view href) {
  if (auto url = resolve_page_link(base, href)) push_unique_text(list, *url);
}

}  // namespace

std::optional<std::string> resolve_page_link(std::string_view base, std::string_view href) {
  // Strips blanks, then double quotes, then single quotes, so a link wrapped in both kinds, double
  // outside, comes out bare.
  std::string_view link = strip_both(strip_both(trim_unicode_space_view(href), '"'), '\'');
  if (link.empty() || link.starts_with("data:") || link.starts_with("javascript:")) return std::nullopt;
  std::string url;
  if (link.starts_with("https://") || link.starts_with("http://")) {
    url = link;
  } else if (link.starts_with("//")) {
    // A link without a scheme gets https whatever scheme the base has.
    url = "https:" + std::string(link);
  } else {
    auto origin = check_service_url(base);
    if (!origin) return std::nullopt;
    if (link.starts_with("/")) {
      url = *origin + std::string(link);
    } else {
      // A base without a path (only its origin) is its own directory.
      const size_t slash = base.rfind('/');
      std::string_view directory =
          slash == std::string_view::npos || slash < origin->size() ? std::string_view(*origin) : base.substr(0, slash);
      while (directory.ends_with("/")) directory.remove_suffix(1);
      while (link.starts_with("./")) link.remove_prefix(2);
      url = std::string(directory) + "/" + std::string(link);
    }
  }
  // Checks the finished URL, since absolute links arrive here without having met the policy.
  if (!check_service_url(url)) return std::nullopt;
  // Plain http is accepted only when the base itself is on this machine, so a remote page can't
  // point the program at a local http service.
  if (url.starts_with("http://") && !is_loopback_url(base)) return std::nullopt;
  return url;
}

PageLinks discover_json_links(std::string_view text, std::string_view base) {
  static const RE2 json_link(
      R"((?:https?:)?[A-Za-z0-9_./:-]*?(?:library-json-addresses\.json|manifest\.json|index\.json|library-data/[A-Za-z0-9_./-]+\.json)(?:\?[^"'\s<>)]*)?)",
      byte_options());
  // The pattern demands a delimiter or the end of the text after the folder name, so a longer path
  // that merely begins with it is not taken for the folder.
  static const RE2 data_folder(R"((?:https?:)?[A-Za-z0-9_./:-]*?/assets/library-data(?:["'\s<>?)]|$))", byte_options());
  static const RE2 script(R"((?:src|href)\s*=\s*["']([^"']+\.(?:m?js)(?:\?[^"']*)?)["'])", byte_options());
  PageLinks links;
  for_each_match(json_link, text, [&](const re2::StringPiece* g) { push_resolved(links.json_urls, base, view(g[0])); });
  for_each_match(data_folder, text, [&](const re2::StringPiece* g) {
    std::string_view folder = view(g[0]);
    // The match includes the delimiter that ended it, which is not part of the link.
    while (!folder.empty() && std::string_view("\"' \t\r\n<>?)").find(folder.back()) != std::string_view::npos)
      folder.remove_suffix(1);
    push_resolved(links.json_urls, base, folder);
  });
  // Group 1 is the address between the quotes; the whole match would bring the attribute name
  // along.
  for_each_match(script, text, [&](const re2::StringPiece* g) { push_resolved(links.script_urls, base, view(g[1])); });
  return links;
}

std::unordered_map<std::string, std::string> scrape_article_thumbnails(std::string_view page,
                                                                       const CatalogSource& source) {
  static const RE2 article(R"((?is)<article\b[^>]*>(.*?)</article>)", byte_options());
  static const RE2 image(R"((?i)\bsrc\s*=\s*["']([^"']+\.(?:webp|png|jpe?g)(?:\?[^"']*)?)["'])", byte_options());
  static const RE2 heading(R"((?is)<(?:h2|h3)\b[^>]*>(.*?)</(?:h2|h3)>)", byte_options());
  static const RE2 tag(R"((?is)<[^>]+>)", byte_options());
  std::unordered_map<std::string, std::string> map;
  for_each_match(article, page, [&](const re2::StringPiece* g) {
    const re2::StringPiece inner = g[1];
    std::string src, heading_html;
    // The first picture and the first heading of an article belong together; an article that lacks
    // either is skipped.
    if (!RE2::PartialMatch(inner, image, &src) || !RE2::PartialMatch(inner, heading, &heading_html)) return;
    // Removes inline markup so that the key is the heading's plain text, the form in which record
    // titles are looked up.
    RE2::GlobalReplace(&heading_html, tag, "");
    std::string title = trim_unicode_space(heading_html);
    // The first article with a heading keeps it, provided its picture resolved; otherwise a later
    // one may still supply the picture.
    if (title.empty() || map.contains(title)) return;
    std::string url = resolve_thumbnail_url(source, src);
    if (!url.empty()) map.emplace(std::move(title), std::move(url));
  });
  return map;
}

void collect_json_links(const Json& value, std::string_view base, std::vector<std::string>& urls) {
  if (value.is_string()) {
    const std::string_view text = trim_unicode_space_view(value.get_ref<const std::string&>());
    // Other strings are passed over because the resolver would take any plain word for a relative
    // link. Object keys are not looked at, only values at any depth.
    if (text.starts_with("http://") || text.starts_with("https://") || text.starts_with("/"))
      push_resolved(urls, base, text);
  } else if (value.is_array() || value.is_object()) {
    for (const Json& element : value) collect_json_links(element, base, urls);
  }
}

bool is_secondary_script(std::string_view url) {
  // The whole URL is searched, not just the file name, so a folder called "library" is enough to
  // make a script count as primary.
  const std::string lower = ascii_lower(url);
  for (const char* word : {"game", "library", "prompt", "runtime", "cinematique"}) {
    if (lower.find(word) != std::string::npos) return false;
  }
  return true;
}

// Makes a script literal parse as JSON by turning single-quoted strings into double-quoted ones
// and quoting bare keys: {a:'x "y"'} becomes {"a":"x \"y\""}. It goes through once, tracking the
// open quote so that text inside strings is never taken for a key. Trailing commas and comments
// pass through unchanged.
std::string rewrite_script_literal(std::string_view literal) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto starts_identifier = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
  };
  auto continues_identifier = [&](char c) { return starts_identifier(c) || (c >= '0' && c <= '9'); };
  std::string out;
  out.reserve(literal.size() + 64);
  char quote = 0;  // the character that opened the string we are in
  for (size_t i = 0; i < literal.size(); ++i) {
    const char c = literal[i];
    if (quote) {
      if (c == '\\' && i + 1 < literal.size()) {
        const char escaped = literal[++i];
        // JSON has no escape for a single quote, so 'it\'s' must lose its backslash; other escapes
        // are copied as a pair, which also keeps an escaped quote from ending the string.
        if (!(escaped == '\'' && quote == '\'')) out += '\\';
        out += escaped;
      } else if (c == quote) {
        out += '"';
        quote = 0;
      } else if (c == '"') {
        // A double quote was ordinary text within single quotes, but would end the new string if
        // not escaped.
        out += "\\\"";
      } else {
        out += c;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      out += '"';
      quote = c;
      continue;
    }
    out += c;
    // A bare key can only follow a comma or an opening brace, so words after a colon, such as true
    // or null, are left alone.
    if (c != ',' && c != '{') continue;
    size_t j = i + 1;
    while (j < literal.size() && is_blank(literal[j])) out += literal[j++];
    if (j < literal.size() && starts_identifier(literal[j])) {
      size_t end = j + 1;
      while (end < literal.size() && continues_identifier(literal[end])) ++end;
      size_t next = end;
      while (next < literal.size() && is_blank(literal[next])) ++next;
      const std::string_view identifier = literal.substr(j, end - j);
      // Only a colon makes the word a key. In [1,true] the word after the comma is a value and is
      // copied as it is.
      if (next < literal.size() && literal[next] == ':') {
        out += '"';
        out += identifier;
        out += '"';
      } else {
        out += identifier;
      }
      j = end;
    }
    // Blanks and the word are already written; the loop's own increment then resumes at j.
    i = j - 1;
  }
  return out;
}

namespace {

// Where the literal opened by the "[" at `open` closes: the matching "]"
// outside strings, within the literal limit; npos when there is none.
// Adds the bytes walked to `scanned`.
size_t matching_bracket(std::string_view text, size_t open, size_t& scanned) {
  const size_t end = std::min(text.size(), open + kEmbeddedLiteralBytes);
  size_t depth = 0;
  char quote = 0;
  size_t i = open;
  for (; i < end; ++i) {
    const char c = text[i];
    if (quote) {
      if (c == '\\') {
        // Steps over the escaped character so that an escaped quote doesn't end the string. This
        // can carry i past the end, which is why the final count is clamped.
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      // The walk starts on the opening bracket, so depth is 1 after the first step and returns to
      // 0 only at its partner: "[[1],2]" closes at offset 6, not 3.
      if (--depth == 0) {
        scanned += i - open + 1;
        return i;
      }
    }
  }
  scanned += std::min(i, end) - open;
  return std::string_view::npos;
}

std::optional<Json> strict_json(std::string_view text) {
  auto value = parse_network_json(text);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

// Goes from marker to marker and, for each, tries the brackets before it from the earliest in the
// window. The first that closes beyond the marker and parses is taken, so an outer array is
// preferred to one nested inside it.
void array_literals_near_markers(std::string_view text, std::vector<Json>& out) {
  static constexpr std::array<std::string_view, 5> kAnchors = {"\"游戏·", "'游戏·", "zhPrompt", "promptZh",
                                                               "detailPrompt"};
  std::array<size_t, kAnchors.size()> next_anchor{};
  std::array<bool, kAnchors.size()> known{};
  // Every "[" before the frontier has been tried. Markers only move forward,
  // so a "[" that closed before one marker, never closed or did not parse
  // fails the same way for every later one: none is tried twice.
  size_t frontier = 0;
  // Counts the bytes walked over all attempts, so a text full of unclosed brackets can't make the
  // scan run on without limit.
  size_t scanned = 0;
  size_t n = 0;
  while (n < text.size() && scanned < kEmbeddedScanBudget) {
    size_t w = std::string_view::npos;
    for (size_t a = 0; a < kAnchors.size(); ++a) {
      // A marker's position is searched again only once the scan has passed it. A marker with no
      // further occurrence stays at npos, which saves searching the rest of the text each round.
      if (!known[a] || (next_anchor[a] != std::string_view::npos && next_anchor[a] < n)) {
        next_anchor[a] = text.find(kAnchors[a], n);
        known[a] = true;
      }
      w = std::min(w, next_anchor[a]);
    }
    if (w == std::string_view::npos) return;
    // Looks back only a limited distance, and the loop below moves the start off the middle of a
    // UTF-8 character.
    size_t start = w > kEmbeddedWindowBytes ? w - kEmbeddedWindowBytes : 0;
    while (start < w && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    const std::string_view before = text.substr(0, w);
    bool taken = false;
    for (size_t open = before.find('[', std::max(start, frontier));
         open != std::string_view::npos && scanned < kEmbeddedScanBudget; open = before.find('[', open + 1)) {
      frontier = open + 1;
      const size_t close = matching_bracket(text, open, scanned);
      // An array that closed before the marker doesn't contain it, so the next bracket is tried.
      if (close == std::string_view::npos || close < w) continue;
      const std::string_view literal = text.substr(open, close - open + 1);
      std::optional<Json> value = strict_json(literal);
      if (!value) value = strict_json(rewrite_script_literal(literal));
      if (!value) continue;
      out.push_back(std::move(*value));
      // Resuming behind the array keeps its other markers from adding the same data again.
      n = close + 1;
      frontier = n;  // the brackets inside close before any later marker
      taken = true;
      break;
    }
    if (taken) continue;
    frontier = std::max(frontier, w);
    n = w + 1;  // every marker starts with an ASCII byte
  }
}

}  // namespace

// Results come in the order of the passes, which don't compare notes: an array in a JSON script
// element that holds a marker can be returned by the first pass and again by the last.
std::vector<Json> extract_embedded_json(std::string_view text) {
  static const RE2 script_element(R"((?is)<script[^>]+type\s*=\s*["']application/json["'][^>]*>(.*?)</script>)",
                                  byte_options());
  static const RE2 parse_call(R"(JSON\.parse\(\s*("(?:\\.|[^"\\])*")\s*\))", byte_options());
  std::vector<Json> out;
  for_each_match(script_element, text, [&](const re2::StringPiece* g) {
    if (auto value = strict_json(trim_unicode_space_view(view(g[1])))) out.push_back(std::move(*value));
  });
  for_each_match(parse_call, text, [&](const re2::StringPiece* g) {
    // Decodes twice: the first parse undoes the escapes of the string literal, and the second
    // reads the text it held as JSON.
    auto decoded = strict_json(view(g[1]));
    if (!decoded || !decoded->is_string()) return;
    const std::string& inner = decoded->get_ref<const std::string&>();
    // Skips parsing text without a sign of prompts. The search is case-sensitive, so "prompt"
    // alone would not find "zhPrompt".
    bool mentions = false;
    for (const char* word : {"zhPrompt", "enPrompt", "游戏·", "prompt"})
      mentions = mentions || inner.find(word) != std::string::npos;
    if (!mentions) return;
    if (auto value = strict_json(inner)) out.push_back(std::move(*value));
  });
  array_literals_near_markers(text, out);
  return out;
}

}  // namespace tovi
