// Which tools of a remote prompt service are read-only catalogue tools and
// how to call them: category tools (once, no arguments), detail tools (once
// per entry that came without text) and listing tools (page by page, once
// per call variant built from the input schema). Also the paging signals of
// a result, the resource MIME filter and the text parts of replies. Pure
// functions of JSON values and texts.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json.h"

namespace tovi {

// Whether a tool name looks like it changes something or spends the user's
// money: any of the write words inside the lower-cased name, or one of the
// action words as a whole word (words split at "_", "-", "." and where a
// lower-case letter or digit meets an upper-case one). Such tools are
// never called.
bool is_write_like_tool(std::string_view name);
// A tool whose annotations say it is not read-only or is destructive.
bool has_write_annotations(const Json& tool);

bool is_category_tool(std::string_view name, std::string_view description);

struct DetailToolArgs {
  std::optional<Json> action;  // a read action sent under "action" with every call
  std::string id_key;          // the property that takes the entry's id
};
std::optional<DetailToolArgs> detail_tool_args(const Json& schema);
bool is_detail_tool(std::string_view name, const Json& schema);
bool is_listing_tool(std::string_view name, std::string_view description, const Json& schema);

struct ListingArgsPlan {
  std::optional<Json> language_value;
  std::optional<Json> action_value;
  std::optional<std::string> page_size_key;
  int64_t page_size = 100;
  std::optional<std::string> page_key;
  int64_t first_page = 1;
  std::optional<std::string> offset_key;
  std::optional<std::string> cursor_key;
  std::optional<std::string> query_key;
  std::optional<std::string> category_key;
  std::optional<std::string> language_key;
  bool query_required = false;
};
ListingArgsPlan listing_args_plan(const Json& schema);

struct ListingCallVariant {
  Json arguments;     // an object
  std::string label;  // the inherited category of the variant's items; may be empty
};
// Appends the variant unless one with the same signature (label, a line
// feed, the arguments' compact JSON) was added before.
void add_tool_arg_variant(std::vector<ListingCallVariant>& variants, std::set<std::string>& seen, Json arguments,
                          std::string label);
// The argument sets to call a listing tool with; never empty.
std::vector<ListingCallVariant> listing_call_variants(const ListingArgsPlan& plan,
                                                      const std::vector<std::string>& user_categories,
                                                      const std::vector<std::string>& discovered_categories);

// hasMore / has_more, then the same inside "data": the first boolean.
std::optional<bool> has_more_flag(const Json& result);
// nextCursor, next_cursor, nextPageToken, then data.nextCursor and
// data.next_cursor: the first non-blank string, trimmed.
std::optional<std::string> next_page_cursor(const Json& result);

bool is_binary_resource_mime(std::string_view mime);

// The text of each prompts/get message's content (or the content itself
// when it is a string), in order, untrimmed.
std::vector<std::string> collect_message_texts(const Json& messages);
// The text of each tools/call content element, in order.
std::vector<std::string> collect_content_texts(const Json& content);

}  // namespace tovi
