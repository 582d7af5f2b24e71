// The speech engine's kernels against plain loops written here, over a
// table of shapes and thread counts: results must be the same bits with 1,
// 2, 3 or 16 threads. Also the pool's size and work split, argmax ties, the
// attentions against a two-pass softmax, and the BF16 cache limit read
// from the environment (in a child run of this test program).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "helpers/tovi-qwen-asr/kernels.h"
#include "tests/support/speech_checkpoint.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

using namespace tovi::asr;

std::vector<float> random_floats(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

std::vector<uint16_t> random_bf16(size_t n, uint32_t seed) {
  std::vector<uint16_t> v(n);
  const std::vector<float> f = random_floats(n, seed);
  for (size_t i = 0; i < n; ++i) v[i] = bf16_bits(f[i]);
  return v;
}

// The plain dot product: float, term by term from index 0.
float plain_dot(const float* x, const float* w, int n) {
  float s = 0.0f;
  for (int k = 0; k < n; ++k) s += x[k] * w[k];
  return s;
}

std::vector<float> widened(const std::vector<uint16_t>& w) {
  std::vector<float> out(w.size());
  for (size_t i = 0; i < w.size(); ++i) out[i] = bf16_to_float(w[i]);
  return out;
}

const int kThreadCounts[] = {1, 2, 3, 16};

// This test program, for runs of the probe below in a child.
std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

struct PoolReset {
  ~PoolReset() { thread_pool_start(1); }
};

TEST(QwenThreadPoolTest, SizeIsClampedAndEveryThreadRunsEachJobOnce) {
  PoolReset reset;
  const std::pair<int, int> sizes[] = {{0, 1}, {-5, 1}, {64, 16}, {3, 3}, {16, 16}, {1, 1}};
  for (auto [asked, got] : sizes) {
    thread_pool_start(asked);
    EXPECT_EQ(thread_pool_size(), got) << asked;
  }
  for (int n : kThreadCounts) {
    thread_pool_start(n);
    struct Count {
      std::atomic<int> calls[16];
      std::atomic<int> wrong_count{0};
      int expected;
    } count{};
    count.expected = n;
    // Many generations in a row: none lost, none served twice.
    for (int run = 0; run < 500; ++run)
      parallel_run(
          [](int i, int total, void* a) {
            auto* c = static_cast<Count*>(a);
            c->calls[i]++;
            if (total != c->expected) c->wrong_count++;
          },
          &count);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(count.calls[i].load(), i < n ? 500 : 0) << n << " " << i;
    EXPECT_EQ(count.wrong_count.load(), 0);
  }
}

TEST(QwenThreadPoolTest, ClaimedJobsDoEveryItemOnceBetweenWholePoolJobs) {
  PoolReset reset;
  constexpr int kItems = 97;
  struct Claimed {
    std::atomic<int> next{0};
    std::atomic<int> done[kItems];
    std::atomic<int> joined[16];
  };
  for (int n : kThreadCounts) {
    thread_pool_start(n);
    std::vector<int> whole_calls(16, 0);
    std::atomic<int> whole[16] = {};
    // Claimed jobs in a row, with whole-pool jobs among them: each item of
    // a claimed job is done once, by whichever thread claimed it, and each
    // whole-pool job still runs once on every thread.
    for (int run = 0; run < 300; ++run) {
      Claimed c{};
      parallel_run_claiming(
          [](int index, int, void* a) {
            auto* job = static_cast<Claimed*>(a);
            job->joined[index]++;
            for (int item = job->next++; item < kItems; item = job->next++) job->done[item]++;
          },
          &c);
      for (int item = 0; item < kItems; ++item) ASSERT_EQ(c.done[item].load(), 1) << n << " run " << run;
      EXPECT_EQ(c.joined[0].load(), 1) << "the caller always takes part";
      for (int i = 0; i < 16; ++i) EXPECT_LE(c.joined[i].load(), 1) << n << " " << i;
      if (run % 3 == 0) {
        parallel_run([](int i, int, void* a) { static_cast<std::atomic<int>*>(a)[i]++; }, whole);
        for (int i = 0; i < n; ++i) ++whole_calls[i];
      }
    }
    for (int i = 0; i < 16; ++i) EXPECT_EQ(whole[i].load(), whole_calls[i]) << n << " " << i;
  }
}

TEST(QwenThreadPoolTest, ThreadsLeftOutTakeNoShareAndComeBackWithoutLosingAJob) {
  PoolReset reset;
  constexpr int kItems = 61;
  struct Seen {
    std::atomic<int> calls[16];
    std::atomic<int> wrong{0};  // a thread beyond the count, or a count not asked for
    std::atomic<int> next{0};
    std::atomic<int> done[kItems];
    int expected = 0;
  };
  auto fixed = [](int index, int count, void* a) {
    auto* s = static_cast<Seen*>(a);
    s->calls[index]++;
    if (count != s->expected || index >= count) s->wrong++;
  };
  auto claimed = [](int index, int count, void* a) {
    auto* s = static_cast<Seen*>(a);
    if (count != s->expected || index >= count) s->wrong++;
    for (int item = s->next++; item < kItems; item = s->next++) s->done[item]++;
  };
  thread_pool_start(16);
  ASSERT_EQ(thread_pool_started(), 16);
  // Counts asked for in turn, narrowing and widening, the clamps included;
  // after each change whole-pool and claimed jobs run many times.
  const std::pair<int, int> uses[] = {{4, 4}, {16, 16}, {1, 1}, {9, 9}, {2, 2}, {0, 1}, {40, 16}, {3, 3}, {16, 16}};
  for (auto [asked, got] : uses) {
    SCOPED_TRACE("use " + std::to_string(asked));
    thread_pool_use(asked);
    EXPECT_EQ(thread_pool_size(), got);
    EXPECT_EQ(thread_pool_started(), 16);
    Seen whole{};
    whole.expected = got;
    for (int run = 0; run < 200; ++run) {
      parallel_run(fixed, &whole);
      Seen c{};
      c.expected = got;
      parallel_run_claiming(claimed, &c);
      for (int item = 0; item < kItems; ++item) ASSERT_EQ(c.done[item].load(), 1) << "run " << run;
      EXPECT_EQ(c.wrong.load(), 0);
    }
    for (int i = 0; i < 16; ++i) EXPECT_EQ(whole.calls[i].load(), i < got ? 200 : 0) << i;
    EXPECT_EQ(whole.wrong.load(), 0);
  }
  // A restart lets every thread take part again.
  thread_pool_use(2);
  thread_pool_start(5);
  EXPECT_EQ(thread_pool_size(), 5);
  EXPECT_EQ(thread_pool_started(), 5);
}

TEST(QwenThreadPoolTest, WorkSplitTakesCeilingSizedChunks) {
  struct Case {
    int count;
    int64_t total;
    std::vector<std::pair<int64_t, int64_t>> ranges;
  };
  const Case cases[] = {
      {3, 10, {{0, 4}, {4, 8}, {8, 10}}},
      {1, 10, {{0, 10}}},
      {4, 3, {{0, 1}, {1, 2}, {2, 3}, {3, 3}}},
      {2, 0, {{0, 0}, {0, 0}}},
      {16,
       20,
       {{0, 2},
        {2, 4},
        {4, 6},
        {6, 8},
        {8, 10},
        {10, 12},
        {12, 14},
        {14, 16},
        {16, 18},
        {18, 20},
        {20, 20},
        {20, 20},
        {20, 20},
        {20, 20},
        {20, 20},
        {20, 20}}},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < c.count; ++i) {
      const WorkRange r = work_range(i, c.count, c.total);
      EXPECT_EQ(std::make_pair(r.begin, r.end), c.ranges[static_cast<size_t>(i)])
          << c.count << "/" << c.total << " " << i;
    }
  }
}

