// The engine's audio encoder and text decoder on a tiny random model,
// against a plain double-precision implementation written here from the
// formulas: token counts and windows, embeddings, the decoder's final state
// and greedy token, cache growth and ties in the greedy choice.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "helpers/tovi-qwen-asr/decoder.h"
#include "helpers/tovi-qwen-asr/encoder.h"
#include "helpers/tovi-qwen-asr/kernels.h"
#include "helpers/tovi-qwen-asr/model.h"
#include "tests/support/speech_checkpoint.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

using namespace tovi::asr;
using Weights = std::map<std::string, std::vector<float>>;
using Matrix = std::vector<double>;

// Encoder 8 wide with 4 convolution channels and 2 heads; decoder 12 wide
// with 4 query heads over 2 key/value heads, 20 tokens.
const QwenConfig kTiny = {8, 2, 2, 4, 16, 12, 800, 100, 64, 12, 2, 4, 2, 4, 6, 20, 1e-6f, 1000000.0f};

// Members are destroyed in reverse order, so the context goes away before the directory it was
// loaded from. The weights in w are what the reference functions compute with, and must stay those
// written to that directory.
struct TinyModel {
  TempDir dir;
  Weights w;
  std::unique_ptr<QwenContext> ctx;
};

// The context is null when loading fails, so each test asserts ctx before using it.
std::unique_ptr<TinyModel> tiny_model() {
  auto m = std::make_unique<TinyModel>();
  m->w = write_model(m->dir / "m", model_tensors(kTiny));
  // The verbosity is a global, so its old value is put back after the load and later tests see
  // what they had before.
  const int saved = qwen_verbose;
  qwen_verbose = 0;
  m->ctx = qwen_load_with_config((m->dir / "m").string(), kTiny);
  qwen_verbose = saved;
  return m;
}

// y[n × out] = x[n × in] × W^T + b.
Matrix linear(const Matrix& x, const std::vector<float>& W, const std::vector<float>* b, int n, int in, int out) {
  Matrix y(static_cast<size_t>(n) * out);
  for (int i = 0; i < n; ++i)
    for (int o = 0; o < out; ++o) {
      // Weights lie one row per output, so with 8 inputs output 2 reads W from index 16. A null b
      // stands for a layer without bias.
      double s = b ? (*b)[o] : 0.0;
      for (int k = 0; k < in; ++k) s += x[static_cast<size_t>(i) * in + k] * W[static_cast<size_t>(o) * in + k];
      y[static_cast<size_t>(i) * out + o] = s;
    }
  return y;
}

// The tanh form of GELU, not the erf one: gelu(1) is about 0.8412 here against 0.8413 for the
// exact function. The engine has to use the same form to stay within the tolerances.
double gelu(double x) { return 0.5 * x * (1 + std::tanh(0.7978846 * (x + 0.044715 * x * x * x))); }

// The variance is divided by d, not d - 1. The 1e-5 under the root keeps a constant row finite:
// its variance is 0 and it comes out as b.
Matrix layer_norm_ref(const Matrix& x, const std::vector<float>& w, const std::vector<float>& b, int n, int d) {
  Matrix y(x.size());
  for (int i = 0; i < n; ++i) {
    double mean = 0, var = 0;
    for (int k = 0; k < d; ++k) mean += x[i * d + k];
    mean /= d;
    for (int k = 0; k < d; ++k) var += (x[i * d + k] - mean) * (x[i * d + k] - mean);
    var /= d;
    for (int k = 0; k < d; ++k) y[i * d + k] = (x[i * d + k] - mean) / std::sqrt(var + 1e-5) * w[k] + b[k];
  }
  return y;
}

