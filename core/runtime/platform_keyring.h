// The credential store over the user's keyring (libsecret): account tokens
// and the agent token live here, never in a file. Unit tests put an
// in-memory backend in its place.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace tovi {

// Credentials: secrets of 1 to 2,400 bytes addressed by a target name, kept
// in the user's keyring. There is no plaintext fallback.

inline constexpr size_t kCredentialMaxBytes = 2400;

// The stored text, none when there is no entry.
Result<std::optional<std::string>> credential_store_read(const std::string& target);
// Replaces any entry of the same target.
Status credential_store_write(const std::string& target, std::string_view secret);
// Succeeds also when there was no entry.
Status credential_store_delete(const std::string& target);

// The raw store beneath the three calls above: the calls keep every size
// check and message, the backend only keeps bytes. A backend answers its
// failures with its own text, which becomes the cause.
struct CredentialBackend {
  std::function<Result<std::optional<std::string>>(const std::string& target)> read;
  std::function<Status(const std::string& target, std::string_view secret)> write;
  std::function<Status(const std::string& target)> remove;  // no entry is success
};

// Exposed for tests only; not part of this module's interface.
// Puts a backend (an in-memory map in unit tests) in place of the keyring;
// nullptr restores the keyring. The backend must outlive its use.
void set_credential_store_for_testing(const CredentialBackend* backend);

}  // namespace tovi
