// The two operations that read media content: verify_media, one step of
// the background work that fills in and renews the SHA-256 of media_files
// (called again and again by the media checksum thread on its own
// connection), and copy_file_verified, the copy with which backup and
// restore move every file and prove it arrived unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/runtime/app_state.h"
#include "shared/error.h"

namespace tovi {

// Hashes the next due file and stores its checksum, or stamps the attempt
// when the file cannot be read whole and unchanged. True when a due row
// was handled or, while the file gate is closed, put off; false when none
// was due; only database errors fail.
Result<bool> verify_media(AppState& state);

struct VerifiedCopy {
  uint64_t bytes = 0;
  std::string sha256;
};

// Copies `source` to `destination`, a file that must not exist yet (its
// folders are created), flushes it, and proves by checksums that the copy
// equals the source and the source did not change meanwhile.
Result<VerifiedCopy> copy_file_verified(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace tovi
