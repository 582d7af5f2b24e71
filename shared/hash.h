// SHA-256 over bytes and over files (streamed), as 64 lower-case hex digits.
// Used wherever content is identified: media checksums, journal moves,
// report drafts.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace tovi {

std::string sha256_hex(std::string_view bytes);
// True for text as sha256_hex writes it: 64 lower-case hex digits.
bool is_sha256_hex(std::string_view text);
// The 32 bytes of the digest itself (PKCE challenges).
std::string sha256_digest(std::string_view bytes);
// A SHA-256 fed piece by piece, for copies that hash exactly the bytes
// they write.
struct Sha256Stream {
  std::shared_ptr<void> ctx;  // the library's digest context
};
Sha256Stream sha256_stream();
void sha256_update(Sha256Stream& stream, std::string_view bytes);
// The digest of everything fed so far; the stream is spent afterwards.
std::string sha256_finish_hex(Sha256Stream& stream);

// Streams the file; the error carries the system's reason.
Result<std::string> sha256_file(const std::filesystem::path& path);
// Streams an open file from its current position to its end in 1 MiB
// blocks; on a failed read, none with the read's errno in `err`. The
// caller words the failure and keeps the descriptor.
std::optional<std::string> sha256_fd(int fd, int& err);

}  // namespace tovi
