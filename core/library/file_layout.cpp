/*
 * Works out where an asset's generated files live and, for HEIC and JPEG XL sources, makes the PNG
 * that stands in for them. preview_cache_path takes the folder from thumbnail_path and returns a
 * preview already made for the source's present time and size. Otherwise it decodes to a temporary
 * name, which replace_preview renames into place, so a half-written file does not appear under the
 * final name.
 */
#include "core/library/file_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "core/media/preview_decoders.h"
#include "core/runtime/media_kinds.h"
#include "shared/files.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// 12 random bytes as 24 lower-case hexadecimal digits, for temporary names
// that concurrent writers never share.
Result<std::string> random_tag() {
  unsigned char bytes[12];
  TOVI_TRY(random_bytes(bytes, sizeof bytes));
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Nanoseconds since the Unix epoch as decimal text; none before the epoch.
std::optional<std::string> mtime_nanos_text(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  // 128 bits hold the product for a full 64-bit count of seconds, and the loop below writes the
  // digits because std::to_string has no overload for that type. 1 second and 5 nanoseconds give
  // "1000000005".
  const unsigned __int128 nanos =
      static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u + static_cast<unsigned>(st.st_mtim.tv_nsec);
  if (nanos == 0) return std::string("0");
  std::string digits;
  for (unsigned __int128 rest = nanos; rest > 0; rest /= 10) digits.insert(digits.begin(), char('0' + int(rest % 10)));
  return digits;
}

}  // namespace

// In C++ the remainder of a negative id is negative or zero, so 256 is added and the remainder
// taken again: -1 gives 255, and 300 gives 44, folder "2c".
unsigned thumbnail_slot(int64_t id) { return static_cast<unsigned>(((id % 256) + 256) % 256); }

fs::path thumbnail_path(const AppState& state, int64_t id, std::string_view kind) {
  char folder[8];
  std::snprintf(folder, sizeof folder, "%02x", thumbnail_slot(id));
  return state.data_dir / "thumbs" / folder / (std::to_string(id) + "_t." + (kind == "audio" ? "png" : "jpg"));
}

std::optional<std::string> preview_format(const fs::path& path) {
  const auto lower = lower_extension(path);
  if (!lower) return std::nullopt;
  if (*lower == "jxl") return std::string("jxl");
  if (*lower == "heic" || *lower == "heif") return std::string("heic");
  return std::nullopt;
}

Result<fs::path> preview_cache_path(AppState& state, int64_t id, const fs::path& path) {
  const auto format = preview_format(path);
  if (!format) return path;

  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    return os_error(err, "无法读取文件：" + path_text(path));
  }
  const auto nanos = mtime_nanos_text(st);
  if (!nanos) return UserError("文件修改时间早于 1970 年，无法生成预览");

  const fs::path folder = thumbnail_path(state, id, "image").parent_path();
  if (folder.empty()) return UserError("无法定位预览缓存");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec.value(), "无法创建文件夹：" + path_text(folder));

  // The name carries the source's time and size, so a changed source never
  // reuses a stale preview.
  const fs::path final_path =
      folder / (std::to_string(id) + "-" + *format + "-" + *nanos + "-" + std::to_string(st.st_size) + ".png");
  if (is_plain_file(final_path)) return final_path;

  auto tag = random_tag();
  if (!tag) return std::move(tag).error();
  // Placed in the same folder as the final name, because rename works only within one file system.
  const fs::path temporary = folder / ("." + std::to_string(id) + "-" + *format + "-" + *tag + ".part.png");

  const PreviewDecoders& decoders = preview_decoders();
  Status made = *format == "heic" ? decoders.decode_heic_preview(state, path, temporary)
                                  : decoders.jxl_preview(state, path, temporary);
  // A failed decode is not renamed; any partial file goes with the unlink below.
  if (made) made = replace_preview(temporary, final_path);
  ::unlink(temporary.c_str());  // already gone after a successful move
  if (!made) return std::move(made).error();
  return final_path;
}

Status replace_preview(const fs::path& temporary, const fs::path& final_path) {
  if (::rename(temporary.c_str(), final_path.c_str()) == 0) return {};
  const int err = errno;
  // The rename failed but a preview stands under the final name, which carries the source's time
  // and size, so it serves as well; preview_cache_path then unlinks the temporary copy.
  if (is_plain_file(final_path)) return {};
  return os_error(err, "无法写入文件：" + path_text(final_path));
}

}  // namespace tovi
