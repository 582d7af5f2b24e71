// The file dialogs of the board methods, shown by the helper program
// tovi-file-dialog. Titles and default names travel as argv elements of
// their own, never inside a script or a command line.
#pragma once

#include <string>

#include "core/runtime/app_state.h"

namespace tovi {

enum class ZurarDialog { kOpenOne, kOpenMany, kOpenImages, kSave };

// The chosen path, the chosen paths separated by NUL characters, or the
// empty text when the user cancelled. `text` is the window title of the
// open dialogs and the default file name of the save dialog.
Result<std::string> pick_files_dialog(AppState& state, ZurarDialog kind, const std::string& text);

}  // namespace tovi
