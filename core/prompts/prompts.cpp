#include "core/prompts/prompts.h"

#include "core/prompts/prompt_harvest.h"
#include "core/prompts/prompt_seed.h"
#include "core/prompts/prompt_sync_state.h"

namespace tovi {
namespace {

enum PromptVariant { kStatus, kHarvestLocal, kSeed, kReset };

MethodOutcome prompt_mcp_method(AppState& state, const MethodRow& row, const JsonArgs& args) {
  switch (row.variant) {
    case kStatus:
      return MethodOutcome::from(prompt_mcp_status(state));
    case kHarvestLocal:
      return MethodOutcome::from(harvest_local_prompts(state));
    case kSeed:
      return MethodOutcome::from(seed_prompt_library(state));
    case kReset:
      return MethodOutcome::from(reset_prompt_library(state));
  }
  return MethodOutcome::not_mine();
}

// promptMcpStatus only reads, so the read workers serve it while a sync
// job writes its progress.
constexpr MethodRow kRows[] = {
    {.name = "promptMcpStatus", .run = prompt_mcp_method, .read_only = true, .variant = kStatus},
    {.name = "promptHarvestLocal", .run = prompt_mcp_method, .variant = kHarvestLocal},
    {.name = "promptSeedTovi", .run = prompt_mcp_method, .variant = kSeed},
    {.name = "promptResetTovi", .run = prompt_mcp_method, .variant = kReset},
};

}  // namespace

MethodRows prompt_methods() { return kRows; }

Json prompt_argument_object(const JsonArgs& args) {
  if (args.empty() || !args[0].is_object()) return Json::object();
  return args[0];
}

}  // namespace tovi