// Softmax attention of query row t against rows [begin, end) of k and v
// for one head (columns h·D ..), written into out.
void attend(Matrix& out, const Matrix& q, const Matrix& k, const Matrix& v, int t, int qh, int kh, int begin, int end,
            int D, int q_stride, int kv_stride) {
  // The range must hold at least one row, as an empty one would end in 0 / 0.
  std::vector<double> s;
  double mx = -1e300;
  for (int j = begin; j < end; ++j) {
    double dot = 0;
    for (int i = 0; i < D; ++i) dot += q[t * q_stride + qh * D + i] * k[j * kv_stride + kh * D + i];
    s.push_back(dot / std::sqrt(static_cast<double>(D)));
    mx = std::max(mx, s.back());
  }
  double sum = 0;
  // With the largest score subtracted, the largest term is exp(0) = 1, so nothing overflows and
  // the sum is at least 1.
  for (double& e : s) sum += (e = std::exp(e - mx));
  for (int i = 0; i < D; ++i) {
    double acc = 0;
    for (int j = begin; j < end; ++j) acc += s[j - begin] * v[j * kv_stride + kh * D + i];
    // Only the D columns of head qh in row t are written, so the caller has to run over each row
    // and query head to fill out.
    out[t * q_stride + qh * D + i] = acc / sum;
  }
}

// The encoder from its formulas, over a 128 × frames spectrogram.
Matrix encoder_ref(const Weights& W, const QwenConfig& c, const std::vector<float>& mel, int frames, int* tokens) {
  const std::string e = "thinker.audio_tower.";
  // Three halvings take the 128 bins to 64, 32 and 16, so each time step has channels × 16
  // features, and 64 features mean 4 channels.
  const int ch = c.enc_conv_features / 16, d = c.enc_d_model;
  Matrix x;
  for (int first = 0; first < frames; first += 100) {
    // Each chunk of up to 100 frames is convolved on its own, without seeing its neighbours. 101
    // frames make chunks of 100 and 1.
    const int w = std::min(100, frames - first);
    Matrix in(128 * w);
    for (int b = 0; b < 128; ++b)
      for (int f = 0; f < w; ++f) in[b * w + f] = mel[static_cast<size_t>(b) * frames + first + f];
    int h = 128, wd = w, in_ch = 1;
    for (int step = 1; step <= 3; ++step) {
      const std::vector<float>& K = W.at(e + "conv2d" + std::to_string(step) + ".weight");
      const std::vector<float>& B = W.at(e + "conv2d" + std::to_string(step) + ".bias");
      // A 3-wide kernel with stride 2 and padding 1 halves a size, rounding up. A width of 100
      // goes to 50, 25 and 13, and a width of 1 stays 1, which is why frame 101 adds a whole
      // token.
      const int oh = (h - 1) / 2 + 1, ow = (wd - 1) / 2 + 1;
      Matrix out(static_cast<size_t>(ch) * oh * ow);
      for (int o = 0; o < ch; ++o)
        for (int y = 0; y < oh; ++y)
          for (int z = 0; z < ow; ++z) {
            double s = B[o];
            for (int ci = 0; ci < in_ch; ++ci)
              for (int ky = 0; ky < 3; ++ky)
                for (int kx = 0; kx < 3; ++kx) {
                  const int iy = 2 * y - 1 + ky, ix = 2 * z - 1 + kx;
                  // Skipping positions outside the input is the same as padding it with zeros.
                  if (iy < 0 || iy >= h || ix < 0 || ix >= wd) continue;
                  s += K[((o * in_ch + ci) * 3 + ky) * 3 + kx] * in[(ci * h + iy) * wd + ix];
                }
            out[(o * oh + y) * ow + z] = gelu(s);
          }
      in = out;
      h = oh;
      wd = ow;
      in_ch = ch;
    }
    Matrix features(static_cast<size_t>(wd) * ch * 16);
    // The time axis becomes the row, and within it the channel runs slower than the frequency. The
    // weights of conv_out are tied to this order; swapping the two would pair them with the wrong
    // features.
    for (int t = 0; t < wd; ++t)
      for (int o = 0; o < ch; ++o)
        for (int f = 0; f < 16; ++f) features[t * ch * 16 + o * 16 + f] = in[(o * 16 + f) * wd + t];
    Matrix rows = linear(features, W.at(e + "conv_out.weight"), nullptr, wd, ch * 16, d);
    const int half = d / 2;
    for (int p = 0; p < wd; ++p)
      for (int i = 0; i < half; ++i) {
        // Positions p restart at 0 in every chunk. The division by half - 1 makes the last rate
        // exactly 1/10000: for d = 8, half is 4 and i = 3 gives exp(-log 10000). It needs half to
        // be above 1.
        const double inv = std::exp(-i * std::log(10000.0) / (half - 1));
        rows[p * d + i] += std::sin(p * inv);
        rows[p * d + half + i] += std::cos(p * inv);
      }
    // From here on the chunks form one sequence, and only the attention windows below separate
    // tokens.
    x.insert(x.end(), rows.begin(), rows.end());
  }
  const int n = static_cast<int>(x.size()) / d;
  // A full chunk gives 13 tokens, so 800 frames make a window of 104 tokens and 100 frames one of
  // 13. The integer division drops any part of a hundred.
  const int window = 13 * (c.enc_n_window_infer / 100);
  for (int l = 0; l < c.enc_layers; ++l) {
    const std::string p = e + "layers." + std::to_string(l) + ".";
    auto at = [&](const std::string& s) -> const std::vector<float>& { return W.at(p + s); };
    Matrix y = layer_norm_ref(x, at("self_attn_layer_norm.weight"), at("self_attn_layer_norm.bias"), n, d);
    Matrix q = linear(y, at("self_attn.q_proj.weight"), &at("self_attn.q_proj.bias"), n, d, d);
    Matrix k = linear(y, at("self_attn.k_proj.weight"), &at("self_attn.k_proj.bias"), n, d, d);
    Matrix v = linear(y, at("self_attn.v_proj.weight"), &at("self_attn.v_proj.bias"), n, d, d);
    Matrix att(x.size());
    for (int t = 0; t < n; ++t) {
      // The start is t rounded down to a window multiple. With 130 tokens and windows of 104,
      // token 110 attends to 104..129, as the last window ends with the sequence.
      const int begin = t / window * window, end = std::min(n, begin + window);
      for (int hh = 0; hh < c.enc_heads; ++hh) attend(att, q, k, v, t, hh, hh, begin, end, c.enc_head_dim, d, d);
    }
    Matrix o = linear(att, at("self_attn.out_proj.weight"), &at("self_attn.out_proj.bias"), n, d, d);
    for (size_t i = 0; i < x.size(); ++i) x[i] += o[i];
    // Despite its name, this norm runs in every layer, between the attention and the feed-forward
    // part. The norm after the last layer is ln_post.
    y = layer_norm_ref(x, at("final_layer_norm.weight"), at("final_layer_norm.bias"), n, d);
    Matrix f = linear(y, at("fc1.weight"), &at("fc1.bias"), n, d, c.enc_ffn_dim);
    for (double& v2 : f) v2 = gelu(v2);
    o = linear(f, at("fc2.weight"), &at("fc2.bias"), n, c.enc_ffn_dim, d);
    for (size_t i = 0; i < x.size(); ++i) x[i] += o[i];
  }
  Matrix y = layer_norm_ref(x, W.at(e + "ln_post.weight"), W.at(e + "ln_post.bias"), n, d);
  y = linear(y, W.at(e + "proj1.weight"), &W.at(e + "proj1.bias"), n, d, d);
  for (double& v2 : y) v2 = gelu(v2);
  *tokens = n;
  return linear(y, W.at(e + "proj2.weight"), &W.at(e + "proj2.bias"), n, d, c.enc_output_dim);
}

