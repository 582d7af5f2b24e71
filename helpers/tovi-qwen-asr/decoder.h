// The speech engine's text decoder: a causal transformer over the prompt
// rows with a key/value cache in the context, a block prefill and a
// one-token greedy step. The token embedding doubles as the output matrix.
#pragma once

#include <cstdint>

#include "helpers/tovi-qwen-asr/model.h"

namespace tovi::asr {

constexpr int kTokenEndOfTurn = 151645;
// What a step returns when it could not grow its cache or rotary table:
// the pass must fail rather than end as if the model had stopped.
constexpr int kDecoderFailed = -1;

// Runs `rows` embedding rows at positions L .. L + rows - 1 and appends their
// keys and values; false (L unchanged) when memory runs out.
bool qwen_decoder_prefill(QwenContext& ctx, const float* embeddings, int rows);
// Runs one embedding at position L and returns the greedy next token, or
// kDecoderFailed.
int qwen_decoder_forward(QwenContext& ctx, const float* embedding);

// The decoder-width float row of a token's embedding.
void embed_token(const QwenContext& ctx, float* out, int32_t id);

}  // namespace tovi::asr
