// The files boards write: a hidden part file beside its target, filled,
// flushed and moved over the target, and the copy loop that fills it. Every
// temporary name is ".", a new zurar_unique_stem and ".part", so two writes
// of one process never meet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "shared/error.h"
#include "shared/hash.h"

namespace tovi {

// A part file created new (never through a link) in a folder. The name is
// removed when the value is dropped, whatever happened; after a successful
// finish_zurar_part there is nothing left to remove.
struct ZurarPart {
  std::filesystem::path path;
  int fd = -1;

  ZurarPart() = default;
  ZurarPart(ZurarPart&& other) noexcept;
  ZurarPart& operator=(ZurarPart&&) = delete;
  ~ZurarPart();
};

Result<ZurarPart> create_zurar_part(const std::filesystem::path& folder);

// Flushes and closes the part file, moves it over `target` and flushes the
// folder, so the target holds all of the new bytes or its old content.
Status finish_zurar_part(ZurarPart& part, const std::filesystem::path& target);

// Closes the part file and moves it over `target` without flushing either;
// for many files that sync_zurar_files then flushes together.
Status place_zurar_part(ZurarPart& part, const std::filesystem::path& target);

// Flushes everything written to the file system that holds `folder`, the
// files placed in it and their names included.
Status sync_zurar_files(const std::filesystem::path& folder);

// Copies from `in` to `out` until the end of `in` or `limit` bytes, feeding
// `hash` when given; answers the number of bytes copied.
Result<uint64_t> copy_zurar_bytes(int in, int out, uint64_t limit, Sha256Stream* hash = nullptr);

// The bytes of a file (never through a link), at most cap + 1 of them so
// that the caller tells a file over its limit.
Result<std::string> read_zurar_file(const std::filesystem::path& path, size_t cap);

// Replaces the file at `target` with `bytes` through a part file beside it.
Status write_zurar_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace tovi
