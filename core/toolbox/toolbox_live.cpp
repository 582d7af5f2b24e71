/*
 * Checks that a JPEG still and a MOV clip carry the same Apple pairing identifier, and turns such
 * a pair into a small preview. The photo's identifier is reached through its JPEG segments, EXIF
 * directories and maker note; the clip's through ffprobe, after its `moov` atoms have shown which
 * tracks hold the still-image time. A build hashes both sources, inspects and converts them,
 * hashes them again, and then renames its work folder into `.live-previews` under a token. A later
 * read takes that token and answers with the metadata and both files as data URLs. The folder on
 * disk, with its ownership marker, is the state a build and a read share; the rehash hook is the
 * one global, guarded by a mutex.
 */
#include "core/toolbox/toolbox_live.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "core/media/formats/iso_boxes.h"
#include "core/media/formats/jpeg_segments.h"
#include "core/media/media_input.h"
#include "core/runtime/jobs.h"
#include "core/toolbox/tool_state.h"
#include "core/toolbox/toolbox_capabilities.h"
#include "core/toolbox/toolbox_process.h"
#include "shared/base64.h"
#include "shared/files.h"
#include "shared/formats/byte_reader.h"
#include "shared/hash.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"
#include "shared/platform_texts.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;
namespace {

// The still and the clip scaled down to fit 1280 by 1280, never enlarged:
// a side smaller than the bound is the bound itself.
constexpr const char* kLiveStillFilter = "scale=w='min(iw,1280)':h='min(ih,1280)':force_original_aspect_ratio=decrease";
// The clip also needs even sides, since H.264 with the usual 4:2:0 chroma cannot encode odd ones;
// the PNG still has no such limit.
constexpr const char* kLiveClipFilter =
    "scale=w='min(iw,1280)':h='min(ih,1280)':force_original_aspect_ratio=decrease:force_divisible_by=2";

// The photo and clip limits are compared with the file size before the content is read or hashed,
// so an oversized source costs next to nothing.
constexpr uint64_t kMaxPhotoBytes = uint64_t{32} << 20;
constexpr uint64_t kMaxClipBytes = uint64_t{128} << 20;
constexpr uint64_t kMaxJpegHeaderBytes = uint64_t{1} << 20;
constexpr uint64_t kMaxMoovBytes = uint64_t{8} << 20;
// This bounds the atoms at the top level of the file, while `kMaxAtoms` bounds each single run of
// atoms parsed in memory.
constexpr size_t kMaxTopAtoms = 256;
constexpr size_t kMaxAtoms = 4096;
constexpr uint32_t kMaxIfdEntries = 512;
constexpr uint64_t kMaxIfdValueBytes = 65536;
constexpr size_t kMaxSampleBytes = 65536;
// Counts the PNG and the MP4 together, before base64. Encoding adds a third, so 7 MiB of files
// becomes about 9.3 MiB of text in the answer.
constexpr size_t kMaxPreviewPayload = size_t{7} << 20;
constexpr size_t kFfmpegOutputCap = size_t{64} << 10;
constexpr int64_t kPreviewLifetimeMs = 600 * 1000;
// Entries examined in one pruning pass, which keeps a crowded folder from delaying a build or a
// read.
constexpr size_t kMaxPruneEntries = 128;
// A preview folder is read or pruned only if its `.owned` file holds exactly these bytes. Changing
// the text orphans the folders already on disk.
constexpr std::string_view kOwnedMarker = "ToviDesignLivePreviewV1\n";
// The whole payload of a `keyd` atom: the four-character namespace `mdta` followed directly by the
// key's name, with no separator.
constexpr std::string_view kStillTimeKey = "mdtacom.apple.quicktime.still-image-time";
// The explicit length is essential: built from the bare literal, the view would end at the first
// zero byte and be empty.
constexpr std::string_view kSInt8Type = std::string_view("\0\0\0\0\0\0\0\x41", 8);
constexpr const char* kContentIdTag = "com.apple.quicktime.content.identifier";
constexpr const char* kInvalidUtf8 = "invalid utf-8 sequence";

// Guards `g_rehash_hook`. The hook is copied under the lock and called after its release, so a
// hook may itself call the setter without deadlock.
std::mutex g_hook_mutex;
std::function<void()> g_rehash_hook;

// Fields at offsets the callers have checked; a field past the end reads as
// 0 rather than out of bounds.
uint64_t read_ordered(std::string_view bytes, uint64_t at, int width, bool big_endian) {
  // Any width other than 2 is read as four bytes, so callers pass 2 or 4.
  if (width == 2) return u16_at(bytes, at, big_endian).value_or(0);
  return u32_at(bytes, at, big_endian).value_or(0);
}

uint64_t read_be(std::string_view bytes, uint64_t at, int width) { return read_ordered(bytes, at, width, true); }

// A number as ffprobe prints it; the parser's own words when it is none.
Result<double> parse_number(const std::string& text) {
  // `strtod` skips leading white space and stops at the first odd character, so both ends are
  // checked: " 1.5" and "1.5s" are refused. It still accepts "inf" and "nan", and turns an
  // overflow into infinity, so callers must test for a finite value themselves.
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || std::isspace(static_cast<unsigned char>(text[0])))
    return UserError("invalid float literal");
  return value;
}

// --- photo side ---------------------------------------------------------

