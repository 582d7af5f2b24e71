#include "core/library/web_drops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "core/library/fts.h"
#include "core/library/media_sniff.h"
#include "core/library/web_media_detect.h"
#include "shared/files.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"
#include "shared/platform_files.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxStemChars = 40;

// An open handle on the checked staging folder: the file work below stays
// inside that very folder even if its name is moved meanwhile.
struct FolderHandle {
  int fd = -1;
  FolderHandle() = default;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle() {
    if (fd >= 0) ::close(fd);
  }
};

Status open_folder(const fs::path& folder, FolderHandle& handle) {
  handle.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (handle.fd < 0) {
    const int err = errno;
    return os_error(err, "无法打开素材暂存目录：" + path_text(folder));
  }
  return {};
}

Status check_staging_dirs(const fs::path& collected, const fs::path& drops) {
  TOVI_TRY(check_staging_dir(collected));
  return check_staging_dir(drops);
}

// Puts the complete temporary file under its final name without ever
// replacing a file: a hard link, or a second new file where the file
// system has no hard links.
Status link_final_name(int dir_fd, const std::string& temporary, const std::string& final_name,
                       std::string_view bytes) {
  if (::linkat(dir_fd, temporary.c_str(), dir_fd, final_name.c_str(), 0) == 0) return {};
  const int err = errno;
  if (err == EEXIST) return os_error(err, "无法创建文件：" + final_name);
  return write_new_file(final_name, bytes, dir_fd);
}

}  // namespace

std::string staged_stem(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  std::string stem;
  size_t kept = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  const int32_t length = static_cast<int32_t>(name.size());
  for (int32_t i = 0; i < length && kept < kMaxStemChars;) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT_OR_FFFD(s, i, length, c);
    if (!is_alphanumeric(c) && c != '-' && c != '_') continue;
    stem.append(name.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    ++kept;
  }
  return stem.empty() ? "image" : stem;
}

Status check_staging_dir(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    const int err = errno;
    return os_error(err, "无法读取素材暂存目录：" + path_text(folder));
  }
  if (!S_ISDIR(st.st_mode)) return UserError("素材暂存目录必须是普通文件夹");
  auto canonical = canonical_path(folder);
  if (!canonical) return std::move(canonical).error();
  // Compared name by name: a folder reached through a linked ancestor, or
  // renamed since the path was made, no longer is the folder we checked.
  if (!std::equal(canonical->begin(), canonical->end(), folder.begin(), folder.end())) {
    return UserError("素材暂存目录已移动");
  }
  return {};
}

Result<fs::path> ensure_staging_subdir(const fs::path& parent, const std::string& name) {
  TOVI_TRY(check_staging_dir(parent));
  const fs::path child = parent / name;
  if (::mkdir(child.c_str(), 0777) != 0 && errno != EEXIST) {
    const int err = errno;
    return os_error(err, "无法创建素材暂存目录：" + path_text(child));
  }
  TOVI_TRY(check_staging_dir(child));
  return child;
}

Result<fs::path> sniff_web_media(const fs::path& library, std::string_view bytes, std::string_view name,
                                 std::string_view declared_type) {
  auto ext = detect_web_media(bytes, declared_type);
  if (!ext) return std::move(ext).error();
  auto root = canonical_path(library);
  if (!root) return std::move(root).error();
  auto collected = ensure_staging_subdir(*root, "collected");
  if (!collected) return std::move(collected).error();
  auto drops = ensure_staging_subdir(*collected, "web-drops");
  if (!drops) return std::move(drops).error();

  std::array<uint8_t, 16> random{};
  TOVI_TRY(random_bytes(random.data(), random.size()));
  const std::string token = hex_lower_16(random);
  const std::string temporary = "." + token + ".part";
  const std::string final_name = staged_stem(name) + "-" + token + "." + *ext;

  FolderHandle folder;
  TOVI_TRY(open_folder(*drops, folder));
  TOVI_TRY(write_new_file(temporary, bytes, folder.fd));
  TOVI_TRY(check_staging_dirs(*collected, *drops));
  TOVI_TRY(link_final_name(folder.fd, temporary, final_name, bytes));
  // The folders may have moved while the file was written: then the new
  // name would not be where the answer says, so it is taken back and the
  // temporary file is kept.
  if (auto after = check_staging_dirs(*collected, *drops); !after) {
    ::unlinkat(folder.fd, final_name.c_str(), 0);
    return std::move(after).error();
  }
  ::unlinkat(folder.fd, temporary.c_str(), 0);
  return library / "collected" / "web-drops" / final_name;
}

}  // namespace tovi