TEST(QwenKernelsTest, MatrixProductsEqualPlainLoopsWithAnyThreadCount) {
  PoolReset reset;
  struct Shape {
    int n, in, out;
  };
  // Rows beyond 16 go in transposed blocks, a short tail one row at a time;
  // column counts that are not a multiple of the kernel's group leave
  // single columns; long rows cut the columns into several cache tiles and
  // the inputs into several panels, and more columns than a panel holds
  // take several panels side by side.
  const Shape shapes[] = {{1, 1, 1},       {1, 7, 5},    {1, 64, 33},    {1, 130, 257},  {2, 9, 6}, {5, 64, 33},
                          {3, 130, 21},    {16, 9, 6},   {19, 33, 7},    {37, 64, 33},   {4, 5, 3}, {50, 17, 1},
                          {18, 20000, 11}, {33, 40, 29}, {200, 300, 77}, {70, 1030, 150}};
  for (const Shape& s : shapes) {
    const std::vector<float> x = random_floats(static_cast<size_t>(s.n) * s.in, 1 + s.in);
    const std::vector<float> b = random_floats(static_cast<size_t>(s.out), 2 + s.out);
    const std::vector<float> wf = random_floats(static_cast<size_t>(s.out) * s.in, 3 + s.out);
    const std::vector<uint16_t> wb = random_bf16(static_cast<size_t>(s.out) * s.in, 4 + s.in);
    const std::vector<float> wbf = widened(wb);
    std::vector<float> want_f(static_cast<size_t>(s.n) * s.out), want_fb(want_f.size()), want_b(want_f.size());
    for (int i = 0; i < s.n; ++i)
      for (int j = 0; j < s.out; ++j) {
        const size_t at = static_cast<size_t>(i) * s.out + j;
        want_f[at] = plain_dot(&x[static_cast<size_t>(i) * s.in], &wf[static_cast<size_t>(j) * s.in], s.in);
        want_fb[at] = want_f[at] + b[static_cast<size_t>(j)];
        want_b[at] = plain_dot(&x[static_cast<size_t>(i) * s.in], &wbf[static_cast<size_t>(j) * s.in], s.in);
      }
    // The widest vector kernel the processor has, AVX2, and the portable one.
    for (const int road : {0, 1, 2})
      for (int threads : kThreadCounts) {
        thread_pool_start(threads);
        matmul_use_vector_kernel(road < 2);
        matmul_use_wide_kernel(road == 0);
        const std::string what = std::to_string(s.n) + "x" + std::to_string(s.in) + "->" + std::to_string(s.out) +
                                 " threads " + std::to_string(threads) +
                                 (road == 0   ? " wide"
                                  : road == 1 ? " vector"
                                              : " portable");
        std::vector<float> y(want_f.size(), NAN);
        matmul(y.data(), x.data(), wf.data(), nullptr, s.n, s.in, s.out);
        EXPECT_EQ(y, want_f) << what;
        matmul(y.data(), x.data(), wf.data(), b.data(), s.n, s.in, s.out);
        EXPECT_EQ(y, want_fb) << what;
        std::fill(y.begin(), y.end(), NAN);
        matmul_bf16(y.data(), x.data(), wb.data(), s.n, s.in, s.out);
        EXPECT_EQ(y, want_b) << what;
      }
  }
  matmul_use_vector_kernel(true);
  matmul_use_wide_kernel(true);
}

