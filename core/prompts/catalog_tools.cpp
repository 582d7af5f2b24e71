/*
 * Sorts the tools of a prompt service by name, description and input schema, and works out the
 * arguments for listing calls. The tool classifiers first turn away names that look like writes;
 * annotations are a separate test that they do not consult. listing_args_plan picks parameter
 * names from the schema, and listing_call_variants combines that plan with category names into
 * distinct argument objects. The remaining functions read paging signals and texts out of replies.
 * No state is kept between calls.
 */
#include "core/prompts/catalog_tools.h"

#include <array>
#include <limits>

#include "core/prompts/prompt_categories.h"
#include "shared/text.h"

namespace tovi {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& parts) {
  for (std::string_view part : parts) {
    if (contains(text, part)) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 11> kWriteParts = {"create", "update", "delete", "remove", "write", "save",
                                                          "edit",   "post",   "upload", "put",    "set_"};
// Whole words of tools that act rather than read: generating, running,
// sending or buying would spend the user's credits or change the service.
constexpr std::array<std::string_view, 16> kActionWords = {
    "generate", "run",   "exec",   "execute", "send", "submit",  "publish", "import",
    "install",  "start", "invoke", "buy",     "pay",  "trigger", "toggle",  "add"};

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Whole words are compared because these short words also occur inside unrelated ones, such as
// "run" in "prune" or "add" in "address". "runTask" is cut before the "T", so "run" is found;
// "buildSQL" gives "build" and "SQL", since a cut needs a lower-case letter or digit before the
// capital.
bool has_action_word(std::string_view name) {
  auto is_action = [](std::string_view word) {
    const std::string lower = ascii_lower(word);
    for (std::string_view action : kActionWords) {
      if (lower == action) return true;
    }
    return false;
  };
  size_t start = 0;
  // Runs one past the end so that the last word is closed and tested like the others.
  for (size_t i = 0; i <= name.size(); ++i) {
    const bool separator = i == name.size() || name[i] == '_' || name[i] == '-' || name[i] == '.';
    const bool case_change =
        i > start && i < name.size() && is_ascii_upper(name[i]) && is_ascii_lower_or_digit(name[i - 1]);
    if (!separator && !case_change) continue;
    if (i > start && is_action(name.substr(start, i - start))) return true;
    start = separator ? i + 1 : i;
  }
  return false;
}

const Json& schema_properties(const Json& schema) { return json_member(schema, "properties"); }

template <size_t N>
std::optional<std::string> first_present(const Json& properties, const std::array<const char*, N>& keys) {
  for (const char* key : keys) {
    if (find_member(properties, key)) return std::string(key);
  }
  return std::nullopt;
}

// The first string of the property's enum that is one of `wanted`.
template <size_t N>
std::optional<Json> enum_choice(const Json& property, const std::array<std::string_view, N>& wanted) {
  const Json& values = json_member(property, "enum");
  if (!values.is_array()) return std::nullopt;
  for (const Json& value : values) {
    if (!value.is_string()) continue;
    for (std::string_view w : wanted) {
      if (value.get_ref<const std::string&>() == w) return value;
    }
  }
  return std::nullopt;
}

// A JSON integer within signed 64 bits.
std::optional<int64_t> signed_integer(const Json& value) {
  // Tested first because nlohmann also reports unsigned numbers as integers, and reading one above
  // 2^63 - 1 as int64_t would not keep its value.
  if (value.is_number_unsigned())
    return value.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())
               ? std::optional<int64_t>(static_cast<int64_t>(value.get<uint64_t>()))
               : std::nullopt;
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

}  // namespace

bool is_write_like_tool(std::string_view name) {
  // The word test needs the original name: lower-casing would erase the case changes it splits at.
  return contains_any(ascii_lower(name), kWriteParts) || has_action_word(name);
}

bool has_write_annotations(const Json& tool) {
  const Json& annotations = json_member(tool, "annotations");
  const Json& read_only = json_member(annotations, "readOnlyHint");
  const Json& destructive = json_member(annotations, "destructiveHint");
  return (read_only.is_boolean() && !read_only.get<bool>()) || (destructive.is_boolean() && destructive.get<bool>());
}

// Needs two signs: a subject in the name or "categories" in the description, and a reading word in
// the name itself. "list_tags" passes, "tags" alone does not.
bool is_category_tool(std::string_view name, std::string_view description) {
  if (is_write_like_tool(name)) return false;
  const std::string lower = ascii_lower(name);
  if (!contains_any(lower, std::array<std::string_view, 3>{"categor", "group", "tag"}) &&
      !contains(ascii_lower(description), "categories"))
    return false;
  return contains_any(lower, std::array<std::string_view, 4>{"list", "get", "all", "fetch"});
}

std::optional<DetailToolArgs> detail_tool_args(const Json& schema) {
  const Json& properties = schema_properties(schema);
  if (!properties.is_object()) return std::nullopt;
  // The order of the keys is the preference: with both "id" and "prompt_id" in the schema,
  // "prompt_id" is used. Without any of them no entry can be addressed, so the answer is nullopt,
  // while a missing read action only leaves action empty.
  auto id_key =
      first_present(properties, std::array{"material_id", "materialId", "item_id", "itemId", "prompt_id", "promptId",
                                           "skill_id", "skillId", "id", "slug", "name", "key", "uuid", "code"});
  if (!id_key) return std::nullopt;
  DetailToolArgs args;
  args.id_key = std::move(*id_key);
  args.action =
      enum_choice(json_member(properties, "action"), std::array<std::string_view, 4>{"get", "read", "detail", "fetch"});
  return args;
}

// A usable id parameter is required. A read action in the schema then settles it whatever else the
// name says; otherwise the name must show it, as "getPromptById" does through "get" with "prompt".
// A tool can be a listing tool too: "prompt_catalog" with an "id" and the actions "list" and "get"
// is both.
bool is_detail_tool(std::string_view name, const Json& schema) {
  if (is_write_like_tool(name)) return false;
  const auto args = detail_tool_args(schema);
  if (!args) return false;
  if (args->action) return true;
  const std::string lower = ascii_lower(name);
  const bool gets = contains(lower, "get");
  return lower == "get_material" || contains(lower, "get_") || lower.ends_with("_get") || contains(lower, "detail") ||
         contains(lower, "read_") || (gets && contains(lower, "prompt")) || (gets && contains(lower, "skill")) ||
         (gets && contains(lower, "material"));
}

bool is_listing_tool(std::string_view name, std::string_view description, const Json& schema) {
  if (is_write_like_tool(name)) return false;
  const std::string lower = ascii_lower(name);
  if (lower == "get_skill_install_info" || lower == "render_prompt") return false;
  // Names that fetch one entry are turned away unless an "action" parameter may let the same tool
  // list as well. This must come before the word test, which "get_prompt" would pass.
  if (contains(lower, "get_") || lower.ends_with("_get") || contains(lower, "detail")) {
    if (!find_member(schema_properties(schema), "action")) return false;
  }
  constexpr std::array<std::string_view, 14> kCatalogueWords = {"prompt", "skill",    "material", "asset", "style",
                                                                "film",   "template", "preset",   "tovi",  "catalog",
                                                                "提示",   "胶片",     "风格",     "资产"};
  if (contains_any(lower, kCatalogueWords) || contains_any(ascii_lower(description), kCatalogueWords)) return true;
  for (std::string_view prefix :
       {"list", "search", "query", "read", "fetch", "browse", "find", "catalog", "show", "all", "get"}) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

// Each first_present list is in order of preference, and a key that the schema lacks stays empty,
// so listing_call_variants leaves it out. "category" and "type" stand in both the category and the
// query list, so one property may fill both roles.
ListingArgsPlan listing_args_plan(const Json& schema) {
  ListingArgsPlan plan;
  const Json& properties = schema_properties(schema);
  if (!properties.is_object() || properties.empty()) return plan;
  plan.action_value = enum_choice(json_member(properties, "action"),
                                  std::array<std::string_view, 4>{"catalog", "search", "browse", "list"});
  plan.page_size_key = first_present(properties, std::array{"limit", "page_size", "pageSize", "per_page", "size"});
  if (plan.page_size_key) {
    // The const operator[] needs an existing key, which first_present has just confirmed. A stated
    // maximum of 50 gives 50, 5 gives 10 and 1000 gives 200; without an integer maximum the
    // default of 100 stays.
    if (auto maximum = signed_integer(json_member(properties[*plan.page_size_key], "maximum")))
      plan.page_size = std::clamp<int64_t>(*maximum, 10, 200);
  }
  plan.page_key = first_present(properties, std::array{"page", "pageNo", "page_no", "pageNum", "page_num"});
  if (plan.page_key) {
    // A service that counts pages from 0 shows it by its minimum: 0 gives first page 0, a negative
    // one is raised to 0, and none leaves 1.
    if (auto minimum = signed_integer(json_member(properties[*plan.page_key], "minimum")))
      plan.first_page = std::max<int64_t>(*minimum, 0);
  }
  plan.offset_key = first_present(properties, std::array{"offset", "skip"});
  plan.cursor_key = first_present(properties, std::array{"cursor", "after", "pageToken", "page_token"});
  plan.category_key =
      first_present(properties, std::array{"category", "type", "material_type", "materialType", "group", "cat"});
  plan.language_key = first_present(properties, std::array{"language", "lang"});
  if (plan.language_key) {
    // Only a starting value: an enum of "en" and "zh-CN" replaces it with "zh-CN", the spelling
    // that the schema lists.
    plan.language_value = "zh";
    const Json& values = json_member(properties[*plan.language_key], "enum");
    if (values.is_array()) {
      for (const Json& value : values) {
        if (value.is_string() && value.get_ref<const std::string&>().starts_with("zh")) {
          plan.language_value = value;
          break;
        }
      }
    }
  }
  plan.query_key = first_present(
      properties, std::array{"query", "q", "keyword", "keywords", "search", "filter", "tag", "category", "type"});
  if (plan.query_key) {
    const Json& required = json_member(schema, "required");
    if (required.is_array()) {
      for (const Json& name : required) {
        if (name.is_string() && name.get_ref<const std::string&>() == *plan.query_key) plan.query_required = true;
      }
    }
  }
  return plan;
}

void add_tool_arg_variant(std::vector<ListingCallVariant>& variants, std::set<std::string>& seen, Json arguments,
                          std::string label) {
  // The label is part of the signature, so equal arguments under two labels are both kept.
  // nlohmann orders object keys, so the order in which arguments were set does not matter. The
  // signature has to be built before both values are moved.
  if (!seen.insert(label + "\n" + to_compact(arguments)).second) return;
  variants.push_back(ListingCallVariant{std::move(arguments), std::move(label)});
}

// The user's categories, when there are any, replace the broad sweep. With "A" and "B",
// category_key "category" and "limit" at 100, the result is {"category":"A","limit":100} and the
// same for "B", without an unfiltered call. With no user categories the sweep is made of the plain
// call unless a query is required, calls per discovered and root category if there is a category
// key, and calls per search word if a query is required.
std::vector<ListingCallVariant> listing_call_variants(const ListingArgsPlan& plan,
                                                      const std::vector<std::string>& user_categories,
                                                      const std::vector<std::string>& discovered_categories) {
  Json base = Json::object();
  if (plan.action_value) base["action"] = *plan.action_value;
  if (plan.page_size_key) base[*plan.page_size_key] = plan.page_size;
  if (plan.language_key && plan.language_value) base[*plan.language_key] = *plan.language_value;

  std::vector<ListingCallVariant> variants;
  std::set<std::string> seen;
  auto with = [&](const std::string& key, const std::string& value) {
    Json arguments = base;
    arguments[key] = value;
    return arguments;
  };
  if (!user_categories.empty()) {
    if (!plan.query_required && !plan.category_key) add_tool_arg_variant(variants, seen, base, "");
    const std::optional<std::string>& key = plan.category_key ? plan.category_key : plan.query_key;
    if (key) {
      for (const std::string& category : user_categories)
        add_tool_arg_variant(variants, seen, with(*key, category), category);
    }
  } else {
    if (!plan.query_required) add_tool_arg_variant(variants, seen, base, "");
    std::vector<std::string> roots;
    for (const PromptCategoryRoot& root : PROMPT_CATEGORY_TREE) roots.emplace_back(root.name);
    if (plan.category_key) {
      std::vector<std::string> names = discovered_categories;
      for (const std::string& root : roots) {
        if (std::find(names.begin(), names.end(), root) == names.end()) names.push_back(root);
      }
      for (const std::string& name : names) add_tool_arg_variant(variants, seen, with(*plan.category_key, name), name);
    }
    if (plan.query_required && plan.query_key) {
      // The empty query comes first, then the roots and the discovered names. All get an empty
      // label, so the search word is not handed on as the category of what it finds.
      std::vector<std::string> names = {""};
      names.insert(names.end(), roots.begin(), roots.end());
      for (const std::string& name : discovered_categories) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      }
      for (const std::string& name : names) add_tool_arg_variant(variants, seen, with(*plan.query_key, name), "");
    }
  }
  // Reached only by a plan that requires a query but has neither a category nor a query key;
  // listing_args_plan does not build one.
  if (variants.empty()) variants.push_back(ListingCallVariant{base, ""});
  return variants;
}

// No value means that the service did not say, which a caller can tell apart from false. A text
// such as "true" is passed over.
std::optional<bool> has_more_flag(const Json& result) {
  for (const Json* holder : {&result, &json_member(result, "data")}) {
    for (const char* key : {"hasMore", "has_more"}) {
      const Json& value = json_member(*holder, key);
      if (value.is_boolean()) return value.get<bool>();
    }
  }
  return std::nullopt;
}

// A blank nextCursor does not end the search, so a cursor inside "data" is still found; a numeric
// cursor is ignored.
std::optional<std::string> next_page_cursor(const Json& result) {
  const Json& data = json_member(result, "data");
  const std::array<const Json*, 5> candidates = {
      &json_member(result, "nextCursor"), &json_member(result, "next_cursor"), &json_member(result, "nextPageToken"),
      &json_member(data, "nextCursor"), &json_member(data, "next_cursor")};
  for (const Json* value : candidates) {
    if (!value->is_string()) continue;
    std::string text = trim_unicode_space(value->get<std::string>());
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

// The three media types are matched by prefix alone, so "image/svg+xml" counts as binary although
// it is text.
bool is_binary_resource_mime(std::string_view mime) {
  const std::string lower = ascii_lower(mime);
  return lower.starts_with("image/") || lower.starts_with("video/") || lower.starts_with("audio/") ||
         contains(lower, "octet-stream") || contains(lower, "application/pdf") || contains(lower, "application/zip");
}

// Messages without text add nothing, so positions in the result need not match those in the input;
// empty strings are kept.
std::vector<std::string> collect_message_texts(const Json& messages) {
  std::vector<std::string> texts;
  if (!messages.is_array()) return texts;
  for (const Json& message : messages) {
    const Json& content = json_member(message, "content");
    const Json& text = json_member(content, "text");
    if (text.is_string())
      texts.push_back(text.get<std::string>());
    else if (content.is_string())
      texts.push_back(content.get<std::string>());
  }
  return texts;
}

std::vector<std::string> collect_content_texts(const Json& content) {
  std::vector<std::string> texts;
  if (!content.is_array()) return texts;
  for (const Json& element : content) {
    if (const Json& text = json_member(element, "text"); text.is_string()) texts.push_back(text.get<std::string>());
  }
  return texts;
}

}  // namespace tovi