// Unlike the layer norm, this one subtracts no mean and adds no bias. The 1e-6 is fixed here and
// has to agree with the value in kTiny.
Matrix rms_ref(const Matrix& x, const std::vector<float>& w, int n, int d) {
  Matrix y(x.size());
  for (int i = 0; i < n; ++i) {
    double s = 0;
    for (int k = 0; k < d; ++k) s += x[i * d + k] * x[i * d + k];
    const double r = 1.0 / std::sqrt(s / d + 1e-6);
    for (int k = 0; k < d; ++k) y[i * d + k] = x[i * d + k] * r * w[k];
  }
  return y;
}

// The decoder's final normed state of the last of `rows` input rows.
std::vector<double> decoder_ref(const Weights& W, const QwenConfig& c, const Matrix& input) {
  const int E = c.dec_hidden, D = c.dec_head_dim, Hq = c.dec_heads, Hk = c.dec_kv_heads, F = c.dec_intermediate;
  // There is no cache here: every call recomputes the whole sequence from its first row, which
  // makes it an independent check of the engine's cached steps.
  const int n = static_cast<int>(input.size()) / E;
  Matrix x = input;
  for (int l = 0; l < c.dec_layers; ++l) {
    const std::string p = "thinker.model.layers." + std::to_string(l) + ".";
    auto at = [&](const std::string& s) -> const std::vector<float>& { return W.at(p + s); };
    Matrix y = rms_ref(x, at("input_layernorm.weight"), n, E);
    Matrix q = linear(y, at("self_attn.q_proj.weight"), nullptr, n, E, Hq * D);
    Matrix k = linear(y, at("self_attn.k_proj.weight"), nullptr, n, E, Hk * D);
    Matrix v = linear(y, at("self_attn.v_proj.weight"), nullptr, n, E, Hk * D);
    // Taking the n rows of Hq heads as n · Hq rows of D normalizes each head apart, with the same
    // D weights for all heads.
    q = rms_ref(q, at("self_attn.q_norm.weight"), n * Hq, D);
    k = rms_ref(k, at("self_attn.k_norm.weight"), n * Hk, D);
    for (int r = 0; r < n; ++r)
      for (int j = 0; j < D / 2; ++j) {
        // The base is fixed here and must match kTiny. With D = 4, pair 0 turns by r and pair 1 by
        // r / 1000, so row 0 is not turned at all.
        const double angle = r / std::pow(1000000.0, 2.0 * j / D);
        auto rotate = [&](Matrix& m, int heads) {
          for (int h = 0; h < heads; ++h) {
            double& a = m[(r * heads + h) * D + j];
            double& b = m[(r * heads + h) * D + D / 2 + j];
            // a and b refer into the matrix, so both old values are saved first; otherwise the
            // second line would use the already rotated a.
            const double a0 = a, b0 = b;
            a = a0 * std::cos(angle) - b0 * std::sin(angle);
            b = b0 * std::cos(angle) + a0 * std::sin(angle);
          }
        };
        // Queries and keys are rotated after their norms; the values stay as they are.
        rotate(q, Hq);
        rotate(k, Hk);
      }
    Matrix att(static_cast<size_t>(n) * Hq * D);
    // Row t sees rows 0 to t only. With 4 query heads over 2 key/value heads, query heads 0 and 1
    // read head 0, and 2 and 3 read head 1.
    for (int t = 0; t < n; ++t)
      for (int h = 0; h < Hq; ++h) attend(att, q, k, v, t, h, h / (Hq / Hk), 0, t + 1, D, Hq * D, Hk * D);
    Matrix o = linear(att, at("self_attn.o_proj.weight"), nullptr, n, Hq * D, E);
    for (size_t i = 0; i < x.size(); ++i) x[i] += o[i];
    y = rms_ref(x, at("post_attention_layernorm.weight"), n, E);
    Matrix g = linear(y, at("mlp.gate_proj.weight"), nullptr, n, E, F);
    Matrix u = linear(y, at("mlp.up_proj.weight"), nullptr, n, E, F);
    // The gate goes through SiLU, g · sigmoid(g), and then scales the up projection element by
    // element.
    for (size_t i = 0; i < g.size(); ++i) g[i] = g[i] / (1 + std::exp(-g[i])) * u[i];
    o = linear(g, at("mlp.down_proj.weight"), nullptr, n, F, E);
    for (size_t i = 0; i < x.size(); ++i) x[i] += o[i];
  }
  // The last row has attended to all rows before it, so it is the one to compare with a cached
  // step at the same position.
  Matrix last(x.end() - E, x.end());
  Matrix y = rms_ref(last, W.at("thinker.model.norm.weight"), 1, E);
  return y;
}

