/*
 * Turns samples into text in passes: each one encodes a window, wraps it in prompt rows, prefills
 * the decoder and feeds every chosen token back until an end token. The driver for whole
 * recordings sends short audio through one pass and cuts longer audio into adjoining segments,
 * whose stripped texts it joins. Passes share the context's decoder cache, cached prompt ids,
 * timing totals and token callback, so they must run one after another. The driver swaps the
 * callback for each segment and puts it back before it acts on the outcome.
 */
#include "helpers/tovi-qwen-asr/transcribe.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <new>

#include "helpers/tovi-qwen-asr/audio.h"
#include "helpers/tovi-qwen-asr/decoder.h"
#include "helpers/tovi-qwen-asr/encoder.h"
#include "helpers/tovi-qwen-asr/kernels.h"

namespace tovi::asr {

namespace {

// Bounds one pass; tokens dropped ahead of the transcript marker count as turns too.
constexpr int kMaxDecodeIterations = 2048;
// Limits the entries in the cut list, so at most 127 segments result and the last one takes all
// the audio that remains.
constexpr int kMaxSegments = 128;
constexpr int kQuietWindow = 1600;
constexpr int kQuietStep = 800;
constexpr int kShortestSegment = 8000;
// Counted in UTF-8 bytes, not characters. A shorter result may recur in the text without being
// taken for a repetition.
constexpr size_t kRepeatBytes = 48;

// The cast matters: bytes of UTF-8 sequences can be negative as plain char, and isspace is
// undefined for those.
bool is_white(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }
// Only ASCII punctuation counts; the bytes of a multi-byte character never do.
bool is_punct(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 128 && ispunct(u) != 0;
}

// Wraps the user's callback during one segment's pass: the first piece gets
// a separating space in front when the text so far needs one.
struct SegmentCallback {
  TokenCallback callback;
  void* user;
  // Fixed before the pass starts, from the last character of the text joined so far.
  bool needs_space;
  bool first = true;
};

// Matches the token callback's signature; `argument` must point to a SegmentCallback whose
// `callback` is not null. The space goes out as a call of its own, ahead of the piece.
void segment_token_callback(const char* piece, void* argument) {
  auto& s = *static_cast<SegmentCallback*>(argument);
  if (s.first) {
    s.first = false;
    const char c = piece[0];
    if (s.needs_space && c != '\0' && !is_white(c) && !is_punct(c)) s.callback(" ", s.user);
  }
  s.callback(piece, s.user);
}

// Sample offsets where segments begin, cut near the target length at the
// quietest 100 ms window within the search window.
std::vector<int> find_cuts(const float* samples, int count, int target, int half) {
  // The caller makes sure that count exceeds target + half, so the first search range lies inside
  // the samples. With a target of 320000 and a half of 48000, windows start from 272000 to 366400;
  // if the one at 300000 is quietest, the cut falls in its middle, at 300800.
  std::vector<int> cuts = {0};
  int64_t pos = 0;
  while (true) {
    const int64_t limit = std::min<int64_t>(count, pos + target + half);
    // Stands when no window fits the range, as with a half below 800 samples.
    int64_t cut = pos + target;
    double best = 1e30;
    for (int64_t start = std::max<int64_t>(0, pos + target - half); start + kQuietWindow <= limit;
         start += kQuietStep) {
      double sum = 0;
      for (int i = 0; i < kQuietWindow; ++i) sum += static_cast<double>(samples[start + i]) * samples[start + i];
      const double mean = sum / kQuietWindow;
      // The strict comparison keeps the earliest of equally quiet windows, as in digital silence.
      if (mean < best) {
        best = mean;
        cut = start + kQuietStep;
      }
    }
    cuts.push_back(static_cast<int>(cut));
    pos = cut;
    // Stops once the rest fits into target + half samples, or when only the closing entry may
    // still be added.
    if (static_cast<int>(cuts.size()) >= kMaxSegments - 1 || pos + target + half >= count) break;
  }
  cuts.push_back(count);
  return cuts;
}

}  // namespace

std::string strip_white(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && is_white(text[end - 1])) --end;
  // The end is trimmed first, so this scan stops at `end` and text of nothing but white space
  // gives an empty string.
  size_t begin = 0;
  while (begin < end && is_white(text[begin])) ++begin;
  return text.substr(begin, end - begin);
}

