// The pinned sources of the local models: the model hub every model
// download must come from, and the pinned files of downloaded models (each
// file's name, exact size and SHA-256). A file is used only when it matches
// its pin byte for byte, so a changed or truncated download never reaches a
// model program. The pins of each model join this table with the features
// that download them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// The HTTPS origin of the model hub, ending with "/". Downloads are refused
// for any address that does not start with it.
inline constexpr std::string_view MODEL_HUB_ORIGIN = "https://huggingface.co/";

// TOVI_TEST_MODEL_PINS, when it holds a JSON object, replaces pins for
// tests of every build, as TOVI_TEST_NOW_MS replaces the clock: its
// "origin" (a text) stands for the hub's origin, and its "models" object
// maps a model id to the members that replace those of its pinned entry
// (for instance "bytes" and "sha256").
std::string model_hub_origin();
// The replacement members for `model_id`: an object, empty when none.
Json model_pin_overrides(std::string_view model_id);

struct SourceFile {
  std::string name;
  uint64_t bytes = 0;
  std::string sha256;  // 64 lower-case hex digits; empty matches no file
};

// The speech checkpoint's revision.
inline constexpr const char* kSpeechCheckpointRevision = "313d850181767edf09f00a9c289becca70e58cd0";

// The model hub repository the speech checkpoint comes from.
inline constexpr const char* kSpeechCheckpointRepository = "mlx-community/Qwen3-ASR-0.6B-4bit";

// The speech checkpoint's pinned files, in the order they are verified.
// The digests of its revision are not recorded in this build, so every
// download fails its digest check until they are. The overrides of model
// "speech" replace rows by file name:
// {"models":{"speech":{"vocab.json":{"bytes":N,"sha256":"…"}}}}.
Result<std::vector<SourceFile>> speech_source_files();
// The sum of their sizes (712,685,631 bytes): the total of every speech
// download's progress.
uint64_t source_files_bytes(const std::vector<SourceFile>& files);

// The converted speech model (the engine's model.safetensors): the size
// range it must fall in and its digest, not recorded in this build either.
// The overrides of model "speech" replace members under "converted":
// {"models":{"speech":{"converted":{"minBytes":N,"maxBytes":N,"sha256":"…"}}}}.
struct ConvertedModelPin {
  uint64_t min_bytes = 1500000000;
  uint64_t max_bytes = 1700000000;
  std::string sha256;
};
Result<ConvertedModelPin> speech_converted_model();

// The speech gate's two models, installed beside tovi-speech-gate:
// yamnet.onnx (the audio-event classifier), then silero_vad.onnx (the
// voice-activity detector). The classifier's digest is not recorded in this
// build, so the gate refuses every classifier file and chunks go ungated
// until it is. The overrides of model "speech-gate" replace rows by file
// name.
Result<std::vector<SourceFile>> speech_gate_model_files();

// The image-text model of visual search: the hub repository (owner/name)
// and the revision its pinned files come from.
inline constexpr std::string_view CLIP_MODEL_REPOSITORY = "Xenova/chinese-clip-vit-base-patch16";
inline constexpr std::string_view CLIP_MODEL_REVISION = "1e6fcfd0ad7e8f8dc2e3ab37d1bcd4a0f05ba0aa";

struct ClipModelPins {
  std::string repository;
  std::string revision;
  std::vector<SourceFile> files;  // onnx/model_quantized.onnx, then vocab.txt
};

// The pins of the visual search model. The sizes and digests of its
// revision are not recorded in this build, so the model counts as not
// pinned and visual search as absent until they are. The overrides of
// model "chinese-clip" may replace "repository", "revision" and rows by
// relative path: {"models":{"chinese-clip":{"vocab.txt":{"bytes":N,
// "sha256":"…"}}}}.
Result<ClipModelPins> clip_model_pins();
// True when every pinned file of the visual search model has a size and a
// digest; a broken override counts as not pinned.
bool clip_model_pinned();

}  // namespace tovi
