// The text side of visual search: the vocabulary of an installed
// image-text model and the lower-casing WordPiece tokenizer that turns a
// search text into the fixed frame of 52 token ids the embedding helper
// reads. Neither touches the database or starts a process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shared/error.h"

namespace tovi {

// Token text (UTF-8, byte for byte) to its id: the 0-based line of
// vocab.txt it stands on, the later line when a text stands on two.
using ClipVocab = std::unordered_map<std::string, uint64_t>;

// The token frame: 52 little-endian signed 64-bit ids.
inline constexpr size_t kClipTokenCount = 52;
inline constexpr size_t kClipTokenFrameBytes = kClipTokenCount * 8;

// Reads <folder>/vocab.txt: lines end at "\n", one "\r" before it is
// dropped, a final "\n" makes no empty last line. A file that cannot be
// read gives the system's error; one that is not UTF-8 gives "stream did
// not contain valid UTF-8".
Result<ClipVocab> load_clip_vocab(const std::filesystem::path& folder);

// The frame of `text`: [CLS], at most 50 word pieces (a word that cannot be
// matched whole, or of more than 100 characters, is one [UNK]), [SEP], then
// zeros. Never fails.
std::string bert_tokenize(std::string_view text, const ClipVocab& vocab);

}  // namespace tovi