// One APP1 segment's payload: the identifier of its Apple maker note, or
// none when the segment carries none.
Result<std::optional<std::string>> app1_identifier(std::string_view payload) {
  // The checks below are phrased in L, which counts its own two bytes and the six of "Exif\0\0".
  // So L <= 9 means fewer than 2 bytes of TIFF data, L <= 11 fewer than 4, and L <= 15 fewer than
  // the 8 that a TIFF header needs.
  const uint64_t length = payload.size() + 2;  // the segment length L
  // APP1 also carries other data, such as XMP, so a foreign payload counts as "no identifier" and
  // the walk goes on to the next segment.
  if (length < 8 || payload.substr(0, 6) != std::string_view("Exif\0\0", 6)) return std::optional<std::string>();
  const std::string_view tiff = payload.substr(6);
  if (length <= 9 || (tiff.substr(0, 2) != "II" && tiff.substr(0, 2) != "MM")) return UserError("照片 EXIF 字节序无效");
  const bool big = tiff[0] == 'M';
  if (length <= 11) return UserError("照片元数据越界");
  if (read_ordered(tiff, 2, 2, big) != 42) return UserError("照片 EXIF 标记无效");
  if (length <= 15) return UserError("配对元数据越界");
  // TIFF offsets count from the byte-order mark, which is why `tiff` is cut to start there and is
  // passed whole to each directory lookup.
  const uint64_t ifd0 = read_ordered(tiff, 4, 4, big);

  auto pointer = find_ifd_entry(tiff, ifd0, big, 0x8769);
  if (!pointer) return std::move(pointer).error();
  if (!*pointer) return std::optional<std::string>();
  // The entry must be a single 32-bit value. Four bytes fit inside the entry, so `position` points
  // at the entry's own value field, and the number read there is the offset of the EXIF directory.
  if ((*pointer)->type != 4 || (*pointer)->length != 4) return UserError("照片 EXIF 子目录无效");
  const uint64_t exif_ifd = read_ordered(tiff, (*pointer)->position, 4, big);

  auto note_entry = find_ifd_entry(tiff, exif_ifd, big, 0x927C);
  if (!note_entry) return std::move(note_entry).error();
  if (!*note_entry) return std::optional<std::string>();
  const IfdValue note_value = **note_entry;
  // `find_ifd_entry` has already checked position and length against `tiff`, so this cut stays
  // inside it.
  const std::string_view note = tiff.substr(note_value.position, note_value.length);
  // Unlike a missing maker note, one of another kind is an error: it ends the whole photo check
  // instead of letting a later segment answer.
  if (note_value.type != 7 || note.size() < 10 || note.substr(0, 10) != std::string_view("Apple iOS\0", 10))
    return UserError("照片缺少 Apple 实况 MakerNote");
  // The note states its own byte order at bytes 12 and 13, and that order, not the outer TIFF one,
  // governs its directory.
  if (note.size() < 14 || note[12] != note[13] || (note[12] != 'I' && note[12] != 'M'))
    return UserError("Apple MakerNote 字节序无效");

  // The directory follows the 14-byte head of the note, and its offsets count from the start of
  // the note. Passing `note` rather than `tiff` is what makes positions come out right.
  auto id_entry = find_ifd_entry(note, 14, note[12] == 'M', 17);
  if (!id_entry) return std::move(id_entry).error();
  if (!*id_entry) return std::optional<std::string>();
  if ((*id_entry)->type != 2) return UserError("照片配对标识不是字符串");
  auto id = check_live_pair_id(note.substr((*id_entry)->position, (*id_entry)->length));
  if (!id) return std::move(id).error();
  return std::optional<std::string>(std::move(*id));
}

// The markers this reader refuses or stops at before any length: SOI, EOI,
// start of scan, the restart markers, TEM and a stray FF 00.
bool stands_alone_before_scan(uint8_t m) { return m == 0x00 || jpeg_marker_stands_alone(m) || m == 0xDA; }

// Walks the JPEG's segments up to the start of the scan.
Result<std::string> photo_identifier(const fs::path& photo) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(photo, ec);
  if (ec) return os_error(ec.value());
  // The file may still grow after this test, so the read below carries the same cap again.
  if (size > kMaxPhotoBytes) return UserError("JPEG 配对照片超过32 MiB上限");
  auto bytes = read_file_capped(photo, kMaxPhotoBytes);
  if (!bytes) return std::move(bytes).error();
  const std::string_view d = *bytes;
  if (d.size() < 2 || static_cast<uint8_t>(d[0]) != 0xFF || static_cast<uint8_t>(d[1]) != 0xD8)
    return UserError("请选择实际 JPEG 照片");
  std::optional<std::string> found;
  uint64_t header_bytes = 0;
  JpegWalk walk{d};
  walk.stands_alone = stands_alone_before_scan;
  for (;;) {
    const auto segment = walk.next();
    // A stream that ends before its scan has no more segments.
    if (!segment && (walk.stop == JpegStop::kEnd || walk.stop == JpegStop::kCutInMarker)) break;
    // What remains is damage: bytes where a marker was expected, or a segment whose length makes
    // no sense. Both are refused, while a stream that simply ends was let through above.
    if (!segment && walk.stop == JpegStop::kNoMarker) return UserError("JPEG 段标记无效");
    if (!segment) return UserError("JPEG 段长度无效");
    const uint8_t marker = segment->marker;
    // Must come before the standalone test: `stands_alone_before_scan` is true for 0xDA too, so a
    // normal start of scan would otherwise be refused as a bad header.
    if (marker == 0xD9 || marker == 0xDA) break;
    if (segment->standalone) return UserError("JPEG 照片头无效");
    // The sum runs over all segments, so many of moderate size reach the cap as well. A segment
    // length is a 16-bit number: 15 of the largest add up to 983,055 bytes and pass, and the
    // sixteenth brings 1,048,592 and is refused.
    header_bytes += uint64_t{segment->length} + 2;
    if (header_bytes > kMaxJpegHeaderBytes) return UserError("JPEG 头超过1 MiB解析上限");
    if (marker != 0xE1) {
      if (segment->cut) break;  // skipping past the end leaves nothing more to read
      continue;
    }
    // A cut APP1 segment is refused, not skipped, since the identifier might lie in the part that
    // is gone.
    if (segment->cut) return UserError("JPEG 段长度无效");
    auto id = app1_identifier(segment->payload);
    if (!id) return std::move(id).error();
    if (!*id) continue;
    // Several segments may repeat one identifier, but two different ones leave no way to tell
    // which pairs with the clip. The values are already normalized, so UUIDs differing only in
    // case do not conflict.
    if (found && *found != **id) return UserError("照片存在冲突的配对标识");
    found = std::move(**id);
  }
  if (!found) return UserError("此 JPEG 没有 Apple 实况照片配对标识；不会按文件名猜测配对");
  return *found;
}

