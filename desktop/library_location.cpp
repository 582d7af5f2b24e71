/*
 * Turns the environment, the control database and the files on disk into a LibraryLocation, and
 * changes the recorded library in two steps. resolve_library_location gathers the folders and
 * leaves the decision to resolve_packaged_library, whose result the first-use, prompt and switch
 * functions take as input. A switch must go through check_profile_switch first: its plan carries
 * the selection it read and an open handle on the target database. activate_profile consumes that
 * plan, repeats the target checks under the activation lock and writes the record, which the next
 * resolve reads back.
 */
#include "desktop/library_location.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "shared/json.h"
#include "shared/paths.h"
#include "shared/platform_files.h"
#include "shared/platform_texts.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

constexpr const char kOverrideNotAbsolute[] = "TOVI_DATA_DIR 必须是明确的绝对路径";

// TOVI_DATA_DIR when set and not empty (an empty value counts as unset).
std::optional<fs::path> data_dir_override() {
  const char* value = std::getenv("TOVI_DATA_DIR");
  if (!value || !*value) return std::nullopt;
  return fs::path(value);
}

// Looks only at the first character, so an empty path counts as not absolute and the disk is not
// touched.
bool is_absolute_text(const fs::path& path) { return path.native().starts_with('/'); }

// An XDG base folder: the variable when it holds an absolute path (the
// rules say a relative one is ignored), else `fallback` under $HOME.
Result<fs::path> xdg_base(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  // An empty value fails this test as well and falls through to HOME, just like an unset or
  // relative one.
  if (value && *value == '/') return fs::path(value);
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return UserError(std::string(variable) + " 和 HOME 都没有给出绝对路径");
  return fs::path(home) / fallback;
}

// The legacy candidates, in their order: the user's own data folder, the
// cache folder's "Local" and the cache folder itself, then LOCALAPPDATA
// when it is set and absolute (even when it repeats an earlier one).
std::vector<fs::path> legacy_candidates(const fs::path& user_data, const PackageFolders& package) {
  // The order matters: resolve_packaged_library keeps the first of two equal folders, and the
  // prompt lists them in this order.
  std::vector<fs::path> candidates = {user_data / kLegacyLibraryFolder,
                                      package.local_cache / "Local" / kLegacyLibraryFolder,
                                      package.local_cache / kLegacyLibraryFolder};
  const char* local_app_data = std::getenv("LOCALAPPDATA");
  if (local_app_data && *local_app_data == '/') candidates.push_back(fs::path(local_app_data) / kLegacyLibraryFolder);
  return candidates;
}

Result<StoredSelection> read_stored_selection(const fs::path& local_state, const std::string& package_family) {
  auto control = open_control_db_file(local_state, package_family);
  if (!control) return std::move(control).error();
  return read_profile_selection(*control);
}

// The selection record of a switch: compact JSON, keys in byte order.
std::string selection_record(const ProfileSwitchPlan& plan) {
  Json record = {{"format", kSelectionFormat},
                 {"packageFamily", plan.package_family},
                 {"source", plan.source},
                 {"statePath", path_text(plan.local_state)},
                 {"targetPath", path_text(plan.target)},
                 {"version", 1}};
  return record.dump();
}

// The activation lock, held while its descriptor is open; tried once.
struct ActivationLock {
  int fd = -1;
  ~ActivationLock() {
    if (fd >= 0) ::close(fd);
  }
};

Status take_activation_lock(const fs::path& local_state, ActivationLock& lock) {
  const fs::path path = local_state / kActivationLockFile;
  // O_CLOEXEC keeps the descriptor out of programs started later; an inherited copy would hold the
  // flock after this process closed its own. O_NOFOLLOW makes the open fail when the lock file's
  // name is a symbolic link.
  lock.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock.fd < 0) return os_error(errno, "无法打开文件：" + path_text(path));
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) return {};
  // errno is saved first because building the message may call functions that overwrite it.
  const int err = errno;
  if (err == EWOULDBLOCK) return UserError("另一个资料库切换正在进行", {std::strerror(err)});
  return os_error(err, "无法锁定文件：" + path_text(path));
}

}  // namespace

