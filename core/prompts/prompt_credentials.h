// The prompt service's credential per service URL: a pasted bearer key or
// OAuth tokens, kept only in the credential store (as multi-part entries),
// never in library.db, the settings or a plain file. An older plain file of
// the data folder is moved into the store once and then deleted.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// "ToviDesign.PromptMcp." and the SHA-256 hex of the data folder, a line
// feed and the service URL exactly as given: two libraries keep separate
// credentials for one service.
std::string prompt_mcp_credential_target(const std::filesystem::path& data_dir, std::string_view url);

// True when "key" is a non-empty text or "tokens"."access" is one.
bool is_usable_credential(const Json& credential);

// The stored {"key", "tokens"}, or an empty object when nothing usable can
// be read: a failed read must lead to a new authorization, not an error.
// What this process read or wrote last is kept per target and answered
// without asking the keyring again, until this process saves or deletes it.
Json load_prompt_mcp_credential(const std::filesystem::path& data_dir, std::string_view url);
// Stores {"key", "tokens"} of `credential` when usable, else removes the
// stored one. Fails with "无法保存本地 MCP 凭据" and the cause.
Status save_prompt_mcp_credential(const std::filesystem::path& data_dir, std::string_view url, const Json& credential);
// Fails with "无法删除本地 MCP 凭据" and the cause; nothing stored is success.
Status delete_prompt_mcp_credential(const std::filesystem::path& data_dir, std::string_view url);

// Moves the usable entries of prompt-mcp-secrets.json (service URL →
// credential) into the store, never over a usable stored one, then deletes
// the file; a failed write keeps the file for the next try. The three
// operations above run it first.
Status migrate_prompt_mcp_secrets(const std::filesystem::path& data_dir);

}  // namespace tovi