// --- clip side ----------------------------------------------------------

// The payload of the clip's only `moov`, read without the media data.
Result<std::string> read_moov(const fs::path& clip) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(clip, ec);
  if (ec) return os_error(ec.value());
  if (size < 9 || size > kMaxClipBytes) return UserError("MOV 配对短片超过128 MiB上限");
  std::ifstream in(clip, std::ios::binary);
  if (!in) return os_error(errno ? errno : EIO);
  std::optional<std::string> moov;
  uint64_t at = 0;
  size_t atoms = 0;
  while (at < size) {
    // An atom head takes at least 8 bytes, so a shorter tail is damage. The counter also bounds
    // the loop, whatever sizes the heads claim.
    if (++atoms > kMaxTopAtoms || size - at < 8) return UserError("MOV 文件结构无效");
    char header[16];
    in.seekg(static_cast<std::streamoff>(at));
    // 16 bytes hold the longest head: a 32-bit size, the type and a 64-bit size. Near the end of
    // the file fewer are asked for.
    in.read(header, static_cast<std::streamsize>(std::min<uint64_t>(16, size - at)));
    IsoHeadFailure failure;
    const auto head = read_iso_box_head(std::string_view(header, static_cast<size_t>(in.gcount())), size - at, failure);
    if (!head && failure.why == WalkStop::kTruncated) return UserError("MOV 文件结构无效");
    if (!head) return UserError("MOV 文件原子越界");
    if (head->type == "moov") {
      // The payload size is tested before the string is allocated, so a head claiming a huge size
      // cannot make this function reserve it.
      if (moov || head->size - head->header_size > kMaxMoovBytes) return UserError("MOV 结构元数据重复或超过8 MiB上限");
      std::string payload(head->size - head->header_size, '\0');
      // A short read earlier leaves the stream in a failed state, in which `seekg` does nothing;
      // clearing it lets the seek take effect.
      in.clear();
      in.seekg(static_cast<std::streamoff>(at + head->header_size));
      in.read(payload.data(), static_cast<std::streamsize>(payload.size()));
      if (static_cast<uint64_t>(in.gcount()) != payload.size()) return UserError("MOV 文件原子越界");
      moov = std::move(payload);
    }
    // Jumps over the payload without reading it, so the media data costs one small head read.
    at += head->size;
  }
  if (!moov) return UserError("MOV 缺少 moov 元数据");
  return *moov;
}

// Track id -> the local ids of its still-image-time keys.
using StillKeys = std::map<uint32_t, std::set<std::string>>;

// Follows each track down to its sample descriptions and collects the local ids that stand for the
// still-image time. The chain is required of every `trak`, sound and picture included, so one
// track lacking a box fails the clip. A successful answer is never empty.
Result<StillKeys> still_time_keys(std::string_view moov) {
  auto tracks = parse_mov_atoms(moov);
  if (!tracks) return std::move(tracks).error();
  StillKeys keys;
  for (const MovAtom& trak : *tracks) {
    if (trak.type != "trak") continue;
    auto tkhd = find_mov_atom(trak.payload, "tkhd");
    if (!tkhd) return std::move(tkhd).error();
    if (tkhd->empty() || ((*tkhd)[0] != 0 && (*tkhd)[0] != 1)) return UserError("MOV 轨道头版本无效");
    // Version 0 has 4 bytes of version and flags and two 4-byte times before the track id: 4 + 4 +
    // 4 = 12. Version 1 widens the times to 8 bytes: 4 + 8 + 8 = 20.
    const size_t id_at = (*tkhd)[0] == 0 ? 12 : 20;
    if (tkhd->size() < id_at + 4) return UserError("配对元数据越界");
    const auto track_id = static_cast<uint32_t>(read_be(*tkhd, id_at, 4));
    std::string_view box = trak.payload;
    // Each name is looked up in the payload of the one before, so the order of the list is the
    // nesting of the boxes.
    for (const char* name : {"mdia", "minf", "stbl", "stsd"}) {
      auto inner = find_mov_atom(box, name);
      if (!inner) return std::move(inner).error();
      box = *inner;
    }
    if (box.size() < 8) return UserError("MOV 样本描述无效");
    // Skips the version, the flags and the entry count, 4 + 4 bytes, to reach the first
    // description.
    auto descriptions = parse_mov_atoms(box.substr(8));
    if (!descriptions) return std::move(descriptions).error();
    for (const MovAtom& description : *descriptions) {
      if (description.type != "mebx") continue;
      if (description.payload.size() < 8) return UserError("MOV mebx 描述无效");
      // A sample description begins with 6 reserved bytes and a 2-byte data reference index; its
      // child atoms start after these 8.
      auto key_table = find_mov_atom(description.payload.substr(8), "keys");
      if (!key_table) return std::move(key_table).error();
      auto entries = parse_mov_atoms(*key_table);
      if (!entries) return std::move(entries).error();
      // The atom type of an entry here is not a name but the local id of the key. Samples of the
      // track label their values with the same four bytes, which is how `probe_clip` recognizes
      // them.
      for (const MovAtom& key : *entries) {
        auto parts = parse_mov_atoms(key.payload);
        if (!parts) return std::move(parts).error();
        bool still = false;
        // Name and type may come in either order, so nothing is judged until all parts have been
        // seen. Keys other than the still time are passed over whatever their type.
        std::optional<std::string_view> type;
        for (const MovAtom& part : *parts) {
          if (part.type == "keyd" && part.payload == kStillTimeKey) still = true;
          if (part.type == "dtyp") type = part.payload;
        }
        if (!still) continue;
        if (!type) return UserError("照片时间键缺少数据类型");
        if (*type != kSInt8Type) return UserError("照片时间键不是 SInt8 类型");
        keys[track_id].insert(key.type);
      }
    }
  }
  if (keys.empty()) return UserError("MOV 没有真实 still-image-time 时间轨");
  return keys;
}

