// The speech engine's numeric building blocks and its small process-wide
// thread pool. Every operation is float arithmetic on the CPU; weights come
// as float arrays or as BF16 arrays (uint16_t). Dot products are summed term
// by term in index order, whatever the thread count, so that results are
// the same with 1 or 16 threads. Used by the encoder, the decoder and the
// transcription drivers; the pool runs every matrix product, the attention,
// the normalisations and the activations, split by output rows, columns or
// heads, never inside one sum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace tovi::asr {

// The engine's process-wide verbosity: 0 silent, 1 normal, 2 debug.
extern int qwen_verbose;

// --- Thread pool ---------------------------------------------------------

// A job runs as job(i, n, argument) on each of the n threads taking part.
using ParallelJob = void (*)(int index, int count, void* argument);

// (Re)starts the pool with n threads, the caller included, clamped to 1..16;
// all of them take part.
void thread_pool_start(int n);
// The number of threads taking part (1 until started).
int thread_pool_size();
// The number of threads started, the caller included.
int thread_pool_started();
// Lets the first n started threads take part in the jobs that follow,
// clamped to 1..thread_pool_started(); the others sleep until a later call
// lets them in again. Main thread, between jobs.
void thread_pool_use(int n);
// Runs job on every thread of the pool and returns when all have finished.
void parallel_run(ParallelJob job, void* argument);
// Runs a job whose threads claim its work in chunks until none is left, so
// that any of them, the caller alone included, completes it: returns once
// the caller has run it and every worker that joined has left; a worker
// that wakes after that skips it. The job must not rely on its index.
void parallel_run_claiming(ParallelJob job, void* argument);

// The share of `total` items that thread `index` of `count` takes:
// [begin, end) with chunks of ceiling(total / count).
struct WorkRange {
  int64_t begin = 0;
  int64_t end = 0;
};
WorkRange work_range(int index, int count, int64_t total);

// Processors this process may run on (its affinity mask), at least 1.
int active_processor_count();

// Milliseconds since 1970-01-01, microsecond resolution.
double wall_clock_ms();

// Matrix products use AVX2 where the processor has it; tests and
// benchmarks switch to the portable kernel to compare. Both give the same
// bits.
bool matmul_vector_kernel_available();
void matmul_use_vector_kernel(bool on);
// Within the vector kernel, float products use AVX-512 where the processor
// has it; switched off, they use AVX2. The same bits again.
bool matmul_wide_kernel_available();
void matmul_use_wide_kernel(bool on);

// --- BF16 ----------------------------------------------------------------

inline float bf16_to_float(uint16_t value) {
  const uint32_t bits = static_cast<uint32_t>(value) << 16;
  float out;
  __builtin_memcpy(&out, &bits, 4);
  return out;
}

// `count` BF16 values as floats: a kept copy while the limit set by
// QWEN_BF16_CACHE_MB allows, else a scratch buffer valid until the next
// call. Main thread only.
const float* bf16_to_float_cached(const uint16_t* source, size_t count);

// --- BF16 matrices packed for one-row products ---------------------------

