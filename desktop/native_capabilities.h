// What the page may offer on this machine: the answer of the page method
// nativeCapabilities, computed anew on every call from the facts of the run,
// one file check and a fresh audio probe. It never fails: a feature that
// cannot be offered says so with a reason the page can show.
#pragma once

#include <memory>

#include "shared/json.h"

namespace tovi {

struct DesktopState;

Json native_capabilities(const std::shared_ptr<DesktopState>& state);

}  // namespace tovi