// Times are in seconds, and `still_time` lies between 0 and `duration`, both included.
struct ClipFacts {
  std::string identifier;
  double duration = 0;
  double still_time = 0;
};

// Reads the identifier and duration from the container and the still time from the timed metadata
// packets. `keys` must come from the same clip: it decides which data streams matter and which
// atoms in their samples hold the still marker.
Result<ClipFacts> probe_clip(AppState& state, const fs::path& clip, const StillKeys& keys) {
  // Data streams alone are selected, and their packets are read for the first 10 seconds, the
  // longest clip accepted below. `-show_data` adds the hex dump from which the sample values are
  // taken.
  std::vector<std::string> args = {"-v",
                                   "error",
                                   "-select_streams",
                                   "d",
                                   "-read_intervals",
                                   "%+10",
                                   "-show_entries",
                                   "format=duration:format_tags=com.apple.quicktime.content.identifier:"
                                   "stream=index,id,codec_tag_string:packet=stream_index,pts_time,data",
                                   "-show_data",
                                   "-of",
                                   "json"};
  for (std::string& arg : media_input_args(clip)) args.push_back(std::move(arg));
  auto output = run_tool_process(resolve_tool(state, "ffprobe"), args, 10, size_t{2} << 20);
  if (!output) return std::move(output).error();
  auto probe = parse_json(*output);
  if (!probe) return std::move(probe).error();

  ClipFacts facts;
  const Json& format = json_member(*probe, "format");
  const Json& id = json_member(json_member(format, "tags"), kContentIdTag);
  if (!id.is_string()) return UserError("MOV 缺少内容配对标识");
  auto checked = check_live_pair_id(id.get_ref<const std::string&>());
  if (!checked) return std::move(checked).error();
  facts.identifier = std::move(*checked);
  const Json& duration_text = json_member(format, "duration");
  if (!duration_text.is_string()) return UserError("MOV 时长无效");
  auto duration = parse_number(duration_text.get<std::string>());
  if (!duration) return std::move(duration).error();
  // Written as "not greater than 0" so that NaN, which fails every comparison, is refused as well.
  // Exactly 10 seconds still passes.
  if (!(*duration > 0) || !std::isfinite(*duration) || *duration > 10)
    return UserError("配对预览目前支持不超过10秒的实况短片");
  facts.duration = *duration;

  const Json& streams = json_member(*probe, "streams");
  if (!streams.is_array()) return UserError("MOV 轨道列表无效");
  // Stream index to the local ids of its track. The pointers refer into `keys`, which outlives
  // this call.
  std::map<int64_t, const std::set<std::string>*> linked;
  for (const Json& stream : streams) {
    if (json_member(stream, "codec_tag_string") != "mebx") continue;
    const Json& track_text = json_member(stream, "id");
    if (!track_text.is_string()) return UserError("MOV 轨道 ID 无效");
    std::string_view hex = track_text.get_ref<const std::string&>();
    if (hex.starts_with("0x")) hex.remove_prefix(2);
    uint64_t track = 0;
    // ffprobe gives the track id as hex text, so "0x3" becomes "3" and then 3. At most eight
    // digits are taken, which fills 32 bits at most, and the cast to `uint32_t` below loses
    // nothing.
    if (hex.empty() || hex.size() > 8)
      return UserError(hex.empty() ? "cannot parse integer from empty string"
                                   : "number too large to fit in target type");
    for (const char c : hex) {
      if (hex_digit_value(c) < 0) return UserError("invalid digit found in string");
      track = track * 16 + static_cast<uint64_t>(hex_digit_value(c));
    }
    const auto found = keys.find(static_cast<uint32_t>(track));
    // A clip may have further `mebx` tracks without a still-time key; their packets are ignored
    // later because the stream never enters `linked`.
    if (found == keys.end()) continue;
    const auto index = json_int(json_member(stream, "index"));
    if (!index) return UserError("MOV 轨道索引无效");
    linked[*index] = &found->second;
  }

  const Json& packets = json_member(*probe, "packets");
  if (!packets.is_array()) return UserError("MOV 时间样本不存在");
  std::vector<double> times;
  for (const Json& packet : packets) {
    const auto index = json_int(json_member(packet, "stream_index"));
    if (!index || !linked.contains(*index)) continue;
    const Json& data = json_member(packet, "data");
    if (!data.is_string()) return UserError("MOV 时间样本无数据");
    auto bytes = read_mov_metadata_samples(data.get_ref<const std::string&>());
    if (!bytes) return std::move(bytes).error();
    auto atoms = parse_mov_atoms(*bytes);
    if (!atoms) return std::move(atoms).error();
    // A sample is itself a run of atoms, each with a local id as its type. A still-time value must
    // be one byte, 0 or -1 (0xFF); atoms of other keys in the same sample are left alone.
    for (const MovAtom& atom : *atoms)
      if (linked[*index]->contains(atom.type) &&
          (atom.payload.size() != 1 || (atom.payload[0] != 0 && atom.payload[0] != '\xFF')))
        return UserError("MOV 照片时间样本值无效");
    const Json& pts = json_member(packet, "pts_time");
    if (!pts.is_string()) return UserError("MOV 照片时间无效");
    auto time = parse_number(pts.get<std::string>());
    if (!time || !std::isfinite(*time) || *time < 0 || *time > facts.duration) return UserError("MOV 照片时间越界");
    times.push_back(*time);
  }
  // With none the still has no place in the clip, and with two the place is ambiguous, so both are
  // refused.
  if (times.size() != 1) return UserError("MOV 必须有唯一有效的照片时间样本");
  facts.still_time = times[0];
  return facts;
}

