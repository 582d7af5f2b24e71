// An in-memory credential store for unit tests: put in place of the keyring
// while the fixture lives, with switches that make every call, or the
// writes from the n-th on, fail.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/runtime/platform_keyring.h"

namespace tovi::test {

struct MemoryStore {
  std::map<std::string, std::string> entries;
  std::optional<std::string> fail;  // every call fails with this text when set
  // Writes fail once this many have succeeded (none: never).
  std::optional<size_t> writes_before_failure;
  size_t writes = 0;
  CredentialBackend backend;

  MemoryStore() {
    backend.read = [this](const std::string& target) -> Result<std::optional<std::string>> {
      if (fail) return UserError(*fail);
      auto it = entries.find(target);
      if (it == entries.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    };
    backend.write = [this](const std::string& target, std::string_view secret) -> Status {
      if (fail) return UserError(*fail);
      if (writes_before_failure && writes >= *writes_before_failure) return UserError("keyring refused the write");
      ++writes;
      entries[target] = std::string(secret);
      return {};
    };
    backend.remove = [this](const std::string& target) -> Status {
      if (fail) return UserError(*fail);
      entries.erase(target);
      return {};
    };
  }
};

// A MemoryStore in place of the keyring for the fixture's lifetime.
struct ScopedMemoryStore {
  MemoryStore store;
  ScopedMemoryStore() { set_credential_store_for_testing(&store.backend); }
  ~ScopedMemoryStore() { set_credential_store_for_testing(nullptr); }
  ScopedMemoryStore(const ScopedMemoryStore&) = delete;
  ScopedMemoryStore& operator=(const ScopedMemoryStore&) = delete;
};

}  // namespace tovi::test