std::unique_ptr<QwenTokenizer> load_model_tokenizer(const QwenContext& ctx) {
  return qwen_tokenizer_load(ctx.model_dir + "/vocab.json");
}

// Encodes the context's prompt and language once and returns 0, or -1 on failure. The ready flag
// is set only at the end, so a call after a failure starts again from cleared lists.
int qwen_prepare_prompt_tokens(QwenContext& ctx, const QwenTokenizer& tokenizer) {
  if (ctx.prompt_tokens_ready) return 0;
  ctx.prompt_tokens.clear();
  ctx.language_tokens.clear();
  // An empty text must be passed over here, since the encoder returns none for it, which would
  // count as a failure.
  if (!ctx.prompt.empty()) {
    auto ids = qwen_tokenizer_encode(&tokenizer, ctx.prompt.c_str());
    if (!ids) {
      fprintf(stderr, "qwen: failed to encode --prompt text\n");
      return -1;
    }
    ctx.prompt_tokens = std::move(*ids);
  }
  if (!ctx.language.empty()) {
    char text[128];
    // Longer names are cut to fit: "language " takes 9 of the 127 usable bytes, leaving 118.
    snprintf(text, sizeof text, "language %s", ctx.language.c_str());
    auto ids = qwen_tokenizer_encode(&tokenizer, text);
    if (!ids) {
      fprintf(stderr, "qwen: failed to encode --language text\n");
      return -1;
    }
    ctx.language_tokens = std::move(*ids);
    // With the marker already in the prompt, the decoder's first token belongs to the transcript.
    ctx.language_tokens.push_back(kTokenTranscript);
  }
  ctx.prompt_tokens_ready = true;
  return 0;
}

