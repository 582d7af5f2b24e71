/*
 * Builds the pin tables for model downloads by laying test overrides over the built-in rows. Each
 * call reads the environment variable again and nothing is cached, so the functions share no state
 * beyond it. Malformed JSON or a wrong shape at the outer levels quietly leaves the built-in pins,
 * whereas a bad value inside a row or member comes back as an error, which clip_model_pinned turns
 * into false.
 */
#include "shared/model_pins.h"

#include <cstdlib>

namespace tovi {
namespace {

Json test_pins() {
  const char* text = std::getenv("TOVI_TEST_MODEL_PINS");
  if (!text) return Json::object();
  // With exceptions off, a parse failure yields a discarded value, which is not an object and so
  // ends as the empty one.
  Json pins = Json::parse(text, nullptr, false);
  return pins.is_object() ? pins : Json::object();
}

}  // namespace

std::string model_hub_origin() {
  const Json pins = test_pins();
  const Json* origin = find_member(pins, "origin");
  return origin && origin->is_string() ? origin->get<std::string>() : std::string(MODEL_HUB_ORIGIN);
}

Json model_pin_overrides(std::string_view model_id) {
  const Json pins = test_pins();
  const Json* models = find_member(pins, "models");
  const Json* entry = models && models->is_object() ? find_member(*models, std::string(model_id).c_str()) : nullptr;
  return entry && entry->is_object() ? *entry : Json::object();
}

namespace {

// Replaces the rows that the overrides name by their file name.
Status override_files(std::vector<SourceFile>& files, const Json& overrides) {
  for (SourceFile& file : files) {
    // The rows drive the lookup, so an override that names no row, such as "converted" among the
    // speech files, is passed over here.
    const Json* pin = find_member(overrides, file.name.c_str());
    if (!pin) continue;
    const Json* bytes = find_member(*pin, "bytes");
    const Json* sha256 = find_member(*pin, "sha256");
    // An override must give both members, and a negative or fractional size is refused too.
    // Earlier rows may already be changed by then, but the callers drop the whole list on error.
    if (!bytes || !bytes->is_number_unsigned() || !sha256 || !sha256->is_string())
      return UserError("TOVI_TEST_MODEL_PINS 无效");
    file.bytes = bytes->get<uint64_t>();
    file.sha256 = sha256->get<std::string>();
  }
  return {};
}

bool is_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

Result<std::vector<SourceFile>> speech_source_files() {
  std::vector<SourceFile> files = {
      {"model.safetensors", 708236945, ""}, {"vocab.json", 2776833, ""}, {"merges.txt", 1671853, ""}};
  TOVI_TRY(override_files(files, model_pin_overrides("speech")));
  return files;
}

Result<std::vector<SourceFile>> speech_gate_model_files() {
  std::vector<SourceFile> files = {
      {"yamnet.onnx", 16093603, ""},
      {"silero_vad.onnx", 2327524, "1a153a22f4509e292a94e67d6f9b85e8deb25b4988682b7e174c65279d8788e3"}};
  TOVI_TRY(override_files(files, model_pin_overrides("speech-gate")));
  return files;
}

Result<ClipModelPins> clip_model_pins() {
  ClipModelPins pins{std::string(CLIP_MODEL_REPOSITORY),
                     std::string(CLIP_MODEL_REVISION),
                     {{"onnx/model_quantized.onnx", 0, ""}, {"vocab.txt", 0, ""}}};
  const Json overrides = model_pin_overrides("chinese-clip");
  // Pointers into pins let one loop check and overwrite both texts in place.
  for (auto [key, value] : {std::pair{"repository", &pins.repository}, std::pair{"revision", &pins.revision}}) {
    const Json* text = find_member(overrides, key);
    if (!text) continue;
    if (!text->is_string()) return UserError("TOVI_TEST_MODEL_PINS 无效");
    *value = text->get<std::string>();
  }
  TOVI_TRY(override_files(pins.files, overrides));
  return pins;
}

bool clip_model_pinned() {
  auto pins = clip_model_pins();
  if (!pins) return false;
  // A size of 0 marks a row as unpinned, so the built-in rows answer false until overrides fill in
  // both files.
  for (const SourceFile& file : pins->files)
    if (file.bytes == 0 || !is_digest(file.sha256)) return false;
  return true;
}

uint64_t source_files_bytes(const std::vector<SourceFile>& files) {
  uint64_t total = 0;
  for (const SourceFile& file : files) total += file.bytes;
  return total;
}

Result<ConvertedModelPin> speech_converted_model() {
  ConvertedModelPin pin;
  const Json overrides = model_pin_overrides("speech");
  const Json* converted = find_member(overrides, "converted");
  if (!converted) return pin;
  const Json* min_bytes = find_member(*converted, "minBytes");
  const Json* max_bytes = find_member(*converted, "maxBytes");
  const Json* sha256 = find_member(*converted, "sha256");
  const auto unsigned_or_absent = [](const Json* value) { return !value || value->is_number_unsigned(); };
  // All three members are checked before one is copied; an absent member keeps its default, so
  // {"minBytes":5} changes only the lower bound.
  if (!unsigned_or_absent(min_bytes) || !unsigned_or_absent(max_bytes) || (sha256 && !sha256->is_string()))
    return UserError("TOVI_TEST_MODEL_PINS 无效");
  if (min_bytes) pin.min_bytes = min_bytes->get<uint64_t>();
  if (max_bytes) pin.max_bytes = max_bytes->get<uint64_t>();
  if (sha256) pin.sha256 = sha256->get<std::string>();
  return pin;
}

}  // namespace tovi
