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

#include <sys/stat.h>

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

// A folder as a whole: its device, inode, change and write times, which
// move with every entry made, removed or renamed in it. Empty on a file
// system whose times are not kept to the nanosecond by this machine's own
// clock, where an equal mark proves nothing.
std::string folder_mark(int fd, const struct stat& st);

// The mark of the folder open as `fd`, empty unless it last changed well
// before now: an entry made or removed later within the same tick of the
// file system's clock would leave the mark as it is.
std::string settled_folder_mark(int fd);

// The mark of a folder as it is now, empty when it has none.
std::string folder_mark_now(const std::string& folder);

}  // namespace tovi
