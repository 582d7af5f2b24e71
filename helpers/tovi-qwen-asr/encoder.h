// The speech engine's audio encoder: a log-mel spectrogram in, one audio
// embedding per 80 ms out, each as wide as the text decoder.
#pragma once

#include <optional>
#include <vector>

#include "helpers/tovi-qwen-asr/model.h"

namespace tovi::asr {

// Tokens of a spectrogram of `frames` frames: one convolution chunk of 100
// frames gives 13 tokens; a shorter last chunk of w frames (w - 1) / 8 + 1.
int encoder_token_count(const QwenContext& ctx, int frames);

// `mel` is 128 rows × `frames` columns; the result is tokens × output width
// floats, `tokens` receiving the count. None when memory runs out or there
// are no frames.
std::optional<std::vector<float>> qwen_encoder_forward(const QwenContext& ctx, const float* mel, int frames,
                                                       int* tokens);

}  // namespace tovi::asr
