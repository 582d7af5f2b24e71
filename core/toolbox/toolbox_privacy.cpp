/*
 * Writes a copy of a JPEG, PNG or WebP image without its metadata, leaving the encoded picture
 * data as it is. strip_metadata reads the whole file, picks a container walker by extension and
 * writes the output only after that walker has succeeded. The walkers copy pieces verbatim, leave
 * out metadata pieces and hand EXIF blocks to rewrite_exif. Scope "all" reduces EXIF to the
 * orientation; scope "gps" blanks the position and keeps the rest at its old offsets. Container
 * lengths, checksums and flags are rebuilt wherever a piece changed.
 */
#include "core/toolbox/toolbox_privacy.h"

#include <zlib.h>

#include <array>
#include <system_error>
#include <utility>
#include <vector>

#include "core/media/formats/jpeg_segments.h"
#include "core/runtime/media_kinds.h"
#include "core/toolbox/toolbox_process.h"
#include "shared/files.h"
#include "shared/formats/byte_reader.h"
#include "shared/formats/png_chunks.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// 128 MiB. It bounds the input file and also the text that inflate_text may produce.
constexpr size_t kMaxInputBytes = size_t{128} << 20;
// The explicit length keeps the two zero bytes; built from the bare literal, the view would end at
// the first one.
constexpr std::string_view kExifPrefix{"Exif\0\0", 6};
// Every XMP property of the EXIF schema that places the picture (latitude,
// longitude, altitude, the receiver's state) is named exif:GPS…; a packet
// without that text carries no position.
constexpr std::string_view kXmpPosition = "exif:GPS";
// The 17 characters of the keyword and its terminating zero, so a longer keyword with the same
// beginning does not match.
constexpr std::string_view kPngXmpKeyword{"XML:com.adobe.xmp\0", 18};

// The cast matters where char is signed: there a raw 0xFF byte would compare as -1. The caller
// must have checked `at`.
uint8_t byte_at(std::string_view d, size_t at) { return static_cast<uint8_t>(d[at]); }

// TIFF fields at offsets the callers have checked; a field past the end
// reads as 0 rather than out of bounds.
uint16_t read16(std::string_view d, size_t at, bool le) { return u16_at(d, at, !le).value_or(0); }

uint32_t read32(std::string_view d, size_t at, bool le) { return u32_at(d, at, !le).value_or(0); }

// Overwrites two bytes in place, which must already exist in the string.
void write16(std::string& d, size_t at, uint16_t v, bool le) {
  d[at] = static_cast<char>(le ? v & 0xFF : v >> 8);
  d[at + 1] = static_cast<char>(le ? v >> 8 : v & 0xFF);
}

// Writes two halves in the order the byte order asks for: 0x0A0B0C0D becomes 0D 0C 0B 0A when
// little-endian and 0A 0B 0C 0D otherwise.
void write32(std::string& d, size_t at, uint32_t v, bool le) {
  write16(d, at, static_cast<uint16_t>(le ? v & 0xFFFF : v >> 16), le);
  write16(d, at + 2, static_cast<uint16_t>(le ? v >> 16 : v & 0xFFFF), le);
}

// PNG stores chunk lengths and checksums with the high byte first.
void append_be32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16 & 0xFF);
  out += static_cast<char>(v >> 8 & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

// RIFF, the container of WebP, stores sizes with the low byte first.
void append_le32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>(v >> shift & 0xFF);
}

// Sizes in bytes of the twelve TIFF 6.0 field types 1 to 12.
constexpr std::array<uint64_t, 13> kTypeSizes = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};

constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kGpsPointerTag = 0x8825;
constexpr uint16_t kExifPointerTag = 0x8769;
constexpr uint16_t kInteropPointerTag = 0xA005;

// Half-open: begin belongs to the range, end does not. 64 bits keep sums of 32-bit offsets and
// sizes from wrapping.
struct Range {
  uint64_t begin = 0;
  uint64_t end = 0;
};

