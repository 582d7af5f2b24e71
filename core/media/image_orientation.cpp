#include "core/media/image_orientation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "core/media/formats/iso_boxes.h"
#include "core/media/formats/jpeg_segments.h"
#include "shared/formats/byte_reader.h"
#include "shared/formats/png_chunks.h"
#include "shared/formats/riff_chunks.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

constexpr size_t kHeadBytes = 65536;
// An EXIF block or a HEIF "meta" box larger than this is no camera's.
constexpr uint64_t kBlockCap = 4 * 1024 * 1024;
// Chunks and boxes stepped over on the way to the one that holds the value.
constexpr int kRecordCap = 1 << 16;
constexpr uint32_t kMaxIfdEntries = 1024;

// The transform as the 2x2 matrix that takes a stored pixel's place (x to
// the right, y down, from the centre) to where it shows: {a, b, c, d} for
// x' = a x + b y, y' = c x + d y. The index is the EXIF orientation - 1.
using Matrix = std::array<int, 4>;
constexpr std::array<Matrix, 8> kOrientations{{
    {1, 0, 0, 1},    // 1: as stored
    {-1, 0, 0, 1},   // 2: mirrored left to right
    {-1, 0, 0, -1},  // 3: a half turn
    {1, 0, 0, -1},   // 4: mirrored top to bottom
    {0, 1, 1, 0},    // 5: across the main diagonal
    {0, -1, 1, 0},   // 6: a quarter turn clockwise
    {0, -1, -1, 0},  // 7: across the other diagonal
    {0, 1, -1, 0},   // 8: a quarter turn counter-clockwise
}};

Matrix matrix_of(int orientation) {
  return orientation >= 1 && orientation <= 8 ? kOrientations[orientation - 1] : kOrientations[0];
}

int orientation_of(const Matrix& m) {
  for (size_t i = 0; i < kOrientations.size(); ++i) {
    if (kOrientations[i] == m) return static_cast<int>(i) + 1;
  }
  return 1;
}

// `step` applied after `before`.
int then(int before, const Matrix& step) {
  const Matrix m = matrix_of(before);
  return orientation_of({step[0] * m[0] + step[1] * m[2], step[0] * m[1] + step[1] * m[3],
                         step[2] * m[0] + step[3] * m[2], step[2] * m[1] + step[3] * m[3]});
}

// IFD0's orientation entry, from the directory's entry count on.
int ifd_orientation(std::string_view ifd, bool big) {
  const auto count = u16_at(ifd, 0, big);
  if (!count || *count > kMaxIfdEntries) return 1;
  for (uint32_t i = 0; i < *count; ++i) {
    const uint64_t entry = 2 + 12 * uint64_t{i};
    const auto tag = u16_at(ifd, entry, big);
    if (!tag) return 1;
    if (*tag != 0x0112) continue;
    const auto type = u16_at(ifd, entry + 2, big);
    const auto n = u32_at(ifd, entry + 4, big);
    const auto value = u16_at(ifd, entry + 8, big);
    if (!type || *type != 3 || !n || *n != 1 || !value) return 1;
    return *value >= 1 && *value <= 8 ? *value : 1;
  }
  return 1;
}

// The byte order a TIFF header names, or none when it is no TIFF header.
std::optional<bool> tiff_big_endian(std::string_view tiff) {
  const auto head = bytes_at(tiff, 0, 4);
  if (head == std::string_view("II*\0", 4)) return false;
  if (head == std::string_view("MM\0*", 4)) return true;
  return std::nullopt;
}

// A regular file opened for reading at offsets; O_NONBLOCK keeps a FIFO
// put in the file's place from holding us.
struct OpenFile {
  int fd = -1;
  uint64_t size = 0;

  explicit OpenFile(const fs::path& path) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      close(fd);
      fd = -1;
    }
    if (fd >= 0) size = static_cast<uint64_t>(st.st_size);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) close(fd);
  }

  // Up to `count` bytes at `at` (fewer at the end of the file), or none
  // when the read fails or `count` is over the cap.
  std::optional<std::string> read(uint64_t at, uint64_t count) const {
    if (fd < 0 || count > kBlockCap || at > size) return std::nullopt;
    std::string bytes(static_cast<size_t>(std::min(count, size - at)), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }
};

// A PNG's "eXIf" chunk, wherever it stands before IEND.
int png_file_orientation(const OpenFile& file) {
  uint64_t at = kPngSignature.size();
  for (int i = 0; i < kRecordCap; ++i) {
    const auto head_bytes = file.read(at, 8);
    const auto head = head_bytes ? read_png_chunk_head(*head_bytes) : std::nullopt;
    if (!head || head->type == "IEND") return 1;
    if (head->type == "eXIf") {
      const auto data = file.read(at + 8, head->length);
      return data && data->size() == head->length ? exif_block_orientation(*data) : 1;
    }
    at += 12 + uint64_t{head->length};
  }
  return 1;
}

