// The manifest of a prepared speech model folder: where its converted
// weights came from. The same object is written as the folder's
// "manifest.json" (nine lines, no final line break) and printed as one
// compact line when a preparation succeeds.
#pragma once

#include <cstdint>
#include <string>

#include "shared/json.h"

namespace tovi {

struct SpeechModelManifest {
  uint64_t converted_bytes = 0;
  std::string converted_sha256;
  std::string source_sha256;  // the pinned digest of the source weights, not recomputed
};

// The manifest as a JSON object; its keys are in byte order, as every
// serialisation of it must keep them.
Json manifest_json(const SpeechModelManifest& manifest);

// The file form: "{", one field per line indented by two spaces with ": "
// after the key and "," after every field but the last, then "}".
std::string manifest_file_text(const SpeechModelManifest& manifest);

}  // namespace tovi
