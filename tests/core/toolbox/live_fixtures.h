// Live Photo pairs made for tests: a real JPEG from Debian's ffmpeg with an
// EXIF segment carrying an Apple maker note (tag 17: the content
// identifier), and a real 2 s H.264 MOV from ffmpeg (with the identifier in
// its metadata) into which a timed metadata track is added: a `mebx`
// sample description whose key table names the still-image-time key, and
// its samples in a media data atom of their own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tovi::test {

inline std::string be16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
inline std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }
inline std::string atom(const std::string& type, const std::string& payload) {
  return be32(static_cast<uint32_t>(payload.size() + 8)) + type + payload;
}

// One APP1 "Exif" segment whose maker note carries `identifier` as tag 17.
struct MakerNoteSpec {
  std::optional<std::string> identifier = std::nullopt;  // none: the maker note has no tag 17
  uint16_t id_type = 2;                                  // ASCII
  std::string signature = std::string("Apple iOS\0", 10);
};

inline std::string exif_segment(const MakerNoteSpec& spec) {
  // Maker note: signature, two bytes, its own byte order "MM", then an IFD
  // at 14 whose value offsets count from the maker note's first byte.
  std::string note = spec.signature + std::string("\0\x01", 2) + "MM";
  if (spec.identifier) {
    const std::string value = *spec.identifier + std::string(1, '\0');
    note += be16(1) + be16(17) + be16(spec.id_type) + be32(static_cast<uint32_t>(value.size()));
    note += value.size() <= 4 ? value + std::string(4 - value.size(), '\0') : be32(14 + 2 + 12 + 4);
    note += be32(0);
    if (value.size() > 4) note += value;
  } else {
    note += be16(0) + be32(0);
  }
  // TIFF, big-endian: IFD0 at 8 points to the Exif IFD at 26, whose maker
  // note entry points to 44.
  std::string tiff = "MM" + be16(42) + be32(8);
  tiff += be16(1) + be16(0x8769) + be16(4) + be32(1) + be32(26) + be32(0);
  tiff += be16(1) + be16(0x927C) + be16(7) + be32(static_cast<uint32_t>(note.size())) + be32(44) + be32(0);
  tiff += note;
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  return "\xFF\xE1" + be16(static_cast<uint32_t>(payload.size() + 2)) + payload;
}

