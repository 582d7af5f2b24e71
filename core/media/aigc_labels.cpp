#include "core/media/aigc_labels.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "core/runtime/text_case.h"
#include "shared/json.h"
#include "shared/text.h"

namespace tovi {
namespace {

struct GeneratorName {
  const char* display;
  std::initializer_list<const char*> needles;  // lowercase, tried in order
};

// Order matters: the first row with a matching needle wins, so "niji" in a
// path beats a later "minimax" in the same text.
const std::array<GeneratorName, 20> GENERATOR_NAMES = {{
    {"Midjourney", {"midjourney", "niji"}},
    {"Seedance", {"seedance"}},
    {"即梦", {"即梦", "jimeng", "dreamina"}},
    {"可灵", {"可灵", "kling"}},
    {"Flux", {"flux"}},
    {"Stable Diffusion", {"stable diffusion", "stable-diffusion", "sdxl", "automatic1111"}},
    {"Sora", {"sora"}},
    {"Veo", {"veo"}},
    {"Runway", {"runway"}},
    {"海螺", {"海螺", "hailuo", "minimax"}},
    {"Vidu", {"vidu"}},
    {"Luma", {"luma", "dream machine"}},
    {"Pika", {"pika"}},
    {"通义万相", {"wanx", "万相"}},
    {"Nano Banana", {"nano banana", "gemini"}},
    {"GPT Image", {"gpt-image", "dall-e", "chatgpt"}},
    {"Suno", {"suno"}},
    {"Udio", {"udio"}},
    {"ElevenLabs", {"elevenlabs"}},
    {"NeoWoW", {"neowow"}},
}};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Non-ASCII bytes of a UTF-8 text are never ASCII letters, so looking at the
// neighbouring byte is the same as looking at the neighbouring character.
bool needle_occurs(std::string_view haystack, std::string_view needle) {
  if (!is_ascii(needle)) return haystack.find(needle) != std::string_view::npos;
  for (size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) {
    const bool letter_before = at > 0 && is_ascii_letter(haystack[at - 1]);
    const size_t end = at + needle.size();
    const bool letter_after = end < haystack.size() && is_ascii_letter(haystack[end]);
    if (!letter_before && !letter_after) return true;
  }
  return false;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_aigc_label(std::string_view text) {
  const std::string trimmed = trim_unicode_space(std::string(text));
  if (trimmed.empty()) return false;
  if (starts_with_ascii_ci(trimmed, "aigc={") || starts_with_ascii_ci(trimmed, "aigc = {")) return true;
  const auto has = [&](std::string_view marker) { return trimmed.find(marker) != std::string::npos; };
  // The markers are JSON keys, quotes included, and compare case-sensitively
  // so that a prompt merely mentioning a label is not mistaken for one.
  if (has("TC260PG")) return true;
  if (has("\"SecurityData\"") && has("\"ContentProducer\"")) return true;
  if (has("\"Label\"") && has("\"ContentProducer\"") && has("\"ProduceID\"")) return true;
  return has("\"ContentPropagator\"");
}

std::string detect_generator(std::string_view text) {
  if (text.empty()) return {};
  const std::string lowered = unicode_lowercase(text);
  for (const auto& row : GENERATOR_NAMES) {
    for (const char* needle : row.needles) {
      if (needle_occurs(lowered, needle)) return row.display;
    }
  }
  return {};
}

}  // namespace tovi
