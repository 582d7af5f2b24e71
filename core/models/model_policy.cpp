/*
 * Turns the stored service settings into the limits that model runs and downloads must pass. A
 * settings change is checked member by member on a loaded copy, which one UPDATE then writes.
 * Memory is shared out through lease files: the name of a lease carries its size and the lock on
 * it shows that its holder lives, so acquire_model_memory adds up the locked ones under
 * manager.lock before it creates another. Download commands are put together from an address
 * check, fixed curl options, the proxy choice and the caller's own options.
 */
#include "core/models/model_policy.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>

#include "core/models/model_store.h"
#include "core/net/curl_request.h"
#include "core/runtime/settings_store.h"
#include "shared/model_pins.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"
#include "shared/platform_files.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The test comes before the addition because an unsigned sum would wrap: kMax plus 1 gives kMax
// here, not 0.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
// Testing the remainder avoids adding kMiB - 1 first, which could overflow near the top of the
// range; 1048577 bytes give 2.
uint64_t mib_rounded_up(uint64_t bytes) { return bytes / kMiB + (bytes % kMiB != 0 ? 1 : 0); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The bytes a lease file's name reserves: "<16 hex>-<32 hex>.lease" (hex
// digits of either case); none for any other name.
std::optional<uint64_t> lease_bytes(std::string_view name) {
  if (!is_valid_utf8(name) || !name.ends_with(".lease") || name.find('-') != 16) return std::nullopt;
  // The suffix holds no dash, so a name with its first dash at 16 has at least 17 + 6 characters
  // and this length cannot wrap below zero.
  const std::string_view id = name.substr(17, name.size() - 17 - 6);
  if (id.size() != 32) return std::nullopt;
  for (char c : id)
    if (!is_hex_digit(c)) return std::nullopt;
  // Sixteen hex digits fill exactly 64 bits, so the sum cannot overflow; "0000000000100000" gives
  // 1048576, one MiB.
  uint64_t bytes = 0;
  for (char c : name.substr(0, 16)) {
    if (!is_hex_digit(c)) return std::nullopt;
    const char lower = ascii_lower(c);
    bytes = bytes * 16 + static_cast<uint64_t>(lower <= '9' ? lower - '0' : lower - 'a' + 10);
  }
  return bytes;
}

// The bytes reserved by live leases of the folder. A lease whose lock can
// be taken has lost its holder (a closed handle or an ended process) and is
// deleted. Runs with manager.lock held.
Result<uint64_t> live_lease_bytes(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return os_error(ec.value(), "无法读取文件夹：" + path_text(folder));
  uint64_t in_use = 0;
  // A failed increment turns the iterator into the end iterator, so the loop stops as if the
  // folder were done; the check of `ec` after the loop tells the two apart.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    const auto bytes = lease_bytes(path.filename().native());
    if (!bytes) continue;
    const auto type = it->symlink_status(ec).type();
    if (ec) return os_error(ec.value(), "无法读取文件：" + path_text(path));
    if (type == fs::file_type::directory || type == fs::file_type::symlink) continue;
    auto lease = open_lock_file(path, LockOpen::kExisting);
    TOVI_TRY(lease);
    auto orphaned = try_lock_exclusive(*lease, path);
    TOVI_TRY(orphaned);
    // A lock that is refused belongs to a live holder, so its bytes count against the budget.
    if (!*orphaned) {
      in_use = saturating_add(in_use, *bytes);
      continue;
    }
    lease->close();
    // A file that is already gone is the wanted result, so ENOENT passes.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      // Copied before the message is built, since the string work may change errno.
      const int err = errno;
      return os_error(err, "无法删除文件：" + path_text(path));
    }
  }
  if (ec) return os_error(ec.value(), "无法读取文件夹：" + path_text(folder));
  return in_use;
}

// A new lease of `bytes`, created and locked under manager.lock.
Result<ModelMemoryLease> create_lease(const fs::path& folder, uint64_t bytes) {
  unsigned char id[16];
  TOVI_TRY(random_bytes(id, sizeof id));
  // Room for 16 digits and the terminator. The zero padding puts the dash at index 16, and the 16
  // random bytes become 32 digits, just the form lease_bytes accepts.
  char size_hex[17];
  std::snprintf(size_hex, sizeof size_hex, "%016llx", static_cast<unsigned long long>(bytes));
  const fs::path path = folder / (std::string(size_hex) + "-" +
                                  hex_lower(std::string_view(reinterpret_cast<char*>(id), sizeof id)) + ".lease");
  auto file = open_lock_file(path, LockOpen::kCreateNew);
  TOVI_TRY(file);
  auto locked = try_lock_exclusive(*file, path);
  // Covers both a failed lock call and a lock held elsewhere. A lease left unlocked would count
  // for nothing and be deleted by the next scan, so the file is removed and the caller gets an
  // error.
  if (!locked || !*locked) {
    file->close();
    ::unlink(path.c_str());
    if (!locked) return std::move(locked).error();
    return os_error(EWOULDBLOCK, "无法锁定文件：" + path_text(path));
  }
  return ModelMemoryLease{std::move(file).value(), path, bytes};
}

