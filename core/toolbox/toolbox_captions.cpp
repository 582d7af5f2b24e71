#include "core/toolbox/toolbox_captions.h"

#include <string_view>

namespace tovi {

bool has_local_transcripts(AppState&) { return false; }

std::string caption_file_stem(std::string_view text, size_t limit) {
  const std::string valid = to_valid_utf8(text);
  constexpr std::string_view kRefused = "<>:\"/\\|?*";
  std::string kept;
  size_t count = 0;
  for (size_t i = 0; i < valid.size() && count < limit;) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view ch(valid.data() + i, length);
    i += length;
    if (length == 1 && (lead < 0x20 || lead == 0x7F || kRefused.find(ch[0]) != std::string_view::npos)) continue;
    // U+0080 to U+009F: C2 80 to C2 9F.
    if (length == 2 && lead == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F) continue;
    kept += ch;
    ++count;
  }
  return kept;
}

}  // namespace tovi
