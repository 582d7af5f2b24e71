#include "helpers/tovi-qwen-asr/decoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "helpers/tovi-qwen-asr/kernels.h"

namespace tovi::asr {

namespace {

constexpr int kSpareCachePositions = 1024;
constexpr int kFirstRopePositions = 1024;

// Tests make the decoder's allocations fail on purpose with
// TOVI_TEST_ASR_ALLOC_FAIL set to "prefill" or "step", to prove that the
// failure reaches the user instead of ending the pass quietly.
bool refused_by_test(const char* where) {
  const char* value = getenv("TOVI_TEST_ASR_ALLOC_FAIL");
  return value != nullptr && strcmp(value, where) == 0;
}

// Resizes a vector, false when memory runs out.
bool resize_floats(std::vector<float>& v, size_t count) {
  try {
    v.resize(count);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Makes the cache hold at least `need` positions: the first allocation
// holds exactly `need`, a later one doubles the capacity until it does.
bool ensure_cache(QwenContext& ctx, int64_t need) {
  if (need <= ctx.kv_cache_max) return true;
  const QwenConfig& c = ctx.config;
  const int64_t row = int64_t{c.dec_kv_heads} * c.dec_head_dim;
  int64_t capacity = ctx.kv_cache_max == 0 ? need : ctx.kv_cache_max;
  while (capacity < need) capacity *= 2;
  if (capacity > INT32_MAX) return false;
  try {
    std::vector<float> k(static_cast<size_t>(c.dec_layers * capacity * row), 0.0f);
    std::vector<float> v(k.size(), 0.0f);
    for (int l = 0; l < c.dec_layers && ctx.kv_cache_len > 0; ++l) {
      const size_t from = static_cast<size_t>(l * ctx.kv_cache_max * row);
      const size_t to = static_cast<size_t>(l * capacity * row);
      const size_t count = static_cast<size_t>(ctx.kv_cache_len * row);
      std::copy_n(ctx.kv_cache_k.begin() + from, count, k.begin() + to);
      std::copy_n(ctx.kv_cache_v.begin() + from, count, v.begin() + to);
    }
    ctx.kv_cache_k = std::move(k);
    ctx.kv_cache_v = std::move(v);
    ctx.kv_cache_max = static_cast<int>(capacity);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Makes the rotary tables cover positions 0 .. need - 1: 1024 at first,
// doubling.
bool ensure_rope(QwenContext& ctx, int64_t need) {
  const int d = ctx.config.dec_head_dim;
  const int half = d / 2;
  if (ctx.rope_half != half) {
    ctx.rope_inv_freq.assign(half, 0.0f);
    for (int j = 0; j < half; ++j)
      ctx.rope_inv_freq[j] = 1.0f / std::pow(ctx.config.rope_theta, static_cast<float>(2 * j) / static_cast<float>(d));
    ctx.rope_half = half;
    ctx.rope_positions = 0;
  }
  if (need <= ctx.rope_positions) return true;
  int64_t positions = ctx.rope_positions == 0 ? kFirstRopePositions : ctx.rope_positions;
  while (positions < need) positions *= 2;
  if (positions > INT32_MAX) return false;
  const size_t size = static_cast<size_t>(positions * d);
  if (!resize_floats(ctx.rope_cos, size) || !resize_floats(ctx.rope_sin, size)) return false;
  for (int64_t p = 0; p < positions; ++p) {
    for (int j = 0; j < half; ++j) {
      const float angle = static_cast<float>(p) * ctx.rope_inv_freq[j];
      const float cs = std::cos(angle), sn = std::sin(angle);
      ctx.rope_cos[p * d + j] = ctx.rope_cos[p * d + half + j] = cs;
      ctx.rope_sin[p * d + j] = ctx.rope_sin[p * d + half + j] = sn;
    }
  }
  ctx.rope_positions = static_cast<int>(positions);
  return true;
}

// The working arrays of a block of rows, carved from one buffer.
struct Block {
  float *x, *y, *q, *k, *v, *att, *proj, *ffn, *gate_up, *act;
};

size_t block_floats(const QwenConfig& c, int rows) {
  const size_t e = c.dec_hidden, qd = size_t{1} * c.dec_heads * c.dec_head_dim,
               kvd = size_t{1} * c.dec_kv_heads * c.dec_head_dim, f = c.dec_intermediate;
  return rows * (4 * e + qd + 2 * kvd + qd + 2 * f + f);
}

Block carve(const QwenConfig& c, float* base, int rows) {
  const size_t e = c.dec_hidden, qd = size_t{1} * c.dec_heads * c.dec_head_dim,
               kvd = size_t{1} * c.dec_kv_heads * c.dec_head_dim, f = c.dec_intermediate;
  Block b;
  b.x = base;
  b.y = b.x + rows * e;
  b.q = b.y + rows * e;
  b.k = b.q + rows * qd;
  b.v = b.k + rows * kvd;
  b.att = b.v + rows * kvd;
  b.proj = b.att + rows * qd;
  b.ffn = b.proj + rows * e;
  b.gate_up = b.ffn + rows * e;
  b.act = b.gate_up + rows * 2 * f;
  return b;
}

// The attention half of layer `l` after q, k and v of `n` rows are
// computed: their normalisation, rotation, the cache append and the
// attention itself into b.att.
void attend(QwenContext& ctx, const Block& b, int l, int n, int s) {
  const QwenConfig& c = ctx.config;
  const DecoderLayer& L = ctx.decoder.layers[l];
  const int d = c.dec_head_dim, kvd = c.dec_kv_heads * d;
  const float eps = c.rms_norm_eps;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  rms_norm_heads(b.q, L.q_norm.get(), n, c.dec_heads, d, eps);
  rms_norm_heads(b.k, L.k_norm.get(), n, c.dec_kv_heads, d, eps);
  const float* cs = ctx.rope_cos.data() + static_cast<size_t>(s) * d;
  const float* sn = ctx.rope_sin.data() + static_cast<size_t>(s) * d;
  rope_rotate_half(b.q, cs, sn, n, c.dec_heads, d);
  rope_rotate_half(b.k, cs, sn, n, c.dec_kv_heads, d);
  float* keys = ctx.kv_cache_k.data() + static_cast<size_t>(l) * ctx.kv_cache_max * kvd;
  float* values = ctx.kv_cache_v.data() + static_cast<size_t>(l) * ctx.kv_cache_max * kvd;
  std::copy_n(b.k, static_cast<size_t>(n) * kvd, keys + static_cast<size_t>(s) * kvd);
  std::copy_n(b.v, static_cast<size_t>(n) * kvd, values + static_cast<size_t>(s) * kvd);
  attention_causal(b.att, b.q, keys, values, n, c.dec_heads, c.dec_kv_heads, d, s, scale);
}

// Every layer over `n` rows at start position `s`; the cache and the rotary
// table must already cover s + n positions.
void run_layers(QwenContext& ctx, const Block& b, int n, int s) {
  const QwenConfig& c = ctx.config;
  const int e = c.dec_hidden, d = c.dec_head_dim, qd = c.dec_heads * d, kvd = c.dec_kv_heads * d,
            f = c.dec_intermediate;
  const float eps = c.rms_norm_eps;
  for (int l = 0; l < c.dec_layers; ++l) {
    const DecoderLayer& L = ctx.decoder.layers[l];
    rms_norm(b.y, b.x, L.input_norm.get(), n, e, eps);
    matmul_bf16(b.q, b.y, L.wq, n, e, qd);
    matmul_bf16(b.k, b.y, L.wk, n, e, kvd);
    matmul_bf16(b.v, b.y, L.wv, n, e, kvd);
    attend(ctx, b, l, n, s);
    matmul_bf16(b.proj, b.att, L.wo, n, qd, e);
    add_inplace(b.x, b.proj, static_cast<size_t>(n) * e);
    rms_norm(b.y, b.x, L.post_attn_norm.get(), n, e, eps);
    float* gate = b.gate_up;
    float* up = b.gate_up + static_cast<size_t>(n) * f;
    matmul_bf16(gate, b.y, L.gate, n, e, f);
    matmul_bf16(up, b.y, L.up, n, e, f);
    swiglu_split(b.act, gate, up, n, f);
    matmul_bf16(b.ffn, b.act, L.down, n, f, e);
    add_inplace(b.x, b.ffn, static_cast<size_t>(n) * e);
  }
}

// The same for the one row of a token step, on the packed weights. Four
// jobs a layer, each needing all of the one before: the attention half
// (q, k and v, their norms and rotation, the cache append and the
// attention), o, gate/up with its SwiGLU, and down; the residual adds and
// the norms between them are too small to hand out.
void run_step_layers(QwenContext& ctx, const Block& b, int s) {
  const QwenConfig& c = ctx.config;
  const int e = c.dec_hidden, d = c.dec_head_dim, kvd = c.dec_kv_heads * d;
  const float eps = c.rms_norm_eps;
  StepAttention step{};
  step.q = b.q;
  step.k = b.k;
  step.v = b.v;
  step.out = b.att;
  step.x = b.y;
  step.eps = eps;
  step.cos = ctx.rope_cos.data() + static_cast<size_t>(s) * d;
  step.sin = ctx.rope_sin.data() + static_cast<size_t>(s) * d;
  step.q_heads = c.dec_heads;
  step.kv_heads = c.dec_kv_heads;
  step.head_size = d;
  step.position = s;
  step.scale = 1.0f / std::sqrt(static_cast<float>(d));
  for (int l = 0; l < c.dec_layers; ++l) {
    const DecoderLayer& L = ctx.decoder.layers[l];
    rms_norm(b.y, b.x, L.input_norm.get(), 1, e, eps);
    step.Wq = &L.wq_packed;
    step.Wk = &L.wk_packed;
    step.Wv = &L.wv_packed;
    step.q_norm = L.q_norm.get();
    step.k_norm = L.k_norm.get();
    step.keys = ctx.kv_cache_k.data() + static_cast<size_t>(l) * ctx.kv_cache_max * kvd;
    step.values = ctx.kv_cache_v.data() + static_cast<size_t>(l) * ctx.kv_cache_max * kvd;
    step_attention(step);
    matvec_packed(b.proj, b.att, L.wo_packed);
    add_inplace(b.x, b.proj, e);
    rms_norm(b.y, b.x, L.post_attn_norm.get(), 1, e, eps);
    matvec_packed_swiglu(b.act, b.gate_up, b.y, L.gate_up_packed);
    matvec_packed(b.ffn, b.act, L.down_packed);
    add_inplace(b.x, b.ffn, e);
  }
}

}  // namespace

bool qwen_decoder_prefill(QwenContext& ctx, const float* embeddings, int rows) {
  if (rows <= 0) return true;
  if (refused_by_test("prefill")) return false;
  // The prefill's products are bound by arithmetic: every thread helps.
  thread_pool_use(thread_pool_started());
  const QwenConfig& c = ctx.config;
  if (ctx.prefill_capacity < rows) {
    int capacity = std::max(ctx.prefill_capacity, 64);
    while (capacity < rows) capacity *= 2;
    if (!resize_floats(ctx.prefill_buffers, block_floats(c, capacity))) return false;
    ctx.prefill_capacity = capacity;
  }
  const int64_t s = ctx.kv_cache_len;
  if (s + rows > ctx.kv_cache_max && !ensure_cache(ctx, s + rows + kSpareCachePositions)) return false;
  if (!ensure_rope(ctx, s + rows)) return false;
  const Block b = carve(c, ctx.prefill_buffers.data(), ctx.prefill_capacity);
  std::copy_n(embeddings, static_cast<size_t>(rows) * c.dec_hidden, b.x);
  run_layers(ctx, b, rows, static_cast<int>(s));
  ctx.kv_cache_len += rows;
  return true;
}

int qwen_decoder_forward(QwenContext& ctx, const float* embedding) {
  if (refused_by_test("step")) return kDecoderFailed;
  const QwenConfig& c = ctx.config;
  const int64_t s = ctx.kv_cache_len;
  if (s >= ctx.kv_cache_max && !ensure_cache(ctx, s + kSpareCachePositions)) return kDecoderFailed;
  if (!ensure_rope(ctx, s + 1)) return kDecoderFailed;
  if (ctx.step_buffers.empty() && !resize_floats(ctx.step_buffers, block_floats(c, 1))) return kDecoderFailed;
  const Block b = carve(c, ctx.step_buffers.data(), 1);
  std::copy_n(embedding, c.dec_hidden, b.x);
  // The step is bound by memory; it runs on as many threads as the team
  // chooses (or the context fixes) and leaves the others asleep for the
  // steps that follow. The prefill and the encoder call them back.
  const bool chosen = ctx.step_threads <= 0;
  thread_pool_use(chosen ? step_team_next(ctx.step_team, thread_pool_started()) : ctx.step_threads);
  const auto start = std::chrono::steady_clock::now();
  run_step_layers(ctx, b, static_cast<int>(s));
  ctx.kv_cache_len += 1;
  rms_norm(b.y, b.x, ctx.decoder.norm.get(), 1, c.dec_hidden, c.rms_norm_eps);
  const int token = argmax_packed(b.y, ctx.decoder.output_packed);
  if (chosen)
    step_team_record(ctx.step_team,
                     std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  return token;
}

void embed_token(const QwenContext& ctx, float* out, int32_t id) {
  const int e = ctx.config.dec_hidden;
  const uint16_t* row = ctx.decoder.embed_tokens + static_cast<size_t>(id) * e;
  for (int i = 0; i < e; ++i) out[i] = bf16_to_float(row[i]);
}

}  // namespace tovi::asr
