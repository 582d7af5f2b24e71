// The desktop program's method table: one row for every method name the
// page bridge knows, holding the handler that answers it on this side (none
// for a name that is only forwarded to tovi-core), what the bridge must
// know of it, and the time limit its core call waits. A name is looked up
// once; nothing else matches method names.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/core_client.h"
#include "desktop/user_event.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

struct DesktopState;

// One page message being handled, as every handler sees it.
struct PageCall {
  std::shared_ptr<DesktopState> state;
  LoopProxy proxy;
  TabId sender = 0;
  int64_t id = 0;
  std::string method;
  JsonArgs args;
  bool from_main_page = false;

  ReplyTarget target() const { return ReplyTarget{sender, id}; }
};

struct DesktopMethodRow;

// A handler answers its call, at once or through the event it posts.
using PageMethodFn = void (*)(const PageCall& call, const DesktopMethodRow& row);

struct DesktopMethodRow {
  std::string_view name = {};
  // Null: forwarded to the core unchanged.
  PageMethodFn run = nullptr;
  // A forwarded library edit: its success tells the other pages to refresh.
  bool editing = false;
  // Forwarded while the core link is open, run one-shot once it has closed.
  bool diagnostics_road = false;
  // Of the diagnostics road: only the main page reaches the core with it;
  // other pages get `page_answer` at once.
  bool main_page_only = false;
  const char* page_answer = nullptr;
  // How long a core call of this name may wait.
  std::chrono::seconds limit{30};
  // Tells apart the names one handler serves.
  int variant = 0;
};

// The row of `name` (exact, case-sensitive), or null.
const DesktopMethodRow* find_desktop_method(std::string_view name);

// The time limit a method's name selects: its row's, 30 s for a name
// without one.
std::chrono::seconds method_time_limit(std::string_view method);

// core_call with method_time_limit(method).
Result<Json> core_call_default_timeout(const CoreClient& client, std::string_view method, const JsonArgs& args);

// The page addresses' query of a board window: the id is percent-encoded
// (unreserved characters kept), so no id can add parameters of its own.
std::string board_window_query(const std::string& board_id);

// The http(s) test of the in-app browser: the address must parse as a URI
// whose scheme is http or https (any letter case) and that has a host.
bool is_http_url(const std::string& address);

}  // namespace tovi
