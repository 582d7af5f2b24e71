// Media files made at test time by the system's ffmpeg, and stand-in
// ffmpeg/ffprobe programs (shell scripts) placed in a resources folder for
// the failure paths: timeouts, output caps, exit codes.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/media/formats/iso_boxes.h"
#include "shared/formats/byte_reader.h"
#include "tests/support/test_support.h"

namespace tovi::test {

// Runs the real ffmpeg with `args` (inputs and options) writing `out`.
inline std::filesystem::path make_media(const std::filesystem::path& out, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("file:" + out.string());
  const ProcessResult r = run_process(argv);
  EXPECT_EQ(r.exit_code, 0) << "ffmpeg could not make " << out << ": " << r.err;
  return out;
}

// A still image of one colour, or of the test pattern when `colour` is empty.
inline std::filesystem::path make_image(const std::filesystem::path& out, int width, int height,
                                        const std::string& colour = "", std::vector<std::string> codec = {}) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string source = colour.empty() ? "testsrc=s=" + size : "color=c=" + colour + ":s=" + size;
  std::vector<std::string> args{"-f", "lavfi", "-i", source, "-frames:v", "1"};
  args.insert(args.end(), codec.begin(), codec.end());
  return make_media(out, args);
}

// Puts an executable script at <resources>/native/bin/<name>.
inline std::filesystem::path install_fake_tool(const std::filesystem::path& resources, const std::string& name,
                                               const std::string& body) {
  const auto bin = resources / "native" / "bin";
  std::filesystem::create_directories(bin);
  const auto path = bin / name;
  write_file(path, "#!/bin/sh\n" + body + "\n");
  chmod(path.c_str(), 0755);
  return path;
}

// The script line that saves the arguments, one a line, beside the script.
inline std::string record_args_line(const std::string& name) {
  return "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/" + name + ".args\"";
}

