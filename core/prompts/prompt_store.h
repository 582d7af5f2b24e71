// The write side of the prompt library: finding or creating categories of
// the built-in tree, filing one prompt without making a duplicate, and
// storing a whole batch of catalogue items (prompts, their thumbnail
// addresses and, for skills, a SKILL.md folder in the skills library).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/app_state.h"

namespace tovi {

// (id, created). A root has no parent. The stored sort always follows the
// caller's value.
struct EnsuredCategory {
  int64_t id = 0;
  bool created = false;
};
Result<EnsuredCategory> ensure_prompt_category(Connection& db, std::string_view name, std::optional<int64_t> parent,
                                               int64_t sort);

// The root, and the child under it when the child is not empty and is not
// the root's own name (unless the tree lists a child of that name); answers
// the deepest category. Roots outside the tree
// sort at 200 and their children at 2000; an unlisted child of a listed
// root at root sort × 100 + 99. Adds every creation to `created`.
Result<int64_t> ensure_prompt_category_path(Connection& db, std::string_view root, std::string_view child,
                                            int64_t& created);

struct UpsertOutcome {
  int64_t id = 0;  // 0: skipped
  bool added = false;
  bool updated = false;
};
// Files one prompt (title, text and model trimmed). Blank titles or texts
// and AIGC implicit labels are skipped. A prompt of the same text is never
// added twice: with `fill` it receives a category or model it lacks. Else
// one of the same title in the same category is updated (with `fill`), else
// a new row is inserted.
Result<UpsertOutcome> upsert_prompt(Connection& db, std::string_view title, std::string_view text,
                                    std::string_view model, int64_t category_id, bool fill);

struct CatalogItem {
  std::string title;
  std::string text;  // the prompt, or a skill's SKILL.md markdown
  std::string model;
  std::string root;
  std::string child;  // empty: directly under the root
  std::string skill_name;
  std::optional<std::string> thumb_url;
  bool is_skill = false;
};

struct CatalogStoreResult {
  uint64_t added = 0;
  uint64_t updated = 0;
  uint64_t skills = 0;
  uint64_t skipped = 0;
};

// The marker beside every SKILL.md the sync writes: a folder of the same
// name without it is the user's own and is never written.
inline constexpr const char* kSyncedSkillMarker = ".tovi-synced";

// Stores a batch in one transaction: the first item of a (root, child,
// title) wins, items outside non-empty `wanted_roots` count as skipped.
// With `sync_skills`, skill items are written into `skills_folder` (the
// skills library when none is given); a skill or thumbnail failure never
// fails the call, a category or prompt failure rolls the batch back.
Result<CatalogStoreResult> store_catalog_items(AppState& state, const std::vector<CatalogItem>& items,
                                               const std::vector<std::string>& wanted_roots, bool sync_skills,
                                               const std::optional<std::filesystem::path>& skills_folder = {});

}  // namespace tovi