// The allowed error grows with the value: at tolerance 2e-4 a wanted 3 may be off by 8e-4. got
// must hold at least as many values as want. A failed assertion leaves only this function, not the
// calling test.
void expect_near(const float* got, const Matrix& want, double tolerance, const std::string& what) {
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tolerance * (1 + std::fabs(want[i]))) << what << " at " << i;
}

TEST(QwenEncoderTest, MatchesTheFormulasWithWindowsAndPartialChunks) {
  auto m = tiny_model();
  ASSERT_TRUE(m->ctx);
  struct Case {
    int frames, window_frames, tokens;
  };
  // 1 s gives 13 tokens, one more frame a 14th; 8 s fill one window of 104;
  // 10 s make windows of 104 and 26, or ten of 13 with a 1-second window.
  const Case cases[] = {{100, 800, 13}, {101, 800, 14}, {800, 800, 104}, {1000, 800, 130}, {1000, 100, 130}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frames) + " frames, window " + std::to_string(c.window_frames));
    // The loaded context is changed in place between cases, and the reference gets the same window
    // through its own config below.
    m->ctx->config.enc_n_window_infer = c.window_frames;
    // Seeding with the frame count gives both 1000-frame cases the same spectrogram, so they
    // differ only in their window.
    std::mt19937 rng(c.frames);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> mel(static_cast<size_t>(128) * c.frames);
    for (float& v : mel) v = dist(rng);
    int tokens = 0;
    auto got = qwen_encoder_forward(*m->ctx, mel.data(), c.frames, &tokens);
    ASSERT_TRUE(got);
    EXPECT_EQ(tokens, c.tokens);
    // The count predicted from the frames alone must agree with what the encoder really produced.
    EXPECT_EQ(encoder_token_count(*m->ctx, c.frames), c.tokens);
    ASSERT_EQ(got->size(), static_cast<size_t>(tokens) * 12);
    QwenConfig config = kTiny;
    config.enc_n_window_infer = c.window_frames;
    int want_tokens = 0;
    const Matrix want = encoder_ref(m->w, config, mel, c.frames, &want_tokens);
    ASSERT_EQ(want_tokens, c.tokens);
    expect_near(got->data(), want, 2e-4, "embedding");
  }
}

