// Records of the start-up's one-time upkeep (the prompt metadata repair, the
// search index backfill) that finished cleanly, so that a start of a library
// where nothing changed skips the work. A record is a key: the work's own
// format, the library's count of asset changes when the work began (kept by
// triggers in the file, so every writer moves it) and whatever else the work
// depended on. A record is written only after the work finished; anything
// that changes after the count was read moves the count, so the next start
// does the work again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/db.h"

namespace tovi {

// The change count as it stands: none when the library keeps none, and then
// no record may be trusted or written.
struct ChangeCount {
  int64_t token = 0;
  int64_t n = 0;
};
Result<std::optional<ChangeCount>> read_change_count(Connection& db);

// "<format>|<token>:<n>|", the start of every key of a work.
std::string upkeep_key_prefix(std::string_view format, const ChangeCount& count);

// The key recorded for `task`, none when there is no record.
Result<std::optional<std::string>> read_upkeep_record(Connection& db, std::string_view task);

// Records `key` for `task`, replacing an earlier record; joins the caller's
// transaction when one is open.
Status write_upkeep_record(Connection& db, std::string_view task, const std::string& key);

}  // namespace tovi
