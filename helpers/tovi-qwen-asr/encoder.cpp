/*
 * Turns a log-mel spectrogram into rows of audio embeddings. qwen_encoder_forward cuts the frames
 * into chunks, and convolve_chunk shrinks each one eightfold in time and writes its token rows
 * into one shared array. The transformer layers then run over all rows together, with attention
 * confined to windows of whole chunks, and two final projections bring the rows to the output
 * width. chunk_tokens ties the stages together: the array's size, the row offsets and the window
 * bounds all rest on its count.
 */
#include "helpers/tovi-qwen-asr/encoder.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "helpers/tovi-qwen-asr/audio.h"
#include "helpers/tovi-qwen-asr/kernels.h"

namespace tovi::asr {

namespace {

constexpr float kLayerNormEps = 1e-5f;

// Three halvings that round up equal one division by 8 that rounds up: 100 frames go 50, 25, 13,
// and 99 / 8 + 1 is 13. It must agree with the sizes in convolve_chunk, or chunks would overlap or
// leave gaps. A width of 0 would still give 1, so callers pass positive widths.
int chunk_tokens(int width) { return (width - 1) / 8 + 1; }

// The convolutional front of one chunk of `width` frames starting at
// column `first`: `width` ≤ the chunk size. Appends its token rows (encoder
// width each) to `out` at row `row`.
void convolve_chunk(const QwenContext& ctx, const float* mel, int frames, int first, int width, float* out) {
  const QwenConfig& c = ctx.config;
  const EncoderWeights& w = ctx.encoder;
  // The 128 mel bins halve three times to 16, so each time step holds channels × 16 features.
  const int channels = c.enc_conv_features / 16;
  std::vector<float> input(static_cast<size_t>(kMelBins) * width);
  // The spectrogram is stored bin by bin, so a chunk is a slice out of each of the 128 rows.
  for (int b = 0; b < kMelBins; ++b)
    std::copy_n(mel + static_cast<size_t>(b) * frames + first, width, input.begin() + static_cast<size_t>(b) * width);
  int h = kMelBins, wd = width;
  std::vector<float> a, b = std::move(input);
  const float* weights[3] = {w.conv1_w.get(), w.conv2_w.get(), w.conv3_w.get()};
  const float* biases[3] = {w.conv1_b.get(), w.conv2_b.get(), w.conv3_b.get()};
  int in_ch = 1;
  for (int step = 0; step < 3; ++step) {
    const int oh = (h - 1) / 2 + 1, ow = (wd - 1) / 2 + 1;
    a.assign(static_cast<size_t>(channels) * oh * ow, 0.0f);
    conv2d(a.data(), b.data(), weights[step], biases[step], in_ch, h, wd, channels, 2, 1);
    gelu_tanh(a.data(), a.size());
    // The result becomes the next step's input, and after the last step b holds the final output.
    std::swap(a, b);
    h = oh;
    wd = ow;
    in_ch = channels;
  }
  // b is channels × 16 × T; gather channel-first features per time step.
  const int t_count = wd;
  std::vector<float> features(static_cast<size_t>(t_count) * c.enc_conv_features);
  for (int t = 0; t < t_count; ++t)
    for (int ch = 0; ch < channels; ++ch)
      for (int f = 0; f < h; ++f)
        features[static_cast<size_t>(t) * c.enc_conv_features + ch * h + f] =
            b[(static_cast<size_t>(ch) * h + f) * t_count + t];
  matmul(out, features.data(), w.conv_out_w.get(), nullptr, t_count, c.enc_conv_features, c.enc_d_model);
  std::vector<float> positions(static_cast<size_t>(t_count) * c.enc_d_model);
  // Positions are counted within the chunk, so each chunk starts again from 0.
  sinusoid_positions(positions.data(), t_count, c.enc_d_model);
  add_inplace(out, positions.data(), positions.size());
}

}  // namespace

// With chunks of 100 frames, 250 frames give 13 + 13 + 7 = 33 tokens. The total has to match the
// rows that the chunk loop in qwen_encoder_forward writes, since it sizes their array.
int encoder_token_count(const QwenContext& ctx, int frames) {
  const int chunk = ctx.config.enc_chunk_frames;
  const int full = frames / chunk, rest = frames % chunk;
  return full * chunk_tokens(chunk) + (rest > 0 ? chunk_tokens(rest) : 0);
}

// Returns tokens × enc_output_dim floats, row by row, or none for an empty spectrogram or when
// memory runs out. `tokens` may be null and is written only on success.
std::optional<std::vector<float>> qwen_encoder_forward(const QwenContext& ctx, const float* mel, int frames,
                                                       int* tokens) {
  if (frames <= 0) return std::nullopt;
  // A token step may have left threads asleep; the encoder is bound by
  // arithmetic and wants them all.
  thread_pool_use(thread_pool_started());
  try {
    const QwenConfig& c = ctx.config;
    const int d = c.enc_d_model;
    const int n = encoder_token_count(ctx, frames);
    std::vector<float> x(static_cast<size_t>(n) * d);
    int row = 0;
    for (int first = 0; first < frames; first += c.enc_chunk_frames) {
      const int width = std::min(c.enc_chunk_frames, frames - first);
      convolve_chunk(ctx, mel, frames, first, width, x.data() + static_cast<size_t>(row) * d);
      row += chunk_tokens(width);
    }

    // Windows of whole chunks' tokens, back to back from token 0.
    const int window = chunk_tokens(c.enc_chunk_frames) * (c.enc_n_window_infer / c.enc_chunk_frames);
    std::vector<int> bounds;
    // With 100-frame chunks and an 800-frame window, a window is 13 × 8 = 104 tokens, so 250
    // tokens give the bounds 0, 104, 208, 250. A window setting shorter than a chunk divides to 0;
    // the floor of 1 keeps the loop moving.
    for (int b = 0; b < n; b += std::max(window, 1)) bounds.push_back(b);
    bounds.push_back(n);

    const size_t size = static_cast<size_t>(n) * d;
    // Scratch arrays shared by all layers, each overwritten in turn; only x carries state from one
    // layer to the next.
    std::vector<float> y(size), q(size), k(size), v(size), att(size), proj(size);
    std::vector<float> ff(static_cast<size_t>(n) * c.enc_ffn_dim);
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.enc_head_dim));
    for (int l = 0; l < c.enc_layers; ++l) {
      const EncoderLayer& L = ctx.encoder.layers[l];
      // Each half of a layer normalises x into y, works on y and adds its result back to x, so x
      // itself is never normalised in place.
      layer_norm(y.data(), x.data(), L.attn_norm_w.get(), L.attn_norm_b.get(), n, d, kLayerNormEps);
      matmul(q.data(), y.data(), L.wq.get(), L.bq.get(), n, d, d);
      matmul(k.data(), y.data(), L.wk.get(), L.bk.get(), n, d, d);
      matmul(v.data(), y.data(), L.wv.get(), L.bv.get(), n, d, d);
      attention_windowed(att.data(), q.data(), k.data(), v.data(), n, c.enc_heads, c.enc_head_dim, bounds.data(),
                         static_cast<int>(bounds.size()) - 1, scale);
      matmul(proj.data(), att.data(), L.wo.get(), L.bo.get(), n, d, d);
      add_inplace(x.data(), proj.data(), size);
      layer_norm(y.data(), x.data(), L.ffn_norm_w.get(), L.ffn_norm_b.get(), n, d, kLayerNormEps);
      matmul(ff.data(), y.data(), L.fc1_w.get(), L.fc1_b.get(), n, d, c.enc_ffn_dim);
      gelu_tanh(ff.data(), ff.size());
      matmul(proj.data(), ff.data(), L.fc2_w.get(), L.fc2_b.get(), n, c.enc_ffn_dim, d);
      add_inplace(x.data(), proj.data(), size);
    }
    layer_norm(y.data(), x.data(), ctx.encoder.ln_post_w.get(), ctx.encoder.ln_post_b.get(), n, d, kLayerNormEps);
    // x is free to be overwritten here, as its normalised copy in y is all that is still needed.
    matmul(x.data(), y.data(), ctx.encoder.proj1_w.get(), ctx.encoder.proj1_b.get(), n, d, d);
    gelu_tanh(x.data(), size);
    std::vector<float> out(static_cast<size_t>(n) * c.enc_output_dim);
    matmul(out.data(), x.data(), ctx.encoder.proj2_w.get(), ctx.encoder.proj2_b.get(), n, d, c.enc_output_dim);
    if (tokens != nullptr) *tokens = n;
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace tovi::asr
