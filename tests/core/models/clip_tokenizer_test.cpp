// The search-text tokenizer over a small hand-made vocabulary: words,
// lower-casing, dropped marks, greedy longest-first pieces, the unknown
// word, the 100-character and 50-piece cuts and the framing; and reading
// vocabularies with either line end, duplicates, and bytes that are not
// UTF-8.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/models/clip_tokenizer.h"
#include "tests/support/test_support.h"

namespace tovi::clip_tokenizer_test {
namespace {

using test::TempDir;
using test::write_file;

// One token a line; the line number is the id.
const std::vector<std::string> kVocab = {
    "[PAD]",
    "[UNK]",
    "[CLS]",
    "[SEP]",
    "hello",
    ",",
    "世",
    "界",
    "!",
    "un",
    "##able",
    "unable",
    "\xC3\xA9" /* é */,
    "e",
    "a",
    "##a",
    "i",
    "play",
    "##ing",
    "dup",
    "dup",
    "红",
};
// Zero-based positions of these tokens in kVocab, so moving its first four entries changes the
// expected frames.
constexpr int64_t kUnk = 1, kCls = 2, kSep = 3;

// The end follows the last token too, so the text finishes with a line end. The cases without one
// are written out by hand below.
std::string lines(const std::vector<std::string>& tokens, const std::string& end) {
  std::string text;
  for (const auto& t : tokens) text += t + end;
  return text;
}

// Reads the frame as little-endian 64-bit ids. A tail shorter than 8 bytes is dropped without
// notice, so the frame's length has to be checked separately.
std::vector<int64_t> decode(const std::string& frame) {
  std::vector<int64_t> ids;
  for (size_t i = 0; i + 8 <= frame.size(); i += 8) {
    uint64_t v = 0;
    // Going from the highest byte down puts byte 0 in the lowest place: 64 00 00 00 00 00 00 00 in
    // hex becomes 100.
    for (int b = 7; b >= 0; --b) v = (v << 8) | static_cast<unsigned char>(frame[i + b]);
    ids.push_back(static_cast<int64_t>(v));
  }
  return ids;
}

// [CLS], the ids, [SEP], zeros up to 52.
std::vector<int64_t> framed(std::vector<int64_t> ids, int64_t cls = kCls, int64_t sep = kSep) {
  // With 50 ids the two special ids make exactly 52 and no zeros are added. More ids than that
  // would lose the closing one in the resize, so expected lists must already be cut to 50.
  ids.insert(ids.begin(), cls);
  ids.push_back(sep);
  ids.resize(52, 0);
  return ids;
}

std::string repeat(const std::string& piece, size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += piece;
  return text;
}

// The folder lives only until the return, so the vocabulary comes back by value. A failed load is
// reported with EXPECT, as ASSERT cannot be used in a function that returns a value, and an empty
// vocabulary stands in.
ClipVocab load(const std::string& content) {
  TempDir dir;
  write_file(dir / "vocab.txt", content);
  auto vocab = load_clip_vocab(dir.path());
  EXPECT_TRUE(vocab.ok()) << vocab.error().joined();
  return vocab.ok() ? *vocab : ClipVocab{};
}

TEST(ClipTokenizerTest, TextsGiveTheirFrames) {
  const ClipVocab vocab = load(lines(kVocab, "\n"));
  // 14 is "a" and 15 is "##a": one opening piece and 49 continuations make 50.
  std::vector<int64_t> hundred_a = {14};
  hundred_a.insert(hundred_a.end(), 49, 15);  // cut at 50 pieces
  // The ids leave out the frame, which framed() adds. "unables" matches "unable" first, but with
  // no "##s" in the vocabulary the whole word becomes unknown. The control character case is split
  // into two literals because a hex escape would take the following "a" as another digit.
  const struct {
    std::string name, text;
    std::vector<int64_t> ids;
  } cases[] = {
      {"empty", "", {}},
      {"white space only", " \t\r\n\xE3\x80\x80\xC2\xA0", {}},
      {"words and singles", "Hello, 世界!", {4, 5, 6, 7, 8}},
      {"upper case", "HELLO", {4}},
      {"longest piece first", "unable", {11}},
      {"word pieces", "playing", {17, 18}},
      {"unmatched tail drops the matched pieces", "unables", {kUnk}},
      {"unknown word", "zebra hello", {kUnk, 4}},
      {"combining mark dropped", "e\xCC\x81", {13}},
      {"precomposed stays", "\xC3\xA9", {12}},
      {"precomposed capital lowered", "\xC3\x89", {12}},
      {"dotted capital I lowers to i and a dropped mark", "\xC4\xB0", {16}},
      {"control character separates",
       "a\x01"
       "a",
       {14, 14}},
      {"no-break space separates", "hello\xC2\xA0hello", {4, 4}},
      {"general punctuation is a word", "hello\xE2\x80\x94hello", {4, kUnk, 4}},
      {"fullwidth punctuation is a word", "\xEF\xBC\x81hello", {kUnk, 4}},
      {"later duplicate line wins", "dup", {20}},
      {"101 letters is one unknown", repeat("a", 101), {kUnk}},
      {"words go on after a long word", "hello " + repeat("a", 101) + " hello", {4, kUnk, 4}},
      {"100 letters are matched piece by piece", repeat("a", 100), hundred_a},
      {"200 ideographs keep the first 50", repeat("世", 200), std::vector<int64_t>(50, 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string frame = bert_tokenize(c.text, vocab);
    // Stops the test here, since decode would overlook stray bytes at the end.
    ASSERT_EQ(frame.size(), kClipTokenFrameBytes);
    EXPECT_EQ(decode(frame), framed(c.ids));
  }
}

TEST(ClipTokenizerTest, AnEmptyVocabularyUsesTheDefaultSpecialIds) {
  const ClipVocab vocab;
  // Both words miss in an empty vocabulary, so each gives the fallback unknown id 100, between 101
  // and 102.
  EXPECT_EQ(decode(bert_tokenize("red 红", vocab)), framed({100, 100}, 101, 102));
  EXPECT_EQ(decode(bert_tokenize("", vocab)), framed({}, 101, 102));
}

TEST(ClipTokenizerTest, VocabularyLinesAndIds) {
  const ClipVocab lf = load(lines(kVocab, "\n"));
  EXPECT_EQ(lf.at("hello"), 4u);
  EXPECT_EQ(lf.at("dup"), 20u);
  EXPECT_EQ(lf.at("红"), 21u);
  // kVocab has 22 lines and "dup" stands on two of them, leaving 21 keys. Ids still count lines,
  // which is why the last token keeps 21.
  EXPECT_EQ(lf.size(), kVocab.size() - 1);
  EXPECT_EQ(load(lines(kVocab, "\r\n")), lf);
  // Without the final line end the last line stays; an inner empty line is
  // the empty token; only one CR before the LF goes.
  EXPECT_EQ(load("a\nb"), (ClipVocab{{"a", 0}, {"b", 1}}));
  EXPECT_EQ(load("a\n\nb\n"), (ClipVocab{{"a", 0}, {"", 1}, {"b", 2}}));
  // The last line has no LF, so its CR belongs to the token.
  EXPECT_EQ(load("a\r\r\nb\r"), (ClipVocab{{"a\r", 0}, {"b\r", 1}}));
  EXPECT_EQ(load(""), ClipVocab{});
}

TEST(ClipTokenizerTest, UnreadableVocabularies) {
  TempDir dir;
  // The folder exists but holds no vocab.txt yet.
  auto missing = load_clip_vocab(dir.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().joined().find("No such file"), std::string::npos) << missing.error().joined();

  // The bytes FF and FE never occur in UTF-8. One bad line between two good ones fails the whole
  // load instead of being skipped.
  write_file(dir / "vocab.txt", "hello\n\xFF\xFE\nworld\n");
  auto invalid = load_clip_vocab(dir.path());
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message, "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace tovi::clip_tokenizer_test
