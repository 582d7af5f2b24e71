/*
 * Turns the command line into one transcription run and reports its result. asr_main answers a
 * lone --runtime-info with a fixed line and hands everything else to asr_cli_main, which gathers
 * the options in a RunSettings and checks them together before any costly work starts. It then
 * sets the global verbosity and monitor switches, starts the thread pool, loads the model and
 * copies the settings into the loaded context. run_mode picks file or standard input, whole or
 * streaming; the transcript goes to stdout, errors and timings to stderr.
 */
#include "helpers/tovi-qwen-asr/cli.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "helpers/tovi-qwen-asr/audio.h"
#include "helpers/tovi-qwen-asr/kernels.h"
#include "helpers/tovi-qwen-asr/model.h"
#include "helpers/tovi-qwen-asr/stream.h"
#include "helpers/tovi-qwen-asr/transcribe.h"

namespace tovi::asr {

namespace {

// A single line of JSON with its own newline, printed before any option is read or model loaded.
constexpr const char* kProbeLine =
    "{\"protocolVersion\":1,\"backend\":\"plainc-qwen-asr\",\"provider\":\"CPU\",\"architecture\":\"x64\","
    "\"model\":\"Qwen3-ASR-0.6B-BF16\",\"unicodePaths\":true}\n";

// kAuto stays unresolved until the option walk is over, because --stream may come after
// --past-text.
enum class PastText { kAuto, kYes, kNo };

// What the option walk collects. A negative number means "not given" and leaves the context's own
// value in place, so 0 remains a real setting for -S and -W. The pointers refer to argv's strings
// and are not copies.
struct RunSettings {
  const char* model_dir = nullptr;
  const char* input = nullptr;
  bool read_stdin = false;
  int threads = 0;
  float segment_sec = -1;
  float search_sec = -1;
  bool stream = false;
  int stream_max_new = -1;
  float enc_window_sec = -1;
  PastText past_text = PastText::kAuto;
  bool skip_silence = false;
  const char* prompt = nullptr;
  const char* language = nullptr;
  bool monitor = false;
  int verbosity = 1;
};

void print_usage(const char* program) {
  fprintf(stderr, "Qwen3-ASR speech-to-text (tovi-qwen-asr)\n\n");
  fprintf(stderr, "Usage: %s -d <model_dir> (-i <input.wav> | --stdin) [options]\n\n", program);
  fputs(
      "Required:\n"
      "  -d <dir>      Model directory (with *.safetensors, vocab.json)\n"
      "  -i <file>     Input WAV file (16-bit PCM, any sample rate)\n"
      "  --stdin       Read audio from stdin (auto-detect WAV or raw s16le 16kHz mono)\n"
      "\nOptions:\n"
      "  --list-languages           Print supported languages and exit\n"
      "  -t <n>        Number of threads (default: all CPUs)\n"
      "  -S <secs>     Segment target seconds (default: 0 = full-audio decode)\n"
      "  -W <secs>     Segment-cutting silence search window ± seconds (default: 3.0)\n"
      "  --stream      Streaming mode: process in chunks with prefix rollback\n"
      "  --stream-max-new-tokens <n>  Max generated tokens per stream step (default: 32)\n"
      "  --enc-window-sec <secs>    Encoder attention window in seconds (1..8, default 8)\n"
      "  --past-text <yes|no|auto>  Reuse previously decoded text as context for the next\n"
      "                             segment/chunk (continuity bias; auto=yes for --stream)\n"
      "  --skip-silence              Drop long silent spans before inference (off by default)\n"
      "  --prompt <text>            System prompt, e.g. \"Preserve spelling: CMake, SQLite\"\n"
      "  --language <lang>          Force output language via token conditioning\n"
      "                             (usually auto-detected if omitted)\n"
      "  --monitor     Show inline Unicode symbols on stderr (streaming diagnostics)\n"
      "  --debug       Debug output (per-layer details)\n"
      "  --silent      No status output (only final transcription on stdout)\n"
      "                 with -i + --stream, uses non-interactive final refinement\n"
      "  -h            Show this help\n",
      stderr);
}

// Flushes after each piece so that text shows up as it is decoded, even when stdout is a pipe.
void print_token(const char* piece, void*) {
  fputs(piece, stdout);
  fflush(stdout);
}

// "yes", "no" or "auto" in any case; none otherwise.
std::optional<PastText> past_text_mode(const char* value) {
  const size_t length = strlen(value);
  // No accepted word is longer than four letters, so long input is turned away before it is
  // copied.
  if (length == 0 || length > 15) return std::nullopt;
  std::string lower(value);
  // tolower is undefined for negative values, which a plain char holds for non-ASCII bytes; hence
  // the cast.
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (lower == "yes") return PastText::kYes;
  if (lower == "no") return PastText::kNo;
  if (lower == "auto") return PastText::kAuto;
  return std::nullopt;
}

// Passes on the transcript, or none when loading, reading or decoding fails. It relies on
// asr_cli_main having made sure that exactly one source is chosen, so a null input means standard
// input.
std::optional<std::string> run_mode(QwenContext& ctx, const RunSettings& r) {
  if (!r.stream) return r.input != nullptr ? qwen_transcribe(ctx, r.input) : qwen_transcribe_stdin(ctx);
  if (r.input != nullptr) {
    auto samples = qwen_load_wav(r.input);
    if (!samples) return std::nullopt;
    return qwen_transcribe_stream(ctx, samples->data(), static_cast<int64_t>(samples->size()));
  }
  // Here the audio is still arriving while it is decoded: the reader thread fills the record and
  // the streaming driver takes from it. The record must outlive that thread, so it is released,
  // which waits for the reader, before the text is returned.
  auto live = qwen_live_audio_start_stdin();
  if (!live) return std::nullopt;
  auto text = qwen_transcribe_stream_live(ctx, *live);
  qwen_live_audio_free(std::move(live));
  return text;
}

}  // namespace

int asr_main(int argc, char** argv) {
  // The count must be exactly two: beside other arguments, --runtime-info goes to the option walk,
  // which does not know it.
  if (argc == 2 && strcmp(argv[1], "--runtime-info") == 0) {
    fputs(kProbeLine, stdout);
    fflush(stdout);
    return 0;
  }
  return asr_cli_main(argc, argv);
}

// Order matters here: the walk, the checks across options, the globals and thread pool, the model,
// the context settings, then the run. Bad combinations therefore fail before the model is loaded,
// while a prompt or language can be refused only afterwards, since setting either needs the
// context.
int asr_cli_main(int argc, char** argv) {
  RunSettings r;
  const char* program = argc > 0 ? argv[0] : "tovi-qwen-asr";
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // An option that needs a value but stands last fails its test and falls through to "Unknown
    // option"; --past-text and --precision handle that case themselves. A value is taken as it
    // stands, so "-d -i" names a directory "-i".
    const bool has_value = i + 1 < argc;
    auto is = [&](const char* name) { return strcmp(a, name) == 0; };
    if (is("-d") && has_value) {
      r.model_dir = argv[++i];
    } else if (is("-i") && has_value) {
      r.input = argv[++i];
    } else if (is("--list-languages")) {
      printf("%s\n", qwen_supported_languages());
      return 0;
    } else if (is("--precision")) {
      // Both branches end with exit code 1; the value only selects the message.
      const char* value = has_value ? argv[i + 1] : "";
      if (strcmp(value, "fp16") == 0 || strcmp(value, "q8") == 0)
        fprintf(stderr, "Error: --precision requires make rocm or make cuda\n");
      else
        fprintf(stderr, "Error: --precision requires q8 or fp16\n");
      return 1;
    } else if (is("-t") && has_value) {
      // atoi gives 0 for text that is not a number, and 0 or less later selects the processor
      // count.
      r.threads = atoi(argv[++i]);
    } else if (is("-S") && has_value) {
      r.segment_sec = static_cast<float>(atof(argv[++i]));
    } else if (is("-W") && has_value) {
      r.search_sec = static_cast<float>(atof(argv[++i]));
    } else if (is("--stream")) {
      r.stream = true;
    } else if (is("--stream-max-new-tokens") && has_value) {
      r.stream_max_new = atoi(argv[++i]);
    } else if (is("--enc-window-sec") && has_value) {
      r.enc_window_sec = static_cast<float>(atof(argv[++i]));
    } else if (is("--past-text")) {
      if (!has_value) {
        fprintf(stderr, "Error: --past-text requires an argument: yes|no|auto\n");
        return 1;
      }
      const char* value = argv[++i];
      const auto mode = past_text_mode(value);
      if (!mode) {
        fprintf(stderr, "Error: --past-text must be one of yes|no|auto, got '%s'\n", value);
        return 1;
      }
      r.past_text = *mode;
    } else if (is("--skip-silence")) {
      r.skip_silence = true;
    } else if (is("--prompt") && has_value) {
      r.prompt = argv[++i];
    } else if (is("--language") && has_value) {
      r.language = argv[++i];
    } else if (is("--stdin")) {
      r.read_stdin = true;
    } else if (is("--monitor")) {
      r.monitor = true;
    } else if (is("--debug")) {
      // --debug and --silent write the same field, so the later one on the command line wins.
      r.verbosity = 2;
    } else if (is("--silent")) {
      r.verbosity = 0;
    } else if (is("-h") || is("--help")) {
      print_usage(program);
      return 0;
    } else {
      fprintf(stderr, "Unknown option: %s\n", a);
      print_usage(program);
      return 1;
    }
  }