TEST(QwenEncoderTest, WindowsKeepTokensApart) {
  // With 1-second windows the first 13 tokens do not depend on later audio.
  auto m = tiny_model();
  ASSERT_TRUE(m->ctx);
  m->ctx->config.enc_n_window_infer = 100;
  std::vector<float> mel(128 * 200, 0.5f);
  int tokens = 0;
  auto a = qwen_encoder_forward(*m->ctx, mel.data(), 200, &tokens);
  // Frame 150 lies in the second chunk of 100, so only tokens 13 to 25 may change.
  for (int b = 0; b < 128; ++b) mel[b * 200 + 150] = -3.0f;
  auto b = qwen_encoder_forward(*m->ctx, mel.data(), 200, &tokens);
  ASSERT_TRUE(a && b);
  // The comparison is for equal bits, not near values, as the first window's inputs are the same
  // in both runs.
  EXPECT_TRUE(std::equal(a->begin(), a->begin() + 13 * 12, b->begin()));
  // This shows that the changed frame did reach the output; without it an encoder ignoring its
  // input would pass.
  EXPECT_FALSE(std::equal(a->begin() + 13 * 12, a->end(), b->begin() + 13 * 12));
}

// The decoder's normed final state (the step's second buffer row) and token.
std::vector<float> final_state(const QwenContext& ctx) {
  const int e = ctx.config.dec_hidden;
  return std::vector<float>(ctx.step_buffers.begin() + e, ctx.step_buffers.begin() + 2 * e);
}

int reference_token(const Weights& W, const std::vector<double>& state) {
  const std::vector<float>& emb = W.at("thinker.model.embed_tokens.weight");
  int best = 0;
  double value = -1e300;
  for (int t = 0; t < kTiny.vocab_size; ++t) {
    double s = 0;
    // The embedding table also serves as the output matrix: a token's logit is the state's dot
    // product with its row.
    for (int k = 0; k < kTiny.dec_hidden; ++k) s += state[k] * emb[t * kTiny.dec_hidden + k];
    // The strict comparison keeps the lowest token on a tie.
    if (s > value) {
      value = s;
      best = t;
    }
  }
  return best;
}

