// Volume identity: which file system holds a path, for the checks that a
// move stays on one volume (trash staging, library relocation, reports).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tovi {

// "dev:<major>:<minor>" of the file system holding the path (or its nearest
// existing ancestor), or none.
std::optional<std::string> volume_name(const std::filesystem::path& path);
// True only when both paths have a volume name and the names are equal.
bool same_volume(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tovi
