/*
 * Builds ZIP archives in memory as byte strings, and the entry list of a minimal EPUB to put in
 * one. The entry list and the archive are separate steps: epub_entries returns plain entries that
 * a caller can alter before make_zip serialises them. make_zip goes through the entries once,
 * growing the file body and the central directory side by side, then joins them and adds the end
 * record. Overrides change only header fields, so the bytes of an entry stay intact while its
 * headers lie about them.
 */
#include "tests/support/zip_writer.h"

#include <zlib.h>

#include <stdexcept>

namespace tovi::test {
namespace {

// Writes the low 16 bits, low byte first, as ZIP requires; higher bits are dropped. 0x4B50 comes
// out as the bytes 50 4B, the letters "PK".
void put16(std::string& out, uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}
void put32(std::string& out, uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// Negative window bits make zlib emit a bare deflate stream, without its own header and checksum,
// which is the form ZIP method 8 holds.
std::string deflate_raw(const std::string& data) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflateBound gives the worst-case size, so one Z_FINISH call can complete the stream; the
  // string is cut to the real length afterwards.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace

std::string make_zip(const std::vector<ZipEntry>& entries, const ZipLayout& layout) {
  std::string out;
  std::string directory;
  for (const ZipEntry& entry : entries) {
    const std::string stored = entry.deflate ? deflate_raw(entry.data) : entry.data;
    const uint16_t method = entry.deflate ? 8 : 0;
    // The checksum and size describe the uncompressed data, even for a deflated entry. An override
    // reaches both the local and the directory header.
    const uint32_t crc = entry.crc.value_or(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size()))));
    const uint32_t size = entry.size.value_or(static_cast<uint32_t>(entry.data.size()));
    // Taken before the local header is appended, so the directory points at the header's first
    // byte; the first entry gets 0.
    const auto offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034B50);
    put16(out, 20);
    put16(out, entry.flags.value_or(0));
    put16(out, entry.local_method.value_or(method));
    put32(out, 0);  // time and date
    put32(out, crc);
    put32(out, static_cast<uint32_t>(stored.size()));
    put32(out, size);
    put16(out, static_cast<uint32_t>(entry.name.size()));
    put16(out, 0);
    out += entry.name;
    out += stored;

    put32(directory, 0x02014B50);
    put16(directory, 20);
    put16(directory, 20);
    put16(directory, entry.flags.value_or(0));
    // Ignores local_method, so a test can make the two headers disagree on the method.
    put16(directory, method);
    put32(directory, 0);
    put32(directory, crc);
    put32(directory, static_cast<uint32_t>(stored.size()));
    put32(directory, size);
    put16(directory, static_cast<uint32_t>(entry.name.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    put32(directory, offset);
    directory += entry.name;
  }
  // Must be read before the directory is appended, while the length of the output is still where
  // the directory starts.
  const auto directory_offset = static_cast<uint32_t>(out.size());
  out += directory;
  const auto count = static_cast<uint16_t>(entries.size());
  put32(out, 0x06054B50);
  put16(out, layout.disk);
  put16(out, layout.directory_disk);
  put16(out, layout.entries_on_disk.value_or(count));
  put16(out, layout.total_entries.value_or(count));
  put32(out, static_cast<uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, static_cast<uint32_t>(layout.comment.size()));
  out += layout.comment;
  return out;
}

// Both arguments go in unescaped, so they must already be markup.
std::string xhtml_chapter(const std::string& body, const std::string& head) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head>" +
         head + "</head><body>" + body + "</body></html>";
}

std::vector<ZipEntry> epub_entries(const std::vector<std::string>& chapter_bodies) {
  std::vector<ZipEntry> entries;
  // EPUB wants this entry first and uncompressed, so that the type can be read at a fixed place in
  // the file.
  entries.push_back({.name = "mimetype", .data = "application/epub+zip", .deflate = false});
  entries.push_back({.name = "META-INF/container.xml",
                     .data = "<?xml version=\"1.0\"?><container version=\"1.0\" "
                             "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>"
                             "<rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
                             "</rootfiles></container>"});
  std::string manifest, spine;
  // Numbers start at 1 and must match the file names made in the last loop: two chapters give c1
  // and c2, pointing to ch1.xhtml and ch2.xhtml.
  for (size_t i = 1; i <= chapter_bodies.size(); ++i) {
    const std::string n = std::to_string(i);
    manifest += "<item id=\"c" + n + "\" href=\"ch" + n + ".xhtml\" media-type=\"application/xhtml+xml\"/>";
    spine += "<itemref idref=\"c" + n + "\"/>";
  }
  entries.push_back({.name = "OEBPS/content.opf",
                     .data = "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\">"
                             "<manifest>" +
                             manifest + "</manifest><spine>" + spine + "</spine></package>"});
  for (size_t i = 0; i < chapter_bodies.size(); ++i)
    entries.push_back(
        {.name = "OEBPS/ch" + std::to_string(i + 1) + ".xhtml", .data = xhtml_chapter(chapter_bodies[i])});
  return entries;
}

}  // namespace tovi::test
