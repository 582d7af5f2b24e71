#include "helpers/tovi-qwen-asr/kernels.h"

#include <emmintrin.h>
#include <immintrin.h>
#include <sched.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace tovi::asr {

int qwen_verbose = 1;

namespace {

constexpr int kMaxThreads = 16;
// Element-wise and row-wise steps smaller than this stay on the calling
// thread: waking the pool would cost more than the work.
constexpr size_t kParallelElements = 8192;

// The pool: the caller is thread 0, workers are 1 .. started - 1, and the
// first `size` of them take part in jobs (thread_pool_use). A job is
// published by bumping the generation, which also carries how many threads
// take part; each worker serves every generation it takes part in once and
// counts itself done. A one-token step hands the pool a few hundred small
// jobs, so both sides first watch the counters for a short while (a few
// microseconds is the usual gap between two jobs) and only then sleep on
// the conditions; whoever changes a counter takes the lock before
// notifying, so a sleeper never misses a change.
//
// A worker beyond the threads taking part parks on a condition of its own:
// it neither spins nor wakes for the jobs it has no share in, so threads
// left out of a memory-bound step cost the machine nothing. Workers only
// read `size` through the generation; it changes between jobs, and a
// worker that comes back from parking starts at the generation the change
// was made at, so it can neither miss a job it is counted in nor serve one
// it was not.
//
// A job whose work is claimed in chunks (parallel_run_claiming) does not
// wait for every worker: the caller works through it with whoever has
// joined, closes it once nobody is inside, and a worker that wakes later
// finds it closed and waits for the next. Joining and closing go through
// one atomic word, the ticket: the job's sequence number, an open bit and
// the count of workers inside. The generation's lowest bit tells the
// workers which kind of job it is.
constexpr int kSpinRounds = 4000;
constexpr uint64_t kTicketOpen = uint64_t{1} << 31;
constexpr uint64_t kTicketInside = kTicketOpen - 1;
// Generation: sequence number above bit 6, thread count in bits 1..5,
// claimed in bit 0.
constexpr int kGenerationShift = 6;

inline uint64_t next_generation(uint64_t generation, int threads, bool claimed) {
  return (((generation >> kGenerationShift) + 1) << kGenerationShift) | (static_cast<uint64_t>(threads) << 1) |
         (claimed ? 1u : 0u);
}
inline int generation_threads(uint64_t generation) { return static_cast<int>((generation >> 1) & 31); }
inline uint64_t ticket_tag(uint64_t generation) { return ((generation >> kGenerationShift) & 0xFFFFFFFFu) << 32; }

struct ThreadPool {
  int started = 1;
  std::atomic<int> size{1};
  uint64_t size_since = 0;  // the generation at which `size` last changed (under the lock)
  std::vector<std::thread> workers;
  std::atomic<bool> shutdown{false};
  std::atomic<uint64_t> generation{0};
  std::atomic<uint64_t> ticket{0};
  ParallelJob job = nullptr;
  void* argument = nullptr;
  std::atomic<int> pending{0};
  std::mutex lock;
  std::condition_variable start_signal;
  std::condition_variable done_signal;
  std::condition_variable park_signal;

  // Workers still waiting when the program ends are told to finish and
  // joined; destroying a joinable thread (or a condition a thread waits on)
  // would abort or hang the exit.
  ~ThreadPool() {
    {
      std::lock_guard<std::mutex> hold(lock);
      shutdown = true;
    }
    start_signal.notify_all();
    park_signal.notify_all();
    for (std::thread& t : workers) t.join();
  }
};

ThreadPool& pool() {
  static ThreadPool instance;
  return instance;
}

// Spins until `ready` holds or the rounds run out; true when it held.
template <typename Ready>
bool spin_until(Ready ready) {
  for (int i = 0; i < kSpinRounds; ++i) {
    if (ready()) return true;
    _mm_pause();
  }
  return ready();
}

void worker_loop(int index) {
  ThreadPool& p = pool();
  uint64_t served = 0;
  for (;;) {
    auto published = [&] {
      return p.shutdown.load(std::memory_order_acquire) || p.generation.load(std::memory_order_acquire) != served;
    };
    if (!spin_until(published)) {
      std::unique_lock<std::mutex> hold(p.lock);
      p.start_signal.wait(hold, published);
    }
    if (p.shutdown.load(std::memory_order_acquire)) return;
    served = p.generation.load(std::memory_order_acquire);
    const int threads = generation_threads(served);
    if (index >= threads) {
      // Left out: sleep until the threads taking part include this one.
      std::unique_lock<std::mutex> hold(p.lock);
      p.park_signal.wait(hold, [&] {
        return p.shutdown.load(std::memory_order_acquire) || index < p.size.load(std::memory_order_acquire);
      });
      if (p.shutdown.load(std::memory_order_acquire)) return;
      served = p.size_since;
      continue;
    }
    if ((served & 1) != 0) {
      // A claimed job: join it while it is still open, else skip it.
      const uint64_t tag = ticket_tag(served);
      uint64_t t = p.ticket.load(std::memory_order_acquire);
      bool joined = false;
      while ((t & ~(kTicketOpen | kTicketInside)) == tag && (t & kTicketOpen) != 0) {
        if (p.ticket.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
          joined = true;
          break;
        }
      }
      if (joined) {
        p.job(index, threads, p.argument);
        p.ticket.fetch_sub(1, std::memory_order_acq_rel);
      }
      continue;
    }
    p.job(index, threads, p.argument);
    if (p.pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard<std::mutex> hold(p.lock);
      p.done_signal.notify_all();
    }
  }
}

void stop_workers() {
  ThreadPool& p = pool();
  {
    std::lock_guard<std::mutex> hold(p.lock);
    p.shutdown = true;
  }
  p.start_signal.notify_all();
  p.park_signal.notify_all();
  for (std::thread& t : p.workers) t.join();
  p.workers.clear();
  p.shutdown = false;
  p.generation = 0;
  p.ticket = 0;
  p.size_since = 0;
}

// Hands out chunks of `total` items to whichever thread asks first. On a
// busy machine a thread may start late or lose its processor for a while;
// with a fixed share each, every other thread would wait for it, while
// here the others take what it has not begun. Which thread computes an
// item never changes its bits.
struct ChunkCounter {
  std::atomic<int64_t> next{0};
  int64_t total = 0;
  int64_t chunk = 1;