// Ranges that only touch, such as 8 to 20 and 20 to 30, do not overlap; an empty range at
// another's border does not either.
bool overlaps(const Range& a, const Range& b) { return a.begin < b.end && b.begin < a.end; }

// The span of a directory at `offset` (count, entries, next offset), when
// the whole of it lies inside the structure.
std::optional<Range> directory_span(std::string_view tiff, uint64_t offset, bool le) {
  // The TIFF header takes the first 8 bytes, so no directory can begin there; this also turns away
  // a zero offset, which means "none".
  if (offset < 8 || offset + 2 > tiff.size()) return std::nullopt;
  // Two bytes of count, 12 per entry and 4 for the next offset: one entry at offset 8 ends at 8 +
  // 2 + 12 + 4 = 26.
  const uint64_t end = offset + 2 + 12 * uint64_t{read16(tiff, offset, le)} + 4;
  if (end > tiff.size()) return std::nullopt;
  return Range{offset, end};
}

// The offset a pointer entry (one LONG or IFD value) of the directory at
// `span` names for `tag`.
std::optional<uint32_t> pointer_in(std::string_view tiff, const Range& span, uint16_t tag, bool le) {
  // Relies on `span` being already checked against the structure; the entry offsets below are not
  // tested again.
  const uint16_t count = read16(tiff, span.begin, le);
  for (uint16_t i = 0; i < count; ++i) {
    const size_t entry = span.begin + 2 + 12 * size_t{i};
    const uint16_t type = read16(tiff, entry + 2, le);
    // Type 4 is LONG and 13 is IFD. A single value of 4 bytes sits in the entry itself, so the
    // last field is the offset. The first matching entry wins.
    if (read16(tiff, entry, le) == tag && (type == 4 || type == 13) && read32(tiff, entry + 4, le) == 1)
      return read32(tiff, entry + 8, le);
  }
  return std::nullopt;
}

// The directories besides IFD0 that a GPS value must not share bytes with:
// the Exif directory, its interoperability directory and IFD1 (the
// thumbnail's), as far as their pointers lead to whole directories.
std::vector<Range> other_directories(std::string_view tiff, const TiffHeader& header) {
  const bool le = header.little_endian;
  // The same sum as in directory_span, without a check because read_tiff_header has already proved
  // that IFD0 lies inside.
  const Range ifd0{header.ifd0, header.ifd0 + 2 + 12 * uint64_t{header.entries} + 4};
  std::vector<Range> spans;
  if (auto exif = pointer_in(tiff, ifd0, kExifPointerTag, le)) {
    // The interoperability pointer lives in the Exif directory, so it can be followed only once
    // that directory is known to be whole.
    if (auto span = directory_span(tiff, *exif, le)) {
      spans.push_back(*span);
      if (auto interop = pointer_in(tiff, *span, kInteropPointerTag, le))
        if (auto inner = directory_span(tiff, *interop, le)) spans.push_back(*inner);
    }
  }
  // The last four bytes of IFD0 name the next directory. Zero means there is none, and
  // directory_span answers that with no span.
  if (auto ifd1 = directory_span(tiff, read32(tiff, ifd0.end - 4, le), le)) spans.push_back(*ifd1);
  return spans;
}

// The 26-byte little-endian structure that holds nothing but `orientation`.
std::string orientation_only(uint16_t orientation) {
  // The length is given because the literal contains zero bytes. 18 bytes here, 2 of value and 6
  // of zeros make the 26.
  std::string tiff("II\x2A\x00\x08\x00\x00\x00\x01\x00\x12\x01\x03\x00\x01\x00\x00\x00", 18);
  tiff += static_cast<char>(orientation & 0xFF);
  tiff += static_cast<char>(orientation >> 8);
  tiff.append(6, '\0');  // the value's padding, then no next directory
  return tiff;
}