Result<std::optional<std::string>> package_family_name() { return std::optional<std::string>(kPackageFamily); }

Result<PackageFolders> package_local_state() {
  auto data = xdg_base("XDG_DATA_HOME", ".local/share");
  if (!data) return UserError::wrap(kAppDataUnreadable, data.error());
  auto cache = xdg_base("XDG_CACHE_HOME", ".cache");
  if (!cache) return UserError::wrap(kAppDataUnreadable, cache.error());
  return PackageFolders{*data / kPackageFamily, *cache / kPackageFamily};
}

Result<fs::path> resolve_state_dir() {
  if (auto dir = data_dir_override()) {
    if (!is_absolute_text(*dir)) return UserError(kOverrideNotAbsolute);
    return *dir;
  }
  auto family = package_family_name();
  if (!family) return std::move(family).error();
  auto folders = package_local_state();
  if (!folders) return std::move(folders).error();
  return folders->local_state;
}

Result<LibraryLocation> resolve_library_location() {
  // With an override the other arguments are not looked at, so neither HOME nor the XDG variables
  // need to be usable.
  if (auto dir = data_dir_override()) return resolve_packaged_library(dir, {}, {}, {});
  auto family = package_family_name();
  if (!family) return std::move(family).error();
  // The legacy folder sits beside LocalState, not in it, so the bare base is needed too: with
  // /home/u/.local/share, LocalState is /home/u/.local/share/ToviDesign and the first candidate
  // /home/u/.local/share/ToviDesign Native.
  auto user_data = xdg_base("XDG_DATA_HOME", ".local/share");
  if (!user_data) return UserError::wrap(kLegacyAppDataUnreadable, user_data.error());
  auto folders = package_local_state();
  if (!folders) return std::move(folders).error();
  return resolve_packaged_library(std::nullopt, family->value_or(""), folders->local_state,
                                  legacy_candidates(*user_data, *folders));
}

// Tries the sources in a fixed order: the override, the recorded selection, library files already
// in LocalState, then earlier libraries. Only the last case can ask for a first-use choice. An
// error at any stage ends the decision instead of falling through to the next source, so a run
// does not quietly start on an empty library while another one is recorded.
Result<LibraryLocation> resolve_packaged_library(const std::optional<fs::path>& override_dir,
                                                 const std::string& package_family, const fs::path& local_state,
                                                 const std::vector<fs::path>& candidates) {
  LibraryLocation location;
  if (override_dir) {
    if (!is_absolute_text(*override_dir)) return UserError(kOverrideNotAbsolute);
    location.library_dir = *override_dir;
    location.state_dir = *override_dir;
    return location;
  }
  if (package_family.empty() || !is_absolute_text(local_state)) return UserError(kPackageIdentityInvalid);
  location.state_dir = local_state;
  location.library_dir = local_state;
  location.package_family = package_family;
  location.packaged = true;
  auto stored = read_stored_selection(local_state, package_family);
  if (!stored) return std::move(stored).error();
  if (stored->record) {
    auto target = parse_profile_selection(local_state, package_family, *stored->record);
    if (!target)
      return UserError::wrap("已选资料库记录无效；原记录已保留，请重新连接资料库位置，勿创建替代空库", target.error());
    // Neither closed files nor the absence of a running core is required here, since this only
    // asks whether the database is readable. The handle closes on return, so nothing stays locked
    // for the caller.
    auto readable = verify_library_db(*target, false, false);
    if (!readable) return UserError::wrap("已选资料库不可读取；原选择已保留，请重新连接其位置后启动", readable.error());
    location.library_dir = *target;
    return location;
  }
  auto local_files = has_library_files(local_state);
  if (!local_files) return std::move(local_files).error();
  // A failure here is not returned; it only turns off the comparison with LocalState in the loop.
  auto canonical_state = canonical_path(local_state);
  for (const fs::path& candidate : candidates) {
    auto found = has_library_files(candidate);
    if (!found) return std::move(found).error();
    if (!*found) continue;
    auto canonical = canonical_path(candidate);
    if (!canonical) return UserError("无法定位旧资料库：" + path_text(candidate), canonical.error().causes);
    // A candidate that leads to LocalState itself, for instance through a link, is not an earlier
    // library.
    if (canonical_state && same_components(*canonical, *canonical_state)) continue;
    bool seen = false;
    // Compares canonical paths, so two spellings of one folder are listed once. With LOCALAPPDATA
    // equal to XDG_DATA_HOME, the last candidate repeats the first and is dropped here.
    for (const fs::path& earlier : location.legacy_libraries) seen = seen || same_components(earlier, *canonical);
    if (!seen) location.legacy_libraries.push_back(std::move(*canonical));
  }
  // Existing files in LocalState settle the matter without a choice, even when earlier libraries
  // were found. A -wal, -shm or -journal file without its library.db stops the start, because a
  // new database created beside it could destroy what is left to recover.
  if (*local_files) {
    if (!is_plain_file(local_state / "library.db"))
      return UserError("安装版资料库缺少 library.db，但存在数据库辅助文件；已停止启动以保留恢复线索：" +
                       path_text(local_state));
    return location;
  }
  if (location.legacy_libraries.empty()) return location;
  // Reads the approval again after the folder scan, so one saved in the meantime still counts.
  auto again = read_stored_selection(local_state, package_family);
  if (!again) return std::move(again).error();
  location.needs_first_use_choice = !again->approved;
  return location;
}