// A real JPEG (ffmpeg) with these segments right after its start marker.
inline std::string live_jpeg(const std::filesystem::path& work, const std::vector<std::string>& segments) {
  const auto out = work / "base.jpg";
  if (!std::filesystem::exists(out)) {
    const auto made = run_process({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48",
                                   "-frames:v", "1", out.string()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
  }
  const std::string base = read_file(out);
  std::string jpeg = base.substr(0, 2);
  for (const std::string& s : segments) jpeg += s;
  return jpeg + base.substr(2);
}

struct ClipSpec {
  std::optional<std::string> identifier = std::nullopt;  // in the clip's metadata
  std::string key = "mdtacom.apple.quicktime.still-image-time";
  std::string data_type = std::string("\0\0\0\0\0\0\0\x41", 8);  // SInt8
  std::vector<std::string> samples = {std::string(1, '\xFF')};   // one per second
  std::optional<uint32_t> duration_ms = std::nullopt;            // the movie header's duration, when set
  size_t moov_padding = 0;                                       // a `free` atom of this size inside moov
  bool add_track = true;
};

// The base clip: 2 s of 64x48 H.264 at 10 fps with the identifier.
inline std::string base_clip(const std::filesystem::path& work, const std::optional<std::string>& identifier) {
  const auto out = work / ("base-" + std::to_string(std::hash<std::string>{}(identifier.value_or(""))) + ".mov");
  if (!std::filesystem::exists(out)) {
    std::vector<std::string> args = {"/usr/bin/ffmpeg",
                                     "-v",
                                     "error",
                                     "-y",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc=size=64x48:rate=10",
                                     "-t",
                                     "2",
                                     "-c:v",
                                     "libx264",
                                     "-pix_fmt",
                                     "yuv420p",
                                     "-movflags",
                                     "use_metadata_tags"};
    if (identifier) {
      args.push_back("-metadata");
      args.push_back("com.apple.quicktime.content.identifier=" + *identifier);
    }
    args.push_back(out.string());
    const auto made = run_process(args);
    EXPECT_EQ(made.exit_code, 0) << made.err;
  }
  return read_file(out);
}

inline uint32_t read_be32(const std::string& b, size_t at) {
  return (uint32_t{static_cast<unsigned char>(b[at])} << 24) | (uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) | uint32_t{static_cast<unsigned char>(b[at + 3])};
}

// The base clip with the timed metadata track added to its `moov` (moved
// to the end of the file) and the samples in a trailing `mdat`.
inline std::string live_mov(const std::filesystem::path& work, const ClipSpec& spec) {
  const std::string base = base_clip(work, spec.identifier);
  std::string head, moov;
  for (size_t at = 0; at + 8 <= base.size();) {
    const uint32_t size = read_be32(base, at);
    if (base.compare(at + 4, 4, "moov") == 0)
      moov = base.substr(at + 8, size - 8);
    else
      head += base.substr(at, size);
    at += size;
  }
  if (spec.duration_ms) {
    // mvhd version 0: flags 4, times 8, timescale 4, duration 4.
    const size_t mvhd = moov.find("mvhd");
    const uint32_t timescale = read_be32(moov, mvhd + 4 + 12);
    moov.replace(mvhd + 4 + 16, 4, be32(static_cast<uint32_t>(uint64_t{*spec.duration_ms} * timescale / 1000)));
  }
  if (spec.add_track) {
    const uint32_t track_id = 100, timescale = 600;
    const std::string key = atom(std::string("\0\0\0\x01", 4), atom("keyd", spec.key) + atom("dtyp", spec.data_type));
    const std::string mebx = atom("mebx", std::string(6, '\0') + be16(1) + atom("keys", key));
    std::string sample_data, sizes, times;
    for (const std::string& value : spec.samples) {
      const std::string sample = atom(std::string("\0\0\0\x01", 4), value);
      sizes += be32(static_cast<uint32_t>(sample.size()));
      sample_data += sample;
    }
    const auto count = static_cast<uint32_t>(spec.samples.size());
    const std::string tkhd = atom("tkhd", std::string("\0\0\0\x01", 4) + be32(0) + be32(0) + be32(track_id) + be32(0) +
                                              be32(count * timescale) + std::string(60, '\0'));
    const std::string mdhd =
        atom("mdhd", be32(0) + be32(0) + be32(0) + be32(timescale) + be32(count * timescale) + be16(0x55C4) + be16(0));
    const std::string hdlr = atom("hdlr", be32(0) + be32(0) + "meta" + std::string(12, '\0') + std::string(1, '\0'));
    auto track_with = [&](uint32_t chunk_offset) {
      const std::string stbl = atom("stbl", atom("stsd", be32(0) + be32(1) + mebx) +
                                                atom("stts", be32(0) + be32(1) + be32(count) + be32(timescale)) +
                                                atom("stsc", be32(0) + be32(1) + be32(1) + be32(count) + be32(1)) +
                                                atom("stsz", be32(0) + be32(0) + be32(count) + sizes) +
                                                atom("stco", be32(0) + be32(1) + be32(chunk_offset)));
      return atom("trak", tkhd + atom("mdia", mdhd + hdlr + atom("minf", stbl)));
    };
    const std::string padding = spec.moov_padding ? atom("free", std::string(spec.moov_padding, '\0')) : "";
    // The samples, one chunk, open the trailing mdat's payload.
    const size_t moov_total = 8 + moov.size() + track_with(0).size() + padding.size();
    const auto chunk_offset = static_cast<uint32_t>(head.size() + moov_total + 8);
    moov += track_with(chunk_offset) + padding;
    return head + atom("moov", moov) + atom("mdat", sample_data);
  }
  if (spec.moov_padding) moov += atom("free", std::string(spec.moov_padding, '\0'));
  return head + atom("moov", moov);
}

}  // namespace tovi::test