// --- entry and previews -------------------------------------------------

// The switch, the pair backend and the two pickers; none when the user
// cancelled a picker.
Result<std::optional<std::pair<fs::path, fs::path>>> pick_live_pair(AppState& state, const JsonArgs& args) {
  using Picked = std::optional<std::pair<fs::path, fs::path>>;
  // Both gates come before the pickers, so nobody is asked to choose files for a feature that is
  // off or lacks its programs.
  TOVI_TRY(require_format_on(state, "live"));
  TOVI_TRY(require_available(live_preview_backend(state)));
  auto photo = pick_path("file", {"jpg", "jpeg"}, host_choice(args, 0));
  if (!photo) return std::move(photo).error();
  // An empty value means cancelled, not failed; the entry points turn it into a JSON null.
  if (!*photo) return Picked();
  auto clip = pick_path("file", {"mov"}, host_choice(args, 1));
  if (!clip) return std::move(clip).error();
  if (!*clip) return Picked();
  return Picked(std::pair(std::move(**photo), std::move(**clip)));
}

// The token from the caller becomes a folder name, so it may hold only hex digits and hyphens, 1
// to 80 of them. That rules out slashes and dots, and with them any path leading out of
// `.live-previews`. Tokens from `unique_token` must fit this form too, or a finished preview could
// never be read or pruned.
bool is_preview_token(std::string_view token) {
  if (token.empty() || token.size() > 80) return false;
  for (const char c : token)
    if (c != '-' && hex_digit_value(c) < 0) return false;
  return true;
}

// Checkpoint k of 4 of a build: true when the native job running it was
// cancelled (always false outside a job).
Result<bool> checkpoint(AppState& state, uint64_t done) { return job_checkpoint(state, done, 4); }

struct SourceHashes {
  std::string photo;
  std::string clip;
  bool operator==(const SourceHashes&) const = default;
};

Result<SourceHashes> hash_sources(const fs::path& photo, const fs::path& clip) {
  auto photo_hash = sha256_file(photo);
  if (!photo_hash) return std::move(photo_hash).error();
  auto clip_hash = sha256_file(clip);
  if (!clip_hash) return std::move(clip_hash).error();
  return SourceHashes{std::move(*photo_hash), std::move(*clip_hash)};
}

// `-nostdin` keeps ffmpeg from waiting on a terminal. The allocation limit is 256 MiB, and
// pictures over 20 million pixels are refused, so a small file that unpacks to a vast image fails
// instead of filling memory.
Status convert_still(AppState& state, const fs::path& photo, const fs::path& work) {
  std::vector<std::string> still = {"-nostdin", "-v", "error",       "-max_alloc", "268435456",
                                    "-threads", "1",  "-max_pixels", "20000000"};
  for (std::string& arg : media_input_args(photo)) still.push_back(std::move(arg));
  for (const char* arg : {"-vf", kLiveStillFilter, "-frames:v", "1", "-threads:v", "1"}) still.emplace_back(arg);
  still.push_back(media_file_url(work / "photo.png"));
  auto ran = run_ffmpeg(state, still, 8, kFfmpegOutputCap);
  if (!ran) return std::move(ran).error();
  return {};
}

Status convert_clip(AppState& state, const fs::path& clip, const fs::path& work) {
  std::vector<std::string> args = {"-nostdin", "-v", "error", "-max_alloc", "268435456", "-threads", "1"};
  for (std::string& arg : media_input_args(clip)) args.push_back(std::move(arg));
  // The "?" makes sound optional, so a silent clip converts as well. `+faststart` moves the index
  // to the front of the MP4, and `-t 10` holds the output to the accepted length.
  for (const char* arg :
       {"-t",   "10",      "-map",    "0:v:0",    "-map",      "0:a:0?",    "-vf",        kLiveClipFilter,
        "-c:v", "libx264", "-preset", "veryfast", "-crf",      "25",        "-threads:v", "1",
        "-c:a", "aac",     "-b:a",    "96k",      "-movflags", "+faststart"})
    args.emplace_back(arg);
  args.push_back(media_file_url(work / "preview.mp4"));
  auto ran = run_ffmpeg(state, args, 15, kFfmpegOutputCap);
  if (!ran) return std::move(ran).error();
  return {};
}