TEST(QwenKernelsTest, QkvProductIsThreeMatrixVectorProducts) {
  PoolReset reset;
  const int in = 40, q_out = 48, kv_out = 17;
  const std::vector<float> x = random_floats(in, 9);
  const std::vector<uint16_t> wq = random_bf16(q_out * in, 10), wk = random_bf16(kv_out * in, 11),
                              wv = random_bf16(kv_out * in, 12);
  std::vector<float> want_q(q_out), want_k(kv_out), want_v(kv_out);
  matmul(want_q.data(), x.data(), widened(wq).data(), nullptr, 1, in, q_out);
  matmul(want_k.data(), x.data(), widened(wk).data(), nullptr, 1, in, kv_out);
  matmul(want_v.data(), x.data(), widened(wv).data(), nullptr, 1, in, kv_out);
  EXPECT_EQ(want_q[5], plain_dot(x.data(), widened(wq).data() + 5 * in, in));
  for (int threads : kThreadCounts) {
    thread_pool_start(threads);
    std::vector<float> q(q_out, NAN), k(kv_out, NAN), v(kv_out, NAN);
    matvec_qkv_bf16(q.data(), k.data(), v.data(), x.data(), wq.data(), wk.data(), wv.data(), in, q_out, kv_out);
    EXPECT_EQ(q, want_q) << threads;
    EXPECT_EQ(k, want_k) << threads;
    EXPECT_EQ(v, want_v) << threads;
  }
}

TEST(QwenKernelsTest, PackedProductsEqualPlainLoopsWithAnyThreadCount) {
  PoolReset reset;
  struct Shape {
    int in, out;
  };
  // Odd widths leave half a pair; row counts that are not a multiple of
  // eight pad the last group; more than four groups take the four-group
  // road and leave one, two or three groups after it (33, 6 and 7
  // groups); 128 groups are claimed four at a time on few threads and
  // fewer on many.
  const Shape shapes[] = {{1, 1},  {7, 5},     {8, 8},   {64, 33}, {130, 257}, {33, 41},
                          {2, 64}, {3000, 19}, {65, 48}, {64, 53}, {16, 1024}};
  for (const Shape& s : shapes) {
    const std::vector<float> x = random_floats(static_cast<size_t>(s.in), 20 + s.in);
    const std::vector<uint16_t> w = random_bf16(static_cast<size_t>(s.out) * s.in, 21 + s.out);
    const std::vector<uint16_t> w2 = random_bf16(static_cast<size_t>(s.out) * s.in, 22 + s.out);
    const std::vector<float> wf = widened(w), w2f = widened(w2);
    std::vector<float> want(static_cast<size_t>(s.out)), want_pairs(2 * want.size());
    for (int j = 0; j < s.out; ++j) {
      want[j] = plain_dot(x.data(), &wf[static_cast<size_t>(j) * s.in], s.in);
      want_pairs[2 * j] = want[j];
      want_pairs[2 * j + 1] = plain_dot(x.data(), &w2f[static_cast<size_t>(j) * s.in], s.in);
    }
    PackedBf16 packed, paired;
    ASSERT_TRUE(pack_bf16(packed, w.data(), s.out, s.in));
    ASSERT_TRUE(pack_bf16(paired, w.data(), s.out, s.in, w2.data()));
    ASSERT_EQ(paired.rows, 2 * s.out);
    for (int j = 0; j < s.out; ++j)
      for (int k = 0; k < s.in; ++k) {
        ASSERT_EQ(packed_bf16_at(packed, j, k), w[static_cast<size_t>(j) * s.in + k]);
        ASSERT_EQ(packed_bf16_at(paired, 2 * j + 1, k), w2[static_cast<size_t>(j) * s.in + k]);
      }
    for (const bool vector : {true, false})
      for (int threads : kThreadCounts) {
        thread_pool_start(threads);
        matmul_use_vector_kernel(vector);
        const std::string what = std::to_string(s.in) + "->" + std::to_string(s.out) + " threads " +
                                 std::to_string(threads) + (vector ? " vector" : " portable");
        // A guard after the last row shows that padding rows are not written.
        std::vector<float> y(want.size() + 1, NAN), pairs(want_pairs.size(), NAN);
        y.back() = 7.0f;
        matvec_packed(y.data(), x.data(), packed);
        EXPECT_EQ(std::vector<float>(y.begin(), y.end() - 1), want) << what;
        EXPECT_EQ(y.back(), 7.0f) << what;
        matvec_packed(pairs.data(), x.data(), paired);
        EXPECT_EQ(pairs, want_pairs) << what;
        // The row-major road gives the same bits.
        std::fill(y.begin(), y.end(), NAN);
        matmul_bf16(y.data(), x.data(), w.data(), 1, s.in, s.out);
        EXPECT_EQ(std::vector<float>(y.begin(), y.end() - 1), want) << what;
      }
  }
  matmul_use_vector_kernel(true);
}

TEST(QwenKernelsTest, PackedQkvProductIsThreeMatrixVectorProducts) {
  PoolReset reset;
  const int in = 40, q_out = 48, kv_out = 17;
  const std::vector<float> x = random_floats(in, 9);
  const std::vector<uint16_t> wq = random_bf16(q_out * in, 10), wk = random_bf16(kv_out * in, 11),
                              wv = random_bf16(kv_out * in, 12);
  std::vector<float> want_q(q_out), want_k(kv_out), want_v(kv_out);
  for (int j = 0; j < q_out; ++j) want_q[j] = plain_dot(x.data(), widened(wq).data() + j * in, in);
  for (int j = 0; j < kv_out; ++j) {
    want_k[j] = plain_dot(x.data(), widened(wk).data() + j * in, in);
    want_v[j] = plain_dot(x.data(), widened(wv).data() + j * in, in);
  }
  PackedBf16 pq, pk, pv;
  ASSERT_TRUE(pack_bf16(pq, wq.data(), q_out, in));
  ASSERT_TRUE(pack_bf16(pk, wk.data(), kv_out, in));
  ASSERT_TRUE(pack_bf16(pv, wv.data(), kv_out, in));
  for (int threads : kThreadCounts) {
    thread_pool_start(threads);
    std::vector<float> q(q_out, NAN), k(kv_out, NAN), v(kv_out, NAN);
    matvec_packed_qkv(q.data(), k.data(), v.data(), x.data(), pq, pk, pv);
    EXPECT_EQ(q, want_q) << threads;
    EXPECT_EQ(k, want_k) << threads;
    EXPECT_EQ(v, want_v) << threads;
  }
}

