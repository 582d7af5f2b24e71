/*
 * Turns audio into text in steps of one chunk, from an array in memory or from samples that
 * another thread supplies. Each step of stream_transcribe takes audio in through Source, encodes
 * it, builds a prompt from the audio rows and the settled ids, decodes a limited number of new ids
 * and emits those that hold still. StreamState carries ids, encoded windows and the last prompt
 * between steps. The decoder cache in the context has to match that last prompt, so nothing else
 * may run the decoder on the same context during a run. Guards against a stuck model cut the state
 * down to a short tail of emitted text.
 */
#include "helpers/tovi-qwen-asr/stream.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "helpers/tovi-qwen-asr/decoder.h"
#include "helpers/tovi-qwen-asr/kernels.h"
#include "helpers/tovi-qwen-asr/transcribe.h"

namespace tovi::asr {

bool qwen_monitor = false;

namespace {

// Bounds the audio rows of a prompt however long the stream runs; older windows are forgotten with
// their embeddings.
constexpr int kMaxCachedWindows = 4;
constexpr int kMaxPrefixTokens = 150;
// With 20 equal ids in a row, 12 are kept and 8 dropped, and those 8 are just enough for the reset
// below.
constexpr int kMaxRun = 12;
constexpr int kDroppedForReset = 8;
// Counts steps in a row that used the whole token budget while the committed count grew by at most
// one id.
constexpr int kStagnantSteps = 4;
constexpr int kLoopRepeats = 4;
constexpr int kResetKeepTokens = 24;
constexpr int kPeriodicResetSteps = 45;
// In samples; a shorter remainder behind the last whole window is not encoded in that step.
constexpr int kShortestPartial = 160;

void monitor(const char* symbol) {
  if (!qwen_monitor) return;
  fputs(symbol, stderr);
  fflush(stderr);
}

// A window is encoded once, when the audio first reaches its end, so its embeddings stay fixed
// from then on. `start` is an absolute sample index.
struct CachedWindow {
  int64_t start = 0;
  int64_t count = 0;
  int tokens = 0;
  std::vector<float> embeddings;
};

// Where a step's samples come from: a whole array, or the live reader's
// samples copied into a local buffer that starts at absolute index `first`.
struct Source {
  const float* array = nullptr;
  int64_t array_count = 0;
  LiveAudio* live = nullptr;
  std::vector<float> local;
  int64_t first = 0;

  int64_t end() const { return live ? first + static_cast<int64_t>(local.size()) : array_count; }
  // Indices are absolute for both kinds of source, so a live index must not lie before `first`:
  // with first = 1000, index 1500 is local[500].
  const float* at(int64_t index) const { return live ? local.data() + (index - first) : array + index; }

  // Waits for audio up to `target`; false when the reader has finished.
  bool intake(int64_t target) {
    if (!live) return false;
    // Held from the wait to the return, so that the samples, their start and their count are taken
    // over as one consistent state.
    std::unique_lock<std::mutex> hold(live->lock);
    // The end of input must wake this too, or a last piece shorter than a chunk would leave it
    // waiting forever.
    live->more.wait(hold, [&] { return live->finished || live->start + live->count >= target; });
    if (end() < live->start) {
      if (qwen_verbose >= 1)
        fprintf(stderr, "Streaming (live): local buffer overrun, resyncing (local_end=%lld, live_start=%lld)\n",
                static_cast<long long>(end()), static_cast<long long>(live->start));
      local.clear();
      first = live->start;
    }
    // Samples the local buffer already holds are skipped.
    const int64_t skip = end() - live->start;
    if (local.capacity() == 0) local.reserve(32000);
    local.insert(local.end(), live->samples.begin() + skip, live->samples.begin() + live->count);
    // All available samples are taken, even those past `target`; the surplus stays in `local` and
    // later steps use it up chunk by chunk.
    live->start += live->count;
    live->count = 0;
    return live->finished;
  }