Status save_first_use_choice(const LibraryLocation& location) {
  if (!location.packaged || !location.needs_first_use_choice)
    return UserError("当前资料库不需要首次选择，未记录迁移决定");
  // The approval names no folder and stands for LocalState alone, so it must not be saved for a
  // run that uses another library.
  if (location.library_dir != location.state_dir) return UserError("已激活的资料库不能记录为新 LocalState");
  if (!location.package_family) return UserError(kPackageIdentityMissing);
  std::error_code ec;
  // An existing folder is not an error here; ec is set only when the folder cannot be made.
  fs::create_directories(location.library_dir, ec);
  if (ec) return UserError("无法创建安装版资料库目录", {ec.message()});
  auto control = open_control_db_file(location.state_dir, *location.package_family);
  if (!control) return std::move(control).error();
  auto approved = approve_first_use(*control);
  if (!approved) return UserError::wrap("无法保存首次资料库选择；旧资料库未迁移，应用尚未启动", approved.error());
  return {};
}

// Changes no selection. The three folders are made canonical first, so the comparisons below are
// not misled by links or "..". The plan returned owns the open handle, so the target's library
// lock stays held until the plan is destroyed.
Result<ProfileSwitchPlan> check_profile_switch(const LibraryLocation& location, const std::string& requested,
                                               const std::string& source) {
  if (!location.packaged) return UserError(kSwitchNeedsInstalledRun);
  auto local_state = validate_library_dir(location.state_dir);
  if (!local_state) return std::move(local_state).error();
  auto current = validate_library_dir(location.library_dir);
  if (!current) return std::move(current).error();
  auto target = validate_library_dir(requested);
  if (!target) return std::move(target).error();
  if (same_components(*target, *current)) return UserError("所选资料库就是当前资料库，无需切换");
  // Any other source is treated as a return to the default library and must name LocalState
  // itself.
  const bool restored = source == "restored-backup";
  if (restored) {
    // Containment is tested both ways, and a path lies within itself, so equality is refused too.
    // With the current library at /a/lib, both /a/lib/old and /a are rejected.
    if (lies_within(*target, *local_state) || lies_within(*local_state, *target) || lies_within(*target, *current) ||
        lies_within(*current, *target))
      return UserError("恢复资料库不能与当前资料库或 LocalState 互相嵌套");
  } else if (!same_components(*target, *local_state)) {
    return UserError("默认资料库位置无效");
  }
  if (!location.package_family) return UserError(kPackageIdentityMissing);
  const std::string& family = *location.package_family;
  auto stored = read_stored_selection(*local_state, family);
  if (!stored) return std::move(stored).error();
  // Without a record the saved library is LocalState, the same default resolve_packaged_library
  // uses.
  fs::path saved = *local_state;
  if (stored->record) {
    auto recorded = parse_profile_selection(*local_state, family, *stored->record);
    if (!recorded) return std::move(recorded).error();
    saved = std::move(*recorded);
  }
  // Catches a run that has fallen behind: if it started on /a and /b was recorded since, saved is
  // /b and the switch is refused until a restart.
  if (!same_components(saved, *current)) return UserError("运行中的资料库与保存的选择不一致，请重新启动后再切换");
  // A restored backup must have no leftover auxiliary files, while the default library may still
  // have them. Writers are kept out in both cases.
  auto handle = verify_library_db(*target, restored, true);
  if (!handle) return std::move(handle).error();
  return ProfileSwitchPlan{std::move(*target), std::move(*local_state), family, std::move(*stored), source,
                           std::move(*handle)};
}

