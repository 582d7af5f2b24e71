/*
 * SHA-256 through OpenSSL, either in one call or as a stream that is started, updated any number
 * of times and finished once. Hashing a file uses the stream, so memory use does not grow with the
 * file's size. The hex forms are lowercase, which is also the only form the text check accepts.
 */
#include "shared/hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "shared/paths.h"
#include "shared/text.h"

namespace tovi {
namespace {

EVP_MD_CTX* md_ctx(Sha256Stream& stream) { return static_cast<EVP_MD_CTX*>(stream.ctx.get()); }

}  // namespace

Sha256Stream sha256_stream() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // The deleter is stored with the pointer because a shared_ptr<void> could not free the context
  // by itself.
  return Sha256Stream{std::shared_ptr<void>(ctx, [](void* p) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(p)); })};
}

void sha256_update(Sha256Stream& stream, std::string_view bytes) {
  EVP_DigestUpdate(md_ctx(stream), bytes.data(), bytes.size());
}

// Finishing ends the calculation: the stream takes no more updates after this.
std::string sha256_finish_hex(Sha256Stream& stream) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md_ctx(stream), digest, &len);
  // Only the first `len` bytes are filled, 32 for SHA-256, which become 64 hex characters.
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256_digest(bytes)); }

std::string sha256_digest(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

// Hashes from the descriptor's current position to its end and leaves it open. `err` is set only
// when the answer is none.
std::optional<std::string> sha256_fd(int fd, int& err) {
  Sha256Stream stream = sha256_stream();
  // One buffer a thread for every file it hashes: a fresh zero-filled
  // megabyte per file cost more than hashing a small file.
  constexpr size_t kBuffer = 1 << 20;
  // Calls on one thread reuse this buffer, and only the `n` bytes just read are hashed, so older
  // content never gets in.
  thread_local std::unique_ptr<char[]> buf(new char[kBuffer]);
  for (;;) {
    const ssize_t n = read(fd, buf.get(), kBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return std::nullopt;
    }
    if (n == 0) break;
    sha256_update(stream, std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  return sha256_finish_hex(stream);
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return os_error(err, "无法读取文件：" + path_text(path));
  }
  int err = 0;
  auto digest = sha256_fd(fd, err);
  // The read error is already held in `err`, so close cannot disturb it, and the descriptor is
  // closed on both outcomes.
  close(fd);
  if (!digest) return os_error(err, "无法读取文件：" + path_text(path));
  return std::move(*digest);
}

}  // namespace tovi
