// Board packages (".toviboard"): one file with the board document and the
// bytes of every asset and PDF it shows, and the way back in, where the
// package becomes a new board whose media join this library.
//
// Layout: "TOVIBOARD1\n", the header length L as 4 big-endian bytes, the
// header (compact JSON {"files": [...], "zurar": document}), then the bytes
// of every file of "files" back to back; nothing may follow.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/app_state.h"

namespace tovi {

inline constexpr uint32_t kMaxZurarHeaderBytes = 25165824;

struct ZurarPackageEntry {
  int64_t asset = 0;
  std::string name;
  uint64_t size = 0;
};

// A package whose header and lengths passed every check, with the reader
// standing at the first file's bytes.
struct ZurarPackageHeader {
  Json document;  // normalised
  std::vector<ZurarPackageEntry> entries;
};

// Writes the package of `document` to `target` through a part file; a
// failure leaves the target as it was.
Status pack_zurar(AppState& state, const Json& document, const std::filesystem::path& target);

// Reads and checks everything but the files' bytes from `fd` (at its
// start), for a file of `length` bytes.
Result<ZurarPackageHeader> read_zurar_package_header(int fd, uint64_t length);

// Opens a package as a new board (create_zurar's answer). A failure leaves
// no board, no row and no extraction folder.
Result<Json> unpack_zurar_package(AppState& state, const std::filesystem::path& path);

// Every "/", "\" and ":" becomes "_".
std::string replace_path_separators(std::string_view text);

}  // namespace tovi
