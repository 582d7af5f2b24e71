// The secret of each linked creation platform, per library folder and per
// gateway, kept in the credential store (as multi-part entries) and never in
// library.db. A scope record in local_auth_state remembers which target a
// library uses, the other spellings of its folder that once held a copy,
// and whether the user signed the gateway out. The gateway registry, its
// sign-in and its jobs read and write credentials through the four calls
// at the end of this header.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/db.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// Another spelling of the library folder that resolves to the same folder
// but hashes to another target.
struct LegacyCredentialRoot {
  std::string path;
  std::string target;
};

struct GatewayCredentialRoots {
  std::string target;          // the target of the canonical folder
  std::filesystem::path root;  // the canonical folder
  std::vector<LegacyCredentialRoot> legacy;
};

// A scope record longer than this is refused.
inline constexpr size_t kGatewayScopeRecordMaxBytes = 16384;

// "ToviDesign.Gateway." and the SHA-256 hex of the path's text, a line feed
// and the credential key (gateway id, line feed, service URL).
std::string gateway_credential_target(const std::filesystem::path& folder, std::string_view key);

// The canonical folder and its target, plus the given spelling when it
// differs: "网关凭据必须属于明确的资料库目录" for a relative folder,
// "无法确认网关凭据所属资料库" (with the cause) when it cannot be resolved,
// "网关凭据所属资料库不是目录" when it is no folder.
Result<GatewayCredentialRoots> gateway_credential_library_root(const std::filesystem::path& folder,
                                                               std::string_view key);

// The record under "gateway-scope:<target>", none without a row. Fails
// with "网关凭据范围记录过大" or "网关凭据范围记录无效".
Result<std::optional<Json>> read_gateway_scope_record(Connection& db, const GatewayCredentialRoots& roots);
Status write_gateway_scope_record(Connection& db, const GatewayCredentialRoots& roots, bool revoked);
// Appends the spellings the record remembers (its first 8 "legacyRoots")
// that still resolve to the canonical folder.
void legacy_credential_roots(GatewayCredentialRoots& roots, std::string_view key, const std::optional<Json>& record);

// The stored {"key", "tokens"}, none when there is none or the user signed
// out. A copy found only under another spelling of the folder is adopted.
// Copies under other spellings are removed only outside a transaction, so
// that a rolled-back settings change never loses the only copy.
Result<std::optional<Json>> read_gateway_credential(Connection& db, const std::filesystem::path& folder,
                                                    std::string_view key);
Status write_gateway_credential(Connection& db, const std::filesystem::path& folder, std::string_view key,
                                const Json& credential);
// Signs out: refused inside a transaction ("网关退出必须在设置事务提交后执行"),
// so that it happens only after the settings change is committed.
Status delete_gateway_credential(Connection& db, const std::filesystem::path& folder, std::string_view key);
// Makes sure a scope record exists, adopting a copy under another spelling.
Status confirm_gateway_credential_scope(Connection& db, const std::filesystem::path& folder, std::string_view key);

}  // namespace tovi