  ChunkCounter(int64_t total_items, int64_t chunk_items)
      : total(total_items), chunk(std::max<int64_t>(1, chunk_items)) {}
  // About `per_thread` chunks for each thread of the pool.
  static int64_t chunk_for(int64_t total_items, int per_thread) {
    return std::max<int64_t>(1, total_items / (static_cast<int64_t>(thread_pool_size()) * per_thread));
  }
  bool claim(WorkRange& r) {
    const int64_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
    if (begin >= total) return false;
    r.begin = begin;
    r.end = std::min(total, begin + chunk);
    return true;
  }
};

// Items [begin, end) of a job handed out by run_claimed.
using ItemRun = void (*)(const void* argument, int64_t begin, int64_t end);

struct ClaimedItems {
  ItemRun run;
  const void* argument;
  ChunkCounter* chunks;
};

void claimed_items_job(int, int, void* argument) {
  const ClaimedItems& a = *static_cast<ClaimedItems*>(argument);
  WorkRange r;
  while (a.chunks->claim(r)) a.run(a.argument, r.begin, r.end);
}

// About this many chunks for each thread of a claimed job: a thread that
// starts late or loses its processor then holds back at most its own
// chunk, while the others take the rest.
constexpr int kChunksPerThread = 4;

// Runs items [0, total) with `run`: on the pool, in chunks of at least
// `min_chunk` items claimed by whichever thread is free, when `pooled` and
// the pool has more than one thread; else on the caller in one piece. An
// item is computed the same way whichever thread takes it.
void run_claimed(ItemRun run, const void* argument, int64_t total, int64_t min_chunk, bool pooled) {
  if (total <= 0) return;
  if (!pooled || thread_pool_size() == 1 || total < 2) {
    run(argument, 0, total);
    return;
  }
  ChunkCounter chunks(total, std::max(min_chunk, ChunkCounter::chunk_for(total, kChunksPerThread)));
  ClaimedItems job{run, argument, &chunks};
  parallel_run_claiming(claimed_items_job, &job);
}

inline float as_float(float v) { return v; }
inline float as_float(uint16_t v) { return bf16_to_float(v); }

// Four dot products of x with consecutive rows of W (row length `in`), each
// summed in index order; the four independent sums keep the CPU busy
// without reordering any one of them.
template <typename T>
inline void dot4(float out[4], const float* x, const T* r, int in) {
  const T* r1 = r + in;
  const T* r2 = r1 + in;
  const T* r3 = r2 + in;
  float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
  for (int k = 0; k < in; ++k) {
    const float xv = x[k];
    s0 += xv * as_float(r[k]);
    s1 += xv * as_float(r1[k]);
    s2 += xv * as_float(r2[k]);
    s3 += xv * as_float(r3[k]);
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
}

inline float dot_f32(const float* x, const float* w, int in) {
  float s = 0.0f;
  for (int k = 0; k < in; ++k) s += x[k] * w[k];
  return s;
}

inline float dot_bf16(const float* x, const uint16_t* w, int in) {
  float s = 0.0f;
  for (int k = 0; k < in; ++k) s += x[k] * bf16_to_float(w[k]);
  return s;
}

// Four BF16 values widened to floats.
inline __m128 load4_bf16(const uint16_t* p) {
  const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm_castsi128_ps(_mm_unpacklo_epi16(_mm_setzero_si128(), raw));
}

// y[j] = x · W[j] for rows [begin, end) of a BF16 matrix. Eight rows go
// together: 4 × 4 tiles are transposed so that each vector lane holds one
// row's sum, which still takes its terms one after another in index order.
void matvec_bf16_rows(float* y, const float* x, const uint16_t* W, int in, int64_t begin, int64_t end) {
  int64_t j = begin;
  const int in4 = in & ~3;
  for (; j + 8 <= end; j += 8) {
    const uint16_t* r = W + j * in;
    __m128 acc0 = _mm_setzero_ps(), acc1 = _mm_setzero_ps();
    for (int k = 0; k < in4; k += 4) {
      __m128 a0 = load4_bf16(r + k), a1 = load4_bf16(r + in + k), a2 = load4_bf16(r + 2 * in + k),
             a3 = load4_bf16(r + 3 * in + k);
      __m128 b0 = load4_bf16(r + 4 * in + k), b1 = load4_bf16(r + 5 * in + k), b2 = load4_bf16(r + 6 * in + k),
             b3 = load4_bf16(r + 7 * in + k);
      _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
      _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
      const __m128 x0 = _mm_set1_ps(x[k]), x1 = _mm_set1_ps(x[k + 1]), x2 = _mm_set1_ps(x[k + 2]),
                   x3 = _mm_set1_ps(x[k + 3]);
      acc0 = _mm_add_ps(acc0, _mm_mul_ps(x0, a0));
      acc1 = _mm_add_ps(acc1, _mm_mul_ps(x0, b0));
      acc0 = _mm_add_ps(acc0, _mm_mul_ps(x1, a1));
      acc1 = _mm_add_ps(acc1, _mm_mul_ps(x1, b1));
      acc0 = _mm_add_ps(acc0, _mm_mul_ps(x2, a2));
      acc1 = _mm_add_ps(acc1, _mm_mul_ps(x2, b2));
      acc0 = _mm_add_ps(acc0, _mm_mul_ps(x3, a3));
      acc1 = _mm_add_ps(acc1, _mm_mul_ps(x3, b3));
    }
    float s[8];
    _mm_storeu_ps(s, acc0);
    _mm_storeu_ps(s + 4, acc1);
    for (int k = in4; k < in; ++k)
      for (int t = 0; t < 8; ++t) s[t] += x[k] * bf16_to_float(r[t * in + k]);
    for (int t = 0; t < 8; ++t) y[j + t] = s[t];
  }
  for (; j < end; ++j) y[j] = dot_bf16(x, W + j * in, in);
}

struct MatvecJob {
  float* y;
  const float* x;
  const uint16_t* W;
  int in;
  int out;
};

void matvec_job(int index, int count, void* argument) {
  const MatvecJob& a = *static_cast<MatvecJob*>(argument);
  const WorkRange r = work_range(index, count, a.out);
  if (r.begin < r.end) matvec_bf16_rows(a.y, a.x, a.W, a.in, r.begin, r.end);
}

struct QkvJob {
  float* y[3];
  const uint16_t* W[3];
  int rows[3];
  const float* x;
  int in;
};

void qkv_job(int index, int count, void* argument) {
  const QkvJob& a = *static_cast<QkvJob*>(argument);
  const int64_t total = static_cast<int64_t>(a.rows[0]) + a.rows[1] + a.rows[2];
  const WorkRange r = work_range(index, count, total);
  int64_t first = 0;
  for (int m = 0; m < 3; ++m) {
    const int64_t begin = std::max(r.begin, first);
    const int64_t end = std::min(r.end, first + a.rows[m]);
    if (begin < end) matvec_bf16_rows(a.y[m], a.x, a.W[m], a.in, begin - first, end - first);
    first += a.rows[m];
  }
}

struct ArgmaxJob {
  const float* x;
  const uint16_t* W;
  int rows;
  int in;
  int best[kMaxThreads];
  float value[kMaxThreads];
};

void argmax_job(int index, int count, void* argument) {
  ArgmaxJob& a = *static_cast<ArgmaxJob*>(argument);
  const WorkRange r = work_range(index, count, a.rows);
  int best = -1;
  float value = -1e30f;
  float scores[64];
  for (int64_t j = r.begin; j < r.end; j += 64) {
    const int64_t stop = std::min<int64_t>(j + 64, r.end);
    matvec_bf16_rows(scores, a.x, a.W + j * a.in, a.in, 0, stop - j);
    for (int64_t t = j; t < stop; ++t) {
      if (scores[t - j] > value) {
        value = scores[t - j];
        best = static_cast<int>(t);
      }
    }
  }
  a.best[index] = best;
  a.value[index] = value;
}

struct SwigluJob {
  float* out;
  const float* gu;
  int n;
  int ff;
};

void swiglu_rows(float* out, const float* gu, int ff, int64_t begin, int64_t end) {
  for (int64_t r = begin; r < end; ++r) {
    const float* in = gu + r * 2 * ff;
    float* o = out + r * ff;
    for (int j = 0; j < ff; ++j) {
      const float g = in[2 * j];
      o[j] = g / (1.0f + std::exp(-g)) * in[2 * j + 1];
    }
  }
}

void swiglu_items(const void* argument, int64_t begin, int64_t end) {
  const SwigluJob& a = *static_cast<const SwigluJob*>(argument);
  swiglu_rows(a.out, a.gu, a.ff, begin, end);
}

bool cpu_has_avx2();
bool& vector_kernel_wanted();

// Scores of 8 × M consecutive keys at once with AVX2: lane j of block b
// gathers key i + 8b + j's values one input at a time, so each lane sums
// its key's products in index order, multiply then add, as dot_f32 does.
template <int M>
__attribute__((target("avx2"))) void score_blocks_avx2(float* scores, const float* q, const float* keys,
                                                       __m256i offsets, int64_t stride, int d, float scale) {
  __m256 acc[M];
  for (int b = 0; b < M; ++b) acc[b] = _mm256_setzero_ps();
  for (int k = 0; k < d; ++k) {
    const __m256 qk = _mm256_set1_ps(q[k]);
    for (int b = 0; b < M; ++b) {
      const __m256 key = _mm256_i32gather_ps(keys + 8 * b * stride + k, offsets, 4);
      acc[b] = _mm256_add_ps(acc[b], _mm256_mul_ps(qk, key));
    }
  }
  const __m256 s = _mm256_set1_ps(scale);
  for (int b = 0; b < M; ++b) _mm256_storeu_ps(scores + 8 * b, _mm256_mul_ps(acc[b], s));
}

// Eight rows of eight floats turned into their eight columns, in place,
// in registers: values are moved, never computed.
__attribute__((target("avx2"), always_inline)) inline void transpose8x8(__m256 (&v)[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]),
               t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]),
               t4 = _mm256_unpacklo_ps(v[4], v[5]), t5 = _mm256_unpackhi_ps(v[4], v[5]),
               t6 = _mm256_unpacklo_ps(v[6], v[7]), t7 = _mm256_unpackhi_ps(v[6], v[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)),
               s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)),
               s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)),
               s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2)),
               s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0)),
               s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2)),
               s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0)),
               s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  v[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  v[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  v[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  v[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  v[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  v[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  v[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  v[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// The same from plain loads, for head sizes a multiple of 8: eight inputs
// of each of eight keys are loaded as they lie and turned into eight
// vectors of one input each by an in-register transpose, then taken in
// index order. Keys 4 KiB apart (a cache row of many heads) put every
// gathered key of a block into the same first-level cache set, so that the
// gathers of 32 keys kept evicting each other; here each key's values are
// read in runs of eight, at well under half the gathers' time.
template <int M>
__attribute__((target("avx2"))) void score_blocks_tiled(float* scores, const float* q, const float* keys,
                                                        int64_t stride, int d, float scale) {
  __m256 acc[M];
  for (int b = 0; b < M; ++b) acc[b] = _mm256_setzero_ps();
  for (int k0 = 0; k0 < d; k0 += 8) {
    for (int b = 0; b < M; ++b) {
      const float* r = keys + 8 * b * stride + k0;
      __m256 column[8];
      for (int i = 0; i < 8; ++i) column[i] = _mm256_loadu_ps(r + i * stride);
      transpose8x8(column);
      for (int t = 0; t < 8; ++t) acc[b] = _mm256_add_ps(acc[b], _mm256_mul_ps(_mm256_set1_ps(q[k0 + t]), column[t]));
    }
  }
  const __m256 s = _mm256_set1_ps(scale);
  for (int b = 0; b < M; ++b) _mm256_storeu_ps(scores + 8 * b, _mm256_mul_ps(acc[b], s));
}

// scores[i] = (q · keys[i × stride ..]) × scale for i < count; returns
// how many it computed (a multiple of 8).
__attribute__((target("avx2"))) int scores_avx2(float* scores, const float* q, const float* keys, int64_t stride,
                                                int count, int d, float scale) {
  int i = 0;
  if (d % 8 == 0) {
    for (; i + 16 <= count; i += 16) score_blocks_tiled<2>(scores + i, q, keys + i * stride, stride, d, scale);
    for (; i + 8 <= count; i += 8) score_blocks_tiled<1>(scores + i, q, keys + i * stride, stride, d, scale);
    return i;
  }
  const __m256i offsets =
      _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(static_cast<int>(stride)));
  for (; i + 32 <= count; i += 32) score_blocks_avx2<4>(scores + i, q, keys + i * stride, offsets, stride, d, scale);
  for (; i + 8 <= count; i += 8) score_blocks_avx2<1>(scores + i, q, keys + i * stride, offsets, stride, d, scale);
  return i;
}

// The attention scores of one query against `count` keys `stride` floats
// apart: each is dot_f32 times the scale, whichever road computes it.
void attention_scores(float* scores, const float* q, const float* keys, int64_t stride, int count, int d, float scale) {
  int i = 0;
  if (count >= 8 && stride <= INT32_MAX / 8 && vector_kernel_wanted() && cpu_has_avx2())
    i = scores_avx2(scores, q, keys, stride, count, d, scale);
  for (; i < count; ++i) scores[i] = dot_f32(q, keys + i * stride, d) * scale;
}

// Scores of 8 × M consecutive keys from keys laid out input by input
// (`kt`, `positions` floats a row): lane j of block b holds key i + 8b + j,
// summed in index order as dot_f32 is, from plain loads instead of gathers.
template <int M>
__attribute__((target("avx2"))) void score_blocks_transposed(float* scores, const float* q, const float* kt,
                                                             int64_t positions, int d, float scale) {
  __m256 acc[M];
  for (int b = 0; b < M; ++b) acc[b] = _mm256_setzero_ps();
  for (int k = 0; k < d; ++k) {
    const __m256 qk = _mm256_set1_ps(q[k]);
    const float* row = kt + k * positions;
    for (int b = 0; b < M; ++b) acc[b] = _mm256_add_ps(acc[b], _mm256_mul_ps(qk, _mm256_loadu_ps(row + 8 * b)));
  }
  const __m256 s = _mm256_set1_ps(scale);
  for (int b = 0; b < M; ++b) _mm256_storeu_ps(scores + 8 * b, _mm256_mul_ps(acc[b], s));
}

// Keys laid out input by input: many queries against the same keys (a
// prefill's rows, a window's tokens) then read them with plain loads. The
// keys are `stride` floats apart in the cache, often a multiple of 4 KiB,
// so that gathering across them keeps missing the first-level cache.
struct KeysByInput {
  const float* keys = nullptr;  // the keys as they lie, for the last few
  int64_t stride = 0;
  const float* kt = nullptr;  // kt[k × positions + i]; null when not laid out
  int64_t positions = 0;
};

KeysByInput lay_out_keys(const float* keys, int64_t stride, int count, int d) {
  KeysByInput out{keys, stride};
  if (count < 8 || !vector_kernel_wanted() || !cpu_has_avx2()) return out;
  thread_local std::vector<float> scratch;
  const size_t need = static_cast<size_t>(count) * d;
  if (scratch.size() < need) scratch.resize(std::max(need, scratch.size() * 2));
  for (int i = 0; i < count; ++i) {
    const float* key = keys + i * stride;
    for (int k = 0; k < d; ++k) scratch[static_cast<size_t>(k) * count + i] = key[k];
  }
  out.kt = scratch.data();
  out.positions = count;
  return out;
}

// The scores of one query against the first `count` laid-out keys: each is
// dot_f32 times the scale, as attention_scores gives.
void attention_scores_laid_out(float* scores, const float* q, const KeysByInput& keys, int count, int d, float scale) {
  int i = 0;
  if (keys.kt != nullptr) {
    for (; i + 32 <= count; i += 32) score_blocks_transposed<4>(scores + i, q, keys.kt + i, keys.positions, d, scale);
    for (; i + 8 <= count; i += 8) score_blocks_transposed<1>(scores + i, q, keys.kt + i, keys.positions, d, scale);
  }
  for (; i < count; ++i) scores[i] = dot_f32(q, keys.keys + i * keys.stride, d) * scale;
}

// A thread's scratch row of scores, grown as needed.
float* score_scratch(size_t count) {
  thread_local std::vector<float> scratch;
  if (scratch.size() < count) scratch.resize(std::max(count, scratch.size() * 2));
  return scratch.data();
}

// The one-pass softmax shared by both attentions: the running maximum
// rescales what was summed so far whenever a larger score arrives.
struct OnlineSoftmax {
  float max = -1e30f;
  float sum = 0.0f;
};

inline void softmax_add(OnlineSoftmax& s, float* acc, const float* value, int d, float score) {
  if (score > s.max) {
    const float c = std::exp(s.max - score);
    for (int i = 0; i < d; ++i) acc[i] = acc[i] * c + value[i];
    s.sum = s.sum * c + 1.0f;
    s.max = score;
  } else {
    const float w = std::exp(score - s.max);
    for (int i = 0; i < d; ++i) acc[i] += w * value[i];
    s.sum += w;
  }
}

inline void softmax_finish(const OnlineSoftmax& s, float* acc, int d) {
  if (!(s.sum > 0.0f)) return;
  const float inv = 1.0f / s.sum;
  for (int i = 0; i < d; ++i) acc[i] *= inv;
}

struct CausalJob {
  float* out;
  const float* q;
  const float* keys;
  const float* values;
  int rows, q_heads, kv_heads, head_size, offset;
  float scale;
  // Claimed units: each head's rows go in `pieces` runs of `piece_rows`.
  ChunkCounter* units;
  int pieces = 1;
  int piece_rows = 0;
};

// How many positions ahead the attention asks for value rows (a hint only).
constexpr int kValuesAhead = 4;

// Rows [row_begin, row_end) of query head h. Each row's scores and sums
// are its own, so which rows go together never changes their bits.
void causal_head_rows(const CausalJob& a, int64_t h, int row_begin, int row_end) {
  const int d = a.head_size;
  const int q_stride = a.q_heads * d;
  const int kv_stride = a.kv_heads * d;
  const int group = a.q_heads / a.kv_heads;
  const int kvh = static_cast<int>(h) / group;
  // Rows of a prefill share the keys: laid out once for all of them (as
  // far as the last row sees). A token step's one row reads them as
  // they lie.
  const KeysByInput keys = row_end - row_begin >= 8 ? lay_out_keys(a.keys + kvh * d, kv_stride, a.offset + row_end, d)
                                                    : KeysByInput{a.keys + kvh * d, kv_stride};
  for (int r = row_begin; r < row_end; ++r) {
    const float* qr = a.q + static_cast<int64_t>(r) * q_stride + h * d;
    float* acc = a.out + static_cast<int64_t>(r) * q_stride + h * d;
    std::fill(acc, acc + d, 0.0f);
    OnlineSoftmax s;
    const int last = a.offset + r;
    float* scores = score_scratch(static_cast<size_t>(last) + 1);
    if (keys.kt != nullptr)
      attention_scores_laid_out(scores, qr, keys, last + 1, d, a.scale);
    else
      attention_scores(scores, qr, a.keys + kvh * d, kv_stride, last + 1, d, a.scale);
    const float* values = a.values + kvh * d;
    for (int p = 0; p <= last; ++p) {
      // Value rows lie a cache row apart (4 KiB for many heads), too far
      // for the processor to guess: ask for the one a few positions on.
      if (p + kValuesAhead <= last) {
        const char* ahead = reinterpret_cast<const char*>(values + static_cast<int64_t>(p + kValuesAhead) * kv_stride);
        for (int line = 0; line < d * static_cast<int>(sizeof(float)); line += 64)
          _mm_prefetch(ahead + line, _MM_HINT_T0);
      }
      softmax_add(s, acc, values + static_cast<int64_t>(p) * kv_stride, d, scores[p]);
    }
    softmax_finish(s, acc, d);
  }
}

void causal_heads(const CausalJob& a, int64_t head_begin, int64_t head_end) {
  for (int64_t h = head_begin; h < head_end; ++h) causal_head_rows(a, h, 0, a.rows);
}

// Units are claimed last rows first: a later row sees more keys, so the
// heaviest units go out while every thread is still busy.
void causal_job(int, int, void* argument) {
  const CausalJob& a = *static_cast<CausalJob*>(argument);
  WorkRange r;
  while (a.units->claim(r)) {
    for (int64_t u = r.begin; u < r.end; ++u) {
      const int piece = a.pieces - 1 - static_cast<int>(u / a.q_heads);
      const int row_begin = piece * a.piece_rows;
      const int row_end = std::min(a.rows, row_begin + a.piece_rows);
      if (row_begin < row_end) causal_head_rows(a, u % a.q_heads, row_begin, row_end);
    }
  }
}

// y = x W^T + b, split by output columns. Every output is one dot product
// summed term by term in index order (plus the bias last), so which thread
// computes it, which instruction set, and which of the loops below, never
// changes its bits. W is float or BF16 (widened as it is read).
constexpr int kMatmulBlock = 16;

struct MatmulJob {
  float* y;
  const float* x;
  const float* transposed;  // rows [0, blocked) of x, 16-row blocks stored column by column
  const float* W;           // float weights, or null when Wb is set
  const uint16_t* Wb;       // BF16 weights
  const float* b;
  int n, blocked, in, out;
  ChunkCounter* groups = nullptr;  // groups of eight columns, claimed in turn
};

// `C` columns against one 16-row block in plain loops (the single columns
// left after the groups).
template <int C, typename T>
__attribute__((always_inline)) inline void block_columns(float* y, const float* block, const T* W, const float* b,
                                                         int in, int out, int64_t j, int rows) {
  float acc[C][kMatmulBlock] = {};
  for (int k = 0; k < in; ++k) {
    const float* xk = block + static_cast<size_t>(k) * kMatmulBlock;
    float w[C];
    for (int c = 0; c < C; ++c) w[c] = as_float(W[(j + c) * in + k]);
    for (int c = 0; c < C; ++c)
      for (int t = 0; t < kMatmulBlock; ++t) acc[c][t] += xk[t] * w[c];
  }
  for (int r = 0; r < rows; ++r) {
    float* yr = y + static_cast<int64_t>(r) * out;
    for (int c = 0; c < C; ++c) yr[j + c] = b ? acc[c][r] + b[j + c] : acc[c][r];
  }
}

// Two columns against one 16-row block with SSE2: eight accumulators of
// four rows. Each lane takes its products in index order, multiply then add.
template <typename T>
void block2_sse2(float* y, const float* block, const T* W, const float* b, int in, int out, int64_t j, int rows) {
  const T* w0 = W + j * in;
  const T* w1 = w0 + in;
  __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, c0 = a0, c1 = a0, c2 = a0, c3 = a0;
  for (int k = 0; k < in; ++k) {
    const float* xk = block + static_cast<size_t>(k) * kMatmulBlock;
    const __m128 x0 = _mm_loadu_ps(xk), x1 = _mm_loadu_ps(xk + 4), x2 = _mm_loadu_ps(xk + 8),
                 x3 = _mm_loadu_ps(xk + 12);
    const __m128 p = _mm_set1_ps(as_float(w0[k])), q = _mm_set1_ps(as_float(w1[k]));
    a0 = _mm_add_ps(a0, _mm_mul_ps(x0, p));
    a1 = _mm_add_ps(a1, _mm_mul_ps(x1, p));
    a2 = _mm_add_ps(a2, _mm_mul_ps(x2, p));
    a3 = _mm_add_ps(a3, _mm_mul_ps(x3, p));
    c0 = _mm_add_ps(c0, _mm_mul_ps(x0, q));
    c1 = _mm_add_ps(c1, _mm_mul_ps(x1, q));
    c2 = _mm_add_ps(c2, _mm_mul_ps(x2, q));
    c3 = _mm_add_ps(c3, _mm_mul_ps(x3, q));
  }
  float acc[2][kMatmulBlock];
  _mm_storeu_ps(acc[0], a0);
  _mm_storeu_ps(acc[0] + 4, a1);
  _mm_storeu_ps(acc[0] + 8, a2);
  _mm_storeu_ps(acc[0] + 12, a3);
  _mm_storeu_ps(acc[1], c0);
  _mm_storeu_ps(acc[1] + 4, c1);
  _mm_storeu_ps(acc[1] + 8, c2);
  _mm_storeu_ps(acc[1] + 12, c3);
  for (int r = 0; r < rows; ++r) {
    float* yr = y + static_cast<int64_t>(r) * out;
    for (int c = 0; c < 2; ++c) yr[j + c] = b ? acc[c][r] + b[j + c] : acc[c][r];
  }
}

// Four columns against one 16-row block with AVX2: eight accumulators of
// eight rows, again multiply then add (no fused operation).
template <typename T>
__attribute__((target("avx2"))) void block4_avx2(float* y, const float* block, const T* W, const float* b, int in,
                                                 int out, int64_t j, int rows) {
  const T* w0 = W + j * in;
  const T* w1 = w0 + in;
  const T* w2 = w1 + in;
  const T* w3 = w2 + in;
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, b0 = a0, b1 = a0, c0 = a0, c1 = a0, d0 = a0, d1 = a0;
  for (int k = 0; k < in; ++k) {
    const float* xk = block + static_cast<size_t>(k) * kMatmulBlock;
    const __m256 x0 = _mm256_loadu_ps(xk), x1 = _mm256_loadu_ps(xk + 8);
    const __m256 p = _mm256_set1_ps(as_float(w0[k])), q = _mm256_set1_ps(as_float(w1[k])),
                 u = _mm256_set1_ps(as_float(w2[k])), v = _mm256_set1_ps(as_float(w3[k]));
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(x0, p));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(x1, p));
    b0 = _mm256_add_ps(b0, _mm256_mul_ps(x0, q));
    b1 = _mm256_add_ps(b1, _mm256_mul_ps(x1, q));
    c0 = _mm256_add_ps(c0, _mm256_mul_ps(x0, u));
    c1 = _mm256_add_ps(c1, _mm256_mul_ps(x1, u));
    d0 = _mm256_add_ps(d0, _mm256_mul_ps(x0, v));
    d1 = _mm256_add_ps(d1, _mm256_mul_ps(x1, v));
  }
  float acc[4][kMatmulBlock];
  _mm256_storeu_ps(acc[0], a0);
  _mm256_storeu_ps(acc[0] + 8, a1);
  _mm256_storeu_ps(acc[1], b0);
  _mm256_storeu_ps(acc[1] + 8, b1);
  _mm256_storeu_ps(acc[2], c0);
  _mm256_storeu_ps(acc[2] + 8, c1);
  _mm256_storeu_ps(acc[3], d0);
  _mm256_storeu_ps(acc[3] + 8, d1);
  for (int r = 0; r < rows; ++r) {
    float* yr = y + static_cast<int64_t>(r) * out;
    for (int c = 0; c < 4; ++c) yr[j + c] = b ? acc[c][r] + b[j + c] : acc[c][r];
  }
}

// Eight columns against one 16-row block with AVX-512: one 16-lane
// accumulator a column, multiply then add (no fused operation).
__attribute__((target("avx512f"))) void block8_avx512(float* y, const float* block, const float* W, const float* b,
                                                      int in, int out, int64_t j, int rows) {
  const float* w0 = W + j * in;
  const float* w1 = w0 + in;
  const float* w2 = w1 + in;
  const float* w3 = w2 + in;
  const float* w4 = w3 + in;
  const float* w5 = w4 + in;
  const float* w6 = w5 + in;
  const float* w7 = w6 + in;
  __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
  for (int k = 0; k < in; ++k) {
    const __m512 x = _mm512_loadu_ps(block + static_cast<size_t>(k) * kMatmulBlock);
    a0 = _mm512_add_ps(a0, _mm512_mul_ps(x, _mm512_set1_ps(w0[k])));
    a1 = _mm512_add_ps(a1, _mm512_mul_ps(x, _mm512_set1_ps(w1[k])));
    a2 = _mm512_add_ps(a2, _mm512_mul_ps(x, _mm512_set1_ps(w2[k])));
    a3 = _mm512_add_ps(a3, _mm512_mul_ps(x, _mm512_set1_ps(w3[k])));
    a4 = _mm512_add_ps(a4, _mm512_mul_ps(x, _mm512_set1_ps(w4[k])));
    a5 = _mm512_add_ps(a5, _mm512_mul_ps(x, _mm512_set1_ps(w5[k])));
    a6 = _mm512_add_ps(a6, _mm512_mul_ps(x, _mm512_set1_ps(w6[k])));
    a7 = _mm512_add_ps(a7, _mm512_mul_ps(x, _mm512_set1_ps(w7[k])));
  }
  float acc[8][kMatmulBlock];
  _mm512_storeu_ps(acc[0], a0);
  _mm512_storeu_ps(acc[1], a1);
  _mm512_storeu_ps(acc[2], a2);
  _mm512_storeu_ps(acc[3], a3);
  _mm512_storeu_ps(acc[4], a4);
  _mm512_storeu_ps(acc[5], a5);
  _mm512_storeu_ps(acc[6], a6);
  _mm512_storeu_ps(acc[7], a7);
  for (int r = 0; r < rows; ++r) {
    float* yr = y + static_cast<int64_t>(r) * out;
    for (int c = 0; c < 8; ++c) yr[j + c] = b ? acc[c][r] + b[j + c] : acc[c][r];
  }
}

// The rows after the blocks, one at a time, four columns together;
// inlined into each vector road, as the roads' own code.
template <typename T>
__attribute__((always_inline)) inline void matmul_rows_after_blocks(const MatmulJob& a, const T* W,
                                                                    int64_t column_begin, int64_t column_end) {
  const int in = a.in, out = a.out;
  const float* b = a.b;
  for (int i = a.blocked; i < a.n; ++i) {
    const float* xr = a.x + static_cast<int64_t>(i) * in;
    float* yr = a.y + static_cast<int64_t>(i) * out;
    int64_t j = column_begin;
    for (; j + 4 <= column_end; j += 4) {
      float s[4];
      dot4(s, xr, W + j * in, in);
      for (int t = 0; t < 4; ++t) yr[j + t] = b ? s[t] + b[j + t] : s[t];
    }
    for (; j < column_end; ++j) {
      float s = 0.0f;
      const T* w = W + j * in;
      for (int k = 0; k < in; ++k) s += xr[k] * as_float(w[k]);
      yr[j] = b ? s + b[j] : s;
    }
  }
}

template <int C, typename T>
__attribute__((always_inline)) inline void matmul_columns_body(const MatmulJob& a, const T* W, int64_t column_begin,
                                                               int64_t column_end) {
  const int in = a.in, out = a.out;
  const float* b = a.b;
  // Columns go in tiles of about 256 KiB of weights, which stay in the
  // core's cache while every block of rows passes over them.
  const int64_t tile = std::max<int64_t>(C, 262144 / (static_cast<int64_t>(in) * sizeof(T)) / C * C);
  for (int64_t tile_begin = column_begin; tile_begin < column_end; tile_begin += tile) {
    const int64_t tile_end = std::min(column_end, tile_begin + tile);
    for (int i0 = 0; i0 < a.blocked; i0 += kMatmulBlock) {
      const int rows = std::min(kMatmulBlock, a.blocked - i0);
      const float* block = a.transposed + static_cast<size_t>(i0 / kMatmulBlock) * in * kMatmulBlock;
      float* y = a.y + static_cast<int64_t>(i0) * out;
      int64_t j = tile_begin;
      if constexpr (C == 8)
        for (; j + 8 <= tile_end; j += 8) block8_avx512(y, block, W, b, in, out, j, rows);
      if constexpr (C >= 4)
        for (; j + 4 <= tile_end; j += 4) block4_avx2(y, block, W, b, in, out, j, rows);
      else
        for (; j + 2 <= tile_end; j += 2) block2_sse2(y, block, W, b, in, out, j, rows);
      for (; j < tile_end; ++j) block_columns<1>(y, block, W, b, in, out, j, rows);
    }
  }
  matmul_rows_after_blocks(a, W, column_begin, column_end);
}

// The portable road: SSE2, two columns at a time.
void matmul_columns_portable(const MatmulJob& a, int64_t column_begin, int64_t column_end) {
  matmul_columns_body<2>(a, a.W, column_begin, column_end);
}

// The AVX2 road, four columns at a time. Multiplies and adds stay separate
// instructions (no FMA is enabled here), so the bits are those of the
// portable road.
__attribute__((target("avx2"))) void matmul_columns_avx2(const MatmulJob& a, int64_t column_begin, int64_t column_end) {
  matmul_columns_body<4>(a, a.W, column_begin, column_end);
}

// The AVX-512 road, eight columns at a time (four and one for the rest),
// again without fused operations.
__attribute__((target("avx2,avx512f"))) void matmul_columns_avx512(const MatmulJob& a, int64_t column_begin,
                                                                   int64_t column_end) {
  matmul_columns_body<8>(a, a.W, column_begin, column_end);
}

bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

bool cpu_has_avx512() {
  static const bool has = cpu_has_avx2() && __builtin_cpu_supports("avx512f");
  return has;
}

bool& vector_kernel_wanted() {
  static bool wanted = true;
  return wanted;
}

bool& wide_vectors_wanted() {
  static bool wanted = true;
  return wanted;
}

// The AVX-512 road in panels. The weights of up to kPanelColumns columns
// and kPanelDepth inputs are copied (widened, for BF16) into a panel laid
// out input by input, eight columns side by side, and every 16-row block of
// x passes over it while both stay in the core's caches; a column's sums
// wait in `sums` between panels of inputs and go on from there, so each is
// still taken term by term in index order and the bits are the other
// roads'. Without the panels a row with thousands of inputs has x's blocks
// come from memory again for every eight columns.
constexpr int kPanelColumns = 64;
constexpr int kPanelDepth = 256;

// Sixteen rows by eight columns over `depth` inputs: sums[c] holds column
// c's 16 row sums, started from zero on the first panel.
__attribute__((target("avx512f"))) void panel_block8(float* sums, const float* block, const float* panel, int depth,
                                                     bool first) {
  __m512 a0, a1, a2, a3, a4, a5, a6, a7;
  if (first) {
    a0 = a1 = a2 = a3 = a4 = a5 = a6 = a7 = _mm512_setzero_ps();
  } else {
    a0 = _mm512_loadu_ps(sums);
    a1 = _mm512_loadu_ps(sums + 16);
    a2 = _mm512_loadu_ps(sums + 32);
    a3 = _mm512_loadu_ps(sums + 48);
    a4 = _mm512_loadu_ps(sums + 64);
    a5 = _mm512_loadu_ps(sums + 80);
    a6 = _mm512_loadu_ps(sums + 96);
    a7 = _mm512_loadu_ps(sums + 112);
  }
  for (int k = 0; k < depth; ++k) {
    const __m512 x = _mm512_loadu_ps(block + static_cast<size_t>(k) * kMatmulBlock);
    const float* w = panel + static_cast<size_t>(k) * 8;
    a0 = _mm512_add_ps(a0, _mm512_mul_ps(x, _mm512_set1_ps(w[0])));
    a1 = _mm512_add_ps(a1, _mm512_mul_ps(x, _mm512_set1_ps(w[1])));
    a2 = _mm512_add_ps(a2, _mm512_mul_ps(x, _mm512_set1_ps(w[2])));
    a3 = _mm512_add_ps(a3, _mm512_mul_ps(x, _mm512_set1_ps(w[3])));
    a4 = _mm512_add_ps(a4, _mm512_mul_ps(x, _mm512_set1_ps(w[4])));
    a5 = _mm512_add_ps(a5, _mm512_mul_ps(x, _mm512_set1_ps(w[5])));
    a6 = _mm512_add_ps(a6, _mm512_mul_ps(x, _mm512_set1_ps(w[6])));
    a7 = _mm512_add_ps(a7, _mm512_mul_ps(x, _mm512_set1_ps(w[7])));
  }
  _mm512_storeu_ps(sums, a0);
  _mm512_storeu_ps(sums + 16, a1);
  _mm512_storeu_ps(sums + 32, a2);
  _mm512_storeu_ps(sums + 48, a3);
  _mm512_storeu_ps(sums + 64, a4);
  _mm512_storeu_ps(sums + 80, a5);
  _mm512_storeu_ps(sums + 96, a6);
  _mm512_storeu_ps(sums + 112, a7);
}

// Eight floats of a weight row, widened when the row is BF16 (exactly: a
// BF16 value is a float with its low 16 bits zero).
__attribute__((target("avx2"))) inline __m256 load8_as_floats(const float* w) { return _mm256_loadu_ps(w); }
__attribute__((target("avx2"))) inline __m256 load8_as_floats(const uint16_t* w) {
  const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(raw), 16));
}

// One group of a panel: columns j0 .. j0 + 7 of W (those from c1 on as
// zeros), inputs k0 .. k0 + depth - 1, laid out input by input with the
// eight columns side by side. Eight inputs of the eight columns go at a
// time as an 8 × 8 transpose in registers; the values are copied, never
// computed, so the panel holds the weights' own bits whichever way it is
// filled.
template <typename T>
__attribute__((target("avx2"))) void fill_panel_group(float* p, const T* W, int in, int64_t j0, int64_t c1, int k0,
                                                      int depth) {
  int k = 0;
  if (j0 + 8 <= c1) {
    const T* r = W + j0 * in + k0;
    const size_t row = static_cast<size_t>(in);
    for (; k + 8 <= depth; k += 8) {
      __m256 rows[8];
      for (int i = 0; i < 8; ++i) rows[i] = load8_as_floats(r + i * row + k);
      transpose8x8(rows);
      float* out = p + static_cast<size_t>(k) * 8;
      for (int i = 0; i < 8; ++i) _mm256_storeu_ps(out + 8 * i, rows[i]);
    }
  }
  if (k == depth) return;
  for (int c = 0; c < 8; ++c) {
    const int64_t j = j0 + c;
    if (j < c1) {
      const T* w = W + j * in + k0;
      for (int kk = k; kk < depth; ++kk) p[static_cast<size_t>(kk) * 8 + c] = as_float(w[kk]);
    } else {
      for (int kk = k; kk < depth; ++kk) p[static_cast<size_t>(kk) * 8 + c] = 0.0f;
    }
  }
}

// Sixteen whole rows of x (`in` floats each) into a block, input by input
// with the rows side by side, eight inputs of eight rows at a time as an
// 8 × 8 transpose in registers (values moved, never computed); returns
// how many inputs it laid out (a multiple of 8), the rest left to the
// caller.
__attribute__((target("avx2"))) int transpose_block_avx2(float* block, const float* x, int in) {
  const size_t row = static_cast<size_t>(in);
  int k = 0;
  for (; k + 8 <= in; k += 8) {
    for (int half = 0; half < kMatmulBlock / 8; ++half) {
      __m256 v[8];
      for (int r = 0; r < 8; ++r) v[r] = _mm256_loadu_ps(x + (8 * half + r) * row + k);
      transpose8x8(v);
      for (int c = 0; c < 8; ++c) _mm256_storeu_ps(block + static_cast<size_t>(k + c) * kMatmulBlock + 8 * half, v[c]);
    }
  }
  return k;
}

// Columns [column_begin, column_end) of the blocked rows through panels;
// `W` is the float or BF16 weight matrix. Columns past `out` in the last
// group are zero in the panel and never written.
template <typename T>
void matmul_columns_panels(const MatmulJob& a, const T* W, int64_t column_begin, int64_t column_end) {
  const int in = a.in, out = a.out;
  const int blocks = (a.blocked + kMatmulBlock - 1) / kMatmulBlock;
  thread_local std::vector<float> panel, sums;
  if (panel.size() < static_cast<size_t>(kPanelColumns) * kPanelDepth)
    panel.resize(static_cast<size_t>(kPanelColumns) * kPanelDepth);
  const size_t sums_needed = static_cast<size_t>(blocks) * kPanelColumns * kMatmulBlock;
  if (sums.size() < sums_needed) sums.resize(sums_needed);
  for (int64_t c0 = column_begin; c0 < column_end; c0 += kPanelColumns) {
    const int64_t c1 = std::min<int64_t>(column_end, c0 + kPanelColumns);
    const int groups = static_cast<int>((c1 - c0 + 7) / 8);
    for (int k0 = 0; k0 < in; k0 += kPanelDepth) {
      const int depth = std::min(kPanelDepth, in - k0);
      const bool first = k0 == 0, last = k0 + depth == in;
      for (int g = 0; g < groups; ++g)
        fill_panel_group(panel.data() + static_cast<size_t>(g) * depth * 8, W, in, c0 + 8 * g, c1, k0, depth);
      for (int bi = 0; bi < blocks; ++bi) {
        const float* block = a.transposed + (static_cast<size_t>(bi) * in + k0) * kMatmulBlock;
        float* block_sums = sums.data() + static_cast<size_t>(bi) * kPanelColumns * kMatmulBlock;
        for (int g = 0; g < groups; ++g)
          panel_block8(block_sums + static_cast<size_t>(g) * 8 * kMatmulBlock, block,
                       panel.data() + static_cast<size_t>(g) * depth * 8, depth, first);
        if (!last) continue;
        const int i0 = bi * kMatmulBlock;
        const int rows = std::min(kMatmulBlock, a.blocked - i0);
        for (int r = 0; r < rows; ++r) {
          float* yr = a.y + static_cast<int64_t>(i0 + r) * out;
          for (int64_t j = c0; j < c1; ++j) {
            const float v = block_sums[static_cast<size_t>(j - c0) * kMatmulBlock + r];
            yr[j] = a.b ? v + a.b[j] : v;
          }
        }
      }
    }
  }
  matmul_rows_after_blocks(a, W, column_begin, column_end);
}

bool panels_wanted() { return vector_kernel_wanted() && wide_vectors_wanted() && cpu_has_avx512(); }

void matmul_columns_f32(const MatmulJob& a, int64_t column_begin, int64_t column_end) {
  if (vector_kernel_wanted() && wide_vectors_wanted() && cpu_has_avx512())
    matmul_columns_avx512(a, column_begin, column_end);
  else if (vector_kernel_wanted() && cpu_has_avx2())
    matmul_columns_avx2(a, column_begin, column_end);
  else
    matmul_columns_portable(a, column_begin, column_end);
}

// Float weights go straight to the kernels; BF16 weights are widened a
// tile of columns at a time into the thread's scratch (exactly: a BF16
// value is a float with its low 16 bits zero), which every block of rows
// then reads as float weights.
void matmul_columns(const MatmulJob& a, int64_t column_begin, int64_t column_end) {
  if (panels_wanted()) {
    if (a.W != nullptr)
      matmul_columns_panels(a, a.W, column_begin, column_end);
    else
      matmul_columns_panels(a, a.Wb, column_begin, column_end);
    return;
  }
  if (a.W != nullptr) {
    matmul_columns_f32(a, column_begin, column_end);
    return;
  }
  thread_local std::vector<float> scratch;
  const int64_t in = a.in;
  const int64_t tile = std::max<int64_t>(8, 131072 / in / 8 * 8);
  if (scratch.size() < static_cast<size_t>(tile * in)) scratch.resize(static_cast<size_t>(tile * in));
  for (int64_t t0 = column_begin; t0 < column_end; t0 += tile) {
    const int64_t t1 = std::min(column_end, t0 + tile);
    const uint16_t* source = a.Wb + t0 * in;
    const int64_t count = (t1 - t0) * in;
    for (int64_t i = 0; i < count; ++i) scratch[static_cast<size_t>(i)] = bf16_to_float(source[i]);
    MatmulJob sub = a;
    sub.y = a.y + t0;
    sub.W = scratch.data();
    sub.Wb = nullptr;
    sub.b = a.b != nullptr ? a.b + t0 : nullptr;
    matmul_columns_f32(sub, 0, t1 - t0);
  }
}

// Threads claim runs of whole groups of eight columns.
void matmul_job(int, int, void* argument) {
  const MatmulJob& a = *static_cast<MatmulJob*>(argument);
  WorkRange r;
  while (a.groups->claim(r)) matmul_columns(a, 8 * r.begin, std::min<int64_t>(a.out, 8 * r.end));
}

// The product with weights W (float) or Wb (BF16).
void matmul_any(float* y, const float* x, const float* W, const uint16_t* Wb, const float* b, int n, int in, int out) {
  if (n <= 0 || out <= 0) return;
  // Rows of x go in blocks of 16, each stored transposed once here so that
  // every thread's weight values meet the 16 rows in vector operations.
  // Fewer than 4 rows left are taken one at a time instead, except on the
  // panelled road after whole blocks: there a block padded with zero rows
  // costs a small share of the product, while the rows one at a time went
  // through scalar sums (a prefill of 275 rows spent 9 % of its product
  // time on its last 3). Either way each sum is the same.
  const int tail = n % kMatmulBlock;
  const bool pad_tail = tail == 0 || tail >= 4 || (n > kMatmulBlock && panels_wanted());
  const int blocked = pad_tail ? n : n - tail;
  const int blocks = (blocked + kMatmulBlock - 1) / kMatmulBlock;
  // The blocks are written whole (rows past `blocked` as zeros) into a
  // buffer kept for the next product, by the pool when they are many: a
  // fresh one would cost the encoder's convolutions page faults and zeroing
  // on one thread for every chunk.
  thread_local std::vector<float> transposed;
  const size_t size = static_cast<size_t>(blocks) * in * kMatmulBlock;
  if (transposed.size() < size) {
    transposed.clear();
    transposed.shrink_to_fit();
    transposed.resize(size);
  }
  struct Transpose {
    float* out;
    const float* x;
    int blocks, blocked, in;
  } transpose{transposed.data(), x, blocks, blocked, in};
  auto transpose_blocks = [](const void* argument, int64_t begin, int64_t end) {
    const Transpose& a = *static_cast<const Transpose*>(argument);
    const bool vector = vector_kernel_wanted() && cpu_has_avx2();
    for (int64_t bi = begin; bi < end; ++bi) {
      float* block = a.out + static_cast<size_t>(bi) * a.in * kMatmulBlock;
      const int64_t i0 = bi * kMatmulBlock;
      const int whole =
          vector && i0 + kMatmulBlock <= a.blocked ? transpose_block_avx2(block, a.x + i0 * a.in, a.in) : 0;
      for (int r = 0; r < kMatmulBlock; ++r) {
        const int64_t i = i0 + r;
        const float* xr = a.x + i * a.in;
        if (i < a.blocked)
          for (int k = whole; k < a.in; ++k) block[static_cast<size_t>(k) * kMatmulBlock + r] = xr[k];
        else
          for (int k = whole; k < a.in; ++k) block[static_cast<size_t>(k) * kMatmulBlock + r] = 0.0f;
      }
    }
  };
  run_claimed(transpose_blocks, &transpose, blocks, 1, size >= kParallelElements);
  MatmulJob job{y, x, transposed.data(), W, Wb, b, n, blocked, in, out};
  if (thread_pool_size() > 1 && out >= 2) {
    const int64_t groups = (out + 7) / 8;
    ChunkCounter chunks(groups, ChunkCounter::chunk_for(groups, kChunksPerThread));
    job.groups = &chunks;
    parallel_run_claiming(matmul_job, &job);
  } else {
    matmul_columns(job, 0, out);
  }
}

// --- Packed one-row products ----------------------------------------------

// `M` consecutive groups of a packed matrix against x, eight rows a group in
// two four-lane halves: each lane takes row t's products in index order,
// multiply then add, so its sum is dot_bf16's. Several groups go at once so
// that the processor has independent sums to overlap.
template <int M>
void packed_groups_sse2(float out[][8], const float* x, const uint32_t* first, int pairs, int in) {
  const __m128i high = _mm_set1_epi32(static_cast<int>(0xFFFF0000u));
  __m128 lo_acc[M], hi_acc[M];
  for (int i = 0; i < M; ++i) lo_acc[i] = hi_acc[i] = _mm_setzero_ps();
  const size_t stride = static_cast<size_t>(pairs) * 8;
  const int full = in / 2;
  for (int p = 0; p < full; ++p) {
    const __m128 xe = _mm_set1_ps(x[2 * p]), xo = _mm_set1_ps(x[2 * p + 1]);
    for (int i = 0; i < M; ++i) {
      const uint32_t* w = first + i * stride + static_cast<size_t>(p) * 8;
      const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
      const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 4));
      lo_acc[i] = _mm_add_ps(lo_acc[i], _mm_mul_ps(xe, _mm_castsi128_ps(_mm_slli_epi32(v0, 16))));
      hi_acc[i] = _mm_add_ps(hi_acc[i], _mm_mul_ps(xe, _mm_castsi128_ps(_mm_slli_epi32(v1, 16))));
      lo_acc[i] = _mm_add_ps(lo_acc[i], _mm_mul_ps(xo, _mm_castsi128_ps(_mm_and_si128(v0, high))));
      hi_acc[i] = _mm_add_ps(hi_acc[i], _mm_mul_ps(xo, _mm_castsi128_ps(_mm_and_si128(v1, high))));
    }
  }
  if (in % 2 != 0) {
    const __m128 xe = _mm_set1_ps(x[in - 1]);
    for (int i = 0; i < M; ++i) {
      const uint32_t* w = first + i * stride + static_cast<size_t>(full) * 8;
      const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
      const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 4));
      lo_acc[i] = _mm_add_ps(lo_acc[i], _mm_mul_ps(xe, _mm_castsi128_ps(_mm_slli_epi32(v0, 16))));
      hi_acc[i] = _mm_add_ps(hi_acc[i], _mm_mul_ps(xe, _mm_castsi128_ps(_mm_slli_epi32(v1, 16))));
    }
  }
  for (int i = 0; i < M; ++i) {
    _mm_storeu_ps(out[i], lo_acc[i]);
    _mm_storeu_ps(out[i] + 4, hi_acc[i]);
  }
}

