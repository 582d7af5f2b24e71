#include "core/library/dispatcher.h"

#include "core/library/fts.h"
#include "core/runtime/storage.h"

namespace tovi {

MethodOutcome library_handle(AppState& state, const std::string& method, const JsonArgs& args) {
  if (auto storage = storage_handle(state, method, args); !storage.is_not_mine()) return storage;
  if (method == "version") return MethodOutcome::ok("1.0.58");
  if (method == "rebuildFts") {
    auto indexed = rebuild_fts(state);
    if (!indexed) return MethodOutcome::err(std::move(indexed).error());
    return MethodOutcome::ok(Json{{"ok", true}, {"indexed", *indexed}});
  }
  return MethodOutcome::err(UserError("当前原生版本未提供该操作：" + method));
}

}  // namespace tovi