inline std::vector<std::string> recorded_args(const std::filesystem::path& resources, const std::string& name) {
  std::vector<std::string> lines;
  std::string text = read_file(resources / "native" / "bin" / (name + ".args"));
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// Puts an EXIF block holding only `orientation` (1 to 8) right after the
// start marker of the JPEG at `path`, as a camera writes it.
inline void add_exif_orientation(const std::filesystem::path& path, int orientation) {
  const std::string jpeg = read_file(path);
  ASSERT_GE(jpeg.size(), 2u);
  // "Exif", two zero bytes, then a little-endian TIFF structure: header,
  // one directory of one entry (0x0112, SHORT, count 1) and no next one.
  std::string block("Exif\0\0II\x2A\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 24);
  block += static_cast<char>(orientation);
  block.append(7, '\0');
  const size_t length = block.size() + 2;
  const std::string segment =
      std::string("\xFF\xE1", 2) + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) + block;
  write_file(path, jpeg.substr(0, 2) + segment + jpeg.substr(2));
}

// The bytes of a number, most significant first.
inline std::string big_endian_bytes(uint64_t value, int width) {
  std::string out;
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

inline std::string iso_box(std::string_view type, std::string_view payload) {
  return big_endian_bytes(8 + payload.size(), 4) + std::string(type) + std::string(payload);
}

// Associates `properties` (whole property boxes, such as "irot" and
// "imir") with the primary image of the HEIF or AVIF file at `path`, after
// its own properties and in the order given, as a camera that stores the
// picture turned writes them. The boxes that hold them grow, and every
// item location after the "meta" box moves by as much.
inline void add_heif_properties(const std::filesystem::path& path, const std::vector<std::string>& properties) {
  const std::string file = read_file(path);
  std::string added;
  for (const auto& p : properties) added += p;
  // Top level: ftyp, meta, mdat.
  std::string out;
  IsoWalk top{file};
  while (const auto box = top.next()) {
    const std::string_view whole = std::string_view(file).substr(box->offset, box->header_size + box->data.size());
    if (box->type != "meta") {
      out += whole;
      continue;
    }
    const std::string_view version_flags = box->data.substr(0, 4);
    std::optional<uint32_t> primary;
    IsoWalk children{box->data.substr(4)};
    std::vector<std::pair<std::string, std::string>> parts;  // type, payload
    while (const auto child = children.next()) {
      if (child->type == "pitm") primary = *be16_at(child->data, 4);
      parts.emplace_back(std::string(child->type), std::string(child->data));
    }
    ASSERT_TRUE(primary.has_value());
    const int64_t growth = static_cast<int64_t>(added.size()) + static_cast<int64_t>(properties.size());
    for (auto& [type, payload] : parts) {
      if (type == "iprp") {
        std::string iprp;
        uint32_t first_new = 1;
        IsoWalk inner{payload};
        std::vector<std::pair<std::string, std::string>> boxes;
        while (const auto b = inner.next()) boxes.emplace_back(std::string(b->type), std::string(b->data));
        for (auto& [btype, bdata] : boxes) {
          if (btype != "ipco") continue;
          IsoWalk props{bdata};
          while (props.next()) ++first_new;
          bdata += added;
        }
        for (auto& [btype, bdata] : boxes) {
          if (btype != "ipma") continue;
          // Version 0 with 7-bit indexes, as heif-enc writes it.
          ASSERT_EQ(*be32_at(bdata, 0), 0u);
          ByteReader r{bdata, 4};
          const uint32_t entries = *r.be32();
          std::string rebuilt = bdata.substr(0, 8);
          for (uint32_t e = 0; e < entries; ++e) {
            const uint16_t id = *r.be16();
            const uint8_t count = *r.u8();
            std::string links(*r.take(count));
            if (id == *primary) {
              for (size_t i = 0; i < properties.size(); ++i) links += static_cast<char>(0x80 | (first_new + i));
            }
            rebuilt += big_endian_bytes(id, 2) + static_cast<char>(links.size()) + links;
          }
          bdata = rebuilt;
        }
        for (auto& [btype, bdata] : boxes) iprp += iso_box(btype, bdata);
        payload = iprp;
      } else if (type == "iloc") {
        // Version 0 or 1, construction method 0: offsets into the file.
        ByteReader r{payload};
        const uint8_t version = *r.u8();
        r.skip(3);
        const uint8_t sizes = *r.u8();
        const uint8_t base_sizes = *r.u8();
        const int offset_size = sizes >> 4, length_size = sizes & 15, base_size = base_sizes >> 4;
        const int index_size = version >= 1 ? base_sizes & 15 : 0;
        const uint32_t items = *r.be16();
        auto bump = [&](size_t at, int width) {
          uint64_t value = 0;
          for (int i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(payload[at + i]);
          payload.replace(at, width, big_endian_bytes(value + growth, width));
        };
        for (uint32_t i = 0; i < items; ++i) {
          r.skip(2);
          if (version >= 1) r.skip(2);
          r.skip(2);
          const size_t base_at = r.at;
          r.skip(base_size);
          if (base_size > 0) bump(base_at, base_size);
          const uint16_t extents = *r.be16();
          for (uint16_t x = 0; x < extents; ++x) {
            r.skip(index_size);
            if (base_size == 0) bump(r.at, offset_size);
            r.skip(offset_size + length_size);
          }
        }
      }
    }
    std::string meta(version_flags);
    for (auto& [type, payload] : parts) meta += iso_box(type, payload);
    ASSERT_EQ(static_cast<int64_t>(meta.size()), static_cast<int64_t>(box->data.size()) + growth);
    out += iso_box("meta", meta);
  }
  write_file(path, out);
}

// A rotation property: `quarter_turns` anticlockwise.
inline std::string heif_irot(int quarter_turns) {
  return iso_box("irot", std::string(1, static_cast<char>(quarter_turns)));
}
// A mirror property about the vertical (0) or horizontal (1) axis.
inline std::string heif_imir(int axis) { return iso_box("imir", std::string(1, static_cast<char>(axis))); }

}  // namespace tovi::test