// How far ahead of its reads each of a packed product's streams asks for
// memory (a hint only: nothing read depends on it).
constexpr int kPrefetchAhead = 1024;

// The same with eight-lane AVX2 vectors (no fused multiply-add).
template <int M>
__attribute__((target("avx2"))) void packed_groups_avx2(float out[][8], const float* x, const uint32_t* first,
                                                        int pairs, int in) {
  const __m256i high = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
  __m256 acc[M];
  for (int i = 0; i < M; ++i) acc[i] = _mm256_setzero_ps();
  const size_t stride = static_cast<size_t>(pairs) * 8;
  const int full = in / 2;
  for (int p = 0; p < full; ++p) {
    const __m256 xe = _mm256_set1_ps(x[2 * p]), xo = _mm256_set1_ps(x[2 * p + 1]);
    if ((p & 1) == 0)
      for (int i = 0; i < M; ++i)
        _mm_prefetch(reinterpret_cast<const char*>(first + i * stride + static_cast<size_t>(p) * 8) + kPrefetchAhead,
                     _MM_HINT_T0);
    for (int i = 0; i < M; ++i) {
      const __m256i v =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + i * stride + static_cast<size_t>(p) * 8));
      acc[i] = _mm256_add_ps(acc[i], _mm256_mul_ps(xe, _mm256_castsi256_ps(_mm256_slli_epi32(v, 16))));
      acc[i] = _mm256_add_ps(acc[i], _mm256_mul_ps(xo, _mm256_castsi256_ps(_mm256_and_si256(v, high))));
    }
  }
  if (in % 2 != 0) {
    const __m256 xe = _mm256_set1_ps(x[in - 1]);
    for (int i = 0; i < M; ++i) {
      const __m256i v =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + i * stride + static_cast<size_t>(full) * 8));
      acc[i] = _mm256_add_ps(acc[i], _mm256_mul_ps(xe, _mm256_castsi256_ps(_mm256_slli_epi32(v, 16))));
    }
  }
  for (int i = 0; i < M; ++i) _mm256_storeu_ps(out[i], acc[i]);
}

