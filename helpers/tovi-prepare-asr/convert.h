// The conversion of the 4-bit speech checkpoint into the engine's BF16
// safetensors file: quantised matrices expanded, convolution weights moved
// from OHWI to OIHW, every other tensor copied, every name prefixed with
// "thinker.". The output is a pure function of the input bytes (the core
// checks it against a pinned digest), and memory stays bounded whatever
// the model's size.
#pragma once

#include <cstdint>

#include "shared/error.h"

namespace tovi {

// Reads the checkpoint from `source` (positioned by the conversion itself)
// and writes the converted file to `output` (empty, at its start), strictly
// in sequence. Returns the bytes written: 8 + padded header + data.
Result<uint64_t> convert_checkpoint(int source, int output);

// The BF16 pattern nearest to `value`, ties to even, as the engine expects
// it (no special case for NaN).
uint16_t bf16_of(float value);

// One packed word of eight 4-bit values, lowest nibble first, each as
// q × scale + bias in two separately rounded float operations.
void dequantise_word(uint32_t word, float scale, float bias, uint16_t out[8]);

}  // namespace tovi
