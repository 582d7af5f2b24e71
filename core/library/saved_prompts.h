// The user's own prompt book: titled prompts with a model name, a category
// from a two-level tree and an optional asset showing the result, and the
// model names known from assets. The library dispatcher calls the methods
// here (promptsAll, promptSave, promptDelete, catSave, catDelete, allModels).
#pragma once

#include "core/runtime/app_state.h"
#include "shared/json.h"

namespace tovi {

// promptsAll: {"cats", "prompts"}; each prompt carries its thumbnail
// (thumb_url, thumb_local) and its present asset's asset_tv, asset_status
// and asset_kind.
Result<Json> prompts_all(AppState& state);

// promptSave: `prompt` holds title, text, model and optional id, cat_id and
// asset_id. Saving an existing prompt keeps its asset and creation time.
// Answers {"ok": true, "id"}.
Result<Json> save_prompt(AppState& state, const Json& prompt);

// promptDelete: `id` is bound as given.
Status delete_prompt(AppState& state, const Json& id);

// catSave: `category` holds name and optional id and parent_id; saving an
// existing category renames it only. Answers {"ok": true, "id"}.
Result<Json> save_prompt_category(AppState& state, const Json& category);

// catDelete: removes the category and its direct children; their prompts
// keep no category. Categories further down are left as they are.
Status delete_prompt_category(AppState& state, const Json& id);

// allModels: every distinct non-empty model name of any asset.
Result<Json> all_models(AppState& state);

}  // namespace tovi