// Groups a packed product runs at once: each group's sums form one chain
// of dependent adds, so fewer groups than this leave the processor waiting
// on its adders and on the memory it has not yet asked for.
constexpr int kGroupsAtOnce = 4;

// `m` (1 .. kGroupsAtOnce) groups from `first` into out.
void packed_groups(float out[][8], const float* x, const uint32_t* first, int pairs, int in, int m, bool avx2) {
  switch (m) {
    case 4:
      return avx2 ? packed_groups_avx2<4>(out, x, first, pairs, in) : packed_groups_sse2<4>(out, x, first, pairs, in);
    case 3:
      return avx2 ? packed_groups_avx2<3>(out, x, first, pairs, in) : packed_groups_sse2<3>(out, x, first, pairs, in);
    case 2:
      return avx2 ? packed_groups_avx2<2>(out, x, first, pairs, in) : packed_groups_sse2<2>(out, x, first, pairs, in);
    default:
      return avx2 ? packed_groups_avx2<1>(out, x, first, pairs, in) : packed_groups_sse2<1>(out, x, first, pairs, in);
  }
}

// The rows of groups [group_begin, group_end) of W into y, which starts at
// row 8 × group_begin; rows past W.rows (the padding of the last group) are
// not written. A run shorter than kGroupsAtOnce still goes as one call with
// all of its groups, not one group at a time.
void packed_rows(float* y, const float* x, const PackedBf16& W, int64_t group_begin, int64_t group_end) {
  const bool avx2 = vector_kernel_wanted() && cpu_has_avx2();
  const int pairs = W.pairs();
  const auto* words = reinterpret_cast<const uint32_t*>(W.data.get());
  float out[kGroupsAtOnce][8];
  for (int64_t g = group_begin; g < group_end;) {
    const int m = static_cast<int>(std::min<int64_t>(kGroupsAtOnce, group_end - g));
    packed_groups(out, x, words + static_cast<size_t>(g) * pairs * 8, pairs, W.in, m, avx2);
    for (int i = 0; i < m; ++i) {
      const int64_t row = (g + i) * 8;
      const int64_t keep = std::min<int64_t>(8, W.rows - row);
      for (int64_t t = 0; t < keep; ++t) y[row - group_begin * 8 + t] = out[i][t];
    }
    g += m;
  }
}

