// The pinned sources of the local models: the model hub every model
// download must come from. The pinned files of each model (sizes and
// digests) join this table with the features that download them.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace tovi