// A BF16 matrix rearranged for the one-token step, where every weight is
// read once per token and the product is bound by memory. Rows go in
// groups of eight; a group holds, for each pair of inputs (2p, 2p + 1), the
// eight rows' two values side by side as eight 32-bit words (low half input
// 2p, high half 2p + 1). One vector load then gives eight rows' values for
// two inputs, widened by a shift and a mask, with no shuffle, and each
// vector lane keeps one row's sum in index order. The last group is padded
// with zero rows; an odd width leaves the high half of the last pair zero.
struct PackedBf16 {
  struct Free {
    void operator()(uint16_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint16_t, Free> data;
  int rows = 0;
  int in = 0;
  // Pairs of inputs per row (in / 2 rounded up) and groups of eight rows.
  int pairs() const { return (in + 1) / 2; }
  int64_t groups() const { return (static_cast<int64_t>(rows) + 7) / 8; }
  size_t bytes() const { return static_cast<size_t>(groups()) * pairs() * 32; }
};

// Packs W[rows × in] (row-major) on the pool. With W2 (also rows × in) the
// result has 2 × rows rows: row 2j is W's row j and row 2j + 1 is W2's.
// False when memory runs out.
bool pack_bf16(PackedBf16& out, const uint16_t* W, int rows, int in, const uint16_t* W2 = nullptr);
// The value of row j, input k of a packed matrix.
uint16_t packed_bf16_at(const PackedBf16& W, int64_t j, int k);

// y[rows] = W x, split over groups of rows on the pool; the same bits as
// matmul_bf16 with n = 1.
void matvec_packed(float* y, const float* x, const PackedBf16& W);
// q, k and v of one row as one job over all their groups.
void matvec_packed_qkv(float* q, float* k, float* v, const float* x, const PackedBf16& Wq, const PackedBf16& Wk,
                       const PackedBf16& Wv);
// With W the interleaved gate/up matrix (2 × ff rows): gate_up = W x, and
// act[ff] its SwiGLU, each pair taken by the thread that computed it; the
// same bits as matvec_packed followed by swiglu_interleaved.
void matvec_packed_swiglu(float* act, float* gate_up, const float* x, const PackedBf16& W);

// The attention half of a one-token step as one job on the pool: q, k and
// v of the row from their packed weights, each head's RMS normalisation and
// rotation, the position's key and value appended to the layer's cache, and
// the causal attention of every query head into `out`. Whichever thread
// computes the last weights a key/value head needs finishes that head, so
// there is no hand-off between the products and the attention; the bits
// are those of the steps done one after another.
struct StepAttention {
  float* q;    // q_heads × head_size
  float* k;    // kv_heads × head_size
  float* v;    // kv_heads × head_size
  float* out;  // q_heads × head_size
  const float* x;
  const PackedBf16* Wq;
  const PackedBf16* Wk;
  const PackedBf16* Wv;
  const float* q_norm;  // head_size weights, shared by the heads
  const float* k_norm;
  float eps;
  const float* cos;  // the rotary tables' row for `position`
  const float* sin;
  float* keys;  // the layer's cache: kv_heads × head_size a position
  float* values;
  int q_heads, kv_heads, head_size, position;
  float scale;
};
void step_attention(const StepAttention& step);

// The lowest index of the largest dot product of x with the rows of W, as
// argmax_bf16_rows.
int argmax_packed(const float* x, const PackedBf16& W);

// --- Operations (rows are row-major; W has one row per output) -----------

// y[n × out] = x[n × in] × W[out × in]^T + b (b may be null), split over
// output columns on the pool. Main thread (or with a pool of 1).
void matmul(float* y, const float* x, const float* W, const float* b, int n, int in, int out);
// The same for BF16 W without bias; n = 1 reads BF16 directly, split over
// output rows on the pool; n > 1 is matmul's kernel reading BF16 (or the
// kept widened copy when QWEN_BF16_CACHE_MB allows one).
void matmul_bf16(float* y, const float* x, const uint16_t* W, int n, int in, int out);
// q, k and v of one row as one job over all their output rows.
void matvec_qkv_bf16(float* q, float* k, float* v, const float* x, const uint16_t* Wq, const uint16_t* Wk,
                     const uint16_t* Wv, int in, int q_out, int kv_out);
// The lowest index of the largest dot product of x with the rows of W.
int argmax_bf16_rows(const float* x, const uint16_t* W, int rows, int in);

void rms_norm(float* y, const float* x, const float* w, int n, int width, float eps);
// In place on every head_size slice of every row.
void rms_norm_heads(float* x, const float* w, int n, int heads, int head_size, float eps);
void layer_norm(float* y, const float* x, const float* w, const float* b, int n, int width, float eps);
void add_inplace(float* x, const float* y, size_t count);
// Row r uses table row r of cos and sin (each head_size wide): pairs
// (j, j + head_size / 2) of every head are rotated.
void rope_rotate_half(float* x, const float* cos, const float* sin, int n, int heads, int head_size);
void gelu_tanh(float* x, size_t count);
// out[n × ff] from interleaved gate/up pairs gu[n × 2ff].
void swiglu_interleaved(float* out, const float* gu, int n, int ff);
// The same from gate[n × ff] and up[n × ff] held apart.
void swiglu_split(float* out, const float* gate, const float* up, int n, int ff);
// positions × width: sin in column i, cos in column width/2 + i.
void sinusoid_positions(float* out, int positions, int width);
// 3 × 3 kernel with the given stride and padding; input in_ch × h × w,
// weights out_ch × in_ch × 3 × 3; output out_ch × oh × ow with
// oh = (h + 2 pad - 3) / stride + 1. bias may be null.
void conv2d(float* out, const float* in, const float* weight, const float* bias, int in_ch, int h, int w, int out_ch,
            int stride, int pad);
// Bidirectional attention inside windows: q, k, v, out are tokens × (heads ×
// head_size); window w covers tokens bounds[w] .. bounds[w + 1] - 1.
void attention_windowed(float* out, const float* q, const float* k, const float* v, int tokens, int heads,
                        int head_size, const int* bounds, int windows, float scale);
// Causal grouped attention: q and out are rows × (q_heads × head_size); keys
// and values have (kv_heads × head_size) per position; row r sees positions
// 0 .. offset + r.
void attention_causal(float* out, const float* q, const float* keys, const float* values, int rows, int q_heads,
                      int kv_heads, int head_size, int offset, float scale);

}  // namespace tovi::asr