// The groups a thread claims at a time in a packed product: about eight
// chunks a thread, in whole runs of kGroupsAtOnce where that still leaves
// about four a thread. (With eight threads, o and down have 128 groups:
// eight chunks a thread would be two groups each, half the kernel's
// width.)
int64_t packed_chunk(int64_t groups) {
  int64_t chunk = ChunkCounter::chunk_for(groups, 8);
  if (chunk < kGroupsAtOnce) chunk = std::min<int64_t>(kGroupsAtOnce, ChunkCounter::chunk_for(groups, 4));
  return chunk >= kGroupsAtOnce ? chunk / kGroupsAtOnce * kGroupsAtOnce : chunk;
}

struct PackedJob {
  float* y[3];
  const PackedBf16* W[3];
  int matrices;
  const float* x;
  ChunkCounter* chunks;
  // With one matrix of interleaved gate/up rows: the SwiGLU of the rows a
  // thread computes, written by that thread while they are in its cache.
  float* swiglu = nullptr;
};

// Threads claim runs of groups counted across the matrices in turn.
void packed_job(int, int, void* argument) {
  const PackedJob& a = *static_cast<PackedJob*>(argument);
  WorkRange r;
  while (a.chunks->claim(r)) {
    int64_t first = 0;
    for (int m = 0; m < a.matrices; ++m) {
      const int64_t groups = a.W[m]->groups();
      const int64_t begin = std::max(r.begin, first);
      const int64_t end = std::min(r.end, first + groups);
      if (begin < end) packed_rows(a.y[m] + (begin - first) * 8, a.x, *a.W[m], begin - first, end - first);
      if (begin < end && a.swiglu != nullptr) {
        // Groups hold eight rows, four whole (gate, up) pairs.
        const int64_t pair_begin = (begin - first) * 4;
        const int64_t pair_end = std::min<int64_t>((end - first) * 4, a.W[m]->rows / 2);
        if (pair_begin < pair_end)
          swiglu_rows(a.swiglu + pair_begin, a.y[m] + 2 * pair_begin, static_cast<int>(pair_end - pair_begin), 0, 1);
      }
      first += groups;
    }
  }
}