// An empty result tells the walkers to leave the whole block out. The prefix found on the input is
// put back in front of the new structure.
std::optional<std::string> keep_orientation_only(std::string_view prefix, std::string_view tiff) {
  auto header = read_tiff_header(tiff);
  if (!header) return std::nullopt;  // a damaged block simply goes
  const bool le = header->little_endian;
  for (uint16_t i = 0; i < header->entries; ++i) {
    const size_t entry = header->ifd0 + 2 + 12 * size_t{i};
    // Accepts only one value of type SHORT (3); an entry with this tag in another shape is passed
    // over and the search goes on.
    if (read16(tiff, entry, le) != kOrientationTag || read16(tiff, entry + 2, le) != 3 ||
        read32(tiff, entry + 4, le) != 1)
      continue;
    // A SHORT occupies the first two bytes of the 4-byte value field in either byte order.
    const uint16_t value = read16(tiff, entry + 8, le);
    // Orientation 1 is the normal position, so dropping the block changes nothing on display; 0
    // and values above 8 are not defined. Only 2 to 8 need a block of their own.
    if (value < 2 || value > 8) return std::nullopt;
    return std::string(prefix) + orientation_only(value);
  }
  return std::nullopt;
}

// Works in two passes: the first checks all GPS directories and collects their byte ranges, the
// second edits a copy. An error thus leaves nothing half changed. The result has the length of the
// input, because offsets stored elsewhere in the block point at fixed positions.
Result<std::string> erase_gps(std::string_view prefix, std::string_view tiff) {
  auto header = read_tiff_header(tiff);
  if (!header) return std::move(header).error();
  const bool le = header->little_endian;
  const size_t count = header->entries;
  std::vector<Range> erased;
  std::vector<bool> removed(count, false);
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = header->ifd0 + 2 + 12 * i;
    if (read16(tiff, entry, le) != kGpsPointerTag) continue;
    if (read16(tiff, entry + 2, le) != 4 || read32(tiff, entry + 4, le) != 1) return UserError("GPS 目录类型无效");
    const uint64_t g = read32(tiff, entry + 8, le);
    // The count can be read only when its two bytes exist, so this test comes before the read and
    // the full bounds test after it.
    if (g + 2 > tiff.size()) return UserError("EXIF 内容截断");
    const uint64_t n = read16(tiff, g, le);
    if (g < 8 || n > 256 || g + 2 + 12 * n + 4 > tiff.size()) return UserError("GPS 目录损坏");
    // The directory's own bytes: with 2 fields that is 24 + 6 = 30, the 6 being the count and the
    // next offset.
    erased.push_back({g, g + 12 * n + 6});
    for (uint64_t k = 0; k < n; ++k) {
      const size_t field = g + 2 + 12 * k;
      const uint16_t type = read16(tiff, field + 2, le);
      // Guards the table lookup below, which has entries only up to index 12. An unknown type has
      // no known size, so its data could not be erased reliably.
      if (type < 1 || type > 12) return UserError("GPS 数据类型不受支持，未修改文件");
      const uint64_t size = kTypeSizes[type] * read32(tiff, field + 4, le);
      // Values of up to 4 bytes sit inside the entry and are covered by the directory's range.
      // Three RATIONAL values take 3 × 8 = 24 bytes and are stored elsewhere, so their range is
      // added.
      if (size < 5) continue;
      const uint64_t offset = read32(tiff, field + 8, le);
      if (size > 16777216 || offset < 8 || offset + size > tiff.size()) return UserError("GPS 数据超出 EXIF 边界");
      erased.push_back({offset, offset + size});
    }
    // Only marked here; the loop goes on, so a second GPS pointer in the same directory is handled
    // as well.
    removed[i] = true;
  }
  // Without a GPS pointer the block goes back byte for byte.
  if (erased.empty()) return std::string(prefix) + std::string(tiff);

  // Zeroing bytes that another directory also uses would leave the copy's
  // remaining metadata corrupt, so such a file is refused unchanged.
  const Range ifd0{header->ifd0, header->ifd0 + 2 + 12 * uint64_t{count} + 4};
  std::vector<Range> kept_directories = other_directories(tiff, *header);
  kept_directories.push_back(ifd0);
  for (const Range& range : erased)
    for (const Range& directory : kept_directories)
      if (overlaps(range, directory)) return UserError("GPS 数据与主目录重叠，未修改文件");

  // From here on nothing can be refused: reads come from the untouched `tiff`, writes go to `out`.
  std::string out(tiff);
  // Replaces each range by as many zeros, so the length does not change and ranges that overlap
  // each other do no harm.
  for (const Range& range : erased) out.replace(range.begin, range.end - range.begin, range.end - range.begin, '\0');
  size_t kept = 0;
  // Closes the gaps in IFD0. With three entries and the second removed, the third moves from
  // offset 26 to offset 14 of the directory. Reading from the original means an earlier move
  // cannot spoil a later one.
  for (size_t i = 0; i < count; ++i) {
    if (removed[i]) continue;
    out.replace(ifd0.begin + 2 + 12 * kept, 12, tiff.substr(ifd0.begin + 2 + 12 * i, 12));
    ++kept;
  }
  write16(out, ifd0.begin, static_cast<uint16_t>(kept), le);
  const size_t next_at = ifd0.begin + 2 + 12 * kept;
  // Readers expect the next-directory offset right after the last entry, so it has to move up with
  // them; otherwise the thumbnail's directory would be lost.
  out.replace(next_at, 4, tiff.substr(ifd0.end - 4, 4));
  // Clears the space left behind, 12 bytes for each removed entry, where stale entry data would
  // otherwise remain.
  out.replace(next_at + 4, ifd0.end - next_at - 4, ifd0.end - next_at - 4, '\0');
  return std::string(prefix) + out;
}

