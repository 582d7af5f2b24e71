// The board methods that bring media onto boards and take boards out of
// the library: adding, picking and pasting files, board packages, the
// board image export, PDF pages and PDF text selections. Start-up joins
// `board_media_methods()` into the method table; all of them run on the
// write worker.
#pragma once

#include <string>

#include "core/runtime/method_table.h"

namespace tovi {

MethodRows board_media_methods();

// The bytes of an image argument: an array of byte values or a text of
// padded standard Base64.
Result<std::string> decode_pasted_image(const Json& value);

}  // namespace tovi
