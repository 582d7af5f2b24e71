#include "core/library/system_facts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "shared/json.h"
#include "shared/platform_desktop.h"
#include "shared/process.h"
#include "shared/text.h"

namespace tovi {
namespace {

// The version probe waits at most this long and keeps at most this much:
// a broken or hostile program must not hold systemInfo up or fill memory.
constexpr auto kVersionProbeLimit = std::chrono::seconds(5);
constexpr size_t kVersionProbeCap = size_t{64} << 10;

// Adds the sizes of the regular files below the open folder `dir` (which it
// closes). Every entry is looked at through its folder's descriptor without
// following links, so a link can neither lead the walk out of the tree nor
// count its target.
uint64_t bytes_below(int dir) {
  DIR* stream = fdopendir(dir);
  if (!stream) {
    close(dir);
    return 0;
  }
  uint64_t total = 0;
  while (const dirent* entry = readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (fstatat(dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      const int sub = openat(dirfd(stream), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) total += bytes_below(sub);
    }
  }
  closedir(stream);
  return total;
}

}  // namespace

Result<int64_t> library_user_version(Connection& db) { return query_count(db, "PRAGMA user_version"); }

Result<int64_t> count_boards(Connection& db) { return query_count(db, "SELECT COUNT(*) FROM tovi_boards"); }

uint64_t folder_file_bytes(const std::filesystem::path& folder) {
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  return bytes_below(dir);
}

std::string ffmpeg_version_text(const std::filesystem::path& program) {
  Command command;
  command.program = program.string();
  command.args = {"-version"};
  auto out = run_with_timeout(command, kVersionProbeLimit, kVersionProbeCap);
  if (!out) return {};
  return trim_unicode_space(to_valid_utf8(*out));
}

std::string ffmpeg_version_word(std::string_view version_text) {
  std::string_view line = version_text.substr(0, version_text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  for (int word = 0;; ++word) {
    const size_t start = line.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return "内置";
    line.remove_prefix(start);
    const size_t end = line.find_first_of(kSpace);
    if (word == 2) return std::string(line.substr(0, end));
    if (end == std::string_view::npos) return "内置";
    line.remove_prefix(end);
  }
}

std::string ffmpeg_version_of(const std::filesystem::path& resources) {
  return ffmpeg_version_word(ffmpeg_version_text(native_tool_path(resources, "ffmpeg")));
}

}  // namespace tovi
