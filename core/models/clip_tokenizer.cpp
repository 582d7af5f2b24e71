/*
 * Turns a search text into the fixed block of token ids that the image-text model reads.
 * load_clip_vocab numbers the lines of vocab.txt, and bert_tokenize lower-cases the text character
 * by character, cuts it into words and lets WordPieces split each word into vocabulary entries.
 * The ids gather in one list that starts with [CLS]; once it is long enough the rest of the text
 * is skipped, and the list is cut, closed with [SEP], padded and written out as bytes.
 */
#include "core/models/clip_tokenizer.h"

#include <fcntl.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "shared/files.h"
#include "shared/json.h"
#include "shared/text.h"

namespace tovi {

namespace {

// A real vocabulary is a few hundred kilobytes; this only keeps a wrong
// file from filling the memory.
constexpr size_t kVocabCap = size_t{64} << 20;

constexpr size_t kMaxWordChars = 100;
constexpr size_t kMaxPieces = 50;

}  // namespace

Result<ClipVocab> load_clip_vocab(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / "vocab.txt";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string text;
  const int err = read_all_capped(fd, kVocabCap, text);
  ::close(fd);
  if (err != 0) return os_error(err);
  if (text.size() > kVocabCap) return UserError("分词字典文件过大");
  if (!is_valid_utf8(text)) return UserError("stream did not contain valid UTF-8");

  ClipVocab vocab;
  uint64_t id = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string_view line(text.data() + at, end - at);
    // A last line without a line feed keeps its "\r" as part of the token; only a full "\r\n"
    // ending is stripped.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The counter moves on for empty and repeated lines too, so the ids of later tokens stay equal
    // to their line numbers.
    vocab.insert_or_assign(std::string(line), id++);
    // For a last line without a line feed this steps one past the end, which ends the loop.
    at = end + 1;
  }
  return vocab;
}

namespace {

// The macro checks nothing, so `c` must be a real code point. That holds because the words come
// from text already made valid UTF-8.
void append_utf8(std::string& out, char32_t c) {
  char bytes[4];
  int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(c));
  out.append(bytes, static_cast<size_t>(length));
}

// The character's full lower-case mapping on its own, without the context
// of its neighbours (one character may become several).
void append_lowercase(std::u32string& out, char32_t c) {
  if (c < 0x80) {
    out += c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    return;
  }
  UChar source[2];
  int32_t length = 0;
  UBool failed = false;
  U16_APPEND(source, length, 2, static_cast<UChar32>(c), failed);
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(lowered, 8, source, length, "", &status);
  // A character that cannot be mapped is kept unchanged rather than lost.
  if (failed || U_FAILURE(status) || n > 8) {
    out += c;
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 lower = 0;
    U16_NEXT(lowered, i, n, lower);
    out += static_cast<char32_t>(lower);
  }
}

