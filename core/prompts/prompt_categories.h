// The prompt library's fixed two-level category tree, and the placement of
// any source's category labels into it. Every source (the built-in seed,
// the catalogue and site syncs, the harvest of local assets) files its
// prompts under these names, so the library never grows a second
// vocabulary. Pure functions over constant tables.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovi {

struct PromptCategoryRoot {
  std::string_view name;
  int64_t sort;
  std::span<const std::string_view> children;  // in order; child i sorts at sort × 100 + i + 1
};

// The 15 roots in order. The separator in child names is "·" (U+00B7).
extern const std::span<const PromptCategoryRoot> PROMPT_CATEGORY_TREE;

// The root of that exact name, or null.
const PromptCategoryRoot* find_prompt_category_root(std::string_view name);
// The 1-based position of a child under its root, or none.
std::optional<int64_t> prompt_child_position(const PromptCategoryRoot& root, std::string_view child);

// The label trimmed, without a count suffix: when the text after the last
// "·" is digits and commas only, the trimmed text before it.
std::string clean_category_label(std::string_view label);

struct CategoryPlacement {
  std::string root;
  std::string child;  // empty: directly under the root
};

// Where a prompt with this parent label and category label belongs: an
// exact child name, a group word before "·", a root name or an older name
// of the tables; a label nothing recognises becomes a category of its own.
CategoryPlacement place_prompt_category(std::string_view parent_label, std::string_view category_label);

}  // namespace tovi
