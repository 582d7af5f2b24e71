/*
 * Reads an optional JSON object from the environment and picks out of it the hub origin and the
 * members that replace a model's pins. Both lookups parse the variable again at each call, so
 * nothing is cached between them.
 */
#include "core/models/model_pins.h"

#include <cstdlib>

namespace tovi {
namespace {

Json test_pins() {
  const char* text = std::getenv("TOVI_TEST_MODEL_PINS");
  if (!text) return Json::object();
  // With exceptions turned off, malformed text parses to a discarded value, which is not an object
  // and so counts as no pins.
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

}  // namespace tovi