TEST(QwenKernelsTest, PackedGateUpWithSwigluIsTheProductThenTheActivation) {
  PoolReset reset;
  struct Shape {
    int in, ff;
  };
  // Pair counts that leave a part of the last group empty, and enough
  // groups for every thread to claim some.
  const Shape shapes[] = {{1, 1}, {7, 5}, {16, 4}, {64, 33}, {130, 257}, {40, 300}};
  for (const Shape& s : shapes) {
    const std::vector<float> x = random_floats(static_cast<size_t>(s.in), 30 + s.in);
    const std::vector<uint16_t> gate = random_bf16(static_cast<size_t>(s.ff) * s.in, 31 + s.ff);
    const std::vector<uint16_t> up = random_bf16(static_cast<size_t>(s.ff) * s.in, 32 + s.ff);
    PackedBf16 paired;
    ASSERT_TRUE(pack_bf16(paired, gate.data(), s.ff, s.in, up.data()));
    const std::vector<float> gf = widened(gate), uf = widened(up);
    std::vector<float> want_gu(2 * static_cast<size_t>(s.ff)), want_act(static_cast<size_t>(s.ff));
    for (int j = 0; j < s.ff; ++j) {
      const float g = plain_dot(x.data(), &gf[static_cast<size_t>(j) * s.in], s.in);
      const float u = plain_dot(x.data(), &uf[static_cast<size_t>(j) * s.in], s.in);
      want_gu[2 * static_cast<size_t>(j)] = g;
      want_gu[2 * static_cast<size_t>(j) + 1] = u;
      want_act[static_cast<size_t>(j)] = g / (1.0f + std::exp(-g)) * u;
    }
    for (const bool vector : {true, false})
      for (int threads : kThreadCounts) {
        thread_pool_start(threads);
        matmul_use_vector_kernel(vector);
        const std::string what = std::to_string(s.in) + "->" + std::to_string(s.ff) + " threads " +
                                 std::to_string(threads) + (vector ? " vector" : " portable");
        // A guard after the last pair shows that padding rows give no
        // activation.
        std::vector<float> gu(want_gu.size(), NAN), act(want_act.size() + 1, NAN);
        act.back() = 7.0f;
        matvec_packed_swiglu(act.data(), gu.data(), x.data(), paired);
        EXPECT_EQ(gu, want_gu) << what;
        EXPECT_EQ(std::vector<float>(act.begin(), act.end() - 1), want_act) << what;
        EXPECT_EQ(act.back(), 7.0f) << what;
        // The same bits as the product and the activation in turn.
        std::vector<float> apart(want_act.size(), NAN);
        matvec_packed(gu.data(), x.data(), paired);
        swiglu_interleaved(apart.data(), gu.data(), 1, s.ff);
        EXPECT_EQ(apart, want_act) << what;
      }
  }
  matmul_use_vector_kernel(true);
}

TEST(QwenKernelsTest, StepAttentionIsTheProductsNormsRotationAndAttentionInTurn) {
  PoolReset reset;
  struct Case {
    int in, q_heads, kv_heads, d, position;
  };
  // Head sizes that are not a multiple of the packed groups' eight rows
  // (a group then holds rows of two heads, or of every head), one to three
  // query heads a key/value head, a first position, and enough keys for
  // the vector road's blocks of 32, 8 and single keys.
  const Case cases[] = {{40, 4, 2, 12, 37}, {12, 4, 2, 4, 0},  {16, 2, 1, 8, 5},  {64, 16, 8, 16, 130},
                        {24, 8, 8, 8, 9},   {33, 6, 2, 20, 3}, {48, 4, 4, 3, 40}, {1024, 16, 8, 128, 300}};
  for (const Case& c : cases) {
    const int qd = c.q_heads * c.d, kvd = c.kv_heads * c.d, capacity = c.position + 3;
    const std::vector<float> x = random_floats(static_cast<size_t>(c.in), 40 + c.in);
    const std::vector<uint16_t> wq = random_bf16(static_cast<size_t>(qd) * c.in, 41 + qd),
                                wk = random_bf16(static_cast<size_t>(kvd) * c.in, 42 + kvd),
                                wv = random_bf16(static_cast<size_t>(kvd) * c.in, 43 + kvd);
    PackedBf16 pq, pk, pv;
    ASSERT_TRUE(pack_bf16(pq, wq.data(), qd, c.in));
    ASSERT_TRUE(pack_bf16(pk, wk.data(), kvd, c.in));
    ASSERT_TRUE(pack_bf16(pv, wv.data(), kvd, c.in));
    const std::vector<float> q_norm = random_floats(static_cast<size_t>(c.d), 44, 0.5f);
    const std::vector<float> k_norm = random_floats(static_cast<size_t>(c.d), 45, 0.5f);
    const std::vector<float> cos = random_floats(static_cast<size_t>(c.d), 46), sin = random_floats(cos.size(), 47);
    const std::vector<float> keys = random_floats(static_cast<size_t>(capacity) * kvd, 48, 2.0f);
    const std::vector<float> values = random_floats(keys.size(), 49);
    const float eps = 1e-6f, scale = 1.0f / std::sqrt(static_cast<float>(c.d));
    // The steps one after another, on one thread.
    thread_pool_start(1);
    std::vector<float> want_q(qd), want_k(kvd), want_v(kvd), want_out(qd), want_keys = keys, want_values = values;
    matvec_packed_qkv(want_q.data(), want_k.data(), want_v.data(), x.data(), pq, pk, pv);
    rms_norm_heads(want_q.data(), q_norm.data(), 1, c.q_heads, c.d, eps);
    rms_norm_heads(want_k.data(), k_norm.data(), 1, c.kv_heads, c.d, eps);
    rope_rotate_half(want_q.data(), cos.data(), sin.data(), 1, c.q_heads, c.d);
    rope_rotate_half(want_k.data(), cos.data(), sin.data(), 1, c.kv_heads, c.d);
    std::copy(want_k.begin(), want_k.end(), want_keys.begin() + static_cast<size_t>(c.position) * kvd);
    std::copy(want_v.begin(), want_v.end(), want_values.begin() + static_cast<size_t>(c.position) * kvd);
    attention_causal(want_out.data(), want_q.data(), want_keys.data(), want_values.data(), 1, c.q_heads, c.kv_heads,
                     c.d, c.position, scale);
    for (const bool vector : {true, false})
      for (int threads : kThreadCounts) {
        thread_pool_start(threads);
        matmul_use_vector_kernel(vector);
        const std::string what = std::to_string(c.q_heads) + "/" + std::to_string(c.kv_heads) + " heads of " +
                                 std::to_string(c.d) + " at " + std::to_string(c.position) + ", threads " +
                                 std::to_string(threads) + (vector ? " vector" : " portable");
        std::vector<float> q(qd, NAN), k(kvd, NAN), v(kvd, NAN), out(qd, NAN), got_keys = keys, got_values = values;
        StepAttention step{};
        step.q = q.data();
        step.k = k.data();
        step.v = v.data();
        step.out = out.data();
        step.x = x.data();
        step.Wq = &pq;
        step.Wk = &pk;
        step.Wv = &pv;
        step.q_norm = q_norm.data();
        step.k_norm = k_norm.data();
        step.eps = eps;
        step.cos = cos.data();
        step.sin = sin.data();
        step.keys = got_keys.data();
        step.values = got_values.data();
        step.q_heads = c.q_heads;
        step.kv_heads = c.kv_heads;
        step.head_size = c.d;
        step.position = c.position;
        step.scale = scale;
        step_attention(step);
        EXPECT_EQ(q, want_q) << what;
        EXPECT_EQ(k, want_k) << what;
        EXPECT_EQ(v, want_v) << what;
        EXPECT_EQ(out, want_out) << what;
        // Only the position's row of the cache changed.
        EXPECT_EQ(got_keys, want_keys) << what;
        EXPECT_EQ(got_values, want_values) << what;
      }
    matmul_use_vector_kernel(true);
  }
}

