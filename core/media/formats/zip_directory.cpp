/*
 * Reads a ZIP archive from the back: the end record gives the position, size and entry count of
 * the central directory, the walk then yields its entries, and each entry's local offset leads to
 * the header in front of its data. Names, extras and comments are views into the archive bytes, so
 * those must outlive the entries.
 */
#include "core/media/formats/zip_directory.h"

#include "shared/formats/byte_reader.h"

namespace tovi {
namespace {

constexpr uint32_t kEndSignature = 0x06054B50;
constexpr uint32_t kCentralSignature = 0x02014B50;
constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr size_t kEndBytes = 22;
constexpr size_t kEndSearchBytes = kEndBytes + 65535;
constexpr size_t kCentralBytes = 46;
constexpr size_t kLocalBytes = 30;

}  // namespace

std::optional<ZipEnd> find_zip_end(std::string_view bytes) {
  const uint64_t length = bytes.size();
  if (length < kEndBytes) return std::nullopt;
  const uint64_t lowest = length > kEndSearchBytes ? length - kEndSearchBytes : 0;
  // The position is unsigned, so the loop leaves through the break at `lowest` rather than by
  // counting below zero. For 100000 bytes it runs from 99978 down to 34443.
  for (uint64_t at = length - kEndBytes;; --at) {
    if (le32_at(bytes, at) == kEndSignature) {
      ByteReader r{bytes, static_cast<size_t>(at) + 4};
      ZipEnd end;
      end.offset = static_cast<size_t>(at);
      end.disk = *r.le16();
      end.directory_disk = *r.le16();
      end.entries_on_disk = *r.le16();
      end.entries = *r.le16();
      end.directory_size = *r.le32();
      end.directory_offset = *r.le32();
      end.comment_length = *r.le16();
      // The signature bytes may also occur by chance inside a comment, so the comment length has
      // to fit too: in 122 bytes, a record at 90 needs a length of 10, as 90 + 22 + 10 = 122.
      if (at + kEndBytes + end.comment_length == length) return end;
    }
    if (at == lowest) break;
  }
  return std::nullopt;
}

ZipDirectoryWalk walk_zip_directory(std::string_view bytes, const ZipEnd& end) {
  // Widened before adding, since two 32-bit values can exceed 32 bits and would wrap to a small,
  // wrong end.
  return ZipDirectoryWalk{bytes, end.directory_offset, uint64_t{end.directory_offset} + end.directory_size,
                          end.entries};
}

std::optional<ZipEntry> ZipDirectoryWalk::next() {
  if (stop != WalkStop::kNone) return std::nullopt;
  // Tested before any bytes are read, so an archive with no entries ends normally with kEnd.
  if (left == 0) {
    stop = WalkStop::kEnd;
    return std::nullopt;
  }
  if (le32_at(bytes, at) != kCentralSignature) {
    stop = WalkStop::kMalformed;
    return std::nullopt;
  }
  if (!fits(bytes.size(), at, kCentralBytes)) {
    stop = WalkStop::kTruncated;
    return std::nullopt;
  }
  ByteReader r{bytes, static_cast<size_t>(at)};
  ZipEntry entry;
  entry.offset = r.at;
  r.skip(8);
  entry.flags = *r.le16();
  entry.method = *r.le16();
  r.skip(4);  // modification time and date
  entry.crc32 = *r.le32();
  entry.compressed_size = *r.le32();
  entry.size = *r.le32();
  const uint16_t name_length = *r.le16();
  const uint16_t extra_length = *r.le16();
  const uint16_t comment_length = *r.le16();
  r.skip(8);  // disk number, internal and external attributes
  entry.local_offset = *r.le32();
  // Lengths of 16 bits each on a 64-bit position cannot overflow.
  const uint64_t next_at = at + kCentralBytes + name_length + extra_length + comment_length;
  // The end comes from the archive's own fields and may lie past the input, so both limits are
  // needed before the views below are cut.
  if (next_at > end || next_at > bytes.size()) {
    stop = WalkStop::kOverrun;
    return std::nullopt;
  }
  // The reads and skips above add up to the 46 fixed bytes, which leaves the reader at the name.
  entry.name = bytes.substr(r.at, name_length);
  entry.extra = bytes.substr(r.at + name_length, extra_length);
  entry.comment = bytes.substr(r.at + name_length + extra_length, comment_length);
  // The cursor and the count change only for a complete entry; after a failure `at` still points
  // at the entry that failed.
  at = next_at;
  --left;
  return entry;
}

std::optional<ZipLocalHeader> read_zip_local_header(std::string_view bytes, uint64_t offset, WalkStop& why) {
  if (le32_at(bytes, offset) != kLocalSignature) {
    why = WalkStop::kMalformed;
    return std::nullopt;
  }
  if (!fits(bytes.size(), offset, kLocalBytes)) {
    why = WalkStop::kTruncated;
    return std::nullopt;
  }
  ByteReader r{bytes, static_cast<size_t>(offset) + 6};
  ZipLocalHeader header;
  header.flags = *r.le16();
  header.method = *r.le16();
  r.skip(16);  // time, date, CRC and sizes: the central directory's count
  header.name_length = *r.le16();
  header.extra_length = *r.le16();
  // Uses the name and extra lengths of the local header, which can differ from those in the
  // central directory. Only the 30 fixed bytes have been checked against the input, not this
  // position.
  header.data_offset = offset + kLocalBytes + header.name_length + header.extra_length;
  return header;
}

}  // namespace tovi