// One settings member checked; the error names what the page must fix.
Status check_setting(const std::string& key, const Json& value, ModelServiceConfig& config) {
  // Gives the number when it is a whole number within 0 to `limit`, else nothing; 5.0 is refused
  // as a float. Unsigned values are read as such because those above the int64_t range would not
  // survive the signed read, and the sign is tested before the cast, which would turn -1 into a
  // huge number.
  auto bounded = [&](uint64_t limit) -> std::optional<uint64_t> {
    if (!value.is_number_integer()) return std::nullopt;
    if (value.is_number_unsigned()) {
      const uint64_t n = value.get<uint64_t>();
      return n <= limit ? std::optional<uint64_t>(n) : std::nullopt;
    }
    const int64_t n = value.get<int64_t>();
    return n >= 0 && static_cast<uint64_t>(n) <= limit ? std::optional<uint64_t>(n) : std::nullopt;
  };
  if (key == "idleMinutes") {
    const auto minutes = bounded(120);
    if (!minutes) return UserError("闲置卸载时间须为 0 至 120 分钟");
    config.idle_minutes = *minutes;
  } else if (key == "memoryBudgetMiB") {
    const auto mib = bounded(262144);
    if (!mib) return UserError("内存预算须为 0 至 262144 MiB");
    config.memory_budget_mib = *mib;
  } else if (key == "proxy") {
    // A value that is not text differs from both words, so the get below runs on a string.
    if (value != "system" && value != "direct") return UserError("请选择环境代理或直连");
    config.proxy = value.get<std::string>();
  } else if (key == "root") {
    if (!value.is_string()) return UserError("模型文件夹必须为路径");
    const std::string text = trim_unicode_space(value.get<std::string>());
    // Blank text clears the chosen folder instead of being refused.
    if (text.empty()) {
      config.root.clear();
      return {};
    }
    const fs::path folder(text);
    std::error_code ec;
    // System calls read a path up to its first NUL, so without that test a shorter path than the
    // given text could be the one found to exist.
    if (text.find('\0') != std::string::npos || !folder.is_absolute() || !fs::is_directory(folder, ec))
      return UserError("请选择现有的绝对目录作为模型文件夹");
    auto canonical = canonical_path(folder);
    TOVI_TRY(canonical);
    // Tested after resolving, since links can bring in names that the given text did not contain,
    // and the stored path is later put into JSON.
    if (!is_valid_utf8(canonical->native())) return UserError("模型目录路径包含不支持的字符");
    config.root = canonical->native();
  } else if (key != "source" || value != "huggingface") {
    // "source" passes with its single value and stores nothing. The computed keys of
    // model_settings_json, such as "defaultRoot", end here, so its answer cannot be sent back
    // whole.
    return UserError("当前模型服务不提供此设置");
  }
  return {};
}

}  // namespace

uint64_t model_idle_seconds(AppState& state) {
  auto config = load_model_service_config(state);
  // A stored 0 stays 0 seconds; the 300 stands in for a failed read alone.
  return config ? config->idle_minutes * 60 : 300;
}

// A configured 0 asks for the automatic budget. Dividing before multiplying keeps the product in
// range: 16 GiB of memory gives 12 GiB.
uint64_t model_memory_budget(const ModelServiceConfig& config, std::optional<uint64_t> physical_memory) {
  if (config.memory_budget_mib != 0) return config.memory_budget_mib * kMiB;
  if (physical_memory && *physical_memory != 0) return *physical_memory / 4 * 3;
  return uint64_t{4} << 30;
}

uint64_t model_memory_budget(const ModelServiceConfig& config) {
  return model_memory_budget(config, total_physical_memory());
}

Result<Json> model_settings_json(AppState& state) {
  auto config = load_model_service_config(state);
  TOVI_TRY(config);
  return Json{{"root", config->root},
              {"defaultRoot", path_text(default_model_store_root(state.data_dir))},
              {"effectiveRoot", path_text(model_store_root(state))},
              {"idleMinutes", config->idle_minutes},
              {"memoryBudgetMiB", config->memory_budget_mib},
              {"effectiveMemoryBudgetMiB", model_memory_budget(*config) / kMiB},
              {"proxy", config->proxy},
              {"source", "huggingface"}};
}