  void drop_before(int64_t index) {
    if (!live || index <= first) return;
    // Limited to what is held; `first` moves by the same amount, so absolute indices keep pointing
    // at the same samples.
    const int64_t n = std::min<int64_t>(index - first, static_cast<int64_t>(local.size()));
    local.erase(local.begin(), local.begin() + n);
    first += n;
  }
};

struct StreamState {
  // The kept part of earlier ids followed by the latest decode. It can still hold the transcript
  // marker and ids that a later step revises.
  std::vector<int32_t> history;
  std::vector<int32_t> previous_committed;
  // Only ever appended to, since text given to the callback cannot be taken back; a reset takes
  // its tail from here.
  std::vector<int32_t> emitted;
  std::string text;
  std::vector<CachedWindow> windows;  // live entries only
  // Absolute index of the first sample not yet covered by an encoded window, a multiple of the
  // window length.
  int64_t next_window = 0;
  // The last prompt without its final row. The decoder cache still begins with these rows, which
  // is what makes their reuse possible.
  std::vector<float> previous_rows;
  int previous_row_count = 0;
  int stagnation = 0;
  int previous_commit = 0;
  int64_t reused_rows = 0, prefilled_rows = 0;
};

// Keeps only the newest emitted text as the prefix and forgets the cached
// audio before `boundary`.
void reset_state(StreamState& s, bool language_forced, int64_t boundary) {
  const size_t keep = std::min<size_t>(s.emitted.size(), kResetKeepTokens);
  std::vector<int32_t> tail(s.emitted.end() - static_cast<std::ptrdiff_t>(keep), s.emitted.end());
  s.history.clear();
  // The next candidate is read from behind this marker, so it has to stand before the kept text.
  if (!language_forced) s.history.push_back(kTokenTranscript);
  s.history.insert(s.history.end(), tail.begin(), tail.end());
  // Later candidates begin with this tail again; finding it here keeps it from being emitted a
  // second time.
  s.previous_committed = tail;
  s.windows.clear();
  s.next_window = boundary;
  // With no rows left to compare, the next prompt is prefilled from its first row.
  s.previous_rows.clear();
  s.previous_row_count = 0;
}

// The most back-to-back repeats of the last p ids at the end of `ids`, over
// periods 1..6 (at least 1).
int most_repeats(const std::vector<int32_t>& ids, int count) {
  // For the ids 7 8 7 8 7 8, period 1 gives 1, period 2 gives 3 and period 3 gives 1, so the
  // result is 3. Only the first `count` ids are looked at.
  int best = 0;
  for (int p = 1; p <= std::min(6, count / 2); ++p) {
    int repeats = 1;
    while ((repeats + 1) * p <= count &&
           std::equal(ids.begin() + count - p, ids.begin() + count, ids.begin() + count - (repeats + 1) * p))
      ++repeats;
    best = std::max(best, repeats);
  }
  return best;
}

// Runs steps until the audio is used up and returns the emitted text. A failure of the tokenizer,
// the prompt or the decoder ends the run with none, while a failed encode only skips decoding in
// that step.
std::optional<std::string> stream_transcribe(QwenContext& ctx, Source& source) {
  ctx.perf_total_ms = 0;
  ctx.perf_text_tokens = 0;
  ctx.perf_encode_ms = 0;
  ctx.perf_decode_ms = 0;
  ctx.perf_audio_ms = static_cast<double>(source.array_count) * 1000.0 / kSampleRate;
  const bool live = source.live != nullptr;

  // Has to live as long as the loop, because source.array points into it once silence has been
  // cut.
  std::optional<Samples> kept;
  if (!live && ctx.skip_silence) {
    kept = skip_silence(source.array, static_cast<int>(source.array_count));
    if (kept) {
      const double used = source.array_count > 0 ? static_cast<double>(kept->size()) * 100.0 / source.array_count : 0;
      if (qwen_verbose >= 1)
        fprintf(stderr, "Silence skip: used %.1f%%, skipped %.1f%% (%d -> %lld samples)\n", used,
                std::max(0.0, 100.0 - used), static_cast<int>(source.array_count),
                static_cast<long long>(kept->size()));
      source.array = kept->data();
      source.array_count = static_cast<int64_t>(kept->size());
    }
  }
  const char* no_cache = getenv("QWEN_STREAM_NO_ENC_CACHE");
  bool cache = !(no_cache != nullptr && no_cache[0] != '\0' && strcmp(no_cache, "0") != 0);
  // Without the cache each step encodes from sample 0 again, so a live run would have to hold all
  // its audio and encode more of it each time.
  if (!cache && live) {
    cache = true;
    if (qwen_verbose >= 1) fprintf(stderr, "Streaming (live): forcing encoder cache on (no-cache mode disabled)\n");
  }
  const int64_t chunk = static_cast<int64_t>(ctx.stream_chunk_sec * kSampleRate);
  const int rollback = ctx.stream_rollback, unfixed = ctx.stream_unfixed_chunks;
  const int max_new = ctx.stream_max_new_tokens > 0 ? ctx.stream_max_new_tokens : 32;
  // One encoder window in samples, from a frame count held between 100 and 800.
  const int64_t window = int64_t{std::clamp(ctx.config.enc_n_window_infer, 100, 800)} * kHopLength;
  const bool prefix_on = ctx.past_text_conditioning != 0;
  if (qwen_verbose >= 2) {
    if (live)
      fprintf(stderr,
              "Streaming (live): chunk=%.1f s, rollback=%d, unfixed=%d, max_new=%d, enc_window=%.1fs, enc_cache=%s, "
              "prefix=%s, max_enc_win=%d, max_prefix=%d\n",
              ctx.stream_chunk_sec, rollback, unfixed, max_new, static_cast<double>(window) / kSampleRate,
              cache ? "on" : "off", prefix_on ? "on" : "off", kMaxCachedWindows, kMaxPrefixTokens);
    else
      fprintf(stderr,
              "Streaming: %lld samples (%.1f s), chunk=%.1f s, rollback=%d, unfixed=%d, max_new=%d, "
              "enc_window=%.1fs, enc_cache=%s, prefix=%s\n",
              static_cast<long long>(source.array_count), static_cast<double>(source.array_count) / kSampleRate,
              ctx.stream_chunk_sec, rollback, unfixed, max_new, static_cast<double>(window) / kSampleRate,
              cache ? "on" : "off", prefix_on ? "on" : "off");
  }
  auto tokenizer = load_model_tokenizer(ctx);
  if (!tokenizer) return std::nullopt;
  if (qwen_prepare_prompt_tokens(ctx, *tokenizer) != 0) return std::nullopt;

  // Nobody would see partial text here, so the whole array is transcribed in a single pass instead
  // of in steps.
  if (!live && ctx.token_callback == nullptr) {
    if (qwen_verbose >= 2) fprintf(stderr, "Streaming: no token callback, using direct final refinement\n");
    return transcribe_window(ctx, source.array, static_cast<int>(source.array_count), *tokenizer, {}, nullptr);
  }

  const bool language_forced = !ctx.language_tokens.empty();
  const int e = ctx.config.dec_hidden;
  StreamState s;
  int64_t end = 0;
  std::vector<float> embedding(e);
  for (int k = 0;; ++k) {
    const double step_start = wall_clock_ms();
    const int64_t target = end + chunk;
    const bool finished = source.intake(target);
    const int64_t total = source.end();
    if (live) ctx.perf_audio_ms = static_cast<double>(total) * 1000.0 / kSampleRate;
    // A step never goes past its target, even if more audio has arrived. The run is therefore
    // final only when the input has ended and this step also reaches its last sample.
    const int64_t t = std::min(total, target);
    const bool final = (!live || finished) && t >= total;
    end = t;
    // The end of the last whole window: with windows of 128000 samples and t = 300000, the
    // boundary is 256000 and 44000 samples form the partial one.
    const int64_t boundary = t - t % window;

    // Audio embeddings: cached whole windows plus the partial one, or all
    // of the audio again.
    const double encode_start = wall_clock_ms();
    std::vector<float> audio;
    int audio_tokens = 0;
    bool encoded = true;
    if (cache) {
      // One step can complete several windows when the chunk is longer than a window.
      while (encoded && s.next_window < boundary) {
        CachedWindow w{s.next_window, window, 0, {}};
        auto out = encode_samples(ctx, source.at(w.start), static_cast<int>(w.count), &w.tokens);
        if (!out)
          encoded = false;
        else {
          w.embeddings = std::move(*out);
          s.windows.push_back(std::move(w));
          s.next_window += window;
        }
      }
      // The oldest go first, so the prompt's audio then starts at a later window and its rows can
      // differ from the last step's.
      while (s.windows.size() > kMaxCachedWindows) {
        s.windows.erase(s.windows.begin());
        monitor("⟳");
      }
      for (const CachedWindow& w : s.windows) {
        audio.insert(audio.end(), w.embeddings.begin(), w.embeddings.end());
        audio_tokens += w.tokens;
      }
      const int64_t partial = t - boundary;
      // The partial window is encoded anew at each step and not stored, because its audio is still
      // growing.
      if (encoded && partial >= kShortestPartial) {
        int tokens = 0;
        auto out = encode_samples(ctx, source.at(boundary), static_cast<int>(partial), &tokens);
        if (!out)
          encoded = false;
        else {
          audio.insert(audio.end(), out->begin(), out->end());
          audio_tokens += tokens;
        }
      }
      if (qwen_verbose >= 2)
        fprintf(stderr, "  Encoder: %d tokens from 0.0-%.1f s (cached windows=%d, partial=%.1f s, %.0f ms)\n",
                audio_tokens, static_cast<double>(t) / kSampleRate, static_cast<int>(s.windows.size()),
                static_cast<double>(partial) / kSampleRate, wall_clock_ms() - encode_start);
    } else {
      auto out = encode_samples(ctx, source.at(0), static_cast<int>(t), &audio_tokens);
      if (!out)
        encoded = false;
      else
        audio = std::move(*out);
      if (qwen_verbose >= 2)
        fprintf(stderr, "  Encoder: %d tokens from 0.0-%.1f s (full recompute, %.0f ms)\n", audio_tokens,
                static_cast<double>(t) / kSampleRate, wall_clock_ms() - encode_start);
    }
    monitor("▶");
    ctx.perf_encode_ms += wall_clock_ms() - encode_start;

    if (encoded && audio_tokens > 0) {
      // The text prefix: the settled part of the history, at most 150 ids.
      int keep = 0;
      std::vector<int32_t> tail = ctx.language_tokens;
      int prefix = 0;
      if (prefix_on && k >= unfixed && !s.history.empty()) {
        // The newest `rollback` ids are left out so that the model decides them again with more
        // audio. With 200 ids and a rollback of 5, keep is 195 and prefix 150, so ids 45 to 194
        // enter the prompt.
        keep = std::max(0, static_cast<int>(s.history.size()) - rollback);
        prefix = std::min(keep, kMaxPrefixTokens);
        if (keep > kMaxPrefixTokens && qwen_verbose >= 2)
          fprintf(stderr, "  Prefix window: %d/%d tokens (offset %d)\n", prefix, keep, keep - prefix);
        tail.insert(tail.end(), s.history.begin() + (keep - prefix), s.history.begin() + keep);
      }
      int rows = 0;
      auto prompt = build_prompt_rows(ctx, audio.data(), audio_tokens, tail, &rows);
      if (!prompt) return std::nullopt;

      // Leading rows equal to the last step's stay in the decoder cache.
      const double decode_start = wall_clock_ms();
      // The last row is never reused, since it must go through qwen_decoder_forward to yield the
      // first new id.
      const int limit = std::min(s.previous_row_count, rows - 1);
      int reused = 0;
      while (reused < limit && memcmp(prompt->data() + static_cast<size_t>(reused) * e,
                                      s.previous_rows.data() + static_cast<size_t>(reused) * e, e * sizeof(float)) == 0)
        ++reused;
      // Cuts off the cached rows from the first difference on, including those of the ids
      // generated in the last step.
      ctx.kv_cache_len = reused;
      // With 100 rows of which 60 are reused, this feeds rows 60 to 98, and the call below feeds
      // row 99.
      if (!qwen_decoder_prefill(ctx, prompt->data() + static_cast<size_t>(reused) * e, rows - 1 - reused))
        return std::nullopt;
      int token = qwen_decoder_forward(ctx, prompt->data() + static_cast<size_t>(rows - 1) * e);
      s.previous_rows.assign(prompt->begin(), prompt->begin() + static_cast<std::ptrdiff_t>(rows - 1) * e);
      s.previous_row_count = rows - 1;
      s.reused_rows += reused;
      s.prefilled_rows += rows - 1;
      if (qwen_verbose >= 2)
        fprintf(stderr, "  Prefill: %d tokens (%d prefix, reused %d) (%.0f ms)\n", rows, prefix, reused,
                wall_clock_ms() - decode_start);
      monitor("·");

      const double loop_start = wall_clock_ms();
      std::vector<int32_t> fresh;
      int iterations = 0;
      bool stopped = false;
      for (; iterations < max_new;) {
        if (token == kDecoderFailed) return std::nullopt;
        ++iterations;
        if (token == kTokenEndOfText || token == kTokenEndOfTurn) {
          stopped = true;
          break;
        }
        fresh.push_back(token);
        // Leaves before another forward pass whose id would be thrown away.
        if (iterations == max_new) break;
        embed_token(ctx, embedding.data(), token);
        token = qwen_decoder_forward(ctx, embedding.data());
      }
      const double loop_ms = wall_clock_ms() - loop_start;
      ctx.perf_decode_ms += wall_clock_ms() - decode_start;
      if (qwen_verbose >= 2)
        fprintf(stderr, "  Decode: %d tokens (%.0f ms, %.1f ms/token%s)\n", static_cast<int>(fresh.size()), loop_ms,
                fresh.empty() ? 0.0 : loop_ms / static_cast<double>(fresh.size()),
                !stopped && static_cast<int>(fresh.size()) == max_new ? ", hit max_new" : "");
      monitor(!fresh.empty() && loop_ms / static_cast<double>(fresh.size()) > 30.0 ? "▸" : "▪");

      // Long runs of one token are the model stuck: drop what passes 12.
      int32_t previous = keep > 0 ? s.history[keep - 1] : -1;
      int run = 0;
      // Counts the run that ends the kept ids, so that a run crossing into the new ids is measured
      // whole: 10 kept and 5 new equal ids give 12 kept and 3 dropped.
      for (int i = keep - 1; i >= 0 && s.history[i] == previous && run < kMaxRun; --i) ++run;
      int dropped = 0;
      // When `keep` is 0, as in the first unfixed steps or with the prefix off, the new ids
      // replace the whole history.
      std::vector<int32_t> history(s.history.begin(), s.history.begin() + keep);
      for (int32_t id : fresh) {
        if (id == previous) {
          ++run;
        } else {
          previous = id;
          run = 1;
        }
        if (run > kMaxRun) {
          ++dropped;
          continue;
        }
        history.push_back(id);
      }
      if (dropped > 0 && qwen_verbose >= 2) fprintf(stderr, "  Decode: dropped %d repeated tokens\n", dropped);
      s.history = std::move(history);

      std::vector<int32_t> candidate;
      auto marker = std::find(s.history.begin(), s.history.end(), kTokenTranscript);
      if (language_forced || marker == s.history.end())
        candidate = s.history;
      else
        candidate.assign(marker + 1, s.history.end());
      const int n = static_cast<int>(candidate.size());
      // Ids that count as settled: all on the final step, none in the first `unfixed` steps,
      // otherwise all but the newest `rollback`. With a rollback of 5, 20 ids settle 15; 4 ids are
      // too few for that and settle 3.
      int c = 0;
      if (final)
        c = n;
      else if (k >= unfixed)
        c = n - rollback > 0 ? n - rollback : (n > 0 ? n - 1 : 0);
      const int repeats = c >= 2 ? most_repeats(candidate, c) : 0;
      if (!final && iterations == max_new && c <= s.previous_commit + 1)
        ++s.stagnation;
      else
        s.stagnation = 0;
      s.previous_commit = c;

      // A step that trips one of these guards resets instead of committing.
      if (dropped >= kDroppedForReset || s.stagnation >= kStagnantSteps || repeats >= kLoopRepeats) {
        reset_state(s, language_forced, boundary);
        s.stagnation = 0;
        monitor("!");
        if (qwen_verbose >= 2) fprintf(stderr, "  Recovery reset applied\n");
      } else {
        std::vector<int32_t> committed(candidate.begin(), candidate.begin() + c);
        // Finds the first id that departs from the last step's committed ids; emission starts
        // there.
        size_t a = 0;
        while (a < committed.size() && a < s.previous_committed.size() && committed[a] == s.previous_committed[a]) ++a;
        s.previous_committed = committed;
        if (a < committed.size() && !s.emitted.empty()) {
          // Text already sent out that the new candidate repeats is skipped.
          const size_t most = std::min({size_t{48}, s.emitted.size(), committed.size() - a});
          // Looks for the longest overlap first, from 48 ids down to 4. If emitted ends in 1 2 3 4
          // 5 and the new part is 2 3 4 5 6, the lengths 5 and 4 are tried, 4 matches, and only 6
          // is sent.
          for (size_t m = most; m >= 4; --m) {
            if (std::equal(s.emitted.end() - static_cast<std::ptrdiff_t>(m), s.emitted.end(),
                           committed.begin() + static_cast<std::ptrdiff_t>(a))) {
              a += m;
              break;
            }
          }
        }
        for (; a < committed.size(); ++a) {
          // A piece holds the raw bytes of one token and may end inside a UTF-8 character, so a
          // callback should join pieces before reading them as text.
          const char* piece = qwen_tokenizer_decode(tokenizer.get(), committed[a]);
          if (ctx.token_callback != nullptr) ctx.token_callback(piece, ctx.token_callback_user);
          s.text += piece;
          s.emitted.push_back(committed[a]);
          ++ctx.perf_text_tokens;
        }
        // Runs after emission, so the tail it keeps includes this step's ids. It first applies at
        // k = 44, then at k = 89, and keeps history and prompt from growing with the stream.
        if (prefix_on && k >= unfixed && !final && (k + 1) % kPeriodicResetSteps == 0) {
          reset_state(s, language_forced, boundary);
          if (qwen_verbose >= 2) fprintf(stderr, "  Periodic reset applied\n");
        }
      }
      if (qwen_verbose >= 2)
        fprintf(stderr, "  Commit: candidate=%d tokens, emitted_total=%d\n", c,
                static_cast<int>(s.previous_committed.size()));
    }
    // Whole windows up to the boundary are kept as embeddings, so a live run can release their
    // samples.
    if (cache) source.drop_before(boundary);
    ctx.perf_total_ms += wall_clock_ms() - step_start;
    if (final) break;
  }
  if (qwen_verbose >= 2)
    fprintf(stderr, "  Prefill reuse: %lld/%lld tokens (%.1f%%)\n", static_cast<long long>(s.reused_rows),
            static_cast<long long>(s.prefilled_rows),
            s.prefilled_rows > 0 ? static_cast<double>(s.reused_rows) * 100.0 / s.prefilled_rows : 0.0);
  // Only the returned text is stripped; the callback has received the pieces as they were decoded.
  return strip_white(s.text);
}

}  // namespace

std::optional<std::string> qwen_transcribe_stream(QwenContext& ctx, const float* samples, int64_t count) {
  Source source;
  source.array = samples;
  source.array_count = count;
  return stream_transcribe(ctx, source);
}

// Blocks while it waits for audio, so another thread has to fill `live`, signal its condition and
// finally set `finished`.
std::optional<std::string> qwen_transcribe_stream_live(QwenContext& ctx, LiveAudio& live) {
  Source source;
  source.live = &live;
  return stream_transcribe(ctx, source);
}

}  // namespace tovi::asr