// An extended WebP's "EXIF" chunk, which usually follows the picture data.
int webp_file_orientation(const OpenFile& file) {
  const auto first = file.read(kRiffHeaderSize, 4);
  if (first != "VP8X") return 1;
  uint64_t at = kRiffHeaderSize;
  for (int i = 0; i < kRecordCap; ++i) {
    const auto head_bytes = file.read(at, 8);
    const auto head = head_bytes ? read_riff_chunk_head(*head_bytes) : std::nullopt;
    if (!head) return 1;
    if (head->type == "EXIF") {
      const auto data = file.read(at + 8, head->size);
      return data && data->size() == head->size ? exif_block_orientation(*data) : 1;
    }
    at += head->stride();
  }
  return 1;
}

// A TIFF file's first directory, which may lie after the picture data.
int tiff_file_orientation(const OpenFile& file, std::string_view head) {
  const auto big = tiff_big_endian(head);
  const auto ifd0 = big ? u32_at(head, 4, *big) : std::nullopt;
  if (!ifd0) return 1;
  const auto count_bytes = file.read(*ifd0, 2);
  const auto count = count_bytes ? u16_at(*count_bytes, 0, *big) : std::nullopt;
  if (!count || *count > kMaxIfdEntries) return 1;
  const auto ifd = file.read(*ifd0, 2 + 12 * uint64_t{*count});
  return ifd ? ifd_orientation(*ifd, *big) : 1;
}

// The payload of the top-level "meta" box of an ISO base media file, after
// its version and flags.
std::optional<std::string> iso_meta_payload(const OpenFile& file) {
  uint64_t at = 0;
  for (int i = 0; i < kRecordCap && at < file.size; ++i) {
    const auto head_bytes = file.read(at, 16);
    if (!head_bytes) return std::nullopt;
    IsoHeadFailure failure;
    const auto head = read_iso_box_head(*head_bytes, file.size - at, failure);
    if (!head) return std::nullopt;
    if (head->type == "meta") {
      auto payload = file.read(at + head->header_size, head->size - head->header_size);
      if (!payload || payload->size() < 4) return std::nullopt;
      return payload->substr(4);
    }
    at += head->size;
  }
  return std::nullopt;
}

bool is_heif_brand(std::string_view brand) {
  for (const std::string_view known : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1", "avif", "avis"})
    if (brand == known) return true;
  return false;
}

// An "ftyp" box first whose major brand is a HEIF one, or that lists one.
bool is_heif_head(std::string_view head) {
  if (bytes_at(head, 4, 4) != "ftyp") return false;
  const auto size = be32_at(head, 0);
  if (!size || *size < 16) return false;
  const uint64_t end = std::min<uint64_t>(*size, head.size());
  if (const auto major = bytes_at(head, 8, 4); major && is_heif_brand(*major)) return true;
  for (uint64_t at = 16; at + 4 <= end; at += 4) {
    if (const auto brand = bytes_at(head, at, 4); brand && is_heif_brand(*brand)) return true;
  }
  return false;
}

// The boxes of a HEIF "meta" payload that say which properties go with the
// primary item.
struct ItemProperties {
  std::optional<uint32_t> primary;
  std::string_view ipco;  // the property boxes, in index order from 1
  std::string_view ipma;  // the associations, after version and flags
  uint8_t ipma_version = 0;
  uint32_t ipma_flags = 0;
};

ItemProperties find_item_properties(std::string_view meta) {
  ItemProperties out;
  IsoWalk walk{meta, 4096};
  while (const auto box = walk.next()) {
    if (box->type == "pitm") {
      const auto version = u8_at(box->data, 0);
      if (version == 0) {
        if (const auto id = be16_at(box->data, 4)) out.primary = *id;
      } else if (version) {
        if (const auto id = be32_at(box->data, 4)) out.primary = *id;
      }
    } else if (box->type == "iprp") {
      IsoWalk inner = iso_children(walk, box->data, 4096);
      while (const auto child = inner.next()) {
        if (child->type == "ipco" && out.ipco.empty()) {
          out.ipco = child->data;
        } else if (child->type == "ipma" && out.ipma.empty()) {
          const auto version_flags = be32_at(child->data, 0);
          if (!version_flags) continue;
          out.ipma_version = static_cast<uint8_t>(*version_flags >> 24);
          out.ipma_flags = *version_flags & 0xFFFFFF;
          out.ipma = child->data.substr(4);
        }
      }
    }
  }
  return out;
}

// The 1-based property indexes associated with `item`, in their order.
std::vector<uint32_t> associated_properties(const ItemProperties& boxes, uint32_t item) {
  std::vector<uint32_t> out;
  ByteReader r{boxes.ipma};
  const auto entries = r.be32();
  if (!entries) return out;
  const bool wide_ids = boxes.ipma_version >= 1;
  const bool wide_indexes = (boxes.ipma_flags & 1) != 0;
  for (uint32_t e = 0; e < *entries && !r.short_input; ++e) {
    std::optional<uint32_t> id;
    if (wide_ids) {
      id = r.be32();
    } else if (const auto narrow = r.be16()) {
      id = *narrow;
    }
    const auto count = r.u8();
    if (!id || !count) return {};
    for (uint32_t a = 0; a < *count; ++a) {
      std::optional<uint32_t> index;
      if (wide_indexes) {
        if (const auto v = r.be16()) index = *v & 0x7FFF;
      } else if (const auto v = r.u8()) {
        index = *v & 0x7F;
      }
      if (!index) return {};
      if (*id == item && *index > 0) out.push_back(*index);
    }
  }
  return out;
}

}  // namespace