TEST(QwenKernelsTest, ArgmaxKeepsTheLowestIndexOnTies) {
  PoolReset reset;
  const int rows = 50, in = 8;
  std::vector<uint16_t> w = random_bf16(rows * in, 13);
  // Scale every row down, then make rows 47, 13 and 31 the same largest row.
  for (uint16_t& v : w) v = bf16_bits(bf16_to_float(v) * 0.01f);
  const std::vector<float> x(in, 1.0f);
  struct Case {
    std::vector<int> best_rows;
    int want;
  };
  const Case cases[] = {{{47}, 47}, {{47, 13, 31}, 13}, {{49, 0}, 0}, {{16, 17}, 16}, {{3, 4}, 3}};
  for (const Case& c : cases) {
    std::vector<uint16_t> m = w;
    for (int r : c.best_rows)
      for (int k = 0; k < in; ++k) m[static_cast<size_t>(r) * in + k] = bf16_bits(1.0f);
    for (int threads : kThreadCounts) {
      thread_pool_start(threads);
      EXPECT_EQ(argmax_bf16_rows(x.data(), m.data(), rows, in), c.want) << c.want << " threads " << threads;
      PackedBf16 packed;
      ASSERT_TRUE(pack_bf16(packed, m.data(), rows, in));
      EXPECT_EQ(argmax_packed(x.data(), packed), c.want) << c.want << " packed, threads " << threads;
    }
  }
}

// The attention of one query over keys 0..last, with an ordinary two-pass
// softmax in double.
std::vector<double> two_pass_attention(const float* q, const float* keys, const float* values, int stride, int first,
                                       int last, int d, float scale) {
  std::vector<double> scores;
  double top = -1e300;
  for (int p = first; p <= last; ++p) {
    double s = 0;
    for (int i = 0; i < d; ++i) s += static_cast<double>(q[i]) * keys[static_cast<size_t>(p) * stride + i];
    scores.push_back(s * scale);
    top = std::max(top, scores.back());
  }
  double sum = 0;
  std::vector<double> out(static_cast<size_t>(d), 0.0);
  for (int p = first; p <= last; ++p) {
    const double w = std::exp(scores[static_cast<size_t>(p - first)] - top);
    sum += w;
    for (int i = 0; i < d; ++i) out[static_cast<size_t>(i)] += w * values[static_cast<size_t>(p) * stride + i];
  }
  for (double& v : out) v /= sum;
  return out;
}

