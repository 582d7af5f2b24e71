// The built-in EPUB reader: a book shown as plain-text chapters in spine
// order, and the reading position the reader view stores per book. The
// reader is strict and bounded: the whole book is read once, the ZIP
// container is checked entry by entry (CRC-32 and length), every entry name
// must already be canonical, and the book, each entry, the chapter text and
// the chapter count are capped. Nothing is written while reading.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/runtime/app_state.h"

namespace tovi {

inline constexpr uint64_t kMaxBookBytes = uint64_t{64} << 20;
inline constexpr uint32_t kMaxBookEntryBytes = uint32_t{6} << 20;
inline constexpr uint64_t kMaxBookTextBytes = uint64_t{32} << 20;
inline constexpr size_t kMaxBookChapters = 1000;

// One file of the book, as its central directory header describes it.
struct BookEntry {
  uint32_t local_offset = 0;
  uint32_t compressed_size = 0;
  uint32_t size = 0;
  uint16_t method = 0;  // 0 stored, 8 DEFLATE
  uint32_t crc32 = 0;
};

// The book's bytes and its files by exact name (folders left out).
struct BookArchive {
  std::string bytes;
  std::unordered_map<std::string, BookEntry> entries;
};

// Finds and checks the central directory of `bytes` and indexes its files.
Result<BookArchive> index_book(std::string bytes);

// The content of one file of the book as UTF-8 text.
Result<std::string> epub_zip_entry(const BookArchive& archive, const std::string& name);

// The in-book path that `href` names when written in a document of the
// folder `base` ("/"-separated, possibly empty): query and fragment cut,
// percent escapes decoded, "." and ".." folded. The answer has no empty,
// "." or ".." segment and no "/" at either end.
Result<std::string> resolve_book_path(std::string_view base, std::string_view href);

// {title: the file name, chapters: [{title, text}, ...]}.
Result<Json> read_epub(const std::filesystem::path& path);

// Stores {chapter, size} under "book:" + the book id of the first
// argument; chapter and size out of range are clamped, never refused.
Result<Json> save_reader_position(AppState& state, const JsonArgs& args);

}  // namespace tovi