void run_packed(PackedJob& job) {
  int64_t total = 0;
  for (int m = 0; m < job.matrices; ++m) total += job.W[m]->groups();
  ChunkCounter chunks(total, packed_chunk(total));
  job.chunks = &chunks;
  parallel_run_claiming(packed_job, &job);
}

// The output product's argmax: chunks of groups are claimed in any order,
// each keeps its own best row, and the chunks are then read in row order, so
// the lowest index wins a tie as in one pass.
constexpr int kArgmaxChunks = 512;

struct PackedArgmaxJob {
  const float* x;
  const PackedBf16* W;
  ChunkCounter* chunks;
  int best[kArgmaxChunks];
  float value[kArgmaxChunks];
};

void packed_argmax_job(int, int, void* argument) {
  PackedArgmaxJob& a = *static_cast<PackedArgmaxJob*>(argument);
  constexpr int64_t kPiece = 16;  // groups scored at once
  float scores[kPiece * 8];
  WorkRange r;
  while (a.chunks->claim(r)) {
    int best = -1;
    float value = -1e30f;
    for (int64_t g = r.begin; g < r.end; g += kPiece) {
      const int64_t stop = std::min(g + kPiece, r.end);
      const int64_t first_row = g * 8;
      packed_rows(scores, a.x, *a.W, g, stop);
      const int64_t last_row = std::min<int64_t>(stop * 8, a.W->rows);
      for (int64_t t = first_row; t < last_row; ++t) {
        if (scores[t - first_row] > value) {
          value = scores[t - first_row];
          best = static_cast<int>(t);
        }
      }
    }
    const int64_t slot = r.begin / a.chunks->chunk;
    a.best[slot] = best;
    a.value[slot] = value;
  }
}

struct PackJob {
  PackedBf16* out;
  const uint16_t* W;
  const uint16_t* W2;
};

// Row j of the matrix being packed, or null for padding rows.
const uint16_t* pack_source_row(const PackJob& a, int64_t j) {
  if (j >= a.out->rows) return nullptr;
  const int64_t in = a.out->in;
  if (a.W2 == nullptr) return a.W + j * in;
  return (j % 2 == 0 ? a.W : a.W2) + (j / 2) * in;
}

void pack_job(int index, int count, void* argument) {
  const PackJob& a = *static_cast<PackJob*>(argument);
  const PackedBf16& out = *a.out;
  const int pairs = out.pairs(), in = out.in;
  const WorkRange r = work_range(index, count, out.groups());
  for (int64_t g = r.begin; g < r.end; ++g) {
    uint16_t* group = out.data.get() + static_cast<size_t>(g) * pairs * 16;
    for (int t = 0; t < 8; ++t) {
      const uint16_t* row = pack_source_row(a, g * 8 + t);
      for (int k = 0; k < 2 * pairs; ++k)
        group[static_cast<size_t>(k / 2) * 16 + 2 * t + (k % 2)] = row != nullptr && k < in ? row[k] : 0;
    }
  }
}

// Row-wise normalisations and the element-wise GELU, split by rows (or by
// elements); each row or element is computed exactly as on one thread.
struct RowJob {
  float* y;
  const float* x;
  const float* w;
  const float* b;
  int n;
  int width;
  float eps;
  size_t count = 0;  // elements, for element-wise jobs
};

void rms_norm_rows(const void* argument, int64_t begin, int64_t end) {
  const RowJob& a = *static_cast<const RowJob*>(argument);
  const int width = a.width;
  for (int64_t i = begin; i < end; ++i) {
    const float* xr = a.x + i * width;
    float* yr = a.y + i * width;
    float ss = 0.0f;
    for (int k = 0; k < width; ++k) ss += xr[k] * xr[k];
    const float inv = 1.0f / std::sqrt(ss / static_cast<float>(width) + a.eps);
    for (int k = 0; k < width; ++k) yr[k] = xr[k] * inv * a.w[k];
  }
}

void layer_norm_rows(const void* argument, int64_t begin, int64_t end) {
  const RowJob& a = *static_cast<const RowJob*>(argument);
  const int width = a.width;
  for (int64_t i = begin; i < end; ++i) {
    const float* xr = a.x + i * width;
    float* yr = a.y + i * width;
    float sum = 0.0f;
    for (int k = 0; k < width; ++k) sum += xr[k];
    const float mean = sum / static_cast<float>(width);
    float var = 0.0f;
    for (int k = 0; k < width; ++k) var += (xr[k] - mean) * (xr[k] - mean);
    var /= static_cast<float>(width);
    const float inv = 1.0f / std::sqrt(var + a.eps);
    for (int k = 0; k < width; ++k) yr[k] = (xr[k] - mean) * inv * a.w[k] + a.b[k];
  }
}

void gelu_items(const void* argument, int64_t begin, int64_t end) {
  const RowJob& a = *static_cast<const RowJob*>(argument);
  float* x = a.y;
  for (int64_t i = begin; i < end; ++i) {
    const float v = x[i];
    x[i] = 0.5f * v * (1.0f + std::tanh(0.7978846f * (v + 0.044715f * v * v * v)));
  }
}

void run_rows(ItemRun run, const RowJob& rows) {
  run_claimed(run, &rows, rows.n, 1, static_cast<size_t>(rows.n) * rows.width >= kParallelElements);
}

// The attention half of a step as one job. Key/value head u needs rows
// [u R, (u + 1) R) of each of q, k and v (R = the query heads it serves
// times the head size for q, the head size for k and v), so the groups
// covering them; a group two heads share is claimed as part of the first.
// Claims run head by head, q then k then v, and every finished run of
// groups is counted off each head that needs it: the thread that counts
// off a head's last group finishes it, so the early heads' attention
// overlaps the later heads' reading of weights.
struct StepSegment {
  int matrix;           // 0 q, 1 k, 2 v
  int64_t group_begin;  // the groups of that matrix claimed here
  int64_t group_end;
  int64_t first;  // the claim index of group_begin
};

struct StepAttentionJob {
  const StepAttention* step;
  const PackedBf16* W[3];
  float* y[3];
  int64_t rows_per_head[3];
  const StepSegment* segments;
  int segment_count;
  std::atomic<int>* remaining;  // per key/value head: groups not yet computed
  ChunkCounter* chunks;
};

// How many groups hold rows of head `head`, at `rows_per_head` rows a head.
inline int64_t groups_needed(int64_t rows_per_head, int64_t head) {
  return (rows_per_head * (head + 1) + 7) / 8 - rows_per_head * head / 8;
}

void finish_step_head(const StepAttention& a, int u) {
  const int d = a.head_size, group = a.q_heads / a.kv_heads;
  float* q = a.q + static_cast<size_t>(u) * group * d;
  float* k = a.k + static_cast<size_t>(u) * d;
  const float* v = a.v + static_cast<size_t>(u) * d;
  const RowJob q_norm{q, q, a.q_norm, nullptr, group, d, a.eps};
  rms_norm_rows(&q_norm, 0, group);
  const RowJob k_norm{k, k, a.k_norm, nullptr, 1, d, a.eps};
  rms_norm_rows(&k_norm, 0, 1);
  rope_rotate_half(q, a.cos, a.sin, 1, group, d);
  rope_rotate_half(k, a.cos, a.sin, 1, 1, d);
  const size_t at = static_cast<size_t>(a.position) * a.kv_heads * d + static_cast<size_t>(u) * d;
  std::copy_n(k, d, a.keys + at);
  std::copy_n(v, d, a.values + at);
  const CausalJob heads{a.out, a.q, a.keys, a.values, 1, a.q_heads, a.kv_heads, d, a.position, a.scale, nullptr};
  causal_heads(heads, static_cast<int64_t>(u) * group, static_cast<int64_t>(u + 1) * group);
}

void step_attention_job(int, int, void* argument) {
  const StepAttentionJob& a = *static_cast<StepAttentionJob*>(argument);
  const int heads = a.step->kv_heads;
  WorkRange r;
  while (a.chunks->claim(r)) {
    for (int s = 0; s < a.segment_count; ++s) {
      const StepSegment& seg = a.segments[s];
      if (seg.first >= r.end) break;
      const int64_t begin = seg.group_begin + std::max<int64_t>(0, r.begin - seg.first);
      const int64_t end = std::min(seg.group_end, seg.group_begin + (r.end - seg.first));
      if (begin >= end) continue;
      const int m = seg.matrix;
      packed_rows(a.y[m] + begin * 8, a.step->x, *a.W[m], begin, end);
      // Count the groups off every head whose rows they hold.
      const int64_t per = a.rows_per_head[m];
      const int64_t last_row = std::min<int64_t>(end * 8, per * heads) - 1;
      for (int64_t u = begin * 8 / per; u <= last_row / per; ++u) {
        const int64_t need_begin = per * u / 8, need_end = (per * (u + 1) + 7) / 8;
        const int done = static_cast<int>(std::min(end, need_end) - std::max(begin, need_begin));
        if (done > 0 && a.remaining[u].fetch_sub(done, std::memory_order_acq_rel) == done)
          finish_step_head(*a.step, static_cast<int>(u));
      }
    }
  }
}