bool is_separator(char32_t c) { return is_unicode_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool in_ranges(char32_t c, std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
  for (const auto& [first, last] : ranges)
    if (c >= first && c <= last) return true;
  return false;
}

// CJK ideographs and punctuation: each a word of its own.
bool is_single(char32_t c) {
  return in_ranges(c, {{0x3400, 0x4DBF},
                       {0x4E00, 0x9FFF},
                       {0x20000, 0x2A6DF},
                       {0x2A700, 0x2B73F},
                       {0x2B740, 0x2B81F},
                       {0x2B820, 0x2CEAF},
                       {0xF900, 0xFAFF},
                       {0x2F800, 0x2FA1F},
                       {0x21, 0x2F},
                       {0x3A, 0x40},
                       {0x5B, 0x60},
                       {0x7B, 0x7E},
                       {0x2000, 0x206F},
                       {0x3000, 0x303F},
                       {0xFF01, 0xFF0F},
                       {0xFF1A, 0xFF20},
                       {0xFF3B, 0xFF40},
                       {0xFF5B, 0xFF65}});
}

// Marks are dropped without ending the word: "e" followed by U+0301 becomes "e". Nothing is
// decomposed first, so the single character U+00E9 stays as it is.
bool is_combining_mark(char32_t c) { return c >= 0x300 && c <= 0x36F; }

// The fallback serves a vocabulary that lacks the token, so a frame can be built even from an
// empty one.
uint64_t special_id(const ClipVocab& vocab, const char* token, uint64_t fallback) {
  const auto found = vocab.find(token);
  return found == vocab.end() ? fallback : found->second;
}

struct WordPieces {
  const ClipVocab& vocab;
  uint64_t unknown;
  std::vector<uint64_t> ids;

  // Appends the word's ids; false once the list holds more than 50 pieces
  // after [CLS], so that no further word is looked at.
  bool add(const std::u32string& word) {
    if (word.size() > kMaxWordChars) {
      ids.push_back(unknown);
      return true;
    }
    // Where this word's ids begin, so that a failed match can take them back.
    const size_t mark = ids.size();
    std::string candidate;
    for (size_t p = 0; p < word.size();) {
      size_t e = word.size();
      // Longest match first, with "##" before any piece that does not start the word. If the
      // vocabulary has "play" and "##ing" but not "playing", the end moves back from 7 to 4,
      // "play" is taken, and the search goes on at 4 with "##ing".
      for (; e > p; --e) {
        candidate.assign(p > 0 ? "##" : "");
        for (size_t i = p; i < e; ++i) append_utf8(candidate, word[i]);
        const auto found = vocab.find(candidate);
        if (found != vocab.end()) {
          ids.push_back(found->second);
          break;
        }
      }
      // Not even one character matched. The pieces found so far are dropped, so the word gives
      // exactly one unknown id and never a half-matched mix.
      if (e == p) {
        ids.resize(mark);
        ids.push_back(unknown);
        break;
      }
      p = e;
    }
    // The size counts [CLS]: 50 ids, that is 49 pieces, let another word in, and 51 stop the loop.
    return ids.size() <= kMaxPieces;
  }
};

}  // namespace

std::string bert_tokenize(std::string_view text, const ClipVocab& vocab) {
  const uint64_t cls = special_id(vocab, "[CLS]", 101);
  const uint64_t sep = special_id(vocab, "[SEP]", 102);
  WordPieces pieces{vocab, special_id(vocab, "[UNK]", 100), {cls}};

  const std::string valid = to_valid_utf8(text);
  std::u32string lowered, word;
  bool going = true;
  const auto end_word = [&] {
    if (!word.empty() && going) going = pieces.add(word);
    word.clear();
  };
  for (size_t at = 0; at < valid.size() && going;) {
    const auto [c, length] = utf8_char_at(valid, at);
    at += length;
    lowered.clear();
    append_lowercase(lowered, c);
    for (const char32_t l : lowered) {
      if (is_separator(l)) {
        end_word();
      } else if (is_single(l)) {
        end_word();
        word = l;
        end_word();
      } else if (!is_combining_mark(l)) {
        word += l;
      }
    }
  }
  // A text that does not end in a separator still holds its last word here.
  end_word();

  std::vector<uint64_t>& ids = pieces.ids;
  // The last word may have overshot, since its pieces are added before the count is checked.
  // Cutting to 51 leaves [CLS] and 50 pieces, with one place for [SEP].
  if (ids.size() > kClipTokenCount - 1) ids.resize(kClipTokenCount - 1);
  ids.push_back(sep);
  ids.resize(kClipTokenCount, 0);
  std::string frame;
  frame.reserve(kClipTokenFrameBytes);
  // Lowest byte first: id 101 is written as 0x65 and seven zero bytes, and 52 ids make 416 bytes.
  for (const uint64_t id : ids)
    for (int b = 0; b < 8; ++b) frame += static_cast<char>((id >> (8 * b)) & 0xFF);
  return frame;
}

}  // namespace tovi
