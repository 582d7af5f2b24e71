#include "core/runtime/text_case.h"

#include <glib.h>

#include <algorithm>
#include <memory>

#include "shared/json.h"

namespace tovi {

// GLib stops at a NUL byte, so each NUL-free piece is lowered on its own.
std::string unicode_lowercase(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  size_t at = 0;
  for (;;) {
    const size_t nul = std::min(valid.find('\0', at), valid.size());
    std::unique_ptr<gchar, decltype(&g_free)> lowered(g_utf8_strdown(valid.data() + at, static_cast<gssize>(nul - at)),
                                                      &g_free);
    out += lowered ? std::string_view(lowered.get()) : std::string_view(valid).substr(at, nul - at);
    if (nul == valid.size()) return out;
    out += '\0';
    at = nul + 1;
  }
}

}  // namespace tovi