  if (r.model_dir == nullptr || (r.input == nullptr && !r.read_stdin)) {
    print_usage(program);
    return 1;
  }
  // Checked on the seconds as typed, so 0.5 is refused here instead of being raised to 1 by the
  // clamp below. Negative values count as not given.
  if (r.enc_window_sec >= 0 && (r.enc_window_sec < 1.0f || r.enc_window_sec > 8.0f)) {
    fprintf(stderr, "Error: --enc-window-sec must be in [1, 8], got %.3f\n", r.enc_window_sec);
    return 1;
  }
  // -1 is the "not given" mark and passes; 0, which atoi also gives for plain text, is refused.
  if (r.stream_max_new == 0 || r.stream_max_new < -1) {
    fprintf(stderr, "Error: --stream-max-new-tokens must be > 0\n");
    return 1;
  }
  if (r.input != nullptr && r.read_stdin) {
    fprintf(stderr, "Error: -i and --stdin are mutually exclusive\n");
    return 1;
  }
  qwen_verbose = r.verbosity;
  qwen_monitor = r.monitor;
  // The pool's started size is what the encoder and the decoder's prefill later ask for, so it has
  // to be set up before the run.
  thread_pool_start(r.threads > 0 ? r.threads : active_processor_count());

  auto ctx = qwen_load(r.model_dir);
  if (!ctx) {
    fprintf(stderr, "Failed to load model from %s\n", r.model_dir);
    return 1;
  }
  if (r.segment_sec >= 0) ctx->segment_sec = r.segment_sec;
  if (r.search_sec >= 0) ctx->search_sec = r.search_sec;
  if (r.enc_window_sec >= 0) {
    // Seconds become mel frames at 100 a second (16000 Hz over a hop of 160), rounded to the
    // nearest: 2.5 s gives 250. The encoder later divides this by its chunk size and drops the
    // remainder, so the window in effect is a whole number of chunks.
    const int frames = static_cast<int>(std::floor(r.enc_window_sec * 100.0f + 0.5f));
    ctx->config.enc_n_window_infer = std::clamp(frames, 100, 800);
  }
  if (r.stream_max_new > 0) ctx->stream_max_new_tokens = r.stream_max_new;
  // The || binds tighter than the ?:, so this is 1 for an explicit yes, or for auto with --stream,
  // and 0 otherwise.
  ctx->past_text_conditioning = r.past_text == PastText::kYes || (r.past_text == PastText::kAuto && r.stream) ? 1 : 0;
  if (r.skip_silence) ctx->skip_silence = 1;
  if (r.prompt != nullptr && qwen_set_prompt(ctx.get(), r.prompt) != 0) {
    fprintf(stderr, "Failed to set --prompt text\n");
    return 1;
  }
  if (r.language != nullptr && qwen_set_language(ctx.get(), r.language) != 0) {
    fprintf(stderr, "Unsupported language for --language: %s\n", r.language);
    fprintf(stderr, "Supported languages: %s\n", qwen_supported_languages());
    return 1;
  }
  // With the callback set, the pieces reach stdout during the run; in silent mode the whole text
  // is printed at the end instead. The output branch below depends on this same split, or the
  // transcript would appear twice or not at all.
  if (qwen_verbose >= 1) qwen_set_token_callback(ctx.get(), print_token, nullptr);