TEST(QwenDecoderTest, PrefillAndStepsMatchTheFormulas) {
  auto m = tiny_model();
  ASSERT_TRUE(m->ctx);
  QwenContext& ctx = *m->ctx;
  const int e = kTiny.dec_hidden;
  std::mt19937 rng(11);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> rows(static_cast<size_t>(9) * e);
  for (float& v : rows) v = dist(rng);
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    thread_pool_start(threads);
    // Prefill 6 rows, then one step per remaining row; every step's state
    // matches the whole sequence run at once.
    ctx.kv_cache_len = 0;
    ASSERT_TRUE(qwen_decoder_prefill(ctx, rows.data(), 6));
    EXPECT_EQ(ctx.kv_cache_len, 6);
    // At step r the cache holds rows 0 to r - 1, so the reference gets r + 1 rows.
    for (int r = 6; r < 9; ++r) {
      const int token = qwen_decoder_forward(ctx, rows.data() + static_cast<size_t>(r) * e);
      const Matrix input(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(r + 1) * e);
      const std::vector<double> want = decoder_ref(m->w, kTiny, input);
      const std::vector<float> got = final_state(ctx);
      expect_near(got.data(), want, 1e-4, "state after row " + std::to_string(r));
      EXPECT_EQ(token, reference_token(m->w, want));
    }
    EXPECT_EQ(ctx.kv_cache_len, 9);
  }
  thread_pool_start(1);
}

TEST(QwenDecoderTest, CacheGrowsByDoublingFromThePrefill) {
  auto m = tiny_model();
  ASSERT_TRUE(m->ctx);
  QwenContext& ctx = *m->ctx;
  const int e = kTiny.dec_hidden;
  std::vector<float> rows(static_cast<size_t>(200) * e, 0.1f);
  ASSERT_TRUE(qwen_decoder_prefill(ctx, rows.data(), 200));
  // 1224 is the 200 prompt rows plus 1024 more.
  EXPECT_EQ(ctx.kv_cache_max, 1224);
  EXPECT_EQ(ctx.rope_positions, 1024);
  const size_t layer = static_cast<size_t>(kTiny.dec_kv_heads) * kTiny.dec_head_dim;
  // The cache holds one layer after another, each with room for kv_cache_max rows. The second
  // layer therefore starts at row 1224, and its 200 prompt rows end at 1424.
  const std::vector<float> first_keys(ctx.kv_cache_k.begin() + 1224 * layer, ctx.kv_cache_k.begin() + 1424 * layer);
  // 200 + 1100 = 1300 rows exceed both 1224 and 1024, so the cache and the rotation table each
  // double once.
  for (int i = 0; i < 1100; ++i) ASSERT_NE(qwen_decoder_forward(ctx, rows.data()), kDecoderFailed);
  EXPECT_EQ(ctx.kv_cache_len, 1300);
  EXPECT_EQ(ctx.kv_cache_max, 2448);
  EXPECT_EQ(ctx.rope_positions, 2048);
  // The second layer's prompt keys moved to its new place.
  EXPECT_TRUE(std::equal(first_keys.begin(), first_keys.end(), ctx.kv_cache_k.begin() + 2448 * layer));
  // A new prompt starts from an empty sequence with the same allocation.
  ctx.kv_cache_len = 0;
  ASSERT_TRUE(qwen_decoder_prefill(ctx, rows.data(), 10));
  EXPECT_EQ(ctx.kv_cache_max, 2448);
}

TEST(QwenDecoderTest, TiesGoToTheLowestTokenWithAnyThreadCount) {
  // Every embedding row alike: all logits tie, so token 0 wins.
  TempDir dir;
  const std::string embed = "thinker.model.embed_tokens.weight";
  std::vector<TensorBytes> tensors;
  for (const ModelTensor& t : model_tensors(kTiny)) {
    std::string bytes;
    // 0.5 and 0.25 are powers of two and exact in BF16, so no rounding can break the tie.
    for (int64_t i = 0; i < elements(t); ++i) bytes += le(bf16_bits(t.name == embed ? 0.5f : 0.25f), 2);
    tensors.push_back({t.name, "BF16", t.shape, bytes});
  }
  std::filesystem::create_directories(dir / "m");
  write_file(dir / "m" / "model.safetensors", safetensors_of(tensors));
  testing::internal::CaptureStderr();
  auto ctx = qwen_load_with_config((dir / "m").string(), kTiny);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ctx);
  std::vector<float> row(kTiny.dec_hidden, 1.0f);
  // The cache is not emptied between the two thread counts, so the second step follows the first.
  // The tie holds at any position, since it comes from the equal embedding rows.
  for (int threads : {1, 8}) {
    thread_pool_start(threads);
    EXPECT_EQ(qwen_decoder_forward(*ctx, row.data()), 0) << threads;
  }
  thread_pool_start(1);
}

}  // namespace
}  // namespace tovi::test
