// Reads the directory of a ZIP archive held in memory: the end record (found
// by searching back from the end), the central directory's entries one by
// one, and an entry's local header. The EPUB reader opens books through
// this. ZIP64 archives are not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "shared/formats/walk_stop.h"

namespace tovi {

struct ZipEnd {
  size_t offset = 0;
  uint16_t disk = 0;
  uint16_t directory_disk = 0;
  uint16_t entries_on_disk = 0;
  uint16_t entries = 0;
  uint32_t directory_size = 0;
  uint32_t directory_offset = 0;
  uint16_t comment_length = 0;
};

// The end record nearest the end whose comment ends exactly at the end of
// the bytes, searched within the last 22 + 65535 bytes.
std::optional<ZipEnd> find_zip_end(std::string_view bytes);

struct ZipEntry {
  size_t offset = 0;  // of the entry's central header
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint32_t compressed_size = 0;
  uint32_t size = 0;
  uint32_t local_offset = 0;
  std::string_view name;
  std::string_view extra;
  std::string_view comment;
};

// next() gives the central directory entries the end record counts, in
// order, or none with `stop` saying why: kEnd after the last one,
// kMalformed for a header without its signature, kTruncated for a fixed
// header that runs past the bytes, kOverrun for an entry that runs past the
// directory's end. After kEnd, `at` says where the last entry ended.
struct ZipDirectoryWalk {
  std::string_view bytes;
  uint64_t at = 0;
  uint64_t end = 0;  // the directory's end, as the end record gives it
  uint32_t left = 0;
  WalkStop stop = WalkStop::kNone;

  std::optional<ZipEntry> next();
};

ZipDirectoryWalk walk_zip_directory(std::string_view bytes, const ZipEnd& end);

struct ZipLocalHeader {
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t name_length = 0;
  uint16_t extra_length = 0;
  uint64_t data_offset = 0;  // where the entry's stored bytes start
};

// The local header at `offset`, or none with `why` kMalformed (no
// signature there) or kTruncated (its 30 fixed bytes run past the end).
std::optional<ZipLocalHeader> read_zip_local_header(std::string_view bytes, uint64_t offset, WalkStop& why);

}  // namespace tovi