int exif_block_orientation(std::string_view block) {
  if (block.size() > 5 && block.substr(0, 6) == std::string_view("Exif\0\0", 6)) block.remove_prefix(6);
  const auto big = tiff_big_endian(block);
  const auto ifd0 = big ? u32_at(block, 4, *big) : std::nullopt;
  if (!ifd0 || *ifd0 > block.size()) return 1;
  return ifd_orientation(block.substr(*ifd0), *big);
}

int exif_orientation(std::string_view b) {
  if (b.size() < 4 || u8_at(b, 0) != 0xFF || u8_at(b, 1) != 0xD8) return 1;
  // The segments before the first scan; the first EXIF APP1 block counts.
  JpegWalk walk{b};
  while (const auto segment = walk.next()) {
    if (segment->marker == 0xD9 || segment->marker == 0xDA || segment->cut) return 1;
    if (segment->standalone) continue;
    const std::string_view body = segment->payload;
    if (segment->marker == 0xE1 && body.substr(0, 6) == std::string_view("Exif\0\0", 6))
      return exif_block_orientation(body);
  }
  return 1;
}

int turn_orientation(int before, int quarter_turns) {
  int out = before;
  for (int i = 0; i < (quarter_turns & 3); ++i) out = then(out, kOrientations[7]);
  return out;
}

int mirror_orientation(int before, int axis) { return then(before, kOrientations[axis == 0 ? 1 : 3]); }

HeifPrimary heif_primary(std::string_view meta) {
  HeifPrimary out;
  const ItemProperties boxes = find_item_properties(meta);
  if (!boxes.primary || boxes.ipco.empty() || boxes.ipma.empty()) return out;
  // The properties by index; an index past the last one is passed over.
  std::vector<IsoBox> properties;
  IsoWalk walk{boxes.ipco, 4096, 2};
  while (const auto box = walk.next()) properties.push_back(*box);
  for (const uint32_t index : associated_properties(boxes, *boxes.primary)) {
    if (index > properties.size()) continue;
    const IsoBox& property = properties[index - 1];
    if (property.type == "irot") {
      if (const auto angle = u8_at(property.data, 0)) out.orientation = turn_orientation(out.orientation, *angle & 3);
    } else if (property.type == "imir") {
      if (const auto axis = u8_at(property.data, 0)) out.orientation = mirror_orientation(out.orientation, *axis & 1);
    } else if (property.type == "ispe" && out.coded_width == 0) {
      const auto width = be32_at(property.data, 4);
      const auto height = be32_at(property.data, 8);
      if (width && height) {
        out.coded_width = *width;
        out.coded_height = *height;
      }
    }
  }
  return out;
}

std::optional<HeifPrimary> heif_file_primary(const fs::path& path) {
  const OpenFile file(path);
  const auto head = file.read(0, 256);
  if (!head || !is_heif_head(*head)) return std::nullopt;
  const auto meta = iso_meta_payload(file);
  if (!meta) return HeifPrimary{};
  return heif_primary(*meta);
}

int image_orientation(const fs::path& path) {
  const OpenFile file(path);
  const auto head = file.read(0, kHeadBytes);
  if (!head) return 1;
  const std::string_view b = *head;
  if (b.size() >= 2 && u8_at(b, 0) == 0xFF && u8_at(b, 1) == 0xD8) return exif_orientation(b);
  if (b.substr(0, kPngSignature.size()) == kPngSignature) return png_file_orientation(file);
  if (b.substr(0, 4) == "RIFF" && bytes_at(b, 8, 4) == "WEBP") return webp_file_orientation(file);
  if (tiff_big_endian(b)) return tiff_file_orientation(file, b);
  if (is_heif_head(b)) {
    const auto meta = iso_meta_payload(file);
    return meta ? heif_primary(*meta).orientation : 1;
  }
  return 1;
}

}  // namespace tovi
