/*
 * Builds the manifest's JSON object in one place and lays out the file text from that same object,
 * so both forms carry the same fields in the same order. A field added to the object reaches the
 * file text without further change.
 */
#include "helpers/tovi-prepare-asr/manifest.h"

#include "shared/model_pins.h"

namespace tovi {

Json manifest_json(const SpeechModelManifest& manifest) {
  return Json{{"convertedBytes", manifest.converted_bytes},
              {"convertedSha256", manifest.converted_sha256},
              {"format", "BF16-OIHW"},
              {"model", "Qwen3-ASR-0.6B"},
              {"protocolVersion", 1},
              {"revision", kSpeechCheckpointRevision},
              {"sourceSha256", manifest.source_sha256}};
}

std::string manifest_file_text(const SpeechModelManifest& manifest) {
  const Json fields = manifest_json(manifest);
  std::string text = "{";
  bool first = true;
  for (const auto& [key, value] : fields.items()) {
    text += first ? "\n  " : ",\n  ";
    first = false;
    // dump() quotes and escapes keys and strings but leaves numbers bare, so convertedBytes stays
    // a JSON number.
    text += Json(key).dump() + ": " + value.dump();
  }
  return text + "\n}";
}

}  // namespace tovi