// The still and the clip of a preview, together at most 7 MiB.
Result<std::pair<std::string, std::string>> read_pair_payload(const fs::path& folder, const char* too_large) {
  // Each file is capped by itself before the sum is tested, so memory stays within twice the limit
  // even when both are too large. The caller supplies the message because building and reading
  // word it differently.
  auto image = read_file_capped(folder / "photo.png", kMaxPreviewPayload);
  if (!image) return std::move(image).error();
  auto video = read_file_capped(folder / "preview.mp4", kMaxPreviewPayload);
  if (!video) return std::move(video).error();
  if (image->size() + video->size() > kMaxPreviewPayload) return UserError(too_large);
  return std::pair(std::move(*image), std::move(*video));
}

}  // namespace

Result<std::string> check_live_pair_id(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return UserError(kInvalidUtf8);
  while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
  // Zero bytes go first, since an EXIF string ends in one and the white space before it would
  // otherwise not be at the end.
  std::string id(trim_unicode_space_view(bytes));
  bool valid = id.size() >= 16 && id.size() <= 128;
  for (const char c : id)
    valid = valid && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-');
  if (!valid) return UserError("实况配对标识无效");
  // UUIDs are compared without regard to case: a photo with "A1B2..." and a clip with "a1b2..."
  // still match. Identifiers of any other shape keep their case and must agree exactly.
  if (id.size() == 36 && std::count(id.begin(), id.end(), '-') == 4) id = ascii_lower(id);
  return id;
}

Result<std::optional<IfdValue>> find_ifd_entry(std::string_view data, uint64_t ifd_offset, bool big_endian,
                                               uint16_t tag) {
  if (ifd_offset > data.size() || data.size() - ifd_offset < 2) return UserError("照片元数据越界");
  const uint64_t count = read_ordered(data, ifd_offset, 2, big_endian);
  if (count > kMaxIfdEntries) return UserError("照片元数据条目过多");
  // A directory is a 2-byte count, 12 bytes per entry and a 4-byte link to the next one. Three
  // entries need 2 + 36 + 4 = 42 bytes. With this checked once, the field reads in the loop stay
  // in bounds.
  if (data.size() - ifd_offset < 2 + 12 * count + 4) return UserError("照片元数据目录越界");
  std::optional<IfdValue> found;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t entry = ifd_offset + 2 + 12 * i;
    if (read_ordered(data, entry, 2, big_endian) != tag) continue;
    // The loop does not stop at the first match, because a second entry with the same tag makes
    // the value ambiguous.
    if (found) return UserError("照片存在重复配对元数据");
    const auto type = static_cast<uint16_t>(read_ordered(data, entry + 2, 2, big_endian));
    uint64_t unit = 0;
    if (type == 1 || type == 2 || type == 7)
      unit = 1;
    else if (type == 3)
      unit = 2;
    else if (type == 4)
      unit = 4;
    else
      return UserError("不支持的照片配对元数据类型");
    // The count is a 32-bit number and the unit at most 4, so the product cannot overflow 64 bits.
    const uint64_t length = read_ordered(data, entry + 4, 4, big_endian) * unit;
    if (length > kMaxIfdValueBytes) return UserError("照片配对元数据过大");
    // Up to 4 bytes are stored inside the entry itself, at its offset 8; a longer value has its
    // offset there instead. A 37-byte string is therefore read from the offset, a single 32-bit
    // number from the entry.
    const uint64_t position = length <= 4 ? entry + 8 : read_ordered(data, entry + 8, 4, big_endian);
    // Comparing with the space left, instead of adding position and length, keeps the test free of
    // overflow.
    if (position > data.size() || data.size() - position < length) return UserError("照片元数据内容越界");
    found = IfdValue{.type = type, .length = static_cast<uint32_t>(length), .position = position};
  }
  return found;
}

// The payloads are views into `bytes`, which must outlive the result. Just one level is parsed;
// callers descend by parsing a payload again. Nothing is returned for a damaged run, not even the
// atoms before the damage.
Result<std::vector<MovAtom>> parse_mov_atoms(std::string_view bytes) {
  std::vector<MovAtom> atoms;
  IsoWalk walk{bytes, kMaxAtoms};
  while (const auto box = walk.next()) atoms.push_back(MovAtom{std::string(box->type), box->data});
  switch (walk.stop) {
    case WalkStop::kEnd:
      return atoms;
    case WalkStop::kTruncated:
      return UserError(walk.large_head ? "MOV 大原子头不完整" : "MOV 元数据原子无效或过多");
    case WalkStop::kOverrun:
      return UserError("MOV 元数据原子越界");
    default:
      return UserError("MOV 元数据原子无效或过多");
  }
}

// Looks among the direct children and demands exactly one match, so a caller never has to choose
// between two boxes of the same type.
Result<std::string_view> find_mov_atom(std::string_view bytes, std::string_view type) {
  auto atoms = parse_mov_atoms(bytes);
  if (!atoms) return std::move(atoms).error();
  std::optional<std::string_view> found;
  for (const MovAtom& atom : *atoms) {
    if (atom.type != type) continue;
    if (found) return UserError("MOV 存在重复结构元数据");
    found = atom.payload;
  }
  if (!found) return UserError("MOV 缺少 " + std::string(type) + " 元数据");
  return *found;
}

Result<std::string> live_photo_identifier(const fs::path& photo) { return photo_identifier(photo); }

Result<size_t> live_clip_still_tracks(const fs::path& clip) {
  // A success is at least 1, because a clip without a still-time key is already an error in
  // `still_time_keys`.
  auto moov = read_moov(clip);
  if (!moov) return std::move(moov).error();
  auto keys = still_time_keys(*moov);
  if (!keys) return std::move(keys).error();
  return keys->size();
}