// The windowed attention split over (window, head) pairs.
struct WindowedJob {
  float* out;
  const float* q;
  const float* k;
  const float* v;
  int tokens, heads, head_size;
  const int* bounds;
  int windows;
  float scale;
  // Claimed units: each pair's tokens go in `pieces` runs of `piece_tokens`.
  ChunkCounter* units = nullptr;
  int pieces = 1;
  int piece_tokens = 0;
};

// Every query token of window/head pair `pair` from the window's first
// token + `skip` on, at most `take` of them. Each token's scores and sums
// are its own, so which tokens go together never changes their bits.
void windowed_tokens(const WindowedJob& a, int64_t pair, int skip, int take) {
  const int d = a.head_size;
  const int stride = a.heads * d;
  const int wi = static_cast<int>(pair / a.heads), h = static_cast<int>(pair % a.heads);
  const int begin = a.bounds[wi];
  const int end = std::min(a.bounds[wi + 1], a.tokens);
  if (end <= begin + skip) return;
  const KeysByInput keys = lay_out_keys(a.k + static_cast<int64_t>(begin) * stride + h * d, stride, end - begin, d);
  const int last = static_cast<int>(std::min<int64_t>(end, static_cast<int64_t>(begin) + skip + take));
  for (int t = begin + skip; t < last; ++t) {
    const float* qt = a.q + static_cast<int64_t>(t) * stride + h * d;
    float* acc = a.out + static_cast<int64_t>(t) * stride + h * d;
    std::fill(acc, acc + d, 0.0f);
    OnlineSoftmax s;
    float* scores = score_scratch(static_cast<size_t>(end - begin));
    attention_scores_laid_out(scores, qt, keys, end - begin, d, a.scale);
    for (int u = begin; u < end; ++u)
      softmax_add(s, acc, a.v + static_cast<int64_t>(u) * stride + h * d, d, scores[u - begin]);
    softmax_finish(s, acc, d);
  }
}

void windowed_pairs(const WindowedJob& a, int64_t pair_begin, int64_t pair_end) {
  for (int64_t pair = pair_begin; pair < pair_end; ++pair) windowed_tokens(a, pair, 0, a.tokens);
}

void windowed_job(int, int, void* argument) {
  const WindowedJob& a = *static_cast<WindowedJob*>(argument);
  const int64_t pairs = static_cast<int64_t>(a.windows) * a.heads;
  WorkRange r;
  while (a.units->claim(r))
    for (int64_t u = r.begin; u < r.end; ++u)
      windowed_tokens(a, u % pairs, static_cast<int>(u / pairs) * a.piece_tokens, a.piece_tokens);
}

// The BF16 weight cache (main thread only).
struct Bf16Cache {
  struct Entry {
    const uint16_t* source;
    size_t count;
    std::vector<float> values;
  };
  bool configured = false;
  uint64_t limit = 0;
  uint64_t used = 0;
  std::vector<Entry> entries;
  std::vector<float> scratch;
};

Bf16Cache& bf16_cache() {
  static Bf16Cache instance;
  return instance;
}

struct WidenJob {
  float* out;
  const uint16_t* source;
  size_t count;
};

void widen_items(const void* argument, int64_t begin, int64_t end) {
  const WidenJob& a = *static_cast<const WidenJob*>(argument);
  for (int64_t i = begin; i < end; ++i) a.out[i] = bf16_to_float(a.source[i]);
}

void widen(float* out, const uint16_t* source, size_t count) {
  const WidenJob job{out, source, count};
  run_claimed(widen_items, &job, static_cast<int64_t>(count), 4096, count >= kParallelElements);
}

}  // namespace

// --- Thread pool ---------------------------------------------------------

void thread_pool_start(int n) {
  ThreadPool& p = pool();
  if (!p.workers.empty()) stop_workers();
  n = std::clamp(n, 1, kMaxThreads);
  p.size = n;
  for (int i = 1; i < n; ++i) {
    try {
      p.workers.emplace_back(worker_loop, i);
    } catch (const std::system_error&) {
      break;
    }
  }
  p.started = static_cast<int>(p.workers.size()) + 1;
  p.size = p.started;
  if (qwen_verbose >= 2) fprintf(stderr, "Thread pool: %d threads\n", n);
}

int thread_pool_size() { return pool().size.load(std::memory_order_relaxed); }

int thread_pool_started() { return pool().started; }

void thread_pool_use(int n) {
  ThreadPool& p = pool();
  n = std::clamp(n, 1, p.started);
  if (n == p.size.load(std::memory_order_relaxed)) return;
  const bool wider = n > p.size.load(std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> hold(p.lock);
    p.size.store(n, std::memory_order_release);
    p.size_since = p.generation.load(std::memory_order_relaxed);
  }
  if (wider) p.park_signal.notify_all();
}

bool matmul_vector_kernel_available() { return cpu_has_avx2(); }

void matmul_use_vector_kernel(bool on) { vector_kernel_wanted() = on; }

bool matmul_wide_kernel_available() { return cpu_has_avx512(); }

void matmul_use_wide_kernel(bool on) { wide_vectors_wanted() = on; }

void parallel_run(ParallelJob job, void* argument) {
  ThreadPool& p = pool();
  const int size = p.size.load(std::memory_order_relaxed);
  if (size == 1) {
    job(0, 1, argument);
    return;
  }
  p.job = job;
  p.argument = argument;
  p.pending.store(size - 1, std::memory_order_relaxed);
  p.generation.store(next_generation(p.generation.load(std::memory_order_relaxed), size, false),
                     std::memory_order_release);
  { std::lock_guard<std::mutex> hold(p.lock); }
  p.start_signal.notify_all();
  job(0, size, argument);
  auto finished = [&] { return p.pending.load(std::memory_order_acquire) == 0; };
  if (!spin_until(finished)) {
    std::unique_lock<std::mutex> hold(p.lock);
    p.done_signal.wait(hold, finished);
  }
}

void parallel_run_claiming(ParallelJob job, void* argument) {
  ThreadPool& p = pool();
  const int size = p.size.load(std::memory_order_relaxed);
  if (size == 1) {
    job(0, 1, argument);
    return;
  }
  p.job = job;
  p.argument = argument;
  const uint64_t generation = next_generation(p.generation.load(std::memory_order_relaxed), size, true);
  p.ticket.store(ticket_tag(generation) | kTicketOpen, std::memory_order_relaxed);
  p.generation.store(generation, std::memory_order_release);
  { std::lock_guard<std::mutex> hold(p.lock); }
  p.start_signal.notify_all();
  job(0, size, argument);
  // Every chunk is claimed; close the job once the workers inside have
  // finished theirs. One that lost its processor mid-chunk is waited for.
  uint64_t t = p.ticket.load(std::memory_order_acquire);
  for (int round = 0;; ++round) {
    if ((t & kTicketInside) == 0) {
      if (p.ticket.compare_exchange_weak(t, t & ~kTicketOpen, std::memory_order_acq_rel, std::memory_order_acquire))
        return;
      continue;
    }
    if (round < kSpinRounds)
      _mm_pause();
    else
      std::this_thread::yield();
    t = p.ticket.load(std::memory_order_acquire);
  }
}

WorkRange work_range(int index, int count, int64_t total) {
  const int64_t chunk = (total + count - 1) / count;
  WorkRange r;
  r.begin = std::min<int64_t>(total, index * chunk);
  r.end = std::min<int64_t>(total, (index + 1) * chunk);
  return r;
}

int active_processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

double wall_clock_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) / 1000.0;
}

// --- BF16 cache ----------------------------------------------------------

namespace {

Bf16Cache& configured_bf16_cache() {
  Bf16Cache& c = bf16_cache();
  if (!c.configured) {
    c.configured = true;
    // An unsigned decimal count of MiB; anything without leading digits is 0.
    const char* text = getenv("QWEN_BF16_CACHE_MB");
    uint64_t mb = 0;
    if (text != nullptr)
      for (const char* s = text; *s >= '0' && *s <= '9'; ++s) mb = mb * 10 + static_cast<uint64_t>(*s - '0');
    c.limit = mb * 1048576ull;
    if (qwen_verbose >= 2) fprintf(stderr, "BF16 cache: limit=%llu MB\n", static_cast<unsigned long long>(mb));
  }
  return c;
}

bool bf16_cache_enabled() { return configured_bf16_cache().limit != 0; }

}  // namespace

const float* bf16_to_float_cached(const uint16_t* source, size_t count) {
  Bf16Cache& c = configured_bf16_cache();
  for (const Bf16Cache::Entry& e : c.entries)
    if (e.source == source && e.count == count) return e.values.data();
  const uint64_t bytes = static_cast<uint64_t>(count) * 4;
  if (c.limit != 0 && c.limit >= bytes + c.used) {
    if (c.entries.capacity() == 0) c.entries.reserve(256);
    std::vector<float> copy(count);
    widen(copy.data(), source, count);
    c.entries.push_back({source, count, std::move(copy)});
    c.used += bytes;
    return c.entries.back().values.data();
  }
  if (c.scratch.size() < count) {
    c.scratch.clear();
    c.scratch.shrink_to_fit();
    c.scratch.resize(count);
  }
  widen(c.scratch.data(), source, count);
  return c.scratch.data();
}

// --- Packed BF16 matrices --------------------------------------------------

bool pack_bf16(PackedBf16& out, const uint16_t* W, int rows, int in, const uint16_t* W2) {
  out.data.reset();
  out.rows = W2 != nullptr ? 2 * rows : rows;
  out.in = in;
  const size_t bytes = out.bytes();
  // Each group of rows starts on a cache line. (No huge-page advice: where
  // the system compacts memory for it on the first touch, that costs
  // seconds per gigabyte at load.)
  constexpr size_t kLine = 64;
  const size_t rounded = (std::max<size_t>(bytes, 1) + kLine - 1) / kLine * kLine;
  void* memory = std::aligned_alloc(kLine, rounded);
  if (memory == nullptr) return false;
  out.data.reset(static_cast<uint16_t*>(memory));
  PackJob job{&out, W, W2};
  if (thread_pool_size() > 1 && out.groups() > 1)
    parallel_run(pack_job, &job);
  else
    pack_job(0, 1, &job);
  return true;
}

uint16_t packed_bf16_at(const PackedBf16& W, int64_t j, int k) {
  const size_t group = static_cast<size_t>(j / 8) * W.pairs() * 16;
  return W.data.get()[group + static_cast<size_t>(k / 2) * 16 + 2 * (j % 8) + (k % 2)];
}

void matvec_packed(float* y, const float* x, const PackedBf16& W) {
  PackedJob job{{y}, {&W}, 1, x, nullptr};
  run_packed(job);
}

void matvec_packed_qkv(float* q, float* k, float* v, const float* x, const PackedBf16& Wq, const PackedBf16& Wk,
                       const PackedBf16& Wv) {
  PackedJob job{{q, k, v}, {&Wq, &Wk, &Wv}, 3, x, nullptr};
  run_packed(job);
}

void matvec_packed_swiglu(float* act, float* gate_up, const float* x, const PackedBf16& W) {
  PackedJob job{{gate_up}, {&W}, 1, x, nullptr, act};
  run_packed(job);
}

