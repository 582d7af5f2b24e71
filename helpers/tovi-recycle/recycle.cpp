// tovi-recycle: moves one file that the asset library staged for removal
// into the user's freedesktop trash (GIO g_file_trash, with its .trashinfo),
// after proving that it is such a staged file and that no link leads out of
// the staging area. The core starts it when trash is purged and reads only
// the exit status; `--check-path` runs every check without touching the file.
//
//   tovi-recycle --quarantine|--check-path <staging area> <staged file>
//
// Exit 0 on success; 1 with one line on standard error on any failure. The
// trash never deletes for good: where no trash can take the file, it stays.

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.h"
#include "shared/files.h"
#include "shared/helper_main.h"
#include "shared/paths.h"
#include "shared/platform_texts.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

enum class Mode { kQuarantine, kCheckPath };

// The ordinary names of a path: empty and "." parts dropped, ".." kept so
// that the checks can refuse it.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(pos, end - pos);
    if (!name.empty() && name != ".") names.push_back(std::move(name));
    pos = end + 1;
  }
  return names;
}

std::string join(const std::vector<std::string>& names, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "/" + names[i];
  return out.empty() ? "/" : out;
}

bool is_valid_utf8(std::string_view text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

bool is_batch(const std::string& name) {
  if (!is_valid_utf8(name)) return false;
  for (char c : name)
    if (!(c >= '0' && c <= '9') && c != '-') return false;
  return true;
}

// A decimal integer from 1 to 2^64 - 1, with an optional leading "+".
bool is_asset_id(const std::string& name) {
  if (!is_valid_utf8(name)) return false;
  std::string_view digits = name;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return false;
    value = value * 10 + d;
  }
  return value >= 1;
}

// A link is refused outright; so is a mount point (a folder on another
// file system than its parent), which leads elsewhere just like a junction.
Status refuse_reparse_point(const std::string& path, bool check_mount) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return os_error(errno);
  if (S_ISLNK(st.st_mode)) return UserError("待撤回路径含链接，已保留原文件");
  if (check_mount) {
    struct stat parent;
    const std::string up = fs::path(path).parent_path().string();
    if (::lstat(up.c_str(), &parent) != 0) return os_error(errno);
    if (parent.st_dev != st.st_dev) return UserError(kRecyclePathMount);
  }
  return {};
}

Result<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> resolved(::realpath(path.c_str(), nullptr), &free);
  if (!resolved) return os_error(errno);
  return std::string(resolved.get());
}

bool starts_with_components(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  if (path.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (path[i] != prefix[i]) return false;
  return true;
}

Status move_to_trash(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const gboolean trashed = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (trashed) return {};
  UserError failure(error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)
                        ? std::string(kRecycleNotCompleted)
                        : std::string(error ? error->message : kRecycleNotCompleted));
  if (error) g_error_free(error);
  return failure;
}

Status recycle_main(int argc, char** argv) {
  if (argc != 4) return UserError("缺少合法的待撤回目录和文件路径");
  const std::string mode_text = argv[1];
  Mode mode;
  if (mode_text == "--quarantine") {
    mode = Mode::kQuarantine;
  } else if (mode_text == "--check-path") {
    mode = Mode::kCheckPath;
  } else {
    return UserError("缺少合法的待撤回目录和文件路径");
  }
  const std::string area = argv[2];
  const std::string file = argv[3];
  if (area.empty() || area.front() != '/' || file.empty() || file.front() != '/')
    return UserError("回收目录和待回收文件必须是绝对路径");

  const auto area_names = components(area);
  if (area_names.empty() || (area_names.back() != kBesideStagingFolder && area_names.back() != kLibraryStagingFolder))
    return UserError("只能回收 ToviDesign 的待撤回文件");

  const auto file_names = components(file);
  if (!starts_with_components(file_names, area_names)) return UserError("文件不在指定的待撤回目录");
  const std::vector<std::string> below(file_names.begin() + static_cast<std::ptrdiff_t>(area_names.size()),
                                       file_names.end());
  if (below.size() != 3 || below[2] == ".." || !is_batch(below[0]) || !is_asset_id(below[1]))
    return UserError("待撤回文件路径不符合资料库的批次和素材记录");

  // Links are looked at before anything is resolved: the area, the asset
  // folder, the batch folder, the file. A folder above the area may be a link.
  const size_t n = area_names.size();
  TOVI_TRY(refuse_reparse_point(join(file_names, n), false));
  TOVI_TRY(refuse_reparse_point(join(file_names, n + 2), true));
  TOVI_TRY(refuse_reparse_point(join(file_names, n + 1), true));
  TOVI_TRY(refuse_reparse_point(join(file_names, n + 3), true));

  auto canonical_area = canonical(join(area_names, n));
  if (!canonical_area) return std::move(canonical_area).error();
  auto canonical_file = canonical(join(file_names, n + 3));
  if (!canonical_file) return std::move(canonical_file).error();
  const bool regular = is_plain_file(*canonical_file);
  if (!regular || !starts_with_components(components(*canonical_file), components(*canonical_area)) ||
      components(*canonical_file).size() <= components(*canonical_area).size())
    return UserError("待撤回项目无法确认是资料库暂存的文件");
  if (mode == Mode::kCheckPath) return {};

  if (!is_valid_utf8(*canonical_file)) return UserError("无法将文件路径交给系统回收站");
  const std::string target = strip_verbatim_prefix(*canonical_file);
  TOVI_TRY(move_to_trash(target));

  struct stat st;
  if (::lstat(target.c_str(), &st) == 0) return UserError("文件仍在资料库待撤回区");
  if (errno != ENOENT) return os_error(errno);
  return {};
}

}  // namespace
}  // namespace tovi

int main(int argc, char** argv) { return tovi::run_helper_main(argc, argv, tovi::recycle_main); }