// The inflated text of a compressed iTXt, or none when it does not inflate
// within the input limit.
std::optional<std::string> inflate_text(std::string_view compressed) {
  z_stream zs{};
  // The zeroed stream selects zlib's default allocators. A failed init needs no inflateEnd; after
  // success the single call below serves each outcome.
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  std::array<char, 65536> buffer;
  int rc = Z_OK;
  // The limit is tested between rounds, so the output can pass it by at most one 64 KiB buffer.
  // Leaving that way keeps rc at Z_OK, which the check after the loop treats as failure.
  while (rc == Z_OK && out.size() <= kMaxInputBytes) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
    zs.avail_out = buffer.size();
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - zs.avail_out);
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) rc = Z_BUF_ERROR;  // input ended early
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

bool carries_position(std::string_view text) { return text.find(kXmpPosition) != std::string_view::npos; }

// A PNG iTXt chunk's data that holds an XMP packet with a position. A
// compressed packet that cannot be read is counted as one: scope "gps"
// must not report success over a position it could not look at.
bool png_xmp_with_position(std::string_view data) {
  // After the keyword come a compression flag, a method byte, two texts that end in a zero byte,
  // and then the packet.
  if (!data.starts_with(kPngXmpKeyword)) return false;
  const size_t flags = kPngXmpKeyword.size();
  if (data.size() < flags + 2) return false;
  size_t at = flags + 2;
  for (int field = 0; field < 2; ++field) {  // language tag, translated keyword
    at = data.find('\0', at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  const std::string_view text = data.substr(at);
  // A flag of 0 means the packet is stored as plain text.
  if (data[flags] == 0) return carries_position(text);
  const auto inflated = inflate_text(text);
  return !inflated || carries_position(*inflated);
}

// The markers stripping copies through without a length: a second SOI or a
// stray FF 00 is read as a segment, as it always was.
bool stands_alone_when_stripping(uint8_t m) { return m == 0x01 || (m >= 0xD0 && m <= 0xD7) || m == 0xD9; }

// Turns the walker's reason for stopping into the message shown; used both for the segment walk
// and for the skip over scan data.
UserError jpeg_walk_error(JpegStop stop) {
  switch (stop) {
    case JpegStop::kEnd:
      return UserError("JPEG 文件不完整");
    case JpegStop::kNoMarker:
      return UserError("JPEG 段无效");
    case JpegStop::kCutInMarker:
      return UserError("JPEG 内容截断");
    case JpegStop::kCutInLength:
      return UserError("EXIF 内容截断");
    case JpegStop::kCutInScan:
      return UserError("JPEG 扫描内容截断");
    case JpegStop::kCutInScanMarker:
      return UserError("JPEG 扫描标记截断");
    default:
      return UserError("JPEG 段长度无效");
  }
}

// Copies segment by segment until the end marker. Running out of segments before it is an error,
// so a cut file yields no output.
Result<std::string> strip_jpeg(std::string_view d, bool gps_only) {
  if (d.size() < 2 || byte_at(d, 0) != 0xFF || byte_at(d, 1) != 0xD8) return UserError("JPEG 文件头无效");
  std::string out(d.substr(0, 2));
  JpegWalk walk{d};
  walk.stands_alone = stands_alone_when_stripping;
  for (;;) {
    const auto segment = walk.next();
    if (!segment) return jpeg_walk_error(walk.stop);
    const std::string_view whole = d.substr(segment->offset, segment->end - segment->offset);
    if (segment->standalone) {
      out.append(whole);
      if (segment->marker != 0xD9) continue;
      // Bytes after the end marker are kept when only the position is removed, and dropped when
      // all metadata goes.
      if (gps_only) out.append(d.substr(segment->end));
      return out;
    }
    if (segment->cut) return UserError("JPEG 段长度无效");
    const uint8_t m = segment->marker;
    const std::string_view payload = segment->payload;
    // Coded picture data follows this header without a length of its own, so skip_scan finds where
    // it ends. Progressive files have several scans; the loop therefore goes on.
    if (m == 0xDA) {
      const auto scan_end = walk.skip_scan();
      if (!scan_end) return jpeg_walk_error(walk.stop);
      out.append(d.substr(segment->offset, *scan_end - segment->offset));
      continue;
    }
    if (m == 0xE1 && payload.size() >= 6 && payload.starts_with(kExifPrefix)) {
      auto block = rewrite_exif(payload, gps_only);
      if (!block) return std::move(block).error();
      if (!*block) continue;
      out += '\xFF';
      out += '\xE1';
      // The stored length counts its own two bytes: an orientation block of 6 + 26 = 32 gives 34,
      // written 00 22. Neither scope lets a block grow past what fitted before, so 16 bits are
      // enough.
      out += static_cast<char>(((**block).size() + 2) >> 8);
      out += static_cast<char>(((**block).size() + 2) & 0xFF);
      out += **block;
      continue;
    }
    // The MPF index holds offsets to further pictures in the same file, which would point wrong
    // once segments are removed. Both scopes refuse such files.
    if (m == 0xE2 && payload.size() >= 4 && payload.starts_with(std::string_view("MPF\0", 4)))
      return UserError("多图 JPEG/MPO 请先导出单张图片后清除元数据");
    // Drops the remaining APP1 segments, APP13 and comments. Other segments, such as APP2 with the
    // colour profile, are copied because they can affect how the picture looks.
    if (!gps_only && (m == 0xE1 || m == 0xED || m == 0xFE)) continue;
    // An XMP packet that holds a position is removed whole rather than edited.
    if (gps_only && m == 0xE1 && payload.starts_with("http://ns.adobe.com/") && carries_position(payload)) continue;
    out.append(whole);
  }
}

Result<std::string> strip_png(std::string_view d, bool gps_only) {
  if (d.size() < 8 || !d.starts_with(kPngSignature)) return UserError("PNG 文件头无效");
  std::string out(kPngSignature);
  PngWalk walk{d};
  for (;;) {
    const auto chunk = walk.next();
    if (!chunk && walk.stop == WalkStop::kEnd) return UserError("PNG 文件不完整或含尾随内容");
    if (!chunk && walk.stop == WalkStop::kTruncated) return UserError("PNG 块截断");
    if (!chunk) return UserError("PNG 块长度无效");
    const std::string_view type = chunk->type;
    if (type == "eXIf") {
      auto block = rewrite_exif(chunk->data, gps_only);
      if (!block) return std::move(block).error();
      if (!*block) continue;
      // The PNG checksum covers type and data but not the length, so the two are joined before
      // crc32 runs.
      const std::string typed = "eXIf" + **block;
      append_be32(out, static_cast<uint32_t>((**block).size()));
      out += typed;
      append_be32(out, static_cast<uint32_t>(
                           crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
      continue;
    }
    // The three text chunk types and the modification time go in scope "all"; the rest is copied
    // with its original checksum.
    if (!gps_only && (type == "tEXt" || type == "iTXt" || type == "zTXt" || type == "tIME")) continue;
    if (gps_only && type == "iTXt" && png_xmp_with_position(chunk->data)) continue;
    out.append(chunk->whole);
    if (type == "IEND") {
      // IEND has to be the last thing in the file; trailing bytes are refused in both scopes.
      if (walk.at != d.size()) return UserError("PNG 文件不完整或含尾随内容");
      return out;
    }
  }
}

Result<std::string> strip_webp(std::string_view d, bool gps_only) {
  const size_t n = d.size();
  if (n < 12 || !d.starts_with("RIFF") || d.substr(8, 4) != "WEBP") return UserError("WebP 文件头无效");
  // The RIFF size leaves out the first 8 bytes: a file of 100 bytes must say 92.
  if (uint64_t{read32(d, 4, true)} + 8 != n) return UserError("WebP 文件长度无效");
  std::string out(d.substr(0, 12));
  std::optional<size_t> flags_at;
  bool exif_written = false, xmp_dropped = false, xmp_kept = false;
  for (size_t p = 12; p < n;) {
    if (n - p < 8) return UserError("WebP 块截断");
    const uint64_t size = read32(d, p + 4, true);
    // Chunks are padded to an even length and the padding is not counted in the size: a size of 5
    // takes 8 + 5 + 1 = 14 bytes.
    const uint64_t total = 8 + size + (size & 1);
    if (p + total > n) return UserError("WebP 块长度无效");
    const std::string_view fourcc = d.substr(p, 4);
    const std::string_view data = d.substr(p + 8, size);
    const std::string_view chunk = d.substr(p, total);
    p += total;
    if (fourcc == "EXIF") {
      auto block = rewrite_exif(data, gps_only);
      if (!block) return std::move(block).error();
      if (!*block) continue;
      out += "EXIF";
      append_le32(out, static_cast<uint32_t>((**block).size()));
      out += **block;
      if ((**block).size() & 1) out += '\0';
      exif_written = true;
      continue;
    }
    if (fourcc == "XMP " && (!gps_only || carries_position(data))) {
      xmp_dropped = true;
      continue;
    }
    if (fourcc == "XMP ") xmp_kept = true;
    if (fourcc == "VP8X") {
      if (size < 10) return UserError("WebP VP8X 块无效");
      // Remembers where the flag byte will land in `out`: the chunk is appended just below, and
      // its data starts after an 8-byte header. The flags can be settled only after the loop, as
      // EXIF and XMP chunks may still follow.
      flags_at = out.size() + 8;
    }
    out.append(chunk);
  }
  if (flags_at) {
    constexpr uint8_t kXmpFlag = 0x04, kExifFlag = 0x08;
    uint8_t flags = byte_at(out, *flags_at);
    // The XMP flag is cleared only when a packet was dropped and none remains; the EXIF flag
    // simply follows whether a block was written.
    if (xmp_dropped && !xmp_kept) flags &= static_cast<uint8_t>(~kXmpFlag);
    flags = exif_written ? (flags | kExifFlag) : (flags & static_cast<uint8_t>(~kExifFlag));
    out[*flags_at] = static_cast<char>(flags);
  }
  // The total is known only now, so the size copied with the header is overwritten.
  write32(out, 4, static_cast<uint32_t>(out.size() - 8), true);
  return out;
}

}  // namespace

// Each read is preceded by the length test it needs. Success promises that the whole of IFD0, up
// to 1024 entries and the next offset, lies inside `tiff`; keep_orientation_only and erase_gps
// read entries on the strength of that.
Result<TiffHeader> read_tiff_header(std::string_view tiff) {
  if (tiff.size() < 2 || (!tiff.starts_with("II") && !tiff.starts_with("MM"))) return UserError("EXIF 字节序无效");
  const bool le = tiff[0] == 'I';
  if (tiff.size() < 4) return UserError("EXIF 内容截断");
  if (read16(tiff, 2, le) != 42) return UserError("不支持此 EXIF 结构");
  if (tiff.size() < 8) return UserError("EXIF 内容截断");
  const uint64_t offset = read32(tiff, 4, le);
  if (offset < 8) return UserError("EXIF 目录偏移无效");
  if (offset + 2 > tiff.size()) return UserError("EXIF 内容截断");
  const uint64_t count = read16(tiff, offset, le);
  if (count > 1024 || offset + 12 * count + 6 > tiff.size()) return UserError("EXIF 目录损坏");
  return TiffHeader{static_cast<uint32_t>(offset), le, static_cast<uint16_t>(count)};
}

// Three outcomes: an error, an empty value that tells the caller to drop the block, or the new
// block. Scope "all" gives no error, as a damaged block is dropped; scope "gps" gives no empty
// value.
Result<std::optional<std::string>> rewrite_exif(std::string_view block, bool gps_only) {
  // The prefix is optional, so blocks with and without it are handled alike, and the result has
  // one only if the input did.
  const std::string_view prefix =
      block.size() > 5 && block.starts_with(kExifPrefix) ? block.substr(0, 6) : std::string_view();
  const std::string_view tiff = block.substr(prefix.size());
  if (!gps_only) return keep_orientation_only(prefix, tiff);
  auto erased = erase_gps(prefix, tiff);
  if (!erased) return std::move(erased).error();
  return std::optional<std::string>(std::move(*erased));
}

Status strip_metadata(const fs::path& input, const fs::path& output, const std::string& scope) {
  std::error_code ec;
  // The size is tested before anything is read; the capped read below applies the same limit to
  // what is actually read.
  const uintmax_t size = fs::file_size(input, ec);
  if (ec) return os_error(ec.value());
  if (size > kMaxInputBytes) return UserError("元数据清除仅接受128 MiB以内的图片");
  if (scope != "all" && scope != "gps") return UserError("不支持的选项");
  const bool gps_only = scope == "gps";
  auto bytes = read_file_capped(input, kMaxInputBytes);
  if (!bytes) return std::move(bytes).error();
  // The extension alone picks the walker. Each walker then checks its own signature, so a PNG
  // named .jpg fails with a header error.
  const std::string ext = lower_extension(input).value_or("");
  // Starts as the refusal, which stands unless one of the branches below replaces it.
  Result<std::string> stripped = UserError("无损隐私清除支持 JPEG、PNG、WebP；请先转换图片格式");
  if (ext == "jpg" || ext == "jpeg")
    stripped = strip_jpeg(*bytes, gps_only);
  else if (ext == "png")
    stripped = strip_png(*bytes, gps_only);
  else if (ext == "webp")
    stripped = strip_webp(*bytes, gps_only);
  if (!stripped) return std::move(stripped).error();
  bytes->clear();
  bytes->shrink_to_fit();  // the two copies never need to coexist past here
  // Reached only with a complete result, so a failed strip writes nothing to the output path.
  return write_file_atomic(output, *stripped);
}

}  // namespace tovi