TEST(QwenKernelsTest, CausalAttentionSeesItsPrefixThroughItsKeyValueHead) {
  PoolReset reset;
  struct Case {
    int rows, q_heads, kv_heads, d, offset;
  };
  // The 1-row case has 130 keys: split over heads from 128 keys on, and
  // scored 16 keys at a time by the vector road (head sizes a multiple of
  // 8; 12 gathers 32 and 8 at a time); 28 keys leave a block of 8 and
  // single keys after the 16. The case of 40 rows has rows enough for the
  // keys to be laid out input by input first, with 32, 8 and single keys
  // left for its rows.
  // The cases of 40 and 67 rows are cut into runs of rows on many
  // threads, 67 leaving a shorter last run.
  const Case cases[] = {{1, 2, 1, 4, 0},   {3, 4, 2, 8, 5},   {5, 16, 8, 16, 0}, {2, 4, 2, 12, 37},
                        {1, 4, 2, 8, 129}, {40, 4, 2, 16, 3}, {1, 4, 2, 16, 27}, {67, 2, 1, 8, 11}};
  for (const Case& c : cases) {
    const int positions = c.offset + c.rows;
    const std::vector<float> q = random_floats(static_cast<size_t>(c.rows) * c.q_heads * c.d, 20, 2.0f);
    const std::vector<float> keys = random_floats(static_cast<size_t>(positions) * c.kv_heads * c.d, 21, 2.0f);
    const std::vector<float> values = random_floats(keys.size(), 22);
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.d));
    std::vector<float> first;
    for (const bool vector : {true, false})
      for (int threads : kThreadCounts) {
        thread_pool_start(threads);
        matmul_use_vector_kernel(vector);
        std::vector<float> out(q.size(), NAN);
        attention_causal(out.data(), q.data(), keys.data(), values.data(), c.rows, c.q_heads, c.kv_heads, c.d, c.offset,
                         scale);
        if (first.empty()) first = out;
        EXPECT_EQ(out, first) << "threads " << threads << (vector ? " vector" : " portable");
      }
    matmul_use_vector_kernel(true);
    const int group = c.q_heads / c.kv_heads;
    for (int r = 0; r < c.rows; ++r)
      for (int h = 0; h < c.q_heads; ++h) {
        const int kvh = h / group;
        const std::vector<double> want =
            two_pass_attention(&q[(static_cast<size_t>(r) * c.q_heads + h) * c.d], keys.data() + kvh * c.d,
                               values.data() + kvh * c.d, c.kv_heads * c.d, 0, c.offset + r, c.d, scale);
        for (int i = 0; i < c.d; ++i)
          EXPECT_NEAR(first[(static_cast<size_t>(r) * c.q_heads + h) * c.d + i], want[static_cast<size_t>(i)], 1e-5)
              << "row " << r << " head " << h;
      }
  }
}

TEST(QwenKernelsTest, WindowedAttentionStaysInsideEachWindow) {
  PoolReset reset;
  // Short windows, and windows long enough for the vector road to score
  // 32 and 8 keys at a time; both roads and every thread count give the
  // same bits. The windows of 70 and 130 tokens are cut into runs of
  // tokens on many threads (their last window shorter than the runs).
  const struct {
    int tokens;
    std::vector<int> bounds;
  } cases[] = {{10, {0, 4, 8, 10}}, {50, {0, 41, 50}}, {150, {0, 70, 140, 150}}, {140, {0, 130, 140}}};
  const int heads = 2, d = 4;
  for (const auto& c : cases) {
    const int tokens = c.tokens, windows = static_cast<int>(c.bounds.size()) - 1;
    const std::vector<float> q = random_floats(tokens * heads * d, 30, 2.0f), k = random_floats(q.size(), 31, 2.0f),
                             v = random_floats(q.size(), 32);
    std::vector<float> out;
    for (const bool vector : {true, false})
      for (int threads : kThreadCounts) {
        thread_pool_start(threads);
        matmul_use_vector_kernel(vector);
        std::vector<float> got(q.size(), NAN);
        attention_windowed(got.data(), q.data(), k.data(), v.data(), tokens, heads, d, c.bounds.data(), windows, 0.5f);
        if (out.empty()) out = got;
        EXPECT_EQ(got, out) << tokens << " tokens, threads " << threads << (vector ? " vector" : " portable");
      }
    matmul_use_vector_kernel(true);
    for (int w = 0; w < windows; ++w)
      for (int t = c.bounds[w]; t < c.bounds[w + 1]; ++t)
        for (int h = 0; h < heads; ++h) {
          const std::vector<double> want =
              two_pass_attention(&q[(static_cast<size_t>(t) * heads + h) * d], k.data() + h * d, v.data() + h * d,
                                 heads * d, c.bounds[w], c.bounds[w + 1] - 1, d, 0.5f);
          for (int i = 0; i < d; ++i)
            EXPECT_NEAR(out[(static_cast<size_t>(t) * heads + h) * d + i], want[static_cast<size_t>(i)], 1e-5)
                << "token " << t;
        }
  }
}