  const auto text = run_mode(*ctx, r);
  // None means failure; an empty transcript is a value and counts as success.
  if (!text) {
    fprintf(stderr, "Transcription failed\n");
    return 1;
  }
  if (qwen_verbose == 0) {
    fputs(text->c_str(), stdout);
    fputs("\n", stdout);
  } else {
    // The text is already out through print_token, so only the line end is owed.
    fputs("\n", stdout);
    const double total = ctx->perf_total_ms;
    const int tokens = ctx->perf_text_tokens;
    // For example, 50 tokens in 2000 ms print as 25.00 tok/s; a zero total prints 0 instead of
    // dividing by it.
    fprintf(stderr, "Inference: %.0f ms, %d text tokens (%.2f tok/s, encoding: %.0fms, decoding: %.0fms)\n", total,
            tokens, total > 0 ? tokens * 1000.0 / total : 0.0, ctx->perf_encode_ms, ctx->perf_decode_ms);
    // 10 s of audio handled in 2 s prints as 5.00x realtime.
    if (ctx->perf_audio_ms > 0 && total > 0)
      fprintf(stderr, "Audio: %.1f s processed in %.1f s (%.2fx realtime)\n", ctx->perf_audio_ms / 1000.0,
              total / 1000.0, (ctx->perf_audio_ms / 1000.0) / (total / 1000.0));
  }
  fflush(stdout);
  return 0;
}

}  // namespace tovi::asr
