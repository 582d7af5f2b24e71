// The speech engine's single context record and its model loading: the
// configuration of the two supported sizes, the audio encoder's float
// weights, the text decoder's BF16 views into the mapped model file (with
// the fused gate/up matrices), the decoder's run state, the settings and
// the statistics of the last run. qwen_load reads a prepared model folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "helpers/tovi-qwen-asr/kernels.h"
#include "helpers/tovi-qwen-asr/safetensors.h"
#include "helpers/tovi-qwen-asr/step_team.h"

namespace tovi::asr {

struct QwenConfig {
  int enc_d_model;
  int enc_layers;
  int enc_heads;
  int enc_head_dim;
  int enc_ffn_dim;
  int enc_output_dim;
  int enc_n_window_infer;  // attention window in mel frames
  int enc_chunk_frames;    // mel frames per convolution chunk
  int enc_conv_features;   // 480 channels × 16 frequency rows
  int dec_hidden;
  int dec_layers;
  int dec_heads;
  int dec_kv_heads;
  int dec_head_dim;
  int dec_intermediate;
  int vocab_size;
  float rms_norm_eps;
  float rope_theta;
};

extern const QwenConfig kQwenConfig06B;
extern const QwenConfig kQwenConfig17B;

constexpr int kMaxEncoderLayers = 24;
constexpr int kMaxDecoderLayers = 28;

using FloatArray = std::unique_ptr<float[]>;

struct EncoderLayer {
  FloatArray wq, bq, wk, bk, wv, bv, wo, bo;
  FloatArray attn_norm_w, attn_norm_b, ffn_norm_w, ffn_norm_b;
  FloatArray fc1_w, fc1_b, fc2_w, fc2_b;
};

struct EncoderWeights {
  FloatArray conv1_w, conv1_b, conv2_w, conv2_b, conv3_w, conv3_b;
  FloatArray conv_out_w;
  EncoderLayer layers[kMaxEncoderLayers];
  FloatArray ln_post_w, ln_post_b;
  FloatArray proj1_w, proj1_b, proj2_w, proj2_b;
};

struct DecoderLayer {
  const uint16_t* wq = nullptr;
  const uint16_t* wk = nullptr;
  const uint16_t* wv = nullptr;
  const uint16_t* wo = nullptr;
  FloatArray q_norm, k_norm, input_norm, post_attn_norm;
  const uint16_t* gate = nullptr;
  const uint16_t* up = nullptr;
  const uint16_t* down = nullptr;
  // The one-token step's copies of the projections, packed; in gate_up,
  // rows 2j and 2j + 1 are gate row j and up row j.
  PackedBf16 wq_packed, wk_packed, wv_packed, wo_packed, gate_up_packed, down_packed;
};

struct DecoderWeights {
  const uint16_t* embed_tokens = nullptr;  // vocabulary × width, also the output matrix
  PackedBf16 output_packed;                // embed_tokens packed for the step's output product
  DecoderLayer layers[kMaxDecoderLayers];
  FloatArray norm;
};

using TokenCallback = void (*)(const char* piece, void* user);

struct QwenContext {
  QwenConfig config{};
  EncoderWeights encoder;
  DecoderWeights decoder;
  std::unique_ptr<MultiSafetensors> safetensors;
  std::string model_dir;  // at most 511 bytes

  // Decoder run state.
  std::vector<float> kv_cache_k, kv_cache_v;
  int kv_cache_len = 0;
  int kv_cache_max = 0;
  std::vector<float> step_buffers;
  std::vector<float> prefill_buffers;
  int prefill_capacity = 0;
  std::vector<float> rope_cos, rope_sin, rope_inv_freq;
  int rope_positions = 0;
  int rope_half = 0;
  // The threads of a token step: step_threads > 0 fixes the count (tests,
  // benchmarks), 0 lets the engine choose it from the steps' times.
  int step_threads = 0;
  StepTeam step_team;

  // Settings.
  TokenCallback token_callback = nullptr;
  void* token_callback_user = nullptr;
  float segment_sec = 0.0f;
  float search_sec = 3.0f;
  float stream_chunk_sec = 2.0f;
  int stream_rollback = 5;
  int stream_unfixed_chunks = 2;
  int stream_max_new_tokens = 32;
  int past_text_conditioning = 0;
  int skip_silence = 0;

  // Prompt state.
  std::string prompt;    // empty: none
  std::string language;  // empty: none
  std::vector<int32_t> prompt_tokens;
  std::vector<int32_t> language_tokens;
  bool prompt_tokens_ready = false;

  // Statistics of the last run.
  double perf_total_ms = 0;
  int perf_text_tokens = 0;
  double perf_audio_ms = 0;
  double perf_encode_ms = 0;
  double perf_decode_ms = 0;
};

// Opens the folder, tells 0.6B from 1.7B by one tensor, loads the weights.
std::unique_ptr<QwenContext> qwen_load(const std::string& model_dir);
// The same with the configuration given (no size detection).
std::unique_ptr<QwenContext> qwen_load_with_config(const std::string& model_dir, const QwenConfig& config);

int qwen_set_prompt(QwenContext* ctx, const char* text);
int qwen_set_language(QwenContext* ctx, const char* name);
void qwen_set_token_callback(QwenContext* ctx, TokenCallback callback, void* user);
// The 30 language names joined by commas.
const char* qwen_supported_languages();

}  // namespace tovi::asr
