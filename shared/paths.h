// Path rules shared by the core and its helper programs: the normal form of
// stored file paths (links resolved, missing tail kept) and the text rules
// with which stored path texts are compared and moved to another root.
// Texts written by a library on Windows (drive letters, backslashes, the
// "\\?\" prefix) follow the same rules, so such a library still reads here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovi {

// The text stored and shown for a path: its bytes, with invalid UTF-8
// replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// "." and ".." resolved lexically, then the canonical path of the longest
// existing ancestor (links resolved) with the missing names appended in
// their given spelling. Never fails: without any existing ancestor the
// lexical form is returned.
std::filesystem::path normalize_path(const std::filesystem::path& path);

// The two names a trash staging area can have: inside the library folder
// when the file lies on the library's volume, else beside the file.
inline constexpr std::string_view kLibraryStagingFolder = "recoverable-files";
inline constexpr std::string_view kBesideStagingFolder = ".ToviDesign-待撤回";

// The path without its extended-length prefix: "\\?\D:\x" becomes "D:\x",
// "\\?\UNC\srv\s" (prefix letters in any case) becomes "\\srv\s"; every
// other text, every Linux path among them, comes back unchanged.
std::string strip_verbatim_prefix(std::string_view path);

// Exposed for tests only; not part of this module's interface.
// Backslashes become slashes; the extended-length prefixes "//?/UNC/" and
// "//?/" give way to "//" and nothing. Case and repeated slashes stay.
std::string path_slash_form(std::string_view path);

// The stored path moved from below `old_root` to below `new_root`, or none
// when it does not lie below `old_root`. Against a Windows-style root the
// prefix ignores ASCII case.
std::optional<std::string> rebase_path(std::string_view path, std::string_view old_root, std::string_view new_root);

// The same place by text alone (slash form, trailing slashes of `a` ignored).
bool same_location(std::string_view a, std::string_view b);

// The same place, also when one spelling goes through a link: equal final
// names and parent folders whose normal forms are the same location.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tovi