Result<std::string> read_mov_metadata_samples(std::string_view dump) {
  std::string bytes;
  size_t start = 0;
  while (start < dump.size()) {
    // The last line may lack a line feed; `find` then gives `npos`, and the minimum turns that
    // into the end of the text.
    const size_t end = std::min(dump.find('\n', start), dump.size());
    std::string_view line = dump.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode_space_view(line);
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return UserError("MOV 元数据样本十六进制无效");
    for (const char c : line.substr(0, colon))
      if (hex_digit_value(c) < 0) return UserError("MOV 样本偏移无效");
    std::string_view data = line.substr(colon + 1);
    // Two spaces separate the hex from the character column, which could itself look like hex. In
    // "00000000: 0000 0009 0000 0001 ff   ....." the cut leaves nine bytes: an atom of size 9,
    // local id 00 00 00 01 and the one-byte value FF.
    data = data.substr(0, data.find("  "));
    size_t at = 0;
    while (at < data.size()) {
      while (at < data.size() && is_unicode_space(static_cast<unsigned char>(data[at]))) ++at;
      size_t group_end = at;
      while (group_end < data.size() && !is_unicode_space(static_cast<unsigned char>(data[group_end]))) ++group_end;
      const std::string_view group = data.substr(at, group_end - at);
      at = group_end;
      if (group.empty()) continue;
      // The dump prints bytes in pairs, so a group has four digits, or two when an odd byte is
      // left at the end.
      if (group.size() != 2 && group.size() != 4) return UserError("MOV 样本十六进制无效");
      for (size_t i = 0; i < group.size(); i += 2) {
        const int high = hex_digit_value(group[i]);
        const int low = hex_digit_value(group[i + 1]);
        if (high < 0 || low < 0) return UserError("MOV 样本十六进制无效");
        bytes += static_cast<char>(high * 16 + low);
      }
    }
    if (bytes.size() > kMaxSampleBytes) return UserError("MOV 时间样本过大");
  }
  return bytes;
}

Result<Json> inspect_live_pair(AppState& state, const fs::path& photo, const fs::path& clip) {
  // The checks that just read the files come first, so ffprobe is not started for a pair that
  // lacks its metadata. Both identifiers have passed through `check_live_pair_id`, which makes the
  // plain comparison below valid.
  auto identifier = photo_identifier(photo);
  if (!identifier) return std::move(identifier).error();
  auto moov = read_moov(clip);
  if (!moov) return std::move(moov).error();
  auto keys = still_time_keys(*moov);
  if (!keys) return std::move(keys).error();
  auto facts = probe_clip(state, clip, *keys);
  if (!facts) return std::move(facts).error();
  if (facts->identifier != *identifier) return UserError("照片与 MOV 的真实配对标识不一致，不能组合预览");
  return Json{{"identifier", *identifier},
              {"stillTime", facts->still_time},
              {"duration", facts->duration},
              {"binding", "Apple MakerNote17 + MOV mdta/mebx SInt8 sample"}};
}

Result<Json> live_inspect(AppState& state, const JsonArgs& args) {
  auto pair = pick_live_pair(state, args);
  if (!pair) return std::move(pair).error();
  if (!*pair) return Json(nullptr);
  return inspect_live_pair(state, (*pair)->first, (*pair)->second);
}

Result<Json> live_preview(AppState& state, const JsonArgs& args) {
  auto pair = pick_live_pair(state, args);
  if (!pair) return std::move(pair).error();
  if (!*pair) return Json(nullptr);
  return build_live_preview(state, (*pair)->first, (*pair)->second);
}

