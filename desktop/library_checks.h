// The checks that decide whether a folder may serve as the asset library and
// whether its library.db is a complete, closed SQLite 3 file, and the
// selection record that names the chosen library (with the two JSON files
// earlier versions kept it in). Stateless: nothing here changes a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.h"

namespace tovi {

inline constexpr size_t kSelectionRecordMax = 16384;
inline constexpr const char kSelectionFormat[] = "ToviDesignActiveProfile";
inline constexpr const char kLegacySelectionFile[] = ".tovi-msix-active-profile.json";
inline constexpr const char kLegacyChoiceFile[] = ".tovi-msix-profile-choice.json";

// Equality and containment of two paths by their components ("/" as the
// separator, repeated and trailing ones ignored), case-sensitive. A path
// lies within itself.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The canonical path of an existing folder that may serve as a library:
// absolute, without "..", not a device path (under /dev, /proc or /sys).
Result<std::filesystem::path> validate_library_dir(const std::filesystem::path& path);

// Whether any of library.db and its -wal, -shm and -journal files exists in
// `dir` (links followed); an entry that is a folder is an error.
Result<bool> has_library_files(const std::filesystem::path& dir);

// An open read handle of a checked library.db, and with it, when writers
// were to be kept out, the shared lock on the folder's .tovi-library.lock
// (the lock a running core holds). Both close with the handle.
struct LibraryDbHandle {
  int fd = -1;
  int lock_fd = -1;

  LibraryDbHandle() = default;
  LibraryDbHandle(LibraryDbHandle&& other) noexcept;
  LibraryDbHandle& operator=(LibraryDbHandle&& other) noexcept;
  LibraryDbHandle(const LibraryDbHandle&) = delete;
  LibraryDbHandle& operator=(const LibraryDbHandle&) = delete;
  ~LibraryDbHandle();
};

// Checks the folder's library.db: a regular file (not a link), no leftover
// auxiliary file when `require_closed`, a valid SQLite 3 header whose page
// size fits the file length. With `deny_writers` no core may hold the
// folder's library lock, and none can take it while the handle is open.
Result<LibraryDbHandle> verify_library_db(const std::filesystem::path& dir, bool require_closed, bool deny_writers);

// Why the folder's library.db cannot be read as a database, in a Chinese
// sentence, or none: SQLite finds no database in it, finds it malformed, or
// its quick check reports damage. A missing file, a busy or locked one and
// every other failure to look count as no damage (the start error says
// those). Reads only.
std::optional<std::string> library_damage(const std::filesystem::path& dir);

// The backups of the library in `dir`, newest first: each folder or ".db"
// file named "library-..." under backups/ (a folder counts when it holds a
// library.db) and the upgrade snapshots "library.db.v*.sqlite-backup"
// beside library.db.
std::vector<std::filesystem::path> library_backups(const std::filesystem::path& dir);

// The start error of a damaged library: what is damaged, why, and the
// backups there are (their paths) or that there are none.
UserError damaged_library_error(const std::filesystem::path& dir, const std::string& damage);

// Validates a selection record against this LocalState and package family
// and answers the canonical library folder it names.
Result<std::filesystem::path> parse_profile_selection(const std::filesystem::path& local_state,
                                                      std::string_view package_family, std::string_view bytes);

// The bytes of a legacy selection file, none when it does not exist.
Result<std::optional<std::string>> read_legacy_selection(const std::filesystem::path& path);

// Whether the legacy first-use file records the choice of a new library in
// exactly this LocalState for exactly this package family; a damaged file
// answers false.
Result<bool> read_legacy_first_use_choice(const std::filesystem::path& local_state, std::string_view package_family);

}  // namespace tovi
