/*
 * Works out which file extension web bytes deserve by reading their structure, then checks that a
 * declared type agrees. The tests run in a fixed order: still image, ISO media, WebM, WAV and
 * finally MP3, each on the same view of the bytes and with no state kept between calls. A test
 * that finds nothing lets the next one run, but a recognised still image that is too large or
 * incomplete ends detection with its own error. Containers are walked only far enough to show the
 * parts a playable or viewable file needs; no picture or sound is decoded.
 */
#include "core/library/web_media_detect.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/library/media_sniff.h"
#include "core/media/formats/iso_boxes.h"
#include "core/media/media_probe.h"
#include "shared/formats/byte_reader.h"
#include "shared/formats/png_chunks.h"

namespace tovi {
namespace {

// The answer when no format matches. Only the MP3 test gives it, because that test runs last.
constexpr const char* kNotSupported = "网页内容不是支持的图片、视频或音频";

// Every walk below is bounded so that crafted data cannot make detection
// loop long, whatever sizes it claims.
constexpr size_t kImageHeaderBytes = 65536;
constexpr uint64_t kMaxImagePixels = 50000000;
// Bounds one list of boxes; each nested list is walked with a fresh count.
constexpr size_t kMaxIsoBoxes = 2048;
constexpr size_t kMaxTracks = 256;
constexpr uint64_t kMaxEbmlHeader = 4096;
// Counts the Void elements and the Segment together, so at most seven Voids may come before the
// Segment.
constexpr int kMaxTopLevelElements = 8;
constexpr int kMaxSegmentChildren = 4096;
constexpr int kMaxRiffChunks = 4096;

uint8_t byte_at(std::string_view b, size_t at) { return static_cast<uint8_t>(b[at]); }

// ---------------------------------------------------------------------------
// Still images

bool png_complete(std::string_view b) {
  // Each chunk up to IEND must have a matching checksum, so damage in the middle is caught as well
  // as a cut end. At least one IDAT must hold data, and IEND must be empty and be the last thing
  // in the file: bytes after it make the image incomplete.
  PngWalk walk{b};
  bool idat = false;
  while (const auto chunk = walk.next()) {
    if (!png_crc_matches(*chunk)) return false;
    if (chunk->type == "IDAT" && chunk->length > 0) idat = true;
    if (chunk->type == "IEND") return chunk->length == 0 && idat && walk.at == b.size();
  }
  // The chunks ran out, or one could not be read, before IEND.
  return false;
}

// Tests the end or the stated length of the file, not its pixels. An extension without a rule here
// counts as incomplete, so a new image format needs its own branch before it can be accepted.
bool image_complete(std::string_view ext, std::string_view b) {
  if (ext == "webp") {
    const auto size = le32_at(b, 4);
    // The RIFF size leaves out its own 8-byte header: a file of 108 bytes must state 100. The sum
    // is made in 64 bits so that a size near the 32-bit limit cannot wrap.
    return size && b.size() == uint64_t{*size} + 8;
  }
  // A JPEG must end on its end-of-image marker, with no bytes after it.
  if (ext == "jpg") return b.size() >= 2 && byte_at(b, b.size() - 2) == 0xFF && byte_at(b, b.size() - 1) == 0xD9;
  if (ext == "gif") return !b.empty() && b.back() == ';';
  if (ext == "bmp") {
    const auto size = le32_at(b, 2);
    return size && b.size() == *size;
  }
  if (ext == "png") return png_complete(b);
  return false;
}

// The extension of a still image, the error of one out of bounds or cut
// short, or none when the start of the data is no image the header check knows.
std::optional<Result<std::string>> detect_still_image(std::string_view bytes) {
  const auto header = image_format_from_codec(bytes.substr(0, kImageHeaderBytes));
  if (!header) return std::nullopt;
  // Only "mjpeg" needs translating; other codec names serve as the extension as they stand.
  std::string ext = header->codec_name == "mjpeg" ? "jpg" : header->codec_name;
  const uint64_t pixels = uint64_t(header->width) * uint64_t(header->height);
  // Images have a byte limit of their own besides the one for all web media. Exactly 50000000
  // pixels, such as 10000 by 5000, still passes; the product is made in 64 bits so that it cannot
  // overflow.
  if (bytes.size() > kWebImageMaxBytes || pixels > kMaxImagePixels) {
    return Result<std::string>(UserError("网页图片的文件或像素尺寸超出限制"));
  }
  if (!image_complete(ext, bytes)) return Result<std::string>(UserError("网页图片数据不完整"));
  return Result<std::string>(std::move(ext));
}

// ---------------------------------------------------------------------------
// ISO base media

const std::vector<std::string_view> kImageBrands = {"avif", "avis", "heic", "heix", "hevc", "hevx", "mif1", "msf1"};
const std::vector<std::string_view> kAvifBrands = {"avif", "avis"};
const std::vector<std::string_view> kMovieBrands = {"qt  ", "isom", "iso2", "iso3", "iso4", "iso5", "iso6", "mp41",
                                                    "mp42", "avc1", "dash", "M4V ", "M4A ", "M4B ", "3gp4", "3gp5"};
const std::vector<std::string_view> kQuickTimeBrand = {"qt  "};

const IsoBox* first_box(const std::vector<IsoBox>& boxes, std::string_view type) {
  for (const IsoBox& box : boxes)
    if (box.type == type) return &box;
  return nullptr;
}

bool has_filled_box(const std::vector<IsoBox>& boxes, std::string_view type) {
  return std::any_of(boxes.begin(), boxes.end(), [&](const IsoBox& b) { return b.type == type && !b.data.empty(); });
}

// Brands alone are not enough: the file must also hold item data, either in a top-level mdat or in
// an idat inside meta, and an iloc with more than its version and flags. An AVIF brand then gives
// "avif", and the other image brands give "heic".
std::optional<std::string> heif_kind(const std::vector<IsoBox>& top, std::string_view major,
                                     std::string_view compatible) {
  const IsoBox* meta = nullptr;
  for (const IsoBox& box : top) {
    if (box.type == "meta" && box.data.size() > 8) {
      meta = &box;
      break;
    }
  }
  if (!meta) return std::nullopt;
  // A full box: version and flags come before the children.
  const auto children = parse_iso_boxes(meta->data.substr(4));
  if (!children) return std::nullopt;
  const bool has_data = has_filled_box(top, "mdat") || has_filled_box(*children, "idat");
  const bool has_locations = std::any_of(children->begin(), children->end(),
                                         [](const IsoBox& b) { return b.type == "iloc" && b.data.size() >= 5; });
  if (!has_data || !has_locations) return std::nullopt;
  return ftyp_brand_matches(major, compatible, kAvifBrands) ? "avif" : "heic";
}

// Needs a filled mdat and a moov with at least one video or sound track. One malformed list inside
// an examined track refuses the whole file, even when an earlier track was good.
std::optional<std::string> movie_kind(const std::vector<IsoBox>& top, std::string_view major,
                                      std::string_view compatible) {
  const IsoBox* moov = first_box(top, "moov");
  if (!has_filled_box(top, "mdat") || !moov) return std::nullopt;
  const auto tracks = parse_iso_boxes(moov->data);
  if (!tracks) return std::nullopt;
  bool video = false, audio = false;
  size_t examined = 0;
  for (const IsoBox& trak : *tracks) {
    if (trak.type != "trak") continue;
    // Tracks after the first 256 are ignored, not refused: the kinds found so far still decide the
    // answer.
    if (examined++ == kMaxTracks) break;
    const auto parts = parse_iso_boxes(trak.data);
    if (!parts) return std::nullopt;
    for (const IsoBox& mdia : *parts) {
      if (mdia.type != "mdia") continue;
      const auto media = parse_iso_boxes(mdia.data);
      if (!media) return std::nullopt;
      for (const IsoBox& hdlr : *media) {
        // The handler type is bytes 8 to 11, after version, flags and a reserved field, so 12
        // bytes are needed to read it.
        if (hdlr.type != "hdlr" || hdlr.data.size() <= 11) continue;
        const std::string_view handler = hdlr.data.substr(8, 4);
        video = video || handler == "vide";
        audio = audio || handler == "soun";
      }
    }
  }
  // Video wins over sound. The QuickTime brand matters only with video: a sound-only file of that
  // brand becomes "m4a", which is why video/quicktime accepts that extension too.
  if (video) return ftyp_brand_matches(major, compatible, kQuickTimeBrand) ? "mov" : "mp4";
  if (audio) return "m4a";
  return std::nullopt;
}

// The four bytes at offset 4 are checked first, so other formats never cost a box walk.
std::optional<std::string> detect_iso_media(std::string_view bytes) {
  if (bytes.size() < 8 || bytes.substr(4, 4) != "ftyp") return std::nullopt;
  const auto top = parse_iso_boxes(bytes);
  if (!top || top->empty() || top->front().type != "ftyp") return std::nullopt;
  const std::string_view ftyp = top->front().data;
  // The ftyp data is a major brand, a minor version and then compatible brands, four bytes each.
  // The version is skipped, which is why the compatible list starts at 8.
  if (ftyp.size() < 8 || ftyp.size() > 4096 || ftyp.size() % 4 != 0) return std::nullopt;
  const std::string_view major = ftyp.substr(0, 4), compatible = ftyp.substr(8);
  // Image brands are tried first and their answer is final: a file that also carries a movie brand
  // is not tried as a movie when heif_kind finds nothing.
  if (ftyp_brand_matches(major, compatible, kImageBrands)) return heif_kind(*top, major, compatible);
  if (ftyp_brand_matches(major, compatible, kMovieBrands)) return movie_kind(*top, major, compatible);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Matroska (EBML)

struct EbmlElement {
  uint32_t id = 0;
  uint64_t size = 0;
  bool unknown_size = false;
  size_t data_at = 0;  // offset of the element's data in the walked text
};

// The element header at `at`: an ID of one to four bytes (first byte at
// least 0x10, the marker bit kept as EBML IDs are written) and a size of
// one to eight bytes. Whether the data fits is the caller's check.
std::optional<EbmlElement> read_ebml_header(std::string_view b, size_t at) {
  if (at >= b.size()) return std::nullopt;
  const uint8_t first = byte_at(b, at);
  if (first < 0x10) return std::nullopt;
  const size_t id_len = first >= 0x80 ? 1 : first >= 0x40 ? 2 : first >= 0x20 ? 3 : 4;
  if (b.size() - at < id_len + 1) return std::nullopt;
  EbmlElement e;
  e.id = be_at(b, at, id_len).value_or(0);
  const size_t size_at = at + id_len;
  const uint8_t lead = byte_at(b, size_at);
  // A zero byte has no width marker, and the loop below would never end on it.
  if (lead == 0) return std::nullopt;
  size_t size_len = 1;
  while (!(lead & (0x80 >> (size_len - 1)))) ++size_len;
  if (b.size() - size_at < size_len) return std::nullopt;
  const uint64_t value_bits = 7 * size_len;
  // The width marker stands in the top size_len bits; the value is the rest.
  const uint64_t value = be_at(b, size_at, size_len).value_or(0) & ((uint64_t{1} << value_bits) - 1);
  e.size = value;
  // All value bits set means the size is not known: 0xFF as a single byte, for example.
  e.unknown_size = value == (uint64_t{1} << value_bits) - 1;
  e.data_at = size_at + size_len;
  return e;
}

// The element at `at` when it is well formed, has a known size and fits
// before `end`.
std::optional<EbmlElement> read_fitting_element(std::string_view b, size_t at, size_t end) {
  // Cutting the text at `end` keeps the header inside the parent, so data_at is at most `end` and
  // the subtraction cannot wrap.
  auto e = read_ebml_header(b.substr(0, end), at);
  if (!e || e->unknown_size || e->size > end - e->data_at) return std::nullopt;
  return e;
}

// Each child takes at least two bytes, so the limit on the header's size also limits this loop.
// The document type must be exactly "webm"; if it is repeated, the last one counts.
bool ebml_header_is_webm(std::string_view b, const EbmlElement& header) {
  const size_t end = header.data_at + header.size;
  bool webm = false, doc_type_seen = false;
  for (size_t at = header.data_at; at < end;) {
    const auto child = read_fitting_element(b, at, end);
    if (!child) return false;
    if (child->id == 0x4282) {
      doc_type_seen = true;
      webm = child->size == 4 && b.substr(child->data_at, 4) == "webm";
    }
    at = child->data_at + child->size;
  }
  return doc_type_seen && webm;
}

// Stops as soon as a track list and a filled cluster have been seen, in either order, so the
// elements after them are not checked. A child of unknown size or one that overruns the segment
// before then refuses the file.
bool segment_has_tracks_and_cluster(std::string_view b, size_t at, size_t end) {
  bool tracks = false, cluster = false;
  for (int read = 0; read < kMaxSegmentChildren && at < end; ++read) {
    const auto child = read_fitting_element(b, at, end);
    if (!child) return false;
    tracks = tracks || child->id == 0x1654AE6B;
    cluster = cluster || (child->id == 0x1F43B675 && child->size > 0);
    if (tracks && cluster) return true;
    at = child->data_at + child->size;
  }
  return false;
}

bool is_webm(std::string_view b) {
  const auto header = read_ebml_header(b, 0);
  if (!header || header->id != 0x1A45DFA3 || header->unknown_size) return false;
  if (header->size < 1 || header->size > kMaxEbmlHeader || header->size > b.size() - header->data_at) return false;
  if (!ebml_header_is_webm(b, *header)) return false;
  size_t at = header->data_at + header->size;
  for (int read = 0; read < kMaxTopLevelElements; ++read) {
    const auto e = read_ebml_header(b, at);
    if (!e) return false;
    if (e->id == 0xEC) {  // Void
      if (e->unknown_size || e->size > b.size() - e->data_at) return false;
      at = e->data_at + e->size;
      continue;
    }
    if (e->id != 0x18538067) return false;
    // Only a Segment may leave its size open: it then runs to the end.
    if (!e->unknown_size && e->size > b.size() - e->data_at) return false;
    const size_t end = e->unknown_size ? b.size() : e->data_at + e->size;
    return segment_has_tracks_and_cluster(b, e->data_at, end);
  }
  return false;
}

// ---------------------------------------------------------------------------
// RIFF WAVE

bool is_wav(std::string_view b) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return false;
  if (b.size() != uint64_t{le32_at(b, 4).value_or(0)} + 8) return false;
  bool fmt = false, data = false;
  size_t at = 12;
  for (int read = 0; read < kMaxRiffChunks && at < b.size(); ++read) {
    const auto chunk_size = le32_at(b, at + 4);  // none when the 8-byte header is cut
    if (!chunk_size) return false;
    const uint64_t size = *chunk_size;
    // Chunks are padded to an even length: 5 bytes of data span 8 + 5 + 1 = 14. The pad byte must
    // be present even after the last chunk.
    const uint64_t span = 8 + size + (size & 1);
    if (span > b.size() - at) return false;
    const std::string_view id = b.substr(at, 4);
    fmt = fmt || (id == "fmt " && size >= 16);
    data = data || (id == "data" && size > 0);
    at += span;
  }
  // Also refuses a file whose chunk limit ran out before its end was reached.
  return at == b.size() && fmt && data;
}

// ---------------------------------------------------------------------------
// MPEG audio

// Where the frames start after an ID3v2 tag (0 without one), or none for
// a tag header that is not valid.
std::optional<size_t> mp3_frames_start(std::string_view b) {
  if (b.substr(0, 3) != "ID3") return size_t{0};
  if (b.size() < 10) return std::nullopt;
  const uint8_t version = byte_at(b, 3);
  if (version < 2 || version > 4) return std::nullopt;
  uint64_t size = 0;
  // The tag size is stored in four bytes of seven bits each, so a set top bit is invalid. The
  // bytes 00 00 02 01 give 2 * 128 + 1 = 257, and the frames then start at 267, or at 277 with a
  // footer.
  for (size_t i = 6; i < 10; ++i) {
    if (byte_at(b, i) >= 0x80) return std::nullopt;
    size = size << 7 | byte_at(b, i);
  }
  uint64_t tag = 10 + size;
  if (version == 4 && (byte_at(b, 5) & 0x10)) tag += 10;  // footer
  if (b.size() < tag) return std::nullopt;
  return static_cast<size_t>(tag);
}

// A frame header is short enough to turn up by chance in other data, so two whole frames must
// follow each other directly. Junk before the first frame, other than an ID3v2 tag, is not
// searched past.
Result<std::string> detect_mp3(std::string_view b) {
  const auto start = mp3_frames_start(b);
  if (!start) return UserError(kNotSupported);
  const std::string_view frames = b.substr(*start);
  const auto first = mp3_frame_length(frames);
  if (!first || *first > frames.size()) return UserError(kNotSupported);
  const auto second = mp3_frame_length(frames.substr(*first));
  if (!second || *second > frames.size() - *first) return UserError(kNotSupported);
  return std::string("mp3");
}

// ---------------------------------------------------------------------------
// Declared type

struct DeclaredType {
  std::string_view mime;
  // A row with one extension leaves the second slot empty, which matches no detected extension.
  std::array<std::string_view, 2> accepted;
};

constexpr DeclaredType kDeclaredTypes[] = {
    {"image/jpeg", {"jpg"}},
    {"image/jpg", {"jpg"}},
    {"image/png", {"png"}},
    {"image/gif", {"gif"}},
    {"image/bmp", {"bmp"}},
    {"image/x-ms-bmp", {"bmp"}},
    {"image/webp", {"webp"}},
    {"image/avif", {"avif"}},
    {"image/heic", {"heic"}},
    {"image/heif", {"heic"}},
    {"image/heic-sequence", {"heic"}},
    {"video/mp4", {"mp4"}},
    {"video/quicktime", {"mov", "m4a"}},
    {"video/webm", {"webm"}},
    {"audio/webm", {"webm"}},
    {"audio/mpeg", {"mp3"}},
    {"audio/mp3", {"mp3"}},
    {"audio/mp4", {"m4a"}},
    {"audio/x-m4a", {"m4a"}},
    {"audio/wav", {"wav"}},
    {"audio/wave", {"wav"}},
    {"audio/x-wav", {"wav"}},
};

// An empty or generic type claims nothing and accepts whatever was detected; fetch_web_media
// passes an empty one. Other types are compared exactly, so one with different case or added
// parameters finds no row and is refused.
bool declared_type_accepts(std::string_view declared, std::string_view ext) {
  if (declared.empty() || declared == "application/octet-stream") return true;
  for (const DeclaredType& t : kDeclaredTypes) {
    if (t.mime != declared) continue;
    return std::find(t.accepted.begin(), t.accepted.end(), ext) != t.accepted.end();
  }
  return false;
}

// MP3 comes last because its test rests on the weakest signature.
Result<std::string> detect_content(std::string_view bytes) {
  if (auto image = detect_still_image(bytes)) return std::move(*image);
  if (auto iso = detect_iso_media(bytes)) return std::move(*iso);
  if (is_webm(bytes)) return std::string("webm");
  if (is_wav(bytes)) return std::string("wav");
  return detect_mp3(bytes);
}

}  // namespace

// All or nothing: unless the walk reaches the proper end of the data, the boxes already read are
// dropped too.
std::optional<std::vector<IsoBox>> parse_iso_boxes(std::string_view data) {
  std::vector<IsoBox> boxes;
  IsoWalk walk{data, kMaxIsoBoxes};
  while (const auto box = walk.next()) boxes.push_back(*box);
  if (walk.stop != WalkStop::kEnd) return std::nullopt;
  return boxes;
}

// The length of a Layer III frame, header included, from its first four bytes. FF FB 90 00 is MPEG
// 1 at 128 kbit/s and 44100 Hz: 144 * 128000 / 44100 gives 417, and the padding bit would make it
// 418. The caller must check that the frame fits.
std::optional<size_t> mp3_frame_length(std::string_view b) {
  static constexpr int kMpeg1Rates[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static constexpr int kMpeg2Rates[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static constexpr int kMpeg1SampleRates[] = {44100, 48000, 32000};
  if (b.size() < 4 || byte_at(b, 0) != 0xFF) return std::nullopt;
  const uint8_t b1 = byte_at(b, 1), b2 = byte_at(b, 2);
  if ((b1 & 0xE0) != 0xE0) return std::nullopt;
  const int version = (b1 >> 3) & 3;  // 0: MPEG 2.5, 1: reserved, 2: MPEG 2, 3: MPEG 1
  const int layer = (b1 >> 1) & 3;    // 1: Layer III
  if (version == 1 || layer != 1) return std::nullopt;
  const int bitrate_index = b2 >> 4, rate_index = (b2 >> 2) & 3;
  // Bitrate index 0 states no rate, so no length can be worked out; 15 and sample rate index 3 lie
  // outside the tables.
  if (bitrate_index < 1 || bitrate_index > 14 || rate_index == 3) return std::nullopt;
  const bool mpeg1 = version == 3;
  const int64_t bitrate = mpeg1 ? kMpeg1Rates[bitrate_index] : kMpeg2Rates[bitrate_index];
  // MPEG 2 halves the MPEG 1 sample rates and MPEG 2.5 quarters them: 44100 becomes 22050 or
  // 11025.
  const int64_t sample_rate = kMpeg1SampleRates[rate_index] / (mpeg1 ? 1 : version == 2 ? 2 : 4);
  const int64_t length = (mpeg1 ? 144 : 72) * bitrate * 1000 / sample_rate + ((b2 >> 1) & 1);
  return static_cast<size_t>(length);
}

// The size limit comes before any parsing. Content that is not recognised is reported as such
// before the declared type is looked at, so a mismatch error means that the bytes themselves were
// accepted.
Result<std::string> detect_web_media(std::string_view bytes, std::string_view declared) {
  if (bytes.size() > kWebMediaMaxBytes) return UserError("网页素材超过 48 MiB");
  auto ext = detect_content(bytes);
  if (!ext) return ext;
  if (!declared_type_accepts(declared, *ext)) return UserError("网页素材类型与内容不一致");
  return ext;
}

}  // namespace tovi