TEST(QwenKernelsTest, NormsActivationsAndPositionsFollowTheirFormulas) {
  PoolReset reset;
  const int n = 3, width = 12;
  const std::vector<float> x = random_floats(n * width, 40, 3.0f), w = random_floats(width, 41),
                           b = random_floats(width, 42);
  std::vector<float> y(x.size());
  rms_norm(y.data(), x.data(), w.data(), n, width, 1e-6f);
  for (int r = 0; r < n; ++r) {
    double ss = 0;
    for (int k = 0; k < width; ++k) ss += static_cast<double>(x[r * width + k]) * x[r * width + k];
    for (int k = 0; k < width; ++k)
      EXPECT_NEAR(y[r * width + k], x[r * width + k] / std::sqrt(ss / width + 1e-6) * w[k], 1e-5);
  }
  // Per head: the same formula on each 4-wide slice.
  std::vector<float> heads = x;
  rms_norm_heads(heads.data(), w.data(), n, 3, 4, 1e-6f);
  for (int s = 0; s < n * 3; ++s) {
    double ss = 0;
    for (int k = 0; k < 4; ++k) ss += static_cast<double>(x[s * 4 + k]) * x[s * 4 + k];
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(heads[s * 4 + k], x[s * 4 + k] / std::sqrt(ss / 4 + 1e-6) * w[k], 1e-5);
  }
  layer_norm(y.data(), x.data(), w.data(), b.data(), n, width, 1e-5f);
  for (int r = 0; r < n; ++r) {
    double mean = 0, var = 0;
    for (int k = 0; k < width; ++k) mean += x[r * width + k];
    mean /= width;
    for (int k = 0; k < width; ++k) var += (x[r * width + k] - mean) * (x[r * width + k] - mean);
    var /= width;
    for (int k = 0; k < width; ++k)
      EXPECT_NEAR(y[r * width + k], (x[r * width + k] - mean) / std::sqrt(var + 1e-5) * w[k] + b[k], 1e-5);
  }
  std::vector<float> g = x;
  gelu_tanh(g.data(), g.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const double v = x[i];
    EXPECT_NEAR(g[i], 0.5 * v * (1 + std::tanh(0.7978846 * (v + 0.044715 * v * v * v))), 1e-5);
  }
  std::vector<float> sum = x;
  add_inplace(sum.data(), w.data(), width);
  EXPECT_EQ(sum[5], x[5] + w[5]);
  EXPECT_EQ(sum[width], x[width]);

  // Positions: row p, column i is sin(p·inv_i), column half + i is cos.
  std::vector<float> pos(4 * 8);
  sinusoid_positions(pos.data(), 4, 8);
  for (int p = 0; p < 4; ++p)
    for (int i = 0; i < 4; ++i) {
      const double inv = std::exp(-i * std::log(10000.0) / 3);
      EXPECT_NEAR(pos[p * 8 + i], std::sin(p * inv), 1e-5);
      EXPECT_NEAR(pos[p * 8 + 4 + i], std::cos(p * inv), 1e-5);
    }

  // Rotation of the pairs (j, j + 2) of each 4-wide head with each row's table row.
  const std::vector<float> cos = random_floats(2 * 4, 43), sin = random_floats(2 * 4, 44);
  std::vector<float> rot(x.begin(), x.begin() + 2 * 3 * 4);
  rope_rotate_half(rot.data(), cos.data(), sin.data(), 2, 3, 4);
  for (int r = 0; r < 2; ++r)
    for (int h = 0; h < 3; ++h)
      for (int j = 0; j < 2; ++j) {
        const size_t at = (static_cast<size_t>(r) * 3 + h) * 4;
        const float a = x[at + j], bb = x[at + 2 + j];
        EXPECT_FLOAT_EQ(rot[at + j], a * cos[r * 4 + j] - bb * sin[r * 4 + j]);
        EXPECT_FLOAT_EQ(rot[at + 2 + j], bb * cos[r * 4 + 2 + j] + a * sin[r * 4 + 2 + j]);
      }

  // SwiGLU from interleaved pairs, split over rows from 256 outputs.
  for (int ff : {3, 300}) {
    const std::vector<float> gu = random_floats(static_cast<size_t>(4) * 2 * ff, 45);
    std::vector<float> first;
    for (int threads : kThreadCounts) {
      thread_pool_start(threads);
      std::vector<float> out(static_cast<size_t>(4) * ff, NAN);
      swiglu_interleaved(out.data(), gu.data(), 4, ff);
      for (int r = 0; r < 4; ++r)
        for (int j = 0; j < ff; ++j) {
          const double gate = gu[(static_cast<size_t>(r) * ff + j) * 2],
                       up = gu[(static_cast<size_t>(r) * ff + j) * 2 + 1];
          ASSERT_NEAR(out[static_cast<size_t>(r) * ff + j], gate / (1 + std::exp(-gate)) * up, 1e-5);
        }
      if (first.empty()) first = out;
      EXPECT_EQ(out, first);
    }
  }
}

// Sizes large enough to be handed to the pool in claimed chunks: every
// thread count gives the bits of one thread, and those follow the formulas.
TEST(QwenKernelsTest, RowAndElementStepsOnThePoolKeepTheirBits) {
  PoolReset reset;
  const int n = 37, width = 896, ff = 3072;
  const std::vector<float> x = random_floats(static_cast<size_t>(n) * width, 50, 3.0f), w = random_floats(width, 51),
                           b = random_floats(width, 52);
  const std::vector<float> gate = random_floats(static_cast<size_t>(n) * ff, 53, 3.0f),
                           up = random_floats(gate.size(), 54);
  struct Outputs {
    std::vector<float> rms, layer, gelu, swiglu;
  };
  std::vector<Outputs> runs;
  for (int threads : kThreadCounts) {
    thread_pool_start(threads);
    Outputs o{std::vector<float>(x.size(), NAN), std::vector<float>(x.size(), NAN), gate,
              std::vector<float>(gate.size(), NAN)};
    rms_norm(o.rms.data(), x.data(), w.data(), n, width, 1e-6f);
    layer_norm(o.layer.data(), x.data(), w.data(), b.data(), n, width, 1e-5f);
    gelu_tanh(o.gelu.data(), o.gelu.size());
    swiglu_split(o.swiglu.data(), gate.data(), up.data(), n, ff);
    runs.push_back(std::move(o));
  }
  for (size_t t = 1; t < runs.size(); ++t) {
    SCOPED_TRACE("threads " + std::to_string(kThreadCounts[t]));
    EXPECT_EQ(runs[t].rms, runs[0].rms);
    EXPECT_EQ(runs[t].layer, runs[0].layer);
    EXPECT_EQ(runs[t].gelu, runs[0].gelu);
    EXPECT_EQ(runs[t].swiglu, runs[0].swiglu);
  }
  const Outputs& o = runs[0];
  for (int r = 0; r < n; r += 12) {
    double ss = 0, mean = 0, var = 0;
    for (int k = 0; k < width; ++k) ss += static_cast<double>(x[r * width + k]) * x[r * width + k];
    for (int k = 0; k < width; ++k) mean += x[r * width + k];
    mean /= width;
    for (int k = 0; k < width; ++k) var += (x[r * width + k] - mean) * (x[r * width + k] - mean);
    var /= width;
    for (int k = 0; k < width; ++k) {
      ASSERT_NEAR(o.rms[r * width + k], x[r * width + k] / std::sqrt(ss / width + 1e-6) * w[k], 1e-4);
      ASSERT_NEAR(o.layer[r * width + k], (x[r * width + k] - mean) / std::sqrt(var + 1e-5) * w[k] + b[k], 1e-4);
    }
  }
  for (size_t i = 0; i < gate.size(); i += 97) {
    const double v = gate[i];
    ASSERT_NEAR(o.gelu[i], 0.5 * v * (1 + std::tanh(0.7978846 * (v + 0.044715 * v * v * v))), 1e-5);
    ASSERT_NEAR(o.swiglu[i], v / (1 + std::exp(-v)) * up[i], 1e-5);
  }
}

