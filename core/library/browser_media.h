// The two ways the page hands media to the library: bytes it already holds
// (nativeSaveBlob, Base64) and a web address to fetch (nativeFetchUrl). Both
// answer a one-element array with the staged file's path; neither adds an
// asset, the page adds the staged file like any other.
#pragma once

#include "core/runtime/app_state.h"
#include "shared/json.h"

namespace tovi {

// nativeSaveBlob [name, declared MIME type, Base64 data].
Result<Json> save_web_blob(const AppState& state, const JsonArgs& args);
// nativeFetchUrl [address].
Result<Json> fetch_web_url(const AppState& state, const JsonArgs& args);

}  // namespace tovi
