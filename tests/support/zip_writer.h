// A small ZIP writer for the EPUB reader's tests and benchmark: books made
// of stored or deflated entries, and damaged archives whose every header
// field a test can set (CRC, sizes, flags, methods, disk counts, comment).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovi::test {

struct ZipEntry {
  std::string name = "";
  std::string data = "";
  bool deflate = true;
  // Overrides of what the central directory header says; the data written
  // stays what `data` and `deflate` make.
  std::optional<uint32_t> crc = std::nullopt;
  std::optional<uint32_t> size = std::nullopt;
  std::optional<uint16_t> flags = std::nullopt;
  std::optional<uint16_t> local_method = std::nullopt;  // the local header's method
};

struct ZipLayout {
  uint16_t disk = 0;
  uint16_t directory_disk = 0;
  std::optional<uint16_t> entries_on_disk = std::nullopt;  // else the entry count
  std::optional<uint16_t> total_entries = std::nullopt;    // else the entry count
  std::string comment = "";
};

std::string make_zip(const std::vector<ZipEntry>& entries, const ZipLayout& layout = {});

// The entries of a book: its container, a package document "OEBPS/content.opf"
// whose spine names the chapters in order, and the chapters as
// "OEBPS/ch<N>.xhtml" with the given XHTML bodies wrapped in a document.
std::vector<ZipEntry> epub_entries(const std::vector<std::string>& chapter_bodies);

// A whole XHTML chapter document around `body` (the inside of <body>).
std::string xhtml_chapter(const std::string& body, const std::string& head = "");

}  // namespace tovi::test
