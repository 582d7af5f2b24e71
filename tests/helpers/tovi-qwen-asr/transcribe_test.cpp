// The transcription passes and streaming in process, on hand-built models
// that are narrow (so that long audio stays cheap) but keep the full
// vocabulary and its fixed ids: segment cuts at the quietest window, the
// collapse retry, the joining rule, repeat recovery in streaming, the
// encoder's full-recompute mode and allocation failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "helpers/tovi-qwen-asr/decoder.h"
#include "helpers/tovi-qwen-asr/kernels.h"
#include "helpers/tovi-qwen-asr/model.h"
#include "helpers/tovi-qwen-asr/stream.h"
#include "helpers/tovi-qwen-asr/transcribe.h"
#include "tests/support/speech_checkpoint.h"
#include "tests/support/test_support.h"

namespace tovi::test {
namespace {

using namespace tovi::asr;

// Encoder 8 wide; decoder 16 wide over the whole vocabulary.
const QwenConfig kNarrow = {8, 1, 2, 4, 16, 16, 800, 100, 64, 16, 1, 2, 1, 8, 8, 151936, 1e-6f, 1000000.0f};

struct Narrow {
  TempDir dir;
  std::unique_ptr<QwenContext> ctx;
  std::string pieces;
};

void collect(const char* piece, void* user) { static_cast<Narrow*>(user)->pieces += piece; }

std::unique_ptr<Narrow> narrow_model(const std::vector<std::pair<int32_t, int32_t>>& links) {
  auto m = std::make_unique<Narrow>();
  write_chain_model(m->dir / "m", kNarrow, links);
  const int saved = qwen_verbose;
  qwen_verbose = 0;
  m->ctx = qwen_load_with_config((m->dir / "m").string(), kNarrow);
  qwen_verbose = saved;
  if (m->ctx) qwen_set_token_callback(m->ctx.get(), collect, m.get());
  return m;
}

const std::vector<std::pair<int32_t, int32_t>> kHelloWorld = {
    {198, kTokenTranscript}, {kTokenTranscript, kHello}, {kHello, kWorld}, {kWorld, kTokenEndOfTurn}};

std::vector<float> samples_of(const std::string& wav) {
  auto s = parse_wav_buffer(reinterpret_cast<const uint8_t*>(wav.data()), wav.size());
  return s ? *s : std::vector<float>{};
}

struct Outcome {
  std::optional<std::string> text;
  std::string err;
};

template <typename F>
Outcome debug_run(F f) {
  const int saved = qwen_verbose;
  qwen_verbose = 2;
  testing::internal::CaptureStderr();
  Outcome r;
  r.text = f();
  r.err = testing::internal::GetCapturedStderr();
  qwen_verbose = saved;
  return r;
}

TEST(QwenSegmentsTest, LongAudioIsCutAtItsQuietestWindowAndShortTextRetried) {
  auto m = narrow_model(kHelloWorld);
  ASSERT_TRUE(m->ctx);
  // 40 s of noise, silent only over the 100 ms window starting at 30.95 s:
  // target 30 s, half-window 3 s, so the cut lands at that window's middle.
  const std::vector<float> samples = samples_of(noise_wav(40.0, 0.2, 495200, 496800));
  m->ctx->segment_sec = 30;
  m->ctx->past_text_conditioning = 1;
  const Outcome r =
      debug_run([&] { return transcribe_segments(*m->ctx, samples.data(), static_cast<int>(samples.size())); });
  ASSERT_TRUE(r.text) << r.err;
  EXPECT_EQ(*r.text, "Hello world Hello world");
  // With past text the segments reach the callback whole, joined.
  EXPECT_EQ(m->pieces, "Hello world Hello world");
  EXPECT_EQ(lines_with(r.err, "Splitting into "), std::vector<std::string>{"Splitting into 2 segments"});
  EXPECT_EQ(lines_with(r.err, "Segment 1/2"),
            std::vector<std::string>{"Segment 1/2: core 0.0-31.0s, decode 0.0-31.0s (496000 samples)"});
  EXPECT_EQ(lines_with(r.err, "Segment 2/2"),
            std::vector<std::string>{"Segment 2/2: core 31.0-40.0s, decode 31.0-40.0s (144000 samples)"});
  // The 9-s second segment emitted 2 tokens with past text, fewer than 15.
  EXPECT_EQ(lines_with(r.err, "retrying"),
            std::vector<std::string>{
                "Segment mode: retrying segment 2/2 without past-text conditioning (core=9.0s, tokens=2)"});
  EXPECT_EQ(m->ctx->perf_text_tokens, 6);
  EXPECT_EQ(m->ctx->perf_audio_ms, 40000);

  // Without past text: no retry, and the wrapped callback adds the space.
  m->pieces.clear();
  m->ctx->past_text_conditioning = 0;
  const Outcome plain =
      debug_run([&] { return transcribe_segments(*m->ctx, samples.data(), static_cast<int>(samples.size())); });
  ASSERT_TRUE(plain.text);
  EXPECT_EQ(*plain.text, "Hello world Hello world");
  EXPECT_EQ(m->pieces, "Hello world Hello world");
  EXPECT_TRUE(lines_with(plain.err, "retrying").empty());

  // The default target of 0 is one pass over everything.
  m->ctx->segment_sec = 0;
  const Outcome whole =
      debug_run([&] { return transcribe_segments(*m->ctx, samples.data(), static_cast<int>(samples.size())); });
  EXPECT_EQ(whole.text, "Hello world");
  EXPECT_TRUE(lines_with(whole.err, "Splitting").empty());
}

TEST(QwenSegmentsTest, JoiningRule) {
  const struct {
    std::string before, segment;
    bool skip_leading;
    std::string joined;
  } cases[] = {
      {"hello", "world", false, "hello world"},    {"hello", ", world", false, "hello, world"},
      {"你好", "世界", false, "你好 世界"},        {"", "world", false, "world"},
      {"hello ", "world", false, "hello world"},   {"hello", "  world", true, "hello world"},
      {"hello", "  world", false, "hello  world"},
  };
  for (const auto& c : cases) {
    std::string text = c.before;
    join_segment_text(text, c.segment, c.skip_leading);
    EXPECT_EQ(text, c.joined) << c.before << "|" << c.segment;
  }
}

TEST(QwenStreamTest, RepeatedTokensCauseARecoveryReset) {
  // After the marker "la" repeats for ever: 20 of them in a step keep 12.
  auto m = narrow_model({{kTokenTranscript, kLa}});
  ASSERT_TRUE(m->ctx);
  ASSERT_EQ(qwen_set_language(m->ctx.get(), "English"), 0);
  m->ctx->stream_max_new_tokens = 20;
  m->ctx->past_text_conditioning = 1;
  const std::vector<float> samples = samples_of(noise_wav(5.0, 0.1));
  const Outcome r = debug_run([&] { return qwen_transcribe_stream(*m->ctx, samples.data(), samples.size()); });
  ASSERT_TRUE(r.text) << r.err;
  const auto dropped = lines_with(r.err, "dropped");
  ASSERT_FALSE(dropped.empty()) << r.err;
  EXPECT_EQ(dropped[0], "  Decode: dropped 8 repeated tokens");
  const size_t reset = r.err.find("  Recovery reset applied\n");
  ASSERT_NE(reset, std::string::npos) << r.err;
  // The step after the reset prefills everything again.
  const auto prefill_after = lines_with(r.err.substr(reset), "  Prefill: ");
  ASSERT_FALSE(prefill_after.empty());
  EXPECT_NE(prefill_after[0].find("reused 0)"), std::string::npos) << prefill_after[0];
}

TEST(QwenStreamTest, FullRecomputeAndShortFinalPartial) {
  auto m = narrow_model(kHelloWorld);
  ASSERT_TRUE(m->ctx);
  m->ctx->past_text_conditioning = 1;
  // 8 s and 100 samples: the last step's partial window is too short to
  // add embeddings, and the final commit still happens.
  const std::vector<float> samples = samples_of(noise_wav(8.0 + 100.0 / 16000, 0.1));
  const Outcome cached = debug_run([&] { return qwen_transcribe_stream(*m->ctx, samples.data(), samples.size()); });
  ASSERT_TRUE(cached.text) << cached.err;
  EXPECT_EQ(*cached.text, "Hello world");
  EXPECT_EQ(m->pieces, "Hello world");
  const auto encoder = lines_with(cached.err, " tokens from 0.0-");
  ASSERT_EQ(encoder.size(), 5u) << cached.err;
  EXPECT_NE(encoder[4].find("104 tokens from 0.0-8.0 s (cached windows=1, partial=0.0 s"), std::string::npos)
      << encoder[4];

  m->pieces.clear();
  setenv("QWEN_STREAM_NO_ENC_CACHE", "1", 1);
  const Outcome full = debug_run([&] { return qwen_transcribe_stream(*m->ctx, samples.data(), samples.size()); });
  unsetenv("QWEN_STREAM_NO_ENC_CACHE");
  ASSERT_TRUE(full.text) << full.err;
  EXPECT_EQ(*full.text, "Hello world");
  EXPECT_EQ(lines_with(full.err, "(full recompute").size(), 5u) << full.err;
}

TEST(QwenPassTest, DecoderAllocationFailureFailsThePass) {
  auto m = narrow_model(kHelloWorld);
  ASSERT_TRUE(m->ctx);
  const std::vector<float> samples = samples_of(noise_wav(1.0, 0.1));
  for (const char* where : {"prefill", "step"}) {
    SCOPED_TRACE(where);
    setenv("TOVI_TEST_ASR_ALLOC_FAIL", where, 1);
    EXPECT_FALSE(transcribe_segments(*m->ctx, samples.data(), static_cast<int>(samples.size())));
    // Cut into segments, the run fails too instead of dropping them.
    m->ctx->segment_sec = 0.5f;
    EXPECT_FALSE(transcribe_segments(*m->ctx, samples.data(), static_cast<int>(samples.size())));
    m->ctx->segment_sec = 0;
    m->ctx->token_callback = nullptr;
    EXPECT_FALSE(qwen_transcribe_stream(*m->ctx, samples.data(), samples.size()));
    qwen_set_token_callback(m->ctx.get(), collect, m.get());
    EXPECT_FALSE(qwen_transcribe_stream(*m->ctx, samples.data(), samples.size()));
    unsetenv("TOVI_TEST_ASR_ALLOC_FAIL");
  }
  EXPECT_EQ(transcribe_segments(*m->ctx, samples.data(), static_cast<int>(samples.size())), "Hello world");
}

}  // namespace
}  // namespace tovi::test