Result<Json> update_model_settings(AppState& state, const Json& value) {
  // The checks change this copy only, so a refused member leaves the row as it was, and members
  // absent from `value` are written back with their loaded values.
  auto config = load_model_service_config(state);
  TOVI_TRY(config);
  if (!value.is_object()) return UserError("模型设置必须为对象");
  // Json keeps object members in ascending byte order of their keys, the
  // order in which they are checked.
  for (const auto& [key, member] : value.items()) TOVI_TRY(check_setting(key, member, *config));
  auto stmt = prepare(
      state.db, "UPDATE model_service_config SET root=?1,idle_minutes=?2,memory_budget_mib=?3,proxy=?4 WHERE id=1");
  TOVI_TRY(stmt);
  stmt->bind(1, config->root)
      .bind(2, static_cast<int64_t>(config->idle_minutes))
      .bind(3, static_cast<int64_t>(config->memory_budget_mib))
      .bind(4, config->proxy);
  TOVI_TRY(stmt->run());
  // Reads the row again, so the answer shows what was stored, with the effective folder and budget
  // worked out from it.
  return model_settings_json(state);
}

Result<ModelMemoryLease> acquire_model_memory(AppState& state, uint64_t bytes) {
  if (bytes == 0) return UserError("模型任务必须声明内存用量");
  auto config = load_model_service_config(state);
  TOVI_TRY(config);
  const uint64_t budget = model_memory_budget(*config);
  const fs::path folder = state.data_dir / ".tovi-model-memory";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_error(ec.value(), "无法创建文件夹：" + path_text(folder));

  // manager.lock makes the scan, the clean-up and the new lease one step
  // across every process of the library; it is released when `manager`
  // closes, on every path out of here.
  const fs::path manager_path = folder / "manager.lock";
  auto manager = open_lock_file(manager_path, LockOpen::kCreateIfMissing);
  TOVI_TRY(manager);
  TOVI_TRY(lock_exclusive(*manager, manager_path));
  auto in_use = live_lease_bytes(folder);
  TOVI_TRY(in_use);
  // The saturated sum keeps a huge request from wrapping to a small one. With a budget of 4096 MiB
  // and 3000 in use, 1000 more pass, while 1200 are refused with 1096 left.
  if (budget < saturating_add(*in_use, bytes)) {
    // A budget lowered while leases live can be below what is in use, where the subtraction would
    // wrap. The need is rounded up and the rest down, so the message cannot show a rest that
    // covers the need.
    const uint64_t left = *in_use > budget ? 0 : (budget - *in_use) / kMiB;
    return UserError("模型内存预算不足：任务预计需要 " + std::to_string(mib_rounded_up(bytes)) + " MiB，当前剩余 " +
                     std::to_string(left) + " MiB");
  }
  return create_lease(folder, bytes);
}

Status ensure_model_disk_space(const fs::path& folder, uint64_t bytes) {
  struct statvfs st;
  if (::statvfs(folder.c_str(), &st) != 0) return {};
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 are 4096000 bytes.
  const uint64_t free_bytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
  if (free_bytes >= bytes) return {};
  return UserError("模型目录空间不足：至少需要 " + std::to_string(mib_rounded_up(bytes)) + " MiB，当前可用 " +
                   std::to_string(free_bytes / kMiB) + " MiB");
}

Result<Command> model_download_command(AppState& state, const std::string& url, const CurlConfig& transfer) {
  const std::string origin = model_hub_origin();
  if (!std::string_view(url).starts_with(origin)) return UserError("未获支持的模型下载地址");
  const std::string_view rest = std::string_view(url).substr(origin.size());
  // Refuses two dots anywhere, inside a name such as "a..b" too, and a second slash right after an
  // origin that ends with one.
  if (rest.empty() || rest.front() == '/' || rest.find("..") != std::string_view::npos)
    return UserError("模型下载地址无效");
  // The allowed characters leave out "?", "#", "%", "@" and ":", so an address with a query, a
  // fragment or an escape is refused.
  for (char c : rest) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '/' || c == '_';
    if (!allowed) return UserError("模型下载地址无效");
  }
  auto service = load_model_service_config(state);
  TOVI_TRY(service);
  CurlConfig config;
  // The prefix check covers the first address; for redirects these options demand HTTPS and allow
  // eight steps at most.
  config.set("proto", "=https").set("proto-redir", "=https").set("max-redirs", 8);
  // The empty proxy and the noproxy wildcard override the proxy variables of the environment. For
  // "system" neither is set, and curl reads those variables itself.
  if (service->proxy == "direct") config.set("proxy", "").set("noproxy", "*");
  config.append(transfer);
  // Addresses reach curl through its configuration on standard input, never
  // the command line that every process of the machine can read.
  config.set("url", url);
  return curl_command(state.resources_dir, config);
}

void register_model_setting_keys() {
  register_guarded_setting_keys({.matches = [](std::string_view key) { return key == "hfToken"; },
                                 .refusal = "当前模型下载不使用用户令牌",
                                 .never_read = true});
}

}  // namespace tovi
