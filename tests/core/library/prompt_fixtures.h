// Builders for the media files the prompt metadata tests read: PNG chunks
// (with CRCs, zlib-compressed where asked), JPEG APP1 segments, WebP RIFF
// chunks and XMP packets, all made byte by byte at test time.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tovi::test {

// A string literal with its embedded NUL bytes, without the final one.
template <size_t N>
std::string bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

inline std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::string le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

inline std::string zlib_compress(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 9);
  out.resize(size);
  return out;
}

inline const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

inline std::string png_chunk(const std::string& type, const std::string& data) {
  std::string body = type + data;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return be32(static_cast<uint32_t>(data.size())) + body + be32(static_cast<uint32_t>(crc));
}

inline std::string text_chunk(const std::string& keyword, const std::string& text) {
  return png_chunk("tEXt", keyword + std::string(1, '\0') + text);
}

inline std::string ztxt_chunk(const std::string& keyword, const std::string& text) {
  return png_chunk("zTXt", keyword + std::string(2, '\0') + zlib_compress(text));
}

inline std::string itxt_chunk(const std::string& keyword, const std::string& text, bool compressed) {
  std::string data = keyword + std::string(1, '\0');
  data += compressed ? '\1' : '\0';
  data += '\0';                            // compression method
  data += std::string("en") + '\0';        // language tag
  data += keyword + std::string(1, '\0');  // translated keyword
  data += compressed ? zlib_compress(text) : text;
  return png_chunk("iTXt", data);
}

// A 1x1 PNG with the given chunks between its header and its image data.
inline std::string png_file(const std::vector<std::string>& chunks) {
  std::string ihdr = be32(1) + be32(1) + std::string("\x08\x02\x00\x00\x00", 5);
  std::string out = kPngSignature + png_chunk("IHDR", ihdr);
  for (const auto& c : chunks) out += c;
  out += png_chunk("IDAT", zlib_compress(std::string(4, '\0')));
  out += png_chunk("IEND", "");
  return out;
}

inline std::string xmp_packet(const std::string& rdf_body) {
  return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
         "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">" +
         rdf_body + "</rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
}

// An rdf:Description holding a dc:description alternative and, when given,
// an xmp:CreatorTool attribute.
inline std::string xmp_description(const std::string& description, const std::string& creator_tool = "") {
  std::string attrs = " xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"";
  if (!creator_tool.empty()) attrs += " xmp:CreatorTool=\"" + creator_tool + "\"";
  return xmp_packet("<rdf:Description rdf:about=\"\"" + attrs +
                    "><dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">" + description +
                    "</rdf:li></rdf:Alt></dc:description></rdf:Description>");
}

inline std::string jpeg_segment(unsigned char marker, const std::string& payload) {
  const auto len = static_cast<uint16_t>(payload.size() + 2);
  return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(len >> 8), static_cast<char>(len)} + payload;
}

// An EXIF APP1 payload: IFD0 pointing at an Exif IFD whose only tag is
// UserComment (ASCII character code), laid out as cameras write it.
inline std::string exif_user_comment(const std::string& comment) {
  const std::string value = std::string("ASCII\0\0\0", 8) + comment;
  const auto entry = [](uint16_t tag, uint16_t type, uint32_t count, uint32_t value_or_offset) {
    return std::string{static_cast<char>(tag), static_cast<char>(tag >> 8), static_cast<char>(type),
                       static_cast<char>(type >> 8)} +
           le32(count) + le32(value_or_offset);
  };
  std::string tiff = std::string("II*\0", 4) + le32(8);
  tiff += std::string("\x01\0", 2) + entry(0x8769, 4, 1, 26) + le32(0);  // IFD0 -> Exif IFD at 26
  tiff += std::string("\x01\0", 2) + entry(0x9286, 7, static_cast<uint32_t>(value.size()), 44) + le32(0);
  tiff += value;  // at 44
  return std::string("Exif\0\0", 6) + tiff;
}

// A JPEG with the given APP segments and a token of image data.
inline std::string jpeg_file(const std::vector<std::string>& app_segments) {
  std::string out("\xFF\xD8", 2);
  for (const auto& s : app_segments) out += s;
  out += jpeg_segment(0xDB, std::string(65, '\0'));
  out += std::string("\xFF\xD9", 2);
  return out;
}

inline std::string jpeg_xmp_segment(const std::string& xmp) {
  return jpeg_segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + xmp);
}

inline std::string riff_chunk(const std::string& fourcc, const std::string& data) {
  std::string out = fourcc + le32(static_cast<uint32_t>(data.size())) + data;
  if (data.size() % 2) out += '\0';
  return out;
}

inline std::string webp_file(const std::vector<std::string>& chunks) {
  std::string body = "WEBP";
  body += riff_chunk("VP8X", std::string("\x04\0\0\0\0\0\0\0\0\0", 10));  // XMP flag, 1x1
  for (const auto& c : chunks) body += c;
  return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

}  // namespace tovi::test
