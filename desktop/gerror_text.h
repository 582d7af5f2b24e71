// The text of a GLib error for a UserError's cause, taking the error over.
// The desktop's GTK and GIO callers share it.
#pragma once

#include <glib.h>

#include <string>

namespace tovi {

// The error's message, or `fallback` when there is none; frees the error.
inline std::string take_gerror_text(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

}  // namespace tovi