// Answers JSON null when the job is cancelled at a checkpoint. Nothing appears under
// `.live-previews` before the final rename, so a failed or cancelled build leaves no token that
// could be read.
Result<Json> build_live_preview(AppState& state, const fs::path& photo, const fs::path& clip) {
  auto cancelled = checkpoint(state, 0);
  if (!cancelled) return std::move(cancelled).error();
  if (*cancelled) return Json(nullptr);
  std::error_code ec;
  const uintmax_t photo_size = fs::file_size(photo, ec);
  if (ec) return os_error(ec.value());
  const uintmax_t clip_size = fs::file_size(clip, ec);
  if (ec) return os_error(ec.value());
  if (photo_size > kMaxPhotoBytes || clip_size > kMaxClipBytes) return UserError("配对照片或短片超过读取上限");
  // Taken before the inspection, so that every read of the sources, by this code and by ffmpeg,
  // falls between the two hashes.
  auto before = hash_sources(photo, clip);
  if (!before) return std::move(before).error();
  auto report = inspect_live_pair(state, photo, clip);
  if (!report) return std::move(report).error();
  cancelled = checkpoint(state, 1);
  if (!cancelled) return std::move(cancelled).error();
  if (*cancelled) return Json(nullptr);

  const fs::path work_path = state.data_dir / (".live-preview-" + unique_token());
  // `mkdir` fails if the name exists, so the build never works in a folder that was already there.
  // Mode 0700 keeps the user's pictures from other accounts.
  if (::mkdir(work_path.c_str(), 0700) != 0) return os_error(errno, "无法创建文件夹：" + path_text(work_path));
  const WorkFolder work{work_path};
  TOVI_TRY(convert_still(state, photo, work.path));
  cancelled = checkpoint(state, 2);
  if (!cancelled) return std::move(cancelled).error();
  if (*cancelled) return Json(nullptr);
  TOVI_TRY(convert_clip(state, clip, work.path));
  cancelled = checkpoint(state, 3);
  if (!cancelled) return std::move(cancelled).error();
  if (*cancelled) return Json(nullptr);
  {
    // Read just to test the size, so that a preview too large to be delivered fails now and not
    // when its token is used. The inner block frees the data at once.
    auto payload = read_pair_payload(work.path, "配对预览超过7 MiB上限，请先缩短或缩小短片");
    if (!payload) return std::move(payload).error();
  }
  {
    std::function<void()> hook;
    {
      const std::lock_guard lock(g_hook_mutex);
      hook = g_rehash_hook;
    }
    if (hook) hook();
  }
  auto after = hash_sources(photo, clip);
  if (!after) return std::move(after).error();
  // If either file changed meanwhile, the identifiers checked and the pictures converted may
  // belong to different contents, so the result is dropped.
  if (!(*after == *before)) return UserError("配对源文件在读取期间发生变化，请重试");
  cancelled = checkpoint(state, 4);
  if (!cancelled) return std::move(cancelled).error();
  if (*cancelled) return Json(nullptr);

  Json metadata = std::move(*report);
  metadata["mode"] = "live-pair";
  metadata["protocolVersion"] = 1;
  metadata["message"] = kLivePreviewMessage;
  prune_live_previews(state.data_dir);
  const fs::path previews = state.data_dir / ".live-previews";
  fs::create_directories(previews, ec);
  if (ec) return os_error(ec.value(), "无法创建文件夹：" + path_text(previews));
  const std::string token = unique_token();
  // Metadata and marker are written before the rename, so a folder is complete from the moment it
  // can be found under its token.
  TOVI_TRY(write_new_file(work.path / "metadata.json", to_compact(metadata)));
  TOVI_TRY(write_new_file(work.path / ".owned", kOwnedMarker));
  // Both paths lie under `data_dir`, so this is normally a rename within one volume, which shows
  // the folder whole or not at all. It also moves the folder away from the path `work` holds.
  fs::rename(work.path, previews / token, ec);
  if (ec) return os_error(ec.value());
  return Json{{"mode", "live-pair-ready"}, {"token", token}};
}

Result<Json> read_live_preview(AppState& state, const std::string& token) {
  // Must precede any use of the token in a path.
  if (!is_preview_token(token)) return UserError("配对预览标识无效");
  // Pruning first means a preview past its lifetime is normally gone before the lookup and gets
  // the "expired" answer.
  prune_live_previews(state.data_dir);
  const fs::path folder = state.data_dir / ".live-previews" / token;
  if (!is_owned_live_preview(folder)) return UserError("配对预览已过期或已读取，请重新选择文件");
  // Created after the ownership check, so a folder without the marker never comes under this
  // guard.
  const WorkFolder once{folder};
  auto text = read_file_capped(folder / "metadata.json", size_t{16} << 10);
  if (!text) return std::move(text).error();
  auto metadata = parse_json(*text);
  if (!metadata) return std::move(metadata).error();
  // These must match what `build_live_preview` writes. The integer test is needed because the JSON
  // comparison alone would accept 1.0 as equal to 1.
  if (json_member(*metadata, "mode") != "live-pair" || !json_member(*metadata, "protocolVersion").is_number_integer() ||
      json_member(*metadata, "protocolVersion") != 1)
    return UserError("配对预览状态无效");
  auto payload = read_pair_payload(folder, "配对预览超过读取上限");
  if (!payload) return std::move(payload).error();
  (*metadata)["image"] = "data:image/png;base64," + base64_encode(payload->first);
  (*metadata)["video"] = "data:video/mp4;base64," + base64_encode(payload->second);
  return metadata;
}

bool is_owned_live_preview(const fs::path& folder) {
  // The cap is well above the marker's length, and the comparison is exact, so a missing, longer
  // or altered file means the folder is not ours.
  auto marker = read_file_capped(folder / ".owned", 64);
  return marker && *marker == kOwnedMarker;
}

// Removes previews that outlived their 10 minutes. It is best effort and reports nothing: a
// missing folder or a failed removal must not stop the build or read that called it.
void prune_live_previews(const fs::path& data_dir) {
  const fs::path previews = data_dir / ".live-previews";
  DIR* dir = ::opendir(previews.c_str());
  if (!dir) return;
  const int64_t now = now_ms();
  std::vector<fs::path> stale;
  size_t looked = 0;
  while (looked < kMaxPruneEntries) {
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Names that are no token count too, so the limit bounds the work and not just the matches. In
    // a folder with more entries, some may wait for a later pass.
    ++looked;
    if (!is_preview_token(name)) continue;
    const fs::path folder = previews / std::string(name);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;  // links never followed
    const int64_t modified = int64_t{info.st_mtim.tv_sec} * 1000 + info.st_mtim.tv_nsec / 1000000;
    // Age is in milliseconds since the folder was last modified: 600,000 is still kept, 600,001 is
    // stale. Reading the files does not extend it.
    if (now - modified <= kPreviewLifetimeMs) continue;  // also keeps one modified in the future
    if (is_owned_live_preview(folder)) stale.push_back(folder);
  }
  ::closedir(dir);
  // Removal waits until the directory is closed, since deleting entries while `readdir` runs can
  // change what it returns.
  for (const fs::path& folder : stale) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
}

// The hook is process-wide and runs in each build just before the second hashing, the point at
// which a changed source must be noticed. An empty function turns it off.
void set_live_preview_rehash_hook(std::function<void()> hook) {
  const std::lock_guard lock(g_hook_mutex);
  g_rehash_hook = std::move(hook);
}

}  // namespace tovi
