// The engine's tokenizer on small vocabulary and merge files made here: the
// byte map, the hash tables, byte-level and merged encoding, decoding, and
// the refusals of truncated or missing files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "helpers/tovi-qwen-asr/kernels.h"
#include "helpers/tovi-qwen-asr/tokenizer.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

namespace fs = std::filesystem;
using namespace tovi::asr;

// UTF-8 of one character code.
std::string utf8(uint32_t code) {
  std::string out;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

// The byte-level token of every byte, worked out here on its own: printable
// bytes keep their code, the others count up from 256.
std::vector<std::string> byte_tokens() {
  std::vector<std::string> tokens(256);
  uint32_t next = 256;
  for (int b = 0; b < 256; ++b) {
    const bool keep = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    tokens[static_cast<size_t>(b)] = utf8(keep ? static_cast<uint32_t>(b) : next++);
  }
  return tokens;
}

std::string json_key(const std::string& key) {
  std::string out = "\"";
  for (char c : key) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A folder with vocab.json (ids in the order given, from `first`) and,
// unless empty, merges.txt.
fs::path write_tokenizer(const TempDir& dir, const std::string& name, const std::vector<std::string>& tokens,
                         const std::string& merges, int first = 0) {
  const fs::path folder = dir / name;
  fs::create_directories(folder);
  std::string vocab = "{";
  for (size_t i = 0; i < tokens.size(); ++i)
    vocab += (i ? ", " : "") + json_key(tokens[i]) + ": " + std::to_string(first + static_cast<int>(i));
  write_file(folder / "vocab.json", vocab + "}");
  if (!merges.empty()) write_file(folder / "merges.txt", merges);
  return folder / "vocab.json";
}

std::vector<int32_t> encode(const QwenTokenizer* tok, const std::string& text) {
  auto ids = qwen_tokenizer_encode(tok, text.c_str());
  return ids ? *ids : std::vector<int32_t>{-99};
}

TEST(QwenTokenizerTest, ByteMapAndHash) {
  const std::pair<int, int> map[] = {{0, 256}, {32, 288}, {127, 289}, {160, 322}, {173, 323}, {'A', 'A'}, {255, 255}};
  for (auto [byte, code] : map) {
    EXPECT_EQ(byte_to_char(static_cast<uint8_t>(byte)), code) << byte;
    EXPECT_EQ(char_to_byte(code), byte) << code;
  }
  for (int code : {0, 32, 127, 160, 173, 324, -1}) EXPECT_EQ(char_to_byte(code), -1) << code;
  // FNV-1a over the bytes from the start value 1469598103934665603.
  EXPECT_EQ(token_hash(""), 1469598103934665603ull);
  EXPECT_EQ(token_hash("ab"), ((1469598103934665603ull ^ 'a') * 1099511628211ull ^ 'b') * 1099511628211ull);
}

TEST(QwenTokenizerTest, ByteLevelEncodingWithoutMerges) {
  TempDir dir;
  // "a b": a, the mapped space (character 288) and b; nothing else known.
  auto tok = qwen_tokenizer_load(write_tokenizer(dir, "small", {"a", utf8(288), "b"}, "", 5).string());
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->vocab_size, 8);
  EXPECT_EQ(tok->vocab.slots.size(), 8u);  // smallest power of two not below 2 × 3 + 1
  EXPECT_TRUE(tok->merges.slots.empty());
  EXPECT_EQ(encode(tok.get(), "a b"), (std::vector<int32_t>{5, 6, 7}));
  EXPECT_STREQ(qwen_tokenizer_decode(tok.get(), 6), " ");
  // A truncated vocabulary: "c" has no token.
  EXPECT_FALSE(qwen_tokenizer_encode(tok.get(), "a c"));
  EXPECT_FALSE(qwen_tokenizer_encode(tok.get(), ""));
  EXPECT_FALSE(qwen_tokenizer_encode(tok.get(), nullptr));
  // Ids without a token decode to nothing.
  for (int id : {0, 4, 8, -1}) EXPECT_STREQ(qwen_tokenizer_decode(tok.get(), id), "") << id;
  EXPECT_STREQ(qwen_tokenizer_decode(nullptr, 5), "");

  // Every byte through the full byte-level vocabulary and back.
  auto full = qwen_tokenizer_load(write_tokenizer(dir, "bytes", byte_tokens(), "").string());
  ASSERT_TRUE(full);
  const std::string text = "中文 text\x01\x7f\xa0\xad\xff";
  const auto ids = qwen_tokenizer_encode(full.get(), text.c_str());
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), text.size());
  std::string back;
  for (size_t i = 0; i < ids->size(); ++i) {
    EXPECT_EQ((*ids)[i], static_cast<uint8_t>(text[i])) << i;
    back += qwen_tokenizer_decode(full.get(), (*ids)[i]);
  }
  EXPECT_EQ(back, text);
}