TEST(QwenKernelsTest, ConvolutionEqualsADirectLoop) {
  PoolReset reset;
  struct Case {
    int in_ch, h, w, out_ch, stride, pad;
    bool bias;
  };
  // The last case is large enough for its unfolding and its channel
  // rearrangement to go over the pool.
  const Case cases[] = {
      {1, 8, 5, 3, 2, 1, true}, {2, 7, 7, 4, 1, 1, false}, {3, 6, 9, 2, 2, 1, true}, {8, 48, 40, 32, 2, 1, true}};
  for (int threads : kThreadCounts)
    for (const Case& c : cases) {
      thread_pool_start(threads);
      const std::vector<float> in = random_floats(static_cast<size_t>(c.in_ch) * c.h * c.w, 50);
      const std::vector<float> wt = random_floats(static_cast<size_t>(c.out_ch) * c.in_ch * 9, 51);
      const std::vector<float> b = random_floats(static_cast<size_t>(c.out_ch), 52);
      const int oh = (c.h + 2 * c.pad - 3) / c.stride + 1, ow = (c.w + 2 * c.pad - 3) / c.stride + 1;
      std::vector<float> out(static_cast<size_t>(c.out_ch) * oh * ow, NAN);
      conv2d(out.data(), in.data(), wt.data(), c.bias ? b.data() : nullptr, c.in_ch, c.h, c.w, c.out_ch, c.stride,
             c.pad);
      for (int o = 0; o < c.out_ch; ++o)
        for (int y = 0; y < oh; ++y)
          for (int x = 0; x < ow; ++x) {
            float s = 0.0f;
            for (int ch = 0; ch < c.in_ch; ++ch)
              for (int ky = 0; ky < 3; ++ky)
                for (int kx = 0; kx < 3; ++kx) {
                  const int iy = y * c.stride - c.pad + ky, ix = x * c.stride - c.pad + kx;
                  const float v = iy >= 0 && iy < c.h && ix >= 0 && ix < c.w
                                      ? in[(static_cast<size_t>(ch) * c.h + iy) * c.w + ix]
                                      : 0.0f;
                  s += v * wt[((static_cast<size_t>(o) * c.in_ch + ch) * 3 + ky) * 3 + kx];
                }
            if (c.bias) s += b[static_cast<size_t>(o)];
            ASSERT_EQ(out[(static_cast<size_t>(o) * oh + y) * ow + x], s)
                << "threads " << threads << ": " << o << " " << y << " " << x;
          }
    }
}

// Runs in a child of this test program (see the test below): converts four
// matrices through the cache and tells which copies were kept.
TEST(QwenBf16CacheProbe, Report) {
  if (getenv("TOVI_TEST_BF16_PROBE") == nullptr) GTEST_SKIP();
  const size_t big = 131072;  // 512 KiB as floats
  const std::vector<uint16_t> a(big, bf16_bits(1.0f)), b(big, bf16_bits(2.0f)), c(big, bf16_bits(3.0f));
  const std::vector<uint16_t> d(16, bf16_bits(4.0f));
  const float* pa = bf16_to_float_cached(a.data(), big);
  ASSERT_EQ(pa[big - 1], 1.0f);
  const float* pb = bf16_to_float_cached(b.data(), big);
  ASSERT_EQ(pb[0], 2.0f);
  const float* pc = bf16_to_float_cached(c.data(), big);
  ASSERT_EQ(pc[7], 3.0f);
  ASSERT_EQ(bf16_to_float_cached(d.data(), 16)[15], 4.0f);
  // A kept copy still holds its values and comes back on a second call.
  auto kept = [&](const float* p, const std::vector<uint16_t>& src, float value) {
    return p[0] == value && bf16_to_float_cached(src.data(), big) == p ? "kept" : "scratch";
  };
  printf("cache a=%s b=%s c=%s\n", kept(pa, a, 1.0f), kept(pb, b, 2.0f), kept(pc, c, 3.0f));
  printf("processors=%d\n", active_processor_count());
}

TEST(QwenBf16CacheTest, LimitComesFromTheEnvironmentOnce) {
  struct Case {
    const char* value;
    std::string want;
  };
  const Case cases[] = {{kUnset, "cache a=scratch b=scratch c=scratch"},
                        {"", "cache a=scratch b=scratch c=scratch"},
                        {"abc", "cache a=scratch b=scratch c=scratch"},
                        // 1 MiB holds exactly two 512 KiB copies.
                        {"1", "cache a=kept b=kept c=scratch"},
                        {"1x", "cache a=kept b=kept c=scratch"},
                        {"2048", "cache a=kept b=kept c=kept"}};
  for (const Case& c : cases) {
    const ProcessResult r = run_process({self_exe(), "--gtest_filter=QwenBf16CacheProbe.Report"},
                                        {{"TOVI_TEST_BF16_PROBE", "1"}, {"QWEN_BF16_CACHE_MB", c.value}});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find(c.want + "\n"), std::string::npos) << c.value << ": " << r.out;
  }
}

TEST(QwenBf16CacheTest, ProcessorCountFollowsTheAffinityMask) {
  const ProcessResult r =
      run_process({"/usr/bin/taskset", "-c", "0,1", self_exe(), "--gtest_filter=QwenBf16CacheProbe.Report"},
                  {{"TOVI_TEST_BF16_PROBE", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("processors=2\n"), std::string::npos) << r.out;
  EXPECT_GE(active_processor_count(), 1);
}

}  // namespace
}  // namespace tovi::test
