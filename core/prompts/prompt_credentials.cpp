#include "core/prompts/prompt_credentials.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "core/runtime/credential_parts.h"
#include "shared/files.h"
#include "shared/hash.h"

namespace fs = std::filesystem;

namespace tovi {
namespace {

constexpr const char* kLegacyFileName = "prompt-mcp-secrets.json";
// A credentials file is small; one past this is not ours to parse.
constexpr size_t kLegacyFileCap = size_t{16} << 20;

// What this process last read or wrote per target ({} for nothing stored).
// The status is polled while the page is open and each read costs one
// keyring round trip per part; only this process writes a library's prompt
// credentials, so a value stays good until it saves or deletes it here.
struct CredentialCache {
  std::mutex lock;
  std::map<std::string, Json> values;
  // Counts this process's saves and deletes: a read that overlapped one may
  // hold the older value and must not be kept.
  uint64_t writes = 0;
};

CredentialCache& credential_cache() {
  static CredentialCache cache;
  return cache;
}

// The kept value, else none and the write count to hand to keep_read.
std::optional<Json> cached_credential(const std::string& target, uint64_t& writes) {
  CredentialCache& cache = credential_cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  writes = cache.writes;
  auto it = cache.values.find(target);
  if (it == cache.values.end()) return std::nullopt;
  return it->second;
}

// Keeps a value read from the keyring unless a save or delete ran meanwhile.
void keep_read(const std::string& target, uint64_t writes_before, const Json& value) {
  CredentialCache& cache = credential_cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  if (cache.writes == writes_before) cache.values[target] = value;
}

// A failed store operation leaves the entry unknown: the next load reads it.
void remember_write(const std::string& target, const Status& outcome, const Json& value) {
  CredentialCache& cache = credential_cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  ++cache.writes;
  if (outcome)
    cache.values[target] = value;
  else
    cache.values.erase(target);
}

bool nonempty_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// What is stored of a credential: its key when that is a text, and its tokens.
Json stored_form(const Json& credential) {
  const Json& key = json_member(credential, "key");
  const Json& tokens = json_member(credential, "tokens");
  return Json{{"key", key.is_string() ? key : Json("")}, {"tokens", tokens}};
}

Status store_credential(const std::string& target, const Json& credential) {
  const Json stored = stored_form(credential);
  const bool usable = is_usable_credential(stored);
  Status outcome = usable ? write_gateway_credential_parts(target, stored) : delete_gateway_credential_parts(target);
  remember_write(target, outcome, usable ? stored : Json::object());
  return outcome;
}

Status forget_credential(const std::string& target) {
  Status outcome = delete_gateway_credential_parts(target);
  remember_write(target, outcome, Json::object());
  return outcome;
}

// The file's members, or none when it cannot be read or is no JSON object.
std::optional<Json> read_legacy_entries(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  const int err = read_all_capped(fd, kLegacyFileCap, text);
  ::close(fd);
  if (err != 0 || text.size() > kLegacyFileCap) return std::nullopt;
  auto value = parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(value).value();
}

}  // namespace

std::string prompt_mcp_credential_target(const fs::path& data_dir, std::string_view url) {
  return "ToviDesign.PromptMcp." + sha256_hex(data_dir.string() + "\n" + std::string(url));
}

bool is_usable_credential(const Json& credential) {
  return nonempty_text(json_member(credential, "key")) ||
         nonempty_text(json_member(json_member(credential, "tokens"), "access"));
}

Status migrate_prompt_mcp_secrets(const fs::path& data_dir) {
  const fs::path file = data_dir / kLegacyFileName;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return {};
  const std::optional<Json> entries = read_legacy_entries(file);
  if (entries) {
    for (const auto& [url, entry] : entries->items()) {
      if (!is_usable_credential(entry)) continue;
      const std::string target = prompt_mcp_credential_target(data_dir, url);
      // Read straight from the store: a credential saved since the file was
      // written is newer than the file's and must win.
      auto current = read_gateway_credential_parts(target);
      if (!current) return std::move(current).error();
      if (*current && is_usable_credential(**current)) continue;
      TOVI_TRY(store_credential(target, entry));
    }
  }
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return os_error(errno, "无法删除旧版 MCP 凭据文件");
  return {};
}

Json load_prompt_mcp_credential(const fs::path& data_dir, std::string_view url) {
  (void)migrate_prompt_mcp_secrets(data_dir);  // the file stays for the next call
  const std::string target = prompt_mcp_credential_target(data_dir, url);
  uint64_t writes = 0;
  if (auto cached = cached_credential(target, writes)) return std::move(*cached);
  auto stored = read_gateway_credential_parts(target);
  if (!stored) return Json::object();  // not kept: the next call asks again
  Json value = *stored && (*stored)->is_object() ? std::move(**stored) : Json::object();
  keep_read(target, writes, value);
  return value;
}

Status save_prompt_mcp_credential(const fs::path& data_dir, std::string_view url, const Json& credential) {
  Status saved = migrate_prompt_mcp_secrets(data_dir);
  if (saved) saved = store_credential(prompt_mcp_credential_target(data_dir, url), credential);
  if (!saved) return UserError::wrap("无法保存本地 MCP 凭据", saved.error());
  return {};
}

Status delete_prompt_mcp_credential(const fs::path& data_dir, std::string_view url) {
  Status deleted = migrate_prompt_mcp_secrets(data_dir);
  if (deleted) deleted = forget_credential(prompt_mcp_credential_target(data_dir, url));
  if (!deleted) return UserError::wrap("无法删除本地 MCP 凭据", deleted.error());
  return {};
}

}  // namespace tovi
