// Two small text classifiers of the prompt metadata reader: recognising the
// AIGC implicit-label records that generation services embed in files (never
// a prompt), and naming the generator a path or a software field points at.
// Used by prompt_metadata and by the prompt library; pure functions.
#pragma once

#include <string>
#include <string_view>

namespace tovi {

// True when `text` is a machine-readable AIGC implicit label rather than a
// prompt written by a person.
bool is_aigc_label(std::string_view text);

// The display name of the first generator whose name occurs in `text` as a
// word (ASCII names must not touch ASCII letters), or empty text.
std::string detect_generator(std::string_view text);

}  // namespace tovi
