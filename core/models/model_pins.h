// The pinned sources of the local models: the model hub every model
// download must come from. The pinned files of each model (sizes and
// digests) join this table with the features that download them.
#pragma once

#include <string_view>

namespace tovi {

// The HTTPS origin of the model hub, ending with "/". Downloads are refused
// for any address that does not start with it.
inline constexpr std::string_view MODEL_HUB_ORIGIN = "https://huggingface.co/";

}  // namespace tovi
