#include "desktop/single_instance.h"

namespace tovi {

Result<NamedEventOutcome> create_named_event(std::string_view name) { return NamedEventOutcome::kCreated; }

Result<NamedEventOutcome> create_workspace_event(const std::filesystem::path& state_dir) {
  return NamedEventOutcome::kCreated;
}

}  // namespace tovi
