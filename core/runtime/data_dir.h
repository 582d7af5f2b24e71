// The library folder's one spelling for a whole run of tovi-core: start-up
// settles TOVI_DATA_DIR before anything reads it.
#pragma once

namespace tovi {

// Rewrites TOVI_DATA_DIR as the library folder's real path: relative
// spellings, "." and "//" parts and links resolved (an existing folder as
// the kernel opens it, a missing one by its longest existing ancestor).
// Stored paths are written in that form, and every comparison with them,
// the leftover sweep's first, needs the folder spelled the same way;
// children inherit the settled text. Unset or empty stays as it is.
void settle_data_dir_env();

}  // namespace tovi