// Takes the plan by value, so its database handle and library lock are released when this returns,
// on failure as well as success.
Result<fs::path> activate_profile(ProfileSwitchPlan plan) {
  // The lock file's folder must be the plan's own, never the working folder.
  if (!is_absolute_text(plan.local_state)) return UserError(kPackageIdentityInvalid);
  // Declared before the other locals so that it is destroyed after them; the lock thus covers the
  // checks and the update.
  ActivationLock lock;
  if (auto locked = take_activation_lock(plan.local_state, lock); !locked) return std::move(locked).error();
  auto control = open_control_db_file(plan.local_state, plan.package_family);
  if (!control) return std::move(control).error();
  // Time may have passed since the plan was made. If a folder on the path was replaced by a link,
  // the canonical path now differs and the switch stops before anything is recorded.
  auto target = validate_library_dir(plan.target);
  if (!target) return std::move(target).error();
  if (!same_components(*target, plan.target)) return UserError("恢复资料库路径已改变，原选择已保留");
  // The plan's handle is still open here; both library locks are shared, so they do not exclude
  // each other.
  auto again = verify_library_db(plan.target, plan.source == "restored-backup", true);
  if (!again) return std::move(again).error();
  // plan.current is the selection read when the plan was checked, not one read under this lock.
  auto updated = update_profile_selection(*control, plan.current, selection_record(plan));
  if (!updated) return UserError::wrap("资料库选择保存失败，原选择已保留；尚未切换资料库", updated.error());
  return plan.target;
}

bool default_library_state(const LibraryLocation& location) {
  // Runs the whole check and drops the plan at once, so the target's library lock is held only
  // briefly. It answers false when LocalState is already the current library, and for a run with
  // TOVI_DATA_DIR.
  return check_profile_switch(location, location.state_dir.string(), "local-state").ok();
}

std::string migration_prompt_text(const LibraryLocation& location) {
  std::string legacy;
  // One path per line, with the break placed before each entry but the first, so the list has no
  // trailing newline.
  for (const fs::path& folder : location.legacy_libraries) {
    if (!legacy.empty()) legacy += "\n";
    legacy += path_text(folder);
  }
  return "发现旧版资料库：\n" + legacy + "\n\n签名安装版将使用独立的新资料库：\n" + path_text(location.library_dir) +
         "\n\n旧资料库尚未迁移，原文件不会被移动、复制或打开，登录状态也不会迁移。\n\n"
         "选择“使用新资料库”后可进入应用；如需旧数据，请先退出新版，用旧版导出完整备份并关闭旧版，再回到新版设置恢复。"
         "仅复制 library.db 不能完整迁移资料库。";
}

}  // namespace tovi