TEST(QwenTokenizerTest, MergesTakeTheLowestRankThenTheLeftmostPair) {
  TempDir dir;
  const std::vector<std::string> tokens = {"a",  "b",  "c",    "d",       "aa",
                                           "cd", "ab", "abcd", utf8(288), "x" + utf8(288) + "y"};
  // A "#" line first, CR LF endings, a line without a space and an empty one.
  const std::string merges =
      "#version: 0.2\r\nc d\r\nb c\r\na a\r\nnospace\r\n\r\na b\r\nab cd\r\nx " + utf8(288) + "y\r\n";
  auto tok = qwen_tokenizer_load(write_tokenizer(dir, "m", tokens, merges).string());
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->merges.slots.size(), 16u);  // 6 valid lines: 2 × 6 = 12 -> 16
  EXPECT_EQ(token_table_find(tok->merges, "c d"), 0);
  EXPECT_EQ(token_table_find(tok->merges, "a b"), 3);
  EXPECT_EQ(token_table_find(tok->merges, "x " + utf8(288) + "y"), 5);
  struct Case {
    std::string text;
    std::vector<int32_t> ids;
  };
  const Case cases[] = {
      {"bcd", {1, 5}},  // "c d" (rank 0) before "b c" (rank 1)
      {"aaa", {4, 0}},  // equal ranks: the leftmost pair
      {"abcd", {7}},    // c d, then a b, then ab cd
      {"dcba", {3, 2, 1, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(tok.get(), c.text), c.ids) << c.text;
}

TEST(QwenTokenizerTest, VocabularyReadingRules) {
  TempDir dir;
  const fs::path folder = dir / "v";
  fs::create_directories(folder);
  // Escapes: \u with up to four digits (either case), \n, \t, \" and \\;
  // a token holding character 256 stores byte 0 and decodes up to it.
  write_file(folder / "vocab.json",
             " \n{\"\\u0120x\": 3, \"\\u010A\":151642, \"\\n\\t\\\"\":2, \"x\\u0100y\": 4, \"a\\u00e9\": 5,"
             " \"neg\": -7, \"ab\": 1, \"ab\": 6}");
  auto tok = qwen_tokenizer_load((folder / "vocab.json").string());
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->vocab_size, 151643);
  EXPECT_STREQ(qwen_tokenizer_decode(tok.get(), 3), " x");
  EXPECT_STREQ(qwen_tokenizer_decode(tok.get(), 151642), "\n");
  EXPECT_STREQ(qwen_tokenizer_decode(tok.get(), 151643), "");
  EXPECT_STREQ(qwen_tokenizer_decode(tok.get(), 4), "x");
  EXPECT_EQ(tok->token_bytes[4]->size(), 3u);
  EXPECT_STREQ(qwen_tokenizer_decode(tok.get(), 5), "a\xe9");
  // Characters without a byte become "?"; the later of two equal keys wins.
  EXPECT_STREQ(qwen_tokenizer_decode(tok.get(), 2), "??\"");
  EXPECT_EQ(token_table_find(tok->vocab, "ab"), 6);
  EXPECT_EQ(token_table_find(tok->vocab, "neg"), -1);

  // Malformed text ends the reading and keeps what came before.
  write_file(folder / "vocab.json", "{\"a\": 0, \"b\" 1, \"c\": 2}");
  tok = qwen_tokenizer_load((folder / "vocab.json").string());
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->vocab_size, 1);
  // Not an object: none, without a message.
  write_file(folder / "vocab.json", "[\"a\"]");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(qwen_tokenizer_load((folder / "vocab.json").string()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(qwen_tokenizer_load((folder / "absent.json").string()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qwen_tokenizer_load: cannot open " + (folder / "absent.json").string() + "\n");
}

TEST(QwenTokenizerTest, MissingMergesAreReportedOnlyWhenDebugging) {
  TempDir dir;
  const fs::path vocab = write_tokenizer(dir, "nomerges", {"a", "b", "ab"}, "");
  const int saved = qwen_verbose;
  for (int level : {1, 2}) {
    qwen_verbose = level;
    testing::internal::CaptureStderr();
    auto tok = qwen_tokenizer_load(vocab.string());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(tok);
    EXPECT_EQ(encode(tok.get(), "ab"), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(err, level == 1 ? ""
                              : "Tokenizer: merges not loaded from " + (dir / "nomerges" / "merges.txt").string() +
                                    " (encoding falls back to byte-level)\n");
  }
  // Only comments: not loaded either.
  write_file(dir / "nomerges" / "merges.txt", "#version: 0.2\n#another\n");
  qwen_verbose = saved;
  auto tok = qwen_tokenizer_load(vocab.string());
  ASSERT_TRUE(tok);
  EXPECT_TRUE(tok->merges.slots.empty());
}

}  // namespace
}  // namespace tovi::test
