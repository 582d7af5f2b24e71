// The engine gives the same bits whatever its thread count and matrix
// kernel: the encoder's output, the decoder's key/value cache and final
// state after a prefill and the greedy tokens that follow, on a small random
// model whose sizes make every parallel road split its work, and the
// transcript of a pass. The single-thread figures are also held against
// fingerprints taken from the engine before its encoder and prefill ran on
// the pool, so that a change of summation order anywhere shows here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "helpers/tovi-qwen-asr/audio.h"
#include "helpers/tovi-qwen-asr/decoder.h"
#include "helpers/tovi-qwen-asr/kernels.h"
#include "helpers/tovi-qwen-asr/model.h"
#include "helpers/tovi-qwen-asr/transcribe.h"
#include "tests/support/speech_checkpoint.h"
#include "tests/support/test_support.h"

namespace tovi::test::thread_count_test {
namespace {

using namespace tovi::asr;

// Encoder 40 wide with 4 heads and 8 convolution channels, attention
// windows of 26 tokens; decoder 48 wide with 4 query heads over 2 key/value
// heads, 300 tokens. Five seconds give 65 encoder tokens in three windows.
const QwenConfig kSmall = {40, 2, 4, 10, 72, 48, 200, 100, 128, 48, 2, 4, 2, 12, 40, 300, 1e-6f, 1000000.0f};

// Encoder 8 wide; decoder 16 wide over the whole vocabulary.
const QwenConfig kNarrow = {8, 1, 2, 4, 16, 16, 800, 100, 64, 16, 1, 2, 1, 8, 8, 151936, 1e-6f, 1000000.0f};

struct PoolReset {
  ~PoolReset() {
    thread_pool_start(1);
    matmul_use_vector_kernel(true);
  }
};

// 64-bit FNV-1a of the bytes of a float array.
uint64_t fingerprint(const float* values, size_t count) {
  uint64_t h = 1469598103934665603ull;
  const auto* bytes = reinterpret_cast<const unsigned char*>(values);
  for (size_t i = 0; i < count * sizeof(float); ++i) {
    h ^= bytes[i];
    h *= 1099511628211ull;
  }
  return h;
}

// The bits of a float array, so that comparisons tell -0 from 0 and NaN
// equals itself.
std::vector<uint32_t> bits_of(const float* values, size_t count) {
  std::vector<uint32_t> out(count);
  if (count > 0) std::memcpy(out.data(), values, count * sizeof(float));
  return out;
}

struct EngineRun {
  std::vector<uint32_t> encoded;  // tokens × decoder width
  std::vector<uint32_t> keys, values;
  std::vector<uint32_t> state;  // the prefill's last hidden rows
  std::vector<int> tokens;
  int audio_tokens = 0;
};

EngineRun run_engine(const std::string& model, const std::vector<float>& samples, int threads) {
  thread_pool_start(threads);
  const int saved = qwen_verbose;
  qwen_verbose = 0;
  auto ctx = qwen_load_with_config(model, kSmall);
  qwen_verbose = saved;
  EngineRun r;
  if (!ctx) return r;
  const int e = kSmall.dec_hidden;
  auto encoded = encode_samples(*ctx, samples.data(), static_cast<int>(samples.size()), &r.audio_tokens);
  if (!encoded) return r;
  r.encoded = bits_of(encoded->data(), encoded->size());
  const int rows = r.audio_tokens - 1;
  if (!qwen_decoder_prefill(*ctx, encoded->data(), rows)) return r;
  r.keys = bits_of(ctx->kv_cache_k.data(), ctx->kv_cache_k.size());
  r.values = bits_of(ctx->kv_cache_v.data(), ctx->kv_cache_v.size());
  r.state = bits_of(ctx->prefill_buffers.data(), static_cast<size_t>(rows) * e);
  int token = qwen_decoder_forward(*ctx, encoded->data() + static_cast<size_t>(rows) * e);
  std::vector<float> row(static_cast<size_t>(e));
  for (int i = 0; i < 8 && token != kDecoderFailed; ++i) {
    r.tokens.push_back(token);
    embed_token(*ctx, row.data(), token);
    token = qwen_decoder_forward(*ctx, row.data());
  }
  r.tokens.push_back(token);
  return r;
}

uint64_t fingerprint_bits(const std::vector<uint32_t>& bits) {
  return fingerprint(reinterpret_cast<const float*>(bits.data()), bits.size());
}

TEST(QwenThreadCountTest, EncoderAndPrefillGiveTheSameBitsOnAnyThreadCount) {
  PoolReset reset;
  TempDir dir;
  write_model(dir / "m", model_tensors(kSmall));
  const std::string wav = noise_wav(5.0, 0.1);
  const auto audio = parse_wav_buffer(reinterpret_cast<const uint8_t*>(wav.data()), wav.size());
  ASSERT_TRUE(audio);

  matmul_use_vector_kernel(matmul_vector_kernel_available());
  const EngineRun one = run_engine((dir / "m").string(), *audio, 1);
  ASSERT_EQ(one.audio_tokens, 65);
  ASSERT_EQ(one.encoded.size(), 65u * kSmall.dec_hidden);
  ASSERT_FALSE(one.keys.empty());
  ASSERT_EQ(one.tokens.size(), 9u);
  // What the engine computed when everything before the token steps ran on
  // the calling thread alone.
  EXPECT_EQ(fingerprint_bits(one.encoded), 0xde3261bf9c8e730aull);
  EXPECT_EQ(fingerprint_bits(one.keys), 0x1fff13578dd6e26bull);
  EXPECT_EQ(fingerprint_bits(one.values), 0x52aced75d361b0c8ull);
  EXPECT_EQ(fingerprint_bits(one.state), 0xcca030afa9f5328full);
  EXPECT_EQ(one.tokens, std::vector<int>({283, 60, 60, 60, 60, 60, 60, 60, 60}));

  // Every thread count with the processor's vector kernel, and the
  // portable kernel on one and on several threads.
  const struct {
    int threads;
    bool vector;
  } roads[] = {{2, true}, {3, true}, {8, true}, {16, true}, {1, false}, {4, false}};
  for (const auto& road : roads) {
    SCOPED_TRACE("threads " + std::to_string(road.threads) + (road.vector ? " vector" : " portable"));
    matmul_use_vector_kernel(road.vector);
    const EngineRun many = run_engine((dir / "m").string(), *audio, road.threads);
    EXPECT_EQ(many.audio_tokens, one.audio_tokens);
    EXPECT_TRUE(many.encoded == one.encoded);
    EXPECT_TRUE(many.keys == one.keys);
    EXPECT_TRUE(many.values == one.values);
    EXPECT_TRUE(many.state == one.state);
    EXPECT_EQ(many.tokens, one.tokens);
  }
}

// The token steps alone, on a pool of 16: each fixed count of step
// threads, and the engine's own choice, gives the tokens, the key/value
// rows the steps append and the last step's state of a one-thread pool.
TEST(QwenThreadCountTest, TokenStepGivesTheSameBitsWhateverThreadsItRunsOn) {
  PoolReset reset;
  TempDir dir;
  write_model(dir / "m", model_tensors(kSmall));
  const std::string wav = noise_wav(5.0, 0.1);
  const auto audio = parse_wav_buffer(reinterpret_cast<const uint8_t*>(wav.data()), wav.size());
  ASSERT_TRUE(audio);
  struct Steps {
    std::vector<int> tokens;
    std::vector<uint32_t> keys, values, state;
    int pool_after = 0;
  };
  auto run_steps = [&](int pool, int step_threads) {
    Steps out;
    thread_pool_start(pool);
    const int saved = qwen_verbose;
    qwen_verbose = 0;
    auto ctx = qwen_load_with_config((dir / "m").string(), kSmall);
    qwen_verbose = saved;
    if (!ctx) return out;
    ctx->step_threads = step_threads;
    int audio_tokens = 0;
    auto encoded = encode_samples(*ctx, audio->data(), static_cast<int>(audio->size()), &audio_tokens);
    if (!encoded || audio_tokens < 2) return out;
    const int e = kSmall.dec_hidden;
    const int rows = audio_tokens - 1;
    if (!qwen_decoder_prefill(*ctx, encoded->data(), rows)) return out;
    int token = qwen_decoder_forward(*ctx, encoded->data() + static_cast<size_t>(rows) * e);
    std::vector<float> row(static_cast<size_t>(e));
    // Enough steps for the engine's choice to probe other counts.
    for (int i = 0; i < 40 && token != kDecoderFailed; ++i) {
      out.tokens.push_back(token);
      embed_token(*ctx, row.data(), token);
      token = qwen_decoder_forward(*ctx, row.data());
    }
    out.tokens.push_back(token);
    out.pool_after = thread_pool_size();
    out.keys = bits_of(ctx->kv_cache_k.data(), ctx->kv_cache_k.size());
    out.values = bits_of(ctx->kv_cache_v.data(), ctx->kv_cache_v.size());
    out.state = bits_of(ctx->step_buffers.data(), static_cast<size_t>(e));
    return out;
  };
  matmul_use_vector_kernel(matmul_vector_kernel_available());
  const Steps one = run_steps(1, 0);
  ASSERT_EQ(one.tokens.size(), 41u);
  EXPECT_EQ(std::vector<int>(one.tokens.begin(), one.tokens.begin() + 9),
            std::vector<int>({283, 60, 60, 60, 60, 60, 60, 60, 60}));
  for (int step_threads : {1, 2, 3, 5, 8, 16, 0}) {
    SCOPED_TRACE("step threads " + std::to_string(step_threads));
    const Steps many = run_steps(16, step_threads);
    EXPECT_EQ(many.tokens, one.tokens);
    EXPECT_TRUE(many.keys == one.keys);
    EXPECT_TRUE(many.values == one.values);
    EXPECT_TRUE(many.state == one.state);
    // The steps ran on the count asked for, or on the engine's choice
    // inside the pool.
    if (step_threads > 0) {
      EXPECT_EQ(many.pool_after, step_threads);
    }
    EXPECT_GE(many.pool_after, 1);
    EXPECT_LE(many.pool_after, 16);
  }
}

void collect(const char* piece, void* user) { *static_cast<std::string*>(user) += piece; }

TEST(QwenThreadCountTest, TranscriptIsTheSameOnAnyThreadCount) {
  PoolReset reset;
  TempDir dir;
  write_chain_model(dir / "m", kNarrow,
                    {{198, kTokenTranscript}, {kTokenTranscript, kHello}, {kHello, kWorld}, {kWorld, kTokenEndOfTurn}});
  const std::string wav = noise_wav(3.0, 0.1);
  const auto audio = parse_wav_buffer(reinterpret_cast<const uint8_t*>(wav.data()), wav.size());
  ASSERT_TRUE(audio);
  for (int threads : {1, 2, 8}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    thread_pool_start(threads);
    const int saved = qwen_verbose;
    qwen_verbose = 0;
    auto ctx = qwen_load_with_config((dir / "m").string(), kNarrow);
    qwen_verbose = saved;
    ASSERT_TRUE(ctx);
    std::string pieces;
    qwen_set_token_callback(ctx.get(), collect, &pieces);
    EXPECT_EQ(transcribe_segments(*ctx, audio->data(), static_cast<int>(audio->size())), "Hello world");
    EXPECT_EQ(pieces, "Hello world");
  }
}

}  // namespace
}  // namespace tovi::test::thread_count_test