void step_attention(const StepAttention& a) {
  const int units = a.kv_heads;
  const int d = a.head_size;
  StepAttentionJob job{&a, {a.Wq, a.Wk, a.Wv}, {a.q, a.k, a.v}, {}, nullptr, 0, nullptr, nullptr};
  job.rows_per_head[0] = static_cast<int64_t>(a.q_heads / a.kv_heads) * d;
  job.rows_per_head[1] = job.rows_per_head[2] = d;
  thread_local std::vector<StepSegment> segments;
  thread_local std::unique_ptr<std::atomic<int>[]> remaining;
  thread_local int remaining_size = 0;
  if (remaining_size < units) {
    remaining.reset(new std::atomic<int>[static_cast<size_t>(units)]);
    remaining_size = units;
  }
  segments.clear();
  int64_t first = 0;
  int64_t claimed_to[3] = {0, 0, 0};
  for (int u = 0; u < units; ++u) {
    int need = 0;
    for (int m = 0; m < 3; ++m) {
      const int64_t per = job.rows_per_head[m];
      need += static_cast<int>(groups_needed(per, u));
      const int64_t end = (per * (u + 1) + 7) / 8;
      if (end > claimed_to[m]) {
        segments.push_back({m, claimed_to[m], end, first});
        first += end - claimed_to[m];
        claimed_to[m] = end;
      }
    }
    remaining[u].store(need, std::memory_order_relaxed);
  }
  job.segments = segments.data();
  job.segment_count = static_cast<int>(segments.size());
  job.remaining = remaining.get();
  ChunkCounter chunks(first, packed_chunk(first));
  job.chunks = &chunks;
  parallel_run_claiming(step_attention_job, &job);
}

int argmax_packed(const float* x, const PackedBf16& W) {
  PackedArgmaxJob job;
  job.x = x;
  job.W = &W;
  const int64_t groups = W.groups();
  const int64_t chunk = std::max(ChunkCounter::chunk_for(groups, 8), (groups + kArgmaxChunks - 1) / kArgmaxChunks);
  ChunkCounter chunks(groups, chunk);
  job.chunks = &chunks;
  parallel_run_claiming(packed_argmax_job, &job);
  int best = -1;
  float value = -1e30f;
  const int64_t used = (groups + chunks.chunk - 1) / chunks.chunk;
  for (int64_t c = 0; c < used; ++c) {
    if (job.best[c] >= 0 && job.value[c] > value) {
      value = job.value[c];
      best = job.best[c];
    }
  }
  return std::max(best, 0);
}

// --- Operations ----------------------------------------------------------

void matmul(float* y, const float* x, const float* W, const float* b, int n, int in, int out) {
  matmul_any(y, x, W, nullptr, b, n, in, out);
}

void matmul_bf16(float* y, const float* x, const uint16_t* W, int n, int in, int out) {
  if (n > 1) {
    // Kept widened copies, where the cache is asked for, save the widening;
    // otherwise the kernel widens each value as it reads it.
    if (bf16_cache_enabled()) {
      const float* Wf = bf16_to_float_cached(W, static_cast<size_t>(out) * in);
      matmul_any(y, x, Wf, nullptr, nullptr, n, in, out);
    } else {
      matmul_any(y, x, nullptr, W, nullptr, n, in, out);
    }
    return;
  }
  MatvecJob job{y, x, W, in, out};
  if (thread_pool_size() > 1)
    parallel_run(matvec_job, &job);
  else
    matvec_bf16_rows(y, x, W, in, 0, out);
}

void matvec_qkv_bf16(float* q, float* k, float* v, const float* x, const uint16_t* Wq, const uint16_t* Wk,
                     const uint16_t* Wv, int in, int q_out, int kv_out) {
  QkvJob job{{q, k, v}, {Wq, Wk, Wv}, {q_out, kv_out, kv_out}, x, in};
  parallel_run(qkv_job, &job);
}

int argmax_bf16_rows(const float* x, const uint16_t* W, int rows, int in) {
  ArgmaxJob job{};
  job.x = x;
  job.W = W;
  job.rows = rows;
  job.in = in;
  const int count = thread_pool_size();
  parallel_run(argmax_job, &job);
  int best = -1;
  float value = -1e30f;
  for (int t = 0; t < count; ++t) {
    if (job.best[t] >= 0 && job.value[t] > value) {
      value = job.value[t];
      best = job.best[t];
    }
  }
  return std::max(best, 0);
}

void rms_norm(float* y, const float* x, const float* w, int n, int width, float eps) {
  const RowJob job{y, x, w, nullptr, n, width, eps};
  run_rows(rms_norm_rows, job);
}

void rms_norm_heads(float* x, const float* w, int n, int heads, int head_size, float eps) {
  rms_norm(x, x, w, n * heads, head_size, eps);
}

void layer_norm(float* y, const float* x, const float* w, const float* b, int n, int width, float eps) {
  const RowJob job{y, x, w, b, n, width, eps};
  run_rows(layer_norm_rows, job);
}

void add_inplace(float* x, const float* y, size_t count) {
  for (size_t i = 0; i < count; ++i) x[i] += y[i];
}

void rope_rotate_half(float* x, const float* cos, const float* sin, int n, int heads, int head_size) {
  const int half = head_size / 2;
  for (int r = 0; r < n; ++r) {
    const float* c = cos + static_cast<int64_t>(r) * head_size;
    const float* s = sin + static_cast<int64_t>(r) * head_size;
    for (int h = 0; h < heads; ++h) {
      float* slice = x + (static_cast<int64_t>(r) * heads + h) * head_size;
      for (int j = 0; j < half; ++j) {
        const float a = slice[j];
        const float b = slice[half + j];
        slice[j] = a * c[j] - b * s[j];
        slice[half + j] = b * c[half + j] + a * s[half + j];
      }
    }
  }
}

void gelu_tanh(float* x, size_t count) {
  const RowJob job{x, x, nullptr, nullptr, 0, 0, 0.0f, count};
  run_claimed(gelu_items, &job, static_cast<int64_t>(count), 1024, count >= kParallelElements);
}

void swiglu_split(float* out, const float* gate, const float* up, int n, int ff) {
  struct Split {
    float* out;
    const float* gate;
    const float* up;
    size_t count;
  } job{out, gate, up, static_cast<size_t>(n) * ff};
  auto run = [](const void* argument, int64_t begin, int64_t end) {
    const Split& a = *static_cast<const Split*>(argument);
    for (int64_t j = begin; j < end; ++j) {
      const float g = a.gate[j];
      a.out[j] = g / (1.0f + std::exp(-g)) * a.up[j];
    }
  };
  run_claimed(run, &job, static_cast<int64_t>(job.count), 1024, job.count >= kParallelElements);
}

void swiglu_interleaved(float* out, const float* gu, int n, int ff) {
  const SwigluJob job{out, gu, n, ff};
  run_claimed(swiglu_items, &job, n, 1, n >= 2 && ff >= 256);
}

void sinusoid_positions(float* out, int positions, int width) {
  const int half = width / 2;
  const float step = half > 1 ? std::log(10000.0f) / static_cast<float>(half - 1) : 0.0f;
  for (int p = 0; p < positions; ++p) {
    float* row = out + static_cast<int64_t>(p) * width;
    for (int i = 0; i < half; ++i) {
      const float angle = static_cast<float>(p) * std::exp(-static_cast<float>(i) * step);
      row[i] = std::sin(angle);
      row[half + i] = std::cos(angle);
    }
  }
}

void conv2d(float* out, const float* in, const float* weight, const float* bias, int in_ch, int h, int w, int out_ch,
            int stride, int pad) {
  const int oh = (h + 2 * pad - 3) / stride + 1;
  const int ow = (w + 2 * pad - 3) / stride + 1;
  const int positions = oh * ow;
  const int k = in_ch * 9;
  // Unfolded input, one row of in_ch × 3 × 3 values per output position,
  // so that each output is one contiguous dot product in weight order.
  // Both buffers are kept for the next chunk, and both rearrangements go
  // over the pool: on one thread they and the page faults of fresh buffers
  // cost the encoder's convolutions a share of their time that grows with
  // the threads.
  thread_local std::vector<float> cols, transposed;
  const size_t cols_size = static_cast<size_t>(positions) * k, out_size = static_cast<size_t>(positions) * out_ch;
  if (cols.size() < cols_size) cols.resize(cols_size);
  if (transposed.size() < out_size) transposed.resize(out_size);
  struct Unfold {
    float* cols;
    const float* in;
    int in_ch, h, w, oh, ow, stride, pad, k;
  } unfold{cols.data(), in, in_ch, h, w, oh, ow, stride, pad, k};
  auto unfold_rows = [](const void* argument, int64_t begin, int64_t end) {
    const Unfold& a = *static_cast<const Unfold*>(argument);
    for (int64_t y = begin; y < end; ++y) {
      for (int x = 0; x < a.ow; ++x) {
        float* col = a.cols + (static_cast<size_t>(y) * a.ow + x) * a.k;
        for (int c = 0; c < a.in_ch; ++c) {
          for (int ky = 0; ky < 3; ++ky) {
            const int iy = static_cast<int>(y) * a.stride - a.pad + ky;
            for (int kx = 0; kx < 3; ++kx) {
              const int ix = x * a.stride - a.pad + kx;
              const bool inside = iy >= 0 && iy < a.h && ix >= 0 && ix < a.w;
              col[c * 9 + ky * 3 + kx] = inside ? a.in[(static_cast<size_t>(c) * a.h + iy) * a.w + ix] : 0.0f;
            }
          }
        }
      }
    }
  };
  const bool pooled = cols_size >= kParallelElements;
  run_claimed(unfold_rows, &unfold, oh, 1, pooled);
  // Rows of `transposed` are positions, columns output channels.
  matmul(transposed.data(), cols.data(), weight, bias, positions, k, out_ch);
  struct Channels {
    float* out;
    const float* transposed;
    int positions, out_ch;
  } channels{out, transposed.data(), positions, out_ch};
  auto channel_range = [](const void* argument, int64_t begin, int64_t end) {
    const Channels& a = *static_cast<const Channels*>(argument);
    for (int p = 0; p < a.positions; ++p)
      for (int64_t o = begin; o < end; ++o)
        a.out[static_cast<size_t>(o) * a.positions + p] = a.transposed[static_cast<size_t>(p) * a.out_ch + o];
  };
  run_claimed(channel_range, &channels, out_ch, 1, pooled && out_size >= kParallelElements);
}

void attention_windowed(float* out, const float* q, const float* k, const float* v, int tokens, int heads,
                        int head_size, const int* bounds, int windows, float scale) {
  WindowedJob job{out, q, k, v, tokens, heads, head_size, bounds, windows, scale};
  const int64_t pairs = static_cast<int64_t>(windows) * heads;
  const int threads = thread_pool_size();
  if (threads > 1 && pairs >= 2) {
    // With fewer pairs than chunks wanted, each pair's tokens are cut into
    // pieces of at least 16, as long as the longest window (whose keys each
    // piece lays out again).
    int longest = 1;
    for (int w = 0; w < windows; ++w) longest = std::max(longest, std::min(bounds[w + 1], tokens) - bounds[w]);
    const int64_t wanted = (kChunksPerThread * threads + pairs - 1) / pairs;
    job.pieces = static_cast<int>(std::clamp<int64_t>(std::min<int64_t>(wanted, longest / 16), 1, longest));
    job.piece_tokens = (longest + job.pieces - 1) / job.pieces;
    ChunkCounter units(job.pieces * pairs, 1);
    job.units = &units;
    parallel_run_claiming(windowed_job, &job);
  } else {
    windowed_pairs(job, 0, pairs);
  }
}

void attention_causal(float* out, const float* q, const float* keys, const float* values, int rows, int q_heads,
                      int kv_heads, int head_size, int offset, float scale) {
  CausalJob job{out, q, keys, values, rows, q_heads, kv_heads, head_size, offset, scale, nullptr};
  const int positions = offset + rows;
  const int threads = thread_pool_size();
  if (threads >= 2 && q_heads >= 2 && (rows >= 2 || positions >= 128)) {
    // With fewer heads than chunks wanted, each head's rows are cut into
    // pieces of at least 16 (so that their keys are still laid out once
    // for many rows).
    const int wanted = (kChunksPerThread * threads + q_heads - 1) / q_heads;
    job.pieces = std::clamp(std::min(wanted, rows / 16), 1, rows);
    job.piece_rows = (rows + job.pieces - 1) / job.pieces;
    ChunkCounter units(static_cast<int64_t>(job.pieces) * q_heads, 1);
    job.units = &units;
    parallel_run_claiming(causal_job, &job);
    return;
  }
  causal_heads(job, 0, q_heads);
}

}  // namespace tovi::asr
