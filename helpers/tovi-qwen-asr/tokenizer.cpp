/*
 * Converts text to token ids and back for a byte-level vocabulary with ranked merges. Loading
 * reads the vocabulary twice, first for the largest id and then to fill the tables, and afterwards
 * reads merges.txt from the same folder. Encoding maps each byte to a printable character, joins
 * neighbouring symbols by merge rank and looks the results up in the vocabulary table; decoding
 * only returns bytes prepared at load time. Both tables use the same hash and open addressing, and
 * depend on being sized before they are filled, since they never grow.
 */
#include "helpers/tovi-qwen-asr/tokenizer.h"

#include <cstdio>
#include <cstring>

#include "helpers/tovi-qwen-asr/kernels.h"

namespace tovi::asr {

namespace {

// The byte <-> character mapping: printable bytes keep their code, the 68
// others get 256, 257, ... in byte order.
struct ByteMap {
  int to_char[256];
  // 324 is 256 plus the 68 remapped bytes. Codes that no byte maps to, such as 32, stay -1.
  int to_byte[324];
  ByteMap() {
    for (int& b : to_byte) b = -1;
    int next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      // Bytes 0 to 32 are the first 33 remapped ones, so a space (32) becomes character 288.
      to_char[b] = printable ? b : next++;
      to_byte[to_char[b]] = b;
    }
  }
};

const ByteMap& byte_map() {
  // Built on the first call and shared from then on; C++ makes this initialization safe between
  // threads.
  static const ByteMap map;
  return map;
}

void append_utf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    // Character 288 (0x120) becomes the two bytes C4 A0.
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The length of the UTF-8 sequence starting with `lead` (1 for stray bytes).
size_t utf8_length(uint8_t lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// One character read leniently: continuation bits are taken as they come.
uint32_t read_utf8(const std::string& s, size_t& i) {
  const uint8_t lead = static_cast<uint8_t>(s[i]);
  size_t n = utf8_length(lead);
  // A sequence cut off by the end of the string is read as a single byte. The index moves by at
  // least one in each call, so loops over a string end.
  if (i + n > s.size()) n = 1;
  uint32_t code = n == 1 ? lead : n == 2 ? (lead & 0x1F) : n == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (size_t k = 1; k < n; ++k) code = (code << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  i += n;
  return code;
}

// Gives a power of two because lookups wrap around with a mask of size - 1; 6 becomes 8.
size_t table_size_for(size_t minimum) {
  size_t size = 1;
  while (size < minimum) size <<= 1;
  return size;
}

void table_insert(TokenTable& table, const std::string& key, int32_t value) {
  const size_t size = table.slots.size();
  const uint64_t h = token_hash(key);
  for (size_t i = 0; i < size; ++i) {
    // Tries the hashed slot and then the ones after it, wrapping at the end. A key already present
    // takes the new value.
    TokenTable::Slot& slot = table.slots[(h + i) & (size - 1)];
    if (!slot.used) {
      slot.used = true;
      slot.key = key;
      slot.value = value;
      return;
    }
    if (slot.key == key) {
      slot.value = value;
      return;
    }
  }
}

// A cursor over "vocab.json": pairs of a key string and an integer.
struct VocabReader {
  // Must point into zero-terminated text that outlives the reader; the zero stops each loop here.
  // Copying the reader copies its position, which lets the loader go through the pairs twice.
  const char* p;

  void skip_space() {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The next pair; false at "}", at the end or at malformed text.
  bool next(std::string& key, int64_t& value) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == ',') ++p;
    if (*p != '"') return false;
    ++p;
    key.clear();
    for (;;) {
      const char c = *p;
      if (c == '\0') return false;
      ++p;
      if (c == '"') break;
      if (c == '\\') {
        const char e = *p;
        if (e == '\0') return false;
        ++p;
        if (e == 'n') {
          key += '\n';
        } else if (e == 't') {
          key += '\t';
        } else if (e == 'u') {
          uint32_t code = 0;
          // Takes up to four hex digits and stops early at any other character, including the end
          // of the text.
          for (int k = 0; k < 4 && hex_value(*p) >= 0; ++k, ++p)
            code = code * 16 + static_cast<uint32_t>(hex_value(*p));
          append_utf8(key, code);
        } else {
          key += e;
        }
      } else {
        key += c;
      }
      if (key.size() > 4095) return false;
    }
    skip_space();
    if (*p != ':') return false;
    ++p;
    skip_space();
    bool negative = false;
    if (*p == '-') {
      negative = true;
      ++p;
    }
    value = 0;
    while (*p >= '0' && *p <= '9') {
      // Stops growing at 2^40, which avoids overflow and still leaves a value too large for the
      // loader to accept.
      if (value < (int64_t{1} << 40)) value = value * 10 + (*p - '0');
      ++p;
    }
    if (negative) value = -value;
    return true;
  }
};

// Loads merges.txt into the tokenizer's merge table; false when not loaded.
bool load_merges(QwenTokenizer& tok, const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  // A valid line's key is its left part, one space, and the rest after the
  // spaces that follow the first one.
  auto pair_key = [](char* line, std::string& key) {
    size_t len = strlen(line);
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
    if (len == 0 || line[0] == '#') return false;
    const char* space = strchr(line, ' ');
    if (space == nullptr || space == line) return false;
    const char* right = space;
    while (*right == ' ') ++right;
    if (*right == '\0') return false;
    // However many spaces the line has between its parts, the key gets one, exactly as the encoder
    // builds its pairs.
    key.assign(line, static_cast<size_t>(space - line));
    key += ' ';
    key += right;
    return true;
  };
  std::vector<char> line(8192);
  std::string key;
  size_t valid = 0;
  // The first pass only counts valid lines, because the table has to have its final size before
  // anything is inserted.
  while (fgets(line.data(), static_cast<int>(line.size()), f))
    if (pair_key(line.data(), key)) ++valid;
  if (valid == 0) {
    fclose(f);
    return false;
  }
  // At most half the slots get used, so a search for a missing pair soon meets an empty slot; 3
  // lines give 8 slots.
  tok.merges.slots.assign(table_size_for(2 * valid), {});
  rewind(f);
  int32_t rank = 0;
  // The rank is the position among valid lines, so earlier lines merge first.
  while (fgets(line.data(), static_cast<int>(line.size()), f))
    if (pair_key(line.data(), key)) table_insert(tok.merges, key, rank++);
  fclose(f);
  return true;
}

}  // namespace

int byte_to_char(uint8_t byte) { return byte_map().to_char[byte]; }

int char_to_byte(int code) { return code >= 0 && code < 324 ? byte_map().to_byte[code] : -1; }

uint64_t token_hash(const std::string& key) {
  uint64_t h = 1469598103934665603ull;
  for (const char c : key) {
    // The cast makes bytes from 128 up hash alike whether char is signed or not.
    h ^= static_cast<uint8_t>(c);
    h *= 1099511628211ull;
  }
  return h;
}

int32_t token_table_find(const TokenTable& table, const std::string& key) {
  const size_t size = table.slots.size();
  if (size == 0) return -1;
  const uint64_t h = token_hash(key);
  for (size_t i = 0; i < size; ++i) {
    const TokenTable::Slot& slot = table.slots[(h + i) & (size - 1)];
    // An empty slot proves the key absent, since entries are never removed. Stored ids and ranks
    // are not negative, so -1 can only mean missing.
    if (!slot.used) return -1;
    if (slot.key == key) return slot.value;
  }
  return -1;
}

std::unique_ptr<QwenTokenizer> qwen_tokenizer_load(const std::string& vocab_path) {
  FILE* f = fopen(vocab_path.c_str(), "rb");
  if (f == nullptr) {
    fprintf(stderr, "qwen_tokenizer_load: cannot open %s\n", vocab_path.c_str());
    return nullptr;
  }
  std::string text;
  if (fseek(f, 0, SEEK_END) == 0) {
    const long size = ftell(f);
    if (size >= 0 && fseek(f, 0, SEEK_SET) == 0) {
      text.resize(static_cast<size_t>(size));
      // After a short read the text is empty, so the check for the opening brace below fails and
      // no tokenizer is returned.
      if (fread(text.data(), 1, text.size(), f) != text.size()) text.clear();
    }
  }
  fclose(f);
  VocabReader start{text.c_str()};
  start.skip_space();
  if (*start.p != '{') return nullptr;
  ++start.p;

  auto tok = std::make_unique<QwenTokenizer>();
  std::string key;
  int64_t value;
  int64_t largest = -1;
  // The largest id sets the size of both per-id arrays; ids missing from the file keep an empty
  // entry.
  for (VocabReader r = start; r.next(key, value);) largest = std::max(largest, value);
  if (largest + 1 > INT32_MAX) return nullptr;
  tok->vocab_size = static_cast<int32_t>(std::max<int64_t>(1, largest + 1));
  tok->token_bytes.resize(static_cast<size_t>(tok->vocab_size));
  tok->token_strings.resize(static_cast<size_t>(tok->vocab_size));
  for (VocabReader r = start; r.next(key, value);) {
    if (value < 0 || value >= tok->vocab_size) continue;
    std::string bytes;
    for (size_t i = 0; i < key.size();) {
      // Turns the key's characters back into the bytes they stand for, so character 288 becomes a
      // space again; a character outside the mapping becomes a question mark.
      const int b = char_to_byte(static_cast<int>(read_utf8(key, i)));
      bytes += b >= 0 ? static_cast<char>(b) : '?';
    }
    tok->token_strings[static_cast<size_t>(value)] = key;
    tok->token_bytes[static_cast<size_t>(value)] = std::move(bytes);
  }
  size_t with_token = 0;
  for (const auto& s : tok->token_strings) with_token += s.has_value();
  // The extra 1 leaves one empty slot even when no token was read, so the table is never of size
  // zero.
  tok->vocab.slots.assign(table_size_for(2 * with_token + 1), {});
  for (int32_t id = 0; id < tok->vocab_size; ++id)
    if (tok->token_strings[static_cast<size_t>(id)])
      table_insert(tok->vocab, *tok->token_strings[static_cast<size_t>(id)], id);

  const size_t slash = vocab_path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : vocab_path.substr(0, slash);
  const std::string merges_path = slash == std::string::npos ? "merges.txt" : folder + "/merges.txt";
  // A missing merges file is not an error: the tokenizer is still returned, and encoding then
  // leaves each byte as its own symbol. A folder path longer than 1011 bytes skips the attempt.
  if (folder.size() + 12 <= 1023 && !load_merges(*tok, merges_path) && qwen_verbose >= 2)
    fprintf(stderr, "Tokenizer: merges not loaded from %s (encoding falls back to byte-level)\n", merges_path.c_str());
  return tok;
}

// Gives none for empty text, and also when a single symbol is not in the vocabulary, so a caller
// never gets a partial list.
std::optional<std::vector<int32_t>> qwen_tokenizer_encode(const QwenTokenizer* tokenizer, const char* text) {
  if (tokenizer == nullptr || text == nullptr || text[0] == '\0') return std::nullopt;
  std::vector<std::string> symbols;
  for (const char* p = text; *p != '\0'; ++p) {
    std::string symbol;
    append_utf8(symbol, static_cast<uint32_t>(byte_to_char(static_cast<uint8_t>(*p))));
    symbols.push_back(std::move(symbol));
  }
  const TokenTable& merges = tokenizer->merges;
  // Each pass joins the one pair with the lowest rank, the leftmost on a tie, until no listed pair
  // is left. With "b c" at rank 0 and "a b" at rank 1, the symbols a b c become a bc, and the loop
  // ends unless "a bc" is listed too.
  while (symbols.size() >= 2 && !merges.slots.empty()) {
    int32_t best_rank = -1;
    size_t best = 0;
    for (size_t i = 0; i + 1 < symbols.size(); ++i) {
      const int32_t rank = token_table_find(merges, symbols[i] + " " + symbols[i + 1]);
      if (rank >= 0 && (best_rank < 0 || rank < best_rank)) {
        best_rank = rank;
        best = i;
      }
    }
    if (best_rank < 0) break;
    symbols[best] += symbols[best + 1];
    symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  std::vector<int32_t> ids;
  ids.reserve(symbols.size());
  for (const std::string& s : symbols) {
    const int32_t id = token_table_find(tokenizer->vocab, s);
    if (id < 0) return std::nullopt;
    ids.push_back(id);
  }
  return ids;
}

// The pointer belongs to the tokenizer and is valid only while it lives. Ids out of range or
// without an entry give an empty string, never null.
const char* qwen_tokenizer_decode(const QwenTokenizer* tokenizer, int32_t id) {
  if (tokenizer == nullptr || id < 0 || id >= tokenizer->vocab_size) return "";
  const auto& bytes = tokenizer->token_bytes[static_cast<size_t>(id)];
  return bytes ? bytes->c_str() : "";
}

}  // namespace tovi::asr
