// The speech engine's byte-level BPE tokenizer, read from the model folder's
// "vocab.json" and "merges.txt": encodes the prompt and language texts into
// token ids and decodes each emitted id back into UTF-8 bytes. It knows only
// the ordinary vocabulary; the special ids are the transcription drivers'.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovi::asr {

// An open-addressing table keyed by text (FNV-1a, linear probing), its size
// a power of two.
struct TokenTable {
  struct Slot {
    std::string key;
    bool used = false;
    int32_t value = 0;
  };
  std::vector<Slot> slots;
};

struct QwenTokenizer {
  int32_t vocab_size = 0;
  std::vector<std::optional<std::string>> token_bytes;    // raw bytes per id
  std::vector<std::optional<std::string>> token_strings;  // key as in vocab.json
  TokenTable vocab;                                       // token string -> id
  TokenTable merges;                                      // "left right" -> rank; empty when not loaded
};

// The mapped character of a byte, and the byte of a character (-1 for none).
int byte_to_char(uint8_t byte);
int char_to_byte(int code);

uint64_t token_hash(const std::string& key);
// The id or rank for `key`, -1 when absent.
int32_t token_table_find(const TokenTable& table, const std::string& key);

std::unique_ptr<QwenTokenizer> qwen_tokenizer_load(const std::string& vocab_path);
// The ids of `text`, or none (empty or absent text, or a symbol without id).
std::optional<std::vector<int32_t>> qwen_tokenizer_encode(const QwenTokenizer* tokenizer, const char* text);
// The token's bytes up to its first NUL; "" for ids without a token.
const char* qwen_tokenizer_decode(const QwenTokenizer* tokenizer, int32_t id);

}  // namespace tovi::asr