std::optional<std::vector<float>> build_prompt_rows(const QwenContext& ctx, const float* audio, int audio_tokens,
                                                    const std::vector<int32_t>& tail, int* rows) {
  // Lays out a system turn holding the prompt ids, a user turn holding the audio, and an opened
  // assistant turn that `tail` continues. With no prompt ids, 100 audio rows and an empty tail
  // that makes 3 + 6 + 100 + 6 = 115 rows.
  std::vector<int32_t> head = {kTokenStartOfTurn, kTokenSystem, kTokenLineFeed};
  head.insert(head.end(), ctx.prompt_tokens.begin(), ctx.prompt_tokens.end());
  head.insert(head.end(),
              {kTokenEndOfTurn, kTokenLineFeed, kTokenStartOfTurn, kTokenUser, kTokenLineFeed, kTokenAudioStart});
  std::vector<int32_t> after = {kTokenAudioEnd,    kTokenEndOfTurn, kTokenLineFeed,
                                kTokenStartOfTurn, kTokenAssistant, kTokenLineFeed};
  after.insert(after.end(), tail.begin(), tail.end());
  const int e = ctx.config.dec_hidden;
  const size_t n = head.size() + static_cast<size_t>(audio_tokens) + after.size();
  try {
    std::vector<float> out(n * e);
    float* row = out.data();
    for (int32_t id : head) {
      embed_token(ctx, row, id);
      row += e;
    }
    // The audio rows are copied unchanged, so they must already have the decoder's width `e`.
    row = std::copy_n(audio, static_cast<size_t>(audio_tokens) * e, row);
    for (int32_t id : after) {
      embed_token(ctx, row, id);
      row += e;
    }
    *rows = static_cast<int>(n);
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<std::vector<float>> encode_samples(QwenContext& ctx, const float* samples, int count, int* tokens) {
  double t0 = wall_clock_ms();
  auto mel = qwen_mel_spectrogram(samples, count);
  if (!mel) return std::nullopt;
  if (qwen_verbose >= 2) fprintf(stderr, "  Mel: %d frames (%.0f ms)\n", mel->frames, wall_clock_ms() - t0);
  t0 = wall_clock_ms();
  auto out = qwen_encoder_forward(ctx, mel->values.data(), mel->frames, tokens);
  if (out && qwen_verbose >= 2) fprintf(stderr, "  Encoder: %d tokens (%.0f ms)\n", *tokens, wall_clock_ms() - t0);
  return out;
}

std::optional<std::string> transcribe_window(QwenContext& ctx, const float* samples, int count,
                                             const QwenTokenizer& tokenizer, const std::vector<int32_t>& past,
                                             int* emitted, bool* decoder_failed) {
  const double start = wall_clock_ms();
  // Sets the flag but nothing here clears it, so the caller must start it at false. Failures of
  // the other stages leave it alone.
  auto fail_decoder = [&] {
    if (decoder_failed != nullptr) *decoder_failed = true;
    return std::nullopt;
  };
  int audio_tokens = 0;
  auto audio = encode_samples(ctx, samples, count, &audio_tokens);
  if (!audio) return std::nullopt;
  const double encode_ms = wall_clock_ms() - start;
  if (qwen_prepare_prompt_tokens(ctx, tokenizer) != 0) return std::nullopt;

  // With both a language and past text the tail reads language ids, marker, past ids, marker.
  std::vector<int32_t> tail = ctx.language_tokens;
  if (!past.empty()) {
    tail.insert(tail.end(), past.begin(), past.end());
    tail.push_back(kTokenTranscript);
  }
  int rows = 0;
  auto prompt = build_prompt_rows(ctx, audio->data(), audio_tokens, tail, &rows);
  if (!prompt) return std::nullopt;
  // The rows now live in `prompt`, so the encoder's copy is released before decoding.
  audio.reset();

  const int e = ctx.config.dec_hidden;
  const double decode_start = wall_clock_ms();
  // Each pass starts from an empty cache; otherwise rows of the previous window would stay in the
  // context.
  ctx.kv_cache_len = 0;
  // The last row is held back because the forward step on it yields the first token: of 115 rows,
  // 114 are prefilled.
  if (!qwen_decoder_prefill(ctx, prompt->data(), rows - 1)) return fail_decoder();
  int token = qwen_decoder_forward(ctx, prompt->data() + static_cast<size_t>(rows - 1) * e);
  if (qwen_verbose >= 2) fprintf(stderr, "  Prefill: %d tokens (%.0f ms)\n", rows, wall_clock_ms() - decode_start);

  const double loop_start = wall_clock_ms();
  // Without language or past ids the prompt has no marker, so whatever the model writes before its
  // own marker is dropped. If none comes, the text stays empty.
  bool emitting = !ctx.language_tokens.empty() || !past.empty();
  std::string text;
  text.reserve(4096);
  int count_emitted = 0, iterations = 0;
  std::vector<float> embedding(e);
  for (; iterations < kMaxDecodeIterations; ++iterations) {
    if (token == kDecoderFailed) return fail_decoder();
    if (token == kTokenEndOfText || token == kTokenEndOfTurn) break;
    if (token == kTokenTranscript) {
      emitting = true;
    } else if (emitting) {
      const char* piece = qwen_tokenizer_decode(&tokenizer, token);
      text += piece;
      ++count_emitted;
      if (ctx.token_callback != nullptr) ctx.token_callback(piece, ctx.token_callback_user);
    }
    // Every token is fed back, including the marker and the dropped ones, since the next step
    // depends on them.
    embed_token(ctx, embedding.data(), token);
    token = qwen_decoder_forward(ctx, embedding.data());
  }
  // A failed last step is a failure even when the loop ran out of turns.
  if (token == kDecoderFailed) return fail_decoder();
  const double end = wall_clock_ms();
  if (qwen_verbose >= 2)
    fprintf(stderr, "  Decode: %d tokens (%.0f ms, %.1f ms/token)\n", iterations, end - loop_start,
            iterations > 0 ? (end - loop_start) / iterations : 0.0);

  // Added up over passes, so a retried segment counts twice; a failed pass adds nothing.
  ctx.perf_text_tokens += count_emitted;
  ctx.perf_total_ms += end - start;
  ctx.perf_encode_ms += encode_ms;
  ctx.perf_decode_ms += end - decode_start;
  if (emitted != nullptr) *emitted = count_emitted;
  // The callback has received the pieces unstripped, so they can differ from this result in outer
  // white space.
  return strip_white(text);
}

bool join_segment_text(std::string& text, const std::string& segment, bool skip_leading_space) {
  size_t begin = 0;
  if (skip_leading_space)
    while (begin < segment.size() && is_white(segment[begin])) ++begin;
  // Nothing is left to append, so the text stays as it is.
  if (begin >= segment.size()) return false;
  const char first = segment[begin];
  // "Hello" and "world" get a space between them; "Hello" and ", world" do not.
  const bool space = !text.empty() && !is_white(text.back()) && !is_white(first) && !is_punct(first);
  if (space) text += ' ';
  text.append(segment, begin, std::string::npos);
  return space;
}

std::optional<std::string> transcribe_segments(QwenContext& ctx, const float* samples, int count) {
  ctx.perf_total_ms = 0;
  ctx.perf_text_tokens = 0;
  ctx.perf_encode_ms = 0;
  ctx.perf_decode_ms = 0;
  // Taken before silence is skipped, so it covers the full recording.
  ctx.perf_audio_ms = static_cast<double>(count) * 1000.0 / kSampleRate;
  // Owns the shortened audio that `samples` points into below, so it must live until the function
  // returns.
  std::optional<Samples> kept;
  if (ctx.skip_silence) {
    kept = skip_silence(samples, count);
    if (kept) {
      const double used = count > 0 ? static_cast<double>(kept->size()) * 100.0 / count : 0.0;
      if (qwen_verbose >= 1)
        fprintf(stderr, "Silence skip: used %.1f%%, skipped %.1f%% (%d -> %d samples)\n", used,
                std::max(0.0, 100.0 - used), count, static_cast<int>(kept->size()));
      samples = kept->data();
      count = static_cast<int>(kept->size());
    }
  }
  if (qwen_verbose >= 2)
    fprintf(stderr, "Audio: %d samples (%.1f seconds)\n", count, static_cast<double>(count) / kSampleRate);
  auto tokenizer = load_model_tokenizer(ctx);
  if (!tokenizer) return std::nullopt;
  // Fails on a bad prompt or language before any encoding; the same call inside each pass then
  // returns at once.
  if (qwen_prepare_prompt_tokens(ctx, *tokenizer) != 0) return std::nullopt;

  const float seconds = ctx.segment_sec;
  const int target = static_cast<int>(seconds * kSampleRate);
  // Held to half a segment so that a search range cannot reach back to the previous cut.
  const int half = static_cast<int>(std::min(seconds / 2.0f, ctx.search_sec) * kSampleRate);
  // A length of zero or less turns splitting off. With 20 s segments and a 3 s search, up to 23 s
  // go through in one pass, and the user's callback gets its pieces directly.
  if (seconds <= 0 || static_cast<int64_t>(count) <= int64_t{target} + half)
    return transcribe_window(ctx, samples, count, *tokenizer, {}, nullptr);

  const std::vector<int> cuts = find_cuts(samples, count, target, half);
  const int segments = static_cast<int>(cuts.size()) - 1;
  if (qwen_verbose >= 2) fprintf(stderr, "Splitting into %d segments\n", segments);
  const bool past_text = ctx.past_text_conditioning != 0;
  bool conditioning = true;
  int collapses = 0;
  std::string text;
  text.reserve(4096);
  // Kept aside because the context's callback is replaced for each segment.
  const TokenCallback user_callback = ctx.token_callback;
  void* const user_data = ctx.token_callback_user;
  std::vector<float> padded;
  for (int i = 0; i < segments; ++i) {
    const int begin = cuts[i], length = cuts[i + 1] - cuts[i];
    if (qwen_verbose >= 2)
      fprintf(stderr, "Segment %d/%d: core %.1f-%.1fs, decode %.1f-%.1fs (%d samples)\n", i + 1, segments,
              static_cast<double>(begin) / kSampleRate, static_cast<double>(cuts[i + 1]) / kSampleRate,
              static_cast<double>(begin) / kSampleRate, static_cast<double>(cuts[i + 1]) / kSampleRate, length);
    const float* segment = samples + begin;
    int segment_count = length;
    // Pads with zeros at the end; `length` keeps the real size, by which the result is judged
    // below.
    if (length < kShortestSegment) {
      padded.assign(kShortestSegment, 0.0f);
      std::copy_n(segment, length, padded.begin());
      segment = padded.data();
      segment_count = kShortestSegment;
    }
    std::vector<int32_t> past;
    if (past_text && conditioning && !text.empty()) {
      // The whole text so far is encoded. If that fails, `past` stays empty and the segment runs
      // unconditioned.
      if (auto ids = qwen_tokenizer_encode(tokenizer.get(), text.c_str())) past = std::move(*ids);
    }
    // Lives for this turn of the loop only, so the context must not keep pointing to it. With
    // past-text conditioning the callback is off instead, because a pass may be discarded and its
    // pieces could not be taken back.
    SegmentCallback wrapper{user_callback, user_data, !text.empty() && !is_white(text.back())};
    if (past_text)
      ctx.token_callback = nullptr;
    else if (user_callback != nullptr)
      qwen_set_token_callback(&ctx, segment_token_callback, &wrapper);

    int emitted = 0;
    // A segment the decoder had no memory for fails the whole run rather
    // than leaving a hole in the text.
    bool decoder_failed = false;
    std::optional<std::string> result =
        transcribe_window(ctx, segment, segment_count, *tokenizer, past, &emitted, &decoder_failed);
    if (past_text && conditioning && !past.empty()) {
      const double core_seconds = static_cast<double>(length) / kSampleRate;
      // A 20 s segment needs at least 35 tokens; 34 count as a collapse.
      const int least = std::max(12, static_cast<int>(core_seconds * 1.75));
      const bool collapsed =
          !result || result->empty() || (core_seconds >= 8.0 && emitted < least) ||
          (!text.empty() && result->size() >= kRepeatBytes && text.find(*result) != std::string::npos);
      if (collapsed) {
        ++collapses;
        if (qwen_verbose >= 2)
          fprintf(stderr,
                  "Segment mode: retrying segment %d/%d without past-text conditioning (core=%.1fs, tokens=%d)\n",
                  i + 1, segments, core_seconds, emitted);
        // The second result replaces the first whatever it is, with no further check.
        result = transcribe_window(ctx, segment, segment_count, *tokenizer, {}, &emitted, &decoder_failed);
        // Collapses are counted over the whole run, not in a row; the second ends conditioning for
        // all later segments.
        if (collapses >= 2) {
          conditioning = false;
          if (qwen_verbose >= 2)
            fprintf(stderr, "Segment mode: disabling past text conditioning after %d collapses\n", collapses);
        }
      }
    }
    // Must come before the exits below, so that the context never leaves with a pointer to the
    // wrapper.
    qwen_set_token_callback(&ctx, user_callback, user_data);
    if (decoder_failed) return std::nullopt;
    // A segment that is empty or failed in another stage adds nothing, and the run goes on.
    if (!result || result->empty()) continue;
    const size_t before = text.size();
    const bool space = join_segment_text(text, *result, past_text);
    if (past_text && user_callback != nullptr && text.size() > before) {
      if (space) user_callback(" ", user_data);
      // Hands over only the newly added part: after "Hello" (5 bytes) and a space, "world" starts
      // at offset 6. The pointer holds only until the text next grows.
      user_callback(text.c_str() + before + (space ? 1 : 0), user_data);
    }
  }
  return text;
}

std::optional<std::string> qwen_transcribe(QwenContext& ctx, const std::string& wav_path) {
  auto samples = qwen_load_wav(wav_path);
  if (!samples) {
    fprintf(stderr, "qwen_transcribe: cannot load %s\n", wav_path.c_str());
    return std::nullopt;
  }
  return transcribe_segments(ctx, samples->data(), static_cast<int>(samples->size()));
}

std::optional<std::string> qwen_transcribe_stdin(QwenContext& ctx) {
  auto samples = qwen_read_pcm_stdin();
  if (!samples) return std::nullopt;
  return transcribe_segments(ctx, samples->data(), static_cast<int>(samples->size()));
}

}  // namespace tovi::asr
