// The speech engine's transcription passes: one pass over a window of
// samples (spectrogram, encoder, chat-style prompt, greedy decoding) and the
// whole-recording driver that skips silence, cuts long audio at quiet
// points, conditions each segment on the text so far and joins the texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helpers/tovi-qwen-asr/model.h"
#include "helpers/tovi-qwen-asr/tokenizer.h"

namespace tovi::asr {

// Fixed ids of the model's vocabulary.
constexpr int32_t kTokenStartOfTurn = 151644;
constexpr int32_t kTokenEndOfText = 151643;
constexpr int32_t kTokenLineFeed = 198;
constexpr int32_t kTokenSystem = 8948;
constexpr int32_t kTokenUser = 872;
constexpr int32_t kTokenAssistant = 77091;
constexpr int32_t kTokenAudioStart = 151669;
constexpr int32_t kTokenAudioEnd = 151670;
constexpr int32_t kTokenTranscript = 151704;

int qwen_prepare_prompt_tokens(QwenContext& ctx, const QwenTokenizer& tokenizer);

// The embedding rows of a prompt around `audio` (audio_tokens rows of the
// decoder width), followed by `tail` ids (language ids, then past ids and
// the marker or a streaming prefix). None when memory runs out.
std::optional<std::vector<float>> build_prompt_rows(const QwenContext& ctx, const float* audio, int audio_tokens,
                                                    const std::vector<int32_t>& tail, int* rows);

// The encoder's embeddings of `count` samples; none when the spectrogram or
// the encoder fails.
std::optional<std::vector<float>> encode_samples(QwenContext& ctx, const float* samples, int count, int* tokens);

// One pass; none when a stage fails, with `decoder_failed` set when the
// decoder ran out of memory. The result is stripped of surrounding white
// space.
std::optional<std::string> transcribe_window(QwenContext& ctx, const float* samples, int count,
                                             const QwenTokenizer& tokenizer, const std::vector<int32_t>& past,
                                             int* emitted, bool* decoder_failed = nullptr);

// Appends a segment's text to the text so far: a space between them unless
// one side already has white space there or the segment starts with
// punctuation; with `skip_leading_space` the segment's own leading white
// space goes first. Returns whether a space was added.
bool join_segment_text(std::string& text, const std::string& segment, bool skip_leading_space);

std::optional<std::string> transcribe_segments(QwenContext& ctx, const float* samples, int count);
std::optional<std::string> qwen_transcribe(QwenContext& ctx, const std::string& wav_path);
std::optional<std::string> qwen_transcribe_stdin(QwenContext& ctx);

// Strips white space at both ends.
std::string strip_white(const std::string& text);
// The tokenizer of the model folder's vocab.json (messages printed there).
std::unique_ptr<QwenTokenizer> load_model_tokenizer(const QwenContext& ctx);

}  // namespace tovi::asr
